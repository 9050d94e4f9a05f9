// What a walk tells on the standard error: every directory it cannot open or
// read to its end, and every file it cannot measure, one line each; special
// files and directories walked already stay silent.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "density/density.h"
#include "host/fake/fake_host.h"
#include "report/shown_as.h"
#include "report/problems.h"
#include "walk/pipeline.h"
#include "walk/walker.h"

namespace {

class WalkProblems : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        settings.target = "d";
        settings.workers = 1;
        settings.recursive = true;
    }

    void walk() {
        walkTree(settings, MeasureOptions{.threads = settings.workers}, problems, results,
                 buffer.data());
    }

    std::vector<std::string> recordedPaths() const {
        std::vector<std::string> paths;
        for (const ResultEntry* entry = results.first; entry; entry = entry->next) {
            paths.emplace_back(entryPath(*entry));
        }
        return paths;
    }

    Settings settings;
    Problems problems;
    ResultList results;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(READ_CHUNK_SIZE);
};

TEST_F(WalkProblems, DirectoriesThatCannotBeOpenedAreToldUnderTheComposedPath) {
    fake::addFile("d/a", "1");
    fake::addFile("d/s/hidden", "2");
    fake::addFile("d/z", "3");
    fake::failOpen("d/s");
    settings.target = "d//";  // the root keeps one doubled separator, and so does the line
    walk();
    EXPECT_EQ("varnock: d//s/: Permission denied\n", fake::errorOutput());
    EXPECT_EQ((std::vector<std::string>{"d//a", "d//z"}), recordedPaths());
    EXPECT_TRUE(problemsReported(problems));

    fake::reset();
    problems.met = false;
    fake::addFile("d/a", "1");
    fake::failOpen("d");
    settings.target = "d";
    walk();
    EXPECT_EQ("varnock: d/: Permission denied\n", fake::errorOutput());
    EXPECT_TRUE(problemsReported(problems));
}

// A problem belongs to the run that met it: a run kept apart, walking at the
// same time on another store, sees none of it.
TEST_F(WalkProblems, AProblemBelongsToTheRunThatMetIt) {
    fake::addFile("d/a", "1");
    fake::failOpen("d/s");
    fake::addFile("d/s/hidden", "2");
    fake::addFile("e/b", "3");
    problems.keeping = true;
    walk();
    Problems otherRun;
    otherRun.keeping = true;
    Settings other = settings;
    other.target = "e";
    ResultList otherResults;
    walkTree(other, MeasureOptions{.threads = 1}, otherRun, otherResults, buffer.data());
    EXPECT_TRUE(problemsReported(problems));
    ASSERT_EQ(1u, toldProblems(problems).size());
    EXPECT_EQ("d/s/", toldProblems(problems)[0].path);
    EXPECT_FALSE(problemsReported(otherRun));
    EXPECT_TRUE(toldProblems(otherRun).empty());
}

TEST_F(WalkProblems, AListingThatFailsPartWayIsToldOnceAndTheWalkGoesOn) {
    fake::addFile("d/a", "1");
    fake::addFile("d/s/b", "2");
    fake::addFile("d/s/unseen", "3");
    fake::addFile("d/z", "4");
    fake::failListingAfter("d/s", 3);  // ".", "..", then b
    walk();
    EXPECT_EQ("varnock: d/s/: Input/output error\n", fake::errorOutput());
    EXPECT_EQ((std::vector<std::string>{"d/a", "d/s/b", "d/z"}), recordedPaths());
    EXPECT_EQ(0u, fake::openDirectoryCount());
    EXPECT_TRUE(problemsReported(problems));
}

TEST_F(WalkProblems, FilesThatCannotBeOpenedAreToldAndSpecialFilesAreNot) {
    fake::addFile("d/locked", "1");
    fake::failOpen("d/locked");
    fake::addLink("d/dangling", "nowhere");
    fake::addSpecial("d/fifo");
    fake::addFile("d/fine", "2");
    settings.showAll = true;
    settings.dataOnly = false;
    walk();
    EXPECT_EQ("varnock: d/locked: Permission denied\n"
              "varnock: d/dangling: No such file or directory\n",
              fake::errorOutput());
    // The report still holds every one of them, as before.
    EXPECT_EQ((std::vector<std::string>{"d/locked", "d/dangling", "d/fifo", "d/fine"}),
              recordedPaths());
}

// A read that fails part-way gives no density of the bytes before it: the
// file is an error, told once, and the walk goes on to the next file.
TEST_F(WalkProblems, AReadThatFailsPartWayIsAnErrorAndIsTold) {
    fake::addFile("d/flaky", std::string(70000, 'x') + std::string(70000, 'y'));
    fake::failReadsAfter("d/flaky", 65536, EIO);
    fake::addFile("d/fine", "2");
    settings.showAll = true;
    walk();
    EXPECT_EQ("varnock: d/flaky: Input/output error\n", fake::errorOutput());
    ASSERT_EQ((std::vector<std::string>{"d/flaky", "d/fine"}), recordedPaths());
    EXPECT_EQ(ERROR_STAND_IN, shownValue(*results.first));
    EXPECT_TRUE(problemsReported(problems));
}

TEST_F(WalkProblems, ACleanWalkWithSpecialFilesAndLoopsTellsNothing) {
    fake::addFile("d/a", "1");
    fake::addSpecial("d/fifo");
    fake::addLink("d/self", "d");  // walked already: skipped without a word
    fake::addFile("d/empty", "");
    walk();
    EXPECT_EQ("", fake::errorOutput());
    EXPECT_FALSE(problemsReported(problems));
}

// With -pe a file whose signature cannot be opened or read is skipped, so it
// is told; with -PE it is measured, and the measurement tells it once.
TEST_F(WalkProblems, SignatureFiltersTellAnUnreadableFileOnce) {
    struct Case {
        const char* what;
        void (*spoil)();
        const char* line;
    };
    const Case cases[] = {
        {"open fails", [] { fake::failOpen("d/bad"); }, "varnock: d/bad: Permission denied\n"},
        {"first byte fails", [] { fake::failReadsAfter("d/bad", 0, EIO); },
         "varnock: d/bad: Input/output error\n"},
        {"second byte fails", [] { fake::failReadsAfter("d/bad", 1, EIO); },
         "varnock: d/bad: Input/output error\n"},
    };
    for (const Case& c : cases) {
        for (bool include : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (include ? " -pe" : " -PE"));
            fake::reset();
            problems.met = false;
            fake::addFile("d/bad", "MZ");
            c.spoil();
            fake::addSpecial("d/fifo");
            Settings filtered = settings;
            filtered.includeExecutables = include;
            filtered.excludeExecutables = !include;
            ResultList list;
            walkTree(filtered, MeasureOptions{.threads = filtered.workers}, problems, list,
                     buffer.data());
            EXPECT_EQ(c.line, fake::errorOutput());
            EXPECT_TRUE(problemsReported(problems));
            // -PE keeps it as an error for the report's "!!ERROR!!" line.
            const ResultEntry* bad = list.first;
            while (bad && entryPath(*bad) != "d/bad") bad = bad->next;
            ASSERT_EQ(!include, bad != nullptr);
            if (bad) {
                EXPECT_EQ(MeasureStatus::ERROR, bad->status);
            }
        }
    }
}

}  // namespace
