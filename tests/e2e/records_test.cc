// The records for scripts: --json (JSON Lines, read back here with a JSON
// parser of the tests' own), -0 and --found-status, on real trees, held
// against the text report of the same tree.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/records.h"

namespace {

using namespace e2e;
using nlohmann::json;

// The records, each line JSON, the last ended, and no CR anywhere.
std::vector<json> checkedRecordsOf(const std::string& out) {
    // recordsOf() alone would miss both faults: getline takes a last line with no newline as a
    // whole one, and to a JSON parser a CR at the end of a line is only white space. Empty output
    // passes, as it has no last line to end.
    EXPECT_TRUE(out.empty() || out.back() == '\n');
    EXPECT_EQ(std::string::npos, out.find('\r'));
    return recordsOf(out);
}

// Reads in binary, so that no byte is translated. A path that cannot be opened gives an empty
// string, not a failure.
std::string wholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The density as the text report prints it: seven characters, cut and not rounded. 0.123456 is
// printed as "0.1234560000" and gives "0.12345"; 1 gives "1.00000". The buffer holds even the
// largest double, which has 309 digits before the point.
std::string figureOf(double density) {
    char text[400];
    std::snprintf(text, sizeof text, "%.10f", density);
    return std::string(text, 7);
}

// One file name as it is on disk and as the report is to show it. The table's "shown" still goes
// through shownName() before it is compared.
struct Named {
    std::string name;   // on disk, below "t/"
    std::string shown;  // in the text report (on Linux)
    bool linuxOnly;     // a name Windows cannot hold
};

// Names a script must get back byte for byte, though the text report shows
// them with "?"; and two names that code page 1252 shows alike.
const Named NAMES[] = {
    {"control\x01" "byte", "control?byte", true},
    {"not\xff" "utf8", "not?utf8", true},
    {"quote\"d", "quote\"d", true},
    {"back\\slash", "back\\slash", true},
    {"new\nline", "new?line", true},
    {"alpha\xce\xb1.bin", "alpha\xce\xb1.bin", false},
    {"alpha\xce\xb2.bin", "alpha\xce\xb2.bin", false},
    {"plain.txt", "plain.txt", false},
};

class Records : public testing::Test {
protected:
    void SetUp() override {
        int seed = 1;
        // The seed sets both length and content, so no two files are alike: 800 bytes for seed 1,
        // 1500 for seed 2, up to 5700 for the eighth. It moves on only for files really made, so
        // under Wine the three names left get 800, 1500 and 2200 bytes.
        for (const Named& named : NAMES) {
            if (named.linuxOnly && underWine()) continue;
            tree.file("t/" + named.name, randomBytes(100 + 700 * seed, seed));
            ++seed;
        }
        // The one file without a density; the test against the text report needs it to reach its
        // **EMPTY** branch.
        tree.file("t/sub/empty", "");
        tree.file("t/sub/text.txt", std::string(3000, 'x'));
    }
    TempTree tree;
};

TEST_F(Records, AgreeWithTheTextReportLineByLine) {
    for (const char* mode : {"abs", "chi"}) {
        SCOPED_TRACE(mode);
        // The report goes beside "t", not into it, so the run with --json walks the same tree.
        const RunResult text = run({"-r", "-a", "-m", mode, "-o", "report.txt", "t"}, tree.root);
        const RunResult records = run({"-r", "-a", "-m", mode, "--json", "t"}, tree.root);
        expectCleanExit(records);
        // getline removes the "\n" but leaves the "\r" of each report line, which is why the
        // expected line below ends in "\r".
        std::istringstream lines(tree.read("report.txt"));
        const std::vector<json> files = filesOf(checkedRecordsOf(records.out));
        std::size_t index = 0;
        for (std::string line; std::getline(lines, line); ++index) {
            // Stops the test before files[index] reads past the end, when the report has more
            // lines than there are file records.
            ASSERT_LT(index, files.size());
            const json& file = files[index];
            const std::string path = pathOf(file["path"]);
            // The record gives the raw name, from which the table finds the form the report shows.
            // Paths outside the table, those under t/sub, are passed to shownName() as they are.
            const auto named = std::find_if(std::begin(NAMES), std::end(NAMES), [&](const Named& n) {
                return path == platformPath("t/" + n.name);
            });
            const std::string shownPath =
                named != std::end(NAMES) ? platformPath("t/") + shownName(named->shown)
                                         : shownName(path);
            std::string figure;
            if (file["status"] == "ok") {
                // "density" repeats the figure of the mode asked for, so it must equal the
                // record's "abs" in the first round and its "chi" in the second.
                const double density = file["density"];
                EXPECT_EQ(density, file[mode].get<double>());
                figure = "(" + figureOf(density) + ")";
            } else {
                EXPECT_EQ("empty", file["status"]);
                EXPECT_TRUE(file["density"].is_null());
                figure = "**EMPTY**";
            }
            EXPECT_BYTES(figure + " | " + shownPath + "\r", line);
        }
        // The loop leaves the number of report lines in index, so this catches file records that
        // have no line in the report.
        EXPECT_EQ(index, files.size());
        // The summary comes last and its "files" counts the empty file too, since -a lists it.
        const json summary = checkedRecordsOf(records.out).back();
        EXPECT_EQ("summary", summary["type"]);
        EXPECT_EQ(files.size(), summary["data"]["files"].get<std::size_t>());
    }
}

// Names that are no UTF-8, or that the code page shows alike, come back
// whole: as text, or as their raw bytes in base64.
TEST_F(Records, EveryNameComesBackWhole) {
    const RunResult result = run({"-r", "--json", "t"}, tree.root);
    expectCleanExit(result);
    std::vector<std::string> paths;
    for (const json& file : filesOf(checkedRecordsOf(result.out))) {
        paths.push_back(pathOf(file["path"]));
        // The byte 0xFF occurs in no UTF-8 text, and only one name of the table holds it. The
        // comparison works both ways: that name must come as "bytes", and each other one, the two
        // alphas included, must not.
        EXPECT_EQ(file["path"].contains("bytes"), paths.back().find('\xff') != std::string::npos);
    }
    for (const Named& named : NAMES) {
        if (named.linuxOnly && underWine()) continue;
        // Exactly one: a lost name would give 0, and a name written in place of its look-alike
        // would give 0 for one and 2 for the other.
        EXPECT_EQ(1, std::count(paths.begin(), paths.end(), platformPath("t/" + named.name)))
            << visible(named.name);
    }
}

TEST_F(Records, TheSameBytesForEveryNumberOfThreads) {
    // Sizes run from 0 (i = 0, an empty file) to 4995 (i = 135) and begin again at 32 (i = 136);
    // no two of the 300 are equal. The files are spread over seven directories.
    for (int i = 0; i < 300; ++i) {
        tree.file("t/many/d" + std::to_string(i % 7) + "/f" + std::to_string(i),
                  randomBytes(static_cast<std::size_t>(i * 37 % 5000), 1000 + i));
    }
    const RunResult one = run({"-r", "-a", "--json", "-j", "1", "t"}, tree.root);
    expectCleanExit(one);
    for (const char* threads : {"2", "15"}) {
        EXPECT_BYTES(one.out, run({"-r", "-a", "--json", "-j", threads, "t"}, tree.root).out);
    }
}

TEST(RecordVerdicts, RandomUniformStructuredAndTooShort) {
    TempTree tree;
    std::string counter;
    // 65536 bytes in which each value occurs exactly 256 times: counts more even than random bytes
    // would give, hence "uniform" and not "random".
    for (int i = 0; i < 256 * 256; ++i) counter.push_back(static_cast<char>(i & 0xFF));
    std::string prose;
    while (prose.size() < 20000) prose += "The quick brown fox jumps over the lazy dog. ";
    struct Case {
        std::string name;
        std::string content;
        const char* verdict;  // nullptr: null
    };
    // 1280 and 1279 bytes stand on the two sides of the shortest length that gets a verdict; 1280
    // is five bytes for each of the 256 values on average.
    const std::vector<Case> cases = {
        {"random1280", randomBytes(1280, 11), "random"},
        {"random4k", randomBytes(4096, 12), "random"},
        {"random64k", randomBytes(65536, 13), "random"},
        {"random1m", randomBytes(1 << 20, 14), "random"},
        {"counter", counter, "uniform"},
        {"prose.txt", prose, "structured"},
        {"program", wholeFile(binary()), "structured"},
        {"short", randomBytes(1279, 15), nullptr},
    };
    for (const Case& c : cases) tree.file("v/" + c.name, c.content);
    const RunResult result = run({"--json", "v"}, tree.root);
    expectCleanExit(result);
    const std::vector<json> files = filesOf(checkedRecordsOf(result.out));
    ASSERT_EQ(cases.size(), files.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Looked up by path, so the test does not depend on the order in which the records are
        // written.
        const auto file = std::find_if(files.begin(), files.end(), [&](const json& f) {
            return pathOf(f["path"]) == platformPath("v/" + c.name);
        });
        ASSERT_NE(file, files.end());
        if (c.verdict) {
            EXPECT_EQ(c.verdict, (*file)["verdict"]);
        } else {
            EXPECT_TRUE((*file)["verdict"].is_null());
        }
        EXPECT_EQ(c.content.size(), (*file)["size"].get<std::size_t>());
        const double entropy = (*file)["entropy"];
        // Both ends are allowed: a file of one value has no entropy, and the equal counts of
        // "counter" give log2(256) = 8 bits per byte.
        EXPECT_TRUE(entropy >= 0.0 && entropy <= 8.0);
    }
}

TEST(RecordErrors, ProblemsOfNoListedFileAreErrorRecords) {
    TempTree tree;
    const RunResult missing = run({"--json", "nowhere"}, tree.root);
    EXPECT_EQ(1, missing.status);
    EXPECT_EQ(problemLine("nowhere", NO_SUCH_FILE), missing.err);
    const std::vector<json> records = checkedRecordsOf(missing.out);
    // The run still writes a complete stream around the problem: begin, error, summary.
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ("begin", records[0]["type"]);
    EXPECT_EQ((json{{"seq", 0},
                    {"path", {{"text", "nowhere"}}},
                    {"reason", underWine() ? NO_SUCH_FILE.windows : NO_SUCH_FILE.linux}}),
              records[1]["data"]);
    // "errors" stays 0, because the problem belongs to no listed file; the error record and the
    // exit status of 1 alone tell of it.
    EXPECT_EQ((json{{"files", 0}, {"ok", 0}, {"empty", 0}, {"errors", 0}, {"bytes", 0}}),
              records[2]["data"]);
}

TEST(RecordErrors, AnUnreadableFileIsAnErrorRecordOrWithDashAAFileRecord) {
    SKIP_UNDER_WINE("Wine hides a dangling link from Windows programs");
    TempTree tree;
    tree.file("d/a", "abc");
    tree.link("d/gone", "nowhere");
    // Exit status and error line are the same both ways. With -a the link becomes a file record
    // after d/a and the summary counts it; without -a it is an error record that comes before the
    // files.
    for (bool showAll : {false, true}) {
        SCOPED_TRACE(showAll);
        std::vector<std::string> args = {"--json", "d"};
        if (showAll) args.insert(args.begin(), "-a");
        const RunResult result = run(args, tree.root);
        EXPECT_EQ(1, result.status);
        EXPECT_EQ(problemLine("d/gone", NO_SUCH_FILE), result.err);
        const std::vector<json> records = checkedRecordsOf(result.out);
        std::vector<std::string> types;
        for (const json& record : records) types.push_back(record["type"]);
        if (showAll) {
            EXPECT_EQ((std::vector<std::string>{"begin", "file", "file", "summary"}), types);
            EXPECT_EQ("error", records[2]["data"]["status"]);
            EXPECT_EQ("No such file or directory", records[2]["data"]["error"]);
            EXPECT_EQ(1, records[3]["data"]["errors"]);
        } else {
            EXPECT_EQ((std::vector<std::string>{"begin", "error", "file", "summary"}), types);
            EXPECT_EQ("d/gone", records[1]["data"]["path"]["text"]);
        }
    }
}

TEST(RecordOutput, IntoTheOutputFileAndNothingOnTheStandardOutput) {
    TempTree tree;
    tree.file("d/a", "abc");
    const RunResult result = run({"--json", "-o", "out.jsonl", "d"}, tree.root);
    expectCleanExit(result);
    EXPECT_EQ("", result.out);
    const std::vector<json> records = checkedRecordsOf(tree.read("out.jsonl"));
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(platformPath("d/a"), pathOf(records[1]["data"]["path"]));
}

TEST_F(Records, PrintZeroListsTheReportsPathsRawAndNulEnded) {
    const RunResult paths = run({"-r", "-0", "t"}, tree.root);
    expectCleanExit(paths);
    std::string expected;
    for (const json& file : filesOf(checkedRecordsOf(run({"-r", "--json", "t"}, tree.root).out))) {
        // Adding the character '\0' appends a real NUL; the literal "\0" would append nothing.
        expected += pathOf(file["path"]) + '\0';
    }
    EXPECT_BYTES(expected, paths.out);
    // -n and -l choose the paths as they choose the report's lines.
    const RunResult capped = run({"-r", "--print0", "-n", "2", "t"}, tree.root);
    // Each path ends in one NUL, so two NULs mean two paths, even where a name holds a newline.
    EXPECT_EQ(2, std::count(capped.out.begin(), capped.out.end(), '\0'));
}

struct FoundCase {
    const char* name;
    std::vector<std::string> args;  // before the target "f"
    // Only "random", "text", "counter" and "gone" make an entry in "f"; another name would be
    // passed over without a word.
    std::vector<const char*> files;
    int status;
};

class FoundStatus : public testing::TestWithParam<FoundCase> {};

TEST_P(FoundStatus, ThreeWhenAListedFileIsAFind) {
    const FoundCase& c = GetParam();
    // The string_view makes the search compare the text of the names and not their addresses.
    if (std::find(c.files.begin(), c.files.end(), std::string_view("gone")) != c.files.end()) {
        SKIP_UNDER_WINE("Wine hides a dangling link from Windows programs");
    }
    TempTree tree;
    std::string counter;
    // Each value occurs 16 times: perfectly even, so no find by itself, but below a limit given
    // with -l.
    for (int i = 0; i < 4096; ++i) counter.push_back(static_cast<char>(i & 0xFF));
    tree.dir("f");
    for (std::string_view file : c.files) {
        if (file == "random") tree.file("f/random", randomBytes(8192, 4));
        if (file == "text") tree.file("f/text", std::string(8192, 'x'));
        if (file == "counter") tree.file("f/counter", counter);
        if (file == "gone") tree.link("f/gone", "nowhere");
    }
    std::vector<std::string> args = c.args;
    args.push_back("f");
    EXPECT_EQ(c.status, run(args, tree.root).status);
}

// The statuses in order of rank: a usage error (2) wins over a find (3), a find over an unreadable
// file (1). In notListedBeyondTheCap the even counts of "counter" give the lowest CHI, so it takes
// the one line of -n 1 and the random file, not listed, does not count.
const FoundCase FOUND_CASES[] = {
    {"randomFile", {"--found-status", "-d"}, {"random", "text"}, 3},
    {"randomFileInTheRecords", {"--found-status", "--json"}, {"random"}, 3},
    {"nothingFound", {"--found-status", "-d"}, {"text", "counter"}, 0},
    {"belowTheLowerLimit", {"--found-status", "-d", "-l", "0.1"}, {"counter", "text"}, 3},
    {"notAskedFor", {"-d"}, {"random"}, 0},
    {"foundAndAnUnreadableFile", {"--found-status", "-d"}, {"random", "gone"}, 3},
    {"onlyAnUnreadableFile", {"--found-status", "-d"}, {"text", "gone"}, 1},
    {"notListedBeyondTheCap", {"--found-status", "-d", "-m", "chi", "-n", "1"}, {"random", "counter"}, 0},
    {"aUsageErrorWins", {"--found-status", "--json", "-d"}, {"random"}, 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, FoundStatus, testing::ValuesIn(FOUND_CASES),
                         caseName<FoundCase>);

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

class RecordUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(RecordUsage, IsOneProblemLineAndExitStatusTwo) {
    TempTree tree;
    tree.file("d/a", "abc");
    const UsageCase& c = GetParam();
    const RunResult result = run(c.args, tree.root);
    EXPECT_EQ(2, result.status);
    EXPECT_EQ(errorLine(c.message), result.err);
    // -d, once read, keeps the final empty line away.
    const bool dataOnly = std::find(c.args.begin(), c.args.end(), "-d") != c.args.end();
    // The test looks for -d anywhere among the arguments. That holds for these cases, where -d is
    // read before the error is found; a case that fails before its -d would still print the empty
    // line.
    EXPECT_BYTES(helpScreen() + (dataOnly ? "" : "\r\n"), result.out);
}

// Either order of --json and -d gives the same message, which names --json. A value that is not
// allowed is repeated as typed, and --jsonl is not taken for --json.
const UsageCase USAGE_CASES[] = {
    {"jsonWithDataOnly", {"--json", "-d", "d"}, "--json: cannot be used with -d"},
    {"dataOnlyBeforeJson", {"-d", "--json", "d"}, "--json: cannot be used with -d"},
    {"jsonWithPrintZero", {"-0", "--json", "d"}, "--json: cannot be used with -0"},
    {"jsonWithAValue", {"--json=1", "d"}, "--json=1: the option takes no value"},
    {"printZeroWithAValue", {"--print0=yes", "d"}, "--print0=yes: the option takes no value"},
    {"foundStatusWithAValue", {"--found-status=3", "d"}, "--found-status=3: the option takes no value"},
    {"unknownLongOption", {"--jsonl", "d"}, "--jsonl: unknown option"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RecordUsage, testing::ValuesIn(USAGE_CASES),
                         caseName<UsageCase>);

}  // namespace
