#include "density/pieces.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "density/profile.h"
#include "host/threads.h"

namespace {

// Takes one more thread from the budget when fewer than `limit` are busy.
bool reserveThread(ThreadBudget& budget, int limit) {
    int busy = budget.busy.load();
    while (busy < limit) {
        if (budget.busy.compare_exchange_weak(busy, busy + 1)) return true;
    }
    return false;
}

void releaseThread(ThreadBudget& budget) { budget.busy.fetch_sub(1); }

// Hands out the pieces of one file in order, each within one stretch of data,
// and counts the holes between the stretches. Shared by the file's threads:
// every field is used under `lock`.
struct PieceQueue {
    std::mutex lock;
    FileHandle file = NO_FILE;
    std::uint64_t length = 0;      // nothing at or past it is counted
    std::uint64_t next = 0;        // where the next piece begins
    std::uint64_t stretchEnd = 0;  // end of the data stretch that `next` lies in
    bool holesKnown = true;        // false once the host cannot tell
    bool ended = false;            // the file ended, or a read failed
    bool outOfMemory = false;      // a helper ran out: the file is to be measured again
    std::uint64_t holeBytes = 0;   // zero bytes of holes passed over
    SpanCounts* spans = nullptr;   // the file's spans, when it is profiled
};

// Finds the data stretch at or after `queue.next`, counting the hole before
// it. Answers false when nothing but a hole is left up to the length.
bool enterNextStretch(PieceQueue& queue) {
    std::uint64_t start = 0, end = 0;
    if (!queue.holesKnown || !findData(queue.file, queue.next, start, end)) {
        queue.holesKnown = false;
        queue.stretchEnd = queue.length;
        return true;
    }
    start = std::min(start, queue.length);
    if (queue.spans) countZeroSpans(*queue.spans, queue.next, start);
    queue.holeBytes += start - queue.next;
    queue.next = start;
    queue.stretchEnd = std::min(end, queue.length);
    return queue.next < queue.stretchEnd;
}

bool takePiece(PieceQueue& queue, std::uint64_t& start, std::uint64_t& end) {
    std::lock_guard<std::mutex> hold(queue.lock);
    if (queue.ended || queue.next >= queue.length) return false;
    if (queue.next >= queue.stretchEnd && !enterNextStretch(queue)) {
        queue.ended = true;
        return false;
    }
    start = queue.next;
    end = std::min(queue.next + PIECE_LENGTH, queue.stretchEnd);
    queue.next = end;
    return true;
}

bool piecesLeft(PieceQueue& queue) {
    std::lock_guard<std::mutex> hold(queue.lock);
    return !queue.ended && queue.next < queue.length;
}

// A read delivered nothing before the end of its piece: the file ends there
// (or failed), so no piece after it is handed out. Pieces before it that other
// threads hold are still counted, as a sequential read would have.
void endPieces(PieceQueue& queue) {
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.ended = true;
}

// Answers false when a read delivered nothing before the piece's end.
bool countPiece(const PieceQueue& queue, std::uint64_t start, std::uint64_t end,
                unsigned char* buffer, std::size_t bufferSize, ByteHistogram& histogram) {
    for (std::uint64_t at = start; at < end;) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(bufferSize, end - at));
        const std::size_t delivered = readAt(queue.file, at, buffer, wanted);
        if (delivered == 0) return false;
        if (queue.spans) {
            countSpans(*queue.spans, histogram, at, buffer, delivered, start, end);
        } else {
            countBytes(histogram, buffer, delivered);
        }
        at += delivered;
    }
    return true;
}

void countPieces(PieceQueue& queue, unsigned char* buffer, std::size_t bufferSize,
                 ByteHistogram& histogram) {
    std::uint64_t start = 0, end = 0;
    while (takePiece(queue, start, end)) {
        if (!countPiece(queue, start, end, buffer, bufferSize, histogram)) endPieces(queue);
    }
}

// What one helper thread counts with: bounded, whatever the file's size. Its
// buffer and counts are made before the thread starts, which then needs a
// small stack alone.
struct Helper {
    static constexpr std::size_t BUFFER_SIZE = 65536;
    static constexpr std::size_t STACK_BYTES = std::size_t{64} << 10;
    PieceQueue* queue = nullptr;
    ThreadBudget* budget = nullptr;
    ThreadHandle thread = NO_THREAD;
    ByteHistogram histogram;
    unsigned char buffer[BUFFER_SIZE];
};

// Counting allocates nothing today; should memory run out all the same, the
// helper stops handing out pieces and gives the file back whole (what it
// counted is lost with its piece), rather than ending the process.
void help(void* state) {
    Helper& helper = *static_cast<Helper*>(state);
    clearHistogram(helper.histogram);
    try {
        countPieces(*helper.queue, helper.buffer, Helper::BUFFER_SIZE, helper.histogram);
    } catch (const std::bad_alloc&) {
        std::lock_guard<std::mutex> hold(helper.queue->lock);
        helper.queue->ended = true;
        helper.queue->outOfMemory = true;
    }
    releaseThread(*helper.budget);
}

// The helpers of one file: started while pieces are left and the budget
// allows, joined and added up at the end. Room for every one wanted is made
// first, so that starting one allocates nothing but the helper itself.
struct Helpers {
    std::vector<std::unique_ptr<Helper>> states;
    std::size_t wanted = 0;
};

void planHelpers(Helpers& helpers, std::size_t wanted) {
    try {
        helpers.states.reserve(wanted);
        helpers.wanted = wanted;
    } catch (const std::bad_alloc&) {
        helpers.wanted = 0;
    }
}

// No memory or no thread to be had (a memory or process limit) means no
// more helpers: the threads there are do the work.
void recruit(Helpers& helpers, PieceQueue& queue, ThreadBudget& budget, int threadLimit) {
    while (helpers.states.size() < helpers.wanted && piecesLeft(queue) &&
           reserveThread(budget, threadLimit)) {
        std::unique_ptr<Helper> helper(new (std::nothrow) Helper);
        if (helper) {
            helper->queue = &queue;
            helper->budget = &budget;
            helper->thread = startThread(help, helper.get(), Helper::STACK_BYTES);
        }
        if (!helper || helper->thread == NO_THREAD) {
            releaseThread(budget);
            helpers.wanted = helpers.states.size();
            return;
        }
        helpers.states.push_back(std::move(helper));
    }
}

}  // namespace

// How many MeasuringThread this thread holds: a count of its own, which
// no other thread reads.
thread_local int measuringsHeld = 0;

MeasuringThread::MeasuringThread(ThreadBudget* held) : budget(held) {
    if (measuringsHeld++ == 0 && budget) budget->busy.fetch_add(1);
}

MeasuringThread::~MeasuringThread() {
    if (--measuringsHeld == 0 && budget) releaseThread(*budget);
}

void countInPieces(FileHandle file, std::uint64_t length, int threads, ThreadBudget* budget,
                   unsigned char* buffer, std::size_t bufferSize, ByteHistogram& histogram,
                   SpanCounts* spans, std::uint64_t from) {
    // With no run's budget to share the file counts its own threads alone;
    // the calling thread is one of them.
    ThreadBudget ownBudget;
    ownBudget.busy.store(1);
    ThreadBudget& shared = budget ? *budget : ownBudget;
    PieceQueue queue;
    queue.file = file;
    queue.length = length;
    queue.next = from;
    queue.stretchEnd = from;
    queue.spans = spans;
    Helpers helpers;
    if (length >= THREADS_FROM_LENGTH) {
        const std::uint64_t pieces = (length + PIECE_LENGTH - 1) / PIECE_LENGTH;
        const int most = std::min(threads, MOST_THREADS_PER_FILE);
        planHelpers(helpers, static_cast<std::size_t>(std::min<std::uint64_t>(most - 1, pieces - 1)));
    }
    // Helpers are sought again after every piece of this thread's own, so a
    // file that began while every worker was busy takes those that come free.
    std::uint64_t start = 0, end = 0;
    for (;;) {
        recruit(helpers, queue, shared, threads);
        if (!takePiece(queue, start, end)) break;
        if (!countPiece(queue, start, end, buffer, bufferSize, histogram)) endPieces(queue);
    }
    for (const auto& helper : helpers.states) joinThread(helper->thread);
    // A helper's piece is missing: the measurement is given back to the
    // caller's edge, which measures the file again or ends the run.
    if (queue.outOfMemory) throw std::bad_alloc();
    if (spans) return;  // the holes are in the spans already
    for (const auto& helper : helpers.states) addHistogram(histogram, helper->histogram);
    countRepeatedByte(histogram, 0, queue.holeBytes);
}
