#include "density/histogram.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// A table counter grows by at most one per byte counted, so flushing before
// this many bytes keeps every counter below 2^32.
constexpr std::uint64_t FLUSH_LIMIT = 0xFFFFFFFFull;
constexpr std::size_t RUN_BYTES = 64;

void flushTables(ByteHistogram& histogram) {
    for (int value = 0; value < 256; ++value) {
        std::uint64_t sum = 0;
        for (auto& table : histogram.tables) sum += table[value];
        histogram.totals[value] += sum;
        // What was drained of the tables is now in the totals.
        histogram.drainedTotals[value] += histogram.drainedTables[value];
        histogram.drainedTables[value] = 0;
    }
    histogram.totalsChanged = true;
    std::memset(histogram.tables, 0, sizeof histogram.tables);
    histogram.pendingBytes = 0;
}

std::uint64_t load64(const unsigned char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// Counts the 8 bytes of a word, one into each table. Taken as two 32-bit
// halves, so every byte is one shift and one byte extract away.
inline void countWord(std::uint32_t (&tables)[8][256], std::uint64_t word) {
    const auto low = static_cast<std::uint32_t>(word);
    const auto high = static_cast<std::uint32_t>(word >> 32);
    tables[0][low & 0xFF]++;
    tables[1][(low >> 8) & 0xFF]++;
    tables[2][(low >> 16) & 0xFF]++;
    tables[3][low >> 24]++;
    tables[4][high & 0xFF]++;
    tables[5][(high >> 8) & 0xFF]++;
    tables[6][(high >> 16) & 0xFF]++;
    tables[7][high >> 24]++;
}

// True when all RUN_BYTES bytes equal the first.
#if defined(__SSE2__)
inline bool isRun(const unsigned char* bytes) {
    const __m128i first = _mm_set1_epi8(static_cast<char>(bytes[0]));
    const auto* lanes = reinterpret_cast<const __m128i*>(bytes);
    const __m128i same01 = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(lanes), first),
                                         _mm_cmpeq_epi8(_mm_loadu_si128(lanes + 1), first));
    const __m128i same23 = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(lanes + 2), first),
                                         _mm_cmpeq_epi8(_mm_loadu_si128(lanes + 3), first));
    return _mm_movemask_epi8(_mm_and_si128(same01, same23)) == 0xFFFF;
}
#else
constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101ull;

inline bool isRun(const unsigned char* bytes) {
    const std::uint64_t same = bytes[0] * EVERY_BYTE;
    std::uint64_t differ = 0;
    for (std::size_t at = 0; at < RUN_BYTES; at += 8) differ |= load64(bytes + at) ^ same;
    return differ == 0;
}
#endif

// Counts a block that fits below the flush limit. The words are loaded again
// for counting rather than kept from the run check: they come from the first
// level cache, and holding eight of them would spill registers.
void countBlock(std::uint32_t (&tables)[8][256], const unsigned char* bytes, std::size_t count) {
    for (; count >= RUN_BYTES; bytes += RUN_BYTES, count -= RUN_BYTES) {
        if (isRun(bytes)) {
            tables[0][bytes[0]] += RUN_BYTES;
            continue;
        }
#pragma GCC unroll 8
        for (std::size_t at = 0; at < RUN_BYTES; at += 8) countWord(tables, load64(bytes + at));
    }
    for (; count > 0; --count) tables[0][*bytes++]++;
}

}  // namespace

void clearHistogram(ByteHistogram& histogram) { std::memset(&histogram, 0, sizeof histogram); }

void countBytes(ByteHistogram& histogram, const unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        if (histogram.pendingBytes == FLUSH_LIMIT) flushTables(histogram);
        std::uint64_t room = FLUSH_LIMIT - histogram.pendingBytes;
        std::size_t block = count < room ? count : static_cast<std::size_t>(room);
        countBlock(histogram.tables, bytes, block);
        histogram.pendingBytes += block;
        bytes += block;
        count -= block;
    }
}

void countRepeatedByte(ByteHistogram& histogram, unsigned char value, std::uint64_t count) {
    histogram.totals[value] += count;
    histogram.totalsChanged = true;
}

void addHistogram(ByteHistogram& histogram, const ByteHistogram& other) {
    for (int value = 0; value < 256; ++value) {
        std::uint64_t sum = other.totals[value];
        for (const auto& table : other.tables) sum += table[value];
        histogram.totals[value] += sum;
    }
}

void histogramCounts(const ByteHistogram& histogram, double counts[256]) {
    // The tables together hold pendingBytes < 2^32 counts, so their sums fit
    // 32 bits; summed table by table, which the compiler does in vectors.
    std::uint32_t pending[256];
    std::memcpy(pending, histogram.tables[0], sizeof pending);
    for (int table = 1; table < 8; ++table) {
        for (int value = 0; value < 256; ++value) pending[value] += histogram.tables[table][value];
    }
    for (int value = 0; value < 256; ++value) {
        counts[value] = static_cast<double>(histogram.totals[value] + pending[value]);
    }
}

void drainHistogram(ByteHistogram& histogram, std::uint64_t totals[256]) {
    // The tables together hold pendingBytes < 2^32 counts (see
    // histogramCounts), so the sums and their growth fit 32 bits.
    std::uint32_t pending[256];
    std::memcpy(pending, histogram.tables[0], sizeof pending);
    for (int table = 1; table < 8; ++table) {
        for (int value = 0; value < 256; ++value) pending[value] += histogram.tables[table][value];
    }
    for (int value = 0; value < 256; ++value) {
        totals[value] += pending[value] - histogram.drainedTables[value];
    }
    std::memcpy(histogram.drainedTables, pending, sizeof pending);
    if (!histogram.totalsChanged) return;
    for (int value = 0; value < 256; ++value) {
        totals[value] += histogram.totals[value] - histogram.drainedTotals[value];
        histogram.drainedTotals[value] = histogram.totals[value];
    }
    histogram.totalsChanged = false;
}
