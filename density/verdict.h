// The size-free reading of a file's counts: how likely uniformly random bytes
// are to spread as unevenly, and how much information a byte carries.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

// The probability that a chi-square variable with 255 degrees of freedom is
// at least `statistic` (the upper tail, Q(255/2, statistic/2)); 1 for a
// statistic of 0 or below. For the counts of n bytes, the statistic is
// Pearson's: the sum over the 256 byte values of (count - n/256)^2 / (n/256),
// which is 256 x the CHI density.
double chiSquareUpperTail(double statistic);

// The Shannon entropy of the byte values with these counts, in bits per byte
// (0 to 8); 0 when every count is 0.
double entropyOfCounts(const double counts[256]);

// The entropy in parts, for a pass over the counts that works out more
// beside it (measureCounts): the counts' total and the sum of c log2 c over
// them, each added in the order of the values, then entropyOfSums. That is
// how entropyOfCounts works it out too, so the two agree to the bit.
constexpr int TABLED_COUNTS = 4096;
const double* countTimesLog2Table();  // c log2 c for c below TABLED_COUNTS
inline double countTimesLog2(const double* table, double count) {
    return count < TABLED_COUNTS ? table[static_cast<int>(count)] : count * std::log2(count);
}
double entropyOfSums(double total, double weighted);

// The bits of bytes with these counts: of the 8 bits of every byte, how many
// are ones, and of the 7 pairs of neighbouring bits inside every byte, how
// many differ. For uniformly random bytes each is a binomial count with p =
// 1/2 (of 8n and of 7n trials), independent of the byte chi-square's reading
// of the counts in all but its own direction: compressed data, which spreads
// its bytes almost evenly, still leans to zeros or to runs of equal bits.
struct BitCounts {
    double ones = 0.0;     // of 8n bits
    double changes = 0.0;  // of 7n neighbouring pairs
};
BitCounts bitCountsOf(const double counts[256]);
BitCounts bitCountsOf(const std::uint64_t counts[256]);
// The one bits and the differing neighbour pairs of each byte value, which
// bitCountsOf weighs by the counts. Every product and sum of them is exact
// (counts below 2^50), so a pass that adds them in any order of its own
// gets the same BitCounts.
struct BitTables {
    double ones[256];
    double changes[256];
};
extern const BitTables BIT_TABLES;

// The bits of bytes taken as one stream, each byte's low bit first (as
// deflate and zstd write theirs): for each lag k from 1 to BIT_LAGS, how many
// pairs of bits k apart agree. Pairs inside a byte come from its value's
// count; pairs across two neighbouring bytes from the bytes themselves
// (addCrossByteAgreements). For fair random bits each count is binomial with
// p = 1/2 and the lags are uncorrelated; the codes of compressed streams,
// whose short codes begin with runs of zeros, lean at some lags.
constexpr int BIT_LAGS = 8;
struct BitLags {
    std::uint64_t cross[BIT_LAGS] = {};  // agreeing pairs across neighbouring bytes
};

// Adds the agreeing pairs across bytes[i] and bytes[i + 1], for every i
// below count - 1, to `lags`.
void addCrossByteAgreements(const unsigned char* bytes, std::size_t count, BitLags& lags);
// Adds the agreeing pairs across two bytes `before` and `after`.
void addCrossByteAgreement(unsigned char before, unsigned char after, BitLags& lags);

// The sum over the lags of the squared standard distances of their
// agreements from half their pairs, for `length` bytes of these counts
// whose cross pairs `lags` holds: a chi-square of BIT_LAGS degrees of
// freedom for random bytes.
double bitLagStatistic(const std::uint64_t counts[256], const BitLags& lags, std::uint64_t length);

// The share of one bits (0 to 1) of `length` bytes; NaN for no bytes.
double bitShareOf(const BitCounts& bits, std::uint64_t length);

// The probability that fair random bits, 8 to each of `length` bytes, lie at
// least as far from half ones as `share` does (two-sided, by the normal
// approximation of the binomial count, good within 1e-3 from 32 bytes on).
double bitShareTail(double share, std::uint64_t length);

// The test of whether bytes read as random data, from their byte chi-square
// statistic (256 x CHI) and their bits, at one of two rates: what share of
// uniformly random bytes it calls not random. The parts of the test and their
// shares: the chi-square's upper and lower tails, the share of one bits,
// the share of differing neighbour bits and, where given (`lagStatistic` not
// NaN: blocks, whose bytes the profile sees), the bit lags' statistic.
//   BLOCK: at most 0.9 % in all at every length from RANDOM_TEST_MIN_SIZE up
//          (0.1 %, 0.05 %, 0.4 %, 0.05 %, 0.3 %), for blocks, where a few
//          are expected to fail.
//   FILE: 0.3 % (0.1 %, 0.01 %, 0.1 %, 0.1 %), for a whole file's class
//          and for the head a file's class tests apart.
enum class RandomTest { BLOCK, FILE };
inline constexpr double NOT_GIVEN = __builtin_nan("");
constexpr std::uint64_t RANDOM_TEST_MIN_SIZE = 256;
// Bytes the test calls random: the reading of each of its parts, for the
// records and the benchmark.
enum class RandomReading : unsigned char {
    SHORT,      // fewer than RANDOM_TEST_MIN_SIZE bytes: not tested
    RANDOM,     // every part passes
    UNEVEN,     // the chi-square's upper tail: too uneven
    TOO_EVEN,   // its lower tail: too even for random data (tables, counters)
    BITS,       // the chi-square passes, the bits do not
};
RandomReading readRandomness(double statistic, const BitCounts& bits, std::uint64_t length,
                             RandomTest test, double lagStatistic = NOT_GIVEN);

// Whether bytes of these counts are dense: their entropy within half a bit
// of what uniformly random bytes of the same length show on average.
bool isDenseEntropy(double entropy, std::uint64_t length);
