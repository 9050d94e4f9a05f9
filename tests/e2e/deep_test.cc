// Trees deeper than one path may be long and than the process may hold
// directories open: every file is found, in walk order, whatever the depth
// and whatever the limit of open files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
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

// A file of `distinct` different byte values, each once: its ABS density is
// 2 * (1 - distinct / 256), exactly.
double densityOfDistinct(int distinct) { return 2.0 * (1.0 - distinct / 256.0); }

std::string bareLine(double density, const std::string& path) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10f", density);
    return std::string(text, 7) + "|" + path + "\r\n";
}

void writeFileAt(int dir, const std::string& name, std::string_view content) {
    const int file = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0) << name;
    ASSERT_EQ(static_cast<ssize_t>(content.size()), write(file, content.data(), content.size()));
    close(file);
}

int makeDirectoryAt(int dir, const std::string& name) {
    EXPECT_EQ(0, mkdirat(dir, name.c_str(), 0755)) << name;
    return openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A file found by the reference walk, with its density.
struct Found {
    std::string path;
    double density;
};

// Depth-first, pre-order, in readdir order, links followed, each directory
// once: the walk the program must make, kept on a stack of its own, as the
// trees here are too deep for recursion. Files are read to know their
// densities, which the trees here give by the count of distinct bytes.
std::vector<Found> referenceWalk(const std::string& root, const std::string& shown) {
    // A directory stream per level: as many open files as the tree is deep,
    // more than the soft limit of an ordinary login (1024) allows.
    rlimit inherited{};
    getrlimit(RLIMIT_NOFILE, &inherited);
    const rlimit raised{inherited.rlim_max, inherited.rlim_max};
    setrlimit(RLIMIT_NOFILE, &raised);
    struct Level {
        DIR* stream;
        std::size_t pathEnd;
    };
    std::vector<Found> found;
    std::vector<std::pair<dev_t, ino_t>> visited;
    struct stat status;
    stat(root.c_str(), &status);
    visited.push_back({status.st_dev, status.st_ino});
    std::string path = shown + "/";
    std::vector<Level> levels{{opendir(root.c_str()), path.size()}};
    while (!levels.empty()) {
        DIR* stream = levels.back().stream;
        path.resize(levels.back().pathEnd);
        const dirent* entry = stream ? readdir(stream) : nullptr;
        if (!entry) {
            if (stream) closedir(stream);
            levels.pop_back();
            continue;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        path += name;
        if (fstatat(dirfd(stream), name.c_str(), &status, 0) != 0 || !S_ISDIR(status.st_mode)) {
            unsigned char bytes[256];
            const int file = openat(dirfd(stream), name.c_str(), O_RDONLY | O_CLOEXEC);
            const ssize_t got = file < 0 ? 0 : read(file, bytes, sizeof bytes);
            if (file >= 0) close(file);
            found.push_back({path, densityOfDistinct(static_cast<int>(got))});
            continue;
        }
        const std::pair<dev_t, ino_t> id{status.st_dev, status.st_ino};
        if (std::find(visited.begin(), visited.end(), id) != visited.end()) continue;
        visited.push_back(id);
        const int child = openat(dirfd(stream), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        path += "/";
        levels.push_back({child < 0 ? nullptr : fdopendir(child), path.size()});
    }
    setrlimit(RLIMIT_NOFILE, &inherited);
    return found;
}

// The bare report (-d -a) of a walk of `root` (shown as `shown`).
std::string expectedReport(const std::string& root, const std::string& shown) {
    std::vector<Found> found = referenceWalk(root, shown);
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.density < b.density; });
    std::string report;
    for (const Found& file : found) report += bareLine(file.density, file.path);
    return report;
}

// Runs the program with both limits of open files at `openFiles` (0: as
// inherited), the standard output and error into files of `tree`.
RunResult runLimited(const std::vector<std::string>& args, const TempTree& tree,
                     rlim_t openFiles, double timeoutSeconds = 120) {
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const int out = open(tree.path("stdout.txt").c_str(), flags, 0644);
    const int err = open(tree.path("stderr.txt").c_str(), flags, 0644);
    const pid_t child = startProgram(
        args, tree.root,
        {.stdoutFd = out, .stderrFd = err, .openFileLimit = openFiles, .hardOpenFileLimit = true});
    close(out);
    close(err);
    const Ending ending = waitForEnd(child, timeoutSeconds);
    RunResult result;
    if (ending.hung) {
        result.err = "[killed after the timeout: the program hung]";
        return result;
    }
    result.status = ending.status;
    result.signal = ending.signal;
    result.out = tree.read("stdout.txt");
    result.err = tree.read("stderr.txt");
    return result;
}

// The case: a hard limit of 4096 open files and a file 4200 levels
// down, with files on the way and after the deep subtree on several levels,
// so directories given back must be read on in their order.
TEST(DeepTree, AFileDeeperThanTheLimitOfOpenFilesIsFoundInWalkOrder) {
    SKIP_UNDER_WINE("it lowers the Linux limit of open files (RLIMIT_NOFILE), which binds Wine, "
                    "not the Windows program, and its 8400-byte path is past Wine's own limit");
    TempTree tree;
    tree.dir("d");
    DeepRemoval removal{tree.path("d")};
    int dir = open(tree.path("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < 4200; ++level) {
        if (level % 700 == 0 || level > 4090) {
            writeFileAt(dir, "a" + std::to_string(level), distinctBytes(1 + level % 200));
            writeFileAt(dir, "z" + std::to_string(level), distinctBytes(2 + level % 200));
        }
        const int child = makeDirectoryAt(dir, "l");
        close(dir);
        ASSERT_GE(child, 0) << level;
        dir = child;
    }
    writeFileAt(dir, "hidden", distinctBytes(255));
    close(dir);
    const std::string expected = expectedReport(tree.path("d"), "d");
    ASSERT_NE(std::string::npos, expected.find("/hidden\r\n"))
        << "the reference walk needs an open file per level (ulimit -Hn)";
    const RunResult result = runLimited({"-r", "-d", "-a", "d"}, tree, 4096);
    EXPECT_EQ(expected, result.out) << "the report differs from the walk";
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.status);
}

// 6000 levels of 250-byte names: 1.5 MB of path at the bottom. The walk
// opens each level inside the one above, so its cost grows with the depth;
// resolving every path again from the top took minutes and gigabytes.
TEST(DeepTree, SixThousandLevelsOfLongNamesAreWalkedToTheBottom) {
    SKIP_UNDER_WINE("its path of 1.5 MB is far past Wine's own limit of about 4096 bytes");
    TempTree tree;
    tree.dir("d");
    DeepRemoval removal{tree.path("d")};
    int dir = open(tree.path("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string path = "d/";
    for (int level = 0; level < 6000; ++level) {
        char prefix[8];
        std::snprintf(prefix, sizeof prefix, "%05d", level);
        const std::string name = prefix + std::string(245, 'n');
        const int child = makeDirectoryAt(dir, name);
        close(dir);
        ASSERT_GE(child, 0) << level;
        dir = child;
        path += name + "/";
    }
    writeFileAt(dir, "bottom", distinctBytes(3));
    close(dir);
    const RunResult result = runLimited({"-r", "-d", "d"}, tree, 0, 60);
    EXPECT_TRUE(bareLine(densityOfDistinct(3), path + "bottom") == result.out)
        << "a report of " << result.out.size() << " bytes: " << result.err;
    EXPECT_EQ(0, result.status);
}

// A tree that branches on every level, with links into a sibling and back
// up, under limits of open files far below its depth: the limit changes no
// byte of what the program shows.
class LowLimit : public ::testing::TestWithParam<std::vector<std::string>> {
protected:
    static void SetUpTestSuite() {
        if (underWine()) return;  // every case skips
        tree = new TempTree;
        tree->dir("t");
        int dir = open(tree->path("t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int level = 0; level < 60; ++level) {
            const std::string n = std::to_string(level);
            writeFileAt(dir, "f" + n + ".bin", distinctBytes(1 + level % 7));
            writeFileAt(dir, "MZ" + n + ".exe", "MZ" + distinctBytes(1 + level % 5));
            writeFileAt(dir, "e" + n, "");
            if (level % 10 == 3) {
                const int side = makeDirectoryAt(dir, "side");
                writeFileAt(side, "s.bin", distinctBytes(9));
                const int inner = makeDirectoryAt(side, "inner");
                writeFileAt(inner, "i.txt", distinctBytes(4));
                close(inner);
                close(side);
                symlinkat("side", dir, "toSide");
                symlinkat("..", dir, "up");
            }
            const int child = makeDirectoryAt(dir, "c");
            writeFileAt(dir, "g" + n + ".txt", distinctBytes(2 + level % 3));
            close(dir);
            dir = child;
        }
        close(dir);
    }
    static void TearDownTestSuite() { delete tree; }
    static TempTree* tree;
};

TempTree* LowLimit::tree = nullptr;

TEST_P(LowLimit, ChangesNoByteOfTheOutput) {
    SKIP_UNDER_WINE("it lowers the Linux limit of open files (RLIMIT_NOFILE), which binds Wine, "
                    "not the Windows program");
    const RunResult unlimited = runLimited(GetParam(), *tree, 0);
    ASSERT_EQ(0, unlimited.status) << unlimited.err;
    ASSERT_GT(unlimited.out.size(), 2000u);
    for (rlim_t limit : {12, 16, 40}) {
        SCOPED_TRACE(limit);
        const RunResult limited = runLimited(GetParam(), *tree, limit);
        EXPECT_BYTES(unlimited.out, limited.out);
        EXPECT_EQ(unlimited.err, limited.err);
        EXPECT_EQ(unlimited.status, limited.status);
    }
}

INSTANTIATE_TEST_SUITE_P(Options, LowLimit,
                         ::testing::ValuesIn(std::vector<std::vector<std::string>>{
                             {"-r", "-a", "t"},
                             {"-r", "-d", "-a", "-p", "1.5", "t"},
                             {"-r", "-pe", "-a", "t"},
                             {"-r", "-PE", "-a", "-s", "bin,txt,", "t"},
                             {"-j", "1", "-r", "-pe", "-a", "-p", "1.9", "t"},
                         }));

}  // namespace
