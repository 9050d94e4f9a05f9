// Standard outputs that a careless parent leaves behind: a pipe left
// non-blocking, and a file that -o names again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/processes.h"

namespace {

using namespace e2e;

// Enough files for an output several times what a pipe holds.
void makeWideTree(const TempTree& tree) {
    for (int i = 0; i < 3000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%06d", i);
        tree.file("t/" + std::string(90, 'n') + name, distinctBytes(1 + i % 200));
    }
}

class NonBlockingOutput : public testing::TestWithParam<std::vector<std::string>> {};

// The pipe's write end is non-blocking (as another program may leave a
// shared one) and its reader takes the bytes slowly: the program waits for
// room each time the pipe is full and loses nothing.
TEST_P(NonBlockingOutput, ASlowReaderGetsEveryByte) {
    SKIP_UNDER_WINE("O_NONBLOCK on the pipe is a Linux descriptor's state; Wine, not the "
                    "program, writes to that descriptor");
    TempTree tree;
    makeWideTree(tree);
    const RunResult blocking = run(GetParam(), tree.root);
    ASSERT_EQ(0, blocking.status);
    ASSERT_GT(blocking.out.size(), 4 * 65536u);

    int outPipe[2], errPipe[2];
    ASSERT_EQ(0, pipe2(outPipe, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(errPipe, O_CLOEXEC));
    ASSERT_EQ(0, fcntl(outPipe[1], F_SETFL, fcntl(outPipe[1], F_GETFL) | O_NONBLOCK));
    const pid_t child = startProgram(GetParam(), tree.root, {.stdoutFd = outPipe[1], .stderrFd = errPipe[1]});
    close(outPipe[1]);
    close(errPipe[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pipe fills
    std::string out;
    char chunk[8192];
    for (ssize_t got; (got = read(outPipe[0], chunk, sizeof chunk)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out.append(chunk, static_cast<std::size_t>(got));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    close(outPipe[0]);
    const std::string err = readToEnd(errPipe[0]);
    close(errPipe[0]);
    const Ending ending = waitForEnd(child, 60);
    EXPECT_EQ(blocking.out.size(), out.size());
    EXPECT_TRUE(blocking.out == out) << "the output differs from that through a blocking pipe";
    EXPECT_EQ("", err);
    EXPECT_EQ(0, ending.status);
}

INSTANTIATE_TEST_SUITE_P(Forms, NonBlockingOutput,
                         testing::Values(std::vector<std::string>{"-d", "t"},
                                         std::vector<std::string>{"-p", "5", "t"}),
                         [](const testing::TestParamInfo<std::vector<std::string>>& info) {
                             return info.param[0] == "-d" ? std::string("data_only") : std::string("immediate_lines");
                         });

// The standard output is redirected to a file and -o names that same file:
// it is not opened again (which would empty what the console wrote and leave
// a hole of NUL bytes), and the report goes to the standard output as when
// -o cannot be created, so the file holds exactly the console's bytes.
TEST(OutputFileOfTheStandardOutput, IsNotOpenedAgainAndHoldsTheConsoleBytes) {
    TempTree tree;
    for (int i = 0; i < 5; ++i) tree.file("t/f" + std::to_string(i), distinctBytes(1 + i * 40));
    tree.link("toConsole", tree.path("console.txt"));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> withoutOutputFile;
        bool linuxName = false;  // a name that means something on Linux only
    };
    const Case cases[] = {
        {"/dev/stdout", {"-o", "/dev/stdout", "t"}, {"t"}, true},
        {"its own name", {"-o", "console.txt", "t"}, {"t"}},
        {"a link to it", {"-o", "toConsole", "t"}, {"t"}},
        {"data only", {"-d", "-o", "/dev/stdout", "t"}, {"-d", "t"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.linuxName && underWine()) {
            // Wine opens the name in its server, whose /dev/stdout is not the program's.
            std::printf("[  NOTE    ] %s: not run under Wine: /dev/stdout is a Linux name\n",
                        c.name);
            continue;
        }
        const RunResult console = run(c.withoutOutputFile, tree.root);
        RunOptions options;
        options.stdoutPath = tree.path("console.txt");
        const RunResult result = run(c.args, tree.root, options);
        const std::string file = tree.read("console.txt");
        EXPECT_EQ(std::string::npos, file.find('\0')) << "NUL bytes in the file";
        EXPECT_BYTES(console.out, file);
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.status);
    }
}

}  // namespace
