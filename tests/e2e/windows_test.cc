// Names and paths that Windows treats specially, through the Windows program
// under Wine: names the ANSI code page cannot hold, device names, trailing
// dots and blanks, paths past MAX_PATH, drive-letter and relative targets,
// suffix lists with letters beyond ASCII. On Linux the same names are
// ordinary ones and the same cases hold, but for the drive letters.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using namespace e2e;

std::string P(std::string_view path) { return platformPath(path); }

std::string bare(const std::string& density, const std::string& path) {
    return density + "|" + path + "\r\n";
}

std::string full(const std::string& density, const std::string& path) {
    return "(" + density + ") | " + path + "\r\n";
}

std::string consoleOfOneFile(const std::string& shown, const std::string& lines) {
    return banner() + calculatingLine() + progress(shown) + header() + lines + "\r\n";
}

// Contents with known ABS densities: the same byte repeated, four different
// bytes, and each byte value once.
const std::string SAME(19, 'q');             // 1.99218
const std::string FOUR = "abcd";             // 1.96875
std::string permutation() {                  // 0.00000
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>((i * 167 + 13) & 0xFF);
    return bytes;
}

// The target's path as a Windows program names it: the drive Wine maps to
// "/" and the tree's root with "\".
std::string driveForm(const std::string& linuxPath) { return "Z:" + P(linuxPath); }

// The bare report of a walk of "." in which every file holds SAME: equal
// densities keep the walk's order, which is the platform's.
std::string sameDensityReport(const TempTree& tree) {
    std::string report;
    for (const std::string& name : platformOrder(tree.root)) {
        report += bare("1.99218", P("./") + shownName(name));
    }
    return report;
}

TEST(WindowsNames, ADottedCapitalIBesideIIsAnotherFile) {
    TempTree tree;
    tree.file("Idot.txt", FOUR);
    tree.file("\xC4\xB0" "dot.txt", SAME);  // İdot.txt

    RunResult result = run({"-d", "."}, tree.root);

    EXPECT_BYTES(bare("1.96875", P("./Idot.txt")) +
                     bare("1.99218", P("./") + shownName("\xC4\xB0" "dot.txt")),
                 result.out);
    expectCleanExit(result);
}

TEST(WindowsNames, ANameOutsideTheCodePageIsMeasuredAndShownWithQuestionMarks) {
    const std::string name = "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.bin";  // файл.bin
    TempTree tree;
    tree.file(name, SAME);

    RunResult single = run({name}, tree.root);
    RunResult walk = run({"-d", "."}, tree.root);

    EXPECT_BYTES(consoleOfOneFile(shownName(name), full("1.99218", shownName(name))), single.out);
    expectCleanExit(single);
    EXPECT_BYTES(bare("1.99218", P("./") + shownName(name)), walk.out);
    expectCleanExit(walk);
    if (underWine()) {
        EXPECT_EQ("????.bin", shownName(name));
    }
}

// The progress text's limit of 70 bytes, and its cut, count the bytes as
// shown: 40 accented letters are 80 bytes of UTF-8 but 40 in code page 1252.
TEST(WindowsNames, TheProgressLimitCountsTheShownBytes) {
    std::string name;
    for (int i = 0; i < 40; ++i) name += "\xC3\xA9";  // é
    TempTree tree;
    tree.file(name, SAME);
    const std::string shown = shownName(name);
    const std::string progressText =
        shown.size() <= 70 ? shown : shown.substr(0, 10) + "..." + shown.substr(shown.size() - 60);

    RunResult result = run({name}, tree.root);

    EXPECT_BYTES(consoleOfOneFile(progressText, full("1.99218", shown)), result.out);
    expectCleanExit(result);
    EXPECT_EQ(underWine() ? 40u : 73u, progressText.size());
}

TEST(WindowsNames, DeviceNamesTrailingDotsAndBlanksAreFiles) {
    TempTree tree;
    for (const char* name : {"aux.txt", "nul.txt", "con", "com1.bin", "x", "x.", "y "}) {
        tree.file(name, SAME);
    }

    RunResult walk = run({"-d", "."}, tree.root);
    RunResult single = run({"-d", "nul.txt"}, tree.root);

    EXPECT_BYTES(sameDensityReport(tree), walk.out);
    expectCleanExit(walk);
    EXPECT_BYTES(bare("1.99218", "nul.txt"), single.out);
    expectCleanExit(single);
}

TEST(WindowsNames, AFileBelowAPathLongerThan260CharactersIsFound) {
    const std::string level(100, 'l');
    const std::string deep = level + "/" + level + "/" + level + "/f.bin";
    TempTree tree;
    tree.file(deep, FOUR);
    ASSERT_GT(tree.path(deep).size(), 300u);

    RunResult walk = run({"-d", "-r", "."}, tree.root);
    RunResult single = run({"-d", P(deep)}, tree.root);

    EXPECT_BYTES(bare("1.96875", P("./" + deep)), walk.out);
    expectCleanExit(walk);
    EXPECT_BYTES(bare("1.96875", P(deep)), single.out);
    expectCleanExit(single);
}

// Targets as a Windows user types them: with a drive letter, with either
// separator, relative to the current directory or above it, and a directory
// with doubled separators at its end. The paths are shown as typed.
struct TargetCase {
    std::string name;
    std::string target;    // "/" between components; ROOT for the tree's root
    std::string shown;     // the bare line's path
    bool driveLetter;      // a form that means something on Windows only (or "\\")
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class WindowsTargets : public testing::TestWithParam<TargetCase> {};

TEST_P(WindowsTargets, AreMeasuredAndShownAsTyped) {
    const TargetCase& c = GetParam();
    if (c.driveLetter && !underWine()) {
        GTEST_SKIP() << "drive letters and \"\\\" separators exist only on Windows: "
                        "the case runs in the windows-test build, under Wine";
    }
    TempTree tree;
    tree.file("sub/f.bin", FOUR);
    auto expand = [&](const std::string& text) {
        std::string out = text;
        if (out.starts_with("ROOT")) out = driveForm(tree.root) + out.substr(4);
        return out;
    };

    RunResult result = run({"-d", expand(c.target)}, tree.path("sub"));

    EXPECT_BYTES(bare("1.96875", expand(c.shown)), result.out);
    expectCleanExit(result);
}

const TargetCase kTargets[] = {
    {"DriveLetterFile", "ROOT\\sub\\f.bin", "ROOT\\sub\\f.bin", true},
    {"DriveLetterDirectory", "ROOT\\sub", "ROOT\\sub\\f.bin", true},
    // "C:\data\\": the doubled separator at the end folds as in every walk.
    {"DriveLetterDirectoryWithDoubledSeparator", "ROOT\\sub\\\\", "ROOT\\sub\\\\f.bin", true},
    {"DriveLetterWithSlashes", "ROOT/sub/f.bin", "ROOT/sub/f.bin", true},
    {"Relative", "f.bin", "f.bin", false},
    {"RelativeAbove", P("../sub/f.bin"), P("../sub/f.bin"), false},
    {"RelativeDirectoryAbove", P("../sub"), P("../sub/f.bin"), false},
    {"BackslashesTyped", "..\\sub\\f.bin", "..\\sub\\f.bin", true},
};

INSTANTIATE_TEST_SUITE_P(Windows, WindowsTargets, testing::ValuesIn(kTargets),
                         caseName<TargetCase>);

TEST(WindowsTargets, ADriveRootIsWalked) {
    if (!underWine()) {
        GTEST_SKIP() << "drive letters exist only on Windows: the case runs in the windows-test "
                        "build, under Wine";
    }
    for (const char* root : {"C:", "C:\\"}) {
        SCOPED_TRACE(root);
        RunResult result = run({root}, "/");
        EXPECT_TRUE(result.out.starts_with(banner() + calculatingLine())) << visible(result.out);
        expectCleanExit(result);
    }
}

// The -o file is never a file the run measured, by whatever name it is given:
// on Windows names are matched without regard to letter case, so F.BIN is
// f.bin and keeps its bytes, while on Linux it is another file.
TEST(WindowsReportFile, IsNeverAMeasuredFileWhateverTheLetterCase) {
    TempTree tree;
    tree.file("f.bin", FOUR);

    RunResult result = run({"-d", "-o", "F.BIN", "f.bin"}, tree.root);

    if (underWine()) {
        EXPECT_BYTES(bare("1.96875", "f.bin"), result.out);
        EXPECT_BYTES("varnock: F.BIN: this run measured it; the report goes to the standard output "
                     "instead\r\n",
                     result.err);
        EXPECT_EQ(1, result.status);
    } else {
        EXPECT_BYTES("", result.out);
        expectCleanExit(result);
        EXPECT_BYTES(bare("1.96875", "f.bin"), tree.read("F.BIN"));
    }
    EXPECT_BYTES(FOUR, tree.read("f.bin"));
}

// A -o file that is the standard output's own is neither emptied nor opened
// a second time: the lines reach it through the standard output.
TEST(WindowsReportFile, ThatIsTheStandardOutputsOwnFileKeepsEveryByte) {
    TempTree tree;
    tree.file("f.bin", FOUR);
    tree.file("console.txt", "");
    RunOptions toFile;
    toFile.stdoutPath = tree.path("console.txt");

    RunResult result = run({"-o", "console.txt", "f.bin"}, tree.root, toFile);

    EXPECT_BYTES(consoleOfOneFile("f.bin", full("1.96875", "f.bin")), tree.read("console.txt"));
    expectCleanExit(result);
}

// A reader that closes the pipe early ends the program as SIGPIPE ends it on
// Linux: at once and without a word; on Windows with exit status 1.
TEST(WindowsPipe, AClosedPipeEndsTheProgramQuietly) {
    TempTree tree;
    for (int i = 0; i < 200; ++i) tree.file("d/f" + std::to_string(i), FOUR);
    int out[2], err[2];
    ASSERT_EQ(0, pipe(out));
    ASSERT_EQ(0, pipe(err));
    std::vector<std::string> command = programCommand();
    command.insert(command.end(), {"-d", "d"});
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    close(out[0]);  // nobody reads: the first write meets a closed pipe
    const bool wine = underWine();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (wine) fixAddressLayoutForWine();
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(err[0]);
        if (chdir(tree.root.c_str()) != 0) _exit(127);
        signal(SIGPIPE, SIG_DFL);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    std::string errors;
    char chunk[4096];
    for (ssize_t got; (got = read(err[0], chunk, sizeof chunk)) > 0;) errors.append(chunk, got);
    close(err[0]);
    int status = 0;
    waitpid(child, &status, 0);

    EXPECT_BYTES("", errors);
    if (underWine()) {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(1, WEXITSTATUS(status));
    } else {
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(SIGPIPE, WTERMSIG(status));
    }
}

// Suffix lists are lower-cased as the platform lower-cases: on Windows every
// letter, so an accented or Cyrillic capital matches its small letter; on
// Linux only A to Z.
TEST(WindowsSuffixes, LettersBeyondAsciiMatchInEitherCase) {
    const std::string accented = "a.\xC3\xA9xe";                     // a.éxe
    const std::string cyrillic = "b.\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB";  // b.файл
    TempTree tree;
    tree.file(accented, FOUR);
    tree.file(cyrillic, SAME);
    tree.file("c.txt", permutation());

    struct Case {
        std::vector<std::string> args;
        std::string windows;
        std::string linux;
    };
    const std::string accentedLine = bare("1.96875", P("./") + shownName(accented));
    const std::string cyrillicLine = bare("1.99218", P("./") + shownName(cyrillic));
    const std::string txtLine = bare("0.00000", P("./c.txt"));
    const Case cases[] = {
        {{"-s", "\xC3\x89XE"}, accentedLine, ""},                       // ÉXE
        {{"-s", "\xC3\xA9xe"}, accentedLine, accentedLine},             // éxe
        {{"-s", "\xD0\xA4\xD0\x90\xD0\x99\xD0\x9B,TXT"},                // ФАЙЛ,TXT
         txtLine + cyrillicLine, txtLine},
        {{"-S", "\xC3\x89XE"}, txtLine + cyrillicLine, txtLine + accentedLine + cyrillicLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = {"-d"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(".");
        RunResult result = run(args, tree.root);
        EXPECT_BYTES(underWine() ? c.windows : c.linux, result.out);
        expectCleanExit(result);
    }
}

}  // namespace
