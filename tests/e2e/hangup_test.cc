// The terminal hang-up (SIGHUP) at the edges of a run: at any moment, the
// end of the process included; when no thread can be had to wait for it; and
// while a write to the report file is blocked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/processes.h"

namespace {

using namespace e2e;

// Starts a run with its standard error on a pipe, hangs it up after `delay`
// and answers how it ended, with what it wrote on the standard error.
struct HungUpRun {
    Ending ending;
    std::string err;
};

HungUpRun hangUpAfter(std::chrono::microseconds delay, const std::vector<std::string>& args,
                      const std::string& directory) {
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = startProgram(args, directory, {.stderrFd = errPipe[1]});
    close(errPipe[1]);
    std::this_thread::sleep_for(delay);
    kill(child, SIGHUP);
    HungUpRun run;
    run.ending = waitForEnd(child, 20);
    run.err = readToEnd(errPipe[0]);
    close(errPipe[0]);
    return run;
}

// A hang-up may come at any moment, also while the process ends and its
// static objects are destroyed: every run ends by itself or by SIGHUP, with
// nothing on the standard error (where the sanitizers report).
constexpr const char* NO_HANG_UP_UNDER_WINE =
    "SIGHUP is a Linux signal; Wine never delivers the console close event, whose handler the "
    "unit tests call";

TEST(HangUp, AtAnyMomentEndsTheRunNormallyOrBySighupAndNothingElse) {
    SKIP_UNDER_WINE(NO_HANG_UP_UNDER_WINE);
    TempTree tree;
    for (int i = 0; i < 20; ++i) tree.file("t/f" + std::to_string(i), distinctBytes(1 + i * 12));
    const std::vector<std::string> args = {"-o", "out.txt", "t"};
    double longest = 0;
    for (int i = 0; i < 5; ++i) {
        const Ending ending = waitForEnd(startProgram(args, tree.root), 20);
        ASSERT_EQ(0, ending.status);
        longest = std::max(longest, ending.seconds);
    }
    // Moments from the start to well past the usual end, which a busy
    // machine may delay.
    std::mt19937 random(20261222);
    std::uniform_int_distribution<long> moment(0, static_cast<long>(longest * 2e6));
    int normal = 0, hungUp = 0;
    std::vector<std::string> faults;
    // 300 runs, or as many as two minutes take where every start is slow (a
    // sanitizer build on a busy machine), but never fewer than 60.
    const auto budgetEnd = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (int i = 0; i < 300 && (i < 60 || std::chrono::steady_clock::now() < budgetEnd); ++i) {
        const std::chrono::microseconds delay(moment(random));
        const HungUpRun run = hangUpAfter(delay, args, tree.root);
        const bool clean = run.err.empty() && !run.ending.hung;
        if (clean && run.ending.exited && run.ending.status == 0) {
            ++normal;
        } else if (clean && run.ending.signal == SIGHUP) {
            ++hungUp;
        } else {
            faults.push_back("after " + std::to_string(delay.count()) + " us: status " +
                             std::to_string(run.ending.status) + ", signal " +
                             std::to_string(run.ending.signal) + (run.ending.hung ? ", hung" : "") +
                             "\n" + run.err.substr(0, 2000));
        }
    }
    EXPECT_TRUE(faults.empty()) << faults.size() << " runs went wrong; the first:\n" << faults.front();
    // Both kinds of moment were met: during the run and after its end.
    EXPECT_GT(hungUp, 0);
    EXPECT_GT(normal, 0);
}

// Whether a process limited as StartOptions::oneProcessOnly can start a thread.
bool threadPossibleUnderTheLimit() {
    const pid_t child = fork();
    if (child == 0) {
        if (!limitToOneProcess()) _exit(2);
        pthread_t thread;
        const int refused = pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
        _exit(refused != 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

// The hang-up is waited for on a thread of its own. When the system gives no
// thread (a process limit, as `ulimit -u 1` sets it), the run goes on to its
// end as usual.
TEST(HangUp, WithoutAThreadToWaitForItTheRunGoesOn) {
    SKIP_UNDER_WINE(NO_HANG_UP_UNDER_WINE);
    ASSERT_FALSE(threadPossibleUnderTheLimit()) << "the limit does not stop a thread";
    TempTree tree;
    for (int i = 0; i < 5; ++i) tree.file("t/f" + std::to_string(i), distinctBytes(1 + i * 40));
    ProgramForEveryone program;
    const RunResult free = run({"t"}, tree.root);
    ASSERT_EQ(0, free.status);

    const PipedRun limited =
        runOnPipes({"t"}, tree.root, {.oneProcessOnly = true, .program = program.path.c_str()}, 20);
    EXPECT_BYTES(free.out, limited.out);
    EXPECT_EQ("", limited.err);
    EXPECT_TRUE(limited.ending.exited);
    EXPECT_EQ(0, limited.ending.status);
}

// Whether a POSIX timer can be made under the limit of no pending signals
// (the kernel keeps a queued signal for each timer).
bool timerPossibleWithoutPendingSignals() {
    const pid_t child = fork();
    if (child == 0) {
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_SIGPENDING, &none) != 0) _exit(2);
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGHUP;
        timer_t timer;
        _exit(timer_create(CLOCK_MONOTONIC, &event, &timer) == 0 ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

// The report goes into a FIFO whose reader stopped reading: the program's
// write blocks for good. A hang-up must still end it, within about a second,
// also where no signal may be queued for the process (prlimit
// --sigpending=0), which leaves no POSIX timer to bound the clean-up.
class HangUpWhileTheReportIsBlocked : public testing::TestWithParam<bool> {};

TEST_P(HangUpWhileTheReportIsBlocked, EndsTheProgramSoon) {
    SKIP_UNDER_WINE(NO_HANG_UP_UNDER_WINE);
    const bool noPendingSignals = GetParam();
    if (noPendingSignals && timerPossibleWithoutPendingSignals()) {
        GTEST_SKIP() << "RLIMIT_SIGPENDING 0 does not refuse a POSIX timer on this system";
    }
    TempTree tree;
    for (int i = 0; i < 3000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%06d", i);
        tree.file("t/" + std::string(90, 'n') + name, distinctBytes(1 + i % 200));
    }
    ASSERT_EQ(0, mkfifo(tree.path("out.fifo").c_str(), 0644));
    const int reader = open(tree.path("out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const pid_t child =
        startProgram({"-o", "out.fifo", "t"}, tree.root, {.noPendingSignals = noPendingSignals});
    // Blocked: the FIFO is full and stays so.
    int held = 0, before = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((held < 32768 || held != before) && std::chrono::steady_clock::now() < deadline) {
        before = held;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ioctl(reader, FIONREAD, &held);
    }
    ASSERT_GE(held, 32768) << "the report did not fill the FIFO";
    kill(child, SIGHUP);
    const Ending ending = waitForEnd(child, 10);
    close(reader);
    EXPECT_FALSE(ending.hung) << "the program did not end after the hang-up";
    EXPECT_EQ(SIGHUP, ending.signal);
    EXPECT_LT(ending.seconds, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Limits, HangUpWhileTheReportIsBlocked, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "NoPendingSignals" : "AsInherited");
                         });

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Every number with a decimal point in `text`: the densities it shows (no
// other text of the run holds one).
std::vector<std::string> decimalsIn(const std::string& text) {
    std::vector<std::string> found;
    for (std::size_t dot = text.find('.'); dot != std::string::npos; dot = text.find('.', dot + 1)) {
        if (dot == 0 || dot + 1 == text.size() || !isDigit(text[dot - 1]) || !isDigit(text[dot + 1])) {
            continue;
        }
        std::size_t start = dot, end = dot + 1;
        while (start > 0 && isDigit(text[start - 1])) --start;
        while (end < text.size() && isDigit(text[end])) ++end;
        found.push_back(text.substr(start, end - start));
    }
    return found;
}

// Sixteen hard links of one large random file, measured with immediate lines
// and hung up part-way, again and again: the clean-up closes the files being
// measured, and what a measurement it cut off has counted so far is no
// density. Every density that reaches the standard output, an immediate line
// or a report line, is the file's true one.
TEST(HangUp, DuringMeasurementsShowsNoDensityOfAFileItCut) {
    SKIP_UNDER_WINE(NO_HANG_UP_UNDER_WINE);
    TempTree tree;
    std::mt19937 random(20261225);
    std::string bytes(8u << 20, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    tree.file("big", bytes);
    bytes = {};
    tree.dir("t");
    for (int i = 0; i < 16; ++i) {
        const std::string name = tree.path("t/r" + std::to_string(10 + i));
        ASSERT_EQ(0, ::link(tree.path("big").c_str(), name.c_str()));
    }
    const RunResult alone = run({"-d", "big"}, tree.root);
    ASSERT_EQ(0, alone.status);
    const std::string truth = alone.out.substr(0, alone.out.find('|'));
    ASSERT_EQ(7u, truth.size()) << visible(alone.out);
    for (const char* workers : {"1", "15"}) {
        SCOPED_TRACE(std::string("-j ") + workers);
        const std::vector<std::string> args = {"-j", workers, "-p", "2", "-r", "t"};
        RunOptions patient;
        patient.timeoutSeconds = 300;  // a sanitizer build counts slowly
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(0, run(args, tree.root, patient).status);
        const long whole = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - started).count();
        std::uniform_int_distribution<long> moment(0, whole);
        int shown = 0, hungUp = 0;
        // 60 runs, or as many as half a minute takes where a run is slow (a
        // sanitizer build), but never fewer than 8.
        const auto budgetEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int i = 0; i < 60 && (i < 8 || std::chrono::steady_clock::now() < budgetEnd); ++i) {
            const std::string out = tree.path("out.txt");
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            const pid_t child = startProgram(args, tree.root, {.stdoutFd = fd});
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
            kill(child, SIGHUP);
            const Ending ending = waitForEnd(child, 300);
            ASSERT_FALSE(ending.hung);
            if (ending.signal == SIGHUP) ++hungUp;
            const std::string text = tree.read("out.txt");
            for (const std::string& density : decimalsIn(text)) {
                ASSERT_EQ(truth, density) << "run " << i << ":\n" << visible(text);
                ++shown;
            }
        }
        EXPECT_GT(hungUp, 0);
        EXPECT_GT(shown, 0);
    }
}

}  // namespace
