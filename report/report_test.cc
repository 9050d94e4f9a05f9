/*
 * Checks the report's text from the bottom up: single densities and paths first, then whole
 * reports whose bytes are compared exactly. Report tests build an unsorted or sorted ResultList,
 * run writeReport against the fake host, and read back its console text, created files and call
 * log. That fake host is state shared by all of them, so it is reset before a report is set up,
 * and failures to inject are armed after the reset. The threaded tests take the bytes made on one
 * thread as their yardstick and vary both the threads asked for and those that manage to start.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "report/shown_as.h"
#include "host/fake/fake_host.h"
#include "report/printable.h"

namespace {

const double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// The two header lines, which go to the console even when the entry lines go to a file, and are
// left out with dataOnly.
const std::string HEADER = "(Density) | Filename\r\n" + std::string(62, '-') + "\r\n";

// ---- formatDensity ---------------------------------------------------------

struct FormatCase {
    double density;
    std::string expected;
};

// GoogleTest finds this by its name and argument type and uses it to show the case in messages,
// instead of dumping the struct's bytes.
void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.expected; }

class FormatDensity : public ::testing::TestWithParam<FormatCase> {};

// The number is rounded once, at the tenth decimal, and then cut. So 1.9921875 becomes
// "1.9921875000" and gives "1.99218", where rounding to five decimals would change the last digit.
TEST_P(FormatDensity, KeepsTheFirstSevenCharacters) {
    EXPECT_EQ(formatDensity(GetParam().density), GetParam().expected);
}

// The width is fixed at seven characters, so a sign costs one decimal (-0.5 gives "-0.5000"), a
// point can come last ("123456."), and large values lose their magnitude: 1e7 and 1e8 both give
// "1000000". Callers must not read a size back from this text.
const FormatCase FORMAT_CASES[] = {
    {0.123456789, "0.12345"},
    {0.0123456, "0.01234"},
    {0.5, "0.50000"},
    {0.0, "0.00000"},
    {-0.0, "0.00000"},
    {1.99999999999, "2.00000"},  // the tenth decimal's rounding carries over
    {1.9921875, "1.99218"},      // no rounding at the cut
    {996.09375, "996.093"},
    {1000.0, "1000.00"},
    {123456.7, "123456."},
    {1234567.8, "1234567"},
    {1e7, "1000000"},
    {1e8, "1000000"},
    {ERROR_STAND_IN, "9999999"},
    {1e308, "1000000"},
    {DBL_MAX, "1797693"},
    {-0.5, "-0.5000"},
    {-1234.5, "-1234.5"},
    {NaN, "NaN0000"},
    {INF, "+Infini"},
    {-INF, "-Infini"},
};

INSTANTIATE_TEST_SUITE_P(Report, FormatDensity, ::testing::ValuesIn(FORMAT_CASES));

// The C library's own conversion, cut and padded, as the yardstick.
std::string libraryForm(double value) {
    // Large enough for the longest value: DBL_MAX has 309 digits before the point, and the sign,
    // the point, ten decimals and the ending NUL still fit.
    char text[400];
    if (std::isnan(value)) return "NaN0000";
    if (std::isinf(value)) return value > 0 ? "+Infini" : "-Infini";
    // Negative zero equals 0.0 and is replaced, or it would print with a minus sign. A tiny
    // negative value such as -1e-20 is not replaced and keeps its sign: "-0.0000".
    std::snprintf(text, sizeof text, "%.10f", value == 0.0 ? 0.0 : value);
    std::string cut(text, std::min<std::size_t>(std::strlen(text), 7));
    cut.resize(7, '0');
    return cut;
}

// Densities are formatted without the C library where that is exact; the
// cases where its rounding is hardest to match: ties at the tenth decimal,
// carries through the cut, neighbours of decimal values, every exponent.
TEST(FormatDensityAgreement, MatchesTheCLibraryConversion) {
    std::vector<double> values;
    // The fixed seed gives the same raw numbers on each run, so a mismatch can be met again.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> spread(0.0, 2.0);
    for (int i = 0; i < 200000; ++i) {
        values.push_back(spread(random));
        // The shift clears the sign bit and leaves the other 63 bits random, which reaches
        // subnormals, huge values, infinities and NaNs alike. The next line lets the sign vary
        // too.
        values.push_back(std::bit_cast<double>(random() >> 1));  // any positive double
        values.push_back(std::bit_cast<double>(random()));       // any double at all
        // Exact ties: multiples of 2^-11 hold eleven decimals, ending in 5.
        values.push_back(std::ldexp(static_cast<double>(random() % 40000000), -11));
        // A value below 10 with at most ten decimals. Half a unit of the tenth decimal is 5e-11,
        // so adding or taking it lands next to a rounding tie, and nextafter then tries the
        // doubles on both sides of each point.
        const double decimal = static_cast<double>(random() % 100000000000) / 1e10;
        for (double near : {decimal, decimal + 5e-11, decimal - 5e-11}) {
            values.push_back(std::nextafter(near, 0.0));
            values.push_back(near);
            values.push_back(std::nextafter(near, 10.0));
        }
    }
    // From the smallest subnormal, 2^-1074, to 2^29 = 536870912, which has nine digits before the
    // point and so is cut inside its whole part.
    for (int exponent = -1074; exponent < 30; ++exponent) {
        values.push_back(std::ldexp(1.0, exponent));
        values.push_back(std::ldexp(3.0, exponent));
    }
    // Values where one step of the double decides all shown digits: just under 0.99999999995 the
    // text is "0.99999", just over it the carry runs through to "1.00000". Those around 1e7 do the
    // same where the whole part grows from seven digits to eight.
    for (double edge : {0.99999999995, 1.99999999995, 9999999.99999999995, 9999999.9999999,
                        999999.99999999995, 1e7, 5e-11, 4.9999999999999e-11, 1.5e-10}) {
        values.push_back(edge);
        values.push_back(std::nextafter(edge, 0.0));
        values.push_back(std::nextafter(edge, 2e7));
    }
    for (double value : values) {
        // ASSERT stops at the first mismatch instead of reporting up to millions of them, and
        // hexfloat prints the value exactly, which a decimal form might not.
        ASSERT_EQ(formatDensity(value), libraryForm(value)) << std::hexfloat << value;
    }
}

// ---- printablePath ---------------------------------------------------------

TEST(PrintablePath, ALoneByteShowsOnlyWhenItIsPrintableAscii) {
    // All 256 byte values, each between two ASCII letters. A byte from 0x80 up is no complete
    // UTF-8 sequence there, so it becomes '?' just as a control byte does.
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        const std::string path = std::string("a") + static_cast<char>(byte) + "b";
        const bool printable = byte >= 0x20 && byte <= 0x7E;
        EXPECT_EQ(printablePath(path), printable ? path : std::string("a?b"));
    }
}

// Each replaced byte gives one '?', so the length stays the same, while the well-formed two-byte
// sequence C3 A9 is kept.
TEST(PrintablePath, ReplacesByteForByte) {
    EXPECT_EQ(printablePath(""), "");
    // The length is passed because the text starts with NUL bytes, and a string made from the bare
    // literal would be empty.
    EXPECT_EQ(printablePath(std::string("\0\0\x1b[2J", 6)), "???[2J");
    EXPECT_EQ(printablePath("\r\n\x7f\xc3\xa9/x"), "???\xc3\xa9/x");
}

// ---- writeReport -----------------------------------------------------------

struct Item {
    std::string path;
    double density;
};

// Appends in the order given and does not sort, so a test decides the order of the report's lines
// by the order of its items.
ResultList listOf(const std::vector<Item>& items) {
    ResultList list;
    for (const Item& item : items) appendResult(list, item.path, shownAs(item.density));
    return list;
}

// Looks for an attempt to create a file in the fake's call log. This also catches a create on a
// name that exists already, which an existence check could not tell.
bool createWasCalled() {
    for (const std::string& call : fake::accessLog()) {
        if (call.starts_with("create ")) return true;
    }
    return false;
}

// GoogleTest makes a new fixture object for each test, so settings and problems start fresh by
// themselves; only the fake host outlives a test and needs the reset.
class WriteReport : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    Settings settings;
    Problems problems;
};

// One entry, each way its line can look.
struct LineCase {
    const char* name;
    double density;
    bool showAll;
    bool dataOnly;
    const char* line;  // nullptr: the entry shows no line
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class ReportLine : public ::testing::TestWithParam<LineCase> {
protected:
    void SetUp() override { fake::reset(); }
};

TEST_P(ReportLine, ShowsTheEntryAsItsDensityAsks) {
    const LineCase& c = GetParam();
    Settings settings;
    Problems problems;
    settings.showAll = c.showAll;
    settings.dataOnly = c.dataOnly;
    const ReportOutcome outcome = writeReport(listOf({{"C:/scan/a.dll", c.density}}), settings, problems);
    // The list holds one entry, so the header is due even when that entry shows no line.
    std::string expected = c.dataOnly ? "" : HEADER;
    if (c.line) expected += std::string(c.line) + "\r\n";
    EXPECT_EQ(fake::consoleOutput(), expected);
    EXPECT_EQ(outcome.writeError, 0);
    EXPECT_FALSE(outcome.toOutputFile);
}

const LineCase LINE_CASES[] = {
    {"density", 0.0123456, false, false, "(0.01234) | C:/scan/a.dll"},
    {"densityBare", 0.0123456, false, true, "0.01234|C:/scan/a.dll"},
    {"densityWithShowAll", 0.5, true, false, "(0.50000) | C:/scan/a.dll"},
    {"zero", 0.0, false, false, "(0.00000) | C:/scan/a.dll"},
    {"negativeZero", -0.0, false, false, "(0.00000) | C:/scan/a.dll"},
    {"infinity", INF, false, false, "(+Infini) | C:/scan/a.dll"},
    {"aboveTheSentinels", 1e9, false, false, "(1000000) | C:/scan/a.dll"},
    {"empty", EMPTY_STAND_IN, true, false, "**EMPTY** | C:/scan/a.dll"},
    {"emptyBare", EMPTY_STAND_IN, true, true, "**EMPTY**|C:/scan/a.dll"},
    {"emptyHidden", EMPTY_STAND_IN, false, false, nullptr},
    {"emptyHiddenBare", EMPTY_STAND_IN, false, true, nullptr},
    {"nan", NaN, true, false, "**EMPTY** | C:/scan/a.dll"},
    {"nanBare", NaN, true, true, "**EMPTY**|C:/scan/a.dll"},
    {"nanHidden", NaN, false, false, nullptr},
    {"error", ERROR_STAND_IN, true, false, "!!ERROR!! | C:/scan/a.dll"},
    {"errorBare", ERROR_STAND_IN, true, true, "!!ERROR!!|C:/scan/a.dll"},
    {"errorHidden", ERROR_STAND_IN, false, false, nullptr},
    {"errorHiddenBare", ERROR_STAND_IN, false, true, nullptr},
    {"negative", -0.5, true, false, nullptr},
    {"negativeBare", -0.5, true, true, nullptr},
    {"negativeInfinity", -INF, true, false, nullptr},
};

// The last argument names each case in the test's name, so the names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Report, ReportLine, ::testing::ValuesIn(LINE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteReport, EmptyListWritesNothingAndCreatesNoFile) {
    settings.outputFile = "out.txt";
    const ReportOutcome outcome = writeReport(ResultList{}, settings, problems);
    EXPECT_EQ(fake::consoleOutput(), "");
    EXPECT_FALSE(fake::exists("out.txt"));
    EXPECT_FALSE(createWasCalled());
    EXPECT_EQ(outcome.writeError, 0);
    EXPECT_FALSE(outcome.toOutputFile);
}

// An empty list must return before the output file is touched, since creating it would replace the
// earlier report with nothing.
TEST_F(WriteReport, EmptyListLeavesAnExistingOutputFileAlone) {
    fake::addFile("out.txt", "earlier report\r\n");
    settings.outputFile = "out.txt";
    writeReport(ResultList{}, settings, problems);
    EXPECT_EQ(fake::consoleOutput(), "");
    EXPECT_FALSE(createWasCalled());
}

TEST_F(WriteReport, LinesFollowTheListOrderOnTheConsole) {
    settings.showAll = true;
    writeReport(listOf({{"a", 0.25}, {"b", 1.5}, {"c", EMPTY_STAND_IN}, {"d", ERROR_STAND_IN}}),
                settings, problems);
    EXPECT_EQ(fake::consoleOutput(), HEADER +
                                         "(0.25000) | a\r\n"
                                         "(1.50000) | b\r\n"
                                         "**EMPTY** | c\r\n"
                                         "!!ERROR!! | d\r\n");
}

// The old text is longer than some of the new lines, so the exact comparison also shows that
// nothing of it remains. The count of open files shows that the writer closed its own.
TEST_F(WriteReport, OutputFileHoldsOnlyTheEntryLines) {
    fake::addFile("out.txt", "an old report that must go\r\n");
    settings.outputFile = "out.txt";
    settings.showAll = true;
    const ReportOutcome outcome =
        writeReport(listOf({{"a", 0.1}, {"b", EMPTY_STAND_IN}, {"c", ERROR_STAND_IN}}), settings, problems);
    EXPECT_EQ(fake::consoleOutput(), HEADER);
    EXPECT_EQ(fake::createdFile("out.txt"),
              "(0.10000) | a\r\n"
              "**EMPTY** | b\r\n"
              "!!ERROR!! | c\r\n");
    EXPECT_TRUE(outcome.toOutputFile);
    EXPECT_EQ(outcome.writeError, 0);
    EXPECT_EQ(fake::openFileCount(), 0u);
}

TEST_F(WriteReport, OutputFileWithDataOnlyLeavesTheConsoleSilent) {
    settings.outputFile = "dir/out.txt";
    settings.dataOnly = true;
    fake::addDirectory("dir");
    writeReport(listOf({{"a", 0.1}, {"b", 0.2}}), settings, problems);
    EXPECT_EQ(fake::consoleOutput(), "");
    EXPECT_EQ(fake::createdFile("dir/out.txt"), "0.10000|a\r\n0.20000|b\r\n");
}

// What matters is whether the list is empty, not whether a line shows: a lone hidden error entry
// still creates the file, with no bytes in it.
TEST_F(WriteReport, OutputFileIsCreatedEvenWhenNoEntryShows) {
    settings.outputFile = "out.txt";
    const ReportOutcome outcome = writeReport(listOf({{"a", ERROR_STAND_IN}}), settings, problems);
    EXPECT_EQ(fake::consoleOutput(), HEADER);
    EXPECT_TRUE(fake::exists("out.txt"));
    EXPECT_EQ(fake::createdFile("out.txt"), "");
    EXPECT_TRUE(outcome.toOutputFile);
}

// A missing directory, a refused open and a name that is a directory all end alike: the lines
// follow the header on the console, and the outcome reports neither a write error nor an output
// file.
TEST_F(WriteReport, OutputFileThatCannotBeCreatedFallsBackToTheConsole) {
    for (const char* name : {"missing/out.txt", "blocked.txt", "a-directory"}) {
        SCOPED_TRACE(name);
        // Clears the console text of the previous name. It also drops what was armed, so the
        // failure and the directory are set up again after it in each turn.
        fake::reset();
        fake::failOpen("blocked.txt");
        fake::addDirectory("a-directory");
        settings.outputFile = name;
        const ReportOutcome outcome = writeReport(listOf({{"x", 0.5}}), settings, problems);
        EXPECT_EQ(fake::consoleOutput(), HEADER + "(0.50000) | x\r\n");
        EXPECT_FALSE(outcome.toOutputFile);
        EXPECT_EQ(outcome.writeError, 0);
        EXPECT_FALSE(fake::exists("missing/out.txt"));
    }
}

// ESC, tab, CR, LF and DEL each turn into '?', so a path can neither colour the terminal nor start
// a line of its own. The harmless rest of the escape sequence, "[31m", stays as text, and the file
// gets the same bytes as the console.
TEST_F(WriteReport, ControlBytesInPathsShowAsQuestionMarks) {
    const std::string path = "d/\x1b[31mred\tx\r\nforged\x7f\xc3\xa9";
    const std::string shown = "(0.50000) | d/?[31mred?x??forged?\xc3\xa9\r\n";
    writeReport(listOf({{path, 0.5}}), settings, problems);
    EXPECT_EQ(fake::consoleOutput(), HEADER + shown);

    fake::reset();
    settings.outputFile = "out.txt";
    writeReport(listOf({{path, 0.5}}), settings, problems);
    EXPECT_EQ(fake::createdFile("out.txt"), shown);
}

// Every entry counts toward -n, whether it shows a line or not.
struct CapCase {
    std::int64_t maxLines;
    std::string lines;
};

void PrintTo(const CapCase& c, std::ostream* out) { *out << "maxLines " << c.maxLines; }

class ReportCap : public ::testing::TestWithParam<CapCase> {
protected:
    void SetUp() override { fake::reset(); }
};

// The second entry is an error without showAll, so it has no line but still uses up one place of
// the cap.
TEST_P(ReportCap, CountsHiddenEntriesToo) {
    Settings settings;
    Problems problems;
    settings.dataOnly = true;
    settings.maxLines = GetParam().maxLines;
    writeReport(listOf({{"a", 0.1}, {"b", ERROR_STAND_IN}, {"c", 0.2}, {"d", 0.3}}), settings, problems);
    EXPECT_EQ(fake::consoleOutput(), GetParam().lines);
}

const std::string A = "0.10000|a\r\n";
const std::string C = "0.20000|c\r\n";
const std::string D = "0.30000|d\r\n";

// Zero means no cap. With 2, a and the hidden b are counted and only a shows; with 3, c follows. A
// negative cap acts as 1, and the two extremes of the type check that counting towards the cap
// does not overflow.
const CapCase CAP_CASES[] = {
    {0, A + C + D},
    {1, A},
    {2, A},
    {3, A + C},
    {4, A + C + D},
    {5, A + C + D},
    {-1, A},
    {std::numeric_limits<std::int64_t>::min(), A},
    {std::numeric_limits<std::int64_t>::max(), A + C + D},
};

INSTANTIATE_TEST_SUITE_P(Report, ReportCap, ::testing::ValuesIn(CAP_CASES));

// The first entry is counted though hidden, and that already exhausts a negative cap, so b is not
// reached.
TEST_F(WriteReport, NegativeCapAfterAHiddenFirstEntryShowsNothing) {
    settings.maxLines = -1;
    writeReport(listOf({{"a", EMPTY_STAND_IN}, {"b", 0.1}}), settings, problems);
    EXPECT_EQ(fake::consoleOutput(), HEADER);
}

// With showAll the error entry has a line of its own, so the cap of 2 yields two lines here, where
// the same cap gives one when it is hidden.
TEST_F(WriteReport, CapAppliesToTheOutputFile) {
    settings.maxLines = 2;
    settings.outputFile = "out.txt";
    settings.showAll = true;
    writeReport(listOf({{"a", 0.1}, {"b", ERROR_STAND_IN}, {"c", 0.2}}), settings, problems);
    EXPECT_EQ(fake::createdFile("out.txt"), "(0.10000) | a\r\n!!ERROR!! | b\r\n");
}

// ---- Large reports --------------------------------------------------------

std::size_t callsStartingWith(std::string_view start) {
    std::size_t calls = 0;
    for (const std::string& call : fake::accessLog()) calls += call.starts_with(start);
    return calls;
}

// A sorted list of `count` entries and the entry lines it yields.
ResultList largeList(std::size_t count, std::string& lines) {
    ResultList list;
    for (std::size_t i = 0; i < count; ++i) {
        const double density = static_cast<double>((i * 7919) % 1000) / 997;
        appendResult(list, "dir/sub/" + std::string(60 + i % 50, 'a' + i % 26) + std::to_string(i),
                     shownAs(i % 97 == 0 ? EMPTY_STAND_IN : density));
    }
    sortByDensity(list, DensityMode::ABS);
    // The expected text follows the list's links after the sort, so it holds the order that
    // writeReport must keep.
    for (const ResultEntry* entry = list.first; entry; entry = entry->next) {
        const std::string path(entryPath(*entry));
        lines += shownValue(*entry) == EMPTY_STAND_IN ? "**EMPTY** | " + path
                                                 : "(" + formatDensity(shownValue(*entry)) + ") | " + path;
        lines += "\r\n";
    }
    return list;
}

TEST_F(WriteReport, ManyLinesLeaveInFewWritesWithTheSameBytes) {
    settings.showAll = true;
    std::string lines;
    const ResultList list = largeList(20000, lines);
    // The number of 64 KiB blocks the lines fill, the last one partly. Writing line by line would
    // need 20000 calls and go far over the bounds below.
    const std::size_t fewWrites = lines.size() / 65536 + 1;

    fake::logConsoleCalls(true);
    writeReport(list, settings, problems);
    EXPECT_EQ(fake::consoleOutput(), HEADER + lines);
    // The two extra calls leave room for the header's two lines.
    EXPECT_LE(callsStartingWith("print"), 2 + fewWrites);

    fake::reset();
    settings.outputFile = "out.txt";
    const ReportOutcome outcome = writeReport(list, settings, problems);
    EXPECT_EQ(fake::createdFile("out.txt"), lines);
    // A block and, queued behind it, the CR LF that writeLine adds.
    EXPECT_LE(callsStartingWith("write out.txt"), 2 * fewWrites);
    EXPECT_EQ(outcome.writeError, 0);
}

// The middle line is about three blocks long. It must come out in one piece and in its place, with
// the short lines before and after it neither lost nor moved.
TEST_F(WriteReport, LinesLongerThanAWriteBlockStayWhole) {
    const std::string longPath(200000, 'p');
    const std::string expected = "0.50000|short\r\n0.60000|" + longPath + "\r\n0.70000|end\r\n";
    settings.dataOnly = true;
    ResultList list = listOf({{"short", 0.5}, {longPath, 0.6}, {"end", 0.7}});
    sortByDensity(list, DensityMode::ABS);
    writeReport(list, settings, problems);
    EXPECT_EQ(fake::consoleOutput(), expected);
    settings.outputFile = "out.txt";
    writeReport(list, settings, problems);
    EXPECT_EQ(fake::createdFile("out.txt"), expected);
}

// A long report is made on threads: the bytes, the outcome and where they go
// are those of one thread, whatever the settings and the threads that start.
struct ThreadedCase {
    const char* name;
    void (*adjust)(Settings&);
    bool found;  // with --found-status: a listed file lies below the lower limit
};

void PrintTo(const ThreadedCase& c, std::ostream* out) { *out << c.name; }

class LinesOnThreads : public ::testing::TestWithParam<ThreadedCase> {};

// Entries of every kind, some of them without a line, paths to mend among
// them.
ResultList mixedList(std::size_t count) {
    ResultList list;
    for (std::size_t i = 0; i < count; ++i) {
        double density = static_cast<double>((i * 7919) % 1000) / 997;
        if (i % 97 == 0) density = EMPTY_STAND_IN;
        else if (i % 89 == 0) density = ERROR_STAND_IN;
        else if (i % 83 == 0) density = -0.25;
        std::string path = "dir/" + std::string(i % 40, 'a' + i % 26) + std::to_string(i);
        if (i % 61 == 0) path += "\x1b[2J\xc3\xa9";
        appendResult(list, path, shownAs(density));
    }
    sortByDensity(list, DensityMode::ABS);
    return list;
}

struct Written {
    std::string console;
    std::string file;
    ReportOutcome toConsole;
    ReportOutcome toFile;
};

// Settings come by value, so the output file set here does not reach the caller. A negative
// `threadStarts` puts no limit on the threads that may start.
Written writeBothWays(const ResultList& list, Settings settings, int threads, int threadStarts) {
    Written written;
    Problems problems;
    fake::reset();
    fake::allowThreadStarts(threadStarts);
    written.toConsole = writeReport(list, settings, problems, threads);
    // Read before the second report, whose header would otherwise be added to the same console
    // text.
    written.console = fake::consoleOutput();
    settings.outputFile = "out.txt";
    written.toFile = writeReport(list, settings, problems, threads);
    written.file = fake::createdFile("out.txt");
    return written;
}

TEST_P(LinesOnThreads, AreTheBytesOfOneThread) {
    const ResultList list = mixedList(20000);
    Settings settings;
    GetParam().adjust(settings);
    const Written alone = writeBothWays(list, settings, 1, -1);
    // Makes sure the report is long; two short or empty ones would agree without showing anything
    // about the threads.
    ASSERT_GT(alone.file.size(), 100000u);
    EXPECT_EQ(alone.toFile.found, GetParam().found);
    // All threads start, then only two across both reports, then none. The last two check that
    // work meant for a thread that did not start is still done, and in its place.
    for (const int starts : {-1, 2, 0}) {
        SCOPED_TRACE(testing::Message() << "thread starts " << starts);
        const Written shared = writeBothWays(list, settings, 6, starts);
        EXPECT_EQ(fake::threadsStarted(), starts < 0 ? 12 : starts);  // six a report
        EXPECT_EQ(shared.console, alone.console);
        EXPECT_EQ(shared.file, alone.file);
        EXPECT_EQ(shared.toConsole.found, alone.toConsole.found);
        EXPECT_EQ(shared.toFile.found, alone.toFile.found);
        EXPECT_EQ(shared.toConsole.writeError, 0);
        EXPECT_EQ(shared.toFile.writeError, 0);
    }
    // This suite has no SetUp that resets the fake, so the limit on thread starts is cleared here
    // for the tests that follow.
    fake::reset();
}

// The caps end the report partway through the 20000 entries, so pieces made beyond them must be
// dropped. In findSought, densities are steps of 1/997, and 0/997 to 9/997 lie below 0.01, which
// makes a find; noFind sets no lower limit and has none.
const ThreadedCase THREADED_CASES[] = {
    {"plain", [](Settings&) {}, false},
    {"bare", [](Settings& s) { s.dataOnly = true; }, false},
    {"everyEntry", [](Settings& s) { s.showAll = true; }, false},
    {"capInAPiece", [](Settings& s) { s.maxLines = 10001; }, false},
    {"capWithEveryEntry", [](Settings& s) { s.showAll = true; s.maxLines = 8500; }, false},
    {"findSought", [](Settings& s) { s.foundStatus = true; s.lowerLimit = 0.01; }, true},
    {"noFind", [](Settings& s) { s.foundStatus = true; }, false},
};

INSTANTIATE_TEST_SUITE_P(Report, LinesOnThreads, ::testing::ValuesIn(THREADED_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The records and the lines are made on the threads they are given, and are
// the bytes of one thread.
TEST(TailThreads, MakeTheRecordsAndLinesOfOneThread) {
    const ResultList list = mixedList(20000);
    Settings settings;
    const Written alone = writeBothWays(list, settings, 1, -1);
    settings.form = ReportForm::JSON;
    const Written aloneRecords = writeBothWays(list, settings, 1, -1);
    const Written records = writeBothWays(list, settings, 3, -1);
    EXPECT_EQ(fake::threadsStarted(), 6);  // three a report
    EXPECT_EQ(records.console, aloneRecords.console);
    EXPECT_EQ(records.file, aloneRecords.file);
    settings.form = ReportForm::TEXT;
    const Written lines = writeBothWays(list, settings, 3, -1);
    EXPECT_EQ(fake::threadsStarted(), 6);
    EXPECT_EQ(lines.console, alone.console);
    EXPECT_EQ(lines.file, alone.file);
    fake::reset();
}

TEST_F(WriteReport, AFailedConsoleWriteOfLinesMadeOnThreadsIsReported) {
    fake::failConsoleWrites(EIO);
    const ReportOutcome outcome = writeReport(mixedList(20000), settings, problems, 4);
    EXPECT_EQ(outcome.writeError, EIO);
    // Without this the test could pass on lines made by the calling thread alone.
    EXPECT_GT(fake::threadsStarted(), 0);
}

// Entry c is appended after the sort with the lowest density, yet it comes last. The writer must
// follow the list as it stands and not an order remembered from the sort.
TEST_F(WriteReport, AListChangedAfterItsSortIsWrittenInListOrder) {
    settings.dataOnly = true;
    ResultList list = listOf({{"b", 0.2}, {"a", 0.1}});
    sortByDensity(list, DensityMode::ABS);
    appendResult(list, "c", shownAs(0.0));
    writeReport(list, settings, problems);
    EXPECT_EQ(fake::consoleOutput(), "0.10000|a\r\n0.20000|b\r\n0.00000|c\r\n");
}

// ---- What the caller learns about failed writes -----------------------------

TEST_F(WriteReport, FailedConsoleLinesAreReported) {
    fake::failConsoleWrites(EIO);
    const ReportOutcome outcome = writeReport(listOf({{"a", 0.1}, {"b", 0.2}}), settings, problems);
    EXPECT_EQ(outcome.writeError, EIO);
    EXPECT_FALSE(outcome.toOutputFile);
}

// The error told is that of the console lines, EPIPE; the create that failed before them only
// decided where the lines went.
TEST_F(WriteReport, FailedConsoleLinesAreReportedAfterAFailedCreate) {
    fake::failConsoleWrites(EPIPE);
    settings.outputFile = "missing/out.txt";
    const ReportOutcome outcome = writeReport(listOf({{"a", 0.1}}), settings, problems);
    EXPECT_EQ(outcome.writeError, EPIPE);
    EXPECT_FALSE(outcome.toOutputFile);
}

// Once the file is created there is no falling back: the failed lines are not repeated on the
// console, which holds the header alone, and the file is closed all the same.
TEST_F(WriteReport, FailedFileWritesAreReported) {
    fake::failFileWrites("out.txt", ENOSPC);
    settings.outputFile = "out.txt";
    const ReportOutcome outcome = writeReport(listOf({{"a", 0.1}, {"b", 0.2}}), settings, problems);
    EXPECT_EQ(outcome.writeError, ENOSPC);
    EXPECT_TRUE(outcome.toOutputFile);
    EXPECT_EQ(fake::consoleOutput(), HEADER);
    EXPECT_EQ(fake::openFileCount(), 0u);
}

// Only entry lines count towards writeError, and these reached the file, so a console that refuses
// the header leaves it at 0.
TEST_F(WriteReport, FailedHeaderAloneIsNoReportFailureWithAnOutputFile) {
    fake::failConsoleWrites(EIO);
    settings.outputFile = "out.txt";
    const ReportOutcome outcome = writeReport(listOf({{"a", 0.1}}), settings, problems);
    EXPECT_EQ(outcome.writeError, 0);
    EXPECT_TRUE(outcome.toOutputFile);
    EXPECT_EQ(fake::createdFile("out.txt"), "(0.10000) | a\r\n");
}

}  // namespace
