// The byte histogram of a file's content.
//
// Bytes are counted into eight interleaved 32-bit tables fed from 64-bit
// loads, so that a run of one byte value does not make every increment wait
// for the one before; a 64-byte run of one value is counted in one step. The
// tables are flushed into 64-bit totals before any of them can overflow, and
// the counts become doubles only once, when the file is done. Every count
// below 2^53 converts exactly, so the doubles equal those of adding 1.0 per
// byte.
#pragma once

#include <cstddef>
#include <cstdint>

struct ByteHistogram {
    std::uint32_t tables[8][256];
    std::uint64_t totals[256];
    std::uint64_t pendingBytes;  // counted into the tables since the last flush
    // What drainHistogram took last: the tables' sums (since the last flush)
    // and the totals; the totals change only at a flush or a repeated byte.
    std::uint32_t drainedTables[256];
    std::uint64_t drainedTotals[256];
    bool totalsChanged;
};

void clearHistogram(ByteHistogram& histogram);
void countBytes(ByteHistogram& histogram, const unsigned char* bytes, std::size_t count);
// Counts `count` bytes of the one value `value`, as if they had been read.
void countRepeatedByte(ByteHistogram& histogram, unsigned char value, std::uint64_t count);
// Adds the counts of `other` to `histogram`: counting a file in parts and
// adding the parts gives exactly the counts of counting it whole.
void addHistogram(ByteHistogram& histogram, const ByteHistogram& other);
// The counts so far as doubles; the histogram can go on counting.
void histogramCounts(const ByteHistogram& histogram, double counts[256]);
// Adds to `totals` what was counted since the last drain (or the clear), so
// that one histogram can count one range of bytes after another. Nothing is
// cleared: the counts so far are kept, and the next drain takes what follows.
void drainHistogram(ByteHistogram& histogram, std::uint64_t totals[256]);
