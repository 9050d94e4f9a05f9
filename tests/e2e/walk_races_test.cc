// The walk with threads reading directories ahead of it, against what can
// change under it: directories renamed while they are read, a limit of open
// files that the readers and the walk share, memory that runs out on a
// reader's thread. What the program shows is that of the sequential walk of
// a tree that holds still, or the documented end for want of memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/processes.h"

namespace {

using namespace e2e;

// A sanitizer build takes many times as long a run: fewer rounds there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int ROUNDS_DIVIDED_BY = 5;
#else
constexpr int ROUNDS_DIVIDED_BY = 1;
#endif

// Four directories of four subdirectories, twelve files in each; every file
// holds a number of distinct byte values of its own, so that its density
// tells it apart from every other file whatever name it is shown under.
void buildTellableTree(TempTree& tree) {
    int distinct = 2;
    for (int x = 0; x < 4; ++x) {
        for (int y = 0; y < 4; ++y) {
            for (int k = 0; k < 12; ++k) {
                std::string bytes;
                for (int repeat = 0; repeat < 300; ++repeat) bytes += distinctBytes(distinct);
                tree.file("t/x" + std::to_string(x) + "/y" + std::to_string(y) + "/f" + std::to_string(k),
                          bytes);
                ++distinct;
            }
        }
    }
}

// The densities that more than one line of a `-d` report shows.
std::vector<std::string> repeatedDensities(const std::string& report) {
    std::map<std::string, int> seen;
    std::vector<std::string> repeated;
    for (std::size_t at = 0; at < report.size();) {
        const std::size_t end = report.find('\n', at);
        const std::string line = report.substr(at, end - at);
        at = end == std::string::npos ? report.size() : end + 1;
        const std::string density = line.substr(0, line.find('|'));
        if (++seen[density] == 2) repeated.push_back(line);
    }
    return repeated;
}

// Directories swapped by renames, as fast as the system lets them, at the top
// and one level down, while the tree is walked on many threads: a file is
// never measured twice (under its old and its new name), however the walk,
// the readers and the renames meet.
TEST(RenamedDuringTheWalk, NoFileIsMeasuredTwice) {
    SKIP_UNDER_WINE("directories swapped by renameat2 are Linux's");
    TempTree tree;
    buildTellableTree(tree);
    const std::vector<std::pair<std::string, std::string>> swapped = {
        {"t/x0", "t/x1"}, {"t/x2/y0", "t/x3/y1"}, {"t/x1/y2", "t/x2/y3"}};
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper;
    // Stopped however the test ends, a failed assertion in a run included.
    struct Stopper {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Stopper() {
            stop.store(true);
            if (thread.joinable()) thread.join();
        }
    } stopper{stop, swapper};
    swapper = std::thread([&] {
        while (!stop.load()) {
            for (const auto& [one, other] : swapped) {
                if (renameat2(AT_FDCWD, tree.path(one).c_str(), AT_FDCWD, tree.path(other).c_str(),
                              RENAME_EXCHANGE) == 0) {
                    ++swaps;
                }
            }
        }
    });
    int runsWithRepeats = 0;
    std::string example;
    const int runs = 100 / ROUNDS_DIVIDED_BY;
    for (const char* workers : {"15", "64"}) {
        for (int i = 0; i < runs; ++i) {
            const RunResult result = run({"-j", workers, "-r", "-d", "t"}, tree.root);
            const std::vector<std::string> repeated = repeatedDensities(result.out);
            if (repeated.empty()) continue;
            ++runsWithRepeats;
            example = std::string("-j ") + workers + ": " + repeated.front();
        }
    }
    stop.store(true);
    swapper.join();
    EXPECT_GT(swaps.load(), 1000) << "the renames did not race the walk";
    EXPECT_EQ(0, runsWithRepeats) << "of " << 2 * runs << " runs, one file measured twice, such as "
                                  << example;
}

// Two hundred directories, each with files and one more below.
void buildBranchingTree(TempTree& tree) {
    for (int a = 0; a < 20; ++a) {
        for (int b = 0; b < 10; ++b) {
            const std::string directory = "t/d" + std::to_string(a) + "/s" + std::to_string(b);
            for (int c = 0; c < 3; ++c) {
                tree.file(directory + "/f" + std::to_string(c), distinctBytes((a * 7 + b * 3 + c) % 250 + 1));
            }
            tree.file(directory + "/deeper/g", distinctBytes(b + 2));
        }
    }
}

// With only a few descriptors to share, readers that start on a directory
// just as the walk made room for its own would take that room: every number
// of threads still shows every file and directory, the bytes of the
// unlimited sequential run.
TEST(FewOpenFiles, EveryNumberOfThreadsShowsEveryFileOfABranchingTree) {
    SKIP_UNDER_WINE("it sets Linux limits on the process, which bind Wine, not the Windows program");
    TempTree tree;
    buildBranchingTree(tree);
    const std::vector<std::string> args = {"-r", "-a", "t"};
    std::vector<std::string> sequential = {"-j", "1"};
    sequential.insert(sequential.end(), args.begin(), args.end());
    const PipedRun free = runOnPipes(sequential, tree.root, {}, 60);
    ASSERT_EQ(0, free.ending.status) << free.err;
    ASSERT_EQ(std::string::npos, free.err.find("varnock:")) << free.err;
    for (rlim_t openFiles = 5; openFiles <= 8; ++openFiles) {
        for (const char* workers : {"2", "15", "64"}) {
            for (int repeat = 0; repeat < 4 / std::min(ROUNDS_DIVIDED_BY, 4); ++repeat) {
                SCOPED_TRACE("open files " + std::to_string(openFiles) + ", -j " + workers);
                std::vector<std::string> limitedArgs = {"-j", workers};
                limitedArgs.insert(limitedArgs.end(), args.begin(), args.end());
                const PipedRun limited = runOnPipes(
                    limitedArgs, tree.root, {.openFileLimit = openFiles, .hardOpenFileLimit = true}, 60);
                ASSERT_TRUE(limited.ending.exited) << "signal " << limited.ending.signal;
                ASSERT_EQ(0, limited.ending.status) << limited.err;
                EXPECT_BYTES(free.err, limited.err);
                EXPECT_BYTES(free.out, limited.out);
                if (HasFailure()) return;  // one case is enough to show
            }
        }
    }
}

// Every call of operator new may fail in turn, on whichever thread meets it,
// while threads read directories with long names ahead of the walk (a path
// too long to be kept in place needs memory of its own): the run either
// absorbs it or ends with its line and exit status 1, never a signal.
TEST(ReadAheadOutOfMemory, NoReaderThatFindsNoMemoryEndsTheRunBySignal) {
    SKIP_UNDER_WINE("it runs a Linux build of the program with an allocator of its own");
    const std::string program = binary().substr(0, binary().rfind('/') + 1) + "varnock_failing_new";
    ASSERT_EQ(0, access(program.c_str(), X_OK)) << program << " is not there";
    TempTree tree;
    for (int a = 0; a < 4; ++a) {
        for (int b = 0; b < 3; ++b) {
            const std::string directory = "t/directory-with-a-long-name-" + std::to_string(a) +
                                          "/another-long-subdirectory-" + std::to_string(b);
            for (int c = 0; c < 2; ++c) {
                tree.file(directory + "/f" + std::to_string(c), distinctBytes(a * 20 + b * 5 + c + 2));
            }
        }
    }
    const std::string callsFile = tree.path("calls.txt");
    const std::vector<std::string> args = {"-j", "4", "-r", "-a", "t"};
    const PipedRun whole = runOnPipes(
        args, tree.root,
        {.program = program.c_str(), .environment = {"VARNOCK_NEW_CALLS_FILE=" + callsFile}}, 60);
    ASSERT_EQ(0, whole.ending.status) << whole.err;
    long calls = 0;
    std::ifstream(callsFile) >> calls;
    ASSERT_GT(calls, 50) << "the allocator counted nothing";
    int absorbed = 0;
    // Which call a reader makes differs from run to run: every call, twice
    // (every fifth once in a sanitizer build).
    for (int round = 0; round < 2 / std::min(ROUNDS_DIVIDED_BY, 2); ++round) {
        for (long at = 1 + round; at <= calls + 20; at += ROUNDS_DIVIDED_BY) {
            SCOPED_TRACE("call " + std::to_string(at) + " of about " + std::to_string(calls) + " fails");
            const PipedRun failed = runOnPipes(
                args, tree.root,
                {.program = program.c_str(), .environment = {"VARNOCK_FAIL_NEW_AT=" + std::to_string(at)}},
                60);
            ASSERT_TRUE(failed.ending.exited) << "signal " << failed.ending.signal << "\n" << failed.err;
            if (failed.ending.status == 0) {
                ++absorbed;
                EXPECT_BYTES(whole.out, failed.out);
                EXPECT_BYTES(whole.err, failed.err);
                continue;
            }
            ASSERT_EQ(1, failed.ending.status) << failed.err;
            ASSERT_TRUE(failed.err.ends_with("varnock: out of memory\n")) << visible(failed.err);
        }
    }
    EXPECT_GT(absorbed, 0) << "no failure was absorbed";
}

}  // namespace
