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

// Sends the pieces in order as they are made (by this thread where no
// worker runs); false at the first that ran out of memory, unsent.
bool sendInOrder(Pieces& pieces, bool withWorkers,
                 const std::function<void(std::string_view)>& send) {
    const std::size_t slots = pieces.texts.size();
    for (std::size_t piece = 0; piece < pieces.pieces; ++piece) {
        const std::size_t slot = piece % slots;
        if (!withWorkers) {
            // Not one thread could start: this one makes every piece.
            pieces.texts[slot].clear();
            const std::size_t first = piece * pieces.perPiece;
            pieces.make(first, std::min(pieces.count, first + pieces.perPiece), pieces.texts[slot]);
        } else {
            std::unique_lock<std::mutex> hold(pieces.lock);
            pieces.changed.wait(hold, [&] { return pieces.ready[slot] == piece; });
            if (pieces.firstFailed <= piece) return false;
        }
        send(pieces.texts[slot]);
        {
            std::lock_guard<std::mutex> hold(pieces.lock);
            pieces.sent = piece + 1;
        }
        pieces.changed.notify_all();
    }
    return true;
}

}  // namespace

void makeInOrder(std::size_t count, std::size_t perPiece, int threads,
                 const std::function<void(std::size_t, std::size_t, std::string&)>& make,
                 const std::function<void(std::string_view)>& send) {
    perPiece = std::max<std::size_t>(perPiece, 1);
    const std::size_t pieceCount = (count + perPiece - 1) / perPiece;
    const std::size_t helpers =
        std::min<std::size_t>(threads > 1 ? static_cast<std::size_t>(threads) : 1, pieceCount);
    if (helpers <= 1) {
        std::string text;
        for (std::size_t first = 0; first < count; first += perPiece) {
            text.clear();
            make(first, std::min(count, first + perPiece), text);
            send(text);
        }
        return;
    }
    Pieces pieces{count, perPiece, pieceCount, make};
    pieces.texts.resize(helpers * PIECES_PER_THREAD);
    pieces.ready.assign(pieces.texts.size(), NOT_READY);
    std::vector<ThreadHandle> workers;
    workers.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
        const ThreadHandle worker = startThread(makePieces, &pieces, STACK_BYTES);
        if (worker == NO_THREAD) break;  // a process limit: the threads there are do it
        workers.push_back(worker);
    }
    // Memory that runs out here or on a worker ends the sending; the workers
    // end before the caller learns of it, since they use what it holds.
    bool whole = false;
    try {
        whole = sendInOrder(pieces, !workers.empty(), send);
    } catch (const std::bad_alloc&) {
        stopMaking(pieces, workers);
        throw;
    }
    stopMaking(pieces, workers);
    if (!whole) throw std::bad_alloc();
}
