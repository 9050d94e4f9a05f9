#include "walk/pipeline.h"
#include "walk/walker.h"
#include "walk/walker_stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "density/density.h"
#include "host/fake/fake_host.h"
#include "report/shown_as.h"
#include "report/problems.h"

namespace {

struct RootPath {
    std::string target;
    std::string separator;
    std::string root;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the same namespace
// as `RootPath`.
void PrintTo(const RootPath& root, std::ostream* out) {
    // Quoted on both sides: a listed value that ends in a backslash would
    // join the next line of the test list.
    *out << '"' << root.target << "\" with \"" << root.separator << '"';
}

class RootPathOf : public ::testing::TestWithParam<RootPath> {};

TEST_P(RootPathOf, AddsTheSeparatorAndFoldsPairsInOnePass) {
    EXPECT_EQ(GetParam().root, rootPathOf(GetParam().target, GetParam().separator));
}

// The separator is appended before folding, and a folded pair is not looked at again: "d///"
// becomes "d////", two pairs, hence "d//"; "d//" becomes "d///", one pair and a single, hence also
// "d//". In the last row the separator is a backslash, so the doubled slash stays.
INSTANTIATE_TEST_SUITE_P(Targets, RootPathOf,
                         ::testing::ValuesIn(std::vector<RootPath>{
                             {"d", "/", "d/"},
                             {"d/", "/", "d/"},
                             {"d//", "/", "d//"},
                             {"d///", "/", "d//"},
                             {"d////", "/", "d///"},
                             {"a//b", "/", "a/b/"},
                             {"a///b//", "/", "a//b//"},
                             {"/", "/", "/"},
                             {"//", "/", "//"},
                             {"", "/", "/"},
                             {"C:\\data", "\\", "C:\\data\\"},
                             {"C:\\data\\\\", "\\", "C:\\data\\\\"},
                             {"a//b", "\\", "a//b\\"},
                         }));

class Walker : public ::testing::Test {
protected:
    // `dataOnly` is switched off again by the tests that look at the console output.
    void SetUp() override {
        fake::reset();
        settings.target = "d";
        settings.workers = 1;
        settings.dataOnly = true;
    }

    void walk() {
        walkTree(settings, MeasureOptions{.threads = settings.workers}, problems, results,
                 buffer.data());
        EXPECT_EQ(0u, fake::openDirectoryCount());
        EXPECT_EQ(0u, fake::openFileCount());
    }

    // Follows the list from its first entry, so the paths come out in result order, copied into
    // strings that stay usable when `results` is replaced.
    std::vector<std::string> recordedPaths() const {
        std::vector<std::string> paths;
        for (const ResultEntry* entry = results.first; entry; entry = entry->next) {
            paths.emplace_back(entryPath(*entry));
        }
        return paths;
    }

    // The directory opens and closes of the access log, in order.
    std::vector<std::string> directoryCalls() const {
        std::vector<std::string> calls;
        for (const std::string& line : fake::accessLog()) {
            // The log holds other accesses too. Failed opens are logged as well, so an "opendir"
            // without its "closedir" here can be an open that gave no handle.
            if (line.starts_with("opendir ") || line.starts_with("closedir ")) {
                calls.push_back(line);
            }
        }
        return calls;
    }

    Settings settings;
    Problems problems;
    ResultList results;
    // A default member initializer cannot use plain parentheses, and braces around the size would
    // ask for a vector of one element, so the type is spelled out again.
    std::vector<unsigned char> buffer = std::vector<unsigned char>(READ_CHUNK_SIZE);
};

// `d/s/after` follows the subdirectory `t`, and `d/e` and `d/z` follow `s` and `u`: a walk that
// postponed subdirectories or did not resume their parents would give another order.
void buildNestedTree() {
    fake::addFile("d/a", "1");
    fake::addFile("d/s/b", "2");
    fake::addFile("d/s/t/c", "3");
    fake::addFile("d/s/after", "4");
    fake::addFile("d/e", "5");
    fake::addFile("d/u/f", "6");
    fake::addFile("d/z", "7");
}

TEST_F(Walker, DepthFirstInEnumerationOrder) {
    buildNestedTree();
    settings.recursive = true;
    walk();
    EXPECT_EQ(
        (std::vector<std::string>{"d/a", "d/s/b", "d/s/t/c", "d/s/after", "d/e", "d/u/f", "d/z"}),
        recordedPaths());
}

TEST_F(Walker, EachEnumerationIsClosedOnceAfterItsSubtree) {
    buildNestedTree();
    settings.recursive = true;
    walk();
    // Opens and closes nest like brackets: `d/s/` stays open until `d/s/t/` is closed, and the
    // root is closed last.
    const std::vector<std::string> expected = {
        "opendir d/",    "opendir d/s/", "opendir d/s/t/", "closedir d/s/t/",
        "closedir d/s/", "opendir d/u/", "closedir d/u/",  "closedir d/",
    };
    EXPECT_EQ(expected, directoryCalls());
}

// The most enumerations open at once over the access log.
std::size_t mostOpenAtOnce(const std::vector<std::string>& calls) {
    std::size_t open = 0;
    std::size_t most = 0;
    for (const std::string& call : calls) {
        open = call.starts_with("opendir ") ? open + 1 : open - 1;
        most = std::max(most, open);
    }
    return most;
}

// Directories with no file of their own are not held once walked: the open
// ones are the current descent and one more, however many directories the
// walk went through.
TEST_F(Walker, WalkedDirectoriesAreNotHeldOpen) {
    for (int branch = 0; branch < 40; ++branch) {
        const std::string dir = "d/e" + std::to_string(branch);
        fake::addDirectory(dir + "/empty");
        if (branch % 4 == 0) fake::addFile(dir + "/f", std::string(100, 'x'));
    }
    settings.recursive = true;
    walk();
    EXPECT_EQ(10u, recordedPaths().size());
    EXPECT_LE(mostOpenAtOnce(directoryCalls()), 4u);
}

TEST_F(Walker, WithoutRecursionSubdirectoriesAreNeitherOpenedNorMeasured) {
    buildNestedTree();
    walk();
    EXPECT_EQ((std::vector<std::string>{"d/a", "d/e", "d/z"}), recordedPaths());
    EXPECT_EQ((std::vector<std::string>{"opendir d/", "closedir d/"}), directoryCalls());
}

// The directory calls matter as much as the paths: with recursion on, entering "." or ".." would
// show up as a further "opendir".
TEST_F(Walker, OnlyTheExactNamesDotAndDotDotAreSkipped) {
    for (const char* name : {".x", "..x", "...", ".profile"}) {
        fake::addFile(std::string("d/") + name, "x");
    }
    settings.recursive = true;
    walk();
    EXPECT_EQ((std::vector<std::string>{"d/.x", "d/..x", "d/...", "d/.profile"}), recordedPaths());
    EXPECT_EQ((std::vector<std::string>{"opendir d/", "closedir d/"}), directoryCalls());
}

TEST_F(Walker, ChildPathsKeepTheRootsDoubledSeparator) {
    fake::addFile("d/a", "1");
    fake::addFile("d/s/b", "2");
    // The root becomes "d//" ("d////" folded once). Child names are appended to that text without
    // folding it again, while a subdirectory adds just one separator: "d//s/".
    settings.target = "d///";
    settings.recursive = true;
    walk();
    EXPECT_EQ((std::vector<std::string>{"d//a", "d//s/b"}), recordedPaths());
    EXPECT_EQ((std::vector<std::string>{"opendir d//", "opendir d//s/", "closedir d//s/",
                                        "closedir d//"}),
              directoryCalls());
}

TEST_F(Walker, ARootThatCannotBeOpenedEndsTheWalkQuietly) {
    fake::addFile("d/a", "1");
    fake::failOpen("d");
    settings.dataOnly = false;
    walk();
    EXPECT_EQ(0, resultCount(results));
    EXPECT_EQ("", fake::consoleOutput());
    // The whole log is compared, not only the directory calls: after the failed open nothing else
    // is touched, and there is no handle to close.
    EXPECT_EQ(std::vector<std::string>{"opendir d/"}, fake::accessLog());
}

TEST_F(Walker, ARootThatIsAFileOrMissingGivesNothing) {
    fake::addFile("f", "1");
    for (const char* target : {"f", "missing"}) {
        settings.target = target;
        walk();
        EXPECT_EQ(0, resultCount(results));
    }
}

TEST_F(Walker, ASubdirectoryThatCannotBeOpenedIsSkippedSilently) {
    buildNestedTree();
    fake::failOpen("d/s");
    settings.recursive = true;
    settings.dataOnly = false;
    walk();
    EXPECT_EQ((std::vector<std::string>{"d/a", "d/e", "d/u/f", "d/z"}), recordedPaths());
    // `d/s/` is tried once and has no "closedir". Its whole subtree is missing from the results,
    // and the walk goes on with the next entry of `d/`.
    EXPECT_EQ((std::vector<std::string>{"opendir d/", "opendir d/s/", "opendir d/u/",
                                        "closedir d/u/", "closedir d/"}),
              directoryCalls());
    EXPECT_EQ(std::string::npos, fake::consoleOutput().find("d/s"));
}

// Whatever does not open as a directory is treated as a file candidate, even a fifo or a link to
// nowhere. Those two still get a result, with the error value, whereas an excluded name gets none.
TEST_F(Walker, EntriesThatAreNoDirectoriesGoToTheSelection) {
    fake::addSpecial("d/fifo");
    fake::addLink("d/dangling", "nowhere");
    fake::addFile("d/empty", "");
    fake::addFile("d/skipped.txt", "1");
    settings.recursive = true;
    settings.excludeSuffixes = "*txt*";
    walk();
    EXPECT_EQ((std::vector<std::string>{"d/fifo", "d/dangling", "d/empty"}), recordedPaths());
    // Has to be an ASSERT: the lines below follow `first->next`, which a shorter list would not
    // have.
    ASSERT_EQ(3, resultCount(results));
    EXPECT_EQ(ERROR_STAND_IN, shownValue(*results.first));
    EXPECT_EQ(ERROR_STAND_IN, shownValue(*results.first->next));
    EXPECT_EQ(EMPTY_STAND_IN, shownValue(*results.last));
}

// --- Each directory at most once ------------------------------------------

TEST_F(Walker, LinksToDirectoriesNotMetYetAreWalked) {
    fake::addFile("d/a", "1");
    fake::addFile("elsewhere/x", "2");
    fake::addFile("elsewhere/sub/y", "3");
    fake::addLink("d/out", "elsewhere");
    fake::addLink("d/toFile", "d/a");
    settings.recursive = true;
    walk();
    EXPECT_EQ((std::vector<std::string>{"d/a", "d/out/x", "d/out/sub/y", "d/toFile"}),
              recordedPaths());
}

TEST_F(Walker, LinksUpTheTreeAreSkippedLikeUnopenableDirectories) {
    fake::addFile("d/a", "1");
    fake::addLink("d/self", "d");
    fake::addFile("d/s/b", "2");
    fake::addLink("d/s/up", "d/s");
    fake::addLink("d/s/root", "d");
    fake::addFile("d/s/t/c", "3");
    fake::addLink("d/s/t/up", "d/s");
    fake::addLink("d/s/t/upTwice", "d/s");
    settings.recursive = true;
    walk();
    EXPECT_EQ((std::vector<std::string>{"d/a", "d/s/b", "d/s/t/c"}), recordedPaths());
    // Each link up the tree is opened and closed at once: the directory it leads to is recognised
    // only after the open, and nothing below it is listed a second time.
    const std::vector<std::string> expected = {
        "opendir d/",
        "opendir d/self/",
        "closedir d/self/",
        "opendir d/s/",
        "opendir d/s/up/",
        "closedir d/s/up/",
        "opendir d/s/root/",
        "closedir d/s/root/",
        "opendir d/s/t/",
        "opendir d/s/t/up/",
        "closedir d/s/t/up/",
        "opendir d/s/t/upTwice/",
        "closedir d/s/t/upTwice/",
        "closedir d/s/t/",
        "closedir d/s/",
        "closedir d/",
    };
    EXPECT_EQ(expected, directoryCalls());
}

// The link is added before the directory it names, so it is met first and claims the files. The
// real `d/shared` and `d/later` then lead to a directory already walked.
TEST_F(Walker, ADirectoryReachedTwiceIsWalkedUnderTheFirstPath) {
    fake::addLink("d/first", "d/shared");
    fake::addFile("d/shared/x", "1");
    fake::addLink("d/later", "d/shared");
    settings.recursive = true;
    walk();
    EXPECT_EQ(std::vector<std::string>{"d/first/x"}, recordedPaths());
}

TEST_F(Walker, DirectoriesAllLinkingToEachOtherGiveEachFileOnce) {
    const std::vector<std::string> names = {"a", "b", "c"};
    for (const std::string& name : names) {
        fake::addFile("d/" + name + "/file", name);
        for (const std::string& other : names) {
            fake::addLink("d/" + name + "/to_" + other, "d/" + other);
        }
    }
    settings.recursive = true;
    walk();
    // From `a` the walk enters `b` through `to_b`, and from there `c` through `to_c`. By then all
    // three are visited, so the remaining links and the entries `d/b` and `d/c` add nothing.
    EXPECT_EQ((std::vector<std::string>{"d/a/file", "d/a/to_b/file", "d/a/to_b/to_c/file"}),
              recordedPaths());
}

// `d/s` is finished and closed before `d/t` is met, so knowing only the directories of the current
// descent would not be enough. `d/u` reaches it through two links.
TEST_F(Walker, AVisitedDirectoryStaysVisitedAfterItsWalkEnded) {
    fake::addFile("d/s/x", "1");
    fake::addLink("d/t", "d/s");
    fake::addLink("d/u", "d/t");
    settings.recursive = true;
    walk();
    EXPECT_EQ(std::vector<std::string>{"d/s/x"}, recordedPaths());
}

}  // namespace

// --- When descriptors run out -----------------------------------------------

// A tree whose every level holds files before and after its subdirectory, a
// second branch, and a link into a directory outside it (whose ".." leads
// elsewhere), so the walk must give descriptors back and reach directories
// again on every level.
void buildDeepTree(int depth) {
    // `depth` should be at least 2, because the link at the end goes into `d/s0/s1`, which the
    // loop creates in its second round.
    std::string level = "d";
    for (int i = 0; i < depth; ++i) {
        fake::addFile(level + "/a" + std::to_string(i), std::string(1 + i, 'a'));
        const std::string child = level + "/s" + std::to_string(i);
        // Added explicitly to fix its place between the two files. Left to the next round, the
        // directory would first appear after `z` and `b`, and the walk would return to fewer
        // remaining entries.
        fake::addDirectory(child);
        fake::addFile(level + "/z" + std::to_string(i), std::string(2 + i, 'z'));
        fake::addFile(level + "/b/only" + std::to_string(i), "b");
        level = child;
    }
    fake::addFile(level + "/bottom", "deep");
    fake::addFile("outside/x/y/inner", "in");
    fake::addFile("outside/x/after", "after");
    fake::addLink("d/s0/s1/ln", "outside/x");
    // Comes after the link, so the walk must return to `d/s0/s1` with an entry left once it has
    // been through `outside/x`.
    fake::addFile("d/s0/s1/zz", "last");
}

// `handles` is the number of descriptors that may be open at once. `executablesOnly` makes the
// test add a file starting with "MZ" and turn on `excludeExecutables`.
struct Limit {
    const char* name;
    std::size_t handles;
    bool executablesOnly;
};

void PrintTo(const Limit& limit, std::ostream* out) { *out << limit.name; }

// `Walker` already derives from `::testing::Test`, so only the parameter interface is added;
// `TestWithParam` would bring in a second `Test` base.
class DescriptorLimit : public Walker, public ::testing::WithParamInterface<Limit> {};

// Whatever the limit, every file is found, in the order and with the density
// of a walk without one, and every directory is closed in the end.
TEST_P(DescriptorLimit, ChangesNothingThatTheWalkFinds) {
    buildDeepTree(12);
    settings.recursive = true;
    settings.showAll = true;
    if (GetParam().executablesOnly) {
        fake::addFile("d/s0/s1/s2/mz", "MZ");
        settings.excludeExecutables = true;
    }
    walk();
    std::vector<std::pair<std::string, double>> unlimited;
    for (const ResultEntry* entry = results.first; entry; entry = entry->next) {
        unlimited.emplace_back(entryPath(*entry), shownValue(*entry));
    }
    // Guards against two short lists that happen to agree. Depth 12 gives 12 * 3 = 36 files, plus
    // `bottom`, `inner`, `after` and `zz`: exactly 40.
    ASSERT_GE(unlimited.size(), 40u);

    // The first walk's entries must be gone before the second, and the limit is set only now, so
    // that the first walk serves as the reference over the same tree.
    results = ResultList{};
    fake::limitOpenHandles(GetParam().handles);
    walk();
    std::vector<std::pair<std::string, double>> limited;
    for (const ResultEntry* entry = results.first; entry; entry = entry->next) {
        limited.emplace_back(entryPath(*entry), shownValue(*entry));
    }
    EXPECT_EQ(unlimited, limited);
}

// Limits start at two because a directory and a file in it must be open together; a single
// descriptor has its own test below. The names become part of the test names, so they must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Walk, DescriptorLimit,
                         ::testing::ValuesIn(std::vector<Limit>{
                             {"two", 2, false},
                             {"three", 3, false},
                             {"five", 5, false},
                             {"two_with_signature_tests", 2, true},
                             {"four_with_signature_tests", 4, true},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Walker, ADirectoryIsReachedAgainThroughItsChildOrElseByItsPath) {
    buildDeepTree(3);
    settings.recursive = true;
    fake::limitOpenHandles(2);
    walk();
    const std::vector<std::string>& log = fake::accessLog();
    const auto opened = [&log](const std::string& path) {
        // Compares whole log lines, so "d/s0/s1/" does not also count the opens of directories
        // below it.
        return std::count(log.begin(), log.end(), "opendir " + path);
    };
    // Only the top and one more may be open: each directory gives its
    // descriptor back when its child opens and is reached again through the
    // child's "..", when the walk returns to it with entries left.
    EXPECT_EQ(1, opened("d/s0/s1/s2/../"));
    EXPECT_EQ(1, opened("d/s0/s1/ln/y/../"));
    // Below the link ".." leads into outside/, so d/s0/s1/ is opened by its
    // path again.
    EXPECT_EQ(1, opened("d/s0/s1/ln/../"));
    // Once when the walk first enters it, and once after `ln`. The returns from `s2` and `b` go
    // through their ".." and are logged under other paths.
    EXPECT_EQ(2, opened("d/s0/s1/"));
    const std::vector<std::string> paths = recordedPaths();
    EXPECT_EQ((std::vector<std::string>{"d/a0", "d/s0/a1", "d/s0/s1/a2", "d/s0/s1/s2/bottom",
                                        "d/s0/s1/z2", "d/s0/s1/b/only2", "d/s0/s1/ln/y/inner",
                                        "d/s0/s1/ln/after", "d/s0/s1/zz", "d/s0/z1",
                                        "d/s0/b/only1", "d/z0", "d/b/only0"}),
              paths);
}

// A descent deeper than the walk holds descriptors for gives back those
// nearest the root and reaches them again on the way back: every file is
// found in the order of the walk, with a bounded number open at once, on one
// thread and on several (where the walk enters directories read ahead).
TEST_F(Walker, ADeepDescentHoldsABoundedNumberOfDescriptors) {
    constexpr int DEPTH = 300;
    settings.recursive = true;
    for (int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        fake::reset();
        buildDeepTree(DEPTH);
        results = ResultList{};
        settings.workers = workers;
        walk();
        const std::vector<std::string> paths = recordedPaths();
        ASSERT_EQ(static_cast<std::size_t>(3 * DEPTH + 4), paths.size());
        EXPECT_EQ("d/a0", paths.front());
        EXPECT_EQ("d/b/only0", paths.back());
        EXPECT_EQ("d/z0", paths[paths.size() - 2]);
        // The descent's, and a few for each worker: the directory it reads
        // ahead, its own way into the walk's, the finished ones its files
        // are measured in; besides, a few dozen whatever the workers (the
        // finished directories held for files in flight, at least 16, and
        // the listings read ahead of the walk), so that a walk holding every
        // level (301 here) is far past it. Measured: up to 183 with 4, 8 or
        // 12 workers, at depths 300 and 1000.
        EXPECT_LE(mostOpenAtOnce(directoryCalls()),
                  MOST_HELD_IN_DESCENT + 3 + 64 + 6 * static_cast<std::size_t>(workers));
    }
}

// The root holds the only descriptor and, being the top, never gives it back. `d/a` is still
// recorded, with the error value, while `d/s` cannot be opened, so `b` is never met.
TEST_F(Walker, WithNoDescriptorToGiveBackAFileIsAnErrorNotAGap) {
    fake::addFile("d/a", "1");
    fake::addFile("d/s/b", "2");
    settings.recursive = true;
    fake::limitOpenHandles(1);
    walk();
    EXPECT_EQ(std::vector<std::string>{"d/a"}, recordedPaths());
    EXPECT_EQ(ERROR_STAND_IN, shownValue(*results.first));
}

TEST_F(Walker, AListingReadAheadThatFailsIsToldWhereTheWalkMeetsIt) {
    const auto run = [this](std::size_t limit) {
        fake::reset();
        fake::addFile("d/a", "1");
        fake::addFile("d/s/t/u/deep", "2");
        fake::addFile("d/s/after", "3");
        fake::addFile("d/s/unseen", "4");
        fake::addFile("d/z", "5");
        fake::failListingAfter("d/s", 4);  // ".", "..", t, after
        fake::limitOpenHandles(limit);
        results = ResultList{};
        walk();
        return std::make_pair(recordedPaths(), fake::errorOutput());
    };
    settings.recursive = true;
    const auto unlimited = run(0);
    EXPECT_EQ((std::vector<std::string>{"d/a", "d/s/t/u/deep", "d/s/after", "d/z"}),
              unlimited.first);
    EXPECT_EQ("varnock: d/s/: Input/output error\n", unlimited.second);
    EXPECT_EQ(unlimited, run(2));
}
