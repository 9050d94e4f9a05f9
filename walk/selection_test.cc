/*
 * Checks the selection rules at two levels. The string functions are run directly over tables of
 * cases, while the signature rules, the limits and the order of steps are judged by walking a
 * directory of the in-memory host. A walk test adds files, sets options on the fixture's settings
 * and walks; it then compares the host's call log, its console output or the result list with what
 * is expected. Files and planned failures live in the fake host rather than in the fixture, so the
 * host has to be reset before a case sets up its own.
 */
#include "walk/selection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "density/density.h"
#include "host/fake/fake_host.h"
#include "report/shown_as.h"
#include "walk/pipeline.h"
#include "walk/walker.h"

namespace {

// --- Extensions and suffix lists -------------------------------------------

struct Extension {
    std::string name;
    std::string extension;
};

// GoogleTest finds this overload by argument lookup and names the case by it in its messages.
void PrintTo(const Extension& extension, std::ostream* out) {
    *out << '"' << extension.name << '"';
}

class ExtensionOf : public ::testing::TestWithParam<Extension> {};

TEST_P(ExtensionOf, IsTheTextAfterTheLastDot) {
    EXPECT_EQ(GetParam().extension, extensionOf(GetParam().name));
}

// Case and blanks come back unchanged: "A.DLL" gives "DLL", and lower-casing is left to
// suffixMatches. A "*" in a name is ordinary text here.
INSTANTIATE_TEST_SUITE_P(Names, ExtensionOf,
                         ::testing::ValuesIn(std::vector<Extension>{
                             {"a.dll", "dll"},
                             {"A.DLL", "DLL"},
                             {"a.dll.bak", "bak"},
                             {"t.tar.gz", "gz"},
                             {".profile", "profile"},  // a leading dot counts like any other
                             {".x", "x"},
                             {"..x", "x"},
                             {"a.", ""},
                             {".", ""},
                             {"noext", ""},
                             {"", ""},
                             {"a.dll*exe", "dll*exe"},
                             {"d. exe", " exe"},
                         }));

struct Suffix {
    std::string extension;
    std::string starList;
    bool matches;
};

// PrintToString quotes the text and escapes unprintable bytes, so the "\xC4" cases stay readable
// in a message.
void PrintTo(const Suffix& suffix, std::ostream* out) {
    *out << ::testing::PrintToString(suffix.extension) << " in "
         << ::testing::PrintToString(suffix.starList);
}

class SuffixMatches : public ::testing::TestWithParam<Suffix> {};

TEST_P(SuffixMatches, ExactlyWhenTheLowerCasedExtensionIsAnItem) {
    EXPECT_EQ(GetParam().matches, suffixMatches(GetParam().extension, GetParam().starList))
        << '"' << GetParam().extension << "\" in " << GetParam().starList;
}

// The near misses rule out looser matching: "ll" and "dl" would pass a plain substring search, and
// "dll*exe" would pass a search for the extension between two stars, since "*dll*exe*" contains it
// whole. Two stars side by side hold the empty item wherever they stand, so "*dll**exe*" matches a
// name without an extension as well as dll and exe.
INSTANTIATE_TEST_SUITE_P(Lists, SuffixMatches,
                         ::testing::ValuesIn(std::vector<Suffix>{
                             {"dll", "*dll*", true},
                             {"DLL", "*dll*", true},
                             {"Exe", "*dll*exe*", true},
                             {"dll", "*dll*exe*", true},
                             {"ll", "*dll*", false},
                             {"dl", "*dll*", false},
                             {"dlls", "*dll*", false},
                             {"exe", "*dll* exe*", false},  // the blank belongs to the item
                             {" exe", "*dll* exe*", true},
                             {"dll", "*.dll*", false},
                             {"gz", "*tar.gz*", false},
                             {"", "*dll*", false},
                             {"", "*dll*exe*", false},
                             {"", "**", true},
                             {"", "**dll*", true},
                             {"", "*dll**", true},
                             {"", "*dll**exe*", true},
                             {"exe", "*dll**exe*", true},
                             // A name may hold "*": no match across items.
                             {"dll*exe", "*dll*exe*", false},
                             {"exe*dll", "*dll*exe*dll*", false},
                             {"*", "*dll*exe*", false},
                             {"*", "**", false},
                             // Only A to Z are lower-cased.
                             {"\xC4", "*\xE4*", false},
                             {"\xC4", "*\xC4*", true},
                         }));

// --- the rules of one file, walked over the in-memory host ------------------

// A file of `distinct` different byte values, each once: its ABS density is
// 2 * (1 - distinct / 256), exactly.
std::string distinctBytes(int distinct, char first = 0) {
    std::string bytes;
    // The cast wraps past the end of char, so the values stay different for up to 256 bytes
    // whatever `first` is.
    for (int i = 0; i < distinct; ++i) bytes += static_cast<char>(first + i);
    return bytes;
}

// What the console receives to clear the progress line: 80 times a step back, a blank over the
// character there, and a step back again.
std::string wipe() {
    std::string text;
    for (int i = 0; i < 80; ++i) text += "\b \b";
    return text;
}

class Selection : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }

    // Walks the directory "d" on one thread, as a run does.
    void walk() { walkInto(results); }

    // Works on a copy, so the target and the single worker do not alter the test's own settings.
    // The list is not emptied first: a second walk into the same list adds to what it holds.
    void walkInto(ResultList& list) {
        Settings walked = settings;
        walked.target = "d";
        walked.workers = 1;
        walkTree(walked, MeasureOptions{.threads = 1}, problems, list, buffer.data());
    }

    // The access log without the directory's own calls.
    std::vector<std::string> fileCalls() const {
        std::vector<std::string> calls;
        for (const std::string& line : fake::accessLog()) {
            if (!line.starts_with("opendir ") && !line.starts_with("closedir ")) calls.push_back(line);
        }
        return calls;
    }

    std::vector<std::string> recordedPaths() const {
        std::vector<std::string> paths;
        for (const ResultEntry* entry = results.first; entry; entry = entry->next) {
            paths.emplace_back(entryPath(*entry));
        }
        return paths;
    }

    // The blank after `word` makes it match a whole call name: "open" does not pick up "opendir"
    // lines.
    std::vector<std::string> logLinesStartingWith(const std::string& word) const {
        std::vector<std::string> lines;
        for (const std::string& line : fake::accessLog()) {
            if (line.starts_with(word + " ")) lines.push_back(line);
        }
        return lines;
    }

    Settings settings;
    Problems problems;
    ResultList results;
    // The inner parentheses ask for READ_CHUNK_SIZE bytes; braces there would mean a list holding
    // that one value. walkTree receives only the pointer, without a length.
    std::vector<unsigned char> buffer = std::vector<unsigned char>(READ_CHUNK_SIZE);
};

struct SuffixSkip {
    std::string include;
    std::string exclude;
    std::string name;
};

void PrintTo(const SuffixSkip& skip, std::ostream* out) {
    *out << skip.name << " -s " << skip.include << " -S " << skip.exclude;
}

// WithParamInterface adds GetParam alone; TestWithParam would bring in a second ::testing::Test
// base beside the fixture's.
class SuffixSkipped : public Selection, public ::testing::WithParamInterface<SuffixSkip> {};

TEST_P(SuffixSkipped, TheFileIsNeverOpened) {
    const SuffixSkip& skip = GetParam();
    // The file would pass -pe and fall below the print limit, so only the suffix lists can leave
    // it out. As -pe has to open a file to test it, an empty call log also proves that the suffix
    // lists are asked first.
    fake::addFile("d/" + skip.name, "MZ and more");
    settings.includeSuffixes = skip.include;
    settings.excludeSuffixes = skip.exclude;
    settings.includeExecutables = true;
    settings.printBelow = 100.0;
    walk();
    EXPECT_EQ(std::vector<std::string>{}, fileCalls());
    EXPECT_EQ(0, resultCount(results));
    EXPECT_EQ("", fake::consoleOutput());
}

// Only the last extension counts, so "a.dll.bak" is not kept by *dll*. The empty item in -S drops
// a name without an extension.
INSTANTIATE_TEST_SUITE_P(Lists, SuffixSkipped,
                         ::testing::ValuesIn(std::vector<SuffixSkip>{
                             {"*dll*", "", "a.exe"},
                             {"*dll*", "", "a.dll.bak"},
                             {"*dll*", "", "noext"},
                             {"", "*exe*", "A.EXE"},
                             {"", "**", "noext"},
                             {"*dll*exe*", "*exe*",
                              "b.exe"},  // kept by one list, dropped by the other
                         }));

TEST_F(Selection, TheStepsRunInTheirOrder) {
    // M and Z lie outside the 126 values from 'a' up, which makes 128 different bytes: 2 * (1 -
    // 128 / 256) = 1.00000, below the print limit of 2.
    fake::addFile("d/a.dll", "MZ" + distinctBytes(126, 'a'));
    settings.includeSuffixes = "*dll*";
    settings.excludeSuffixes = "*exe*";
    settings.includeExecutables = true;
    settings.printBelow = 2.0;
    // Puts console calls into the same log as the file calls, so that their order relative to each
    // other can be compared.
    fake::logConsoleCalls(true);
    walk();
    std::vector<std::string> calls;
    for (const std::string& line : fileCalls()) {
        // Keeps the call's name and drops its arguments; runs of one name are then folded, so the
        // test does not depend on how many reads a step takes.
        const std::string call = line.substr(0, line.find(' '));
        if (calls.empty() || calls.back() != call) calls.push_back(call);  // reads as one
    }
    // The signature test, then the measurement with its progress line, then
    // the immediate line.
    const std::vector<std::string> expected = {"open",  "length",   "read",  "close",
                                               "print", "fileSize", "open",  "length",
                                               "read",  "close",    "print", "printLine"};
    EXPECT_EQ(expected, calls);
    EXPECT_EQ("printLine (1.00000) | d/a.dll", fileCalls().back());
    EXPECT_EQ(std::vector<std::string>{"d/a.dll"}, recordedPaths());
}

// -PE drops the file that starts with MZ and -pe the one that does not, so no file can pass both.
// "ZM" shows that the order of the two bytes counts.
TEST_F(Selection, BothSignatureRulesTogetherSelectNothing) {
    fake::addFile("d/exe", "MZ");
    fake::addFile("d/other", "ZM");
    settings.includeExecutables = true;
    settings.excludeExecutables = true;
    walk();
    EXPECT_EQ(0, resultCount(results));
    EXPECT_EQ(std::vector<std::string>{}, logLinesStartingWith("fileSize"));  // nothing measured
    EXPECT_EQ(0u, fake::openFileCount());
    EXPECT_EQ("", fake::consoleOutput());
}

TEST_F(Selection, AnUnopenableFileIsNoExecutableButIsMeasuredAsAnError) {
    fake::addFile("d/locked", "MZ");
    fake::failOpen("d/locked");
    settings.includeExecutables = true;
    walk();
    EXPECT_EQ(0, resultCount(results));

    // The first walk left the list empty, so the single entry checked below comes from this second
    // walk. -PE drops only a file known to be an executable; one that cannot be opened goes on to
    // the measurement and is recorded as an error.
    settings.includeExecutables = false;
    settings.excludeExecutables = true;
    walk();
    ASSERT_EQ(1, resultCount(results));
    EXPECT_EQ(ERROR_STAND_IN, shownValue(*results.last));
}

struct Limits {
    const char* name;
    // In force only above 0, and then takes out a density equal to it or higher: 0.5 stays under a
    // limit of 0.6 and goes at 0.5. NaN takes out nothing.
    double lowerLimit;
    // A density strictly below it is printed at once: 0.5 is printed for 0.6 but not for 0.5.
    double printBelow;
    bool dataOnly;
    std::string content;  // UNOPENABLE: the file cannot be opened
    bool kept;
    std::string immediateLine;  // "" for none
};

const double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
const double INFINITE = std::numeric_limits<double>::infinity();
// This and UNOPENABLE must stay above LIMITS, which copies them when it is initialized;
// namespace-scope objects of one source file are initialized in the order they are written.
const std::string HALF = distinctBytes(192);  // density 0.5
const std::string UNOPENABLE = "(cannot be opened)";

const Limits LIMITS[] = {
    {"no limits", 0.0, 0.0, false, HALF, true, ""},
    {"below the lower limit", 0.6, 0.0, false, HALF, true, ""},
    {"equal to the lower limit", 0.5, 0.0, false, HALF, false, ""},
    {"negative lower limit", -1.0, 0.0, false, HALF, true, ""},
    {"NaN lower limit", NOT_A_NUMBER, 0.0, false, HALF, true, ""},
    {"infinite lower limit keeps an error", INFINITE, 0.0, false, UNOPENABLE, true, ""},
    {"lower limit at the empty sentinel", 88888888.0, 0.0, false, "", false, ""},
    {"lower limit above the empty sentinel", 88888889.0, 0.0, false, "", true, ""},
    {"lower limit above the empty sentinel drops an error", 88888889.0, 0.0, false, UNOPENABLE,
     false, ""},
    {"below the print limit", 0.0, 0.6, false, HALF, true, "(0.50000) | d/f"},
    {"equal to the print limit", 0.0, 0.5, false, HALF, true, ""},
    {"negative print limit", 0.0, -1.0, false, HALF, true, ""},
    {"NaN print limit", 0.0, NOT_A_NUMBER, false, HALF, true, ""},
    {"infinite print limit", 0.0, INFINITE, false, HALF, true, "(0.50000) | d/f"},
    {"print limit above the empty sentinel", 0.0, 1e8, false, "", true, "(8888888) | d/f"},
    {"print limit above the error sentinel", 0.0, 1e8, false, UNOPENABLE, true, "(9999999) | d/f"},
    {"print limit below the error sentinel", 0.0, 9e7, false, UNOPENABLE, true, ""},
    {"taken out: no immediate line", 0.5, 1.0, false, HALF, false, ""},
    {"below both", 0.6, 1.0, false, HALF, true, "(0.50000) | d/f"},
    {"data only: no immediate line", 0.6, 1.0, true, HALF, true, ""},
    {"data only: the lower limit still takes out", 0.5, 1.0, true, HALF, false, ""},
};

TEST_F(Selection, LowerLimitAndImmediateLine) {
    for (const Limits& limits : LIMITS) {
        SCOPED_TRACE(limits.name);
        // SetUp ran once for the whole table, so each row clears the files, the planned failure
        // and the console output of the row before.
        fake::reset();
        ResultList list;
        // An entry already in the list shows that taking out the new file leaves its predecessor
        // in place.
        appendResult(list, "earlier", shownAs(0.25));
        fake::addFile("d/f", limits.content);
        if (limits.content == UNOPENABLE) fake::failOpen("d/f");
        settings.lowerLimit = limits.lowerLimit;
        settings.printBelow = limits.printBelow;
        settings.dataOnly = limits.dataOnly;
        walkInto(list);
        // The lower limit takes out only the new entry.
        ASSERT_EQ(limits.kept ? 2 : 1, resultCount(list));
        EXPECT_EQ("earlier", entryPath(*list.first));
        const std::string line = limits.immediateLine.empty() ? "" : limits.immediateLine + "\r\n";
        // The progress line is written and wiped even for a file the lower limit then takes out;
        // the immediate line follows the wipe. With dataOnly the console gets nothing at all,
        // progress included.
        EXPECT_EQ(limits.dataOnly ? "" : "d/f" + wipe() + line, fake::consoleOutput());
    }
}

// The key is FNV-1a of the path below the target, the same on every system:
// the system's separator counts as "/", and nothing else is changed.
TEST(ShardKey, IsFnv1aOfThePathWithSlashesOnEverySystem) {
    // With no bytes to mix in, the key is the FNV-1a offset basis. The one-byte key below pins the
    // order of the steps, xor before multiply; FNV-1 multiplies first and gives another value.
    EXPECT_EQ(0xcbf29ce484222325u, shardKeyOf("", "/"));
    EXPECT_EQ(0xaf63dc4c8601ec8cu, shardKeyOf("a", "/"));
    EXPECT_EQ(shardKeyOf("d/sub/f", "/"), shardKeyOf("d\\sub\\f", "\\"));
    EXPECT_NE(shardKeyOf("d\\f", "/"), shardKeyOf("d/f", "/"));  // a backslash in a POSIX name
    Settings settings;
    EXPECT_TRUE(inShard("anything", settings));  // no shards: every file
    settings.shardCount = 3;
    int taken = 0;
    // Over all three indexes the file must be taken exactly once: shards neither share a file nor
    // lose one.
    for (std::uint32_t index = 0; index < 3; ++index) {
        settings.shardIndex = index;
        taken += inShard("d/f", settings) ? 1 : 0;
        EXPECT_EQ(shardKeyOf("d/f", "/") % 3 == index, inShard("d/f", settings));
    }
    EXPECT_EQ(1, taken);
}

}  // namespace
