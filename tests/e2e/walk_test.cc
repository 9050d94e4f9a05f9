// Directory targets: the walk order, the root path, the selection options,
// links, special files and permissions, on real trees. Paths are written with
// "/" and the order of entries is the host's; the expected output takes the
// platform's separator (tests/e2e/harness.h), so the cases hold for the
// Windows program under Wine as well.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// A density as the program shows it. A file of `distinct` different byte
// values, each once, has the ABS density 2 * (1 - distinct / 256), exactly.
struct Density {
    // Sort key of the report. Sentinels carry values far above 2, the bound of the ABS densities,
    // so they sort behind the measured files, and ERROR behind EMPTY.
    double value;
    // Immediate lines are built from this text, so a sentinel appears there as a number, for
    // example "(8888888)", and not as "**EMPTY**".
    std::string digits;  // the 7-character text
    std::string shown;   // what a report line shows in front of " | "
};

// Takes 1 to 256 distinct values. With n bytes, each present value is 1 - n/256 away from the
// ideal count and each absent one n/256, which sums to 2n(1 - n/256); divided by n this gives the
// formula. 192 values give 2 * (1 - 0.75) = 0.5. Dividing by 256 is exact in binary, so the values
// can be compared and turned back into a count without rounding error.
Density ordinary(int distinct) {
    const double value = 2.0 * (1.0 - distinct / 256.0);
    char text[64];
    std::snprintf(text, sizeof text, "%.10f", value);
    // The text is cut, not rounded: one distinct value gives 1.9921875000, shown as 1.99218, where
    // rounding would give 1.99219.
    const std::string digits(text, 7);
    return {value, digits, "(" + digits + ")"};
}

const Density ZERO = ordinary(256);      // 0.00000
const Density HALF = ordinary(192);      // 0.50000
const Density ONE = ordinary(128);       // 1.00000
const Density NEARLY_TWO = ordinary(1);  // 1.99218
const Density EMPTY{88888888.0, "8888888", "**EMPTY**"};
const Density ERROR{99999999.0, "9999999", "!!ERROR!!"};

// Inverts ordinary(): 0.5 gives 256 - 64 = 192 distinct bytes, from 0 upwards. It must not be
// called with ERROR, whose value would lead to a count outside the range of int; such entries are
// registered in the densities map directly. The content starts with the byte 0, so a file made
// this way has no "MZ" signature.
std::string bytesFor(const Density& density) {
    if (density.value == EMPTY.value) return "";
    const int distinct = static_cast<int>(256.0 - density.value * 128.0);
    std::string bytes;
    for (int value = 0; value < distinct; ++value) bytes += static_cast<char>(value);
    return bytes;
}

// An expected entry. The path keeps "/" and is turned into the platform's form only when expected
// text is made from it, so it can serve as a key in the maps and sets of the tests.
struct Sample {
    std::string path;
    Density density;
};

std::string crlf(const std::string& line) { return line + "\r\n"; }

std::string P(std::string_view path) { return platformPath(path); }

std::vector<std::string> platformPaths(std::vector<std::string> paths) {
    for (std::string& path : paths) path = P(path);
    return paths;
}

// Uses the digits in parentheses even for sentinels, unlike the report line, which takes `shown`.
std::string immediateLine(const Sample& sample) {
    return crlf("(" + sample.density.digits + ") | " + P(sample.path));
}

// The report of `kept` (in walk order): sorted stably by density, sentinels
// shown only with -a; the header whenever anything was kept.
std::string reportOf(std::vector<Sample> kept, bool showAll) {
    // With nothing kept even the header is missing, which differs from a report whose entries are
    // all hidden: that one still has its header.
    if (kept.empty()) return "";
    // Stability matters: equal densities must stay in walk order, and the expected bytes depend on
    // it.
    std::stable_sort(kept.begin(), kept.end(), [](const Sample& a, const Sample& b) {
        return a.density.value < b.density.value;
    });
    std::string text = header();
    for (const Sample& sample : kept) {
        // ERROR is larger than EMPTY, so this one comparison covers both sentinels.
        const bool sentinel = sample.density.value >= EMPTY.value;
        if (!sentinel || showAll) text += crlf(sample.density.shown + " | " + P(sample.path));
    }
    return text;
}

// Everything on the console for a walk that measured `measured` in this
// order, printed the immediate line for the paths in `immediate` and kept
// `kept`.
std::string consoleOf(const std::vector<Sample>& measured, const std::set<std::string>& immediate,
                      const std::vector<Sample>& kept, bool showAll) {
    std::string text = banner() + calculatingLine();
    for (const Sample& sample : measured) {
        text += progress(P(sample.path));
        // The set holds paths with "/", so the lookup uses the path before conversion. The
        // immediate line comes straight after the progress text of the same file.
        if (immediate.count(sample.path)) text += immediateLine(sample);
    }
    // The final empty line is there with or without a report.
    return text + reportOf(kept, showAll) + "\r\n";
}

// For runs without limits: what is measured is also kept, and no immediate line is printed.
std::string consoleOf(const std::vector<Sample>& measured, bool showAll = false) {
    return consoleOf(measured, {}, measured, showAll);
}

// What follows the header, "" when there is none.
std::string reportPart(const std::string& out) {
    // Immediate lines stand before the header and so are cut off here; the final empty line of the
    // run stays in the result.
    const std::size_t at = out.find(header());
    return at == std::string::npos ? "" : out.substr(at + header().size());
}

// The paths of the report lines, in report order.
std::vector<std::string> reportedPaths(const std::string& out) {
    std::vector<std::string> paths;
    const std::string report = reportPart(out);
    std::size_t start = 0;
    // Goes from one "\r\n" to the next, so text after the last one is ignored. From "(1.00000) |
    // d/a" the separator is found at 9 and the path taken from 12. The final empty line has no " |
    // " and adds nothing.
    for (std::size_t end; (end = report.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
        const std::string line = report.substr(start, end - start);
        // The first " | " is the one after the density, so a path holding the same three
        // characters would still come out whole.
        const std::size_t bar = line.find(" | ");
        if (bar != std::string::npos) paths.push_back(line.substr(bar + 3));
    }
    return paths;
}

std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

std::string baseName(const std::string& path) {
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is
    // the name. Where the separator is "\", both characters are accepted, since the tests write
    // "/" and the program's output has "\"; elsewhere "\" is an ordinary character of a name.
    return path.substr(path.find_last_of(separator() == "/" ? "/" : "/\\") + 1);
}

// Base of the tests here: a temporary tree together with the density expected for each file. A
// test fills both, derives the expected console text from the tree's own enumeration through
// depthFirstFiles() and samples(), and compares it with what walk() returns. gtest builds a new
// fixture for each test, so neither the tree nor the map carries over.
class Walk : public ::testing::Test {
protected:
    TempTree tree;

    // Writes the file and records its density in one step, so the two agree. Files made with
    // tree.file() or tree.link() have to be recorded separately before samples() may be asked for
    // them.
    void put(const std::string& path, const Density& density) {
        tree.file(path, bytesFor(density));
        densities[path] = density;
    }

    // The files below `dir` in the order of a depth-first walk over the
    // tree's own enumeration order (no links in the tree).
    std::vector<std::string> depthFirstFiles(const std::string& dir, bool recursive = true) const {
        // The list must be taken after the last file is added, since a new entry may change the
        // enumeration order of a directory.
        std::vector<std::string> files;
        for (const std::string& name : platformOrder(tree.path(dir))) {
            const std::string path = dir + "/" + name;
            // is_directory follows links, so a link to an ancestor would recurse without end;
            // hence the condition on links above. A fifo and a dangling link are not directories
            // and count as files.
            if (!fs::is_directory(tree.path(path))) {
                files.push_back(path);
            } else if (recursive) {
                for (std::string& below : depthFirstFiles(path)) files.push_back(std::move(below));
            }
        }
        return files;
    }

    // Looks the densities up at the time of the call, so a change made after the path list was
    // taken still counts. A path that was not recorded makes at() throw instead of yielding a
    // made-up expectation.
    std::vector<Sample> samples(const std::vector<std::string>& paths) const {
        std::vector<Sample> result;
        for (const std::string& path : paths) result.push_back({path, densities.at(path)});
        return result;
    }

    // A run that meets no problem exits 0 and writes nothing on the standard
    // error; one that does tells each problem in `problems` and exits 1.
    RunResult walk(std::vector<std::string> args, RunOptions options = {},
                   const std::string& problems = "") const {
        // Set after the caller's options were taken over, so it replaces a limit given there.
        options.timeoutSeconds = 20;
        RunResult result = run(args, tree.root, options);
        // EXPECT and not ASSERT: the function returns a value, which a fatal assertion does not
        // allow, and the caller can still compare the output after a failure here.
        EXPECT_EQ(problems.empty() ? 0 : 1, result.status);
        EXPECT_EQ(problems, result.err);
        return result;
    }

    // A subdirectory between files of its parent's enumeration; files are
    // added before and after it until the enumeration order puts it neither
    // first nor last (some file systems list by creation, newest first or
    // last, others by a hash of the name, Wine by the name).
    void buildSubtreeInTheMiddle() {
        put("d/a0", HALF);
        put("d/a1", ONE);
        put("d/s/g0", ONE);
        put("d/s/g1", ZERO);
        put("d/s/t/h0", ONE);
        put("d/s/t/h1", HALF);
        for (int i = 0; i < 40; ++i) {
            // Even numbers give names with "f", odd ones names with "u", so in an order by name
            // they fall on either side of "s": after two rounds the order is a0, a1, f0, s, u1.
            // Other orders may need more rounds, up to 40 files.
            put("d/" + std::string(i % 2 ? "u" : "f") + std::to_string(i), i % 2 ? ONE : HALF);
            const std::vector<std::string> order = platformOrder(tree.path("d"));
            // The enumeration is read afresh in each round, and the earliest return is after one
            // file of each kind has been added.
            if (i >= 1 && order.front() != "s" && order.back() != "s") return;
        }
        // A fatal failure leaves only this function; the calling test goes on, so
        // RecursionHandlesASubtreeAtThePlaceOfItsEntry checks the position again itself.
        FAIL() << "the enumeration keeps the subdirectory at an end";
    }

    // Makes the parent directories first, because mkfifo does not. If mkfifo fails, the assertion
    // returns before the path is recorded, and samples() would then throw for it.
    void fifo(const std::string& path) {
        fs::create_directories(fs::path(tree.path(path)).parent_path());
        ASSERT_EQ(0, ::mkfifo(tree.path(path).c_str(), 0644)) << path;
        densities[path] = ERROR;
    }

    std::map<std::string, Density> densities;
};

// --- Walk order and the root path ------------------------------------------

TEST_F(Walk, WithoutRecursionOnlyTheTargetsOwnFilesAreMeasured) {
    buildSubtreeInTheMiddle();
    // With `recursive` false the files under d/s are left out of the expectation, so neither
    // progress text nor report lines may appear for them.
    const std::vector<Sample> measured = samples(depthFirstFiles("d", false));
    RunResult result = walk({"d"});
    EXPECT_BYTES(consoleOf(measured), result.out);
}

TEST_F(Walk, RecursionHandlesASubtreeAtThePlaceOfItsEntry) {
    buildSubtreeInTheMiddle();
    const std::vector<std::string> order = depthFirstFiles("d");
    // The subtree's files come between parent files met before and after it.
    const auto firstBelow = std::find_if(
        order.begin(), order.end(), [](const std::string& p) { return p.starts_with("d/s/"); });
    // These two checks guard the test itself: with the subtree at either end, a walk that put
    // subdirectories before or after the files would pass as well.
    ASSERT_NE(order.begin(), firstBelow);
    ASSERT_FALSE(order.back().starts_with("d/s/"));
    RunResult result = walk({"-r", "d"});
    EXPECT_BYTES(consoleOf(samples(order)), result.out);
}

// A target as typed and the prefix its files get in the output. Each prefix is the target with one
// "/" added and then every "//" replaced by "/" in a single pass. "d//" becomes "d///": the first
// two fold into one, the third stays, giving "d//". "d////" has five after the addition: two pairs
// fold and one is left, giving "d///".
struct RootCase {
    std::string target;
    std::string recordedPrefix;
};

void PrintTo(const RootCase& root, std::ostream* out) { *out << '"' << root.target << '"'; }

class WalkRoot : public Walk, public ::testing::WithParamInterface<RootCase> {};

TEST_P(WalkRoot, DoubledSeparatorsFoldInOnePassFromTheLeft) {
    const RootCase& root = GetParam();
    tree.file("d/a", bytesFor(ONE));
    tree.file("d/s/b", bytesFor(ZERO));
    std::vector<Sample> measured;
    for (const std::string& path : depthFirstFiles("d")) {
        // Drops the leading "d/" of the real path and puts the expected prefix in its place. The
        // recorded path thus differs from the path in the tree, which is why the densities are
        // given here and not looked up through samples().
        const std::string recorded = root.recordedPrefix + path.substr(2);
        measured.push_back({recorded, path == "d/a" ? ONE : ZERO});
    }
    RunResult result = walk({"-r", P(root.target)});
    EXPECT_BYTES(consoleOf(measured), result.out);
}

INSTANTIATE_TEST_SUITE_P(Targets, WalkRoot,
                         ::testing::ValuesIn(std::vector<RootCase>{
                             {"d", "d/"},
                             {"d/", "d/"},
                             {"d//", "d//"},
                             {"d///", "d//"},
                             {"d////", "d///"},
                             {"./d", "./d/"},
                             {".//d//", "./d//"},
                         }));

TEST_F(Walk, ADirectoryHoldingNothingGivesNoReport) {
    tree.dir("d/empty/deeper");
    // The -a option changes nothing here, as there is no entry to show. With -d even the final
    // empty line is missing, so the output has no bytes at all.
    EXPECT_BYTES(banner() + calculatingLine() + "\r\n", walk({"-r", "-a", "d"}).out);
    EXPECT_BYTES("", walk({"-r", "-d", "d"}).out);
}

TEST_F(Walk, EqualDensitiesKeepTheWalkOrder) {
    // Numbers 0, 3, 6 and 9 get NEARLY_TWO, the other eight ONE; with d/sub/y this makes groups of
    // four and nine equal densities. An unstable sort could reorder either group and so change the
    // bytes.
    for (int i = 0; i < 12; ++i) put("d/x" + std::to_string(i), i % 3 ? ONE : NEARLY_TWO);
    put("d/sub/y", ONE);
    const std::vector<Sample> measured = samples(depthFirstFiles("d"));
    RunResult result = walk({"-r", "d"});
    EXPECT_BYTES(consoleOf(measured), result.out);
}

// --- Names and suffix lists ------------------------------------------------

const std::vector<std::string> NAMES = {".x",     "..x",       ".profile", "a.",
                                        "A.DLL",  "a.dll.bak", "b.exe",    "c.Exe",
                                        "d. exe", "noext",     "t.tar.gz", "a.dll*exe"};

// Gives the files in NAMES the same density, so the report keeps walk order and the tests differ
// only in which names are selected.
class WalkNames : public Walk {
protected:
    void SetUp() override {
        for (const std::string& name : NAMES) {
            // A Win32 name cannot hold "*": Wine lists it, but nothing opens it.
            if (underWine() && name.find('*') != std::string::npos) continue;
            put("d/" + name, ONE);
        }
    }
    // The files of d in walk order whose name is (or, with `inverted`, is
    // not) in `names`.
    std::vector<Sample> walkedAmong(const std::set<std::string>& names, bool inverted) const {
        std::vector<std::string> paths;
        for (const std::string& path : depthFirstFiles("d")) {
            // The inner comparison says whether the name is listed; comparing that with `inverted`
            // flips the choice. An empty set with `inverted` true therefore selects every file.
            if ((names.count(baseName(path)) != 0) != inverted) paths.push_back(path);
        }
        return samples(paths);
    }
};

TEST_F(WalkNames, OnlyTheExactNamesDotAndDotDotAreSkipped) {
    RunResult result = walk({"d"});
    // The expectation holds all names, among them ".x", "..x" and ".profile", which a check for a
    // leading dot would lose.
    EXPECT_BYTES(consoleOf(walkedAmong({}, true)), result.out);
}

// A list for -s or -S and the names it matches. The cases fix the rule: the suffix is what follows
// the last dot, compared without regard to case. So "gz" matches t.tar.gz while "tar.gz" and
// ".dll" match nothing here. A name without a dot or ending in one has an empty suffix, which an
// empty item matches: ",dll" takes "a.", "noext" and "A.DLL".
struct SuffixCase {
    std::string list;
    std::set<std::string> matching;
};

void PrintTo(const SuffixCase& suffixes, std::ostream* out) { *out << '"' << suffixes.list << '"'; }

class WalkSuffixes : public WalkNames, public ::testing::WithParamInterface<SuffixCase> {};

// Runs the same list through both options, whose results must complement each other. Where nothing
// matches, -s has to give no header and -S the full report.
TEST_P(WalkSuffixes, IncludeKeepsAndExcludeDropsExactlyTheMatchingNames) {
    const SuffixCase& suffixes = GetParam();
    SCOPED_TRACE("list \"" + suffixes.list + "\"");
    EXPECT_BYTES(consoleOf(walkedAmong(suffixes.matching, false)),
                 walk({"-s", suffixes.list, "d"}).out);
    EXPECT_BYTES(consoleOf(walkedAmong(suffixes.matching, true)),
                 walk({"-S", suffixes.list, "d"}).out);
}

INSTANTIATE_TEST_SUITE_P(Lists, WalkSuffixes,
                         ::testing::ValuesIn(std::vector<SuffixCase>{
                             {"dll", {"A.DLL"}},
                             {"DLL,Exe", {"A.DLL", "b.exe", "c.Exe"}},
                             {"dll,exe", {"A.DLL", "b.exe", "c.Exe"}},  // not a.dll*exe
                             {"dll, exe", {"A.DLL", "d. exe"}},  // the blank belongs to the item
                             {".dll", {}},
                             {"tar.gz", {}},
                             {"gz", {"t.tar.gz"}},
                             {"bak", {"a.dll.bak"}},
                             {"x,profile", {".x", "..x", ".profile"}},
                             {",dll", {"a.", "noext", "A.DLL"}},
                             {"dll,", {"a.", "noext", "A.DLL"}},
                             {"", {"a.", "noext"}},
                         }));

// --- Executable signature ----------------------------------------------------

struct SignatureCase {
    std::vector<std::string> options;
    std::set<std::string> selected;
};

void PrintTo(const SignatureCase& signature, std::ostream* out) {
    for (const std::string& option : signature.options) *out << option << ' ';
}

class WalkSignature : public Walk, public ::testing::WithParamInterface<SignatureCase> {};

TEST_P(WalkSignature, OnlyTheFirstTwoBytesDecide) {
    // The file "exe" holds M and Z and then the other 126 values below 128: 128 distinct bytes,
    // each once, hence ONE. Skipping M and Z in the loop keeps them from being counted twice,
    // which would break the formula behind ordinary().
    std::string executable = "MZ";
    for (int value = 0; value < 128; ++value) {
        if (value != 'M' && value != 'Z') executable += static_cast<char>(value);
    }
    tree.file("d/exe", executable);
    tree.file("d/MZ", "MZ");
    tree.file("d/mz", "mz");
    tree.file("d/ZM", "ZM");
    tree.file("d/M", "M");
    tree.file("d/empty", "");
    const std::map<std::string, Density> byName = {{"exe", ONE},        {"MZ", ordinary(2)},
                                                   {"mz", ordinary(2)}, {"ZM", ordinary(2)},
                                                   {"M", NEARLY_TWO},   {"empty", EMPTY}};
    std::vector<Sample> measured;
    for (const std::string& path : depthFirstFiles("d")) {
        // A file that the signature options reject is not measured: it is missing from the
        // progress text too, unlike a file taken out by the lower limit.
        if (GetParam().selected.count(baseName(path))) {
            measured.push_back({path, byName.at(baseName(path))});
        }
    }
    std::vector<std::string> args = GetParam().options;
    // The -a option makes the line of the empty file visible, so the report shows whether that
    // file was selected.
    args.insert(args.end(), {"-a", "d"});
    EXPECT_BYTES(consoleOf(measured, true), walk(args).out);
}

INSTANTIATE_TEST_SUITE_P(Options, WalkSignature,
                         ::testing::ValuesIn(std::vector<SignatureCase>{
                             {{}, {"exe", "MZ", "mz", "ZM", "M", "empty"}},
                             {{"-pe"}, {"exe", "MZ"}},
                             {{"-PE"}, {"mz", "ZM", "M", "empty"}},
                             {{"-pe", "-PE"}, {}},
                         }));

// --- Limits ------------------------------------------------------------------

struct LimitCase {
    std::vector<std::string> options;
    std::set<std::string> kept;       // names; every file is measured
    std::set<std::string> immediate;  // names with an immediate line
};

void PrintTo(const LimitCase& limits, std::ostream* out) {
    for (const std::string& option : limits.options) *out << '"' << option << "\" ";
}

class WalkLimits : public Walk, public ::testing::WithParamInterface<LimitCase> {};

// One file for each density used below; "e" is the empty file and "f" the fifo, which counts as
// ERROR.
const std::set<std::string> ALL = {"q", "h", "o", "w", "e", "f"};

TEST_P(WalkLimits, LowerLimitAndImmediateLines) {
    put("d/q", ZERO);
    put("d/h", HALF);
    put("d/o", ONE);
    put("d/w", NEARLY_TWO);
    put("d/e", EMPTY);
    fifo("d/f");
    const LimitCase& limits = GetParam();
    std::vector<std::string> args = limits.options;
    args.insert(args.end(), {"-a", "d"});
    // Every file is measured whatever the limits are, so the progress text is the same in each
    // case and only the immediate lines and the report change.
    const std::vector<Sample> measured = samples(depthFirstFiles("d"));
    std::vector<Sample> kept;
    std::set<std::string> immediate;
    for (const Sample& sample : measured) {
        if (limits.kept.count(baseName(sample.path))) kept.push_back(sample);
        if (limits.immediate.count(baseName(sample.path))) immediate.insert(sample.path);
    }
    // Under "-p +infinity" the sentinels also get immediate lines, as "(8888888)" and "(9999999)",
    // while the report, shown with -a, has their words.
    EXPECT_BYTES(consoleOf(measured, immediate, kept, true), walk(args).out);
}

INSTANTIATE_TEST_SUITE_P(Values, WalkLimits,
                         ::testing::ValuesIn(std::vector<LimitCase>{
                             {{"-l", "1"}, {"q", "h"}, {}},  // a density equal to the limit goes
                             {{"-l", "0.5"}, {"q"}, {}},
                             {{"-l", "0"}, ALL, {}},
                             {{"-l", " -1"}, ALL, {}},
                             {{"-l", "NaN"}, ALL, {}},
                             {{"-l", "+Infinity"}, ALL, {}},
                             {{"-l", "88888888"}, {"q", "h", "o", "w"}, {}},
                             {{"-l", "90000000"}, {"q", "h", "o", "w", "e"}, {}},
                             {{"-l", "100000000"}, ALL, {}},
                             {{"-p", "1"}, ALL, {"q", "h"}},  // equal to the limit: no line
                             {{"-p", "0"}, ALL, {}},
                             {{"-p", " -1"}, ALL, {}},
                             {{"-p", "nan"}, ALL, {}},
                             {{"-p", "+infinity"}, ALL, ALL},
                             {{"-p", "90000000"}, ALL, {"q", "h", "o", "w", "e"}},
                             {{"-p", "100000000"}, ALL, ALL},
                             // Taken out by the lower limit: no immediate line either.
                             {{"-l", "1", "-p", "2"}, {"q", "h"}, {"q", "h"}},
                             {{"-l", "2", "-p", "1"}, {"q", "h", "o", "w"}, {"q", "h"}},
                         }));

TEST_F(Walk, DataOnlyStillFiltersByTheLowerLimitAndPrintsNoImmediateLines) {
    put("d/q", ZERO);
    put("d/o", ONE);
    put("d/h", HALF);
    put("d/e", EMPTY);
    // The limit 1 takes out d/o, whose density equals it, and the empty file with 88888888. The
    // limit for immediate lines would match both files left, but -d has none.
    EXPECT_BYTES("0.00000|" + P("d/q") + "\r\n0.50000|" + P("d/h") + "\r\n",
                 walk({"-d", "-l", "1", "-p", "2", "d"}).out);
    EXPECT_BYTES("0.00000|" + P("d/q") + "\r\n0.50000|" + P("d/h") + "\r\n1.00000|" + P("d/o") +
                     "\r\n**EMPTY**|" + P("d/e") + "\r\n",
                 walk({"-d", "-a", "-p", "+Infinity", "d"}).out);
}

TEST_F(Walk, EmptyFilesAreMeasuredButShownOnlyWithShowAll) {
    put("d/e1", EMPTY);
    put("d/o", ONE);
    put("d/e2", EMPTY);
    const std::vector<Sample> measured = samples(depthFirstFiles("d"));
    // Both runs have the same progress text, since hidden files are measured as well; only the two
    // "**EMPTY**" lines differ.
    EXPECT_BYTES(consoleOf(measured, false), walk({"d"}).out);
    EXPECT_BYTES(consoleOf(measured, true), walk({"-a", "d"}).out);
}

TEST_F(Walk, LineCapCountsHiddenLinesToo) {
    put("d/e1", EMPTY);
    put("d/o", ONE);
    put("d/e2", EMPTY);
    put("d/w", NEARLY_TWO);
    const std::vector<std::string> order = depthFirstFiles("d");
    // Index 2 is the first character after "d/". Both empty files have the same sort value, so the
    // one met first in the walk comes first in the report and takes the third place under the cap.
    const std::string firstEmpty =
        *std::find_if(order.begin(), order.end(), [](const std::string& p) { return p[2] == 'e'; });
    const std::string o = "(1.00000) | " + P("d/o") + "\r\n";
    const std::string w = "(1.99218) | " + P("d/w") + "\r\n";
    // The sorted order is d/o, d/w, then the two empty files. A cap of 3 ends after the first of
    // these; without -a that line is hidden and only two remain. The text compared includes the
    // final empty line of the run.
    EXPECT_BYTES(o + w + "**EMPTY** | " + P(firstEmpty) + "\r\n\r\n",
                 reportPart(walk({"-a", "-n", "3", "d"}).out));
    EXPECT_BYTES(o + w + "\r\n", reportPart(walk({"-n", "3", "d"}).out));
    EXPECT_BYTES(o + "\r\n", reportPart(walk({"-a", "-n", "1", "d"}).out));
}

TEST_F(Walk, OutputFileTakesTheReportWhileImmediateLinesStayOnTheConsole) {
    put("d/q", ZERO);
    put("d/o", ONE);
    put("d/s/h", HALF);
    const std::vector<Sample> measured = samples(depthFirstFiles("d"));
    std::set<std::string> immediate = {"d/q", "d/s/h"};
    // Put together by hand because consoleOf() would add the report lines after the header, and
    // with -o these go to the file. The densities 0 and 0.5 lie below the limit 0.9 and give
    // immediate lines, 1 does not.
    std::string console = banner() + calculatingLine();
    for (const Sample& sample : measured) {
        console += progress(P(sample.path));
        if (immediate.count(sample.path)) console += immediateLine(sample);
    }
    console += header() + "\r\n";
    EXPECT_BYTES(console, walk({"-r", "-p", "0.9", "-o", "out.txt", "d"}).out);
    // The file has the sorted lines alone: no header and no final empty line.
    EXPECT_BYTES("(0.00000) | " + P("d/q") + "\r\n(0.50000) | " + P("d/s/h") + "\r\n(1.00000) | " +
                     P("d/o") + "\r\n",
                 tree.read("out.txt"));
}

// --- Links and special files ---------------------------------------------------

TEST_F(Walk, LinksToAFileAndToADirectoryAreFollowed) {
    put("d/a", ONE);
    // A link's target is relative to the directory holding the link, so "a" means d/a, and
    // "../outside" below means the directory beside d.
    tree.link("d/toFile", "a");
    put("outside/x", HALF);
    put("outside/sub/y", ZERO);
    tree.link("d/toDir", "../outside");
    // The paths are compared sorted, which leaves density and enumeration order out of the test.
    // Without -r the linked directory is treated like a real one and not entered.
    EXPECT_EQ(sorted(platformPaths({"d/a", "d/toFile"})), sorted(reportedPaths(walk({"d"}).out)));
    EXPECT_EQ(sorted(platformPaths({"d/a", "d/toFile", "d/toDir/x", "d/toDir/sub/y"})),
              sorted(reportedPaths(walk({"-r", "d"}).out)));
}

TEST_F(Walk, ADirectoryReachedTwiceIsWalkedUnderTheFirstPath) {
    put("d/s/z", ONE);
    tree.link("d/alias", "s");
    const std::vector<std::string> order = platformOrder(tree.path("d"));
    // The host's enumeration decides whether "s" or "alias" comes first, so the expected path is
    // worked out from it. The file must be reported once, under that name.
    const std::string first = *std::find_if(
        order.begin(), order.end(), [](const std::string& n) { return n == "s" || n == "alias"; });
    EXPECT_EQ(std::vector<std::string>{P("d/" + first + "/z")}, reportedPaths(walk({"-r", "d"}).out));
}

// Every file of the tree once, under its own path: links up the tree lead to
// directories that are being walked.
void expectEachFileOnce(const RunResult& result, const std::vector<std::string>& files) {
    EXPECT_EQ(0, result.signal);
    // Compares sorted vectors and not sets, so a file reported twice makes the test fail.
    EXPECT_EQ(sorted(platformPaths(files)), sorted(reportedPaths(result.out)));
}

TEST_F(Walk, LinksBackToAnAncestorOrToTheRootAreSkipped) {
    put("d/a", ONE);
    put("d/s/b", ONE);
    put("d/s/t/c", ONE);
    // From d/s/t this leads to d/s and the next link to d. The absolute link also leads to d, as
    // does "self", so the root is reached in three different spellings.
    tree.link("d/s/t/up", "..");
    tree.link("d/s/t/root", "../..");
    tree.link("d/s/absoluteRoot", tree.path("d"));
    tree.link("d/self", ".");
    expectEachFileOnce(walk({"-r", "d"}), {"d/a", "d/s/b", "d/s/t/c"});
}

TEST_F(Walk, TwoLinksUpInOneDirectoryEndTheWalk) {
    put("d/a", ONE);
    put("d/s/b", ONE);
    // Here "one" leads to d, while "two" and "three" both lead back to d/s. A walk that followed
    // them would meet the same links again at each level and branch further every time.
    tree.link("d/s/one", "..");
    tree.link("d/s/two", "../s");
    tree.link("d/s/three", ".");
    expectEachFileOnce(walk({"-r", "d"}), {"d/a", "d/s/b"});
}

TEST_F(Walk, DirectoriesAllLinkingToEachOtherReportEachFileOnce) {
    const std::vector<std::string> names = {"a", "b", "c", "e"};
    for (const std::string& name : names) {
        put("d/" + name + "/file_" + name, ONE);
        // Each directory also links to itself, which makes 16 links among four directories.
        for (const std::string& other : names) {
            tree.link("d/" + name + "/to_" + other, "../" + other);
        }
    }
    RunResult result = walk({"-r", "d"});
    EXPECT_EQ(0, result.signal);
    std::vector<std::string> found;
    // Which path reaches a file first depends on the enumeration order, so only the names are
    // compared; a second report of a file would still show up as a surplus name.
    for (const std::string& path : reportedPaths(result.out)) found.push_back(baseName(path));
    EXPECT_EQ(sorted({"file_a", "file_b", "file_c", "file_e"}), sorted(found));
}

TEST_F(Walk, ADanglingLinkIsAnUnreadableFile) {
    SKIP_UNDER_WINE("Wine hides a dangling link from Windows programs");
    tree.link("d/dangling", "nowhere");
    // No content is written for a link, so its density is recorded by hand for samples().
    densities["d/dangling"] = ERROR;
    put("d/o", ONE);
    const std::vector<Sample> measured = samples(depthFirstFiles("d"));
    const std::string problem = problemLine(P("d/dangling"), NO_SUCH_FILE);
    // The problem is told and the exit status is 1 in both runs; -a only decides whether the
    // "!!ERROR!!" line is shown.
    EXPECT_BYTES(consoleOf(measured, true), walk({"-r", "-a", "d"}, {}, problem).out);
    EXPECT_BYTES(consoleOf(measured, false), walk({"-r", "d"}, {}, problem).out);
}

TEST_F(Walk, AFifoNeverBlocksTheWalk) {
    put("d/o", ONE);
    fifo("d/fifo");
    fifo("d/s/fifo");
    const std::vector<Sample> all = samples(depthFirstFiles("d"));
    // The fifos are expected as ERROR entries, yet walk() is called without problems: unlike the
    // dangling link, they must leave standard error empty and the exit status 0.
    EXPECT_BYTES(consoleOf(all, true), walk({"-r", "-a", "d"}).out);
    EXPECT_BYTES(consoleOf(all, true), walk({"-r", "-a", "-PE", "d"}).out);
    // Neither the fifos nor d/o, whose content starts with the bytes 0 and 1, have the signature,
    // so nothing is left to report.
    EXPECT_BYTES(consoleOf({}, true), walk({"-r", "-a", "-pe", "d"}).out);
}

// --- Permissions (as an unprivileged user) --------------------------------------

class WalkUnprivileged : public Walk {
protected:
    void SetUp() override {
        SKIP_UNLESS_PERMISSIONS_APPLY();
        put("d/a", ONE);
        put("d/locked", HALF);
        put("d/closed/hidden", ZERO);
        put("d/open/y", NEARLY_TWO);
        // Written directly because put() would fill the file with the bytes 0 and 1, which have
        // the same density but not the signature.
        tree.file("d/open/exe", "MZ");
        densities["d/open/exe"] = ordinary(2);
        // Must come before the chmod calls, so that the listing does not depend on the right to
        // read d/closed.
        order = depthFirstFiles("d");
        ASSERT_EQ(0, ::chmod(tree.path("d/locked").c_str(), 0));
        ASSERT_EQ(0, ::chmod(tree.path("d/closed").c_str(), 0));
        // Replaces the density recorded by put(): the file has content, but the unprivileged run
        // cannot read it.
        densities["d/locked"] = ERROR;
        // What lies in the closed directory cannot be found by the program, so it gets neither
        // progress text nor a report line.
        std::erase_if(order, [](const std::string& p) { return p.starts_with("d/closed/"); });
    }
    RunOptions unprivileged() const {
        RunOptions options;
        options.unprivileged = true;
        return options;
    }
    // The lines for the unreadable file and the closed directory, in walk order.
    std::string problems() const {
        std::string lines;
        for (const std::string& name : platformOrder(tree.path("d"))) {
            if (name == "locked") lines += problemLine(P("d/locked"), PERMISSION_DENIED);
            if (name == "closed") lines += problemLine(P("d/closed/"), PERMISSION_DENIED);
        }
        return lines;
    }
    std::vector<std::string> order;  // walk order without the closed directory
};

TEST_F(WalkUnprivileged, AnUnreadableFileIsAnErrorAndAnUnreadableDirectoryIsSkipped) {
    const std::vector<Sample> measured = samples(order);
    // The locked file is an entry, shown with -a; the closed directory leaves no trace in the
    // report, only its line on standard error.
    EXPECT_BYTES(consoleOf(measured, true),
                 walk({"-r", "-a", "d"}, unprivileged(), problems()).out);
    EXPECT_BYTES(consoleOf(measured, false), walk({"-r", "d"}, unprivileged(), problems()).out);
}

TEST_F(WalkUnprivileged, AnUnreadableFileIsNoExecutable) {
    std::vector<std::string> others = order;
    std::erase(others, "d/open/exe");
    // With -pe the locked file is not selected, but its problem is still told and the exit status
    // is still 1. With -PE it counts among the files without the signature and appears as an error
    // entry.
    EXPECT_BYTES(consoleOf(samples({"d/open/exe"}), true),
                 walk({"-r", "-a", "-pe", "d"}, unprivileged(), problems()).out);
    EXPECT_BYTES(consoleOf(samples(others), true),
                 walk({"-r", "-a", "-PE", "d"}, unprivileged(), problems()).out);
}

}  // namespace
