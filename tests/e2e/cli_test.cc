// The command line as the built program answers it: the help screen on every
// problem, the banner and final empty line around a run, and which parameter
// ends up as the target.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using namespace e2e;

// A file that would be measured if the parse let the run go on.
constexpr const char* PRESENT_FILE = "f.bin";

// ---------------------------------------------------------------------------
// Every problem on the command line shows the whole help screen. The final
// empty line follows unless -d was read before the problem was met.

struct HelpCase {
    std::string name;
    std::vector<std::string> args;
    bool finalEmptyLine;
};

void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }

class HelpScreen : public testing::TestWithParam<HelpCase> {};

TEST_P(HelpScreen, ShowsTheHelpAndMeasuresOrCreatesNothing) {
    const HelpCase& c = GetParam();
    TempTree tree;
    tree.file(PRESENT_FILE, "some bytes");

    RunResult result = run(c.args, tree.root);

    EXPECT_BYTES(helpScreen() + (c.finalEmptyLine ? "\r\n" : ""), result.out);
    expectCleanExit(result);
    // No report file, no file named after an option value, nothing at all.
    EXPECT_EQ(std::vector<std::string>{PRESENT_FILE}, readdirOrder(tree.root));
}

const HelpCase kHelpCases[] = {
    {"NoParameters", {}, true},
    {"DataOnlyAlone", {"-d"}, false},
    {"OnlyOptions", {"-r", "-a"}, true},
    {"OutputValueLooksLikeAnOption", {"-o", "-d"}, true},
    {"OutputValueLooksLikeAnOptionBeforeATarget", {"-o", "-d", PRESENT_FILE}, true},
    {"SuffixListAlone", {"-s"}, true},
    {"SuffixListAfterTheTarget", {PRESENT_FILE, "-s"}, true},
    {"ExcludeListLast", {PRESENT_FILE, "-S"}, true},
    {"LowerLimitLast", {PRESENT_FILE, "-l"}, true},
    {"MaxLinesLast", {PRESENT_FILE, "-n"}, true},
    {"ModeLast", {PRESENT_FILE, "-m"}, true},
    {"OutputFileLast", {PRESENT_FILE, "-o"}, true},
    {"PrintBelowLast", {PRESENT_FILE, "-p"}, true},
    {"DataOnlyThenValueOptionLast", {"-d", PRESENT_FILE, "-o"}, false},
    {"SuffixValueWithLeadingDash", {"-s", "-exe", PRESENT_FILE}, true},
    {"NegativeNumberValue", {"-n", "-3", PRESENT_FILE}, true},
    {"UnknownLowerH", {"-h", PRESENT_FILE}, true},
    {"UnknownCapitalA", {"-A", PRESENT_FILE}, true},
    {"UnknownCapitalR", {"-R", PRESENT_FILE}, true},
    {"UnknownMixedCasePe", {"-Pe", PRESENT_FILE}, true},
    {"UnknownMixedCasepE", {"-pE", PRESENT_FILE}, true},
    {"UnknownDoubleDash", {"--", PRESENT_FILE}, true},
    {"UnknownLoneDash", {"-", PRESENT_FILE}, true},
    {"UnknownQuestionMark", {"-?", PRESENT_FILE}, true},
    {"UnknownAfterTheTarget", {PRESENT_FILE, "-h"}, true},
    {"UnknownBundledFlags", {"-ad", PRESENT_FILE}, true},
    {"DataOnlyBeforeUnknown", {"-d", "-h", PRESENT_FILE}, false},
    {"DataOnlyAfterUnknownIsNeverRead", {"-h", "-d", PRESENT_FILE}, true},
    {"EmptyTarget", {""}, true},
    {"LastTargetEmpty", {PRESENT_FILE, ""}, true},
    {"ReportFileNamedBeforeAProblem", {"-o", "out.txt", "-h", PRESENT_FILE}, true},
};

INSTANTIATE_TEST_SUITE_P(Cli, HelpScreen, testing::ValuesIn(kHelpCases), caseName<HelpCase>);

// ---------------------------------------------------------------------------
// A target that does not exist: the banner and the final empty line (six
// lines), or nothing with -d; no report file is created.

struct MissingCase {
    std::string name;
    std::vector<std::string> args;
    bool dataOnly;
};

void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class MissingTarget : public testing::TestWithParam<MissingCase> {};

TEST_P(MissingTarget, ShowsOnlyTheBannerAndTheFinalLine) {
    const MissingCase& c = GetParam();
    TempTree tree;

    RunResult result = run(c.args, tree.root);

    EXPECT_BYTES(c.dataOnly ? "" : banner() + "\r\n", result.out);
    EXPECT_BYTES("varnock: " + c.args.back() + ": No such file or directory\n", result.err);
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(std::vector<std::string>{}, readdirOrder(tree.root));
}

const MissingCase kMissingCases[] = {
    {"Plain", {"missing.bin"}, false},
    {"DataOnly", {"-d", "missing.bin"}, true},
    {"WithReportFile", {"-o", "out.txt", "missing.bin"}, false},
    {"DataOnlyWithReportFile", {"-d", "-o", "out.txt", "missing.bin"}, true},
    {"ShowAll", {"-a", "missing.bin"}, false},
    {"MissingDirectoryWithTrailingSlash", {"-r", "missing/"}, false},
};

INSTANTIATE_TEST_SUITE_P(Cli, MissingTarget, testing::ValuesIn(kMissingCases),
                         caseName<MissingCase>);

// ---------------------------------------------------------------------------
// Of several parameters without a leading "-", the last one is the target,
// wherever the options stand and whether or not it exists.

struct TargetCase {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    std::string err = "";  // the problems told; any makes the exit status 1
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class LastTargetWins : public testing::TestWithParam<TargetCase> {};

TEST_P(LastTargetWins, MeasuresOnlyTheLastTarget) {
    const TargetCase& c = GetParam();
    TempTree tree;
    std::string permutation;
    for (int i = 0; i < 256; ++i) permutation += static_cast<char>((i * 167 + 13) & 0xFF);
    tree.file("first.bin", permutation);        // density 0.00000
    tree.file("second.bin", std::string(9, 'x'));  // density 1.99218

    RunResult result = run(c.args, tree.root);

    EXPECT_BYTES(c.out, result.out);
    EXPECT_BYTES(c.err, result.err);
    EXPECT_EQ(c.err.empty() ? 0 : 1, result.status);
}

const TargetCase kTargetCases[] = {
    {"SecondOfTwo", {"-d", "first.bin", "second.bin"}, "1.99218|second.bin\r\n"},
    {"SecondOfTwoOtherOrder", {"-d", "second.bin", "first.bin"}, "0.00000|first.bin\r\n"},
    {"BeforeAndAfterTheOptions", {"first.bin", "-d", "-a", "second.bin"},
     "1.99218|second.bin\r\n"},
    {"LaterMissingTargetWins", {"-d", "first.bin", "missing.bin"}, "",
     "varnock: missing.bin: No such file or directory\n"},
    {"LaterPresentTargetWins", {"-d", "missing.bin", "first.bin"}, "0.00000|first.bin\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Cli, LastTargetWins, testing::ValuesIn(kTargetCases),
                         caseName<TargetCase>);

// The value of -o names the report file even when it is also a file that
// could be measured; the target stays the last plain parameter.
TEST(LastTargetWins, ReportFileValueIsWrittenNotMeasured) {
    TempTree tree;
    tree.file("first.bin", std::string(5, 'a'));
    tree.file("second.bin", "old");
    RunResult result = run({"-d", "first.bin", "-o", "second.bin"}, tree.root);
    EXPECT_BYTES("", result.out);
    EXPECT_BYTES("1.99218|first.bin\r\n", tree.read("second.bin"));
    expectCleanExit(result);
}

}  // namespace
