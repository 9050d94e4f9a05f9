#include "density/file_class.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "density/verdict.h"

namespace {

// The rules in their order: each case changes one piece of evidence of a
// file that would otherwise be another class.
TEST(FileClass, FollowsItsRulesInTurn) {
    struct Case {
        const char* name;
        ClassEvidence evidence;
        FileClass expected;
    };
    const auto with = [](auto change) {
        ClassEvidence evidence;
        evidence.size = 100000;
        evidence.whole = RandomReading::RANDOM;
        change(evidence);
        return evidence;
    };
    const std::vector<Case> cases = {
        {"random", with([](ClassEvidence&) {}), FileClass::UNEXPLAINED},
        {"oneValueFirst", with([](ClassEvidence& e) { e.oneValue = e.recognised = true; }), FileClass::CONSTANT},
        {"brokenContainer", with([](ClassEvidence& e) { e.recognised = e.encrypted = true; }), FileClass::DAMAGED},
        {"encryption", with([](ClassEvidence& e) { e.recognised = e.valid = e.encrypted = e.compresses = true; }),
         FileClass::ENCRYPTED},
        {"compressing", with([](ClassEvidence& e) { e.recognised = e.valid = e.compresses = true; }),
         FileClass::COMPRESSED},
        {"randomOutsideThePayload", with([](ClassEvidence& e) {
             e.recognised = e.valid = e.compresses = e.randomOutsidePayload = true;
         }), FileClass::DAMAGED},
        // A valid container that does not compress (tar, ELF) explains nothing.
        {"plainContainer", with([](ClassEvidence& e) { e.recognised = e.valid = true; }), FileClass::UNEXPLAINED},
        {"randomHead", with([](ClassEvidence& e) { e.whole = RandomReading::UNEVEN; e.randomHead = true; }),
         FileClass::DAMAGED},
        // The random head of a valid archive lies in its first member's data.
        {"randomHeadInAMember", with([](ClassEvidence& e) {
             e.whole = RandomReading::UNEVEN;
             e.randomHead = e.recognised = e.valid = e.headInMemberData = true;
         }), FileClass::STRUCTURED},
        {"denseUneven", with([](ClassEvidence& e) { e.whole = RandomReading::UNEVEN; e.dense = true; }),
         FileClass::COMPRESSED},
        {"denseBits", with([](ClassEvidence& e) { e.whole = RandomReading::BITS; e.dense = true; }),
         FileClass::COMPRESSED},
        {"uneven", with([](ClassEvidence& e) { e.whole = RandomReading::UNEVEN; }), FileClass::STRUCTURED},
        {"tooEven", with([](ClassEvidence& e) { e.whole = RandomReading::TOO_EVEN; e.dense = true; }),
         FileClass::STRUCTURED},
        {"short", with([](ClassEvidence& e) { e.whole = RandomReading::SHORT; e.size = 100; }),
         FileClass::STRUCTURED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, classOf(c.evidence));
    }
    // A member: its flag, then its method where its bytes are dense, then
    // the rules of a file.
    struct MemberCase {
        const char* name;
        ClassEvidence evidence;
        MemberFacts facts;
        FileClass expected;
    };
    const std::vector<MemberCase> members = {
        {"flaggedEncrypted", with([](ClassEvidence& e) { e.whole = RandomReading::UNEVEN; }), {true, true},
         FileClass::ENCRYPTED},
        {"deflatedRandom", with([](ClassEvidence&) {}), {false, true}, FileClass::COMPRESSED},
        {"deflatedDense", with([](ClassEvidence& e) { e.whole = RandomReading::BITS; e.dense = true; }),
         {false, true}, FileClass::COMPRESSED},
        {"deflatedNotDense", with([](ClassEvidence& e) { e.whole = RandomReading::UNEVEN; }), {false, true},
         FileClass::STRUCTURED},
        {"storedRandom", with([](ClassEvidence&) {}), {false, false}, FileClass::UNEXPLAINED},
        {"storedGzip", with([](ClassEvidence& e) { e.recognised = e.valid = e.compresses = true; }),
         {false, false}, FileClass::COMPRESSED},
    };
    for (const MemberCase& c : members) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, memberClassOf(c.evidence, c.facts));
    }
    EXPECT_LT(classRank(FileClass::DAMAGED), classRank(FileClass::ENCRYPTED));
    EXPECT_EQ(classRank(FileClass::UNEXPLAINED), classRank(FileClass::DAMAGED));
    EXPECT_LT(classRank(FileClass::ENCRYPTED), classRank(FileClass::COMPRESSED));
    EXPECT_LT(classRank(FileClass::COMPRESSED), classRank(FileClass::STRUCTURED));
    EXPECT_LT(classRank(FileClass::STRUCTURED), classRank(FileClass::CONSTANT));
    EXPECT_LT(classRank(FileClass::CONSTANT), classRank(FileClass::NONE));
}

// The block test calls about 0.9 % of random blocks not random at every
// block size from the least it tests (its bit lags from the bytes); the
// file's test fewer.
TEST(RandomTest, FlagsItsStatedShareOfRandomBlocks) {
    std::mt19937_64 generator(29);
    for (const std::uint64_t size : {std::uint64_t{256}, std::uint64_t{1000}, std::uint64_t{4096}}) {
        SCOPED_TRACE(size);
        const int blocks = static_cast<int>(16000000 / size);
        int flagged = 0, flaggedStrictly = 0;
        std::vector<unsigned char> bytes(size);
        for (int block = 0; block < blocks; ++block) {
            std::uint64_t counts[256] = {};
            for (std::uint64_t i = 0; i < size; i += 8) {
                const std::uint64_t word = generator();
                for (std::uint64_t k = 0; k < 8 && i + k < size; ++k) {
                    bytes[i + k] = static_cast<unsigned char>((word >> (8 * k)) & 0xFF);
                    ++counts[bytes[i + k]];
                }
            }
            const double ideal = static_cast<double>(size) / 256.0;
            double statistic = 0.0;
            for (const std::uint64_t count : counts) {
                statistic += (static_cast<double>(count) - ideal) * (static_cast<double>(count) - ideal) / ideal;
            }
            const BitCounts bits = bitCountsOf(counts);
            BitLags lags;
            addCrossByteAgreements(bytes.data(), bytes.size(), lags);
            flagged += readRandomness(statistic, bits, size, RandomTest::BLOCK,
                                      bitLagStatistic(counts, lags, size)) != RandomReading::RANDOM;
            flaggedStrictly += readRandomness(statistic, bits, size, RandomTest::FILE) != RandomReading::RANDOM;
        }
        const double share = static_cast<double>(flagged) / blocks;
        EXPECT_GT(share, 0.005);
        EXPECT_LT(share, 0.013);
        EXPECT_LT(static_cast<double>(flaggedStrictly) / blocks, 0.006);
    }
    const BitCounts none;
    EXPECT_EQ(RandomReading::SHORT, readRandomness(255.0, none, RANDOM_TEST_MIN_SIZE - 1, RandomTest::BLOCK));
}

// The bit lags: bytes whose bits run in long runs agree at every lag, and
// the pairs across bytes count as those inside them do (a stream cut into
// bytes anywhere reads the same).
TEST(RandomTest, BitLagsCountPairsAcrossAndInsideBytes) {
    const unsigned char zeros[64] = {};
    std::uint64_t counts[256] = {};
    counts[0] = 64;
    BitLags lags;
    addCrossByteAgreements(zeros, 64, lags);
    for (int lag = 1; lag <= BIT_LAGS; ++lag) EXPECT_EQ(63u * lag, lags.cross[lag - 1]) << lag;
    // Every pair agrees: the distance of each lag is its pairs' square root.
    double expected = 0.0;
    for (int lag = 1; lag <= BIT_LAGS; ++lag) expected += 64.0 * (8 - lag) + 63.0 * lag;
    EXPECT_NEAR(expected, bitLagStatistic(counts, lags, 64), 1e-9 * expected);
    // 0xF0 then 0x0F, low bits first: 0000 1111 1111 0000. Lag 8 agrees
    // nowhere across the two; lag 4 in all of its 4 pairs across them.
    BitLags runs;
    addCrossByteAgreement(0xF0, 0x0F, runs);
    EXPECT_EQ(0u, runs.cross[7]);
    EXPECT_EQ(4u, runs.cross[3]);
    BitLags same;
    addCrossByteAgreement(0xFF, 0xFF, same);
    for (int lag = 1; lag <= BIT_LAGS; ++lag) EXPECT_EQ(static_cast<std::uint64_t>(lag), same.cross[lag - 1]);
}

// The wide count of cross pairs against the stream bit by bit, on slices
// of every length and alignment (the wide rounds and the tail after them),
// and a slice cut anywhere counts as its halves and the pair at the cut.
TEST(RandomTest, BitLagsWideCountIsThePairByPairCount) {
    std::mt19937_64 generator(29);
    std::vector<unsigned char> bytes(5000);
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        // Random bytes, then runs of bits, then few values: every lag leans somewhere.
        const std::uint64_t draw = generator();
        bytes[at] = at < 2000 ? static_cast<unsigned char>(draw)
                    : at < 3500 ? static_cast<unsigned char>((draw & 7) < 5 ? 0x00 : 0xFF) ^ static_cast<unsigned char>(draw >> 60)
                                : static_cast<unsigned char>(0xF0 >> (draw % 5));
    }
    const auto byStream = [&](std::size_t start, std::size_t count) {
        BitLags lags;
        for (std::size_t at = start; at + 1 < start + count; ++at) {
            const unsigned stream = bytes[at] | (unsigned{bytes[at + 1]} << 8);
            for (int lag = 1; lag <= BIT_LAGS; ++lag) {
                for (int bit = 8 - lag; bit < 8; ++bit) {
                    lags.cross[lag - 1] += ((stream >> bit) & 1) == ((stream >> (bit + lag)) & 1);
                }
            }
        }
        return lags;
    };
    for (int trial = 0; trial < 400; ++trial) {
        const std::size_t count = trial < 100 ? static_cast<std::size_t>(trial) : generator() % 1500;
        const std::size_t start = generator() % (bytes.size() - count + 1);
        BitLags wide;
        addCrossByteAgreements(bytes.data() + start, count, wide);
        const BitLags expected = byStream(start, count);
        for (int lag = 0; lag < BIT_LAGS; ++lag) EXPECT_EQ(expected.cross[lag], wide.cross[lag]) << start << " " << count << " " << lag;
        if (count < 2) continue;
        const std::size_t cut = 1 + generator() % (count - 1);
        BitLags halves;
        addCrossByteAgreements(bytes.data() + start, cut, halves);
        addCrossByteAgreements(bytes.data() + start + cut, count - cut, halves);
        addCrossByteAgreement(bytes[start + cut - 1], bytes[start + cut], halves);
        for (int lag = 0; lag < BIT_LAGS; ++lag) {
            EXPECT_EQ(expected.cross[lag], halves.cross[lag]) << start << " " << count << " " << cut << " " << lag;
        }
    }
}

// The bits of byte values and the tail of their share.
TEST(RandomTest, CountsBitsAndTheirTail) {
    std::uint64_t counts[256] = {};
    counts[0xFF] = 3;  // 24 ones, 0 changes
    counts[0x55] = 1;  // 4 ones, 7 changes
    const BitCounts bits = bitCountsOf(counts);
    EXPECT_EQ(28.0, bits.ones);
    EXPECT_EQ(7.0, bits.changes);
    EXPECT_EQ(28.0 / 32.0, bitShareOf(bits, 4));
    EXPECT_EQ(1.0, bitShareTail(0.5, 1000));
    // 1.96 standard deviations from a half of 8 x 10000 bits: p 0.05.
    const double share = 0.5 + 1.959964 * std::sqrt(80000.0 / 4.0) / 80000.0;
    EXPECT_NEAR(0.05, bitShareTail(share, 10000), 1e-5);
    EXPECT_TRUE(std::isnan(bitShareTail(0.5, 0)));
}

}  // namespace
