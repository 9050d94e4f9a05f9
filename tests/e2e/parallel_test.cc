// A walk measured on several threads writes every byte the sequential run
// writes: the same standard output, standard error, -o file and exit status,
// for every option, on trees where the measurements end in any order.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/processes.h"

namespace {

using namespace e2e;

std::string randomBytes(std::mt19937& random, std::size_t size, int spread) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() % spread);
    return bytes;
}

// Names as hostile trees have them: long ones (the progress text is cut),
// control bytes, a CSI byte, UTF-8 and a bidirectional control.
std::string nameFor(std::mt19937& random, int i) {
    const char* extensions[] = {".exe", ".dll", ".txt", ".bin", "", ".EXE", ".tar.gz", "."};
    std::string name = "n" + std::to_string(i);
    switch (random() % 12) {
    case 0: name += std::string(90, 'l'); break;
    case 1: name += "\x1b[2J\r"; break;
    case 2: name += "\x9b" "31m"; break;
    case 3: name += "\xc3\xa9t\xc3\xa9"; break;
    case 4: name += "\xe2\x80\xae" "txt.exe"; break;
    default: break;
    }
    return name + extensions[random() % 8];
}

// The same tree for the same seed: ordinary files of every spread of bytes,
// some large (so that measurements end out of walk order), empty files,
// executables, FIFOs, dangling links, links to directories (back up, and
// across), and files and directories no one may read.
void buildTree(const TempTree& tree, std::uint32_t seed, bool unreadable = true) {
    std::mt19937 random(seed);
    std::vector<std::string> directories = {"t"};
    tree.dir("t");
    for (int i = 0; i < 260; ++i) {
        const std::string& parent = directories[random() % directories.size()];
        const std::string path = parent + "/" + nameFor(random, i);
        const unsigned kind = random() % 40;
        if (kind < 5) {
            tree.dir(path);
            directories.push_back(path);
        } else if (kind < 7) {
            tree.file(path, "");
        } else if (kind < 10) {
            tree.file(path, "MZ" + randomBytes(random, random() % 5000, 256));
        } else if (kind < 12) {
            tree.file(path, randomBytes(random, (1 + random() % 6) << 20, 1 + random() % 256));
        } else if (kind == 12) {
            mkfifo(tree.path(path).c_str(), 0644);
        } else if (kind == 13) {
            tree.link(path, "nowhere");
        } else if (kind == 14) {
            tree.link(path, tree.path(directories[random() % directories.size()]));
        } else if (kind == 15 && unreadable) {
            tree.file(path, "MZ unreadable");
            chmod(tree.path(path).c_str(), 0);
        } else if (kind == 16 && unreadable && directories.size() > 3) {
            tree.dir(path);
            tree.file(path + "/hidden", "x");
            chmod(tree.path(path).c_str(), 0);
        } else {
            tree.file(path, randomBytes(random, 1 + random() % 20000, 1 + random() % 256));
        }
    }
    tree.dir("o");
    chmod(tree.path("o").c_str(), 0777);
}

class ParallelRun : public ::testing::TestWithParam<std::vector<std::string>> {
protected:
    static void SetUpTestSuite() {
        for (std::uint32_t seed : {11u, 12u}) {
            trees.push_back(new TempTree);
            buildTree(*trees.back(), seed);
        }
    }
    static void TearDownTestSuite() {
        for (TempTree* tree : trees) delete tree;
        trees.clear();
    }

    struct Outcome {
        RunResult result;
        std::string reportFile;
    };

    // Unreadable files and directories keep the user out when permissions
    // apply; where they do not, they are read like the others, and the runs
    // still must agree.
    static Outcome runIn(const TempTree& tree, std::vector<std::string> args) {
        unlink(tree.path("o/out.txt").c_str());
        RunOptions options;
        options.unprivileged = whyPermissionsDoNotApply().empty();
        options.timeoutSeconds = 240;
        Outcome outcome{run(args, tree.root, options), tree.read("o/out.txt")};
        return outcome;
    }

    static std::vector<TempTree*> trees;
};

std::vector<TempTree*> ParallelRun::trees;

TEST_P(ParallelRun, WritesEveryByteOfTheSequentialRun) {
    for (const TempTree* tree : trees) {
        std::vector<std::string> sequentialArgs = {"-j", "1"};
        sequentialArgs.insert(sequentialArgs.end(), GetParam().begin(), GetParam().end());
        const Outcome sequential = runIn(*tree, sequentialArgs);
        ASSERT_NE(-1, sequential.result.status) << sequential.result.err;
        ASSERT_GT(sequential.result.out.size() + sequential.reportFile.size(), 200u);
        for (const std::vector<std::string>& workers :
             std::vector<std::vector<std::string>>{{"-j", "8"}, {}, {"-j", "3"}}) {
            SCOPED_TRACE(workers.empty() ? "default workers" : "-j " + workers[1]);
            std::vector<std::string> args = workers;
            args.insert(args.end(), GetParam().begin(), GetParam().end());
            const Outcome parallel = runIn(*tree, args);
            EXPECT_BYTES(sequential.result.out, parallel.result.out);
            EXPECT_EQ(sequential.result.err, parallel.result.err);
            EXPECT_EQ(sequential.result.status, parallel.result.status);
            EXPECT_EQ(sequential.result.signal, parallel.result.signal);
            EXPECT_TRUE(sequential.reportFile == parallel.reportFile) << "the -o files differ";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, ParallelRun,
    ::testing::ValuesIn(std::vector<std::vector<std::string>>{
        {"-r", "t"},
        {"-r", "-a", "t"},
        {"-r", "-d", "-a", "t"},
        {"-r", "-l", "1.5", "t"},
        {"-r", "-p", "1.9", "t"},
        {"-r", "-d", "-l", "1.9", "-p", "1.95", "t"},
        {"-r", "-n", "9", "-a", "t"},
        {"-r", "-m", "CHI", "-a", "t"},
        {"-r", "-o", "o/out.txt", "-a", "-p", "1", "t"},
        {"-r", "-s", "exe,dll,", "-a", "t"},
        {"-r", "-S", "txt,bin", "t"},
        {"-r", "-pe", "-a", "t"},
        {"-r", "-PE", "-a", "-d", "t"},
        {"-a", "t"},
    }));

// Where the standard output and the standard error are one stream, as in a
// terminal or "2>&1", the problem lines must fall between the same bytes of
// progress output as in the sequential run.
TEST(ParallelRunMerged, ProblemLinesFallBetweenTheSameBytes) {
    SKIP_UNDER_WINE("its problem lines come from dangling links, which Wine hides from "
                    "Windows programs");
    TempTree tree;
    buildTree(tree, 13);
    // Unreadable entries are readable here when run as root; these are not.
    tree.link("t/dangling1", "nowhere");
    tree.link("t/loop/dangling2", "nowhere");
    tree.file("t/loop/big", std::string(3 << 20, 'b'));
    const std::string sequential = mergedOutput({"-j", "1", "-r", "-p", "1.9", "t"}, tree.root);
    ASSERT_NE(std::string::npos, sequential.find("varnock: t/dangling1: "));
    for (const char* workers : {"8", "15"}) {
        SCOPED_TRACE(workers);
        EXPECT_BYTES(sequential, mergedOutput({"-j", workers, "-r", "-p", "1.9", "t"}, tree.root));
    }
}

// Where no thread can be made (a process limit), the walk is the
// sequential one, with no byte changed.
TEST(ParallelRunWithoutThreads, IsTheSequentialRun) {
    SKIP_UNDER_WINE("it lowers the Linux process limit and starts the program itself, "
                    "not through Wine");
    TempTree tree;
    buildTree(tree, 14, false);
    const std::vector<std::string> args = {"-r", "-a", "-p", "1.9", "t"};
    std::vector<std::string> sequentialArgs = {"-j", "1"};
    sequentialArgs.insert(sequentialArgs.end(), args.begin(), args.end());
    const RunResult expected = run(sequentialArgs, tree.root);
    ASSERT_GT(expected.out.size(), 1000u) << expected.err;
    ProgramForEveryone program;
    const PipedRun limited =
        runOnPipes(args, tree.root, {.oneProcessOnly = true, .program = program.path.c_str()}, 60);
    EXPECT_BYTES(expected.out, limited.out);
    EXPECT_EQ(expected.err, limited.err);
    EXPECT_TRUE(limited.ending.exited);
    EXPECT_EQ(expected.status, limited.ending.status);
}

}  // namespace
