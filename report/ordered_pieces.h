// Text made in pieces on several threads and sent in order: the bytes are
// those of making it on one thread, whatever the number of threads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Makes the text of items 0 to count - 1, `perPiece` items a piece, on up to
// `threads` threads (the calling thread alone with 1), and hands each piece
// to `send` on the calling thread, in order. `make(first, last, out)`
// appends the text of items first to last - 1 to `out`; it runs on several
// threads at once, each with its own `out`. At most a few pieces per thread
// wait to be sent, so the memory held does not grow with `count`. Where
// memory runs out in `make` on another thread, that thread gives its piece
// back: the others end, their memory is freed, and the calling thread makes
// that piece and the rest itself. Where memory runs out on the calling
// thread (in `make` or `send`), the pieces before are sent and no other, and
// std::bad_alloc reaches the caller once every thread has ended.
void makeInOrder(std::size_t count, std::size_t perPiece, int threads,
                 const std::function<void(std::size_t, std::size_t, std::string&)>& make,
                 const std::function<void(std::string_view)>& send);
