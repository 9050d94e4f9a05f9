// Splitting a run: --shard I/N reads only the files of its shard, --merge
// puts the shards' --json reports together into the report of one run, byte
// for byte, and refuses what is not the N shards of one run; --from-list
// measures the files a list names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using namespace e2e;
using nlohmann::json;

// Runs the program over a tree once whole and once as shards, merges the shards' reports and
// compares the result with the whole run's. makeTree writes the tree, makeShards leaves one report
// per index under the names of shardNames, and --merge then takes those names, so the shards have
// to be made before a merge. The tests share no state: each has its own TempTree, and the runs
// work inside its root. The count is also written out as /4 in several arguments and expected
// messages, which have to change along with it.
constexpr int SHARDS = 4;

// A tree with ties (files of the same bytes, whose order is the walk's),
// empty files, a special file, suffixes to leave out, and directories deep
// enough for the walk to read ahead.
void makeTree(const TempTree& tree) {
    for (int d = 0; d < 6; ++d) {
        const std::string dir = "t/d" + std::to_string(d) + "/";
        for (int f = 0; f < 12; ++f) {
            // The argument stays within 1 to 200: d 5 and f 11 give 185 + 121 = 306, which becomes
            // 107. No two of these 72 files get the same one, so the ties come from the files
            // written below.
            tree.file(dir + "f" + std::to_string(f), distinctBytes((d * 37 + f * 11) % 200 + 1));
        }
        tree.file(dir + "same-a", distinctBytes(128));
        tree.file(dir + "same-b", distinctBytes(128));
        tree.file(dir + "empty", "");
        tree.file(dir + "skip.log", distinctBytes(99));
        tree.file(dir + "sub/deeper/g", distinctBytes(d + 50));
    }
    tree.file("t/top", distinctBytes(3));
    // A special file is recorded as one that cannot be read (with -a).
    if (!underWine()) ::mkfifo(tree.path("t/d2/fifo").c_str(), 0644);
}

// Takes the first list by value, so the settings a test passes again and again stay as they were.
std::vector<std::string> joined(std::vector<std::string> words, const std::vector<std::string>& more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

// The place of a name in the list is the index of its shard. The names are relative, so they hold
// for runs started in the tree's root.
std::vector<std::string> shardNames() {
    std::vector<std::string> names;
    for (int i = 0; i < SHARDS; ++i) names.push_back("shard-" + std::to_string(i) + ".jsonl");
    return names;
}

// The shards of `settings` over t, at `threads`.
void makeShards(const TempTree& tree, const std::vector<std::string>& settings, const char* threads) {
    for (int i = 0; i < SHARDS; ++i) {
        const std::string shard = std::to_string(i) + "/" + std::to_string(SHARDS);
        const RunResult made = run(joined(settings, {"-j", threads, "--shard", shard, "--json", "-o",
                                                     shardNames()[i], "t"}),
                                   tree.root);
        // Status 1 is let through because the FIFO of makeTree counts as a file that cannot be
        // read under -a. A failure here leaves only this function; the calling test runs on.
        ASSERT_TRUE(made.status == 0 || made.status == 1) << made.err;
    }
}

TEST(Shards, FourShardsMergedAreOneRunByteForByteInEveryForm) {
    TempTree tree;
    makeTree(tree);
    const std::vector<std::vector<std::string>> settingsCases = {
        {"-r"},
        {"-r", "-a", "-m", "chi", "-S", "log"},
        {"-r", "-a", "-n", "9", "-l", "1.9"},
    };
    for (const auto& settings : settingsCases) {
        for (const char* threads : {"1", "3", "8"}) {
            SCOPED_TRACE(testing::PrintToString(settings) + " -j " + threads);
            const RunResult wholeText =
                run(joined(settings, {"-j", threads, "-o", "whole.txt", "--html", "whole.html", "t"}),
                    tree.root);
            const RunResult wholeJson =
                run(joined(settings, {"-j", threads, "--json", "-o", "whole.jsonl", "t"}), tree.root);
            const RunResult wholeData = run(joined(settings, {"-j", threads, "-d", "t"}), tree.root);
            makeShards(tree, settings, threads);
            // The merge is given none of the settings: it has to take them from the reports
            // themselves.
            const RunResult mergedText =
                run(joined({"--merge", "-o", "merged.txt", "--html", "merged.html"}, shardNames()),
                    tree.root);
            const RunResult mergedJson =
                run(joined({"--merge", "--json", "-o", "merged.jsonl"}, shardNames()), tree.root);
            // The shards in any order, on the standard output.
            std::vector<std::string> reversed = shardNames();
            // The order of the arguments may not matter, since each report tells its own index in
            // its begin record.
            std::reverse(reversed.begin(), reversed.end());
            const RunResult mergedData = run(joined({"-d", "--merge"}, reversed), tree.root);
            // Compared with the whole run's status and not with 0, because the settings with -a
            // meet the FIFO.
            EXPECT_EQ(wholeText.status, mergedText.status) << mergedText.err;
            EXPECT_EQ(wholeJson.status, mergedJson.status) << mergedJson.err;
            EXPECT_EQ("", mergedText.err);
            EXPECT_BYTES(tree.read("whole.txt"), tree.read("merged.txt"));
            EXPECT_BYTES(tree.read("whole.html"), tree.read("merged.html"));
            EXPECT_BYTES(tree.read("whole.jsonl"), tree.read("merged.jsonl"));
            EXPECT_BYTES(wholeData.out, mergedData.out);
            // Two reports that were both nearly empty would compare equal too; the floor on the
            // size rules that out.
            EXPECT_GT(tree.read("whole.txt").size(), 150u);
        }
    }
}

// The shards' records keep each file's container, valid or not: the merged
// page and the lines of --show-class name it as the one run does.
TEST(Shards, TheMergeShowsTheContainersOfTheShardsRecords) {
    TempTree tree;
    makeTree(tree);
    tree.file("t/packed.bin", distinctBytes(200) + distinctBytes(200) + distinctBytes(200));
    // The first 60 bytes keep the gzip header but lose the end of the stream, so cut.gz is still
    // known as gzip and yet is not valid.
    ASSERT_EQ(0, std::system(("cd '" + tree.path("t") + "' && gzip -c packed.bin > packed.gz"
                              " && head -c 60 packed.gz > cut.gz").c_str()));
    const RunResult whole =
        run({"-r", "-d", "--show-class", "--html", "whole.html", "t"}, tree.root);
    ASSERT_EQ(0, whole.status) << whole.err;
    // Both kinds of container are looked for in the whole run first, as the comparison below would
    // also hold if neither report named one.
    EXPECT_NE(std::string::npos, whole.out.find("|gzip(invalid)|")) << visible(whole.out);
    EXPECT_NE(std::string::npos, whole.out.find("|gzip|")) << visible(whole.out);
    // The shards are made without --show-class and only the merge asks for it, so what it shows
    // can come from nowhere but the records.
    makeShards(tree, {"-r"}, "2");
    const RunResult merged =
        run(joined({"--merge", "-d", "--show-class", "--html", "merged.html"}, shardNames()), tree.root);
    EXPECT_EQ(0, merged.status) << merged.err;
    EXPECT_BYTES(whole.out, merged.out);
    EXPECT_BYTES(tree.read("whole.html"), tree.read("merged.html"));
}

// Mode bits do not stop root, so the tests that close a directory or a file have the program run
// without privileges.
RunOptions asNobody() {
    RunOptions options;
    options.unprivileged = true;
    return options;
}

// Every shard meets a directory that cannot be read: the merge tells it
// once, at its place, as the one run does, and ends as that run ends.
TEST(Shards, ADirectoryThatCannotBeReadIsToldOnceByTheMerge) {
    SKIP_UNLESS_PERMISSIONS_APPLY();
    TempTree tree;
    makeTree(tree);
    tree.file("t/d3/closed/inside", distinctBytes(5));
    tree.file("t/locked", distinctBytes(6));
    ::chmod(tree.path("t/d3/closed").c_str(), 0);
    ::chmod(tree.path("t/locked").c_str(), 0);
    // The reports go where the user the program runs as may write.
    tree.dir("out");
    ::chmod(tree.path("out").c_str(), 0777);
    // The first element spells out its type because the type of the whole list is deduced from it;
    // a bare inner list in braces gives none.
    for (const std::vector<std::string>& settings : {std::vector<std::string>{"-r"}, {"-r", "-a"}}) {
        SCOPED_TRACE(testing::PrintToString(settings));
        const RunResult whole =
            run(joined(settings, {"--json", "-o", "out/whole.jsonl", "--html", "out/whole.html", "t"}),
                tree.root, asNobody());
        EXPECT_EQ(1, whole.status);
        std::vector<std::string> shards;
        // makeShards does not serve here: it runs the program without asNobody and writes into the
        // root instead of out/. The statuses are not looked at, but the merge below needs all four
        // reports.
        for (int i = 0; i < SHARDS; ++i) {
            const std::string shard = std::to_string(i) + "/" + std::to_string(SHARDS);
            shards.push_back("out/" + shardNames()[i]);
            run(joined(settings, {"--shard", shard, "--json", "-o", shards.back(), "t"}), tree.root,
                asNobody());
        }
        const RunResult merged = run(
            joined({"--merge", "--json", "-o", "out/merged.jsonl", "--html", "out/merged.html"}, shards),
            tree.root, asNobody());
        // The merge is given reports and no target, so this status can only come from the problems
        // recorded in them.
        EXPECT_EQ(1, merged.status) << merged.err;
        EXPECT_EQ("", merged.err);  // the shards told the problems
        EXPECT_BYTES(tree.read("out/whole.jsonl"), tree.read("out/merged.jsonl"));
        EXPECT_BYTES(tree.read("out/whole.html"), tree.read("out/merged.html"));
        // Shows that the closed directory really left an error record, without which the equal
        // reports would prove nothing about it.
        EXPECT_NE(std::string::npos, tree.read("out/whole.jsonl").find("\"type\":\"error\""));
    }
    ::chmod(tree.path("t/d3/closed").c_str(), 0755);
    ::chmod(tree.path("t/locked").c_str(), 0644);
}

// Every shard walks the whole tree and reads its own files alone: together
// they read each file once, and each file keeps its place in the one walk.
TEST(Shards, EachFileIsReadByOneShardAtItsPlaceInTheWalk) {
    TempTree tree;
    makeTree(tree);
    const RunResult whole = run({"-r", "-a", "--json", "t"}, tree.root);
    // Path to seq, the file's place in the walk, taken from the run without shards as the measure
    // for the shards below.
    std::map<std::string, json> places;
    std::istringstream lines(whole.out);
    for (std::string line; std::getline(lines, line);) {
        const json record = json::parse(line);
        if (record["type"] == "file") places[record["data"]["path"]["text"]] = record["data"]["seq"];
    }
    makeShards(tree, {"-r", "-a"}, "4");
    std::map<std::string, int> readBy;
    for (int i = 0; i < SHARDS; ++i) {
        std::istringstream shard(tree.read(shardNames()[i]));
        int files = 0;
        for (std::string line; std::getline(shard, line);) {
            const json record = json::parse(line);
            if (record["type"] == "begin") {
                // The outer parentheses keep the macro from taking the comma between the braces as
                // the end of its first argument.
                EXPECT_EQ((json{{"index", i}, {"count", SHARDS}}), record["data"]["shard"]);
            }
            if (record["type"] != "file") continue;
            const std::string path = record["data"]["path"]["text"];
            ++readBy[path];
            ++files;
            // at() throws for a path the whole run did not have, so a file that only a shard
            // reports fails the test as well.
            EXPECT_EQ(places.at(path), record["data"]["seq"]) << path;
        }
        // The key spreads the files: no shard is left without.
        EXPECT_GT(files, 10) << i;
    }
    // Each path of the shards is known to the whole run by now, so equal sizes mean equal sets.
    // Without this, a file that no shard read would go unnoticed, as the loop below sees only
    // those that were.
    EXPECT_EQ(places.size(), readBy.size());
    for (const auto& [path, count] : readBy) EXPECT_EQ(1, count) << path;
    // A target that is one file is read by one shard of the N.
    const RunResult single = run({"--json", "t/top"}, tree.root);
    for (int i = 0; i < SHARDS; ++i) {
        run({"--shard", std::to_string(i) + "/4", "--json", "-o", shardNames()[i], "t/top"}, tree.root);
    }
    // Three of these four reports have no file to tell, yet all are passed, because a merge with a
    // shard missing is refused.
    const RunResult merged = run(joined({"--merge", "--json"}, shardNames()), tree.root);
    EXPECT_EQ("", merged.err);
    EXPECT_BYTES(single.out, merged.out);
}

// One case of the refusal test: spoil changes the files first, then the reports in merged go to
// --merge, and the standard error must be exactly the line given here.
struct Refusal {
    const char* name;
    // What is done to the shards before the merge (in the tree's root).
    std::function<void(const TempTree&)> spoil;
    std::vector<std::string> merged;  // the reports merged; empty: the four
    std::string line;                 // the one line on the standard error
};

// Replaces a file that is already there, as opening for output truncates it. Binary mode keeps the
// line ends as given under Windows too. The stream is a temporary, so the file is closed when the
// statement ends.
void writeFile(const TempTree& tree, const std::string& name, const std::string& bytes) {
    std::ofstream(tree.path(name), std::ios::binary) << bytes;
}

// A merge that cannot be made tells why on one line, with the line at
// fault, ends with status 2 and writes nothing: the old report stays.
TEST(Shards, AMergeOfWhatIsNotTheShardsOfOneRunIsRefusedAndWritesNothing) {
    TempTree tree;
    makeTree(tree);
    makeShards(tree, {"-r"}, "2");
    tree.file("other/x", distinctBytes(7));
    // Made as shard 1/4 so that it can take the place of shard-1.jsonl: the indexes are then
    // complete and only the target is wrong. chi.jsonl does the same for the settings.
    const RunResult other = run({"-r", "--shard", "1/4", "--json", "-o", "other.jsonl", "other"}, tree.root);
    ASSERT_EQ(0, other.status) << other.err;
    const RunResult chi = run({"-r", "-m", "chi", "--shard", "1/4", "--json", "-o", "chi.jsonl", "t"}, tree.root);
    ASSERT_EQ(0, chi.status) << chi.err;
    const RunResult unsharded = run({"-r", "--json", "-o", "whole.jsonl", "t"}, tree.root);
    ASSERT_EQ(0, unsharded.status) << unsharded.err;
    // The sound report is kept in memory, both as the source of the spoilt ones and to put the
    // file right again before each case. The lambdas below hold it by reference.
    const std::string shard1 = tree.read("shard-1.jsonl");
    // With a line end after each record, this is also the number of the last line, the one the two
    // cut reports are faulted at.
    const std::size_t lines1 = static_cast<std::size_t>(std::count(shard1.begin(), shard1.end(), '\n'));
    const std::vector<Refusal> refusals = {
        {"cut within a line",
         [&](const TempTree& t) { writeFile(t, "shard-1.jsonl", shard1.substr(0, shard1.size() - 5)); },
         {},
         "shard-1.jsonl: line " + std::to_string(lines1) + ": the line is cut short (no line end)"},
        {"cut at a line's end",
         [&](const TempTree& t) {
             // The search starts before the final line end and so finds the one of the line
             // before: of "a\nb\n" it keeps "a\n". The report then has one line less, and the
             // error names the line where the summary should have been.
             writeFile(t, "shard-1.jsonl", shard1.substr(0, shard1.rfind('\n', shard1.size() - 2) + 1));
         },
         {},
         "shard-1.jsonl: line " + std::to_string(lines1) +
             ": the report is cut short (it ends before its summary record)"},
        {"a bad line",
         [&](const TempTree& t) {
             std::string spoilt = shard1;
             const std::size_t third = spoilt.find('\n', spoilt.find('\n') + 1) + 1;
             // The value of seq is left out. The text up to its colon is 29 bytes long, so the
             // brace found in place of a number is byte 30, as the expected error says.
             spoilt.insert(third, "{\"type\":\"file\",\"data\":{\"seq\":}}\n");
             writeFile(t, "shard-1.jsonl", spoilt);
         },
         {},
         "shard-1.jsonl: line 3: bad number at byte 30"},
        {"a shard of another tree", [](const TempTree&) {},
         {"shard-0.jsonl", "other.jsonl", "shard-2.jsonl", "shard-3.jsonl"},
         "other.jsonl: line 1: a shard of another target or other settings than shard-0.jsonl"},
        {"a shard of other settings", [](const TempTree&) {},
         {"shard-0.jsonl", "chi.jsonl", "shard-2.jsonl", "shard-3.jsonl"},
         "chi.jsonl: line 1: a shard of another target or other settings than shard-0.jsonl"},
        {"a shard missing", [](const TempTree&) {}, {"shard-0.jsonl", "shard-1.jsonl", "shard-3.jsonl"},
         "--merge: shard 2/4 is missing"},
        {"a shard twice", [](const TempTree&) {},
         {"shard-0.jsonl", "shard-1.jsonl", "shard-2.jsonl", "shard-1.jsonl", "shard-3.jsonl"},
         "shard-1.jsonl: shard 1/4 is given twice (also shard-1.jsonl)"},
        {"a whole run's report", [](const TempTree&) {}, {"whole.jsonl"},
         "whole.jsonl: line 1: not a shard's report (made without --shard)"},
        {"no such report", [](const TempTree&) {}, {"shard-0.jsonl", "nowhere.jsonl"},
         std::string("nowhere.jsonl: cannot read the shard's report: ") +
             (underWine() ? NO_SUCH_FILE.windows : NO_SUCH_FILE.linux)},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        // A case may have left this report spoilt, and most later ones merge it again, so it is
        // restored first; spoil has to come after.
        writeFile(tree, "shard-1.jsonl", shard1);
        refusal.spoil(tree);
        for (const char* form : {"text", "json"}) {
            SCOPED_TRACE(form);
            tree.file("old.txt", "the old report\n");
            std::vector<std::string> args = {"--merge", "-o", "old.txt", "--html", "old.html"};
            if (std::string(form) == "json") args.push_back("--json");
            const RunResult merged = run(joined(args, refusal.merged.empty() ? shardNames() : refusal.merged),
                                         tree.root);
            EXPECT_EQ(2, merged.status);
            EXPECT_EQ(errorLine(refusal.line), merged.err);
            EXPECT_EQ("", merged.out);
            EXPECT_EQ("the old report\n", tree.read("old.txt"));
            // No case creates old.html, so finding it would mean that the refused merge had begun
            // to write its page.
            EXPECT_FALSE(std::ifstream(tree.path("old.html")).good());
        }
    }
}

TEST(Shards, TheOptionsThatShapeTheRecordsAreTheShards) {
    TempTree tree;
    const RunResult withA = run({"--merge", "-a", "s.jsonl"}, tree.root);
    EXPECT_EQ(2, withA.status);
    // Position 0 asks only that the error output starts with this line; more may follow it.
    EXPECT_EQ(0u, withA.err.find(errorLine("-a: cannot be used with --merge, which takes the shards' own")));
    // The index has to be below the count, which rules out 4/4 and 1/0. The others have a letter,
    // no count, a sign or something after the count.
    for (const char* value : {"4/4", "1/0", "x/4", "1", "-1/4", "1/4/"}) {
        const RunResult bad = run({"--shard", value, "t"}, tree.root);
        EXPECT_EQ(2, bad.status) << value;
        EXPECT_EQ(0u, bad.err.find("varnock: --shard: ")) << bad.err;
    }
    const RunResult profiled = run({"--shard", "0/2", "--profile", "t"}, tree.root);
    EXPECT_EQ(2, profiled.status);
    EXPECT_EQ(0u, profiled.err.find(errorLine("--shard: cannot be used with --profile or --rank block")));
}

// Gives "seq path" for both file and error records, since a name that cannot be measured still
// takes a place. The sort compares text, so it follows the places only while seq has one digit:
// "10 x" would come before "2 x".
std::vector<std::string> pathsOf(const std::string& out) {
    std::vector<std::string> paths;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const json record = json::parse(line);
        if (record["type"] == "file" || record["type"] == "error") {
            paths.push_back(std::to_string(record["data"]["seq"].get<int>()) + " " +
                            record["data"]["path"]["text"].get<std::string>());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The names of a list, each at its place in the list, told as problems when
// missing or no regular file; the same whichever separator and -j.
TEST(FromList, MeasuresTheNamedFilesInTheListsOrderWithEitherSeparator) {
    SKIP_UNDER_WINE("a name with a line break and a FIFO are not Windows names");
    TempTree tree;
    tree.file("d/one", distinctBytes(10));
    tree.file("d/two words", distinctBytes(20));
    tree.file("d/line\nbreak", distinctBytes(30));
    tree.file("d/empty", "");
    ::mkfifo(tree.path("d/fifo").c_str(), 0644);
    // The length is given because a string made from the bare literal would end at its first NUL.
    // The names and their separators take 58 bytes; byte 59 is the literal's own final NUL, an
    // empty name that takes no place in expectedNul.
    writeFile(tree, "nul.list", std::string("d/two words\0d/missing\0d/line\nbreak\0d/one\0d\0d/fifo\0d/empty\0", 59));
    // Mixes the forms a line may take: one ends in CR LF, one is blank and the last has no line
    // end. The blank one takes no number, so d/one is 2 here.
    writeFile(tree, "lines.list", "d/two words\r\nd/missing\n\nd/one\nd\nd/fifo\nd/empty");
    const std::vector<std::string> expectedNul = {
        "0 d/two words", "1 d/missing", "2 d/line\nbreak", "3 d/one", "4 d", "5 d/fifo", "6 d/empty"};
    const std::vector<std::string> expectedLines = {
        "0 d/two words", "1 d/missing", "2 d/one", "3 d", "4 d/fifo", "5 d/empty"};
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        for (const auto& [list, expected] : {std::pair{"nul.list", expectedNul}, {"lines.list", expectedLines}}) {
            SCOPED_TRACE(list);
            const RunResult result = run({"-a", "-j", threads, "--json", "--from-list", list}, tree.root);
            EXPECT_EQ(1, result.status);
            EXPECT_EQ(expected, pathsOf(result.out));
            // Both lists name these three in the same order, so one text serves for both, and with
            // four threads the problems must still come in the list's order.
            EXPECT_EQ(problemLine("d/missing", NO_SUCH_FILE) + problemLine("d", IS_A_DIRECTORY) +
                          problemLine("d/fifo", NOT_A_FILE),
                      result.err);
        }
    }
    // From the standard input; the text report as a walk's.
    RunOptions fromInput;
    fromInput.stdinPath = tree.path("lines.list");
    const RunResult text = run({"-d", "--from-list", "-"}, tree.root, fromInput);
    EXPECT_EQ(1, text.status);
    const RunResult walked = run({"-d", "d"}, tree.root);
    std::istringstream walkedLines(walked.out);
    for (std::string line; std::getline(walkedLines, line);) {
        // The walk also finds the file with a line break in its name, which a list separated by
        // lines cannot name, so its line is left out.
        if (line.find("line") == std::string::npos) {
            // Each line is looked for by itself, because the order of a walk need not be that of
            // the list.
            EXPECT_NE(std::string::npos, text.out.find(line)) << line;
        }
    }
    const RunResult unreadable = run({"--from-list", "nowhere.list"}, tree.root);
    // A list that cannot be read ends with 1, like a file that cannot be read; a target next to a
    // list, below, is an error of the command line and ends with 2.
    EXPECT_EQ(1, unreadable.status);
    EXPECT_NE(std::string::npos,
              unreadable.err.find("varnock: nowhere.list: cannot read the list (--from-list): "));
    const RunResult withTarget = run({"--from-list", "lines.list", "d"}, tree.root);
    EXPECT_EQ(2, withTarget.status);
}

// The files of a list split into shards and merged as those of a walk.
TEST(FromList, ShardsOfAListMergeIntoTheListsOwnReport) {
    TempTree tree;
    makeTree(tree);
    const RunResult found = run({"-r", "-0", "t"}, tree.root);
    // What -0 prints is used as a list just as it stands.
    writeFile(tree, "all.list", found.out);
    const RunResult whole = run({"--from-list", "all.list", "--json", "-o", "whole.jsonl"}, tree.root);
    for (int i = 0; i < SHARDS; ++i) {
        // Each shard gets the whole list and picks its own files from it. No target is passed, as
        // one next to --from-list is refused.
        run({"--from-list", "all.list", "--shard", std::to_string(i) + "/4", "--json", "-o", shardNames()[i]},
            tree.root);
    }
    const RunResult merged = run(joined({"--merge", "--json", "-o", "merged.jsonl"}, shardNames()), tree.root);
    EXPECT_EQ(whole.status, merged.status) << merged.err;
    EXPECT_BYTES(tree.read("whole.jsonl"), tree.read("merged.jsonl"));
}

}  // namespace
