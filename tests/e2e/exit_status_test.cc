// What a run tells besides its report: the exit status (0 complete, 1 something
// could not be read or written, 2 a problem on the command line) and one line
// "varnock: PATH: REASON" on the standard error per problem, when it is met.
// The standard output keeps the bytes it has always had; only a report file
// that the run measured is refused, and its lines go to the standard output
// (an --html page that the run measured is not written at all).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/processes.h"

namespace {

using namespace e2e;

const std::string EQUAL(10, 'q');  // density 1.99218 in ABS
const std::string NO_TARGET = errorLine("no file or directory given");

// The problem line of an -o file that the run measured, named as typed.
std::string measuredReportFile(const std::string& typed) {
    return errorLine(typed +
                     ": this run measured it; the report goes to the standard output instead");
}

// The problem line of an --html page that the run measured, named as typed.
std::string measuredPage(const std::string& typed) {
    return errorLine(typed + ": this run measured it; no page is written");
}

std::string P(std::string_view path) { return platformPath(path); }

// A report line; `path` is written with "/" and shown in the platform's form.
std::string line(const std::string& density, const std::string& path) {
    return "(" + density + ") | " + P(path) + "\r\n";
}

// The console of a run over files measured in this order, with the report
// lines after the header.
std::string console(const std::vector<std::string>& measured, const std::string& lines) {
    std::string text = banner() + calculatingLine();
    for (const std::string& path : measured) text += progress(P(path));
    return text + header() + lines + "\r\n";
}

void nothing(const TempTree&) {}

void oneFile(const TempTree& tree) { tree.file("f.bin", EQUAL); }

void lockedFile(const TempTree& tree) {
    tree.file("locked.bin", EQUAL);
    chmod(tree.path("locked.bin").c_str(), 0);
}

void fifo(const TempTree& tree) { mkfifo(tree.path("fifo").c_str(), 0644); }

void closedDirectory(const TempTree& tree) {
    tree.file("d/a", EQUAL);
    chmod(tree.path("d").c_str(), 0);
}

// A packed file in a subdirectory nobody may open, beside an ordinary file.
void closedSubdirectory(const TempTree& tree) {
    tree.file("d/a", EQUAL);
    std::string packed;
    for (int i = 0; i < 256; ++i) packed += static_cast<char>(i);
    tree.file("d/closed/packed.bin", packed);
    chmod(tree.path("d/closed").c_str(), 0);
}

void lockedFileInWalk(const TempTree& tree) {
    tree.file("d/locked", EQUAL);
    chmod(tree.path("d/locked").c_str(), 0);
}

void danglingLinkInWalk(const TempTree& tree) { tree.link("d/dangling", "nowhere"); }

void fifoInWalk(const TempTree& tree) {
    tree.dir("d");
    mkfifo(tree.path("d/fifo").c_str(), 0644);
}

void loopInWalk(const TempTree& tree) {
    tree.file("d/a", EQUAL);
    tree.link("d/self", ".");
}

void hardLinkToTheTarget(const TempTree& tree) {
    oneFile(tree);
    link(tree.path("f.bin").c_str(), tree.path("alias.txt").c_str());
}

// An empty file is measured from its size, without an open.
void emptyFileInWalk(const TempTree& tree) {
    tree.file("d/a", EQUAL);
    tree.file("d/empty.bin", "");
}

void emptyTarget(const TempTree& tree) { tree.file("e.bin", ""); }

void reportFileBesideTheSelection(const TempTree& tree) {
    tree.file("d/a.bin", EQUAL);
    tree.file("d/report.txt", "an older report\r\n");
}

struct Case {
    std::string name;
    void (*build)(const TempTree&);
    std::vector<std::string> args;
    bool unprivileged;  // run as a user whom permission bits stop
    std::string out;
    std::string err;
    int status;
    std::string keptFile = "";    // must keep its bytes
    std::string reportFile = "";  // must hold `report` afterwards
    std::string report = "";
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ExitStatus : public testing::TestWithParam<Case> {};

TEST_P(ExitStatus, TellsEachProblemOnceAndKeepsTheStandardOutput) {
    const Case& c = GetParam();
    if (c.build == danglingLinkInWalk) {
        SKIP_UNDER_WINE("Wine hides a dangling link from Windows programs");
    }
    if (c.unprivileged) SKIP_UNLESS_PERMISSIONS_APPLY();
    TempTree tree;
    c.build(tree);
    const std::string kept = c.keptFile.empty() ? "" : tree.read(c.keptFile);
    RunOptions options;
    options.unprivileged = c.unprivileged;

    const RunResult result = run(c.args, tree.root, options);

    EXPECT_BYTES(c.out, result.out);
    EXPECT_BYTES(c.err, result.err);
    EXPECT_EQ(c.status, result.status);
    EXPECT_EQ(0, result.signal);
    if (!c.keptFile.empty()) {
        EXPECT_BYTES(kept, tree.read(c.keptFile));
    }
    if (!c.reportFile.empty()) {
        EXPECT_BYTES(c.report, tree.read(c.reportFile));
    }
}

const Case kCommandLine[] = {
    {"NoParameters", nothing, {}, false, helpScreen() + "\r\n", NO_TARGET, 2},
    {"OptionsButNoTarget", nothing, {"-r", "-d"}, false, helpScreen(), NO_TARGET, 2},
    {"UnknownOption", oneFile, {"-x", "f.bin"}, false, helpScreen() + "\r\n",
     errorLine("-x: unknown option"), 2},
    {"ValueMissing", oneFile, {"f.bin", "-o"}, false, helpScreen() + "\r\n",
     errorLine("-o: value missing"), 2},
    {"ValueBeginsWithADash", oneFile, {"-o", "-d", "f.bin"}, false, helpScreen() + "\r\n",
     errorLine("-o: value -d begins with \"-\""), 2},
    {"ShortHelp", oneFile, {"-h", "f.bin"}, false, helpScreen() + "\r\n", "", 0},
    {"LongHelp", nothing, {"--help"}, false, longHelpScreen() + "\r\n", "", 0},
    {"HelpAfterDataOnly", nothing, {"-d", "--help"}, false, longHelpScreen(), "", 0},
    {"Version", nothing, {"--version"}, false, "Varnock 1.0.0 (Build 42)\r\n", "", 0},
    {"ReportAndPageNameOneFile", oneFile, {"-o", "out", "--html", "out", "f.bin"}, false,
     helpScreen() + "\r\n", errorLine("--html: names the same file as -o"), 2},
    {"WorkersAreNoProblem", oneFile, {"-d", "-j", "3", "f.bin"}, false, "1.99218|f.bin\r\n", "",
     0},
};

INSTANTIATE_TEST_SUITE_P(CommandLine, ExitStatus, testing::ValuesIn(kCommandLine),
                         caseName<Case>);

const Case kTargets[] = {
    {"MeasuredCompletely", oneFile, {"f.bin"}, false,
     console({"f.bin"}, line("1.99218", "f.bin")), "", 0},
    {"Missing", nothing, {"missing.bin"}, false, banner() + "\r\n",
     problemLine("missing.bin", NO_SUCH_FILE), 1},
    {"MissingDataOnly", nothing, {"-d", "missing/"}, false, "",
     problemLine("missing/", NO_SUCH_FILE), 1},
    {"Unreadable", lockedFile, {"-a", "locked.bin"}, true,
     console({"locked.bin"}, "!!ERROR!! | locked.bin\r\n"),
     problemLine("locked.bin", PERMISSION_DENIED), 1},
    // The Windows program asks the type of what it opened: a FIFO and a
    // device reached through Wine are refused as on Linux.
    {"Fifo", fifo, {"fifo"}, false, banner() + "\r\n", problemLine("fifo", NOT_A_FILE), 1},
    {"Device", nothing, {"-d", "/dev/null"}, false, "", problemLine("/dev/null", NOT_A_FILE), 1},
    {"DirectoryThatCannotBeOpened", closedDirectory, {"-r", "d"}, true,
     banner() + calculatingLine() + "\r\n", problemLine(P("d/"), PERMISSION_DENIED), 1},
};

INSTANTIATE_TEST_SUITE_P(Target, ExitStatus, testing::ValuesIn(kTargets), caseName<Case>);

const Case kWalk[] = {
    {"ClosedSubdirectoryHoldingAPackedFile", closedSubdirectory, {"-r", "-a", "d"}, true,
     console({"d/a"}, line("1.99218", "d/a")), problemLine(P("d/closed/"), PERMISSION_DENIED), 1},
    {"UnreadableFile", lockedFileInWalk, {"-r", "-a", "d"}, true,
     console({"d/locked"}, "!!ERROR!! | " + P("d/locked") + "\r\n"),
     problemLine(P("d/locked"), PERMISSION_DENIED), 1},
    {"DanglingLink", danglingLinkInWalk, {"-r", "d"}, false, console({"d/dangling"}, ""),
     problemLine(P("d/dangling"), NO_SUCH_FILE), 1},
    {"DanglingLinkDataOnly", danglingLinkInWalk, {"-d", "-a", "-r", "d"}, false,
     "!!ERROR!!|" + P("d/dangling") + "\r\n", problemLine(P("d/dangling"), NO_SUCH_FILE), 1},
    {"FifoStaysSilent", fifoInWalk, {"-r", "-a", "d"}, false,
     console({"d/fifo"}, "!!ERROR!! | " + P("d/fifo") + "\r\n"), "", 0},
    {"DirectoryWalkedAlreadyStaysSilent", loopInWalk, {"-r", "d"}, false,
     console({"d/a"}, line("1.99218", "d/a")), "", 0},
};

INSTANTIATE_TEST_SUITE_P(Walk, ExitStatus, testing::ValuesIn(kWalk), caseName<Case>);

const Case kReportFile[] = {
    {"CannotBeCreated", oneFile, {"-o", "nodir/out.txt", "f.bin"}, false,
     console({"f.bin"}, line("1.99218", "f.bin")), reportFileProblemLine("nodir/out.txt", NO_SUCH_PATH),
     1},
    {"IsTheTarget", oneFile, {"-o", "f.bin", "f.bin"}, false,
     console({"f.bin"}, line("1.99218", "f.bin")), measuredReportFile("f.bin"), 1, "f.bin"},
    {"IsTheTargetDataOnly", oneFile, {"-d", "-o", "./f.bin", "f.bin"}, false,
     "1.99218|f.bin\r\n", measuredReportFile("./f.bin"), 1, "f.bin"},
    {"IsAHardLinkOfTheTarget", hardLinkToTheTarget, {"-o", "alias.txt", "f.bin"}, false,
     console({"f.bin"}, line("1.99218", "f.bin")), measuredReportFile("alias.txt"), 1, "f.bin"},
    {"WasMeasuredInTheWalk", closedSubdirectory, {"-o", "d/a", "d"}, false,
     console({"d/a"}, line("1.99218", "d/a")), measuredReportFile("d/a"), 1, "d/a"},
    {"IsAnEmptyFileOfTheWalk", emptyFileInWalk, {"-a", "-d", "-o", "d/empty.bin", "d"}, false,
     "1.99218|" + P("d/a") + "\r\n**EMPTY**|" + P("d/empty.bin") + "\r\n",
     measuredReportFile("d/empty.bin"), 1, "d/empty.bin"},
    {"IsTheEmptyTarget", emptyTarget, {"-a", "-o", "e.bin", "e.bin"}, false,
     console({"e.bin"}, "**EMPTY** | e.bin\r\n"), measuredReportFile("e.bin"), 1, "e.bin"},
    // The page is guarded as the report is, each on its own.
    {"PageIsTheTarget", oneFile, {"--html", "f.bin", "f.bin"}, false,
     console({"f.bin"}, line("1.99218", "f.bin")), measuredPage("f.bin"), 1, "f.bin"},
    {"PageIsAHardLinkOfTheTargetBesideAGoodReport", hardLinkToTheTarget,
     {"-d", "-o", "report.txt", "--html", "alias.txt", "f.bin"}, false, "",
     measuredPage("alias.txt"), 1, "f.bin", "report.txt", "1.99218|f.bin\r\n"},
    {"ReportAndPageAreBothMeasured", hardLinkToTheTarget,
     {"-d", "-o", "f.bin", "--html", "alias.txt", "f.bin"}, false, "1.99218|f.bin\r\n",
     measuredReportFile("f.bin") + measuredPage("alias.txt"), 1, "f.bin"},
    {"InTheTreeButNotMeasured", reportFileBesideTheSelection,
     {"-r", "-s", "bin", "-o", "d/report.txt", "d"}, false, console({"d/a.bin"}, ""), "", 0, "",
     "d/report.txt", line("1.99218", "d/a.bin")},
};

INSTANTIATE_TEST_SUITE_P(ReportFile, ExitStatus, testing::ValuesIn(kReportFile), caseName<Case>);

TEST(ErrorLines, ComeAfterTheProgressTextIsWiped) {
    SKIP_UNDER_WINE("its problem line comes from a dangling link, which Wine hides from Windows "
                    "programs");
    TempTree tree;
    tree.link("d/dangling", "nowhere");
    EXPECT_BYTES(banner() + calculatingLine() + progress("d/dangling") +
                     "varnock: d/dangling: No such file or directory\n" + header() +
                     "!!ERROR!! | d/dangling\r\n\r\n",
                 mergedOutput({"-a", "d"}, tree.root));
}

}  // namespace
