// Executables made to cost the readers and the profile the most, measured by
// the program's worker threads: 1,024 nested sections, and the same tables
// with entries moved as a fuzzer moves them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>

#include "density/testdata/hostile_executables.h"
#include "tests/e2e/harness.h"

namespace {

using namespace e2e;
using nlohmann::json;

// Fills one directory with section-heavy executables and a plain file, then has the program report
// on it in three forms: JSON records, an HTML page and the lines of -d. The records are parsed one
// by one to see that the files were read and that the executables kept all 1,024 sections. The
// records and the -d lines of four worker threads must also equal those of one thread, so the
// order of work may not show.
TEST(HostileSections, AreMeasuredByWorkersInEveryReport) {
    TempTree tree;
    tree.file("t/nested.exe", hostile::nestedPe(0, 0));
    int executables = 1;
    for (const std::uint32_t seed : hostile::DEEPEST_SORT_SEEDS) {
        tree.file("t/moved" + std::to_string(seed) + ".exe", hostile::nestedPe(seed, 16));
        ++executables;
    }
    tree.file("t/plain.bin", hostile::plainFile(1));
    const RunResult records = run({"--profile", "--json", "-j", "4", "t"}, tree.root);
    ASSERT_EQ(0, records.status) << records.err;
    EXPECT_EQ("", records.err);
    int sectioned = 0;
    std::istringstream lines(records.out);
    for (std::string line; std::getline(lines, line);) {
        const json record = json::parse(line);
        if (record["type"] != "file") continue;
        const json& file = record["data"];
        EXPECT_EQ("ok", file["status"]) << line.substr(0, 200);
        if (file.contains("format") && file["format"] == "pe") {
            EXPECT_EQ(1024u, file["sections"].size());
            ++sectioned;
        }
    }
    // An executable whose record lacks the pe format is passed over by the loop without a failure,
    // so only this count shows it.
    EXPECT_EQ(executables, sectioned);
    EXPECT_EQ(records.out, run({"--profile", "--json", "-j", "1", "t"}, tree.root).out);

    const RunResult page = run({"--profile", "--html", "page.html", "-j", "4", "t"}, tree.root);
    EXPECT_EQ(0, page.status) << page.err;
    EXPECT_NE(std::string::npos, tree.read("page.html").find("\"f\":\"pe\""));
    const RunResult text = run({"--profile", "-d", "-j", "4", "t"}, tree.root);
    EXPECT_EQ(0, text.status) << text.err;
    EXPECT_EQ(run({"--profile", "-d", "-j", "1", "t"}, tree.root).out, text.out);
}

}  // namespace
