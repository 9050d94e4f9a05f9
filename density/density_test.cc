#include "density/density.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "density/pieces.h"
#include "density/reference_histogram.h"
#include "density/verdict.h"
#include "host/failure.h"
#include "host/threads.h"
#include "host/fake/fake_host.h"
#include "report/shown.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

std::string wipe() {
    std::string text;
    for (int i = 0; i < 80; ++i) text += "\b \b";
    return text;
}

std::string randomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

std::string everyByteValueOnce() {
    std::string bytes;
    for (int value = 255; value >= 0; --value) bytes.push_back(static_cast<char>(value));
    return bytes;
}

class Density : public testing::Test {
protected:
    void SetUp() override { fake::reset(); }

    // Both densities are worked out whatever the mode.
    Measurement measureWhole(const std::string& path, bool dataOnly = false) {
        // As a run shows a file it measures: its progress text, then the
        // measurement's own calls, then the wipe.
        if (!dataOnly) showProgress(path);
        const Measurement measurement =
            measureFile(fileAtPath(path), MeasureOptions{.threads = workers}, readBuffer.data());
        if (!dataOnly) wipeProgress();
        return measurement;
    }

    // The density of a file that must measure.
    double measure(const std::string& path, DensityMode mode = DensityMode::ABS,
                   bool dataOnly = false) {
        const Measurement measurement = measureWhole(path, dataOnly);
        EXPECT_EQ(MeasureStatus::OK, measurement.status) << path;
        return densityIn(measurement, mode);
    }

    int workers = 1;

    std::vector<unsigned char> readBuffer = std::vector<unsigned char>(READ_CHUNK_SIZE, 0);
};

struct Example {
    const char* name;
    std::string content;
    DensityMode mode;
    double density;
};

TEST_F(Density, ExamplesWithKnownDensities) {
    const Example examples[] = {
        {"every value once, ABS", everyByteValueOnce(), DensityMode::ABS, 0.0},
        {"every value once, CHI", everyByteValueOnce(), DensityMode::CHI, 0.0},
        {"one byte, ABS", std::string(1, '\0'), DensityMode::ABS, 1.9921875},
        {"1000 equal, ABS", std::string(1000, 'a'), DensityMode::ABS, 1.9921875},
        {"1000 equal, CHI", std::string(1000, 'a'), DensityMode::CHI, 996.09375},
        {"65537 equal, ABS", std::string(65537, '\xFF'), DensityMode::ABS, 1.9921875},
        {"65537 equal, CHI", std::string(65537, '\xFF'), DensityMode::CHI, 65537 * 255 / 256.0},
        {"three values, ABS", "ab\xFF", DensityMode::ABS, 1.9765625},
        {"three values, CHI", "ab\xFF", DensityMode::CHI, 0.98828125},
    };
    for (const Example& example : examples) {
        SCOPED_TRACE(example.name);
        fake::addFile("f", example.content);
        EXPECT_EQ(example.density, measure("f", example.mode));
    }
}

// Sizes around the 4096-byte file buffer and the 65535-byte read chunk.
TEST_F(Density, RandomFilesMatchAnIndependentComputation) {
    const std::size_t sizes[] = {1, 4095, 4096, 4097, 65535, 65536, 65537, 300001};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string content = randomBytes(size, static_cast<std::uint32_t>(size));
        fake::addFile("dir/random.bin", content);
        EXPECT_EQ(referenceDensity(content, DensityMode::ABS), measure("dir/random.bin"));
        EXPECT_EQ(referenceDensity(content, DensityMode::CHI),
                  measure("dir/random.bin", DensityMode::CHI));
        EXPECT_EQ(0u, fake::openFileCount());
    }
}

// Large counts far from even, and lengths that are no multiple of 256: the
// terms and the sum round, and for these seeds a fused multiply-add, a
// reversed order or a step in lower precision gives a different result.
TEST_F(Density, TheArithmeticRoundsEveryStepInAscendingOrder) {
    for (std::uint64_t seed : {3, 7}) {
        std::mt19937_64 generator(seed);
        double counts[256];
        double length = 0.0;
        for (double& count : counts) {
            count = static_cast<double>(generator() % (1u << 26));
            length += count;
        }
        for (double divisor : {length, length + 12345.0}) {
            for (DensityMode mode : {DensityMode::ABS, DensityMode::CHI}) {
                SCOPED_TRACE(testing::Message() << "seed " << seed << ", length " << divisor
                                                << ", mode " << static_cast<int>(mode));
                EXPECT_EQ(referenceDensityOfCounts(counts, divisor, mode),
                          densityOfCounts(counts, divisor, mode));
                // Both measures of one pass are each the mode's own.
                EXPECT_EQ(referenceDensityOfCounts(counts, divisor, mode),
                          densityIn(measureCounts(counts, divisor, true), mode));
            }
        }
    }
}

// The pass that works out the entropy's and the bits' sums beside the
// densities gives each figure of the passes apart to the bit: counts from
// the table of c log2 c and past it, one value alone, none, and a divisor
// that is not the counts' sum (a file that shrank while read).
TEST_F(Density, TheFiguresOfOnePassAreThoseOfEachPassAlone) {
    struct Case {
        const char* name;
        std::uint64_t seed;
        std::uint32_t largest;  // counts drawn below it; 0: the pattern below
    };
    const Case cases[] = {{"small counts", 1, 4096}, {"large counts", 3, 1u << 26},
                          {"mixed", 5, 1u << 14}, {"one value", 0, 0}, {"none", 0, 0}};
    for (const Case& c : cases) {
        double counts[256] = {};
        std::mt19937_64 generator(c.seed);
        for (int value = 0; value < 256; ++value) {
            if (c.largest != 0 && generator() % 5 != 0) counts[value] = static_cast<double>(generator() % c.largest);
        }
        if (std::string(c.name) == "one value") counts[65] = 70000.0;
        double sum = 0.0;
        for (double count : counts) sum += count;
        for (double divisor : {sum, sum + 777.0}) {
            if (divisor == 0.0) continue;
            for (bool withVerdict : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.name << ", divisor " << divisor
                                                << ", verdict " << withVerdict);
                const Measurement apart = measureCounts(counts, divisor, withVerdict);
                BitCounts bits;
                const Measurement together = measureCountsAndBits(counts, divisor, withVerdict, bits);
                EXPECT_EQ(densityOfCounts(counts, divisor, DensityMode::ABS), together.abs);
                EXPECT_EQ(densityOfCounts(counts, divisor, DensityMode::CHI), together.chi);
                EXPECT_EQ(apart.abs, together.abs);
                EXPECT_EQ(apart.chi, together.chi);
                EXPECT_EQ(apart.entropy, together.entropy);
                EXPECT_EQ(apart.p, together.p);
                if (withVerdict) {
                    EXPECT_EQ(entropyOfCounts(counts), together.entropy);
                    EXPECT_EQ(chiSquareUpperTail(256.0 * together.chi), together.p);
                }
                const BitCounts alone = bitCountsOf(counts);
                EXPECT_EQ(alone.ones, bits.ones);
                EXPECT_EQ(alone.changes, bits.changes);
            }
        }
    }
}

// The console and the file calls in one order: the progress text, the probe,
// the open, the length, the reads that alternate look-ahead and chunk ask of
// the system (the last look-ahead finds only 100 bytes, so the chunk asks for
// the rest of its 65535), the close, the wipe.
TEST_F(Density, CallsAndReadsInTheirOrder) {
    const std::string content = randomBytes(2 * 65535 + 100, 5);
    fake::addFile("big", content);
    fake::logConsoleCalls(true);
    measure("big");
    EXPECT_THAT(fake::accessLog(),
                ElementsAre("print big", "fileSize big", "open big", "length big",
                            "read big 4096", "read big 61439", "read big 4096",
                            "read big 61439", "read big 4096", "read big 65435", "close big",
                            "print " + wipe()));
}

TEST_F(Density, StopsReadingWhenTheLengthIsReached) {
    fake::addFile("exact", randomBytes(65535, 6));
    measure("exact");
    EXPECT_THAT(fake::accessLog(), ElementsAre("fileSize exact", "open exact", "length exact",
                                               "read exact 4096", "read exact 61439",
                                               "close exact"));
}

struct Unmeasurable {
    const char* name;
    void (*make)();  // builds "x" in one of its unmeasurable forms
    MeasureStatus status;
    std::vector<std::string> log;
};

TEST_F(Density, SentinelsShowAndWipeTheProgressUnlessDataOnly) {
    const Unmeasurable cases[] = {
        {"empty", [] { fake::addFile("x", ""); }, MeasureStatus::EMPTY, {"fileSize x"}},
        {"missing", [] {}, MeasureStatus::ERROR, {"fileSize x"}},
        {"directory", [] { fake::addDirectory("x"); }, MeasureStatus::ERROR, {"fileSize x"}},
        {"special", [] { fake::addSpecial("x"); }, MeasureStatus::ERROR, {"fileSize x"}},
        {"dangling link", [] { fake::addLink("x", "nowhere"); }, MeasureStatus::ERROR,
         {"fileSize x"}},
        {"open fails",
         [] {
             fake::addFile("x", "content");
             fake::failOpen("x");
         },
         MeasureStatus::ERROR,
         {"fileSize x", "open x"}},
        {"vanishes after the probe",
         [] {
             fake::addFile("x", "content");
             fake::removeAfterProbe("x");
         },
         MeasureStatus::ERROR,
         {"fileSize x", "open x"}},
    };
    for (const Unmeasurable& unmeasurable : cases) {
        for (bool dataOnly : {false, true}) {
            SCOPED_TRACE(std::string(unmeasurable.name) + (dataOnly ? ", data only" : ""));
            fake::reset();
            unmeasurable.make();
            const Measurement measurement = measureWhole("x", dataOnly);
            EXPECT_EQ(unmeasurable.status, measurement.status);
            EXPECT_EQ(unmeasurable.status == MeasureStatus::ERROR, measurement.failure != 0);
            EXPECT_THAT(fake::accessLog(), ElementsAreArray(unmeasurable.log));
            EXPECT_EQ(dataOnly ? "" : "x" + wipe(), fake::consoleOutput());
            EXPECT_EQ(0u, fake::openFileCount());
        }
    }
}

TEST_F(Density, DataOnlyPrintsNothingForAMeasuredFile) {
    fake::addFile("f", "abc");
    EXPECT_EQ(1.9765625, measure("f", DensityMode::ABS, true));
    EXPECT_EQ("", fake::consoleOutput());
}

// Sizes that take the buffered sequential reads, and sizes read in pieces by
// position (one piece, and several with a short last one, which several
// threads may share).
const std::size_t SMALL_AND_LARGE[] = {70000, (1u << 20) + 5, (9u << 20) + 3};

// One thread (-j 1), a few, and one per processor.
const int WORKER_COUNTS[] = {1, 3, 5};

// A large file's helpers come out of its run's budget of measuring threads:
// where the run's other threads are busy it starts none, and a budget of
// another run does not count. What it took is given back.
TEST_F(Density, HelpersComeOutOfTheRunsBudget) {
    const std::string content = randomBytes((17u << 20) + 11, 6);
    struct Case {
        int busyBefore;
        int helpers;
    };
    for (const Case& c : {Case{3, 0}, Case{2, 1}, Case{0, 3}}) {  // helpers at most
        SCOPED_TRACE(c.busyBefore);
        fake::reset();
        fake::addFile("large", content);
        ThreadBudget run;
        ThreadBudget otherRun;
        run.busy.store(c.busyBefore);
        otherRun.busy.store(4);
        const MeasureOptions options{.threads = 4, .budget = &run};
        const Measurement measurement = measureFile(fileAtPath("large"), options, readBuffer.data());
        EXPECT_EQ(referenceDensity(content, DensityMode::ABS), measurement.abs);
        // Helpers that come free may take every piece before the last is
        // asked for: the first one the budget allows always starts.
        EXPECT_LE(fake::threadsStarted(), c.helpers);
        EXPECT_GE(fake::threadsStarted(), std::min(c.helpers, 1));
        EXPECT_EQ(c.busyBefore, run.busy.load());
        EXPECT_EQ(4, otherRun.busy.load());
    }
}

// A helper thread that cannot start leaves its pieces to the threads there
// are: the density is the same.
TEST_F(Density, HelpersThatCannotStartChangeNothing) {
    const std::string content = randomBytes((17u << 20) + 11, 5);
    for (int starts : {0, 1, 2}) {
        SCOPED_TRACE(starts);
        fake::reset();
        fake::addFile("large", content);
        fake::allowThreadStarts(starts);
        workers = 8;
        EXPECT_EQ(referenceDensity(content, DensityMode::ABS), measure("large", DensityMode::ABS, true));
        EXPECT_LE(fake::threadsStarted(), starts);
    }
}

// The divisor is always the length taken at the open.
TEST_F(Density, FilesThatChangeWhileMeasured) {
    for (std::size_t size : SMALL_AND_LARGE) {
      const std::string original = randomBytes(size, 7);
      const std::string shorter = original.substr(0, size / 3);
      const std::string longer = original + randomBytes(100000, 8);
      for (int threads : WORKER_COUNTS) {
        SCOPED_TRACE(testing::Message() << "size " << size << ", workers " << threads);
        workers = threads;
        fake::reset();

        fake::addFile("shrinks", original);
        fake::changeContentAfterProbe("shrinks", shorter, false);
        EXPECT_EQ(referenceDensity(shorter, static_cast<double>(size), DensityMode::CHI),
                  measure("shrinks", DensityMode::CHI));

        fake::addFile("shrinks before the open", original);
        fake::changeContentAfterProbe("shrinks before the open", shorter, true);
        EXPECT_EQ(referenceDensity(shorter, DensityMode::CHI),
                  measure("shrinks before the open", DensityMode::CHI));

        fake::addFile("grows", original);
        fake::changeContentAfterProbe("grows", longer, false);
        EXPECT_EQ(referenceDensity(original, DensityMode::CHI), measure("grows", DensityMode::CHI));

        fake::addFile("emptied", original);
        fake::changeContentAfterProbe("emptied", "", true);
        const Measurement emptied = measureWhole("emptied");
        EXPECT_EQ(MeasureStatus::EMPTY, emptied.status);
        EXPECT_TRUE(emptied.emptiedAtOpen);
        EXPECT_EQ(0u, fake::openFileCount());
      }
    }
}

// A failed read is no end of the file: the prefix read before it gives no
// density. The places: the first read, inside the first read, the end of a
// chunk or piece, the middle, the very last byte.
TEST_F(Density, AReadThatFailsPartWayIsAnError) {
    for (std::size_t size : SMALL_AND_LARGE) {
        const std::string content = randomBytes(size, 9);
        for (std::size_t failsAt : {std::size_t{0}, std::size_t{4096}, std::size_t{65535},
                                    size / 2 + 7, size - 1}) {
            for (int threads : WORKER_COUNTS) {
                const bool dataOnly = threads == 3;  // the output is the threads' own
                workers = threads;
                SCOPED_TRACE(testing::Message() << "size " << size << ", fails at " << failsAt
                                                << ", workers " << threads
                                                << (dataOnly ? ", data only" : ""));
                fake::reset();
                fake::addFile("bad", content);
                fake::failReadsAfter("bad", failsAt, EIO);
                const Measurement measurement = measureWhole("bad", dataOnly);
                EXPECT_EQ(MeasureStatus::ERROR, measurement.status);
                EXPECT_EQ(EIO, measurement.failure);
                EXPECT_EQ(dataOnly ? "" : "bad" + wipe(), fake::consoleOutput());
                EXPECT_EQ(0u, fake::openFileCount());
            }
        }
        // A file that ends before the failing place is measured.
        fake::reset();
        fake::addFile("short", content);
        fake::failReadsAfter("short", content.size());
        const Measurement measurement = measureWhole("short");
        EXPECT_EQ(MeasureStatus::OK, measurement.status);
        EXPECT_EQ(referenceDensity(content, DensityMode::ABS), measurement.abs);
        EXPECT_EQ(FAILURE_NONE, measurement.failure);
    }
}

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

struct ReadRange {
    std::size_t offset;
    std::size_t count;
};

// The readAt calls of the access log.
std::vector<ReadRange> positionalReads() {
    std::vector<ReadRange> reads;
    for (const std::string& line : fake::accessLog()) {
        std::size_t offset = 0, count = 0;
        if (std::sscanf(line.c_str(), "readAt %*s %zu %zu", &offset, &count) == 2) {
            reads.push_back({offset, count});
        }
    }
    return reads;
}

struct HoleLayout {
    const char* name;
    std::size_t size;
    Ranges holes;
};

constexpr std::size_t MiB = 1u << 20;

// Holes are zero bytes that are counted but never read; a file of less than
// 1 MiB is read whole through the buffered reads, holes or not.
TEST_F(Density, HolesCountAsZeroBytesWithoutBeingRead) {
    const HoleLayout layouts[] = {
        {"no holes", 9 * MiB + 5, {}},
        {"a hole at the start", 3 * MiB, {{0, 2 * MiB}}},
        {"holes around a piece boundary", 9 * MiB + 5,
         {{MiB, MiB + 100}, {4 * MiB - 10, 6 * MiB}, {6 * MiB + 1, 6 * MiB + 2}}},
        {"a hole to the end", 5 * MiB, {{2 * MiB + 3, 5 * MiB}}},
        {"nothing but a hole", 2 * MiB, {{0, 2 * MiB}}},
        {"a small file", MiB - 1, {{1000, 400000}}},
        {"holes among many pieces", 40 * MiB + 1,
         {{3 * MiB, 9 * MiB}, {12 * MiB + 1, 12 * MiB + 2}, {20 * MiB, 40 * MiB - 1}}},
    };
    for (const HoleLayout& layout : layouts) {
        for (bool lookupFails : {false, true}) {
            workers = lookupFails ? 1 : 4;
            SCOPED_TRACE(std::string(layout.name) + (lookupFails ? ", holes unknown" : ""));
            fake::reset();
            fake::addFile("sparse", randomBytes(layout.size, 11));
            fake::addHoles("sparse", layout.holes);
            if (lookupFails) fake::failDataLookups("sparse");
            const std::string content = fake::createdFile("sparse");
            for (DensityMode mode : {DensityMode::ABS, DensityMode::CHI}) {
                EXPECT_EQ(referenceDensity(content, mode), measure("sparse", mode));
            }
            std::size_t readBytes = 0;
            for (ReadRange read : positionalReads()) {
                readBytes += read.count;
                for (auto [start, end] : layout.holes) {
                    EXPECT_FALSE(!lookupFails && read.offset < end && start < read.offset + read.count)
                        << "read " << read.offset << "+" << read.count << " enters a hole";
                }
            }
            std::size_t holeBytes = 0;
            for (auto [start, end] : layout.holes) holeBytes += end - start;
            if (layout.size < MiB) {
                EXPECT_EQ(0u, readBytes);
            } else {
                EXPECT_EQ(2 * (lookupFails ? layout.size : layout.size - holeBytes), readBytes);
            }
        }
    }
}

// Pieces handed out to the threads as they come free cover the file exactly
// once, and the counts merged are those of one thread; with one worker the
// file is read in order, from the start to its end.
TEST_F(Density, LargeFilesAreCountedOnSeveralThreadsAsOnOne) {
    for (std::size_t size : {8 * MiB, 40 * MiB + 3}) {
        const std::string content = randomBytes(size, 13);
        for (int threads : {1, 2, 4, 5}) {
            SCOPED_TRACE(testing::Message() << "size " << size << ", workers " << threads);
            workers = threads;
            fake::reset();
            fake::addFile("large", content);
            EXPECT_EQ(referenceDensity(content, DensityMode::CHI), measure("large", DensityMode::CHI));
            std::vector<ReadRange> reads = positionalReads();
            if (threads != 1) {
                std::sort(reads.begin(), reads.end(),
                          [](ReadRange a, ReadRange b) { return a.offset < b.offset; });
            }
            std::size_t covered = 0;
            for (ReadRange read : reads) {
                ASSERT_EQ(covered, read.offset) << "a gap, an overlap or a read out of order";
                covered += read.count;
            }
            EXPECT_EQ(size, covered);
        }
    }
}

TEST_F(Density, ProgressTextIsThePathOrItsEnds) {
    const std::string path70 = "d/" + std::string(64, 'p') + ".bin";
    const std::string path71 = "0123456789" + std::string(1, 'm') + std::string(56, 'e') + "TAIL";
    ASSERT_EQ(70u, path70.size());
    ASSERT_EQ(71u, path71.size());
    fake::addFile(path70, "x");
    fake::addFile(path71, "x");
    measure(path70);
    EXPECT_EQ(path70 + wipe(), fake::consoleOutput());
    fake::reset();
    fake::addFile(path71, "x");
    measure(path71);
    const std::string shown = "0123456789..." + path71.substr(11);
    EXPECT_EQ(73u, shown.size());
    EXPECT_EQ(shown + wipe(), fake::consoleOutput());
}

TEST_F(Density, ProgressTextShowsControlBytesAsQuestionMarks) {
    fake::addFile("a\x1b[2Jb\n", "x");
    measure("a\x1b[2Jb\n");
    EXPECT_EQ("a?[2Jb?" + wipe(), fake::consoleOutput());
}

}  // namespace
