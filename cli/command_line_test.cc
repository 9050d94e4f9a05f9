/*
 * These tests pin how command line text becomes arguments, how the arguments become a Settings
 * record, and which fixed texts are printed. The conversion tests are tables: a row holds an input
 * and its exact result, and a parameterised test passes it to one function such as
 * splitCommandLine or parseReal. The parse tests build the expected record by changing a default
 * Settings, then compare it field by field with the parsed one. Printed text is read back from the
 * fake host, whose state is shared between tests, so the fixtures that look at output reset it
 * first.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "host/fake/fake_host.h"
#include "tests/expected/help_screen.h"

namespace {

using Texts = std::vector<std::string>;

// Expected value both for the written word, as in "+iNFinitY", and for a decimal number too large
// for a double, as in "1e400".
const double INF = std::numeric_limits<double>::infinity();
// NaN compares unequal to itself, so results expected to be NaN go through sameReal and not
// EXPECT_EQ.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Ends each line, the last one included, with CR LF. The two-item list {"", "x"} therefore gives
// "\r\nx\r\n", and an empty list gives an empty string.
std::string linesOf(std::initializer_list<const char*> lines) {
    std::string bytes;
    for (const char* line : lines) {
        bytes += line;
        bytes += "\r\n";
    }
    return bytes;
}

// Built once at start-up by a lambda that is called on the spot, which lets the string be const
// although a loop fills it. The bytes are compared exactly, so a missing final line end fails a
// test.
const std::string HELP_SCREEN = [] {
    std::string bytes;
    for (const char* line : expected::HELP_SCREEN_LINES) bytes += std::string(line) + "\r\n";
    return bytes;
}();

// The first and last entries are empty lines that belong to the banner: five entries make five CR
// LF pairs.
const std::string BANNER = linesOf({
    "",
    "Varnock (Build 42)",
    "",
    "Byte-density scanner for packed and encrypted files",
    "",
});

// Equal as values of the same kind: the same number with the same sign (so
// -0.0 is not 0.0), or both NaN.
bool sameReal(double a, double b) {
    // NaN has to be dealt with before the comparison below, where it would be unequal to
    // everything, another NaN included. One NaN against a number is a mismatch.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    // The == alone would accept 0.0 for -0.0, so the sign bits are compared as well.
    return a == b && std::signbit(a) == std::signbit(b);
}

// ---- splitCommandLine ------------------------------------------------------

struct SplitCase {
    // Becomes part of the test's name, so it must be unique in its table and made of letters,
    // digits and underscores, as GoogleTest requires.
    const char* name;
    // The whole text, starting with the program's name, which the split drops.
    std::string commandLine;
    // The arguments after the program's name, in order. Empty strings count: a quoted empty pair
    // must show up as one.
    Texts expected;
};

// GoogleTest finds this overload by argument type and uses it to show the parameter, so that a
// failure prints the row's name and not the raw bytes of the struct.
void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }

class SplitCommandLine : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLine, CutsAsTheRulesSay) {
    EXPECT_EQ(splitCommandLine(GetParam().commandLine), GetParam().expected);
}

// A quote is special only where a token starts: it then runs to the next quote or to the end of
// the text. So "abc"def is cut into abc and def, while a"b c" is cut at its space into a"b and c".
// The program's name is cut by the same rules before being dropped: in varnock"x y" the name is
// varnock"x, which leaves y" as the one argument.
const SplitCase SPLIT_CASES[] = {
    {"wordsPartedBySpaces", "varnock a   b", {"a", "b"}},
    {"quotedPathWithSpaces", "varnock \"C:\\My Files\\x.bin\" -r", {"C:\\My Files\\x.bin", "-r"}},
    {"quotedTokenEndsAtItsQuote", "varnock \"abc\"def", {"abc", "def"}},
    {"quoteInsideUnquotedToken", "varnock a\"b c\"", {"a\"b", "c\""}},
    {"emptyQuotedPair", "varnock x \"\"", {"x", ""}},
    {"twoEmptyQuotedPairs", "varnock \"\"\"\"", {"", ""}},
    {"quoteAsLastCharacter", "varnock a \"", {"a", ""}},
    {"unclosedQuoteRunsToTheEnd", "varnock \"a b  c", {"a b  c"}},
    {"quotedTokensBackToBack", "varnock \"a\"\"b\" \"c\"", {"a", "b", "c"}},
    {"tabIsOrdinary", "varnock a\tb \tc", {"a\tb", "\tc"}},
    {"otherWhiteSpaceIsOrdinary", "varnock a\nb\rc\vd", {"a\nb\rc\vd"}},
    {"backslashEscapesNothing", "varnock \\\"a b\\\"", {"\\\"a", "b\\\""}},
    {"backslashBeforeClosingQuote", "varnock \"a\\\" b", {"a\\", "b"}},
    {"leadingAndTrailingSpaces", "   varnock   a   ", {"a"}},
    {"quotedProgramName", "\"C:\\Program Files\\varnock.exe\" -r x", {"-r", "x"}},
    {"programNameRunsIntoQuotedToken", "\"varnock\"x", {"x"}},
    {"quoteInsideProgramName", "varnock\"x y\"", {"y\""}},
    {"programNameOnly", "varnock", {}},
    {"programNameAndSpaces", "varnock    ", {}},
    {"emptyText", "", {}},
    {"onlySpaces", "     ", {}},
    {"onlyAQuote", "\"", {}},
};

// The generator puts the row's name in the test's name in place of its index, so adding a row in
// the middle does not rename the others.
INSTANTIATE_TEST_SUITE_P(CommandLine, SplitCommandLine, ::testing::ValuesIn(SPLIT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- parseCommandLine ------------------------------------------------------

// The parse prints nothing: what it leaves to tell is told after it.
CommandLineOutcome parseThenTell(const std::vector<std::string>& parameters, Settings& settings) {
    // The output is checked between parsing and telling. Checked after tellCommandLine, text
    // printed by the parse itself could not be told apart from the rest. The caller must have
    // reset the fake host, or leftovers of an earlier test would fail these checks.
    const ParsedCommandLine parsed = parseCommandLine(parameters, settings);
    EXPECT_EQ(fake::consoleOutput(), "");
    EXPECT_EQ(fake::errorOutput(), "");
    // Prints what the parse left to tell, such as the help screen after a problem, which the
    // caller then compares.
    tellCommandLine(parsed);
    return parsed.outcome;
}

struct ParseCase {
    const char* name;
    Texts parameters;
    // True when the outcome must be MEASURE; any other outcome counts as false.
    bool goesOn;
    // A plain function pointer, so the lambdas in the table can capture nothing.
    void (*expect)(Settings&);  // turns the defaults into the expected record
};

void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

// Compares field by field with EXPECT, so one run shows all the differing fields at once. A field
// of Settings is checked only if it has a line here: a new option needs one, or its rows pass
// whatever the parse stores.
void expectSameSettings(const Settings& actual, const Settings& expected) {
    EXPECT_EQ(actual.target, expected.target);
    EXPECT_EQ(actual.pathSeparator, expected.pathSeparator);
    EXPECT_EQ(actual.includeSuffixes, expected.includeSuffixes);
    EXPECT_EQ(actual.excludeSuffixes, expected.excludeSuffixes);
    EXPECT_EQ(actual.outputFile, expected.outputFile);
    EXPECT_EQ(actual.maxLines, expected.maxLines);
    // The two real limits can hold NaN, as after "-p nAn", which EXPECT_EQ would report as
    // different from itself.
    EXPECT_PRED2(sameReal, actual.lowerLimit, expected.lowerLimit);
    EXPECT_PRED2(sameReal, actual.printBelow, expected.printBelow);
    EXPECT_EQ(actual.recursive, expected.recursive);
    EXPECT_EQ(actual.includeExecutables, expected.includeExecutables);
    EXPECT_EQ(actual.excludeExecutables, expected.excludeExecutables);
    EXPECT_EQ(actual.showAll, expected.showAll);
    EXPECT_EQ(actual.dataOnly, expected.dataOnly);
    EXPECT_EQ(actual.mode, expected.mode);
    EXPECT_EQ(actual.workers, expected.workers);
    EXPECT_EQ(actual.profile, expected.profile);
    EXPECT_EQ(actual.showProfile, expected.showProfile);
    EXPECT_EQ(actual.profileBlockSize, expected.profileBlockSize);
    EXPECT_EQ(actual.rankByBlock, expected.rankByBlock);
}

class ParseCommandLine : public ::testing::TestWithParam<ParseCase> {
protected:
    // Rows run one after another in one process, and parseThenTell expects both outputs to be
    // empty before anything is told.
    void SetUp() override { fake::reset(); }
};

// Every problem answers false with the whole help screen and nothing else;
// a good command line prints nothing.
TEST_P(ParseCommandLine, FillsSettingsOrShowsHelp) {
    const ParseCase& c = GetParam();
    Settings settings;
    Settings expected;
    // Both records start from the same defaults, so a row names just the fields its parameters
    // change, and a stray change to another compared field fails.
    c.expect(expected);
    EXPECT_EQ(parseThenTell(c.parameters, settings) == CommandLineOutcome::MEASURE, c.goesOn);
    // Compared for problem rows too, since options read before the problem keep their effect.
    expectSameSettings(settings, expected);
    EXPECT_EQ(fake::consoleOutput(), c.goesOn ? std::string() : HELP_SCREEN);
}

// For rows whose parse must leave the defaults untouched.
void nothing(Settings&) {}

// A row's record shows how far the parse got. In {"-a", "-X", "-r", "f"}, -a is applied and -X
// stops the parse, so neither recursive nor target is set. An empty last target is a problem found
// at the end: {"f", "-r", ""} keeps recursive, but the empty string has replaced "f". Block sizes
// are multiplied out, 64k being 64 * 1024 = 65536. A later "--rank file" clears rankByBlock and
// leaves profile set.
const ParseCase PARSE_CASES[] = {
    // The option table, one row at a time.
    {"targetAlone", {"file"}, true, [](Settings& s) { s.target = "file"; }},
    {"showAll", {"-a", "f"}, true, [](Settings& s) { s.showAll = true; s.target = "f"; }},
    {"dataOnly", {"-d", "f"}, true, [](Settings& s) { s.dataOnly = true; s.target = "f"; }},
    {"lowerLimit", {"-l", "0.05", "f"}, true,
     [](Settings& s) { s.lowerLimit = 0.05; s.target = "f"; }},
    {"maxLines", {"-n", "$10", "f"}, true, [](Settings& s) { s.maxLines = 16; s.target = "f"; }},
    {"modeChi", {"-m", "CHI", "f"}, true,
     [](Settings& s) { s.mode = DensityMode::CHI; s.target = "f"; }},
    {"outputFile", {"-o", " Out File.TXT ", "f"}, true,
     [](Settings& s) { s.outputFile = " Out File.TXT "; s.target = "f"; }},
    {"printBelow", {"-p", "0.5", "f"}, true,
     [](Settings& s) { s.printBelow = 0.5; s.target = "f"; }},
    {"recursive", {"-r", "f"}, true, [](Settings& s) { s.recursive = true; s.target = "f"; }},
    {"includeSuffixes", {"-s", "DLL,Exe", "f"}, true,
     [](Settings& s) { s.includeSuffixes = "*dll*exe*"; s.target = "f"; }},
    {"excludeSuffixes", {"-S", "Tmp", "f"}, true,
     [](Settings& s) { s.excludeSuffixes = "*tmp*"; s.target = "f"; }},
    {"includeExecutables", {"-pe", "f"}, true,
     [](Settings& s) { s.includeExecutables = true; s.target = "f"; }},
    {"excludeExecutables", {"-PE", "f"}, true,
     [](Settings& s) { s.excludeExecutables = true; s.target = "f"; }},
    {"workers", {"-j", "16", "f"}, true, [](Settings& s) { s.workers = 16; s.target = "f"; }},
    {"workersLastGiven", {"-j", "4", "-j", "0001024", "f"}, true,
     [](Settings& s) { s.workers = 1024; s.target = "f"; }},
    {"everyOption",
     {"-a", "-d", "-l", "1", "-n", "3", "-m", "chi", "-o", "o", "-p", "2", "-r", "-s", "a", "-S",
      "b", "-pe", "-PE", "t"},
     true,
     [](Settings& s) {
         s.showAll = s.dataOnly = s.recursive = true;
         // The two opposite options do not cancel each other: giving both sets both flags.
         s.includeExecutables = s.excludeExecutables = true;
         s.lowerLimit = 1.0; s.maxLines = 3; s.mode = DensityMode::CHI; s.outputFile = "o";
         // The suffix fields hold the star form and not the text as typed, so "a" is stored as
         // "*a*".
         s.printBelow = 2.0; s.includeSuffixes = "*a*"; s.excludeSuffixes = "*b*"; s.target = "t";
     }},

    // Names match whole and with their letter case only.
    {"capitalA", {"-A", "f"}, false, nothing},
    {"capitalR", {"-R", "f"}, false, nothing},
    {"mixedCasePe", {"-Pe", "f"}, false, nothing},
    {"mixedCasePE", {"-pE", "f"}, false, nothing},
    {"dashH", {"-h", "f"}, false, nothing},
    {"dashQuestionMark", {"-?", "f"}, false, nothing},
    {"doubleDash", {"--", "f"}, false, nothing},
    {"loneDash", {"-", "f"}, false, nothing},
    {"joinedFlags", {"-ar", "f"}, false, nothing},
    {"optionWithTrailingSpace", {"-a ", "f"}, false, nothing},
    {"optionWithValueJoined", {"-n5", "f"}, false, nothing},

    // Values are never options or targets.
    {"valueThatIsAnOption", {"-o", "-d", "f"}, false, nothing},
    {"valueThatIsALoneDash", {"-n", "-", "f"}, false, nothing},
    {"negativeNumberValue", {"-n", "-3", "f"}, false, nothing},
    {"valueNotATarget", {"f", "-o", "g"}, true,
     [](Settings& s) { s.target = "f"; s.outputFile = "g"; }},
    {"valueMissingAtTheEnd", {"f", "-s"}, false, [](Settings& s) { s.target = "f"; }},
    {"valueMissingAlone", {"-o"}, false, nothing},

    // Problems stop the parse; what was read before keeps its effect.
    {"noParameters", {}, false, nothing},
    {"dataOnlyAlone", {"-d"}, false, [](Settings& s) { s.dataOnly = true; }},
    {"onlyOptions", {"-r", "-a"}, false, [](Settings& s) { s.recursive = s.showAll = true; }},
    {"nothingAfterTheProblem", {"-a", "-X", "-r", "f"}, false,
     [](Settings& s) { s.showAll = true; }},
    {"emptyTarget", {""}, false, nothing},
    {"emptyTargetLast", {"f", "-r", ""}, false, [](Settings& s) { s.recursive = true; }},
    {"emptyBeforeTarget", {"", "f"}, true, [](Settings& s) { s.target = "f"; }},

    // Repeats: the last value and the last target win; flags stay set.
    {"lastTargetWins", {"a", "b"}, true, [](Settings& s) { s.target = "b"; }},
    {"targetAfterOptionsWins", {"a", "-r", "b"}, true,
     [](Settings& s) { s.recursive = true; s.target = "b"; }},
    {"lastValueWins", {"-n", "5", "-o", "x", "-n", "7", "-o", "y", "f"}, true,
     [](Settings& s) { s.maxLines = 7; s.outputFile = "y"; s.target = "f"; }},
    {"flagsStaySet", {"-a", "f", "-a", "-d", "-d"}, true,
     [](Settings& s) { s.showAll = s.dataOnly = true; s.target = "f"; }},
    {"lastSuffixListWins", {"-s", "dll", "-s", "exe", "f"}, true,
     [](Settings& s) { s.includeSuffixes = "*exe*"; s.target = "f"; }},

    // The -m values.
    {"modeLowerChi", {"-m", "chi", "f"}, true,
     [](Settings& s) { s.mode = DensityMode::CHI; s.target = "f"; }},
    {"modeOtherKeepsAbs", {"-m", "sha", "f"}, true, [](Settings& s) { s.target = "f"; }},
    {"modeOtherKeepsChi", {"-m", "chi", "-m", "foo", "f"}, true,
     [](Settings& s) { s.mode = DensityMode::CHI; s.target = "f"; }},
    {"modeBackToAbs", {"-m", "chi", "-m", "aBs", "f"}, true, [](Settings& s) { s.target = "f"; }},
    {"modeNotTrimmed", {"-m", "chi ", "f"}, true, [](Settings& s) { s.target = "f"; }},

    // Conversions of the values.
    {"emptySuffixList", {"-s", "", "f"}, true,
     [](Settings& s) { s.includeSuffixes = "**"; s.target = "f"; }},
    {"emptySuffixItem", {"-S", "dll,,exe", "f"}, true,
     [](Settings& s) { s.excludeSuffixes = "*dll**exe*"; s.target = "f"; }},
    {"maxLinesNotANumber", {"-n", "abc", "f"}, true, [](Settings& s) { s.target = "f"; }},
    {"maxLinesSpaceMinus", {"-n", " -3", "f"}, true,
     [](Settings& s) { s.maxLines = -3; s.target = "f"; }},
    {"lowerLimitNotANumber", {"-l", "abc", "f"}, true, [](Settings& s) { s.target = "f"; }},
    {"lowerLimitInfinity", {"-l", "+iNFinitY", "f"}, true,
     [](Settings& s) { s.lowerLimit = INF; s.target = "f"; }},
    {"printBelowNaN", {"-p", "nAn", "f"}, true,
     [](Settings& s) { s.printBelow = NaN; s.target = "f"; }},
    {"emptyOutputFile", {"-o", "", "f"}, true, [](Settings& s) { s.target = "f"; }},

    // --profile[=B] and --rank: the block size in bytes, with K, M or G; the
    // ranking by the lowest block measures blocks without showing them.
    {"profile", {"--profile", "f"}, true,
     [](Settings& s) { s.profile = s.showProfile = true; s.target = "f"; }},
    {"profileBlockSize", {"f", "--profile=1280"}, true,
     [](Settings& s) { s.profile = s.showProfile = true; s.profileBlockSize = 1280; s.target = "f"; }},
    {"profileBlockSizeInKiB", {"f", "--profile=64k"}, true,
     [](Settings& s) { s.profile = s.showProfile = true; s.profileBlockSize = 65536; s.target = "f"; }},
    {"profileBlockSizeInMiB", {"f", "--profile=2M"}, true,
     [](Settings& s) { s.profile = s.showProfile = true; s.profileBlockSize = 2 << 20; s.target = "f"; }},
    {"rankBlock", {"--rank", "block", "f"}, true,
     [](Settings& s) { s.profile = s.rankByBlock = true; s.target = "f"; }},
    {"rankBlockWithEquals", {"--rank=block", "f"}, true,
     [](Settings& s) { s.profile = s.rankByBlock = true; s.target = "f"; }},
    {"rankFileAfterBlock", {"--rank", "block", "--rank", "file", "f"}, true,
     [](Settings& s) { s.profile = true; s.target = "f"; }},
};

INSTANTIATE_TEST_SUITE_P(CommandLine, ParseCommandLine, ::testing::ValuesIn(PARSE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- toStarForm ------------------------------------------------------------

struct StarCase {
    std::string list;
    std::string expected;
};

// The quotes make an empty list and leading or trailing spaces visible in the test output.
void PrintTo(const StarCase& c, std::ostream* out) { *out << '"' << c.list << '"'; }

class ToStarForm : public ::testing::TestWithParam<StarCase> {};

// Calls the conversion directly, without the option parsing that the -s and -S rows go through.
TEST_P(ToStarForm, LowerCasesFramesAndSplits) {
    EXPECT_EQ(toStarForm(GetParam().list), GetParam().expected);
}

// One star goes in front, one at the end, and one takes the place of each comma, so "dll,,exe"
// with its two commas gets four: *dll**exe*. An empty list still gets the outer two. Spaces and
// stars in the list are kept as they are.
const StarCase STAR_CASES[] = {
    {"DLL,Exe", "*dll*exe*"},
    {"", "**"},
    {"dll,,exe", "*dll**exe*"},
    {",", "***"},
    {" A B ,c", "* a b *c*"},
    {"*X*", "**x**"},
    {"\xC3\x84Z\xC3\xA9", "*\xC3\x84z\xC3\xA9*"},  // only A to Z are lower-cased
};

// No name generator here, as the inputs hold characters a test name cannot. The tests are numbered
// by position, so inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(CommandLine, ToStarForm, ::testing::ValuesIn(STAR_CASES));

// ---- parseInteger ----------------------------------------------------------

struct IntegerCase {
    std::string text;
    std::int64_t expected;
};

void PrintTo(const IntegerCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ParseInteger : public ::testing::TestWithParam<IntegerCase> {};

// Reading stops at the first character that is no digit of the base in use, and what was read up
// to there counts; no digits at all give 0.
TEST_P(ParseInteger, ReadsTheLeadingNumber) {
    EXPECT_EQ(parseInteger(GetParam().text), GetParam().expected);
}

// Taken from numeric_limits because the value cannot be written as a plain literal:
// 9223372036854775808 does not fit a signed 64-bit type before the minus is applied.
const std::int64_t MIN64 = std::numeric_limits<std::int64_t>::min();
const std::int64_t MAX64 = std::numeric_limits<std::int64_t>::max();

// A leading $ means hexadecimal and % binary, after an optional sign: "%1012" stops at the 2 and
// reads 101, which is 5. Numbers too large wrap modulo 2^64 and are not clamped:
// 18446744073709551617 is 2^64 + 1 and gives 1, and 9223372036854775808 turns into the lowest
// value. A 0x prefix is not known, so "0x10" stops at the x and gives 0.
const IntegerCase INTEGER_CASES[] = {
    {"12abc", 12},
    {"abc", 0},
    {"", 0},
    {"007", 7},
    {"$1F", 31},
    {"$1f", 31},
    {"$10", 16},
    {"$ffG1", 255},
    {"$", 0},
    {"$x", 0},
    {"%101", 5},
    {"%1012", 5},
    {"%", 0},
    {" +7", 7},
    {" -3", -3},
    {"\t-3", -3},
    {" \t \t42", 42},
    {"\n5", 0},  // only spaces and tabs are skipped
    {"- 3", 0},
    {"+-3", 0},
    {"-", 0},
    {"+", 0},
    {"-$10", -16},
    {"+%11", 3},
    {"0x10", 0},
    {"3 4", 3},
    {"1e3", 1},
    {"9223372036854775807", MAX64},
    {"9223372036854775808", MIN64},
    {"-9223372036854775808", MIN64},
    {"18446744073709551615", -1},
    {"18446744073709551617", 1},
    {"$FFFFFFFFFFFFFFFF", -1},
    {"$10000000000000005", 5},
    {"-$8000000000000000", MIN64},
};

INSTANTIATE_TEST_SUITE_P(CommandLine, ParseInteger, ::testing::ValuesIn(INTEGER_CASES));

// ---- parseReal -------------------------------------------------------------

struct RealCase {
    std::string text;
    double expected;
};

void PrintTo(const RealCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ParseReal : public ::testing::TestWithParam<RealCase> {};

TEST_P(ParseReal, ReadsDecimalNotationAndTheTwoWords) {
    // EXPECT_EQ would fail the NaN rows even when they are right, and would let 0.0 pass for the
    // "-0" row.
    EXPECT_PRED2(sameReal, parseReal(GetParam().text), GetParam().expected);
}

// The two words must be the whole text, in any letter case, and infinity needs its plus sign:
// "+Infinity " with a trailing space gives 0. The rows with inf, nan(1) and 0x1p3 matter because
// strtod accepts such forms, so a bare call to it would fail them. An exponent without digits is
// dropped, so "1e+" gives 1. Where nothing can be read the result is positive zero, even for "-"
// and "-Infinity", since sameReal tells the two zeros apart.
const RealCase REAL_CASES[] = {
    {"0.05", 0.05},
    {"abc", 0.0},
    {"", 0.0},
    {"+Infinity", INF},
    {"+infinity", INF},
    {"+INFINITY", INF},
    {"+iNfInItY", INF},
    {"NaN", NaN},
    {"nan", NaN},
    {"NAN", NaN},
    // Everything else is decimal notation only.
    {"Infinity", 0.0},
    {"infinity", 0.0},
    {"-Infinity", 0.0},
    {"+inf", 0.0},
    {"inf", 0.0},
    {"-inf", 0.0},
    {"+NaN", 0.0},
    {"nan(1)", 0.0},
    {" NaN", 0.0},
    {"+Infinity ", 0.0},
    {"0x10", 0.0},
    {"0x1p3", 0.0},
    {"1e3", 1000.0},
    {"1E-2", 0.01},
    {"+.5e1", 5.0},
    {" 2.5x", 2.5},
    {"\t\n\v\f\r 7", 7.0},
    {"-1.5", -1.5},
    {".5", 0.5},
    {"-.5", -0.5},
    {"5.", 5.0},
    {".", 0.0},
    {"-", 0.0},
    {"1e", 1.0},
    {"1e+", 1.0},
    {"1ex", 1.0},
    {"1,5", 1.0},
    {"-0", -0.0},
    {"1e400", INF},
    {"123456789012345678901234567890", 123456789012345678901234567890.0},
};

INSTANTIATE_TEST_SUITE_P(CommandLine, ParseReal, ::testing::ValuesIn(REAL_CASES));

// ---- The fixed texts -------------------------------------------------------

class FixedTexts : public ::testing::Test {
protected:
    // The tests below compare the whole console output and count the logged calls, so nothing of
    // an earlier test may remain.
    void SetUp() override { fake::reset(); }
};

TEST_F(FixedTexts, HelpScreenIsItsThirtyTwoLines) {
    printHelp();
    EXPECT_EQ(fake::consoleOutput(), HELP_SCREEN);
    std::size_t lineEnds = 0;
    // Each find starts just past the CR LF found before, hence the step of 2. The condition tests
    // the result before the step is taken, so the step is never added to npos.
    for (std::size_t at = 0; (at = HELP_SCREEN.find("\r\n", at)) != std::string::npos; at += 2) {
        ++lineEnds;
    }
    // Guards the expected text itself: the comparison above would still pass if a line were
    // dropped from both the screen and the expected lines.
    EXPECT_EQ(lineEnds, 32u);
}

TEST_F(FixedTexts, HelpScreenGoesOutOneLinePerCall) {
    // Logging must be on before the screen is printed, as the checks below read the logged calls
    // and not the text.
    fake::logConsoleCalls(true);
    printHelp();
    std::size_t lines = 0;
    for (const std::string& call : fake::accessLog()) {
        // With a start position of 0, rfind can match at the very beginning only, which makes this
        // a test for the prefix. A line sent out by some other console call fails and is shown.
        EXPECT_EQ(call.rfind("printLine ", 0), 0u) << call;
        ++lines;
    }
    EXPECT_EQ(lines, 32u);
}

// --help: the help screen of -h with the options it lacks after its own, and
// the manual's place at the end, in lines that fit 80 columns.
TEST_F(FixedTexts, LongHelpScreenIsTheHelpScreenWithEveryOption) {
    fake::logConsoleCalls(true);
    printLongHelp();
    std::string expected;
    for (const char* line : expected::LONG_HELP_SCREEN_LINES) {
        // At most 79 bytes, which leaves the last of the 80 columns free. The length is taken
        // without the line end, which is added afterwards.
        EXPECT_LE(std::string_view(line).size(), 79u) << line;
        expected += std::string(line) + "\r\n";
    }
    EXPECT_EQ(fake::consoleOutput(), expected);
    // As many logged calls as lines: with the text already compared above, this catches a screen
    // sent out in one piece or a line put together from several calls.
    EXPECT_EQ(fake::accessLog().size(), std::size(expected::LONG_HELP_SCREEN_LINES));
}

TEST_F(FixedTexts, BannerIsItsFiveLines) {
    printBanner();
    // Compares the exact bytes, so the empty lines around the banner are checked along with its
    // text.
    EXPECT_EQ(fake::consoleOutput(), BANNER);
}

}  // namespace
