#include "report/ordered_pieces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>

#include "host/fake/fake_host.h"

namespace {

// The text of items first to last - 1: each item's number and a line end.
void makeNumbers(std::size_t first, std::size_t last, std::string& out) {
    for (std::size_t i = first; i < last; ++i) out += std::to_string(i) + "\n";
}

std::string numbersOnOneThread(std::size_t count) {
    std::string text;
    makeNumbers(0, count, text);
    return text;
}

// A thread that runs out of memory while it makes a piece gives the piece
// back: the calling thread makes it and the rest, and the text is whole and
// in order. Memory that runs out on the calling thread ends the text after
// the pieces before, and reaches the caller.
TEST(MakeInOrder, APieceAThreadRanOutOfMemoryForIsMadeByTheCallingThread) {
    fake::reset();
    const std::size_t count = 5000;
    const std::thread::id caller = std::this_thread::get_id();
    for (const std::size_t failing : {std::size_t{0}, std::size_t{3}, std::size_t{49}}) {
        SCOPED_TRACE("piece " + std::to_string(failing));
        std::atomic<int> failures{0};
        std::string sent;
        makeInOrder(
            count, 100, 4,
            [&](std::size_t first, std::size_t last, std::string& out) {
                if (first / 100 == failing && std::this_thread::get_id() != caller &&
                    failures.fetch_add(1) == 0) {
                    throw std::bad_alloc();
                }
                makeNumbers(first, last, out);
            },
            [&](std::string_view text) { sent += text; });
        EXPECT_GT(fake::threadsStarted(), 0);
        EXPECT_EQ(failures.load(), 1) << "no thread but the caller made the piece";
        EXPECT_EQ(sent, numbersOnOneThread(count));
        fake::reset();
    }
    std::string sent;
    EXPECT_THROW(makeInOrder(
                     count, 100, 1,
                     [&](std::size_t first, std::size_t last, std::string& out) {
                         if (first == 700) throw std::bad_alloc();
                         makeNumbers(first, last, out);
                     },
                     [&](std::string_view text) { sent += text; }),
                 std::bad_alloc);
    std::string before;
    makeNumbers(0, 700, before);
    EXPECT_EQ(sent, before);
}

}  // namespace
