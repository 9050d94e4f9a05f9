// --reuse over the in-memory host, whose clock and file times a test sets:
// a record stands in for its file only while the file is as the record
// tells and its times were settled when the record was made.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

}  // namespace
