// Under the limits a batch system or an attacker sets (address space, open
// files, the main thread's stack, one processor), the program shows the
// bytes of the unlimited run for every number of threads, and memory that
// runs out anywhere ends the run with its line and exit status 1, never a
// signal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/processes.h"

namespace {

using namespace e2e;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// Two targets: "t", files of every size up to one that is counted on several
// threads (20 MiB), and "c", a chain of four directories with a file on each
// level, where a low limit of open files leaves no descriptor to spare.
void buildTrees(TempTree& tree) {
    std::mt19937 random(7);
    for (int i = 0; i < 40; ++i) tree.file("t/f" + std::to_string(i), distinctBytes(i * 6));
    for (int i = 0; i < 10; ++i) tree.file("t/d/g" + std::to_string(i), distinctBytes(200 + i));
    std::string big(std::size_t{20} << 20, '\0');
    for (char& byte : big) byte = static_cast<char>(random());
    tree.file("t/big.bin", big);
    std::string level = "c";
    for (int depth = 0; depth < 4; ++depth) {
        tree.file(level + "/f", distinctBytes(10 + depth));
        level += "/c";
    }
}

struct LimitCase {
    const char* name;
    StartOptions options;
    bool needsPlainBuild;  // a sanitizer reserves more address space than any of these limits
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

constexpr rlim_t MIB = rlim_t{1} << 20;

const LimitCase LIMIT_CASES[] = {
    {"addressSpace256MiB", {.addressSpaceLimit = 256 * MIB}, true},
    {"addressSpace512MiB", {.addressSpaceLimit = 512 * MIB}, true},
    {"addressSpace1GiB", {.addressSpaceLimit = 1024 * MIB}, true},
    {"openFiles5", {.openFileLimit = 5, .hardOpenFileLimit = true}, false},
    {"openFiles6", {.openFileLimit = 6, .hardOpenFileLimit = true}, false},
    {"openFiles8", {.openFileLimit = 8, .hardOpenFileLimit = true}, false},
    {"openFiles16", {.openFileLimit = 16, .hardOpenFileLimit = true}, false},
    {"stack256KiB", {.stackLimit = 256 << 10}, false},
    {"oneProcessor", {.oneProcessor = true}, false},
};

class UnderALimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(UnderALimit, EveryNumberOfThreadsShowsTheUnlimitedRun) {
    SKIP_UNDER_WINE("it sets Linux limits on the process, which bind Wine, not the Windows program");
    const LimitCase& c = GetParam();
    if (c.needsPlainBuild && SANITIZED) {
        GTEST_SKIP() << "a sanitizer build reserves terabytes of address space for its shadow";
    }
    TempTree tree;
    buildTrees(tree);
    for (const char* target : {"t", "c"}) {
        const std::vector<std::string> args = {"-r", "-a", "-p", "1.9", target};
        std::vector<std::string> sequential = {"-j", "1"};
        sequential.insert(sequential.end(), args.begin(), args.end());
        const PipedRun free = runOnPipes(sequential, tree.root, {}, 60);
        ASSERT_EQ(0, free.ending.status) << free.err;
        for (const char* workers : {"", "1", "2", "15", "64", "1024"}) {
            SCOPED_TRACE(std::string(target) + ", -j " + (*workers ? workers : "by default"));
            std::vector<std::string> limitedArgs = args;
            if (*workers) limitedArgs.insert(limitedArgs.begin(), {"-j", workers});
            const PipedRun limited = runOnPipes(limitedArgs, tree.root, c.options, 60);
            EXPECT_BYTES(free.out, limited.out);
            EXPECT_BYTES(free.err, limited.err);
            EXPECT_TRUE(limited.ending.exited) << "signal " << limited.ending.signal;
            EXPECT_EQ(0, limited.ending.status);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, UnderALimit, ::testing::ValuesIn(LIMIT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });


// Every call of operator new may fail in turn: the run then either absorbs
// it (a worker fewer, a measurement done again on the walking thread) and
// shows the bytes of the run without the failure, or it ends with
// "varnock: out of memory" as the last line of the standard error and exit
// status 1. Never a signal, never another status.
TEST(OutOfMemory, AnyAllocationThatFailsEndsTheRunWithItsLineOrIsAbsorbed) {
    SKIP_UNDER_WINE("it runs a Linux build of the program with an allocator of its own");
    const std::string program = binary().substr(0, binary().rfind('/') + 1) + "varnock_failing_new";
    ASSERT_EQ(0, access(program.c_str(), X_OK)) << program << " is not there";
    const char* failingNew = program.c_str();
    TempTree tree;
    for (int i = 0; i < 6; ++i) tree.file("t/f" + std::to_string(i), distinctBytes(i * 20));
    tree.file("t/d/deeper/g", distinctBytes(77));
    std::string big(std::size_t{9} << 20, 'x');
    tree.file("t/big.bin", big);
    const std::string callsFile = tree.path("calls.txt");
    for (const char* workers : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + workers);
        const std::vector<std::string> args = {"-j", workers, "-r", "-a", "-p", "1.9", "-o",
                                               "report.txt", "t"};
        const PipedRun whole = runOnPipes(args, tree.root,
                                          {.program = failingNew,
                                           .environment = {"VARNOCK_NEW_CALLS_FILE=" + callsFile}},
                                          60);
        ASSERT_EQ(0, whole.ending.status) << whole.err;
        const std::string wholeReport = tree.read("report.txt");
        long calls = 0;
        std::ifstream(callsFile) >> calls;
        ASSERT_GT(calls, 10) << "the allocator counted nothing";
        int endedShort = 0;
        for (long at = 1; at <= calls; ++at) {
            SCOPED_TRACE("call " + std::to_string(at) + " of " + std::to_string(calls) + " fails");
            const PipedRun failed = runOnPipes(
                args, tree.root,
                {.program = failingNew, .environment = {"VARNOCK_FAIL_NEW_AT=" + std::to_string(at)}},
                60);
            ASSERT_TRUE(failed.ending.exited) << "signal " << failed.ending.signal << "\n" << failed.err;
            if (failed.ending.status == 0) {
                EXPECT_BYTES(whole.out, failed.out);
                EXPECT_BYTES(whole.err, failed.err);
                EXPECT_BYTES(wholeReport, tree.read("report.txt"));
                continue;
            }
            ++endedShort;
            ASSERT_EQ(1, failed.ending.status) << failed.err;
            ASSERT_TRUE(failed.err.ends_with("varnock: out of memory\n")) << visible(failed.err);
        }
        EXPECT_GT(endedShort, 0) << "no failure reached the end of the run";
    }
}

// A long report is sorted and its lines made on several threads: memory
// that runs out there, on any thread, ends the run with its line, and what
// reached the standard output is whole lines of the report.
TEST(OutOfMemory, AFailureWhileALongReportIsMadeOnThreadsLeavesWholeLines) {
    SKIP_UNDER_WINE("it runs a Linux build of the program with an allocator of its own");
    const std::string program = binary().substr(0, binary().rfind('/') + 1) + "varnock_failing_new";
    ASSERT_EQ(0, access(program.c_str(), X_OK)) << program << " is not there";
    TempTree tree;
    tree.file("t/f00000", distinctBytes(100));
    for (int i = 1; i < 9000; ++i) {
        const std::string name = "t/f" + std::to_string(100000 + i).substr(1);
        ASSERT_EQ(0, link(tree.path("t/f00000").c_str(), tree.path(name).c_str()));
    }
    const std::string callsFile = tree.path("calls.txt");
    const std::vector<std::string> args = {"-j", "4", "-d", "t"};
    const PipedRun whole = runOnPipes(
        args, tree.root,
        {.program = program.c_str(), .environment = {"VARNOCK_NEW_CALLS_FILE=" + callsFile}}, 60);
    ASSERT_EQ(0, whole.ending.status) << whole.err;
    ASSERT_EQ(9000u * 18, whole.out.size());  // "D.DDDDD|t/fNNNNN\r\n"
    long calls = 0;
    std::ifstream(callsFile) >> calls;
    // The report's allocations are among the run's last: its pieces, its
    // threads and theirs.
    const long first = std::max(1L, calls - 300);
    // A sanitizer build takes seconds a run: every tenth call there.
    const long step = SANITIZED ? 10 : 1;
    int endedShort = 0;
    for (long at = first; at <= calls; at += step) {
        SCOPED_TRACE("call " + std::to_string(at) + " of " + std::to_string(calls) + " fails");
        const PipedRun failed = runOnPipes(
            args, tree.root,
            {.program = program.c_str(), .environment = {"VARNOCK_FAIL_NEW_AT=" + std::to_string(at)}},
            60);
        ASSERT_TRUE(failed.ending.exited) << "signal " << failed.ending.signal << "\n" << failed.err;
        if (failed.ending.status == 0) {
            EXPECT_BYTES(whole.out, failed.out);
            continue;
        }
        ++endedShort;
        ASSERT_EQ(1, failed.ending.status) << failed.err;
        ASSERT_TRUE(failed.err.ends_with("varnock: out of memory\n")) << visible(failed.err);
        EXPECT_TRUE(whole.out.starts_with(failed.out)) << "a line is torn or out of place";
        EXPECT_TRUE(failed.out.empty() || failed.out.ends_with("\r\n"));
    }
    EXPECT_GT(endedShort, 0) << "no failure ended the run";
}

}  // namespace
