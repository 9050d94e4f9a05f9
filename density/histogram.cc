#include "density/histogram.h"

#include <cstring>

namespace {

// A table counter grows by at most one per byte counted, so flushing before
// this many bytes keeps every counter below 2^32.
constexpr std::uint64_t FLUSH_LIMIT = 0xFFFFFFFFull;
constexpr std::size_t RUN_BYTES = 64;
constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101ull;

void flushTables(ByteHistogram& histogram) {
    for (int value = 0; value < 256; ++value) {
        std::uint64_t sum = 0;
        for (auto& table : histogram.tables) sum += table[value];
        histogram.totals[value] += sum;
    }
    std::memset(histogram.tables, 0, sizeof histogram.tables);
    histogram.pendingBytes = 0;
}

std::uint64_t load64(const unsigned char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

void countWord(std::uint32_t (&tables)[8][256], std::uint64_t word) {
    tables[0][word & 0xFF]++;
    tables[1][(word >> 8) & 0xFF]++;
    tables[2][(word >> 16) & 0xFF]++;
    tables[3][(word >> 24) & 0xFF]++;
    tables[4][(word >> 32) & 0xFF]++;
    tables[5][(word >> 40) & 0xFF]++;
    tables[6][(word >> 48) & 0xFF]++;
    tables[7][word >> 56]++;
}

// Counts a block that fits below the flush limit.
void countBlock(std::uint32_t (&tables)[8][256], const unsigned char* bytes, std::size_t count) {
    while (count >= RUN_BYTES) {
        std::uint64_t words[8];
        for (int i = 0; i < 8; ++i) words[i] = load64(bytes + 8 * i);
        const std::uint64_t same = (words[0] & 0xFF) * EVERY_BYTE;
        std::uint64_t differ = 0;
        for (std::uint64_t word : words) differ |= word ^ same;
        if (differ == 0) {
            tables[0][bytes[0]] += RUN_BYTES;
        } else {
            for (std::uint64_t word : words) countWord(tables, word);
        }
        bytes += RUN_BYTES;
        count -= RUN_BYTES;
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

void histogramCounts(ByteHistogram& histogram, double counts[256]) {
    flushTables(histogram);
    for (int value = 0; value < 256; ++value) {
        counts[value] = static_cast<double>(histogram.totals[value]);
    }
}
