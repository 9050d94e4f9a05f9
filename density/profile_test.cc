#include "density/profile.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "density/density.h"
#include "density/reference_histogram.h"
#include "density/testdata/hostile_executables.h"
#include "host/fake/fake_host.h"

namespace {

// About 2 in 1000 blocks of truly random bytes fall outside the range of p, 0.001 to 0.999, that
// counts as RANDOM, so a changed seed can break a test that expects this verdict. The standard
// fixes the output of mt19937, so a seed gives the same bytes on every platform.
std::string randomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// The spread is exactly even only when the count is a multiple of 256: 4096 bytes hold each value
// 16 times.
std::string everyValueRepeated(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i & 0xFF);
    return bytes;
}

class Profile : public testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::setAvailableProcessors(8);
    }

    FileProfile profileOf(const std::string& content, std::uint64_t blockSize = 0,
                          int workers = 1, double* density = nullptr) {
        fake::addFile("f", content);
        // As the records measure, with every block's p.
        const MeasureOptions options{.threads = workers, .withVerdict = true,
                                     .blockSize = blockSize, .withSections = true, .withTails = true};
        FileProfile profile;
        const Measurement measured =
            measureFile(fileAtPath("f"), options, readBuffer.data(), &profile);
        EXPECT_EQ(MeasureStatus::OK, measured.status);
        if (density) *density = measured.abs;
        return profile;
    }

    std::vector<unsigned char> readBuffer = std::vector<unsigned char>(READ_CHUNK_SIZE, 0);
};

// Every block's figures against the plain computation over its own bytes.
void expectBlocksOf(const std::string& content, const FileProfile& profile) {
    const std::uint64_t size = profile.blockSize;
    ASSERT_EQ((content.size() + size - 1) / size, profile.blocks.size());
    for (std::size_t index = 0; index < profile.blocks.size(); ++index) {
        SCOPED_TRACE(index);
        const std::string_view block = std::string_view(content).substr(index * size, size);
        const BlockMeasure& measured = profile.blocks[index];
        EXPECT_EQ(referenceDensity(block, DensityMode::ABS), measured.abs);
        EXPECT_EQ(referenceDensity(block, DensityMode::CHI), measured.chi);
        double counts[256];
        referenceCounts(block, counts);
        int distinct = 0, top = 0;
        for (int value = 0; value < 256; ++value) {
            if (counts[value] > 0) ++distinct;
            if (counts[value] > counts[top]) top = value;
        }
        EXPECT_EQ(distinct, measured.distinct);
        EXPECT_EQ(top, measured.topByte);
        EXPECT_EQ(counts[top] / static_cast<double>(block.size()), measured.topShare);
        // The block test from the block's own bytes: the bit lags the
        // profile counted across its deliveries and seams are the same.
        std::uint64_t whole[256];
        for (int value = 0; value < 256; ++value) whole[value] = static_cast<std::uint64_t>(counts[value]);
        BitLags lags;
        addCrossByteAgreements(reinterpret_cast<const unsigned char*>(block.data()), block.size(), lags);
        EXPECT_EQ(readRandomness(256.0 * measured.chi, bitCountsOf(whole), block.size(), RandomTest::BLOCK,
                                 bitLagStatistic(whole, lags, block.size())),
                  measured.reading);
    }
}

struct RegionCase {
    const char* name;
    std::uint64_t blockSize;
};

class ThreeRegions : public Profile, public testing::WithParamInterface<RegionCase> {};

// Zero bytes, 64 KiB of random bytes, zero bytes: the three runs at the
// offsets where the content changes, whatever the block size that divides
// them. (Random blocks fail the block test at its rate: the seed is one
// whose 16 blocks of 4 KiB pass, as most seeds' do.)
TEST_P(ThreeRegions, AtTheOffsetsWhereTheContentChanges) {
    const std::uint64_t zeros = 128 * 1024, random = 64 * 1024;
    const std::string content =
        std::string(zeros, '\0') + randomBytes(random, 2) + std::string(zeros + 100, '\0');
    const FileProfile profile = profileOf(content, GetParam().blockSize);
    EXPECT_EQ(blockSizeFor(content.size(), GetParam().blockSize), profile.blockSize);
    expectBlocksOf(content, profile);
    ASSERT_EQ(3u, profile.regions.size());
    const Region& first = profile.regions[0];
    const Region& middle = profile.regions[1];
    const Region& last = profile.regions[2];
    EXPECT_EQ(BlockClass::CONSTANT, first.blockClass);
    EXPECT_EQ(0u, first.offset);
    EXPECT_EQ(zeros, first.length);
    EXPECT_EQ(BlockClass::RANDOM, middle.blockClass);
    EXPECT_EQ(zeros, middle.offset);
    EXPECT_EQ(random, middle.length);
    EXPECT_LE(middle.chiMin, middle.chiMax);
    EXPECT_LT(middle.chiMax, 2.0);
    EXPECT_EQ(BlockClass::CONSTANT, last.blockClass);
    EXPECT_EQ(zeros + random, last.offset);
    EXPECT_EQ(content.size(), last.offset + last.length);
    expectBlocksOf(content, profile);
}

// The names become part of the test names, where gtest accepts only letters, digits and
// underscores. The sizes divide the content into anything from 81 blocks (4096 by default) down to
// 6 (65536).
INSTANTIATE_TEST_SUITE_P(BlockSizes, ThreeRegions,
                         testing::ValuesIn(std::vector<RegionCase>{
                             {"default", 0}, {"b8192", 8192}, {"b16384", 16384},
                             {"b65536", 65536}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Profile, BlocksOfOneValueAreConstantAndOfEveryValueInTurnUniform) {
    // In blocks of 4096 this gives two even blocks, one constant, one random, and a last one of
    // 2002 bytes with three distinct values.
    const std::string content = everyValueRepeated(8192) + std::string(4096, '\xFF') +
                                randomBytes(4096, 3) + std::string(2000, 'x') + "yz";
    const FileProfile profile = profileOf(content, 4096);
    ASSERT_EQ(5u, profile.blocks.size());
    EXPECT_EQ(Verdict::UNIFORM, profile.blocks[0].verdict);
    EXPECT_EQ(0.0, profile.blocks[0].chi);
    EXPECT_EQ(1.0, profile.blocks[0].p);
    EXPECT_EQ(256, profile.blocks[1].distinct);
    EXPECT_EQ(1, profile.blocks[2].distinct);
    // 0xFF is negative where char is signed, so this fails if the byte is not treated as unsigned.
    EXPECT_EQ(0xFF, profile.blocks[2].topByte);
    EXPECT_EQ(1.0, profile.blocks[2].topShare);
    EXPECT_EQ(Verdict::RANDOM, profile.blocks[3].verdict);
    // The last block holds its 2002 bytes only.
    EXPECT_EQ(Verdict::STRUCTURED, profile.blocks[4].verdict);
    // The share is taken of the block's own length; divided by the full 4096 it would be about
    // 0.49.
    EXPECT_EQ(2000.0 / 2002.0, profile.blocks[4].topShare);
    std::vector<std::pair<std::uint64_t, BlockClass>> regions;
    // Five blocks give four regions, because the first two share a class and merge.
    for (const Region& region : profile.regions) regions.push_back({region.offset, region.blockClass});
    EXPECT_EQ((std::vector<std::pair<std::uint64_t, BlockClass>>{
                  {0, BlockClass::UNIFORM},
                  {8192, BlockClass::CONSTANT},
                  {12288, BlockClass::RANDOM},
                  {16384, BlockClass::STRUCTURED}}),
              regions);
    expectBlocksOf(content, profile);
}

// A block too short for the test is a region of its own, never one of the
// class of its neighbours: it keeps "constant" when one value fills it, and
// is "short" otherwise. From RANDOM_TEST_MIN_SIZE on the test judges it.
TEST_F(Profile, BlocksTooShortToJudgeTakeNoClassOfTheirNeighbours) {
    using Regions = std::vector<std::tuple<std::uint64_t, std::uint64_t, BlockClass>>;
    const auto regionsOf = [&](const std::string& content, std::uint64_t blockSize) {
        Regions regions;
        for (const Region& region : profileOf(content, blockSize).regions) {
            regions.emplace_back(region.offset, region.length, region.blockClass);
        }
        return regions;
    };
    const std::string zeros(64 * 1024, '\0');
    constexpr std::uint32_t SEED = 8;
    // Blocks of 1 KiB are judged: the random middle is no part of the zeros.
    // (1 % of random blocks test as not random: these bytes are one whose
    // 16 blocks all pass.)
    EXPECT_EQ((Regions{{0, 65536, BlockClass::CONSTANT},
                       {65536, 16384, BlockClass::RANDOM},
                       {81920, 65536, BlockClass::CONSTANT}}),
              regionsOf(zeros + randomBytes(16384, SEED) + zeros, 1024));
    EXPECT_EQ((Regions{{0, 12288, BlockClass::RANDOM}, {12288, 100, BlockClass::SHORT}}),
              regionsOf(randomBytes(3 * 4096 + 100, 4), 4096));
    EXPECT_EQ((Regions{{0, 65536, BlockClass::CONSTANT}, {65536, 100, BlockClass::SHORT}}),
              regionsOf(zeros + randomBytes(100, 5), 4096));
    EXPECT_EQ((Regions{{0, 12288, BlockClass::STRUCTURED}, {12288, 100, BlockClass::CONSTANT}}),
              regionsOf(std::string(6144, 'a') + std::string(6144, 'b') + std::string(100, 'c'),
                        12288));
    EXPECT_EQ((Regions{{0, 200, BlockClass::SHORT}}), regionsOf(randomBytes(200, 6), 0));
}

// The whole file's density is the one measured without a profile, and the
// profile is the same on every number of threads, with block boundaries that
// fall inside the pieces the threads read, and over holes.
TEST_F(Profile, SameFiguresOnEveryNumberOfThreadsAndOverHoles) {
    std::string content = randomBytes(9 * 1024 * 1024 + 777, 6);
    for (std::size_t at = 0; at < 2 * 1024 * 1024; ++at) content[at] = static_cast<char>(at % 7);
    fake::addFile("plain", content);
    const double whole = measureFile(fileAtPath("plain"), MeasureOptions{}, readBuffer.data()).abs;

    const std::uint64_t requested = 5000;  // doubled to fit 1024 blocks, no power of two
    double density = 0;
    const FileProfile one = profileOf(content, requested, 1, &density);
    EXPECT_EQ(whole, density);
    EXPECT_EQ(10000u, one.blockSize);
    expectBlocksOf(content, one);
    for (int workers : {3, 8}) {
        SCOPED_TRACE(workers);
        const FileProfile many = profileOf(content, requested, workers, &density);
        EXPECT_EQ(whole, density);
        ASSERT_EQ(one.blocks.size(), many.blocks.size());
        for (std::size_t block = 0; block < one.blocks.size(); ++block) {
            EXPECT_EQ(one.blocks[block].chi, many.blocks[block].chi);
            EXPECT_EQ(one.blocks[block].abs, many.blocks[block].abs);
            EXPECT_EQ(one.blocks[block].reading, many.blocks[block].reading);
        }
    }

    // Holes read as zero bytes: the same profile as the file written out.
    std::string sparse = content;
    const std::vector<std::pair<std::size_t, std::size_t>> holes = {{4096, 3 * 1024 * 1024},
                                                                     {5000000, 5100000}};
    for (const auto& [start, end] : holes) {
        for (std::size_t at = start; at < end; ++at) sparse[at] = '\0';
    }
    fake::addFile("f", sparse);
    fake::addHoles("f", holes);
    FileProfile holed;
    measureFile(fileAtPath("f"), MeasureOptions{.threads = 4}, readBuffer.data(),
                &holed);
    expectBlocksOf(sparse, holed);
}

// The bit lags of each block are those of its own bytes however the bytes
// are delivered: in pieces of any length, in any order, seams inside blocks
// and holes among them.
TEST(SpanLags, EachBlockHasTheLagsOfItsOwnBytesWhateverTheDeliveries) {
    std::mt19937 generator(11);
    std::string content(5 * 4096 + 300, '\0');
    for (char& byte : content) byte = static_cast<char>(generator() & 0xFF);
    const std::size_t holeStart = 9000, holeEnd = 13001;
    std::fill(content.begin() + holeStart, content.begin() + holeEnd, '\0');
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{5000}}) {
        SCOPED_TRACE(piece);
        SpanCounts spans;
        planSpans(spans, content.size(), 4096, ExecutableLayout{});
        ByteHistogram scratch;
        clearHistogram(scratch);
        std::vector<std::size_t> starts;
        for (std::size_t at = 0; at < content.size(); at += piece) {
            if (at + piece <= holeStart || at >= holeEnd) starts.push_back(at);
        }
        std::shuffle(starts.begin(), starts.end(), generator);
        for (const std::size_t at : starts) {
            countSpans(spans, scratch, at, bytes + at, std::min(piece, content.size() - at), 0, 0);
        }
        // The hole: the pieces around it cut at its ends.
        const std::size_t before = holeStart / piece * piece, after = (holeEnd + piece - 1) / piece * piece;
        if (before < holeStart) countSpans(spans, scratch, before, bytes + before, holeStart - before, 0, 0);
        countZeroSpans(spans, holeStart, holeEnd);
        if (after > holeEnd && holeEnd < content.size()) {
            countSpans(spans, scratch, holeEnd, bytes + holeEnd, std::min(after, content.size()) - holeEnd, 0, 0);
        }
        EXPECT_TRUE(spans.seams.empty());
        for (std::size_t block = 0; block < spans.blockLags.size(); ++block) {
            const std::size_t start = block * 4096;
            BitLags own;
            addCrossByteAgreements(bytes + start, std::min<std::size_t>(4096, content.size() - start), own);
            for (int lag = 0; lag < BIT_LAGS; ++lag) {
                EXPECT_EQ(own.cross[lag], spans.blockLags[block].cross[lag]) << block << " " << lag;
            }
        }
    }
}

// Without the tails (the text report) the verdicts come from the statistic
// alone: the same as from p, on both sides of both thresholds. Blocks of
// 25600 bytes, 100 of every value but two, which are 100 + d and 100 - d:
// the statistic is d * d / 50.
TEST_F(Profile, VerdictsWithoutTheTailsAreThoseOfTheTails) {
    const std::uint64_t blockSize = 25600;
    const int steps = 70;
    SpanCounts spans;
    // Plans one span per block, with an empty layout, so that each step can fill the counts of a
    // block of its own.
    planSpans(spans, blockSize * steps, blockSize, ExecutableLayout{});
    for (int step = 0; step < steps; ++step) {
        auto& counts = spans.counts[static_cast<std::size_t>(step)];
        counts.fill(100);
        const std::uint64_t d = 85 + static_cast<std::uint64_t>(step);  // statistic 144.5 to 605
        counts[0] += d;
        counts[1] -= d;
    }
    FileProfile withTails, without;
    double counts[256];
    makeProfile(spans, ExecutableLayout{}, true, withTails, counts);
    makeProfile(spans, ExecutableLayout{}, false, without, counts);
    std::set<Verdict> seen;
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(withTails.blocks[step].verdict, without.blocks[step].verdict);
        EXPECT_EQ(withTails.blocks[step].chi, without.blocks[step].chi);
        seen.insert(withTails.blocks[step].verdict);
    }
    // Three different verdicts must turn up, or the two profiles could agree without a threshold
    // ever being crossed.
    EXPECT_EQ(3u, seen.size());
}

TEST_F(Profile, BlockSizeDefaultsToThePowerOfTwoThatGivesAtMost1024Blocks) {
    const std::uint64_t KIB = 1024, MIB = 1024 * 1024;
    // 4 MiB in blocks of 4096 is exactly 1024 blocks, and one byte more forces 8192. A requested
    // size is doubled, not rounded to a power of two: 2 MiB at 1000 needs 2098 blocks, at 2000
    // still 1049, at 4000 only 525.
    struct Case {
        std::uint64_t length, requested, size;
    } cases[] = {
        {1, 0, 4096},           {4 * MIB, 0, 4096},      {4 * MIB + 1, 0, 8192},
        {1024 * MIB, 0, MIB},   {1024 * MIB + 1, 0, 2 * MIB},
        {100 * KIB, 1000, 1000}, {2 * MIB, 1000, 4000}, {5, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(c.size, blockSizeFor(c.length, c.requested));
    }
}

// A read that fails part-way is an error, as without a profile.
TEST_F(Profile, AFailedReadIsAnError) {
    fake::addFile("f", randomBytes(200000, 7));
    fake::failReadsAfter("f", 70000);
    FileProfile profile;
    const Measurement measured = measureFile(
        fileAtPath("f"), MeasureOptions{.threads = 8}, readBuffer.data(), &profile);
    EXPECT_EQ(MeasureStatus::ERROR, measured.status);
    EXPECT_NE(0, measured.failure);
}

TEST_F(Profile, SparklineShowsTheLowestBlockOfEachCell) {
    // 64 blocks: two per cell; one random block in cell 5 pulls it down.
    std::string content = std::string(64 * 4096, 'a');
    const std::string random = randomBytes(4096, 8);
    // Replaces as many bytes as it inserts, so the other blocks stay in place. Block 11 is the
    // second of cell 5, since 11 / 2 is 5.
    content.replace(11 * 4096, 4096, random);
    const FileProfile profile = profileOf(content, 4096);
    const std::string ascii = sparkline(profile, false);
    EXPECT_EQ(std::string(5, '#') + "_" + std::string(26, '#'), ascii);
    const std::string unicode = sparkline(profile, true);
    // Each of the 32 cells is one character of three bytes in UTF-8, so the first 18 bytes checked
    // next are six cells.
    EXPECT_EQ(32u * 3, unicode.size());
    EXPECT_EQ("\u2588\u2588\u2588\u2588\u2588\u2581", unicode.substr(0, 18));
    // Fewer blocks than cells: each block spreads over several cells.
    EXPECT_EQ(std::string(16, '#') + std::string(16, '_'),
              sparkline(profileOf(std::string(4096, 'a') + random, 4096), false));
}

// Nested sections, and sections a fuzzer moved (some past the end, some
// overlapping): every section, the overlay and the file without it measured
// as their own bytes are.
TEST_F(Profile, NestedSectionsAreMeasuredAsTheirOwnBytes) {
    for (const int changes : {0, 16}) {
        SCOPED_TRACE(changes);
        const std::string content = hostile::nestedPe(2, changes);
        const FileProfile profile = profileOf(content);
        ASSERT_EQ(ExecutableFormat::PE, profile.format);
        ASSERT_EQ(MOST_RANGES, profile.sections.size());
        for (const MeasuredRange& section : profile.sections) {
            const FileRange& range = section.range;
            if (range.length == 0) {
                EXPECT_TRUE(std::isnan(section.measure.abs)) << range.name;
                continue;
            }
            const std::string_view bytes =
                std::string_view(content).substr(range.offset, range.length);
            ASSERT_EQ(referenceDensity(bytes, DensityMode::ABS), section.measure.abs)
                << range.name << "@" << range.offset;
            ASSERT_EQ(referenceDensity(bytes, DensityMode::CHI), section.measure.chi)
                << range.name << "@" << range.offset;
        }
        std::string_view kept = content;
        if (profile.hasOverlay) {
            const FileRange& overlay = profile.overlay.range;
            const std::string_view bytes = kept.substr(overlay.offset, overlay.length);
            EXPECT_EQ(referenceDensity(bytes, DensityMode::CHI), profile.overlay.measure.chi);
            ASSERT_EQ(content.size(), overlay.offset + overlay.length);
            kept = kept.substr(0, overlay.offset);
        }
        EXPECT_EQ(referenceDensity(kept, DensityMode::ABS), profile.withoutOverlay.abs);
        EXPECT_EQ(referenceDensity(kept, DensityMode::CHI), profile.withoutOverlay.chi);
        fake::reset();
    }
}

// Without sections (the text report shows the blocks alone) the profile has
// none, and its blocks are those of a profile with them.
TEST_F(Profile, WithoutSectionsTheBlocksAreTheSame) {
    fake::addFile("f", hostile::nestedPe(0, 0));
    MeasureOptions options{};
    FileProfile shown;
    ASSERT_EQ(MeasureStatus::OK,
              measureFile(fileAtPath("f"), options, readBuffer.data(), &shown).status);
    EXPECT_EQ(ExecutableFormat::NONE, shown.format);
    EXPECT_TRUE(shown.sections.empty());
    EXPECT_FALSE(shown.hasOverlay);
    EXPECT_EQ("", shown.formatProblem);
    options.withSections = true;
    FileProfile records;
    measureFile(fileAtPath("f"), options, readBuffer.data(), &records);
    EXPECT_EQ(MOST_RANGES, records.sections.size());
    ASSERT_EQ(records.blocks.size(), shown.blocks.size());
    for (std::size_t block = 0; block < shown.blocks.size(); ++block) {
        EXPECT_EQ(records.blocks[block].abs, shown.blocks[block].abs);
        EXPECT_EQ(records.blocks[block].verdict, shown.blocks[block].verdict);
    }
}

// A profile asked for is kept in the store the options name, the run's, and
// the measurement points to it there; a file that was not read keeps none.
TEST_F(Profile, AKeptProfileLivesInTheStoreOfTheRun) {
    fake::addFile("f", std::string(10000, 'a'));
    ProfileStore store;
    const MeasureOptions options{.keptProfiles = &store};
    const Measurement measured = measureFile(fileAtPath("f"), options, readBuffer.data());
    ASSERT_EQ(1u, store.kept.size());
    EXPECT_EQ(&store.kept.front(), measured.profile);
    EXPECT_EQ(3u, measured.profile->blocks.size());
    EXPECT_EQ(nullptr, measureFile(fileAtPath("missing"), options, readBuffer.data()).profile);
    EXPECT_EQ(nullptr, measureFile(fileAtPath("f"), MeasureOptions{}, readBuffer.data()).profile);
    EXPECT_EQ(1u, store.kept.size());
}

}  // namespace

namespace {

// The profile of `content` at blocks of 4 KiB, with `payload` explaining
// what it covers.
FileProfile profileWithPayload(const std::string& content, const PayloadRanges& payload) {
    SpanCounts spans;
    planSpans(spans, content.size(), 4096, ExecutableLayout{});
    ByteHistogram scratch;
    clearHistogram(scratch);
    countSpans(spans, scratch, 0, reinterpret_cast<const unsigned char*>(content.data()), content.size(), 0,
               content.size());
    FileProfile profile;
    double counts[256];
    makeProfile(spans, ExecutableLayout{}, false, profile, counts, payload);
    return profile;
}

}  // namespace

// A valid container's payload explains its blocks: compressed, not random;
// where the format's payload never tests as random, a whole block past the
// first that does is random, explained by nothing.
TEST(ProfilePayload, ExplainsItsBlocksUnlessTheyAreUnlikeThePayload) {
    std::string content = std::string(4096, 'h');  // a header
    for (int block = 0; block < 3; ++block) content += randomBytes(4096, 40 + block);
    PayloadRanges payload;
    payload.explains = true;
    payload.ranges = {{4096, content.size() - 4096}};
    const auto classesOf = [](const FileProfile& profile) {
        std::vector<BlockClass> classes;
        for (const BlockMeasure& block : profile.blocks) classes.push_back(block.blockClass);
        return classes;
    };
    FileProfile profile = profileWithPayload(content, payload);
    EXPECT_EQ((std::vector<BlockClass>{BlockClass::CONSTANT, BlockClass::COMPRESSED, BlockClass::COMPRESSED,
                                       BlockClass::COMPRESSED}),
              classesOf(profile));
    EXPECT_FALSE(profile.randomOutsidePayload);

    payload.holdsRandom = false;
    profile = profileWithPayload(content, payload);
    EXPECT_EQ((std::vector<BlockClass>{BlockClass::CONSTANT, BlockClass::RANDOM, BlockClass::RANDOM,
                                       BlockClass::RANDOM}),
              classesOf(profile));
    EXPECT_TRUE(profile.randomOutsidePayload);

    // Nothing explains random bytes past the payload's end.
    payload.holdsRandom = true;
    payload.ranges = {{4096, 4096}};
    profile = profileWithPayload(content, payload);
    EXPECT_EQ(BlockClass::COMPRESSED, profile.blocks[1].blockClass);
    EXPECT_EQ(BlockClass::RANDOM, profile.blocks[3].blockClass);
    EXPECT_TRUE(profile.randomOutsidePayload);
}
