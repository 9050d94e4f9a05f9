// --profile and --rank block on real trees: the sparkline of the text report,
// the profile, regions and sections of the JSON records, the ranking by the
// densest block, and the same bytes for every -j.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/records.h"
#include "tests/support/text_bytes.h"

namespace {

using namespace e2e;
using nlohmann::json;

// The "file" records of a --json run, by path text.
std::vector<json> fileRecords(const std::string& out) {
    std::vector<json> files;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        json record = json::parse(line);
        if (record["type"] == "file") files.push_back(record["data"]);
    }
    return files;
}

// A 200 KiB random payload padded with zero bytes to 20 MiB: by its whole
// density an ordinary file, by its densest block the first of the tree.
TEST(Profile, APaddedPayloadRanksFirstByItsDensestBlock) {
    TempTree tree;
    const std::size_t padding = 10 * 1024 * 1024 - 100 * 1024;
    tree.file("t/padded.bin", std::string(padding, '\0') + randomBytes(200 * 1024, 1) +
                                  std::string(padding, '\0'));
    tree.file("t/small.bin", randomBytes(8192, 2));
    tree.file("t/notes.txt", textBytes(100000));
    const std::string small = platformPath("t/small.bin");
    const std::string padded = platformPath("t/padded.bin");
    const std::string notes = platformPath("t/notes.txt");

    const RunResult whole = run({"-d", "-j", "1", "t"}, tree.root);
    ASSERT_EQ(0, whole.status) << whole.err;
    const RunResult byBlock = run({"-d", "--rank", "block", "t"}, tree.root);
    ASSERT_EQ(0, byBlock.status) << byBlock.err;
    auto order = [](const std::string& out) {
        std::vector<std::string> paths;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            paths.push_back(line.substr(line.find('|') + 1, line.size() - line.find('|') - 2));
        }
        return paths;
    };
    EXPECT_EQ((std::vector<std::string>{small, notes, padded}), order(whole.out));
    // Both random blocks (of 20 KiB and of 4 KiB) come before the text, in
    // either order: blocks are compared by CHI, near 1 for random bytes of
    // any length.
    const std::vector<std::string> blockOrder = order(byBlock.out);
    ASSERT_EQ(3u, blockOrder.size());
    EXPECT_EQ((std::set<std::string>{padded, small}), (std::set<std::string>{blockOrder[0], blockOrder[1]}));
    EXPECT_EQ(notes, blockOrder[2]);
    // The lines keep the whole file's figure.
    const std::string paddedLine = whole.out.substr(whole.out.rfind('\n', whole.out.size() - 2) + 1);
    EXPECT_NE(std::string::npos, byBlock.out.find(paddedLine));

    // -l judges by the lowest block too: only the padded file has one below
    // 0.1.
    const RunResult limited = run({"-d", "--rank=block", "-l", "0.1", "t"}, tree.root);
    EXPECT_EQ((std::vector<std::string>{padded}), order(limited.out));
    const RunResult wholeLimited = run({"-d", "-l", "0.1", "t"}, tree.root);
    EXPECT_EQ("", wholeLimited.out);
    // -p too, and its line shows the whole file's density.
    const RunResult early = run({"--rank", "block", "-p", "0.1", "-j", "1", "t"}, tree.root);
    EXPECT_NE(std::string::npos, early.out.find("(" + paddedLine.substr(0, 7) + ") | " + padded))
        << visible(early.out);
}

// --rank block compares blocks of different lengths by CHI, never by ABS,
// which falls with the square root of the length for random bytes: a 1 MiB
// random block (ABS about 0.0125, CHI about 1) comes after a 4 KiB block
// whose counts are 15 and 17 in turn (ABS and CHI 0.0625).
TEST(Profile, RankByBlockComparesBlocksOfDifferentLengthsByCHI) {
    TempTree tree;
    std::string even;
    for (int value = 0; value < 256; ++value) even += std::string(value % 2 ? 17 : 15, static_cast<char>(value));
    tree.file("t/even.bin", even);
    tree.file("t/random.bin", randomBytes(1024 * 1024, 9));
    const RunResult result = run({"-d", "--profile=1M", "--rank", "block", "t"}, tree.root);
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ(0u, result.out.find("0.06250|" + platformPath("t/even.bin"))) << result.out;
}

// --rank class: unexplained first, then compressed (dense, not random),
// structured, constant, each class by CHI; --show-class shows the class and
// the container before the path, framed and bare.
TEST(Profile, RankClassPutsTheUnexplainedFirstAndShowClassNamesIt) {
    TempTree tree;
    tree.file("t/zeros.bin", std::string(20000, '\0'));
    tree.file("t/notes.txt", textBytes(20000));
    tree.file("t/random.bin", randomBytes(20000, 10));
    std::string uneven = randomBytes(40000, 11);
    for (std::size_t at = 0; at < uneven.size(); at += 7) uneven[at] = static_cast<char>(uneven[at] & 0x7F);
    tree.file("t/uneven.bin", uneven);
    const RunResult ranked = run({"-d", "--rank", "class", "--show-class", "t"}, tree.root);
    ASSERT_EQ(0, ranked.status) << ranked.err;
    std::vector<std::string> lines;
    std::istringstream text(ranked.out);
    for (std::string line; std::getline(text, line);) lines.push_back(line.substr(8));
    EXPECT_EQ((std::vector<std::string>{"unexplained|-|" + platformPath("t/random.bin") + "\r",
                                        "compressed|-|" + platformPath("t/uneven.bin") + "\r",
                                        "structured|-|" + platformPath("t/notes.txt") + "\r",
                                        "constant|-|" + platformPath("t/zeros.bin") + "\r"}),
              lines);
    const RunResult framed = run({"--show-class", "t/random.bin"}, tree.root);
    EXPECT_NE(std::string::npos, framed.out.find(") unexplained - | t/random.bin\r\n")) << visible(framed.out);
}

// 16 blocks of one value, then 16 of random bytes: the sparkline after the
// density, in ASCII on a pipe and in the -o file; none with -d.
TEST(Profile, TheTextReportShowsASparklineAndTheBlockSize) {
    TempTree tree;
    tree.file("f", std::string(16 * 4096, 'a') + randomBytes(16 * 4096, 3));
    const std::string cells = std::string(16, '#') + std::string(16, '_');
    const RunResult plain = run({"-d", "f"}, tree.root);
    const std::string density = plain.out.substr(0, 7);

    const RunResult shown = run({"--profile", "f"}, tree.root);
    ASSERT_EQ(0, shown.status) << shown.err;
    const std::string line = "(" + density + ") " + cells + " B=4096 | f\r\n";
    EXPECT_NE(std::string::npos, shown.out.find(header() + line)) << visible(shown.out);

    const RunResult wider = run({"--profile=8K", "-o", "report.txt", "f"}, tree.root);
    ASSERT_EQ(0, wider.status) << wider.err;
    EXPECT_EQ("(" + density + ") " + cells + " B=8192 | f\r\n", tree.read("report.txt"));

    EXPECT_EQ(plain.out, run({"--profile", "-d", "f"}, tree.root).out);
}

// Zero bytes, 64 KiB of random bytes, zero bytes: three regions at the
// offsets where the content changes, for several block sizes, one entry per
// block in each array of the profile.
TEST(Profile, RecordsHoldTheBlocksAndTheRegions) {
    TempTree tree;
    const std::size_t zeros = 128 * 1024, random = 64 * 1024;
    tree.file("f", std::string(zeros, '\0') + randomBytes(random, 4) + std::string(zeros, '\0'));
    tree.file("short", "too short for the test");
    for (const std::string option : {"--profile", "--profile=8192", "--profile=64K"}) {
        SCOPED_TRACE(option);
        const RunResult result = run({option, "--json", "-a", "."}, tree.root);
        ASSERT_EQ(0, result.status) << result.err;
        const std::vector<json> files = fileRecords(result.out);
        ASSERT_EQ(2u, files.size());
        const json& file = files[0]["path"]["text"] == platformPath("./f") ? files[0] : files[1];
        const json& profile = file["profile"];
        const std::uint64_t blockSize = profile["block_size"];
        EXPECT_EQ(option == "--profile" ? 4096u : option == "--profile=8192" ? 8192u : 65536u,
                  blockSize);
        const std::size_t blocks = (2 * zeros + random) / blockSize;
        for (const char* key : {"abs", "chi", "p", "verdict", "top_byte", "top_share", "distinct"}) {
            EXPECT_EQ(blocks, profile[key].size()) << key;
        }
        EXPECT_EQ(0, profile["top_byte"][0]);
        EXPECT_EQ(1.0, profile["top_share"][0]);
        EXPECT_EQ("structured", profile["verdict"][0]);
        EXPECT_EQ("random", profile["verdict"][zeros / blockSize]);
        const json expected = json::array({
            {{"offset", 0}, {"length", zeros}, {"class", "constant"}},
            {{"offset", zeros}, {"length", random}, {"class", "random"}},
            {{"offset", zeros + random}, {"length", zeros}, {"class", "constant"}},
        });
        ASSERT_EQ(3u, file["regions"].size()) << file["regions"].dump();
        for (std::size_t i = 0; i < 3; ++i) {
            json region = file["regions"][i];
            EXPECT_LE(region["chi_min"].get<double>(), region["chi_max"].get<double>());
            region.erase("chi_min");
            region.erase("chi_max");
            EXPECT_EQ(expected[i], region);
        }
        EXPECT_FALSE(file.contains("sections"));
        EXPECT_FALSE(file.contains("format"));

        const json& brief = &file == &files[0] ? files[1] : files[0];
        EXPECT_TRUE(brief["profile"]["p"][0].is_null());
        EXPECT_TRUE(brief["profile"]["verdict"][0].is_null());
        EXPECT_EQ("short", brief["regions"][0]["class"]);
    }
}

// The program itself is an executable: its sections by offset, inside the
// file, measured; no overlay, so the file without it is the whole file.
TEST(Profile, AnExecutableHasItsSectionsInItsRecord) {
    TempTree tree;
    std::ifstream program(binary(), std::ios::binary);
    tree.file("program", std::string(std::istreambuf_iterator<char>(program), {}));
    const RunResult result = run({"--profile", "--json", "program"}, tree.root);
    ASSERT_EQ(0, result.status) << result.err;
    const std::vector<json> files = fileRecords(result.out);
    ASSERT_EQ(1u, files.size());
    const json& file = files[0];
    EXPECT_EQ(underWine() ? "pe" : "elf", file["format"]);
    EXPECT_FALSE(file.contains("format_problem")) << file["format_problem"];
    ASSERT_GT(file["sections"].size(), 3u);
    std::uint64_t previous = 0;
    const std::uint64_t size = file["size"];
    for (const json& section : file["sections"]) {
        EXPECT_TRUE(section["name"].is_string());
        const std::uint64_t offset = section["offset"], length = section["length"];
        EXPECT_GE(offset, previous);
        EXPECT_LE(offset + length, size);
        EXPECT_TRUE(section["abs"].is_number());
        EXPECT_TRUE(section["chi"].is_number());
        previous = offset;
    }
    EXPECT_TRUE(file["overlay"].is_null());
    EXPECT_EQ(file["abs"], file["without_overlay"]["abs"]);
    EXPECT_EQ(file["chi"], file["without_overlay"]["chi"]);
}

// A file read in pieces by several threads, block boundaries inside the
// pieces: the same records for every -j.
TEST(Profile, TheSameRecordsForEveryNumberOfThreads) {
    TempTree tree;
    std::string big = randomBytes(12 * 1024 * 1024 + 333, 5);
    big.replace(3 * 1024 * 1024, 2 * 1024 * 1024, textBytes(2 * 1024 * 1024));
    tree.file("t/big.bin", big);
    tree.file("t/a.txt", textBytes(50000));
    const RunResult one = run({"--profile=5000", "--json", "-j", "1", "t"}, tree.root);
    ASSERT_EQ(0, one.status) << one.err;
    for (const char* workers : {"3", "8"}) {
        SCOPED_TRACE(workers);
        EXPECT_EQ(one.out, run({"--profile=5000", "--json", "-j", workers, "t"}, tree.root).out);
    }
    EXPECT_EQ(run({"--profile", "-j", "1", "t"}, tree.root).out,
              run({"--profile", "-j", "8", "t"}, tree.root).out);
}

}  // namespace
