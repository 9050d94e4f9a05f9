// The density calculator over the system host, on real files: what the
// in-memory host cannot show, such as the holes of real sparse files.
#include "density/density.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "density/profile.h"
#include "host/processors.h"
#include "density/reference_histogram.h"
#include "density/testdata/hostile_executables.h"
#include "host/threads.h"

namespace {

std::string randomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// Writes `content` to `name`: every byte, or, when `sparse`, only the bytes
// that are not 0 (in runs), so the zero runs between them stay holes.
void writeFile(const std::string& name, const std::string& content, bool sparse) {
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(content.size())), 0);
    std::size_t at = 0;
    while (at < content.size()) {
        std::size_t end = at;
        if (sparse) {
            while (end < content.size() && content[end] != 0) ++end;
        } else {
            end = content.size();
        }
        ASSERT_EQ(::pwrite(fd, content.data() + at, end - at, static_cast<off_t>(at)),
                  static_cast<ssize_t>(end - at));
        at = end;
        while (sparse && at < content.size() && content[at] == 0) ++at;
    }
    ::close(fd);
}

// By default on one thread per processor, as a run measures.
double measure(const std::string& name, DensityMode mode, int threads = availableProcessors()) {
    std::vector<unsigned char> readBuffer(READ_CHUNK_SIZE);
    const Measurement measurement =
        measureFile(fileAtPath(name), MeasureOptions{.threads = threads}, readBuffer.data());
    EXPECT_EQ(MeasureStatus::OK, measurement.status) << name;
    return densityIn(measurement, mode);
}

// Files in a fresh temporary directory, removed again.
struct TemporaryFiles {
    TemporaryFiles() {
        std::string pattern = std::filesystem::temp_directory_path() / "varnock-density-XXXXXX";
        if (::mkdtemp(pattern.data())) root = pattern;
    }
    ~TemporaryFiles() { std::filesystem::remove_all(root); }
    std::string add(const std::string& name, const std::string& content) const {
        writeFile(root + "/" + name, content, false);
        return root + "/" + name;
    }
    std::string root;
};

// Islands of data at the start, across a piece boundary and at the very end,
// with long zero runs between them that the sparse copy leaves as holes.
std::string islands() {
    const std::size_t MiB = 1u << 20;
    std::string content((9 * MiB) + 123, '\0');
    auto place = [&](std::size_t at, std::size_t count, std::uint32_t seed) {
        std::string bytes = randomBytes(count, seed);
        for (char& byte : bytes) byte = byte ? byte : 1;
        content.replace(at, count, bytes);
    };
    place(0, 5000, 1);
    place(4 * MiB - 70000, 140000, 2);
    place(content.size() - 9, 9, 3);
    return content;
}

TEST(DensityOnRealFiles, ASparseFileMeasuresAsItsDenseCopy) {
    const std::string content = islands();
    for (const std::string& directory :
         {std::filesystem::temp_directory_path().string(), std::string("/dev/shm")}) {
        SCOPED_TRACE(directory);
        ASSERT_TRUE(std::filesystem::is_directory(directory)) << "needed for this test";
        const std::string base = directory + "/varnock-density-" + std::to_string(::getpid());
        writeFile(base + ".sparse", content, true);
        writeFile(base + ".dense", content, false);
        for (DensityMode mode : {DensityMode::ABS, DensityMode::CHI}) {
            const double expected = referenceDensity(content, mode);
            EXPECT_EQ(expected, measure(base + ".sparse", mode));
            EXPECT_EQ(expected, measure(base + ".dense", mode));
        }
        ::unlink((base + ".sparse").c_str());
        ::unlink((base + ".dense").c_str());
    }
}

// A file large enough to be counted on several threads, on one thread (-j 1),
// a few and one per processor: one density, that of counting every byte.
TEST(DensityOnRealFiles, ALargeFileGivesTheSameDensityOnAnyNumberOfThreads) {
    TemporaryFiles files;
    const std::string content = randomBytes((64u << 20) + 77, 21);
    const std::string name = files.add("large", content);
    for (DensityMode mode : {DensityMode::ABS, DensityMode::CHI}) {
        const double expected = referenceDensity(content, mode);
        for (int workers : {1, 3, availableProcessors()}) {
            SCOPED_TRACE(workers);
            EXPECT_EQ(expected, measure(name, mode, workers));
        }
    }
}

// Measurements on several threads at once, each with its own buffer, large
// files splitting among them, give what each gives alone.
TEST(DensityOnRealFiles, SeveralThreadsMeasureAtOnce) {
    TemporaryFiles files;
    std::vector<std::string> names;
    std::vector<double> expected;
    const std::size_t sizes[] = {1, 70000, (2u << 20) + 1, (20u << 20) + 3};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const std::string content = randomBytes(sizes[i], static_cast<std::uint32_t>(i));
        names.push_back(files.add("f" + std::to_string(i), content));
        expected.push_back(referenceDensity(content, DensityMode::CHI));
    }
    std::vector<std::vector<double>> got(6);
    std::vector<std::thread> threads;
    for (std::vector<double>& answers : got) {
        threads.emplace_back([&names, &answers] {
            for (int round = 0; round < 3; ++round) {
                for (const std::string& name : names) answers.push_back(measure(name, DensityMode::CHI, 4));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::vector<double>& answers : got) {
        ASSERT_EQ(answers.size(), 3 * names.size());
        for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(expected[i % names.size()], answers[i]) << i;
    }
}

// The files that cost the executable readers and the profile the most,
// measured for the records on a thread with half the stack a measuring
// thread gets: the margin that stack keeps, in this build, sanitizers
// included.
struct HostileMeasuring {
    std::vector<std::string> paths;
    int measured = 0;
};

void measureHostileFiles(void* state) {
    auto& measuring = *static_cast<HostileMeasuring*>(state);
    // As the records measure: every block's p, an executable's sections.
    const MeasureOptions options{
        .threads = 1, .withVerdict = true, .withSections = true, .withTails = true};
    std::vector<unsigned char> readBuffer(READ_CHUNK_SIZE);
    for (const std::string& path : measuring.paths) {
        FileProfile profile;
        const Measurement measurement =
            measureFile(fileAtPath(path), options, readBuffer.data(), &profile);
        if (measurement.status == MeasureStatus::OK && !profile.sections.empty()) {
            ++measuring.measured;
        }
    }
}

TEST(DensityOnRealFiles, HostileExecutablesFitInHalfAMeasuringStack) {
    TemporaryFiles files;
    HostileMeasuring measuring;
    measuring.paths.push_back(files.add("nested.exe", hostile::nestedPe(0, 0)));
    for (const std::uint32_t seed : hostile::DEEPEST_SORT_SEEDS) {
        measuring.paths.push_back(
            files.add("moved" + std::to_string(seed) + ".exe", hostile::nestedPe(seed, 16)));
    }
    const ThreadHandle thread =
        startThread(measureHostileFiles, &measuring, MEASURING_STACK_BYTES / 2);
    ASSERT_NE(NO_THREAD, thread);
    joinThread(thread);
    EXPECT_EQ(static_cast<int>(measuring.paths.size()), measuring.measured);
}

}  // namespace
