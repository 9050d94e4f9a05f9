// --members: the members of zip-family files measured on their raw stored
// bytes, on archives made here with Debian's zip tools, held against the
// bytes cut out of each archive with dd at the offset the record gives, and
// for stored members against what unzip -p writes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/records.h"

namespace {

using namespace e2e;
using nlohmann::json;

// A shell command of the corpus; a tool that is missing fails the test.
void shell(const std::string& command) {
    ASSERT_EQ(0, std::system(command.c_str())) << command;
}

std::string shellWord(const std::string& text) { return "'" + text + "'"; }

// The corpus: zip stored and deflated, a jar, a docx-like zip named .bin (a
// zip by its content alone), an apk-like zip with a stored random asset, an
// encrypted zip, and a file that is no zip. Member names hold "!/" and bytes that are no UTF-8.
struct Members : testing::Test {
    TempTree tree;
    void SetUp() override {
        tree.file("src/text.txt", std::string(30000, 'a') + "some text\n");
        tree.file("src/prog.exe", "MZ\x90" + std::string(3000, '\0') + "code");
        tree.file("src/empty.txt", "");
        tree.file("src/odd!/name.txt", "odd");
        tree.file("src/raw\xff.txt", "raw name");
        tree.file("src/META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n");
        tree.file("src/A.class", std::string(5000, '\xca'));
        tree.file("src/[Content_Types].xml", "<Types/>");
        tree.file("src/word/document.xml", "<w:document>" + std::string(4000, 'w') + "</w:document>");
        tree.file("src/classes.dex", "dex\n035" + std::string(20000, 'd'));
        tree.file("scan/plain.txt", "PK is no zip here");
        const std::string src = shellWord(tree.path("src"));
        const std::string scan = tree.path("scan");
        shell("cd " + src + " && head -c 300000 /dev/urandom > assets.dat && mkdir -p assets &&"
              " mv assets.dat assets/secret.dat");
        shell("cd " + src + " && zip -q -0 " + shellWord(scan + "/stored.zip") +
              " text.txt prog.exe empty.txt 'odd!/name.txt' \"$(printf 'raw\\377.txt')\"");
        shell("cd " + src + " && zip -q " + shellWord(scan + "/deflated.zip") + " text.txt");
        shell("cd " + src + " && zip -q " + shellWord(scan + "/lib.jar") + " META-INF/MANIFEST.MF A.class");
        shell("cd " + src + " && zip -q " + shellWord(scan + "/report.bin") +
              " '[Content_Types].xml' word/document.xml");
        // The stored code keeps the apk's own density clearly above its
        // random asset's, whatever the random bytes.
        shell("cd " + src + " && zip -q -0 " + shellWord(scan + "/app.apk") +
              " classes.dex assets/secret.dat");
        shell("cd " + src + " && zip -q -P secret " + shellWord(scan + "/locked.zip") + " text.txt");
    }
    std::string archive(const std::string& name) const { return tree.path("scan/" + name); }
};

// Every member once with the right chain and offset; its figures those of
// its bytes cut with dd at that offset (and, stored, of what unzip -p gives).
TEST_F(Members, EveryMemberOnceWithTheFiguresOfItsRawBytes) {
    const RunResult result = run({"--members", "--json", "-a", "-r", "scan"}, tree.root);
    expectCleanExit(result);
    const std::vector<json> files = filesOf(result.out);
    ASSERT_FALSE(files.empty());
    // The stored random asset ranks first.
    EXPECT_EQ(platformPath("scan/app.apk"), pathOf(files[0]["path"]));
    ASSERT_TRUE(files[0].contains("member"));
    EXPECT_EQ("assets/secret.dat", pathOf(files[0]["member"][0]));
    EXPECT_EQ("random", files[0]["verdict"]);

    std::map<std::string, std::set<std::string>> found;  // archive -> member names
    std::set<std::string> plain;
    int cut = 0;
    for (const json& file : files) {
        const std::string outer = pathOf(file["path"]);
        if (!file.contains("member")) {
            plain.insert(outer);
            continue;
        }
        ASSERT_EQ(1u, file["member"].size());
        const std::string name = pathOf(file["member"][0]);
        const std::string archiveName = outer.substr(outer.rfind(separator()) + 1);
        EXPECT_TRUE(found[archiveName].insert(name).second) << "twice: " << outer << " " << name;
        // The bytes at the offset, cut with dd, measured as a file.
        const std::string cutName = "cuts/" + std::to_string(cut++);
        tree.dir("cuts");
        shell("dd if=" + shellWord(archive(archiveName)) + " of=" + shellWord(tree.path(cutName)) +
              " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(file["offset"].get<std::uint64_t>()) +
              " count=" + std::to_string(file["size"].get<std::uint64_t>()) + " status=none");
        const RunResult alone = run({"--json", "-a", cutName}, tree.root);
        const std::vector<json> measured = filesOf(alone.out);
        ASSERT_EQ(1u, measured.size());
        for (const char* field : {"size", "status", "abs", "chi", "entropy", "p", "bits", "bits_p", "verdict"}) {
            EXPECT_EQ(measured[0][field], file[field]) << field << " of " << outer << "!/" << name;
        }
        if (file["method"] == 0) {
            // (unzip reads a name as a pattern: its brackets are escaped)
            std::string pattern;
            for (const char c : name) {
                if (c == '[' || c == ']' || c == '*' || c == '?') pattern += '\\';
                pattern += c;
            }
            shell("unzip -p " + shellWord(archive(archiveName)) + " " + shellWord(pattern) + " > " +
                  shellWord(tree.path(cutName + ".unzipped")));
            EXPECT_EQ(tree.read(cutName + ".unzipped"), tree.read(cutName)) << name;
        }
        EXPECT_EQ(archiveName == "locked.zip", file["encrypted"]) << name;
    }
    const std::map<std::string, std::set<std::string>> expected{
        {"stored.zip", {"text.txt", "prog.exe", "empty.txt", "odd!/name.txt", "raw\xff.txt"}},
        {"deflated.zip", {"text.txt"}},
        {"lib.jar", {"META-INF/MANIFEST.MF", "A.class"}},
        {"report.bin", {"[Content_Types].xml", "word/document.xml"}},
        {"app.apk", {"classes.dex", "assets/secret.dat"}},
        {"locked.zip", {"text.txt"}},
    };
    EXPECT_EQ(expected, found);
    EXPECT_EQ(7u, plain.size());  // the six archives and plain.txt, each once
}

// "ARCHIVE!/NAME" of a member's record.
std::string chainOf(const json& file) {
    std::string chain = pathOf(file["path"]);
    for (const json& name : file["member"]) chain += "!/" + pathOf(name);
    return chain;
}

// With --unpack (and --members beside it or not) a zip's member is one
// record: the figures of its unpacked bytes (what unzip -p gives, measured
// as a file, class and bits among them), the member map's offset, method and
// sizes; an encrypted member tells it by its status, with the figures of its
// raw bytes. The stored random asset ranks first.
TEST_F(Members, UnpackedZipMembersAreListedOnceWithTheMapsFacts) {
    if (underWine()) GTEST_SKIP() << "not run under Wine: the Windows program cannot unpack";
    const RunResult mapped = run({"--members", "--json", "-a", "-r", "scan"}, tree.root);
    expectCleanExit(mapped);
    std::map<std::string, json> fromMap;
    for (const json& file : filesOf(mapped.out)) {
        if (file.contains("member")) fromMap.emplace(chainOf(file), file);
    }
    ASSERT_EQ(13u, fromMap.size());
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--unpack", "--members"}, std::vector<std::string>{"--unpack"}}) {
        std::vector<std::string> arguments = options;
        for (const char* more : {"--json", "-a", "-r", "scan"}) arguments.push_back(more);
        const RunResult result = run(arguments, tree.root);
        expectCleanExit(result);
        const std::vector<json> files = filesOf(result.out);
        ASSERT_FALSE(files.empty());
        EXPECT_EQ("scan/app.apk!/assets/secret.dat", chainOf(files[0]));
        std::set<std::string> seen;
        int cut = 0;
        for (const json& file : files) {
            if (!file.contains("member")) continue;
            const std::string chain = chainOf(file);
            SCOPED_TRACE(options.size() == 2 ? chain + " (with --members)" : chain);
            EXPECT_TRUE(seen.insert(chain).second) << "twice";
            ASSERT_TRUE(fromMap.count(chain));
            const json& map = fromMap.at(chain);
            for (const char* field : {"offset", "method", "unpacked_size", "encrypted"}) {
                EXPECT_EQ(map[field], file[field]) << field;
            }
            if (map["encrypted"] == true) {
                EXPECT_EQ("encrypted", file["status"]);
                for (const char* field : {"size", "abs", "chi", "entropy", "p", "bits", "class"}) {
                    EXPECT_EQ(map[field], file[field]) << field;
                }
                EXPECT_FALSE(file["abs"].is_null());
                continue;
            }
            const std::string outer = pathOf(file["path"]);
            std::string pattern;  // (unzip reads a name as a pattern)
            for (const char c : pathOf(file["member"][0])) {
                if (c == '[' || c == ']' || c == '*' || c == '?') pattern += '\\';
                pattern += c;
            }
            const std::string cutName = "unzipped/" + std::to_string(cut++);
            tree.dir("unzipped");
            shell("unzip -p " + shellWord(tree.path(outer)) + " " + shellWord(pattern) + " > " +
                  shellWord(tree.path(cutName)));
            const std::vector<json> alone = filesOf(run({"--json", "-a", cutName}, tree.root).out);
            ASSERT_EQ(1u, alone.size());
            for (const char* field :
                 {"size", "status", "abs", "chi", "entropy", "p", "bits", "bits_p", "verdict", "class"}) {
                EXPECT_EQ(alone[0][field], file[field]) << field;
            }
        }
        EXPECT_EQ(13u, seen.size());
    }
}

// In the text report a member is ARCHIVE!/NAME; a "!" before a "/" in a name
// or path of the run shows as "?", so every "!/" is a separator.
TEST_F(Members, TheTextReportNamesMembersAfterTheirArchive) {
    tree.file("scan/dir!/f.txt", "x");
    const RunResult result = run({"--members", "-d", "-a", "-r", "scan"}, tree.root);
    expectCleanExit(result);
    const std::string& out = result.out;
    const std::string first = out.substr(0, out.find("\r\n"));
    EXPECT_EQ("|" + platformPath("scan/app.apk") + "!/assets/secret.dat",
              first.substr(first.find('|')));
    for (const std::string& line :
         {platformPath("scan/stored.zip") + "!/odd?/name.txt", platformPath("scan/stored.zip") + "!/raw" + shownName("?") + ".txt",
          "**EMPTY**|" + platformPath("scan/stored.zip") + "!/empty.txt",
          // (the Windows program parts a path with "\", where no "!/" arises)
          underWine() ? platformPath("scan/dir!/f.txt") : "scan/dir?/f.txt",
          platformPath("scan/lib.jar") + "!/META-INF/MANIFEST.MF"}) {
        EXPECT_NE(std::string::npos, out.find(line + "\r\n")) << line << "\n" << visible(out);
    }
    // Without --members nothing of the members, and the path as it is.
    const RunResult plain = run({"-d", "-r", "scan"}, tree.root);
    EXPECT_EQ(std::string::npos, plain.out.find("!/assets")) << visible(plain.out);
    EXPECT_NE(std::string::npos, plain.out.find(platformPath("scan/dir!/f.txt"))) << visible(plain.out);
}

// The same bytes for every number of threads.
TEST_F(Members, EveryThreadCountWritesTheSameRecords) {
    const RunResult one = run({"--members", "--json", "-a", "-j", "1", "-r", "scan"}, tree.root);
    expectCleanExit(one);
    for (const char* threads : {"3", "16"}) {
        const RunResult many =
            run({"--members", "--json", "-a", "-j", threads, "-r", "scan"}, tree.root);
        EXPECT_BYTES(one.out, many.out);
    }
}

// The shards of a run with --members merge into the run's own records:
// members stand at their archive's place in the walk.
TEST_F(Members, ShardsMergeIntoTheRecordsOfOneRun) {
    const RunResult whole = run({"--members", "--json", "-a", "-r", "scan"}, tree.root);
    expectCleanExit(whole);
    for (const char* shard : {"0/2", "1/2"}) {
        const RunResult part =
            run({"--members", "--json", "-a", "--shard", shard, "-r", "scan"}, tree.root);
        expectCleanExit(part);
        tree.file(std::string("shard") + shard[0] + ".jsonl", part.out);
    }
    const RunResult merged = run({"--merge", "--json", "shard0.jsonl", "shard1.jsonl"}, tree.root);
    expectCleanExit(merged);
    EXPECT_BYTES(whole.out, merged.out);
}

// An earlier report's records hold no member map to take members from.
TEST_F(Members, AreNoRunToReuse) {
    tree.file("old.jsonl", "");
    const RunResult result = run({"--members", "--reuse", "old.jsonl", "-r", "scan"}, tree.root);
    EXPECT_EQ(2, result.status);
    EXPECT_EQ(0u, result.err.find(errorLine("--reuse: cannot be used with --members")))
        << visible(result.err);
}

struct RuleCase {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::string> listed;  // the paths of the bare report, in order
};

// Every rule judges a member by its own name and bytes; the archive by its
// own, and an archive that its rules leave out is still read for its members.
TEST_F(Members, EveryRuleJudgesAMemberByItsOwnNameAndBytes) {
    const std::string apk = platformPath("scan/app.apk");
    const std::string stored = platformPath("scan/stored.zip");
    const std::vector<RuleCase> cases{
        {"suffixOfTheMember", {"-s", "dat"}, {apk + "!/assets/secret.dat"}},
        {"executablesOnly", {"-pe"}, {stored + "!/prog.exe"}},
        {"noExecutables", {"-PE", "-s", "exe,dex"}, {apk + "!/classes.dex"}},
        {"archivesLeftOut", {"-S", "zip,apk,jar,bin,txt,mf,xml,class,dex,exe"}, {apk + "!/assets/secret.dat"}},
        {"lowerLimit", {"-l", "0.1"}, {apk + "!/assets/secret.dat"}},
    };
    for (const RuleCase& rule : cases) {
        SCOPED_TRACE(rule.name);
        std::vector<std::string> args{"--members", "-d", "-r"};
        args.insert(args.end(), rule.options.begin(), rule.options.end());
        args.push_back("scan");
        const RunResult result = run(args, tree.root);
        expectCleanExit(result);
        std::vector<std::string> listed;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            listed.push_back(line.substr(line.find('|') + 1, line.size() - line.find('|') - 2));
        }
        EXPECT_EQ(rule.listed, listed) << visible(result.out);
    }
    // A single target is measured whatever the rules say; its members not.
    const RunResult single = run({"--members", "-d", "-s", "dex", "scan/app.apk"}, tree.root);
    EXPECT_NE(std::string::npos, single.out.find("|scan/app.apk!/classes.dex\r\n")) << visible(single.out);
    EXPECT_NE(std::string::npos, single.out.find("|scan/app.apk\r\n")) << visible(single.out);
    EXPECT_EQ(std::string::npos, single.out.find("secret.dat")) << visible(single.out);
}

TEST_F(Members, ThePageAndThePathListNameMembersUnderTheirArchive) {
    const RunResult result =
        run({"--members", "-r", "--html", "page.html", "-0", "scan"}, tree.root);
    expectCleanExit(result);
    const std::string page = tree.read("page.html");
    // (a "\" of the Windows program's paths is "\\" in the page's data)
    std::string archive = platformPath("scan/app.apk");
    if (underWine()) archive.insert(archive.find('\\'), "\\");
    EXPECT_NE(std::string::npos, page.find("\"" + archive + "!/\""));
    EXPECT_NE(std::string::npos, page.find("\"assets/secret.dat\""));
    EXPECT_EQ(0u, result.out.find(platformPath("scan/app.apk") + "!/assets/secret.dat" + '\0'))
        << visible(result.out);
}

// A zip whose entries all name one stored member (the overlapping bomb):
// its bytes are read once, a bounded number of members is measured, and
// each gives the figures of those bytes.
TEST_F(Members, OverlappingEntriesAreMeasuredOnceAndBounded) {
    std::string zip = tree.read("scan/deflated.zip");
    shell("cd " + shellWord(tree.path("src")) + " && zip -q -0 ../one.zip assets/secret.dat");
    zip = tree.read("one.zip");
    const std::size_t central = zip.find("PK\1\2");
    const std::size_t end = zip.rfind("PK\5\6");
    ASSERT_NE(std::string::npos, central);
    const std::string entry = zip.substr(central, end - central);
    constexpr int COPIES = 5000;
    std::string bomb = zip.substr(0, central);
    for (int i = 0; i < COPIES; ++i) bomb += entry;
    std::string record = zip.substr(end, 22);
    for (int at : {8, 10}) {
        record[at] = static_cast<char>(COPIES & 0xFF);
        record[at + 1] = static_cast<char>(COPIES >> 8);
    }
    const std::uint32_t size = static_cast<std::uint32_t>(entry.size() * COPIES);
    for (int i = 0; i < 4; ++i) record[12 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    bomb += record;
    tree.file("bomb/bomb.zip", bomb);
    const RunResult result = run({"--members", "--json", "bomb/bomb.zip"}, tree.root);
    expectCleanExit(result);
    const std::vector<json> files = filesOf(result.out);
    ASSERT_GT(files.size(), 2u);
    EXPECT_LE(files.size(), 2050u);
    // One record tells that the rest were left out; the others give the
    // figures of the one stored member.
    std::vector<json> measured;
    int limits = 0;
    for (const json& file : files) {
        if (!file.contains("member")) continue;
        if (file["status"] == "limit") {
            ++limits;
        } else {
            measured.push_back(file);
        }
    }
    EXPECT_EQ(1, limits);
    ASSERT_FALSE(measured.empty());
    for (const json& file : measured) {
        EXPECT_EQ(measured[0]["abs"], file["abs"]);
        EXPECT_EQ(measured[0]["offset"], file["offset"]);
    }
}

// A zip of more members than the map reads: the members listed end in one
// record of the member-count limit, named by the first member left out, in
// the text report as in the JSON one; the run is no failure.
TEST_F(Members, AMapCutAtItsBoundEndsInALimitRecord) {
    tree.dir("many");
    shell("cd " + shellWord(tree.path("many")) +
          " && python3 -c \"import zipfile\n"
          "with zipfile.ZipFile('many.zip', 'w') as z:\n"
          " for i in range(70000): z.writestr('m%05d' % i, b'')\"");
    const RunResult listed = run({"--members", "--json", "many/many.zip"}, tree.root);
    expectCleanExit(listed);
    std::vector<json> limits;
    for (const json& file : filesOf(listed.out)) {
        if (file["status"] == "limit") limits.push_back(file);
    }
    ASSERT_EQ(1u, limits.size()) << listed.out.substr(0, 2000);
    EXPECT_EQ("m65536", pathOf(limits[0]["member"][0])) << limits[0].dump();
    const RunResult text = run({"--members", "many/many.zip"}, tree.root);
    expectCleanExit(text);
    // A file given as the target is shown as typed, on Windows too.
    EXPECT_NE(std::string::npos, text.out.find("| many/many.zip!/m65536")) << visible(text.out.substr(0, 400));
}

struct MemberClassCase {
    std::string archive;
    std::string member;
    std::string fileClass;
    std::string container;  // of the member's own bytes; empty: null
};

// A member's class from its raw stored bytes and what its archive says of
// it: stored, by its bytes (and the container they make on their own);
// deflated and dense, compressed; flagged encrypted, encrypted. An archive
// whose first stored member is random is no damaged file: the find is the
// member, which ranks first.
TEST_F(Members, EachMemberHasTheClassOfItsStoredBytes) {
    tree.dir("kinds");
    const std::string src = shellWord(tree.path("src"));
    const std::string kinds = tree.path("kinds");
    shell("cd " + src + " && head -c 20000 /dev/urandom > r.dat && seq 1 3000 > t.txt &&"
          " head -c 60000 /dev/urandom | base64 > b.txt && head -c 30000 /dev/urandom | gzip -1 > g.gz");
    shell("cd " + src + " && zip -q -0 " + shellWord(kinds + "/head.zip") + " r.dat t.txt");
    shell("cd " + src + " && zip -q -Z deflate " + shellWord(kinds + "/deflated.zip") + " b.txt");
    shell("cd " + src + " && zip -q -P secret " + shellWord(kinds + "/locked.zip") + " t.txt");
    shell("cd " + src + " && zip -q -0 " + shellWord(kinds + "/nested.zip") + " g.gz");
    const RunResult result = run({"--members", "--json", "--rank", "class", "-r", "kinds"}, tree.root);
    expectCleanExit(result);
    const std::vector<json> files = filesOf(result.out);
    ASSERT_FALSE(files.empty());
    // The random member ranks among the unexplained, which come first: only
    // unexplained records stand before it.
    std::size_t randomAt = files.size();
    for (std::size_t at = 0; at < files.size(); ++at) {
        if (files[at].contains("member") && pathOf(files[at]["member"][0]) == "r.dat") randomAt = at;
    }
    ASSERT_LT(randomAt, files.size());
    for (std::size_t at = 0; at < randomAt; ++at) EXPECT_EQ("unexplained", files[at]["class"]) << at;
    const std::vector<MemberClassCase> cases{
        {"head.zip", "r.dat", "unexplained", ""},
        {"head.zip", "t.txt", "structured", ""},
        {"deflated.zip", "b.txt", "compressed", ""},
        {"locked.zip", "t.txt", "encrypted", ""},
        {"nested.zip", "g.gz", "compressed", "gzip"},
    };
    for (const MemberClassCase& want : cases) {
        SCOPED_TRACE(want.archive + "!/" + want.member);
        int seen = 0;
        for (const json& file : files) {
            if (!file.contains("member") || pathOf(file["member"][0]) != want.member ||
                pathOf(file["path"]) != platformPath("kinds/" + want.archive)) {
                continue;
            }
            ++seen;
            EXPECT_EQ(want.fileClass, file["class"]);
            EXPECT_TRUE(file["bits"].is_number() && file["bits_p"].is_number()) << file.dump();
            if (want.container.empty()) {
                EXPECT_TRUE(file["container"].is_null()) << file.dump();
            } else {
                EXPECT_EQ(want.container, file["container"]["name"]) << file.dump();
            }
        }
        EXPECT_EQ(1, seen);
    }
    // The archive of the random first member, with and without --members.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--members", "--json", "kinds/head.zip"},
          std::vector<std::string>{"--json", "kinds/head.zip"}}) {
        const RunResult alone = run(args, tree.root);
        expectCleanExit(alone);
        const std::vector<json> records = filesOf(alone.out);
        ASSERT_FALSE(records.empty());
        json archive;
        for (const json& record : records) {
            if (!record.contains("member")) archive = record;
        }
        ASSERT_TRUE(archive.is_object());
        EXPECT_EQ("zip", archive["container"]["name"]);
        EXPECT_EQ("structured", archive["class"]) << archive.dump();
    }
    // The archive that stores a gzip of random bytes is explained by it.
    const RunResult nested = run({"--json", "kinds/nested.zip"}, tree.root);
    expectCleanExit(nested);
    const std::vector<json> nestedRecords = filesOf(nested.out);
    ASSERT_EQ(1u, nestedRecords.size());
    EXPECT_EQ("compressed", nestedRecords[0]["class"]) << nestedRecords[0].dump();
    EXPECT_EQ("zip", nestedRecords[0]["container"]["name"]);
    EXPECT_EQ(true, nestedRecords[0]["container"]["valid"]);
    // Shards merge into the same records, classes and members' own
    // containers read back.
    const RunResult whole = run({"--members", "--json", "-r", "kinds"}, tree.root);
    for (const char* shard : {"0/2", "1/2"}) {
        const RunResult part = run({"--members", "--json", "--shard", shard, "-r", "kinds"}, tree.root);
        expectCleanExit(part);
        tree.file(std::string("kinds") + shard[0] + ".jsonl", part.out);
    }
    const RunResult merged = run({"--merge", "--json", "kinds0.jsonl", "kinds1.jsonl"}, tree.root);
    expectCleanExit(merged);
    EXPECT_BYTES(whole.out, merged.out);
}

}  // namespace
