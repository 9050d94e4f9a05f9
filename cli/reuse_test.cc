// --reuse over the in-memory host, whose clock and file times a test sets:
// a record stands in for its file only while the file is as the record
// tells and its times were settled when the record was made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/driver.h"
#include "host/fake/fake_host.h"

namespace {

// The times the in-memory host gives the files it is handed.
constexpr std::int64_t FILES_MADE = 1'700'000'000'000'000'000;
constexpr std::int64_t AN_HOUR = std::int64_t{3600} * 1'000'000'000;

// The earlier report with the "abs" of `path`'s record made `abs`: a run that
// shows that figure took the record instead of reading the file.
std::string forged(std::string report, const std::string& path, const std::string& abs) {
    const std::size_t record = report.find("{\"text\":\"" + path + "\"}");
    EXPECT_NE(std::string::npos, record);
    const std::size_t start = report.find("\"abs\":", record) + 6;
    report.replace(start, report.find(',', start) - start, abs);
    return report;
}

class ReuseOverTheFakeHost : public testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::addDirectory("t");
        fake::addFile("t/kept.txt", std::string(3000, 'a'));
        fake::addFile("t/changed.txt", std::string(3000, 'b'));
    }
    // The report of a run at `clock`, with both records forged.
    void reportAt(std::int64_t clock) {
        fake::setFileClock(clock);
        ASSERT_EQ(0, runVarnock({"-r", "--json", "-o", "old.jsonl", "t"}));
        const std::string report = fake::createdFile("old.jsonl");
        fake::addFile("old.jsonl", forged(forged(report, "t/kept.txt", "0.5"), "t/changed.txt", "0.5"));
    }
    std::string reusingRun() {
        fake::setFileClock(FILES_MADE + 2 * AN_HOUR);
        EXPECT_EQ(0, runVarnock({"-r", "-d", "--reuse", "old.jsonl", "t"}));
        return fake::consoleOutput();
    }
};

TEST_F(ReuseOverTheFakeHost, TakesTheRecordOfASettledFileThatDidNotChange) {
    reportAt(FILES_MADE + AN_HOUR);
    // Rewritten with the bytes of the same length: new times.
    fake::addFile("t/changed.txt", std::string(3000, 'c'));
    const std::string out = reusingRun();
    EXPECT_NE(std::string::npos, out.find("0.50000|t/kept.txt\r\n")) << out;
    EXPECT_NE(std::string::npos, out.find("1.99218|t/changed.txt\r\n")) << out;
}

TEST_F(ReuseOverTheFakeHost, ReadsAgainAFileWhoseTimesWereNotSettled) {
    // The run began within minutes of the files' last change: a change in
    // the same tick of the clock might not show in their times.
    reportAt(FILES_MADE + AN_HOUR / 60);
    const std::string out = reusingRun();
    EXPECT_NE(std::string::npos, out.find("1.99218|t/kept.txt\r\n")) << out;
    EXPECT_NE(std::string::npos, out.find("1.99218|t/changed.txt\r\n")) << out;
}

TEST_F(ReuseOverTheFakeHost, ReadsAgainAFileWhoseChangeTimeAloneMoved) {
    reportAt(FILES_MADE + AN_HOUR);
    // Same size, same modification time: only the change time tells.
    fake::setFileTimes("t/kept.txt", FILES_MADE + 1'000'000, FILES_MADE + 5'000'000);
    const std::string out = reusingRun();
    EXPECT_NE(std::string::npos, out.find("1.99218|t/kept.txt\r\n")) << out;
    EXPECT_NE(std::string::npos, out.find("0.50000|t/changed.txt\r\n")) << out;
}

// Text of two letters: a figure of its own (1.98437), unlike the files' one letter.
std::string twoLetters() {
    std::string text;
    for (int i = 0; i < 1500; ++i) text += "xy";
    return text;
}

TEST_F(ReuseOverTheFakeHost, ReadsAgainAFileWrittenWhileItWasRead) {
    reportAt(FILES_MADE + AN_HOUR);
    fake::addFile("t/changed.txt", std::string(3000, 'c'));
    // The first reading gets the old bytes; the file is then the new ones.
    fake::writeWhileRead("t/changed.txt", {twoLetters()});
    fake::setFileClock(FILES_MADE + 2 * AN_HOUR);
    ASSERT_EQ(0, runVarnock({"-r", "-d", "--reuse", "old.jsonl", "t"}));
    const std::string out = fake::consoleOutput();
    EXPECT_NE(std::string::npos, out.find("0.50000|t/kept.txt\r\n")) << out;
    EXPECT_NE(std::string::npos, out.find("1.98437|t/changed.txt\r\n")) << out;
}

// A file written at every reading: the last reading stands, and its record
// holds the identity of that reading's open, so that the next --reuse reads
// it again rather than take figures of no one state of it.
TEST_F(ReuseOverTheFakeHost, AFileThatNeverStopsChangingIsReadAgainByTheNextRun) {
    reportAt(FILES_MADE + AN_HOUR);
    fake::addFile("t/changed.txt", std::string(3000, 'c'));
    fake::writeWhileRead("t/changed.txt", {std::string(3000, 'd'), std::string(3000, 'e'),
                                           std::string(3000, 'f'), twoLetters()});
    fake::setFileClock(FILES_MADE + 2 * AN_HOUR);
    ASSERT_EQ(0, runVarnock({"-r", "--json", "-o", "new.jsonl", "--reuse", "old.jsonl", "t"}));
    fake::addFile("new.jsonl", forged(fake::createdFile("new.jsonl"), "t/changed.txt", "0.5"));
    fake::setFileClock(FILES_MADE + 4 * AN_HOUR);
    ASSERT_EQ(0, runVarnock({"-r", "-d", "--reuse", "new.jsonl", "t"}));
    const std::string out = fake::consoleOutput();
    EXPECT_NE(std::string::npos, out.find("1.98437|t/changed.txt\r\n")) << out;
}

// A report of thousands of files is read in several stretches, each on a
// thread of its own, and found by path and by place in tables filled on
// threads: the records found in every stretch stand in for their files, and
// the run writes the bytes of a full run.
class ReuseOfALargeReport : public testing::Test {
protected:
    // Enough that the changes are sought on several threads too.
    static constexpr int DIRECTORIES = 60;
    static constexpr int FILES_EACH = 300;
    void SetUp() override {
        fake::reset();
        fake::setAvailableProcessors(4);
        fake::addDirectory("t");
        for (int d = 0; d < DIRECTORIES; ++d) {
            const std::string directory = "t/d" + std::to_string(d);
            fake::addDirectory(directory);
            for (int f = 0; f < FILES_EACH; ++f) {
                // Sizes of their own, so that no two files tell the same figures.
                fake::addFile(directory + "/f" + std::to_string(f),
                              std::string(100 + d * FILES_EACH + f, static_cast<char>('a' + f % 3)));
            }
        }
        fake::setFileClock(FILES_MADE + AN_HOUR);
        ASSERT_EQ(0, runVarnock({"-r", "--json", "-o", "old.jsonl", "t"}));
        report = fake::createdFile("old.jsonl");
        fake::setFileClock(FILES_MADE + 2 * AN_HOUR);
    }
    std::string report;
};

TEST_F(ReuseOfALargeReport, TakesEveryRecordAndWritesTheBytesOfAFullRun) {
    // Several stretches of a megabyte each.
    ASSERT_GT(report.size(), std::size_t{3} << 20);
    fake::addFile("old.jsonl", report);
    ASSERT_EQ(0, runVarnock({"-j", "4", "-r", "--json", "-o", "full.jsonl", "t"}));
    const std::string full = fake::createdFile("full.jsonl");
    for (const std::string j : {"1", "4"}) {
        SCOPED_TRACE("-j " + j);
        const std::size_t callsBefore = fake::accessLog().size();
        ASSERT_EQ(0, runVarnock({"-j", j, "-r", "--json", "-o", "new.jsonl", "--reuse", "old.jsonl", "t"}));
        EXPECT_EQ(full, fake::createdFile("new.jsonl"));
        const std::vector<std::string>& calls = fake::accessLog();
        for (std::size_t i = callsBefore; i < calls.size(); ++i) {
            ASSERT_NE(0u, calls[i].find("open t/")) << calls[i];
        }
    }
}

TEST_F(ReuseOfALargeReport, RefusesASecondRecordOfAFileInAnotherStretch) {
    // The first file's record again three quarters in, and the second
    // file's halfway: the earlier is told, whichever thread finds it.
    const auto recordAt = [&](std::size_t line) {
        std::size_t start = 0;
        for (std::size_t i = 1; i < line; ++i) start = report.find('\n', start) + 1;
        return report.substr(start, report.find('\n', start) + 1 - start);
    };
    std::string damaged = report;
    damaged.insert(damaged.find('\n', damaged.size() * 3 / 4) + 1, recordAt(2));
    const std::size_t halfway = damaged.find('\n', damaged.size() / 2) + 1;
    damaged.insert(halfway, recordAt(3));
    const auto line = std::count(damaged.begin(), damaged.begin() + static_cast<std::ptrdiff_t>(halfway), '\n') + 1;
    fake::addFile("old.jsonl", damaged);
    EXPECT_EQ(2, runVarnock({"-j", "4", "-r", "--json", "--reuse", "old.jsonl", "t"}));
    EXPECT_EQ("varnock: old.jsonl: line " + std::to_string(line) +
                  ": a second record of one file; it cannot be reused (--reuse)\n",
              fake::errorOutput());
}

// A report read in stretches and chunks tells the line at fault by its
// place in the whole report.
TEST_F(ReuseOfALargeReport, RefusesADamagedLineWhereverItIs) {
    const auto lines = [](const std::string& bytes, std::size_t at) {
        return std::to_string(std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1);
    };
    std::string cut = report;
    cut.pop_back();
    std::string broken = report;
    const std::size_t late = broken.find('\n', broken.size() * 5 / 8) + 1;
    broken.insert(late, "{\"type\":\"file\",\"data\":{\"path\":\n");
    for (const auto& [damaged, reason] :
         {std::pair{cut, lines(cut, cut.size()) + ": the report is cut short (no line end)"},
          std::pair{broken, lines(broken, late) + ": the line is not a record of varnock's"}}) {
        fake::addFile("old.jsonl", damaged);
        const std::size_t told = fake::errorOutput().size();
        EXPECT_EQ(2, runVarnock({"-j", "4", "-r", "--json", "--reuse", "old.jsonl", "t"}));
        EXPECT_EQ("varnock: old.jsonl: line " + reason + "; it cannot be reused (--reuse)\n",
                  fake::errorOutput().substr(told));
    }
}

// The change lines of a --json report: "WORD PATH" each, in their order.
std::vector<std::string> changeLines(const std::string& report) {
    std::vector<std::string> changes;
    for (std::size_t at = report.find("{\"type\":\"change\""); at != std::string::npos;
         at = report.find("{\"type\":\"change\"", at + 1)) {
        const std::size_t path = report.find("{\"text\":\"", at) + 9;
        const std::size_t word = report.find("\"change\":\"", at) + 10;
        changes.push_back(report.substr(word, report.find('"', word) - word) + " " +
                          report.substr(path, report.find('"', path) - path));
    }
    return changes;
}

TEST_F(ReuseOfALargeReport, TellsTheSameChangesOnEveryThread) {
    fake::addFile("old.jsonl", report);
    fake::addFile("t/d0/f1", std::string(101, 'z'));
    std::string random(6000, '\0');
    std::uint32_t state = 7;
    for (char& byte : random) byte = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    fake::addFile("t/d59/f299", random);
    fake::setFileTimes("t/d30/f5", FILES_MADE + 7, FILES_MADE + 9);
    fake::addFile("t/d59/new", std::string(50, 'n'));
    std::string one;
    for (const std::string j : {"1", "4"}) {
        SCOPED_TRACE("-j " + j);
        ASSERT_EQ(0, runVarnock({"-j", j, "-r", "--json", "-o", "new.jsonl", "--reuse", "old.jsonl", "t"}));
        const std::string reused = fake::createdFile("new.jsonl");
        EXPECT_EQ((std::vector<std::string>{"changed t/d0/f1", "changed t/d30/f5",
                                            "turned-random t/d59/f299", "new t/d59/new"}),
                  changeLines(reused));
        if (one.empty()) one = reused;
        EXPECT_EQ(one, reused);
    }
}

}  // namespace
