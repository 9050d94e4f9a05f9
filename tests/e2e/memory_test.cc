// Memory that runs out never passes a report of part of the files off as
// the whole: the -o file and the page keep their names' old content (or take
// the whole report), what was written goes to NAME.partial with a line that
// says so, and a report that looks complete lists the problem.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/processes.h"

namespace {

using namespace e2e;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long STEP = 3;  // a sanitizer build takes a tenth of a second a run: every third call
#else
constexpr long STEP = 1;
#endif

constexpr std::string_view OLD_CONTENT = "the report of an earlier run\n";
constexpr std::string_view CUT_SHORT = "out of memory before every file was measured";

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string failingNew() {
    return binary().substr(0, binary().rfind('/') + 1) + "varnock_failing_new";
}

// One report file of the run: its name, the bytes of the run that nothing
// cut short, and whether a file that holds `complete` looks like a whole
// report (which must then list the problem when it is not the whole one);
// empty for the text report, whose lines say nothing of their number.
struct ReportName {
    std::string name;
    std::string whole;
    std::string complete;
};

// After a run that ended for want of memory: the name holds its old content
// or the whole report; NAME.partial is there exactly when a line on the
// standard error names it; and a part that looks whole says it is not.
// Answers whether NAME.partial was made and holds something.
bool checkCutShort(const TempTree& tree, const ReportName& report, const std::string& err) {
    const std::string held = tree.read(report.name);
    EXPECT_TRUE(held == OLD_CONTENT || held == report.whole)
        << report.name << " was replaced by a report of part of the files:\n"
        << visible(held.substr(0, 400));
    const std::string partial = report.name + ".partial";
    const std::string told = "varnock: " + report.name + ": memory ran out: the " +
                             (report.name.ends_with(".html") ? "page" : "report") +
                             " so far is in " + partial + "\n";
    const bool made = exists(tree.path(partial));
    EXPECT_EQ(made, err.find(told) != std::string::npos) << visible(err);
    if (!made) return false;
    const std::string part = tree.read(partial);
    if (!report.complete.empty() && part.find(report.complete) != std::string::npos &&
        part != report.whole) {
        EXPECT_NE(part.find(CUT_SHORT), std::string::npos)
            << partial << " looks whole and does not list the problem";
    }
    return !part.empty();
}

// Every call of operator new fails in turn, on a tree whose walk allocates
// between its files, so that some runs end while files are still measured.
// On one thread, so that the calls come in the same order in every run
// however busy the machine is (the threads' own failures are tried in the
// walk's tests).
TEST(MemoryCutShort, NoReportOfPartOfTheFilesTakesTheNameOfTheReportOrPage) {
    SKIP_UNDER_WINE("it runs a Linux build of the program with an allocator of its own");
    const std::string program = failingNew();
    ASSERT_EQ(0, access(program.c_str(), X_OK)) << program << " is not there";
    TempTree tree;
    for (int d = 0; d < 4; ++d) {
        for (int i = 0; i < 4; ++i) {
            tree.file("t/d" + std::to_string(d) + "/e/f" + std::to_string(i), distinctBytes(d * 40 + i * 9 + 1));
        }
    }
    // Files the walk hands out itself, with paths too long to be kept in
    // place: each takes memory on the walk as it goes.
    for (int i = 0; i < 8; ++i) {
        tree.file("t/a-file-with-a-long-name-" + std::to_string(i), distinctBytes(i * 11 + 3));
    }
    const std::string callsFile = tree.path("calls.txt");
    struct Form {
        const char* name;
        std::vector<std::string> args;
        ReportName report;
    };
    const Form forms[] = {
        {"text", {"-j", "1", "-r", "-o", "report.txt", "--html", "page.html", "t"}, {"report.txt", "", ""}},
        {"json",
         {"-j", "1", "-r", "--json", "-o", "report.json", "--html", "page.html", "t"},
         {"report.json", "", "\"type\":\"summary\""}},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        ReportName report = form.report;
        ReportName page{"page.html", "", "</html>"};
        const PipedRun whole = runOnPipes(
            form.args, tree.root,
            {.program = program.c_str(), .environment = {"VARNOCK_NEW_CALLS_FILE=" + callsFile}}, 60);
        ASSERT_EQ(0, whole.ending.status) << whole.err;
        report.whole = tree.read(report.name);
        page.whole = tree.read(page.name);
        long calls = 0;
        std::ifstream(callsFile) >> calls;
        ASSERT_GT(calls, 10) << "the allocator counted nothing";
        int reportParts = 0, pageParts = 0;
        for (long at = 1; at <= calls; at += STEP) {
            SCOPED_TRACE("call " + std::to_string(at) + " of " + std::to_string(calls) + " fails");
            for (const ReportName* name : {&report, &page}) {
                tree.file(name->name, OLD_CONTENT);
                unlink(tree.path(name->name + ".partial").c_str());
            }
            const PipedRun failed = runOnPipes(
                form.args, tree.root,
                {.program = program.c_str(), .environment = {"VARNOCK_FAIL_NEW_AT=" + std::to_string(at)}},
                60);
            ASSERT_TRUE(failed.ending.exited) << "signal " << failed.ending.signal << "\n" << failed.err;
            if (failed.ending.status == 0) {
                EXPECT_BYTES(report.whole, tree.read(report.name));
                EXPECT_BYTES(page.whole, tree.read(page.name));
                continue;
            }
            ASSERT_EQ(1, failed.ending.status) << failed.err;
            ASSERT_TRUE(failed.err.ends_with("varnock: out of memory\n")) << visible(failed.err);
            if (checkCutShort(tree, report, failed.err)) ++reportParts;
            if (checkCutShort(tree, page, failed.err)) ++pageParts;
        }
        // The runs cut short while files were measured, or while the report
        // and page were written, left what they wrote.
        EXPECT_GT(reportParts, 0);
        EXPECT_GT(pageParts, 0);
    }
}

}  // namespace
