// Each file's class and container in its record and on its text line: files
// made here with the system's own tools, whole, cut short and overwritten.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/e2e/records.h"

namespace {

using e2e::randomBytes;
using e2e::run;
using e2e::TempTree;
using nlohmann::json;

std::string textBytes(std::size_t count) {
    std::string text;
    for (int line = 0; text.size() < count; ++line) {
        text += "line " + std::to_string(line) + " of the notes, which say what the program does\n";
    }
    text.resize(count);
    return text;
}

// Runs `command` in `directory` with the shell; a tool that is missing or
// fails ends the test.
void shell(const TempTree& tree, const std::string& command) {
    const std::string line = "cd '" + tree.root + "' && " + command + " 2>/dev/null";
    ASSERT_EQ(0, std::system(line.c_str())) << "failed (is the tool installed?): " << command;
}

// The file records of a --json run by path.
std::map<std::string, json> recordsOf(const std::string& out) {
    std::map<std::string, json> files;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const json record = json::parse(line);
        if (record["type"] == "file") files[record["data"]["path"]["text"]] = record["data"];
    }
    return files;
}

TEST(Classes, EachFileHasTheClassItsContainerAndItsBytesGive) {
    TempTree tree;
    tree.file("t/notes.txt", textBytes(200000));
    tree.file("t/zeros.bin", std::string(50000, '\0'));
    tree.file("t/random.bin", randomBytes(50000, 1));
    // A text file whose first 4 KiB were overwritten with random bytes.
    tree.file("t/head.txt", randomBytes(4096, 2) + textBytes(100000).substr(4096));
    ASSERT_NO_FATAL_FAILURE(shell(tree, "gzip -9 -c t/notes.txt > t/notes.gz"));
    ASSERT_NO_FATAL_FAILURE(shell(tree, "head -c 9000 t/notes.gz > t/cut.gz"));
    ASSERT_NO_FATAL_FAILURE(shell(tree,
        "openssl enc -aes-256-cbc -pbkdf2 -pass pass:secret -in t/notes.txt -out t/notes.enc"));
    const e2e::RunResult result = run({"--json", "t"}, tree.root);
    ASSERT_EQ(0, result.status) << result.err;
    const std::map<std::string, json> files = recordsOf(result.out);
    struct Expected {
        std::string name;
        std::string fileClass;
        std::string container;  // "" for none
        bool valid;
    };
    for (const Expected& expected : std::initializer_list<Expected>{
             {"notes.txt", "structured", "", false},
             {"zeros.bin", "constant", "", false},
             {"random.bin", "unexplained", "", false},
             {"head.txt", "damaged", "", false},
             {"notes.gz", "compressed", "gzip", true},
             {"cut.gz", "damaged", "gzip", false},
             {"notes.enc", "encrypted", "openssl-enc", true},
         }) {
        SCOPED_TRACE(expected.name);
        const auto found = files.find(e2e::platformPath("t/" + expected.name));
        ASSERT_NE(found, files.end());
        const json& file = found->second;
        EXPECT_EQ(expected.fileClass, file["class"]);
        ASSERT_TRUE(file.contains("container"));
        if (expected.container.empty()) {
            EXPECT_TRUE(file["container"].is_null()) << file["container"].dump();
            continue;
        }
        ASSERT_TRUE(file["container"].is_object()) << file.dump();
        EXPECT_EQ(expected.container, file["container"]["name"]);
        EXPECT_EQ(expected.valid, file["container"]["valid"]);
        EXPECT_EQ(expected.valid, file["container"]["problem"].is_null()) << file["container"].dump();
        if (!expected.valid) {
            EXPECT_TRUE(file["container"]["problem"]["text"].is_string());
        }
        // The bits beside the byte chi-square: a share near a half, and its p.
        EXPECT_GT(file["bits"].get<double>(), 0.4);
        EXPECT_LE(file["bits_p"].get<double>(), 1.0);
    }
    // The bit balance of random bytes: half ones; of zeros: none, p 0.
    const json& random = files.at(e2e::platformPath("t/random.bin"));
    EXPECT_NEAR(0.5, random["bits"].get<double>(), 0.005);
    EXPECT_GT(random["bits_p"].get<double>(), 0.001);
    const json& zeros = files.at(e2e::platformPath("t/zeros.bin"));
    EXPECT_EQ(0.0, zeros["bits"].get<double>());
    EXPECT_EQ(0.0, zeros["bits_p"].get<double>());

    // --show-class: the class and the container before the path.
    const e2e::RunResult shown = run({"-d", "--show-class", "t/cut.gz"}, tree.root);
    ASSERT_EQ(0, shown.status) << shown.err;
    EXPECT_EQ("|damaged|gzip(invalid)|t/cut.gz\r\n", shown.out.substr(7)) << shown.out;
}

// A valid compressed file's blocks are explained by its container: none is
// a random region, though many test as random; the same bytes with no
// container before them are random regions.
TEST(Classes, ACompressedPayloadHoldsNoRandomRegion) {
    TempTree tree;
    tree.file("t/data.bin", randomBytes(300000, 3));
    ASSERT_NO_FATAL_FAILURE(shell(tree, "gzip -1 -c t/data.bin > t/data.gz"));
    // The deflate stream alone, without the gzip header.
    ASSERT_NO_FATAL_FAILURE(shell(tree, "tail -c +11 t/data.gz > t/bare.bin"));
    const e2e::RunResult result = run({"--json", "--profile", "t"}, tree.root);
    ASSERT_EQ(0, result.status) << result.err;
    const std::map<std::string, json> files = recordsOf(result.out);
    const auto randomBytesIn = [](const json& file) {
        std::uint64_t bytes = 0;
        for (const json& region : file["regions"]) {
            if (region["class"] == "random") bytes += region["length"].get<std::uint64_t>();
        }
        return bytes;
    };
    const json& gzip = files.at(e2e::platformPath("t/data.gz"));
    EXPECT_EQ("compressed", gzip["class"]);
    EXPECT_EQ(0u, randomBytesIn(gzip)) << gzip["regions"].dump();
    const json& bare = files.at(e2e::platformPath("t/bare.bin"));
    EXPECT_GT(randomBytesIn(bare), 100000u) << bare["regions"].dump();
    // Each block's bits and their p, one per block.
    EXPECT_EQ(gzip["profile"]["abs"].size(), gzip["profile"]["bits"].size());
    EXPECT_EQ(gzip["profile"]["abs"].size(), gzip["profile"]["bits_p"].size());
}

}  // namespace
