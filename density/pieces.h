// Counting a large file's bytes in pieces, by position: holes of a sparse file
// are counted as zero bytes without being read, and a file large enough to pay
// for it is counted on several threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "density/histogram.h"
#include "host/files.h"

struct SpanCounts;

// A run's budget of measuring threads: every thread inside one of its
// measurements counts, and the helpers of a large file are taken only while
// fewer than the file's number of threads are busy, so measuring several
// files at once and splitting one large file do not add up to more threads
// than the run measures with. The run owns it; its measurements share it.
// Every measuring thread writes the count, so it has a cache line of its own:
// the options read beside it on every file stay in each thread's cache.
struct alignas(64) ThreadBudget {
    std::atomic<int> busy{0};
};

// Files of at least this many bytes are counted in pieces. Below it the
// buffered sequential reads cost less than looking for holes would.
constexpr std::int64_t PIECES_FROM_LENGTH = std::int64_t{1} << 20;

// Files of at least this many bytes (two pieces) are counted on several
// threads. Measured on 15 cores, a walk over files of 8 MiB ran 1.4 times as
// fast so, of 16 MiB 2 times, of 64 MiB 4.3 times.
constexpr std::uint64_t THREADS_FROM_LENGTH = std::uint64_t{8} << 20;

// The bytes one piece covers, at most. Pieces are handed out one at a time to
// whichever thread is free, so a slow thread holds up no more than one piece.
constexpr std::uint64_t PIECE_LENGTH = std::uint64_t{4} << 20;

// The threads that count one file, at most, whatever -j asks for.
constexpr int MOST_THREADS_PER_FILE = 256;

// Counts into `histogram` the bytes of the open `file` from 0 up to `length`
// (its length at the open), reading through `buffer` of `bufferSize` bytes on
// the calling thread. What a read delivers is counted, holes as zero bytes; a
// read that delivers nothing ends the count (the file ended early, or a read
// failed: readFailure tells which). A file that grew is counted only up to
// `length`. A file of at least THREADS_FROM_LENGTH bytes is counted on up to
// `threads` threads (the calling one among them) as far as `budget` allows
// (none given: as far as `threads` allows); the counts are those of one
// thread exactly.
// With `spans` the bytes are counted into their spans instead (`histogram`
// then only lends its tables), and counting begins at byte `from`: the bytes
// before it were counted already. Throws std::bad_alloc, every helper ended,
// when a helper ran out of memory: the counts are then incomplete.
void countInPieces(FileHandle file, std::uint64_t length, int threads, ThreadBudget* budget,
                   unsigned char* buffer, std::size_t bufferSize, ByteHistogram& histogram,
                   SpanCounts* spans = nullptr, std::uint64_t from = 0);

// A thread inside a measurement, counted in `budget` (none: counted nowhere).
// A measurement holds one of these for its whole length; a thread that
// measures file after file may hold one across them, so that only the
// outermost counts and a file costs no look at the shared count.
struct MeasuringThread {
    explicit MeasuringThread(ThreadBudget* budget);
    ~MeasuringThread();
    ThreadBudget* const budget;
    MeasuringThread(const MeasuringThread&) = delete;
    MeasuringThread& operator=(const MeasuringThread&) = delete;
};
