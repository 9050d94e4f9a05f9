// The walk measured on several threads shows and records exactly what the
// sequential walk does, whatever order the measurements end in.
#include "walk/pipeline.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "density/density.h"
#include "host/fake/fake_host.h"
#include "report/shown_as.h"
#include "report/problems.h"
#include "report/report.h"
#include "walk/walker.h"

namespace {

// Builds the same random tree for the same seed: files of every kind the
// walk meets (ordinary, empty, executable, unreadable, failing part-way,
// special, dangling links), directories that cannot be opened or whose
// listing fails, and links back up and across.
void buildRandomTree(std::uint32_t seed) {
    std::mt19937 random(seed);
    const auto below = [&random](int n) { return static_cast<int>(random() % n); };
    const char* extensions[] = {".exe", ".dll", ".txt", ".bin", "", ".EXE"};
    std::vector<std::string> directories = {"d"};
    fake::addDirectory("d");
    const int count = 20 + below(60);
    for (int i = 0; i < count; ++i) {
        const std::string& parent = directories[below(static_cast<int>(directories.size()))];
        const std::string path = parent + "/n" + std::to_string(i) + extensions[below(6)];
        switch (below(14)) {
        case 0:
        case 1:
            directories.push_back(path);
            fake::addDirectory(path);
            break;
        case 2:
            fake::addFile(path, "");
            break;
        case 3:
            fake::addFile(path, "MZ" + std::string(below(300), static_cast<char>(below(256))));
            break;
        case 4:
            fake::addFile(path, "MZ");
            fake::failOpen(path);
            break;
        case 5:
            fake::addSpecial(path);
            break;
        case 6:
            fake::addLink(path, directories[below(static_cast<int>(directories.size()))]);
            break;
        case 7:
            fake::addLink(path, "nowhere");
            break;
        case 8:
            fake::addFile(path, std::string(5000 + below(70000), 'x'));
            fake::failReadsAfter(path, 4096, EIO);
            break;
        default: {
            std::string content(1 + below(9000), '\0');
            const int spread = 1 + below(256);
            for (char& byte : content) byte = static_cast<char>(below(spread));
            fake::addFile(path, content);
        }
        }
    }
    if (directories.size() > 2) fake::failOpen(directories[1 + below(static_cast<int>(directories.size()) - 1)]);
    if (directories.size() > 3) fake::failListingAfter(directories[2], 3);
}

// Everything the run shows: the console, the standard error, the -o file,
// the results in walk order before the sort, and whether a problem was told.
struct Shown {
    std::string console;
    std::string errors;
    std::string reportFile;
    std::vector<std::pair<std::string, double>> walked;
    bool problems = false;
    bool operator==(const Shown&) const = default;
};

void PrintTo(const Shown& shown, std::ostream* out) {
    *out << shown.walked.size() << " results, " << shown.console.size() << " console bytes, "
         << shown.errors.size() << " error bytes:\n" << shown.errors;
}

// `workers` 1 is the sequential walk itself. With `ownTables` the workers
// take descriptors of their own, as they do on Linux.
Shown runOnTree(void (*build)(std::uint32_t), std::uint32_t seed, const Settings& settings,
                int workers, std::size_t handleLimit = 0, std::uint32_t slowSeed = 0,
                int threadStarts = -1, bool ownTables = false) {
    fake::reset();
    Problems problems;
    build(seed);
    if (ownTables) fake::giveThreadsTablesOfTheirOwn();
    fake::limitOpenHandles(handleLimit);
    fake::allowThreadStarts(threadStarts);
    fake::slowDown(slowSeed, 300);
    ResultList results;
    std::vector<unsigned char> buffer(READ_CHUNK_SIZE);
    Settings walked = settings;
    walked.workers = workers;
    walkTree(walked, MeasureOptions{.threads = workers}, problems, results, buffer.data());
    Shown shown;
    for (const ResultEntry* entry = results.first; entry; entry = entry->next) {
        shown.walked.emplace_back(entryPath(*entry), shownValue(*entry));
    }
    EXPECT_EQ(0u, fake::openDirectoryCount());
    EXPECT_EQ(0u, fake::openFileCount());
    sortByDensity(results, DensityMode::ABS);
    writeReport(results, settings, problems);
    shown.console = fake::consoleOutput();
    shown.errors = fake::errorOutput();
    shown.reportFile = fake::createdFile("report.txt");
    shown.problems = problemsReported(problems);
    return shown;
}

Shown runOn(std::uint32_t seed, const Settings& settings, int workers,
            std::size_t handleLimit = 0, std::uint32_t slowSeed = 0, int threadStarts = -1,
            bool ownTables = false) {
    return runOnTree(buildRandomTree, seed, settings, workers, handleLimit, slowSeed, threadStarts,
                     ownTables);
}

struct Options {
    const char* name;
    void (*apply)(Settings&);
};

const Options OPTION_SETS[] = {
    {"plain", [](Settings&) {}},
    {"data_only", [](Settings& s) { s.dataOnly = true; }},
    {"show_all_capped", [](Settings& s) { s.showAll = true; s.maxLines = 7; }},
    {"lower_limit", [](Settings& s) { s.lowerLimit = 1.0; }},
    {"immediate_lines", [](Settings& s) { s.printBelow = 1.5; }},
    {"limits_data_only", [](Settings& s) { s.lowerLimit = 1.2; s.printBelow = 2.0; s.dataOnly = true; }},
    {"chi_to_file", [](Settings& s) { s.mode = DensityMode::CHI; s.outputFile = "report.txt"; }},
    {"include_suffixes", [](Settings& s) { s.includeSuffixes = "*exe*dll**"; }},
    {"exclude_suffixes", [](Settings& s) { s.excludeSuffixes = "*txt*"; s.showAll = true; }},
    {"executables_only", [](Settings& s) { s.includeExecutables = true; s.showAll = true; }},
    {"no_executables", [](Settings& s) { s.excludeExecutables = true; s.printBelow = 3.0; }},
    {"both_signature_rules", [](Settings& s) { s.includeExecutables = s.excludeExecutables = true; }},
    {"not_recursive", [](Settings& s) { s.recursive = false; s.showAll = true; }},
};

void PrintTo(const Options& options, std::ostream* out) { *out << options.name; }

class ParallelWalk : public ::testing::TestWithParam<Options> {
protected:
    Settings settingsFor() const {
        Settings settings;
        settings.target = "d";
        settings.recursive = true;
        GetParam().apply(settings);
        return settings;
    }
};

TEST_P(ParallelWalk, ShowsEveryByteAsTheSequentialWalk) {
    const Settings settings = settingsFor();
    std::size_t bytesShown = 0;
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        const Shown sequential = runOn(seed, settings, 1);
        bytesShown += sequential.console.size() + sequential.errors.size();
        EXPECT_EQ(sequential, runOn(seed, settings, 8));
        EXPECT_EQ(sequential, runOn(seed, settings, 3));
    }
    EXPECT_GT(bytesShown, 1000u) << "the trees give too little to compare";
}

// Workers that take a different time for every file end in an order no one
// planned; nothing shown may follow it.
TEST_P(ParallelWalk, WorkersSlowedAtRandomChangeNothing) {
    const Settings settings = settingsFor();
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        EXPECT_EQ(runOn(seed, settings, 1), runOn(seed, settings, 8, 0, 77 + seed));
    }
}

// Files in flight hold descriptors too: with only a few to go round, the
// window is drained before an ancestor gives its descriptor back.
TEST_P(ParallelWalk, FewDescriptorsChangeNothing) {
    const Settings settings = settingsFor();
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        const Shown sequential = runOn(seed, settings, 1);
        for (std::size_t limit : {3, 5, 12}) {
            SCOPED_TRACE(limit);
            EXPECT_EQ(sequential, runOn(seed, settings, 6, limit, seed));
        }
    }
}

// A thread that cannot start (a process or memory limit) is a worker fewer;
// with none at all, the walking thread measures.
TEST_P(ParallelWalk, ThreadsThatCannotStartChangeNothing) {
    const Settings settings = settingsFor();
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        const Shown sequential = runOn(seed, settings, 1);
        for (int starts : {0, 1, 2}) {
            SCOPED_TRACE(starts);
            EXPECT_EQ(sequential, runOn(seed, settings, 8, 0, seed, starts));
        }
    }
}

// Workers whose descriptors are their own reach a directory of the walk only
// by opening it again; where that finds no descriptor either, the walk
// measures the file.
TEST_P(ParallelWalk, WorkersWithDescriptorsOfTheirOwnChangeNothing) {
    const Settings settings = settingsFor();
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        const Shown sequential = runOn(seed, settings, 1);
        for (std::size_t limit : {0, 4, 12}) {
            SCOPED_TRACE(limit);
            EXPECT_EQ(sequential, runOn(seed, settings, 6, limit, seed, -1, true));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Options, ParallelWalk, ::testing::ValuesIn(OPTION_SETS),
                         [](const auto& info) { return std::string(info.param.name); });

// A directory with more entries than a listing holds, its subdirectories
// before and after that count, each with a file.
void buildWideDirectory(std::uint32_t seed) {
    for (int i = 0; i < 1500; ++i) {
        const std::string path = "d/e" + std::to_string(i);
        if (i % 97 == static_cast<int>(seed % 97)) {
            fake::addFile(path + "/inside", std::string(1 + i % 50, static_cast<char>(i)));
        } else {
            fake::addFile(path, std::string(1 + i % 300, static_cast<char>(i % 7)));
        }
    }
}

// A chain whose paths grow longer than directories are read ahead by, with a
// file and a link back to the root at every level.
void buildDeepChain(std::uint32_t seed) {
    std::string path = "d";
    for (int level = 0; level < 150; ++level) {
        fake::addFile(path + "/f", std::string(1 + (level + seed) % 40, static_cast<char>(level)));
        fake::addLink(path + "/up", "d");
        path += "/level" + std::to_string(level);
    }
    fake::addFile(path + "/last", "x");
}

struct Shape {
    const char* name;
    void (*build)(std::uint32_t);
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

class TreeShape : public ::testing::TestWithParam<Shape> {};

// Where the workers read directories ahead and where the walk reads them
// itself, under a handful of descriptors too.
TEST_P(TreeShape, WalkedAsTheSequentialWalk) {
    Settings settings;
    settings.target = "d";
    settings.recursive = true;
    settings.printBelow = 1.9;
    for (std::uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        const Shown sequential = runOnTree(GetParam().build, seed, settings, 1);
        EXPECT_GT(sequential.walked.size(), 100u);
        EXPECT_EQ(sequential, runOnTree(GetParam().build, seed, settings, 6, 0, seed));
        EXPECT_EQ(sequential, runOnTree(GetParam().build, seed, settings, 6, 5));
        EXPECT_EQ(sequential, runOnTree(GetParam().build, seed, settings, 6, 0, seed, -1, true));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, TreeShape,
                         ::testing::ValuesIn(std::vector<Shape>{
                             {"wide_directory", buildWideDirectory},
                             {"deep_chain", buildDeepChain},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

// Workers start as files wait for them: a tree of one file starts one,
// whatever number was asked for.
TEST(ParallelWalkWorkers, StartAsFilesWaitForThem) {
    fake::reset();
    fake::addFile("d/only", "abc");
    Settings settings;
    settings.target = "d";
    settings.workers = 1024;
    ResultList results;
    std::vector<unsigned char> buffer(READ_CHUNK_SIZE);
    Problems problems;
    walkTree(settings, MeasureOptions{.threads = settings.workers}, problems, results, buffer.data());
    EXPECT_EQ(1, resultCount(results));
    EXPECT_EQ(1, fake::threadsStarted());
}

}  // namespace
