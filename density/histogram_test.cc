#include "density/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "density/density.h"
#include "density/reference_histogram.h"
#include "tests/support/text_bytes.h"

namespace {

// Counted in one call, this leaves a tail of 32 bytes after the last full 64-byte block.
constexpr std::size_t BUFFER_BYTES = 140000;  // more than two read chunks

// The bytes come straight from the engine, whose output the standard fixes for a given seed; the
// standard distributions would differ between libraries.
std::string randomBytes(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

std::string textBuffer() { return textBytes(BUFFER_BYTES); }

// Every full 64-byte block here takes the run shortcut.
std::string zeroBytes() { return std::string(BUFFER_BYTES, '\0'); }

// Runs of one value at every length and alignment, blocks of 64 equal bytes
// spoilt by one different byte at each position, random islands and text.
std::string mixedBytes() {
    std::mt19937 generator(11);
    std::string bytes;
    for (std::size_t length = 1; length <= 200; ++length) {
        bytes.append(length, static_cast<char>(length % 3 == 0 ? 0 : length));
        bytes += randomBytes(generator() % 20, length);
    }
    for (int spoilt = 0; spoilt < 64; ++spoilt) {
        std::string block(64, static_cast<char>(0xAA));
        block[spoilt] = static_cast<char>(0xAB);
        bytes += block;
        bytes.append(64, '\0');
        bytes += std::string(64 - 1, '\0') + '\x01';
    }
    const std::string text = textBuffer();
    while (bytes.size() < BUFFER_BYTES) {
        bytes.append(generator() % 5000, static_cast<char>(generator() % 4 == 0 ? 0xFF : 0));
        std::size_t island = generator() % 3000;
        bytes += randomBytes(island, bytes.size());
        bytes += text.substr(generator() % 10000, generator() % 2000);
    }
    bytes.resize(BUFFER_BYTES);
    return bytes;
}

struct Content {
    const char* name;
    // A function rather than a ready string, so the buffer is built only when a test needs it.
    std::string (*make)();
};

// GoogleTest finds this by argument lookup and prints the name instead of the struct's raw bytes.
void PrintTo(const Content& content, std::ostream* out) { *out << content.name; }

const Content CONTENTS[] = {
    {"random", [] { return randomBytes(BUFFER_BYTES, 3); }},
    {"text", textBuffer},
    {"zero", zeroBytes},
    {"mixed", mixedBytes},
};

// What the plain per-byte loop counts for a buffer, and the densities of it.
struct PlainResult {
    double counts[256];
    double length;
    double abs;
    double chi;
};

PlainResult plainResultOf(const std::string& bytes) {
    PlainResult plain;
    referenceCounts(bytes, plain.counts);
    plain.length = static_cast<double>(bytes.size());
    plain.abs = referenceDensity(bytes, DensityMode::ABS);
    plain.chi = referenceDensity(bytes, DensityMode::CHI);
    return plain;
}

// The histogram's counts against the plain per-byte loop, and the density of
// those counts against the plain density, bit for bit.
testing::AssertionResult matchesPlainLoop(ByteHistogram& histogram, const PlainResult& plain) {
    // Compares doubles with != on purpose: counts below 2^53 are exact, so any difference is a
    // miscount. It stops at the first wrong byte value, and the densities are compared only once
    // all counts agree.
    double counts[256];
    histogramCounts(histogram, counts);
    for (int value = 0; value < 256; ++value) {
        if (counts[value] != plain.counts[value]) {
            return testing::AssertionFailure() << "byte value " << value << ": counted "
                                               << counts[value] << ", plain loop "
                                               << plain.counts[value];
        }
    }
    const double abs = densityOfCounts(counts, plain.length, DensityMode::ABS);
    const double chi = densityOfCounts(counts, plain.length, DensityMode::CHI);
    if (abs != plain.abs || chi != plain.chi) {
        return testing::AssertionFailure() << "densities " << abs << " and " << chi
                                           << ", plain " << plain.abs << " and " << plain.chi;
    }
    return testing::AssertionSuccess();
}

// Keeps the plain result beside the bytes, since each test compares it with many histograms of the
// same buffer.
class HistogramOf : public testing::TestWithParam<Content> {
protected:
    void SetUp() override {
        bytes = GetParam().make();
        plain = plainResultOf(bytes);
    }
    std::string bytes;
    PlainResult plain;
};

// An offset equal to the size is allowed and gives the end pointer, which goes with a count of 0.
const unsigned char* at(const std::string& bytes, std::size_t offset) {
    return reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
}

// Two pieces, the cut at every offset up to 200 from either end: each
// remainder modulo 8 and 64, at the start of a piece and at its end.
TEST_P(HistogramOf, TwoPiecesCutAtEveryOffsetNearTheEnds) {
    std::vector<std::size_t> cuts;
    for (std::size_t cut = 0; cut <= 200; ++cut) {
        cuts.push_back(cut);
        // With `cut` 0 the two entries are 0 and the full size, so the first or the second piece
        // is empty.
        cuts.push_back(bytes.size() - cut);
    }
    for (std::size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        ByteHistogram histogram;
        clearHistogram(histogram);
        countBytes(histogram, at(bytes, 0), cut);
        countBytes(histogram, at(bytes, cut), bytes.size() - cut);
        ASSERT_TRUE(matchesPlainLoop(histogram, plain));
    }
}

TEST_P(HistogramOf, ConsecutiveChunksOfEverySize) {
    std::vector<std::size_t> sizes;
    // Sizes below 64 never reach the block loop and count byte by byte into one table; 64 to 130
    // give one or two blocks and then a tail. Blocks start anew with each call, so every size cuts
    // the runs differently.
    for (std::size_t size = 1; size <= 130; ++size) sizes.push_back(size);
    sizes.push_back(READ_CHUNK_SIZE);
    for (std::size_t size : sizes) {
        SCOPED_TRACE("chunks of " + std::to_string(size));
        ByteHistogram histogram;
        clearHistogram(histogram);
        for (std::size_t offset = 0; offset < bytes.size(); offset += size) {
            countBytes(histogram, at(bytes, offset), std::min(size, bytes.size() - offset));
        }
        ASSERT_TRUE(matchesPlainLoop(histogram, plain));
    }
}

INSTANTIATE_TEST_SUITE_P(Contents, HistogramOf, testing::ValuesIn(CONTENTS),
                         [](const testing::TestParamInfo<Content>& info) {
                             return std::string(info.param.name);
                         });

TEST(Histogram, AnEmptyPieceCountsNothing) {
    ByteHistogram histogram;
    clearHistogram(histogram);
    // A null pointer is fine here because the loop is not entered for a count of 0.
    countBytes(histogram, nullptr, 0);
    double counts[256];
    histogramCounts(histogram, counts);
    for (double count : counts) EXPECT_EQ(0.0, count);
}

// All in one table, the worst case for the 32-bit counters: the count is only
// right if the tables were flushed on the way.
TEST(Histogram, MoreThanTwoToThe32EqualBytesCountExactly) {
    // 64 pieces of 2^26 bytes make exactly 2^32, so the 65th goes beyond it. The flush falls
    // inside the 64th piece, one byte before its end, which also tests splitting a piece. Without
    // a flush the zero counter would wrap to 67108867.
    constexpr std::size_t PIECE = 64u << 20;
    constexpr int PIECES = 65;
    const std::vector<unsigned char> zeros(PIECE, 0);
    const unsigned char odd[] = {0, 0, 0, 1, 0xFF};
    ByteHistogram histogram;
    clearHistogram(histogram);
    for (int piece = 0; piece < PIECES; ++piece) countBytes(histogram, zeros.data(), PIECE);
    countBytes(histogram, odd, sizeof odd);
    double counts[256];
    histogramCounts(histogram, counts);
    const std::uint64_t expectedZeros = std::uint64_t{PIECE} * PIECES + 3;
    // Guards the test itself: with a smaller PIECE or PIECES it would pass without any flush.
    ASSERT_GT(expectedZeros, std::uint64_t{1} << 32);
    EXPECT_EQ(expectedZeros, static_cast<std::uint64_t>(counts[0]));
    EXPECT_EQ(1.0, counts[1]);
    EXPECT_EQ(1.0, counts[0xFF]);
    for (int value = 2; value < 0xFF; ++value) EXPECT_EQ(0.0, counts[value]) << value;
}

// Drained range by range over a flush and a repeated byte, the ranges add up
// to the whole count and each holds its own bytes.
TEST(Histogram, DrainsTakeWhatWasCountedSinceTheLastDrain) {
    constexpr std::size_t PIECE = 64u << 20;
    const std::vector<unsigned char> zeros(PIECE, 0);
    const std::vector<unsigned char> ones(1000, 1);
    ByteHistogram histogram;
    clearHistogram(histogram);
    // Must start at zero, because drainHistogram adds to the array it is given.
    std::uint64_t first[256] = {}, second[256] = {}, third[256] = {};
    countBytes(histogram, ones.data(), ones.size());
    drainHistogram(histogram, first);
    // The tables already hold 1000 ones, and the flush on the way moves them into the totals. The
    // flush also moves the drained 1000 along, so the next drain yields 10 ones and not 1010.
    for (int piece = 0; piece < 65; ++piece) countBytes(histogram, zeros.data(), PIECE);
    countBytes(histogram, ones.data(), 10);
    drainHistogram(histogram, second);
    // Goes straight to the totals and not the tables, so this drain has to take from both.
    countRepeatedByte(histogram, 0xFF, 7);
    countBytes(histogram, ones.data(), 3);
    drainHistogram(histogram, third);
    // Uses the same array on purpose: counts handed out twice would show as 6 and 14 instead of 3
    // and 7.
    drainHistogram(histogram, third);  // nothing new
    EXPECT_EQ(1000u, first[1]);
    EXPECT_EQ(0u, first[0]);
    EXPECT_EQ(std::uint64_t{PIECE} * 65, second[0]);
    EXPECT_EQ(10u, second[1]);
    EXPECT_EQ(3u, third[1]);
    EXPECT_EQ(7u, third[0xFF]);
    EXPECT_EQ(0u, third[0]);
}

}  // namespace
