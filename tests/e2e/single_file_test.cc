// One file as the target: measured in both modes, reported with its path as
// typed, on the console or into the -o file, whatever the selection options.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using namespace e2e;

// Cases are written with "/"; the program is given and shows the platform's
// separator.
std::string P(std::string_view path) { return platformPath(path); }

// Everything a run without -d prints for one file target: `shown` is the
// progress text, `lines` the report lines after the header.
std::string consoleOfOneFile(const std::string& shown, const std::string& lines) {
    return banner() + calculatingLine() + progress(shown) + header() + lines + "\r\n";
}

std::string line(const std::string& density, const std::string& path) {
    return "(" + density + ") | " + path + "\r\n";
}

// Each byte value once, shuffled so that the order of the bytes is no help.
std::string permutation() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>((i * 167 + 13) & 0xFF);
    return bytes;
}

// The density worked out here from the content alone: counts in doubles, the
// 256 terms in ascending byte order, each operation rounded to double, then
// the first seven characters of "%.10f".
std::string densityText(const std::string& bytes, bool chi) {
    double counts[256] = {};
    for (unsigned char byte : bytes) counts[byte] += 1.0;
    const double length = static_cast<double>(bytes.size());
    const double ideal = length / 256.0;
    double sum = 0.0;
    for (int value = 0; value < 256; ++value) {
        // Held in volatiles so that no fused multiply-add joins the steps.
        volatile double distance = counts[value] - ideal;
        volatile double term = chi ? distance * distance : std::fabs(distance);
        sum = sum + term;
    }
    char text[400];
    std::snprintf(text, sizeof text, "%.10f", sum / length);
    return std::string(text, 7);
}

// ---------------------------------------------------------------------------
// The worked examples of the two measures, in the full and the bare form.

struct DensityCase {
    std::string name;
    std::string content;
    std::vector<std::string> modeArgs;
    std::string density;
};

void PrintTo(const DensityCase& c, std::ostream* os) { *os << c.name; }

class DensityExamples : public testing::TestWithParam<DensityCase> {};

std::vector<std::string> withTarget(std::vector<std::string> args, const std::string& target) {
    args.push_back(target);
    return args;
}

TEST_P(DensityExamples, FullOutput) {
    const DensityCase& c = GetParam();
    TempTree tree;
    tree.file("f.bin", c.content);

    RunResult result = run(withTarget(c.modeArgs, "f.bin"), tree.root);

    EXPECT_BYTES(consoleOfOneFile("f.bin", line(c.density, "f.bin")), result.out);
    expectCleanExit(result);
}

TEST_P(DensityExamples, DataOnlyIsTheBareLineAlone) {
    const DensityCase& c = GetParam();
    TempTree tree;
    tree.file("f.bin", c.content);
    std::vector<std::string> args = {"-d"};
    args.insert(args.end(), c.modeArgs.begin(), c.modeArgs.end());

    RunResult result = run(withTarget(args, "f.bin"), tree.root);

    EXPECT_BYTES(c.density + "|f.bin\r\n", result.out);
    expectCleanExit(result);
}

const DensityCase kDensityCases[] = {
    {"PermutationAbs", permutation(), {}, "0.00000"},
    {"PermutationChi", permutation(), {"-m", "chi"}, "0.00000"},
    {"OneByteAbs", "\x7F", {}, "1.99218"},
    {"OneByteChi", "\x7F", {"-m", "chi"}, "0.99609"},
    {"ThousandEqualBytesAbs", std::string(1000, '\0'), {"-m", "abs"}, "1.99218"},
    {"ThousandEqualBytesChi", std::string(1000, '\0'), {"-m", "chi"}, "996.093"},
    {"ThousandEqualBytesChiUpperCase", std::string(1000, '\xFF'), {"-m", "CHI"}, "996.093"},
    {"HundredThousandEqualBytesAbs", std::string(100000, 'z'), {}, "1.99218"},
    {"HundredThousandEqualBytesChi", std::string(100000, 'z'), {"-m", "chi"}, "99609.3"},
    {"ThreeDifferentBytesAbs", std::string("\x00\x80\xFF", 3), {}, "1.97656"},
    {"ThreeDifferentBytesChi", std::string("\x00\x80\xFF", 3), {"-m", "chi"}, "0.98828"},
    {"UnknownModeKeepsAbs", std::string(1000, '\0'), {"-m", "sha"}, "1.99218"},
    {"LastModeWins", std::string(1000, '\0'), {"-m", "abs", "-m", "chi", "-m", "foo"},
     "996.093"},
};

INSTANTIATE_TEST_SUITE_P(SingleFile, DensityExamples, testing::ValuesIn(kDensityCases),
                         caseName<DensityCase>);

// ---------------------------------------------------------------------------
// Whole runs over a small tree: the console bytes and, where -o is given, the
// report file (nullopt: it must not exist afterwards).

struct FileSpec {
    std::string path;
    std::string content;
};

struct RunCase {
    std::string name;
    std::vector<FileSpec> files;
    std::vector<std::string> args;
    std::string console;
    std::string reportFile = "";
    std::optional<std::string> reportContent = std::nullopt;
    std::string err = "";  // the problems told; any makes the exit status 1
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class SingleFileRun : public testing::TestWithParam<RunCase> {};

TEST_P(SingleFileRun, PrintsExactly) {
    const RunCase& c = GetParam();
    TempTree tree;
    for (const FileSpec& spec : c.files) {
        if (spec.path.back() == '/') {
            tree.dir(spec.path);
        } else {
            tree.file(spec.path, spec.content);
        }
    }

    RunResult result = run(c.args, tree.root);

    EXPECT_BYTES(c.console, result.out);
    EXPECT_BYTES(c.err, result.err);
    EXPECT_EQ(c.err.empty() ? 0 : 1, result.status);
    EXPECT_EQ(0, result.signal);
    if (!c.reportFile.empty()) {
        struct stat info;
        const bool exists = stat(tree.path(c.reportFile).c_str(), &info) == 0;
        EXPECT_EQ(c.reportContent.has_value(), exists) << c.reportFile;
        if (c.reportContent && exists) {
            EXPECT_BYTES(*c.reportContent, tree.read(c.reportFile));
        }
    }
}

const std::string EQUAL = std::string(10, 'q');  // density 1.99218 in ABS

const RunCase kEmptyAndMissing[] = {
    {"EmptyFileWithoutShowAll", {{"empty.bin", ""}}, {"empty.bin"},
     consoleOfOneFile("empty.bin", "")},
    {"EmptyFileWithShowAll", {{"empty.bin", ""}}, {"-a", "empty.bin"},
     consoleOfOneFile("empty.bin", "**EMPTY** | empty.bin\r\n")},
    {"EmptyFileDataOnly", {{"empty.bin", ""}}, {"-d", "empty.bin"}, ""},
    {"EmptyFileDataOnlyWithShowAll", {{"empty.bin", ""}}, {"-d", "-a", "empty.bin"},
     "**EMPTY**|empty.bin\r\n"},
    {"MissingFile", {{"other.bin", EQUAL}}, {"missing.bin"}, banner() + "\r\n", "", std::nullopt,
     problemLine("missing.bin", NO_SUCH_FILE)},
    {"MissingFileWithShowAll", {{"other.bin", EQUAL}}, {"-a", "missing.bin"},
     banner() + "\r\n", "", std::nullopt, problemLine("missing.bin", NO_SUCH_FILE)},
};

INSTANTIATE_TEST_SUITE_P(EmptyAndMissing, SingleFileRun, testing::ValuesIn(kEmptyAndMissing),
                         caseName<RunCase>);

const RunCase kTargetForms[] = {
    {"DirectoryWithTrailingSlashIsWalked", {{"sub/only.bin", EQUAL}}, {P("sub/")},
     consoleOfOneFile(P("sub/only.bin"), line("1.99218", P("sub/only.bin")))},
    {"DirectoryWithoutSlashGivesTheSamePaths", {{"sub/only.bin", EQUAL}}, {"sub"},
     consoleOfOneFile(P("sub/only.bin"), line("1.99218", P("sub/only.bin")))},
    {"BareName", {{"f.bin", EQUAL}}, {"f.bin"},
     consoleOfOneFile("f.bin", line("1.99218", "f.bin"))},
    {"DotSlash", {{"f.bin", EQUAL}}, {P("./f.bin")},
     consoleOfOneFile(P("./f.bin"), line("1.99218", P("./f.bin")))},
    {"DotDotStaysAsTyped", {{"f.bin", EQUAL}, {"sub/", ""}}, {P("./sub/../f.bin")},
     consoleOfOneFile(P("./sub/../f.bin"), line("1.99218", P("./sub/../f.bin")))},
    {"DoubledSeparatorStaysAsTyped", {{"sub/g.bin", EQUAL}}, {P("sub//g.bin")},
     consoleOfOneFile(P("sub//g.bin"), line("1.99218", P("sub//g.bin")))},
};

INSTANTIATE_TEST_SUITE_P(TargetForms, SingleFileRun, testing::ValuesIn(kTargetForms),
                         caseName<RunCase>);

const RunCase kReportFile[] = {
    {"HeaderOnTheConsoleLineInTheFile", {{"f.bin", EQUAL}}, {"-o", "report.txt", "f.bin"},
     consoleOfOneFile("f.bin", ""), "report.txt", line("1.99218", "f.bin")},
    {"DataOnlyBareLineInTheFile", {{"f.bin", EQUAL}}, {"-d", "-o", "report.txt", "f.bin"}, "",
     "report.txt", "1.99218|f.bin\r\n"},
    {"ExistingFileIsReplaced",
     {{"f.bin", EQUAL}, {"report.txt", "an older and much longer report\r\n\r\n\r\n"}},
     {"-o", "report.txt", "f.bin"}, consoleOfOneFile("f.bin", ""), "report.txt",
     line("1.99218", "f.bin")},
    {"EmptyEntryStillCreatesTheFile", {{"empty.bin", ""}}, {"-o", "report.txt", "empty.bin"},
     consoleOfOneFile("empty.bin", ""), "report.txt", ""},
    {"EmptyEntryWithShowAll", {{"empty.bin", ""}}, {"-a", "-o", "report.txt", "empty.bin"},
     consoleOfOneFile("empty.bin", ""), "report.txt", "**EMPTY** | empty.bin\r\n"},
    {"LastReportFileWins", {{"f.bin", EQUAL}}, {"-o", "first.txt", "-o", "report.txt", "f.bin"},
     consoleOfOneFile("f.bin", ""), "report.txt", line("1.99218", "f.bin")},
    {"DirectoryMissingLineGoesToTheConsole", {{"f.bin", EQUAL}},
     {"-o", P("nodir/report.txt"), "f.bin"},
     consoleOfOneFile("f.bin", line("1.99218", "f.bin")), "nodir/report.txt", std::nullopt,
     reportFileProblemLine(P("nodir/report.txt"), NO_SUCH_PATH)},
    {"DirectoryMissingDataOnly", {{"f.bin", EQUAL}}, {"-d", "-o", P("nodir/report.txt"), "f.bin"},
     "1.99218|f.bin\r\n", "nodir/report.txt", std::nullopt,
     reportFileProblemLine(P("nodir/report.txt"), NO_SUCH_PATH)},
    {"ReportFileIsADirectory", {{"f.bin", EQUAL}, {"out/", ""}}, {"-o", "out", "f.bin"},
     consoleOfOneFile("f.bin", line("1.99218", "f.bin")), "", std::nullopt,
     reportFileProblemLine("out", IS_A_DIRECTORY)},
};

INSTANTIATE_TEST_SUITE_P(ReportFile, SingleFileRun, testing::ValuesIn(kReportFile),
                         caseName<RunCase>);

// The one entry is the first one counted, so no cap can hide it.
const RunCase kMaxLines[] = {
    {"Zero", {{"f.bin", EQUAL}}, {"-n", "0", "f.bin"},
     consoleOfOneFile("f.bin", line("1.99218", "f.bin"))},
    {"One", {{"f.bin", EQUAL}}, {"-n", "1", "f.bin"},
     consoleOfOneFile("f.bin", line("1.99218", "f.bin"))},
    {"NegativeAfterBlank", {{"f.bin", EQUAL}}, {"-n", " -3", "f.bin"},
     consoleOfOneFile("f.bin", line("1.99218", "f.bin"))},
    {"NegativeByWrapAround", {{"f.bin", EQUAL}}, {"-n", "$FFFFFFFFFFFFFFFF", "f.bin"},
     consoleOfOneFile("f.bin", line("1.99218", "f.bin"))},
    {"OneWithAnEmptyFileShowsNothing", {{"empty.bin", ""}}, {"-n", "1", "empty.bin"},
     consoleOfOneFile("empty.bin", "")},
};

INSTANTIATE_TEST_SUITE_P(MaxLines, SingleFileRun, testing::ValuesIn(kMaxLines),
                         caseName<RunCase>);

// A single file is measured and reported whatever the selection options say,
// and never gets an immediate line.
const std::string EXECUTABLE = "MZ" + std::string(30, '\x90');

const RunCase kSelectionIgnored[] = {
    {"SuffixNotInIncludeList", {{"f.txt", EQUAL}}, {"-s", "exe,dll", "f.txt"},
     consoleOfOneFile("f.txt", line("1.99218", "f.txt"))},
    {"SuffixInExcludeList", {{"f.txt", EQUAL}}, {"-S", "TXT", "f.txt"},
     consoleOfOneFile("f.txt", line("1.99218", "f.txt"))},
    {"NoSignatureWithIncludeExecutables", {{"f.txt", EQUAL}}, {"-pe", "f.txt"},
     consoleOfOneFile("f.txt", line("1.99218", "f.txt"))},
    {"SignatureWithExcludeExecutables", {{"a.exe", EXECUTABLE}}, {"-PE", "a.exe"},
     consoleOfOneFile("a.exe", line(densityText(EXECUTABLE, false), "a.exe"))},
    {"DensityAboveTheLowerLimit", {{"f.txt", EQUAL}}, {"-l", "0.5", "f.txt"},
     consoleOfOneFile("f.txt", line("1.99218", "f.txt"))},
    {"DensityBelowThePrintLimit", {{"f.txt", EQUAL}}, {"-p", "5", "f.txt"},
     consoleOfOneFile("f.txt", line("1.99218", "f.txt"))},
    {"EveryOptionAtOnce", {{"f.txt", EQUAL}},
     {"-r", "-s", "dll", "-S", "txt", "-pe", "-PE", "-l", "1", "-p", "+Infinity", "f.txt"},
     consoleOfOneFile("f.txt", line("1.99218", "f.txt"))},
    {"DataOnlyPrintLimit", {{"f.txt", EQUAL}}, {"-d", "-p", "5", "f.txt"},
     "1.99218|f.txt\r\n"},
};

INSTANTIATE_TEST_SUITE_P(SelectionIgnored, SingleFileRun, testing::ValuesIn(kSelectionIgnored),
                         caseName<RunCase>);

// ---------------------------------------------------------------------------
// The progress text: a path of up to 70 bytes whole, a longer one as its
// first 10 bytes, "..." and its last 60. The report always has the whole path.

struct ProgressCase {
    std::string name;
    std::string path;
    std::string shown;
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class ProgressText : public testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressText, ShowsThePathOrItsEnds) {
    const ProgressCase& c = GetParam();
    TempTree tree;
    tree.file(c.path, EQUAL);

    RunResult result = run({P(c.path)}, tree.root);

    EXPECT_BYTES(consoleOfOneFile(P(c.shown), line("1.99218", P(c.path))), result.out);
    expectCleanExit(result);
}

// Paths whose bytes tell their position: "0123456789" repeated, "/" and a
// ".bin" suffix placed so that the cut points fall on known characters.
std::string numberedName(std::size_t length) {
    std::string name;
    for (std::size_t i = 0; name.size() + 4 < length; ++i) name += static_cast<char>('0' + i % 10);
    return name + ".bin";
}

const ProgressCase kProgressCases[] = {
    {"SeventyBytesWhole", numberedName(70), numberedName(70)},
    {"SeventyOneBytesCut", numberedName(71),
     // first 10: 0..9; last 60 begin at byte 11, which is "1"
     "0123456789...12345678901234567890123456789012345678901234567890123456.bin"},
    {"LongNestedPathCut", "directory/" + std::string(50, 'a') + "/" + std::string(60, 'b') + ".bin",
     "directory/..." + std::string(56, 'b') + ".bin"},
};

INSTANTIATE_TEST_SUITE_P(SingleFile, ProgressText, testing::ValuesIn(kProgressCases),
                         caseName<ProgressCase>);

TEST(ProgressText, CasesHaveTheLengthsTheyAreNamedFor) {
    EXPECT_EQ(70u, kProgressCases[0].path.size());
    EXPECT_EQ(71u, kProgressCases[1].path.size());
    EXPECT_EQ(73u, kProgressCases[1].shown.size());
    EXPECT_EQ(73u, kProgressCases[2].shown.size());
}

// ---------------------------------------------------------------------------
// Files around the 4096-byte file buffer and the 65535-byte read chunk, and a
// large one, against the density worked out in the test. The random bytes
// never take the value 255; it stands at every boundary position instead, so
// a byte lost or counted twice there moves the CHI density by about 2/256.

struct SizeCase {
    std::size_t size;
    bool chi;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << (c.chi ? "CHI " : "ABS ") << c.size << " bytes";
}

std::string sizeCaseName(const testing::TestParamInfo<SizeCase>& info) {
    return std::string(info.param.chi ? "Chi" : "Abs") + std::to_string(info.param.size);
}

std::string boundaryContent(std::size_t size) {
    std::mt19937 generator(static_cast<std::mt19937::result_type>(size));
    std::uniform_int_distribution<int> value(0, 254);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(value(generator));
    const std::size_t boundaries[] = {0, 4094, 4095, 4096, 65534, 65535, 65536, size - 1};
    for (std::size_t at : boundaries) {
        if (at < size) bytes[at] = '\xFF';
    }
    return bytes;
}

class ChunkBoundaries : public testing::TestWithParam<SizeCase> {};

TEST_P(ChunkBoundaries, MatchesTheDensityWorkedOutHere) {
    const SizeCase& c = GetParam();
    const std::string content = boundaryContent(c.size);
    TempTree tree;
    tree.file("f.bin", content);
    std::vector<std::string> args = {"-d", "f.bin"};
    if (c.chi) args = {"-d", "-m", "chi", "f.bin"};

    RunResult result = run(args, tree.root);

    EXPECT_BYTES(densityText(content, c.chi) + "|f.bin\r\n", result.out);
    expectCleanExit(result);
}

std::vector<SizeCase> sizeCases() {
    std::vector<SizeCase> cases;
    for (std::size_t size : {4095u, 4096u, 4097u, 65535u, 65536u, 65537u, 300007u}) {
        cases.push_back({size, false});
        cases.push_back({size, true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(SingleFile, ChunkBoundaries, testing::ValuesIn(sizeCases()),
                         sizeCaseName);

// The check above is only as good as its content: a byte lost at a boundary
// must change the expected text.
TEST(ChunkBoundaries, LosingOneBoundaryByteChangesTheText) {
    for (std::size_t size : {4097u, 65537u, 300007u}) {
        SCOPED_TRACE(size);
        const std::string content = boundaryContent(size);
        std::string lost = content;
        lost[65535 < size ? 65535 : 4096] = '\0';
        EXPECT_NE(densityText(content, true), densityText(lost, true));
    }
}

// ---------------------------------------------------------------------------
// A file the user may not read: "!!ERROR!!" with -a, no line without it. Run
// as a user whom permission bits stop (not root).

struct UnreadableCase {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    mode_t mode;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableFile : public testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableFile, IsAnErrorEntry) {
    SKIP_UNLESS_PERMISSIONS_APPLY();
    const UnreadableCase& c = GetParam();
    TempTree tree;
    tree.file("locked.bin", EQUAL);
    ASSERT_EQ(0, chmod(tree.path("locked.bin").c_str(), c.mode));

    RunOptions asNobody;
    asNobody.unprivileged = true;
    RunResult result = run(c.args, tree.root, asNobody);

    EXPECT_BYTES(c.out, result.out);
    const bool unreadable = (c.mode & 0444) == 0;
    EXPECT_BYTES(unreadable ? problemLine("locked.bin", PERMISSION_DENIED) : "", result.err);
    EXPECT_EQ(unreadable ? 1 : 0, result.status);
}

const UnreadableCase kUnreadableCases[] = {
    {"ShowAll", {"-a", "locked.bin"},
     consoleOfOneFile("locked.bin", "!!ERROR!! | locked.bin\r\n"), 0000},
    {"WithoutShowAll", {"locked.bin"}, consoleOfOneFile("locked.bin", ""), 0000},
    {"DataOnlyShowAll", {"-d", "-a", "locked.bin"}, "!!ERROR!!|locked.bin\r\n", 0000},
    {"DataOnly", {"-d", "locked.bin"}, "", 0000},
    {"ErrorCountsForMaxLines", {"-n", "1", "locked.bin"}, consoleOfOneFile("locked.bin", ""),
     0000},
    // The same unprivileged run measures a file it may read.
    {"ReadableControl", {"-a", "locked.bin"},
     consoleOfOneFile("locked.bin", line("1.99218", "locked.bin")), 0644},
};

INSTANTIATE_TEST_SUITE_P(SingleFile, UnreadableFile, testing::ValuesIn(kUnreadableCases),
                         caseName<UnreadableCase>);

}  // namespace
