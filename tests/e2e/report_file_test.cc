// The -o report file: its name holds the old report or the whole new one,
// never a part of it, whatever ends the run; names where no file can take its
// place are written in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sched.h>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/processes.h"

namespace {

using namespace e2e;

const std::string OLD_REPORT = "an older report\r\n";

std::set<std::string> entriesOf(const std::string& directory) {
    const std::vector<std::string> names = readdirOrder(directory);
    return {names.begin(), names.end()};
}

void manyFiles(const TempTree& tree, int count) {
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%06d", i);
        tree.file("t/" + std::string(90, 'n') + name, distinctBytes(1 + i % 200));
    }
}

// An existing file, a new name and a link: each ends holding the report, the
// link stays a link, and nothing else is left beside them.
TEST(ReportFile, TakesThePlaceOfTheNameAndLeavesNothingElse) {
    TempTree tree;
    tree.file("t/a", distinctBytes(10));
    tree.file("t/b", distinctBytes(100));
    const RunResult console = run({"-d", "t"}, tree.root);
    ASSERT_EQ(0, console.status);
    tree.file("r/existing.txt", OLD_REPORT);
    chmod(tree.path("r/existing.txt").c_str(), 0640);
    tree.file("r/target.txt", OLD_REPORT);
    tree.link("r/link.txt", "target.txt");
    for (const char* name : {"r/existing.txt", "r/new.txt", "r/link.txt"}) {
        SCOPED_TRACE(name);
        const RunResult result = run({"-d", "-o", name, "t"}, tree.root);
        EXPECT_EQ(0, result.status);
        EXPECT_EQ("", result.err);
        EXPECT_BYTES(console.out, tree.read(name));
    }
    EXPECT_EQ((std::set<std::string>{"existing.txt", "new.txt", "link.txt", "target.txt"}),
              entriesOf(tree.path("r")));
    if (underWine()) {
        // Wine shows a Linux link to a Windows program as the file itself (no
        // reparse point) and keeps no permission bits.
        std::printf("[  NOTE    ] the link and the mode are not checked under Wine\n");
        return;
    }
    struct stat status;
    ASSERT_EQ(0, lstat(tree.path("r/link.txt").c_str(), &status));
    EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link was replaced";
    EXPECT_BYTES(console.out, tree.read("r/target.txt"));
    ASSERT_EQ(0, stat(tree.path("r/existing.txt").c_str(), &status));
    EXPECT_EQ(0640u, status.st_mode & 07777) << "the replaced file's mode is lost";
}

// A directory where no new file can be made, and another user's file in a
// directory that keeps each user's files their own (the sticky bit, as
// /tmp): the writable file is emptied and written as it is.
TEST(ReportFile, WhereNoFileCanTakeItsPlaceIsWrittenInPlace) {
    SKIP_UNLESS_PERMISSIONS_APPLY();
    TempTree tree;
    tree.file("t/a", distinctBytes(10));
    const RunResult console = run({"-d", "t"}, tree.root);
    tree.file("closed/out.txt", OLD_REPORT + OLD_REPORT);
    tree.file("sticky/out.txt", OLD_REPORT + OLD_REPORT);
    const std::vector<std::string> directories = {"closed", "sticky"};
    for (const std::string& directory : directories) {
        SCOPED_TRACE(directory);
        if (directory == "sticky" && (geteuid() != 0 || underWine())) {
            // The file must belong to another user than the one who runs the
            // program: only root can arrange that.
            std::printf("[  NOTE    ] sticky: not run: it needs root (and Linux)\n");
            continue;
        }
        const std::string report = directory + "/out.txt";
        chmod(tree.path(report).c_str(), 0666);
        chmod(tree.path(directory).c_str(), directory == "closed" ? 0555 : 01777);
        RunOptions options;
        options.unprivileged = true;
        const RunResult result = run({"-d", "-o", report, "t"}, tree.root, options);
        chmod(tree.path(directory).c_str(), 0755);
        EXPECT_EQ(0, result.status);
        EXPECT_EQ("", result.err);
        EXPECT_BYTES(console.out, tree.read(report));
        EXPECT_EQ(std::set<std::string>{"out.txt"}, entriesOf(tree.path(directory)));
    }
}

// ulimit -f: a report that outgrows the limit is a failed write like any
// other, and the old report stays.
TEST(ReportFile, PastTheFileSizeLimitFailsAndKeepsTheOldReport) {
    SKIP_UNDER_WINE("the file-size limit and SIGXFSZ are Linux matters; they would bind Wine's own "
                    "files too");
    TempTree tree;
    manyFiles(tree, 1000);  // a report of about 100 KB
    tree.file("out.txt", OLD_REPORT);
    const PipedRun limited =
        runOnPipes({"-d", "-o", "out.txt", "t"}, tree.root, {.fileSizeLimit = 64 * 1024}, 60);
    EXPECT_TRUE(limited.ending.exited) << "ended by signal " << limited.ending.signal;
    EXPECT_EQ(1, limited.ending.status);
    EXPECT_BYTES(errorLine("cannot write the report to out.txt: File too large"), limited.err);
    EXPECT_BYTES(OLD_REPORT, tree.read("out.txt"));
    EXPECT_EQ((std::set<std::string>{"t", "out.txt"}), entriesOf(tree.root));
}

// Waits until the process `child` holds the report's new file open: a file
// in `directory` that has no name yet (an unnamed one, linked in when whole)
// or a hidden one; false after `seconds` without one.
// Whether the program has ended (it is not reaped here).
bool hasEnded(pid_t child) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child;
}

enum class NewFile { OPEN, ENDED_FIRST, NEVER };

NewFile awaitNewReportFile(pid_t child, const std::string& directory, int seconds) {
    const std::string descriptors = "/proc/" + std::to_string(child) + "/fd";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // On a busy machine another process may take the processor the two
        // share, and the program may finish before a look sees its file.
        if (hasEnded(child)) return NewFile::ENDED_FIRST;
        for (const std::string& entry : readdirOrder(descriptors)) {
            char target[4096];
            const ssize_t length =
                readlink((descriptors + "/" + entry).c_str(), target, sizeof target - 1);
            if (length <= 0) continue;
            const std::string_view opened(target, static_cast<std::size_t>(length));
            if (opened.starts_with(directory + "/") &&
                (opened.ends_with(" (deleted)") || opened.find("/.varnock-report-") != opened.npos)) {
                return NewFile::OPEN;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return NewFile::NEVER;
}

// A long report, made quickly: many long names of one small file. The
// report written of them, or empty where it could not be made.
std::string makeLongReport(const TempTree& tree) {
    tree.file("t/" + std::string(150, 'n') + "000000", distinctBytes(100));
    for (int i = 1; i < 20000; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%06d", i);
        if (link(tree.path("t/" + std::string(150, 'n') + "000000").c_str(),
                 tree.path("t/" + std::string(150, 'n') + number).c_str()) != 0) {
            return "";
        }
    }
    if (run({"-o", "whole.txt", "t"}, tree.root).status != 0) return "";
    const std::string whole = tree.read("whole.txt");
    unlink(tree.path("whole.txt").c_str());
    return whole;
}

// A kill, which no program can see, that comes after the finished report
// was given its hidden name and before the rename onto the report's name
// leaves that file: it holds the whole report, and it is the one entry left
// beside the others. Whether there was one; it is removed from `left`.
bool takeFinishedHiddenFile(const TempTree& tree, const std::string& whole, std::set<std::string>& left) {
    const auto hidden = std::find_if(left.begin(), left.end(),
                                     [](const std::string& name) { return name.starts_with(".varnock-report-"); });
    if (hidden == left.end()) return false;
    const std::string held = tree.read(*hidden);
    EXPECT_TRUE(held == whole) << "a report killed before its rename holds " << held.size() << " bytes";
    unlink(tree.path(*hidden).c_str());
    left.erase(hidden);
    return true;
}

// Signals sent as soon as the report's new file is open, or a little later:
// the name holds the old report or the whole new one, no other file is left
// (whether the program ends the run itself, SIGINT, SIGTERM and SIGHUP, or
// its handler cleans up before the default action, SIGQUIT, SIGUSR1 and
// SIGALRM; SIGKILL alone may leave the finished report under its hidden
// name, above), and after a hang-up the lines written so far are in
// NAME.partial. The program shares one processor with the test, at a lower
// priority, so the test's signal comes before the program can go much
// further, even on a busy machine.
class SignalWhileTheReportIsWritten : public testing::TestWithParam<int> {
protected:
    void SetUp() override {
        ASSERT_EQ(0, sched_getaffinity(0, sizeof everywhere, &everywhere));
        processor = sched_getcpu();
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(processor, &one);
        ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
        // SIGQUIT would leave a core file beside the report.
        ASSERT_EQ(0, getrlimit(RLIMIT_CORE, &core));
        rlimit none = core;
        none.rlim_cur = 0;
        ASSERT_EQ(0, setrlimit(RLIMIT_CORE, &none));
    }
    void TearDown() override {
        sched_setaffinity(0, sizeof everywhere, &everywhere);
        setrlimit(RLIMIT_CORE, &core);
    }

    cpu_set_t everywhere;
    rlimit core{};
    int processor = 0;
};

TEST_P(SignalWhileTheReportIsWritten, LeavesTheOldReportOrTheWholeNewOne) {
    SKIP_UNDER_WINE("POSIX signals; the Windows console's handler is called in the unit tests");
    const int signal = GetParam();
    TempTree tree;
    const std::string whole = makeLongReport(tree);
    ASSERT_GT(whole.size(), 3000000u);

    std::mt19937 random(20261225 + signal);
    std::uniform_int_distribution<int> lateness(0, 300);
    int cut = 0, finished = 0;
    // Twelve runs, more (up to 40) until one was cut in the report.
    for (int i = 0; i < 12 || (cut == 0 && i < 40); ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        tree.file("out.txt", OLD_REPORT);
        unlink(tree.path("out.txt.partial").c_str());
        int errPipe[2];
        ASSERT_EQ(0, pipe2(errPipe, O_CLOEXEC));
        const pid_t child = startProgram({"-o", "out.txt", "t"}, tree.root,
                                         {.stderrFd = errPipe[1], .onlyProcessor = processor});
        close(errPipe[1]);
        const NewFile created = awaitNewReportFile(child, tree.root, 60);
        std::this_thread::sleep_for(std::chrono::microseconds(lateness(random)));
        kill(child, signal);
        const Ending ending = waitForEnd(child, 30);
        const std::string err = readToEnd(errPipe[0]);
        close(errPipe[0]);
        ASSERT_NE(created, NewFile::NEVER) << "the report's new file was never open";
        ASSERT_FALSE(ending.hung);
        EXPECT_TRUE(ending.signal == signal || (ending.exited && ending.status == 0))
            << "status " << ending.status << ", signal " << ending.signal;
        EXPECT_EQ("", err);

        const std::string report = tree.read("out.txt");
        const bool kept = report == OLD_REPORT;
        EXPECT_TRUE(kept || report == whole) << "the name holds " << report.size() << " bytes";
        std::set<std::string> expected = {"t", "out.txt"};
        if (kept && signal == SIGHUP) {
            expected.insert("out.txt.partial");
            const std::string partial = tree.read("out.txt.partial");
            EXPECT_TRUE(whole.starts_with(partial)) << "a line is torn or out of place";
            EXPECT_TRUE(partial.empty() || partial.ends_with("\r\n"));
            EXPECT_LT(partial.size(), whole.size());
        }
        std::set<std::string> left = entriesOf(tree.root);
        if (signal == SIGKILL && kept && takeFinishedHiddenFile(tree, whole, left)) {
            ++finished;
            EXPECT_EQ(expected, left);
            continue;
        }
        EXPECT_EQ(expected, left);
        ++(kept ? cut : finished);
    }
    std::printf("[  NOTE    ] %d runs cut in the report, %d after it\n", cut, finished);
    // The signal came in the middle of the report at least once.
    EXPECT_GT(cut, 0) << finished << " runs finished the report first";
}

// The signal sent as soon as the finished report is given its hidden name,
// before its rename onto the report's name: the name keeps the old report,
// and no other file is left where the program sees the signal; a kill,
// which it cannot see, leaves the whole new report under the hidden name.
// Runs until a signal came in between (the program, at a lower priority on
// the test's processor, waits while the test wakes to the new name).
using SignalBeforeTheRename = SignalWhileTheReportIsWritten;

TEST_P(SignalBeforeTheRename, KeepsTheOldReportAndLeavesNoHiddenFileUnlessKilled) {
    SKIP_UNDER_WINE("POSIX signals");
    const int signal = GetParam();
    TempTree tree;
    const std::string whole = makeLongReport(tree);
    ASSERT_GT(whole.size(), 3000000u);
    int between = 0, runs = 0;
    for (; runs < 20 && between == 0; ++runs) {
        SCOPED_TRACE("run " + std::to_string(runs));
        tree.file("out.txt", OLD_REPORT);
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, tree.root.c_str(), IN_CREATE), 0);
        int errPipe[2];
        ASSERT_EQ(0, pipe2(errPipe, O_CLOEXEC));
        const pid_t child = startProgram({"-o", "out.txt", "t"}, tree.root,
                                         {.stderrFd = errPipe[1], .onlyProcessor = processor});
        close(errPipe[1]);
        for (bool sent = false; !sent && !hasEnded(child);) {
            pollfd ready{watch, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0) continue;
            alignas(inotify_event) char events[4096];
            const ssize_t got = read(watch, events, sizeof events);
            for (ssize_t at = 0; at < got && !sent;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len > 0 && std::string_view(event->name).starts_with(".varnock-report-")) {
                    sent = kill(child, signal) == 0;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        close(watch);
        const Ending ending = waitForEnd(child, 30);
        const std::string err = readToEnd(errPipe[0]);
        close(errPipe[0]);
        ASSERT_FALSE(ending.hung);
        EXPECT_TRUE(ending.signal == signal || (ending.exited && ending.status == 0))
            << "status " << ending.status << ", signal " << ending.signal;
        EXPECT_EQ("", err);
        const std::string report = tree.read("out.txt");
        std::set<std::string> left = entriesOf(tree.root);
        if (signal == SIGKILL && takeFinishedHiddenFile(tree, whole, left)) {
            ++between;
            EXPECT_EQ(OLD_REPORT, report);
        } else if (signal != SIGKILL && report == OLD_REPORT) {
            ++between;
        } else {
            EXPECT_TRUE(report == OLD_REPORT || report == whole) << "the name holds " << report.size() << " bytes";
        }
        EXPECT_EQ((std::set<std::string>{"t", "out.txt"}), left);
    }
    std::printf("[  NOTE    ] the signal came between the hidden name and the rename in run %d\n", runs);
    EXPECT_GT(between, 0) << "no signal came between the hidden name and the rename";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalBeforeTheRename,
                         testing::Values(SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGALRM, SIGKILL),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(Signals, SignalWhileTheReportIsWritten,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM,
                                         SIGKILL),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
