// The command line as the built program answers it: the help screen on every
// problem, the banner and final empty line around a run, and which parameter
// ends up as the target. The Windows program splits the command line that
// Wine builds from the same arguments, so the same cases hold for it.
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
// Every problem on the command line is told in one line on the standard error
// and shows the whole help screen, with exit status 2. The final empty line
// follows unless -d was read before the problem was met.

struct HelpCase {
    std::string name;
    std::vector<std::string> args;
    bool finalEmptyLine;
    std::string err;
};

void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }

class HelpScreen : public testing::TestWithParam<HelpCase> {};

TEST_P(HelpScreen, ShowsTheHelpAndMeasuresOrCreatesNothing) {
    const HelpCase& c = GetParam();
    TempTree tree;
    tree.file(PRESENT_FILE, "some bytes");

    RunResult result = run(c.args, tree.root);

    EXPECT_BYTES(helpScreen() + (c.finalEmptyLine ? "\r\n" : ""), result.out);
    EXPECT_BYTES(c.err, result.err);
    EXPECT_EQ(2, result.status);
    // No report file, no file named after an option value, nothing at all.
    EXPECT_EQ(std::vector<std::string>{PRESENT_FILE}, readdirOrder(tree.root));
}

const std::string NO_TARGET = errorLine("no file or directory given");

std::string unknown(const std::string& option) { return errorLine(option + ": unknown option"); }

std::string valueMissing(const std::string& option) {
    return errorLine(option + ": value missing");
}

std::string dashValue(const std::string& option, const std::string& value) {
    return errorLine(option + ": value " + value + " begins with \"-\"");
}

const HelpCase kHelpCases[] = {
    {"NoParameters", {}, true, NO_TARGET},
    {"DataOnlyAlone", {"-d"}, false, NO_TARGET},
    {"OnlyOptions", {"-r", "-a"}, true, NO_TARGET},
    {"OutputValueLooksLikeAnOption", {"-o", "-d"}, true, dashValue("-o", "-d")},
    {"OutputValueLooksLikeAnOptionBeforeATarget", {"-o", "-d", PRESENT_FILE}, true,
     dashValue("-o", "-d")},
    {"SuffixListAlone", {"-s"}, true, valueMissing("-s")},
    {"SuffixListAfterTheTarget", {PRESENT_FILE, "-s"}, true, valueMissing("-s")},
    {"ExcludeListLast", {PRESENT_FILE, "-S"}, true, valueMissing("-S")},
    {"LowerLimitLast", {PRESENT_FILE, "-l"}, true, valueMissing("-l")},
    {"MaxLinesLast", {PRESENT_FILE, "-n"}, true, valueMissing("-n")},
    {"ModeLast", {PRESENT_FILE, "-m"}, true, valueMissing("-m")},
    {"OutputFileLast", {PRESENT_FILE, "-o"}, true, valueMissing("-o")},
    {"PrintBelowLast", {PRESENT_FILE, "-p"}, true, valueMissing("-p")},
    {"WorkersLast", {PRESENT_FILE, "-j"}, true, valueMissing("-j")},
    {"HtmlFileLast", {PRESENT_FILE, "--html"}, true, valueMissing("--html")},
    {"HtmlFileLooksLikeAnOption", {"--html", "-d", PRESENT_FILE}, true, dashValue("--html", "-d")},
    {"DataOnlyThenValueOptionLast", {"-d", PRESENT_FILE, "-o"}, false, valueMissing("-o")},
    {"SuffixValueWithLeadingDash", {"-s", "-exe", PRESENT_FILE}, true, dashValue("-s", "-exe")},
    {"NegativeNumberValue", {"-n", "-3", PRESENT_FILE}, true, dashValue("-n", "-3")},
    {"UnknownLowerX", {"-x", PRESENT_FILE}, true, unknown("-x")},
    {"UnknownCapitalA", {"-A", PRESENT_FILE}, true, unknown("-A")},
    {"UnknownCapitalR", {"-R", PRESENT_FILE}, true, unknown("-R")},
    {"UnknownCapitalH", {"-H", PRESENT_FILE}, true, unknown("-H")},
    {"UnknownMixedCasePe", {"-Pe", PRESENT_FILE}, true, unknown("-Pe")},
    {"UnknownMixedCasepE", {"-pE", PRESENT_FILE}, true, unknown("-pE")},
    {"UnknownDoubleDash", {"--", PRESENT_FILE}, true, unknown("--")},
    {"UnknownLoneDash", {"-", PRESENT_FILE}, true, unknown("-")},
    {"UnknownQuestionMark", {"-?", PRESENT_FILE}, true, unknown("-?")},
    {"UnknownAfterTheTarget", {PRESENT_FILE, "-x"}, true, unknown("-x")},
    {"UnknownBundledFlags", {"-ad", PRESENT_FILE}, true, unknown("-ad")},
    {"UnknownWithControlBytes", {"-\x1b]0;x\a", PRESENT_FILE}, true, unknown("-?]0;x?")},
    {"DataOnlyBeforeUnknown", {"-d", "-x", PRESENT_FILE}, false, unknown("-x")},
    {"DataOnlyAfterUnknownIsNeverRead", {"-x", "-d", PRESENT_FILE}, true, unknown("-x")},
    {"EmptyTarget", {""}, true, NO_TARGET},
    {"LastTargetEmpty", {PRESENT_FILE, ""}, true, NO_TARGET},
    {"ReportFileNamedBeforeAProblem", {"-o", "out.txt", "-x", PRESENT_FILE}, true, unknown("-x")},
    // The target meant became the page or the report file.
    {"PageTakenForTheTarget", {"--html", "t1"}, true,
     errorLine("no file or directory given; t1 was taken as the page (--html)")},
    {"ReportFileTakenForTheTarget", {"-d", "-o", PRESENT_FILE}, false,
     errorLine(std::string("no file or directory given; ") + PRESENT_FILE +
               " was taken as the report file (-o)")},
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
    EXPECT_BYTES(problemLine(c.args.back(), NO_SUCH_FILE), result.err);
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
// wherever the options stand and whether or not it exists. One line on the
// standard error names those it replaced, which leaves the exit status alone.

struct TargetCase {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status = 0;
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
    EXPECT_EQ(c.status, result.status);
}

std::string notMeasured(const std::string& replaced, const std::string& target) {
    return errorLine(replaced + ": not measured; only the last target is measured: " + target);
}

const TargetCase kTargetCases[] = {
    {"SecondOfTwo", {"-d", "first.bin", "second.bin"}, "1.99218|second.bin\r\n",
     notMeasured("first.bin", "second.bin")},
    {"SecondOfTwoOtherOrder", {"-d", "second.bin", "first.bin"}, "0.00000|first.bin\r\n",
     notMeasured("second.bin", "first.bin")},
    {"BeforeAndAfterTheOptions", {"first.bin", "-d", "-a", "second.bin"},
     "1.99218|second.bin\r\n", notMeasured("first.bin", "second.bin")},
    {"LaterMissingTargetWins", {"-d", "first.bin", "missing.bin"}, "",
     notMeasured("first.bin", "missing.bin") + problemLine("missing.bin", NO_SUCH_FILE), 1},
    {"LaterPresentTargetWins", {"-d", "missing.bin", "first.bin"}, "0.00000|first.bin\r\n",
     notMeasured("missing.bin", "first.bin")},
    // A shell's wildcard: varnock -d *.bin.
    {"Wildcard", {"-d", "first.bin", "missing.bin", "second.bin"}, "1.99218|second.bin\r\n",
     notMeasured("first.bin and 1 other target", "second.bin")},
    // The block size written apart from --profile: the run says how it is
    // written, and measures the last target.
    {"BlockSizeApartFromProfile", {"-d", "--profile", "64K", "first.bin"},
     "0.00000|first.bin\r\n",
     errorLine("64K: not measured (a block size is written --profile=64K); only the last "
               "target is measured: first.bin")},
};

INSTANTIATE_TEST_SUITE_P(Cli, LastTargetWins, testing::ValuesIn(kTargetCases),
                         caseName<TargetCase>);

// A report file or page that cannot be written is named as what it is, not
// taken for a file of the scan; the report goes to the standard output.
TEST(OutputProblems, NameTheReportFileAndThePage) {
    TempTree tree;
    tree.file("f.bin", std::string(5, 'a'));
    tree.dir("out");
    tree.dir("page");
    const RunResult result = run({"-d", "-o", "out", "--html", "page", "f.bin"}, tree.root);
    EXPECT_BYTES("1.99218|f.bin\r\n", result.out);
    EXPECT_BYTES(reportFileProblemLine("out", IS_A_DIRECTORY) +
                     pageProblemLine("page", IS_A_DIRECTORY),
                 result.err);
    EXPECT_EQ(1, result.status);
}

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
