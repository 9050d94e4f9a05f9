#include "report/reporter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/failure.h"
#include "host/fake/fake_host.h"
#include "host/text.h"
#include "report/problems.h"
#include "report/shown_as.h"

namespace {

std::string wipe() {
    std::string text;
    for (int i = 0; i < 80; ++i) text += "\b \b";
    return text;
}

const ResultEntry* lastEntry(const ResultList& list) {
    const ResultEntry* last = nullptr;
    visitEntries(list, [&](const ResultEntry& entry) {
        last = &entry;
        return true;
    });
    return last;
}

Measurement unreadable(int failure) {
    Measurement measurement;
    measurement.status = MeasureStatus::ERROR;
    measurement.failure = failure;
    return measurement;
}

class Reporting : public testing::Test {
protected:
    void SetUp() override { fake::reset(); }

    // A fresh run: its own problems (kept, as for the records) and results.
    Reporter reporter() {
        problems = std::make_unique<Problems>();
        problems->keeping = true;
        results = ResultList{};
        return makeReporter(options, *problems, results);
    }

    ReporterOptions options;
    std::unique_ptr<Problems> problems;
    ResultList results;
};

TEST_F(Reporting, AWalkedFileShowsProgressWipeAndItsImmediateLine) {
    options.printBelow = 0.5;
    Reporter shown = reporter();
    bool progressShown = false;
    showMeasuring(shown, "t/a", progressShown);
    EXPECT_TRUE(progressShown);
    const Measurement measurement = shownAs(0.25);
    reportFile(shown, MeasuredFile{.path = "t/a", .measurement = measurement,
                                   .progressShown = progressShown});
    // A file whose progress text is not on the console yet shows it first.
    reportFile(shown, MeasuredFile{.path = "t/b", .measurement = measurement});
    EXPECT_EQ("t/a" + wipe() + "(0.25000) | t/a\r\n" + "t/b" + wipe() + "(0.25000) | t/b\r\n",
              fake::consoleOutput());
    EXPECT_EQ(2, resultCount(results));
}

// -d, --json and -0 make the quiet reporter: nothing on the console, the
// limits still in force.
TEST_F(Reporting, TheQuietReporterShowsNothingAndStillJudges) {
    options.quiet = true;
    options.printBelow = 1.0;
    options.lowerLimit = 0.5;
    Reporter quiet = reporter();
    bool progressShown = false;
    showMeasuring(quiet, "t/a", progressShown);
    EXPECT_FALSE(progressShown);
    const Measurement low = shownAs(0.25);
    const Measurement high = shownAs(0.75);
    reportFile(quiet, MeasuredFile{.path = "t/a", .measurement = low});
    reportFile(quiet, MeasuredFile{.path = "t/b", .measurement = high});
    EXPECT_EQ("", fake::consoleOutput());
    ASSERT_EQ(1, resultCount(results));
    EXPECT_EQ("t/a", entryPath(*lastEntry(results)));
}

// The problem line, and the record it belongs to: the kept problem names its
// record, or none when the lower limit left the file out (the records then
// tell it as an error of its own).
TEST_F(Reporting, AnUnreadableFileTellsItsProblemWithItsRecord) {
    const int denied = 13;
    const std::string line = "varnock: t/x: " + systemErrorText(denied);
    for (double lowerLimit : {0.0, 1.0}) {
        SCOPED_TRACE(lowerLimit);
        SetUp();
        options.lowerLimit = lowerLimit;
        Reporter shown = reporter();
        const Measurement measurement = unreadable(denied);
        reportFile(shown, MeasuredFile{.path = "t/x", .measurement = measurement});
        EXPECT_EQ("t/x" + wipe(), fake::consoleOutput());
        EXPECT_NE(std::string::npos, fake::errorOutput().find(line)) << fake::errorOutput();
        ASSERT_EQ(1u, toldProblems(*problems).size());
        EXPECT_EQ(lowerLimit > 0.0 ? nullptr : lastEntry(results), toldProblems(*problems)[0].entry);
        EXPECT_TRUE(problemsReported(*problems));
    }
}

struct Unmeasured {
    const char* name;
    bool selected;
    bool walked;
    int failure;
    bool told;
    bool recorded;
};

// A special file met on a walk is no file to tell; named as the target it
// is. A file the signature rules leave out tells only why, and is not
// recorded.
TEST_F(Reporting, WhatAnUnmeasuredFileTells) {
    const std::vector<Unmeasured> cases = {
        {"special file walked", true, true, FAILURE_NOT_REGULAR, false, true},
        {"special file as the target", true, false, FAILURE_NOT_REGULAR, true, true},
        {"left out, untested", false, true, 13, true, false},
        {"left out, tested", false, true, FAILURE_NONE, false, false},
    };
    for (const Unmeasured& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Reporter shown = reporter();
        const Measurement measurement =
            c.failure == FAILURE_NONE ? shownAs(0.5) : unreadable(c.failure);
        reportFile(shown, MeasuredFile{.path = "t/f", .measurement = measurement,
                                       .selected = c.selected, .walked = c.walked});
        EXPECT_EQ(c.told, problemsReported(*problems));
        EXPECT_EQ(c.recorded ? 1 : 0, resultCount(results));
        EXPECT_EQ(c.selected ? "t/f" + wipe() : "", fake::consoleOutput());
    }
}

// The target is recorded whatever the limits say, and shows no immediate
// line.
TEST_F(Reporting, TheTargetIsRecordedWithoutTheLimits) {
    options.lowerLimit = 0.1;
    options.printBelow = 1.0;
    Reporter shown = reporter();
    const Measurement measurement = shownAs(0.5);
    reportFile(shown, MeasuredFile{.path = "t", .measurement = measurement, .walked = false});
    EXPECT_EQ("t" + wipe(), fake::consoleOutput());
    EXPECT_EQ(1, resultCount(results));
}

TEST(ReporterOptions, ComeFromTheSettings) {
    Settings settings;
    settings.dataOnly = true;
    settings.lowerLimit = 0.5;
    settings.printBelow = 0.25;
    settings.mode = DensityMode::CHI;
    const ReporterOptions options = reporterOptions(settings);
    EXPECT_TRUE(options.quiet);
    EXPECT_EQ(0.5, options.lowerLimit);
    EXPECT_EQ(0.25, options.printBelow);
    EXPECT_EQ(DensityMode::CHI, options.shownIn);
}

}  // namespace
