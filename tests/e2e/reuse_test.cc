// --reuse: an earlier --json report as the cache of a run over the same
// tree. What a run of --reuse writes is held against a full run of the same
// tree, byte for byte; the change records against what the test changed;
// and a report that cannot stand in for the tree is refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/records.h"

namespace {

using namespace e2e;
using nlohmann::json;

std::string text(std::size_t count, char c) { return std::string(count, c); }

std::string wholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The lines of `out` that are no change records, and those that are.
std::string withoutChanges(const std::string& out) {
    std::string kept;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("{\"type\":\"change\"") != 0) kept += line + "\n";
    }
    return kept;
}

// path -> change word, and for a rename the old path.
std::map<std::string, std::string> changesOf(const std::string& out) {
    std::map<std::string, std::string> changes;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const json record = json::parse(line);
        if (record["type"] != "change") continue;
        const json& data = record["data"];
        std::string word = data["change"];
        if (word == "renamed") word += " from " + data["was"]["path"]["text"].get<std::string>();
        changes[data["path"]["text"]] = word;
    }
    return changes;
}

// Replaces the "abs" of the record of `path` in the report `report` by
// `abs`: a run that shows it took the record instead of reading the file.
void forgeAbs(const std::string& report, const std::string& path, const std::string& abs) {
    std::string bytes = wholeFile(report);
    const std::size_t record = bytes.find("{\"text\":\"" + path + "\"}");
    ASSERT_NE(std::string::npos, record);
    const std::size_t start = bytes.find("\"abs\":", record) + 6;
    const std::size_t end = bytes.find(',', start);
    bytes.replace(start, end - start, abs);
    writeFile(report, bytes);
}

class Reuse : public testing::Test {
protected:
    void SetUp() override {
        tree.file("t/random.bin", randomBytes(6000, 1));
        tree.file("t/text.txt", text(5000, 'a') + text(3000, 'b'));
        tree.file("t/same-size.txt", text(4000, 'c'));
        tree.file("t/grows.txt", text(2000, 'd'));
        tree.file("t/touched.bin", randomBytes(3000, 2));
        tree.file("t/sub/moves.bin", randomBytes(7000, 3));
        tree.file("t/sub/goes.txt", text(1500, 'e'));
        tree.file("t/sub/empty", "");
    }
    std::string at(const std::string& relative) const { return tree.path(relative); }
    TempTree tree;
};

TEST_F(Reuse, GivesTheBytesOfAFullRunAndTellsEveryChange) {
    SKIP_UNDER_WINE("renames and times set from Linux");
    RunResult old = run({"-r", "-a", "--json", "-o", "old.jsonl", "t"}, tree.root);
    expectCleanExit(old);
    // Content of one size (text turned random), a size, only the times, a
    // rename, a removal and a new file.
    writeFile(at("t/same-size.txt"), randomBytes(4000, 4));
    writeFile(at("t/grows.txt"), text(2500, 'd'));
    struct timespec times[2] = {{1'000'000'000, 5}, {1'000'000'000, 5}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, at("t/touched.bin").c_str(), times, 0));
    ASSERT_EQ(0, std::rename(at("t/sub/moves.bin").c_str(), at("t/sub/moved.bin").c_str()));
    ASSERT_EQ(0, std::remove(at("t/sub/goes.txt").c_str()));
    tree.file("t/new.txt", text(900, 'f'));

    for (const std::string j : {"1", "4"}) {
        SCOPED_TRACE("-j " + j);
        const RunResult full = run({"-j", j, "-r", "-a", "--json", "t"}, tree.root);
        const RunResult reused =
            run({"-j", j, "-r", "-a", "--json", "--reuse", "old.jsonl", "t"}, tree.root);
        expectCleanExit(full);
        expectCleanExit(reused);
        EXPECT_EQ(full.out, withoutChanges(reused.out));
        EXPECT_EQ((std::map<std::string, std::string>{
                      {"t/same-size.txt", "turned-random"},
                      {"t/grows.txt", "changed"},
                      {"t/touched.bin", "changed"},
                      {"t/sub/moved.bin", "renamed from t/sub/moves.bin"},
                      {"t/sub/goes.txt", "gone"},
                      {"t/new.txt", "new"}}),
                  changesOf(reused.out));
        // The change records stand after the file records, before the summary.
        EXPECT_EQ(reused.out.rfind("{\"type\":\"summary\""),
                  reused.out.rfind("{\"type\":\"change\"") +
                      reused.out.substr(reused.out.rfind("{\"type\":\"change\"")).find('\n') + 1);
    }
    // The text report and the page are those of a full run, on the console
    // and in files.
    const RunResult fullText = run({"-r", "-a", "--html", "full.html", "t"}, tree.root);
    const RunResult reusedText =
        run({"-r", "-a", "--html", "reused.html", "--reuse", "old.jsonl", "t"}, tree.root);
    EXPECT_BYTES(fullText.out, reusedText.out);
    EXPECT_EQ(wholeFile(at("full.html")), wholeFile(at("reused.html")));
    const RunResult fullFile = run({"-r", "-a", "-d", "-o", "full.txt", "t"}, tree.root);
    const RunResult reusedFile =
        run({"-r", "-a", "-d", "-o", "reused.txt", "--reuse", "old.jsonl", "t"}, tree.root);
    EXPECT_EQ(wholeFile(at("full.txt")), wholeFile(at("reused.txt")));
}

// Every file here was changed minutes before the report was made at most,
// so none of its records is trusted, though each tells the file's identity
// as it still is (the in-memory host's tests, cli/reuse_test.cc, set the
// clock for the records that are).
TEST_F(Reuse, ReadsAgainAFileWhoseTimesWereNotSettled) {
    SKIP_UNDER_WINE("the records forged by their Linux paths");
    RunResult old = run({"-r", "--json", "-o", "old.jsonl", "t"}, tree.root);
    expectCleanExit(old);
    EXPECT_EQ(std::string::npos, tree.read("old.jsonl").find("\"settled\":true"));
    forgeAbs(at("old.jsonl"), "t/text.txt", "0.5");
    const RunResult reused = run({"-r", "-d", "--reuse", "old.jsonl", "t"}, tree.root);
    expectCleanExit(reused);
    EXPECT_NE(std::string::npos, reused.out.find("1.98437|t/text.txt\r\n")) << visible(reused.out);
}

TEST_F(Reuse, ChangesOnlyTellsTheChangesAndATurnedRandomFileIsAFind) {
    SKIP_UNDER_WINE("renames set from Linux");
    // A compressed file whose bytes turn random: its verdict was random
    // already, its class turns from compressed to unexplained.
    tree.file("t/packed.bin", randomBytes(20000, 6));
    ASSERT_EQ(0, std::system(("gzip -c '" + at("t/packed.bin") + "' > '" + at("t/packed.gz") + "'").c_str()));
    expectCleanExit(run({"-r", "--json", "-o", "old.jsonl", "t"}, tree.root));
    EXPECT_NE(std::string::npos, tree.read("old.jsonl").find("\"class\":\"compressed\""));
    const RunResult none =
        run({"-r", "-d", "--changes-only", "--found-status", "--reuse", "old.jsonl", "t"},
            tree.root);
    expectCleanExit(none);
    EXPECT_EQ("", none.out);
    writeFile(at("t/text.txt"), randomBytes(8000, 5));
    ASSERT_EQ(0, std::rename(at("t/sub/moves.bin").c_str(), at("t/moved.bin").c_str()));
    writeFile(at("t/packed.gz"), randomBytes(tree.read("t/packed.gz").size(), 7));
    const RunResult lines =
        run({"-r", "-d", "--changes-only", "--found-status", "--reuse", "old.jsonl", "t"},
            tree.root);
    EXPECT_EQ(3, lines.status);
    // In walk order, which is the directory's.
    EXPECT_EQ(3u, static_cast<std::size_t>(std::count(lines.out.begin(), lines.out.end(), '\n')));
    EXPECT_NE(std::string::npos, lines.out.find("turned-random|t/text.txt\r\n")) << visible(lines.out);
    EXPECT_NE(std::string::npos, lines.out.find("turned-random|t/packed.gz\r\n")) << visible(lines.out);
    EXPECT_NE(std::string::npos, lines.out.find("renamed|t/moved.bin (was t/sub/moves.bin)\r\n"))
        << visible(lines.out);
    const RunResult records =
        run({"-r", "--json", "--changes-only", "--reuse", "old.jsonl", "t"}, tree.root);
    expectCleanExit(records);
    EXPECT_EQ(5u, static_cast<std::size_t>(std::count(records.out.begin(), records.out.end(), '\n')))
        << records.out;
    EXPECT_NE(std::string::npos, records.out.find("\"change\":\"turned-random\",\"was\":{\"path\":{\"text\":\"t/packed.gz\"}"))
        << records.out;
    // Such a report lists no files, so it stands in for none.
    writeFile(at("changes.jsonl"), records.out);
    const RunResult refused = run({"-r", "--json", "--reuse", "changes.jsonl", "t"}, tree.root);
    EXPECT_EQ(2, refused.status);
    EXPECT_EQ(errorLine("changes.jsonl: line 1: a report of the changes alone (--changes-only) "
                        "lists no files; it cannot be reused (--reuse)"),
              refused.err);
}

struct Refusal {
    std::string name;
    std::vector<std::string> options;  // of the second run, before -o and the target
    std::string damage;                 // what is done to the report: see damage()
    std::string error;                  // after "varnock: old.jsonl: "
};

// Damages the report: "cut" drops its last line, "byte" its last byte,
// "garbage" puts a broken line in third place, "second" a second record
// of the first file, "begin" keeps only the begin record, "twice" puts the
// whole report after itself.
void damage(const std::string& path, const std::string& how) {
    std::string bytes = wholeFile(path);
    const std::size_t secondLine = bytes.find('\n') + 1;
    const std::size_t thirdLine = bytes.find('\n', secondLine) + 1;
    if (how == "cut") bytes.erase(bytes.rfind('\n', bytes.size() - 2) + 1);
    if (how == "byte") bytes.pop_back();
    if (how == "garbage") bytes.insert(thirdLine, "{\"type\":\"file\",\"data\":{\"path\":\n");
    if (how == "second") bytes.insert(thirdLine, bytes.substr(secondLine, thirdLine - secondLine));
    if (how == "begin") bytes.erase(secondLine);
    if (how == "twice") bytes += bytes;
    writeFile(path, bytes);
}

const Refusal REFUSALS[] = {
    {"OtherTarget", {"-r", "--json"}, "target", "line 1: a report of another target"},
    {"OtherMode", {"-r", "--json", "-m", "chi"}, "",
     "line 1: a report made with other settings (-m, -r, -s, -S, -pe, -PE, -l, -n, -a, --from-list)"},
    {"OtherSelection", {"-r", "--json", "-s", "txt"}, "",
     "line 1: a report made with other settings (-m, -r, -s, -S, -pe, -PE, -l, -n, -a, --from-list)"},
    {"NotRecursive", {"--json"}, "",
     "line 1: a report made with other settings (-m, -r, -s, -S, -pe, -PE, -l, -n, -a, --from-list)"},
    {"CutShort", {"-r", "--json"}, "cut", "line 3: the report is cut short (no summary record)"},
    {"LastByteGone", {"-r", "--json"}, "byte", "line 4: the report is cut short (no line end)"},
    {"BadLine", {"-r", "--json"}, "garbage", "line 3: the line is not a record of varnock's"},
    {"SecondRecord", {"-r", "--json"}, "second", "line 3: a second record of one file"},
    {"BeginAlone", {"-r", "--json"}, "begin", "line 1: the report is cut short (no summary record)"},
    {"TwiceOver", {"-r", "--json"}, "twice", "line 5: a second begin record"},
    {"Missing", {"-r", "--json"}, "missing",
     "cannot be reused (--reuse): No such file or directory"},
};

class Refused : public testing::TestWithParam<Refusal> {};

// Nothing is measured or written: the earlier report keeps its bytes, even
// as the -o file of the run, and no other file appears.
TEST_P(Refused, WithItsLineAndExitStatus2AndNothingWritten) {
    SKIP_UNDER_WINE("the reasons in Linux words");
    const Refusal& refusal = GetParam();
    TempTree tree;
    tree.file("t/a.txt", text(2000, 'a'));
    tree.file("t/sub/b.bin", randomBytes(3000, 1));
    tree.file("u/a.txt", text(2000, 'a'));
    expectCleanExit(run({"-r", "--json", "-o", "old.jsonl", "t"}, tree.root));
    if (refusal.damage == "missing") {
        ASSERT_EQ(0, std::remove(tree.path("old.jsonl").c_str()));
    } else if (!refusal.damage.empty() && refusal.damage != "target") {
        damage(tree.path("old.jsonl"), refusal.damage);
    }
    const std::string before = wholeFile(tree.path("old.jsonl"));
    std::vector<std::string> args = refusal.options;
    for (const char* more : {"--reuse", "old.jsonl", "-o", "old.jsonl"}) args.push_back(more);
    args.push_back(refusal.damage == "target" ? "u" : "t");
    const RunResult result = run(args, tree.root);
    EXPECT_EQ(2, result.status);
    EXPECT_EQ("", result.out);
    EXPECT_EQ(errorLine("old.jsonl: " + refusal.error +
                        (refusal.damage == "missing" ? "" : "; it cannot be reused (--reuse)")),
              result.err);
    EXPECT_EQ(before, wholeFile(tree.path("old.jsonl")));
    if (refusal.damage == "missing") {
        EXPECT_NE(0, ::access(tree.path("old.jsonl").c_str(), F_OK));
    }
}

INSTANTIATE_TEST_SUITE_P(Reuse, Refused, testing::ValuesIn(REFUSALS), caseName<Refusal>);

struct Misuse {
    std::string name;
    std::vector<std::string> args;
    std::string line;
};

const Misuse MISUSES[] = {
    {"ChangesOnlyAlone", {"--changes-only", "t"}, "--changes-only: needs --reuse"},
    {"WithProfile", {"--reuse", "r.jsonl", "--profile", "t"}, "--reuse: cannot be used with --profile"},
    {"WithRankBlock", {"--reuse", "r.jsonl", "--rank", "block", "t"},
     "--reuse: cannot be used with --rank block"},
    {"TextOverTheReport", {"--reuse", "r.jsonl", "-o", "r.jsonl", "t"},
     "-o: names the same file as --reuse, which only a --json report may replace"},
    {"PageOverTheReport", {"--reuse", "r.jsonl", "--html", "r.jsonl", "t"},
     "--html: names the same file as --reuse"},
    {"ChangesOnlyPaths", {"--reuse", "r.jsonl", "--changes-only", "-0", "t"},
     "--changes-only: cannot be used with -0"},
    {"WithAShard", {"--reuse", "r.jsonl", "--shard", "0/2", "t"}, "--reuse: cannot be used with --shard"},
};

class Misused : public testing::TestWithParam<Misuse> {};

TEST_P(Misused, IsAProblemOnTheCommandLine) {
    TempTree tree;
    tree.file("r.jsonl", "kept");
    const RunResult result = run(GetParam().args, tree.root);
    EXPECT_EQ(2, result.status);
    EXPECT_EQ(errorLine(GetParam().line), result.err);
    EXPECT_EQ("kept", tree.read("r.jsonl"));
}

INSTANTIATE_TEST_SUITE_P(Reuse, Misused, testing::ValuesIn(MISUSES), caseName<Misuse>);

}  // namespace
