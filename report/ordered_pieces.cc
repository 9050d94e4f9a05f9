#include "report/ordered_pieces.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "host/threads.h"

namespace {

constexpr std::size_t PIECES_PER_THREAD = 4;
// The stack of the walk's own threads: the C library keeps the stacks of
// threads that ended for new ones of the same size, which then start at
// once.
constexpr std::size_t STACK_BYTES = std::size_t{128} << 10;
constexpr std::size_t NOT_READY = static_cast<std::size_t>(-1);

struct Pieces {
    std::size_t count;
    std::size_t perPiece;
    std::size_t pieces;
    const std::function<void(std::size_t, std::size_t, std::string&)>& make;
    std::mutex lock{};
    std::condition_variable changed{};
    std::size_t nextToMake = 0;  // the next piece a thread takes
    std::size_t sent = 0;        // pieces sent so far
    // Piece p is made into slot p % slots; `ready[slot]` is the piece it
    // holds once made.
    std::vector<std::string> texts{};
    std::vector<std::size_t> ready{};
    // The first piece whose making ran out of memory, if one did.
    std::size_t firstFailed = static_cast<std::size_t>(-1);
};

void makePieces(void* argument) {
    Pieces& pieces = *static_cast<Pieces*>(argument);
    const std::size_t slots = pieces.texts.size();
    for (;;) {
        std::size_t piece;
        {
            std::unique_lock<std::mutex> hold(pieces.lock);
            pieces.changed.wait(hold, [&] {
                return pieces.nextToMake >= pieces.pieces ||
                       pieces.nextToMake < pieces.sent + slots;
            });
            if (pieces.nextToMake >= pieces.pieces) return;
            piece = pieces.nextToMake++;
        }
        std::string& text = pieces.texts[piece % slots];
        text.clear();
        const std::size_t first = piece * pieces.perPiece;
        bool made = true;
        try {
            pieces.make(first, std::min(pieces.count, first + pieces.perPiece), text);
        } catch (const std::bad_alloc&) {
            made = false;  // told to the sending thread, which stops there
        }
        {
            std::lock_guard<std::mutex> hold(pieces.lock);
            if (!made) pieces.firstFailed = std::min(pieces.firstFailed, piece);
            pieces.ready[piece % slots] = piece;
        }
        pieces.changed.notify_all();
    }
}

// No thread takes another piece; each ends once the piece it makes is made.
void stopMaking(Pieces& pieces, const std::vector<ThreadHandle>& workers) {
    {
        std::lock_guard<std::mutex> hold(pieces.lock);
        pieces.nextToMake = pieces.pieces;
    }
    pieces.changed.notify_all();
    for (const ThreadHandle worker : workers) joinThread(worker);
}

// Sends the pieces in order as the workers make them; answers the first
// piece not sent: pieces.pieces when every one was, else the one whose
// making ran out of memory on a worker.
std::size_t sendInOrder(Pieces& pieces, const std::function<void(std::string_view)>& send) {
    const std::size_t slots = pieces.texts.size();
    for (std::size_t piece = 0; piece < pieces.pieces; ++piece) {
        const std::size_t slot = piece % slots;
        {
            std::unique_lock<std::mutex> hold(pieces.lock);
            pieces.changed.wait(hold, [&] { return pieces.ready[slot] == piece; });
            if (pieces.firstFailed <= piece) return piece;
        }
        send(pieces.texts[slot]);
        {
            std::lock_guard<std::mutex> hold(pieces.lock);
            pieces.sent = piece + 1;
        }
        pieces.changed.notify_all();
    }
    return pieces.pieces;
}

// Makes and sends pieces on up to `helpers` workers; answers the first piece
// not sent (none, when no worker could start or have its room). Memory that
// runs out on a worker ends the workers: their room is given back when this
// returns, for the calling thread to make the rest. Memory that runs out in
// `send` reaches the caller once the workers have ended, since they use what
// this holds.
std::size_t sendOnWorkers(std::size_t count, std::size_t perPiece, std::size_t pieceCount,
                          std::size_t helpers,
                          const std::function<void(std::size_t, std::size_t, std::string&)>& make,
                          const std::function<void(std::string_view)>& send) {
    Pieces pieces{count, perPiece, pieceCount, make};
    std::vector<ThreadHandle> workers;
    try {
        pieces.texts.resize(helpers * PIECES_PER_THREAD);
        pieces.ready.assign(pieces.texts.size(), NOT_READY);
        workers.reserve(helpers);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    for (std::size_t i = 0; i < helpers; ++i) {
        const ThreadHandle worker = startThread(makePieces, &pieces, STACK_BYTES);
        if (worker == NO_THREAD) break;  // a process limit: the threads there are do it
        workers.push_back(worker);
    }
    if (workers.empty()) return 0;
    std::size_t unsent = 0;
    try {
        unsent = sendInOrder(pieces, send);
    } catch (const std::bad_alloc&) {
        stopMaking(pieces, workers);
        throw;
    }
    stopMaking(pieces, workers);
    return unsent;
}

}  // namespace

void makeInOrder(std::size_t count, std::size_t perPiece, int threads,
                 const std::function<void(std::size_t, std::size_t, std::string&)>& make,
                 const std::function<void(std::string_view)>& send) {
    perPiece = std::max<std::size_t>(perPiece, 1);
    const std::size_t pieceCount = (count + perPiece - 1) / perPiece;
    const std::size_t helpers =
        std::min<std::size_t>(threads > 1 ? static_cast<std::size_t>(threads) : 1, pieceCount);
    std::size_t piece = 0;
    if (helpers > 1) piece = sendOnWorkers(count, perPiece, pieceCount, helpers, make, send);
    // The rest, on this thread alone: all of it on one thread, or with no
    // worker to be had, or after a worker ran out of memory.
    std::string text;
    for (std::size_t first = piece * perPiece; first < count; first += perPiece) {
        text.clear();
        make(first, std::min(count, first + perPiece), text);
        send(text);
    }
}
