// How the parse ends: a problem is told in one line on the standard error
// before the help screen; -h, --help and --version stop the parse without one;
// a run that goes on with one target of several says which it did not take.
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "host/fake/fake_host.h"
#include "tests/expected/help_screen.h"

namespace {

// Taking the array by reference lets N be deduced, so a screen of any length fits without its
// count being written down. Every line gets "\r\n", the last one too, because the tests compare
// the console's bytes whole.
template <std::size_t N>
std::string screenOf(const char* const (&lines)[N]) {
    std::string bytes;
    for (const char* line : lines) bytes += std::string(line) + "\r\n";
    return bytes;
}

// The strings down to NO_TARGET must stay above END_CASES: objects in one source file are
// constructed in the order they are defined, and the table copies NO_TARGET into its rows while it
// is being built.
const std::string HELP = screenOf(expected::HELP_SCREEN_LINES);
const std::string LONG_HELP = screenOf(expected::LONG_HELP_SCREEN_LINES);

// Console text ends in "\r\n", while the lines for the standard error end in "\n" alone.
// ParsedCommandLine::errorLine carries no line end, so the one expected in NO_TARGET is added by
// tellCommandLine.
const std::string VERSION = "Varnock 1.0.0 (Build 42)\r\n";
const std::string NO_TARGET = "varnock: no file or directory given\n";

// The caller passes the word "value" along with the text, since an empty parameter is told as
// "empty value" instead. "value 1025" gives "varnock: -j: value 1025 is not a whole number from 1
// to 1024".
std::string workersProblem(const std::string& value) {
    return "varnock: -j: " + value + " is not a whole number from 1 to 1024\n";
}

// The parse prints nothing: what it leaves to tell is told after it.
CommandLineOutcome parseThenTell(const std::vector<std::string>& parameters, Settings& settings) {
    const ParsedCommandLine parsed = parseCommandLine(parameters, settings);
    // These two checks hold only if the fake host was reset before the test; output left by an
    // earlier test would fail them. They must also stand before tellCommandLine, which is what
    // writes.
    EXPECT_EQ(fake::consoleOutput(), "");
    EXPECT_EQ(fake::errorOutput(), "");
    tellCommandLine(parsed);
    return parsed.outcome;
}

struct EndCase {
    const char* name;
    std::vector<std::string> parameters;
    CommandLineOutcome outcome;
    std::string errors;
    // A reference, so the rows share the long screens instead of each holding a copy. It must name
    // a string that lives as long as the tests run, as HELP, LONG_HELP and VERSION do.
    const std::string& console;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EndCase. A failure then shows the row's name.
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class ParseEnd : public ::testing::TestWithParam<EndCase> {
protected:
    // The fake host's output is shared by all tests in the process, so each row starts by clearing
    // it.
    void SetUp() override { fake::reset(); }
};

// Both streams are compared whole, so a second problem told after the first would fail: "f", "-x",
// "-y" must tell of -x alone.
TEST_P(ParseEnd, TellsTheProblemThenShowsTheHelp) {
    const EndCase& c = GetParam();
    Settings settings;
    EXPECT_EQ(c.outcome, parseThenTell(c.parameters, settings));
    EXPECT_EQ(c.errors, fake::errorOutput());
    EXPECT_EQ(c.console, fake::consoleOutput());
}

constexpr auto PROBLEM = CommandLineOutcome::PROBLEM;
// HELP and LONG_HELP already name the screens' text, hence the different names for these two
// outcomes.
constexpr auto HELP_SHOWN = CommandLineOutcome::HELP;
constexpr auto LONG_HELP_SHOWN = CommandLineOutcome::LONG_HELP;

// Whichever stop comes first decides: "-x", "-h" is a problem, "-h", "-x" is help. The -j rows
// hold it to a stricter form than parseInteger, which would read "$10" as 16 and "2x" as 2, both
// within range. Control bytes are shown as "?", so the newline in the unknown option cannot break
// the error into two lines. An empty last parameter leaves no target even after "f", and of two
// output names the later one, "b", is told.
const EndCase END_CASES[] = {
    {"noParameters", {}, PROBLEM, NO_TARGET, HELP},
    {"onlyOptions", {"-r", "-a"}, PROBLEM, NO_TARGET, HELP},
    {"lastTargetEmpty", {"f", ""}, PROBLEM, NO_TARGET, HELP},
    {"unknownOption", {"f", "-x", "-y"}, PROBLEM, "varnock: -x: unknown option\n", HELP},
    {"unknownOptionWithControlBytes", {"-\x1b[2J\n", "f"}, PROBLEM,
     "varnock: -?[2J?: unknown option\n", HELP},
    {"valueMissing", {"f", "-o"}, PROBLEM, "varnock: -o: value missing\n", HELP},
    {"hiddenOptionValueMissing", {"f", "-j"}, PROBLEM, "varnock: -j: value missing\n", HELP},
    // -j takes a whole number from 1 to 1024, nothing else.
    {"workersZero", {"-j", "0", "f"}, PROBLEM, workersProblem("value 0"), HELP},
    {"workersAboveTheMost", {"-j", "1025", "f"}, PROBLEM, workersProblem("value 1025"), HELP},
    {"workersFarAboveTheMost", {"-j", "99999999999999999999", "f"}, PROBLEM,
     workersProblem("value 99999999999999999999"), HELP},
    {"workersNotANumber", {"-j", "abc", "f"}, PROBLEM, workersProblem("value abc"), HELP},
    {"workersTrailingJunk", {"-j", "2x", "f"}, PROBLEM, workersProblem("value 2x"), HELP},
    {"workersSigned", {"-j", "+4", "f"}, PROBLEM, workersProblem("value +4"), HELP},
    {"workersHexadecimal", {"-j", "$10", "f"}, PROBLEM, workersProblem("value $10"), HELP},
    {"workersBlank", {"-j", " 4", "f"}, PROBLEM, workersProblem("value  4"), HELP},
    {"workersEmpty", {"-j", "", "f"}, PROBLEM, workersProblem("empty value"), HELP},
    {"valueBeginsWithDash", {"-n", "-3", "f"}, PROBLEM,
     "varnock: -n: value -3 begins with \"-\"\n", HELP},
    {"valueThatIsAnOption", {"-o", "-h", "f"}, PROBLEM,
     "varnock: -o: value -h begins with \"-\"\n", HELP},
    // "-" is the standard input; an option where the list's name belongs is
    // a forgotten name, written apart or attached.
    {"listThatIsAnOption", {"--from-list", "-r"}, PROBLEM,
     "varnock: --from-list: value -r begins with \"-\"\n", HELP},
    {"listAttachedThatIsAnOption", {"--from-list=-r-"}, PROBLEM,
     "varnock: --from-list: value -r- begins with \"-\"\n", HELP},
    {"problemBeforeHelp", {"-x", "-h"}, PROBLEM, "varnock: -x: unknown option\n", HELP},
    {"profileBlockSizeZero", {"--profile=0", "f"}, PROBLEM,
     "varnock: --profile: the block size 0 is not a whole number of bytes from 1 up (K, M, G "
     "allowed)\n", HELP},
    {"profileBlockSizeNotANumber", {"f", "--profile=4k2"}, PROBLEM,
     "varnock: --profile: the block size 4k2 is not a whole number of bytes from 1 up (K, M, G "
     "allowed)\n", HELP},
    {"profileBlockSizeEmpty", {"f", "--profile="}, PROBLEM,
     "varnock: --profile: the block size  is not a whole number of bytes from 1 up (K, M, G "
     "allowed)\n", HELP},
    {"profileBlockSizeTooLarge", {"f", "--profile=99999999999999999"}, PROBLEM,
     "varnock: --profile: the block size 99999999999999999 is not a whole number of bytes from 1 "
     "up (K, M, G allowed)\n", HELP},
    {"rankValueMissing", {"f", "--rank"}, PROBLEM, "varnock: --rank: value missing\n", HELP},
    {"rankUnknown", {"--rank", "blocks", "f"}, PROBLEM,
     "varnock: --rank: value blocks is none of block, class and file\n", HELP},
    {"rankUnknownWithEquals", {"--rank=\x1b", "f"}, PROBLEM,
     "varnock: --rank: value ? is none of block, class and file\n", HELP},
    {"shortHelp", {"-h"}, HELP_SHOWN, "", HELP},
    {"longHelpAfterATarget", {"f", "--help"}, LONG_HELP_SHOWN, "", LONG_HELP},
    {"longHelpAfterTargets", {"f", "g", "--help"}, LONG_HELP_SHOWN, "", LONG_HELP},
    {"problemAfterTargets", {"f", "g", "-x"}, PROBLEM, "varnock: -x: unknown option\n", HELP},
    // A file named for -o or --html is the likeliest lost target.
    {"pageTakenForTheTarget", {"--html", "t1"}, PROBLEM,
     "varnock: no file or directory given; t1 was taken as the page (--html)\n", HELP},
    {"reportFileTakenForTheTarget", {"-r", "-o", "out\x1b"}, PROBLEM,
     "varnock: no file or directory given; out? was taken as the report file (-o)\n", HELP},
    {"lastOutputNamed", {"-o", "a", "--html", "b", ""}, PROBLEM,
     "varnock: no file or directory given; b was taken as the page (--html)\n", HELP},
    {"emptyReportFileNamesNothing", {"-o", ""}, PROBLEM, NO_TARGET, HELP},
    {"helpBeforeAProblem", {"-h", "-x"}, HELP_SHOWN, "", HELP},
    {"version", {"-r", "--version", "-x"}, CommandLineOutcome::VERSION, "", VERSION},
};

// The lambda makes the row's name the end of the test's name, so names must be unique in the table
// and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(CommandLine, ParseEnd, ::testing::ValuesIn(END_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Of several targets the last is measured; the others are named in one line,
// so that a shell's wildcard or a value written apart from its option
// (--profile 64K) is not dropped without a word.
struct TargetCase {
    const char* name;
    std::vector<std::string> parameters;
    // The exact bytes expected in settings.target, whereas the error line shows the same path with
    // its unprintable bytes replaced.
    std::string target;
    std::string errors;
};

void PrintTo(const TargetCase& c, std::ostream* out) { *out << c.name; }

// A fixture of its own, because TestWithParam is bound to one parameter type; the reset is needed
// for the same reason as in ParseEnd.
class ReplacedTargets : public ::testing::TestWithParam<TargetCase> {
protected:
    void SetUp() override { fake::reset(); }
};

TEST_P(ReplacedTargets, AreNamedInOneLineAndTheLastIsMeasured) {
    const TargetCase& c = GetParam();
    Settings settings;
    EXPECT_EQ(CommandLineOutcome::MEASURE, parseThenTell(c.parameters, settings));
    EXPECT_EQ(c.target, settings.target);
    EXPECT_EQ(c.errors, fake::errorOutput());
    // A run that goes on to measure must get no help screen, even when there is an error line to
    // tell.
    EXPECT_EQ("", fake::consoleOutput());
}

// `replaced` arrives already worded, count included: "a and 1 other target" with "c" gives
// "varnock: a and 1 other target: not measured; only the last target is measured: c".
std::string notMeasured(const std::string& replaced, const std::string& target) {
    return "varnock: " + replaced + ": not measured; only the last target is measured: " + target +
           "\n";
}

// Only the first replaced target is named and the rest are counted: of a, b, c, d, e the last is
// measured, a is named, and b, c, d make "3 other targets". The three bytes after "f" in
// shownAsPathsAre are one UTF-8 character, shown as three "?". The hint about --profile needs a
// bare --profile followed by a size that is then replaced: "dir", a size after --profile=4K, and a
// 64K that is itself the last target get none.
const TargetCase TARGET_CASES[] = {
    {"oneTarget", {"-r", "f"}, "f", ""},
    {"two", {"a", "-d", "b"}, "b", notMeasured("a", "b")},
    {"three", {"a", "b", "c"}, "c", notMeasured("a and 1 other target", "c")},
    {"wildcard", {"-d", "a", "b", "c", "d", "e"}, "e", notMeasured("a and 3 other targets", "e")},
    {"shownAsPathsAre", {"\x1b[2J", "f\xe2\x80\xa8"}, "f\xe2\x80\xa8",
     notMeasured("?[2J", "f???")},
    // Empty parameters name nothing to measure.
    {"emptyOnesLeftOut", {"", "a", "", "b"}, "b", notMeasured("a", "b")},
    {"emptyThenTarget", {"", "f"}, "f", ""},
    // A block size written apart from --profile became a target.
    {"blockSizeApartFromProfile", {"--profile", "64K", "f"}, "f",
     "varnock: 64K: not measured (a block size is written --profile=64K); only the last target "
     "is measured: f\n"},
    {"blockSizeAmongOthers", {"a", "--profile", "4096", "f"}, "f",
     "varnock: a and 1 other target: not measured (a block size is written --profile=4096); only "
     "the last target is measured: f\n"},
    {"noBlockSizeAfterProfile", {"--profile", "dir", "f"}, "f", notMeasured("dir", "f")},
    {"blockSizeAfterAFullProfile", {"--profile=4K", "64K", "f"}, "f", notMeasured("64K", "f")},
    {"blockSizeLastIsTheTarget", {"a", "--profile", "64K"}, "64K", notMeasured("a", "64K")},
    {"valuesAreNoTargets", {"-o", "a", "-s", "b", "--html", "c", "--rank", "file", "f"}, "f", ""},
};

INSTANTIATE_TEST_SUITE_P(CommandLine, ReplacedTargets, ::testing::ValuesIn(TARGET_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
