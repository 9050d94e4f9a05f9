// What the records tell of where each file stands: its place in the walk of
// the whole target ("seq"), the same whatever -j and whatever the rules pick,
// and the identity of what was measured, as the system tells it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/records.h"

namespace {

using namespace e2e;
using nlohmann::json;

// The place of every file and error record, by its path as the records
// write it (text paths only here).
std::map<std::string, json> placesOf(const std::vector<json>& records) {
    std::map<std::string, json> places;
    for (const json& record : records) {
        if (record["type"] != "file" && record["type"] != "error") continue;
        places[record["data"]["path"]["text"]] = record["data"]["seq"];
    }
    return places;
}

RunOptions asNobody() {
    RunOptions options;
    options.unprivileged = true;
    return options;
}

bool isDirectory(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The walk's steps as the system lists the tree: depth-first, pre-order,
// each file one step, and each directory named in `unreadable` one step in
// the place of everything below it.
void walkSteps(const TempTree& tree, const std::string& directory,
               const std::set<std::string>& unreadable, std::vector<std::string>& steps) {
    for (const std::string& name : platformOrder(tree.path(directory))) {
        const std::string relative = directory + "/" + name;
        if (isDirectory(tree.path(relative)) && !unreadable.count(relative)) {
            walkSteps(tree, relative, unreadable, steps);
        } else {
            // A directory's problem names it with its separator.
            steps.push_back(platformPath(unreadable.count(relative) ? relative + "/" : relative));
        }
    }
}

// Every file counts in the walk, the ones that -S leaves out among them: the
// place of each file is then the same in a run that picks other files.
TEST(WalkPlaces, EveryFileHasItsPlaceInTheWalkWhateverTheThreadsAndTheRules) {
    TempTree tree;
    tree.file("t/a", distinctBytes(20));
    tree.file("t/m/one", distinctBytes(30));
    tree.file("t/m/skipped.log", distinctBytes(31));
    tree.file("t/m/deeper/two", distinctBytes(40));
    tree.file("t/m/deeper/three", "");
    tree.file("t/z.log", distinctBytes(50));
    tree.file("t/zz", distinctBytes(60));
    for (int i = 0; i < 40; ++i) tree.file("t/many/f" + std::to_string(i), distinctBytes(i + 1));
    std::vector<std::string> steps;
    walkSteps(tree, "t", {}, steps);
    for (const char* threads : {"1", "3", "8"}) {
        SCOPED_TRACE(threads);
        const RunResult result = run({"-a", "-r", "-S", "log", "-j", threads, "--json", "t"}, tree.root);
        expectCleanExit(result);
        const std::map<std::string, json> places = placesOf(recordsOf(result.out));
        EXPECT_EQ(steps.size() - 2, places.size());
        for (std::size_t seq = 0; seq < steps.size(); ++seq) {
            const bool leftOut = steps[seq].ends_with(".log");
            EXPECT_EQ(leftOut ? 0u : 1u, places.count(steps[seq])) << steps[seq];
            if (!leftOut) {
                EXPECT_EQ(json(seq), places.at(steps[seq])) << steps[seq];
            }
        }
    }
    // A target that is one file is the walk's only step.
    const RunResult single = run({"--json", "t/a"}, tree.root);
    expectCleanExit(single);
    EXPECT_EQ(json(0), placesOf(recordsOf(single.out)).at("t/a"));  // shown as typed
}

// A directory that cannot be read is one step, at the place where the walk
// meets it, and its error record tells that place.
TEST(WalkPlaces, ADirectoryThatCannotBeReadTakesOnePlace) {
    SKIP_UNLESS_PERMISSIONS_APPLY();
    TempTree tree;
    tree.file("t/a", distinctBytes(20));
    tree.file("t/closed/inside", distinctBytes(30));
    tree.file("t/closed/more", distinctBytes(31));
    tree.file("t/z", distinctBytes(40));
    ::chmod(tree.path("t/closed").c_str(), 0);
    std::vector<std::string> steps;
    walkSteps(tree, "t", {"t/closed"}, steps);
    ASSERT_EQ(3u, steps.size());
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        const RunResult result =
            run({"-r", "-j", threads, "--json", "t"}, tree.root, asNobody());
        EXPECT_EQ(1, result.status) << result.err;
        const std::map<std::string, json> places = placesOf(recordsOf(result.out));
        ASSERT_EQ(3u, places.size());
        for (std::size_t seq = 0; seq < steps.size(); ++seq) {
            EXPECT_EQ(json(seq), places.at(steps[seq])) << steps[seq];
        }
    }
    ::chmod(tree.path("t/closed").c_str(), 0755);
}

// The identity of a measured file is what the system says of it: the same
// device, inode, size and times as stat gives (an empty file too, which is
// not opened), and none for a file that could not be read.
TEST(WalkPlaces, AFilesIdentityIsWhatTheSystemSaysOfIt) {
    TempTree tree;
    tree.file("t/bytes", distinctBytes(200));
    tree.file("t/empty", "");
    tree.file("t/other", distinctBytes(100));
    const RunResult result = run({"-a", "-r", "--json", "t"}, tree.root);
    expectCleanExit(result);
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    int files = 0;
    for (const json& record : recordsOf(result.out)) {
        if (record["type"] != "file") continue;
        ++files;
        const json& data = record["data"];
        const std::string path = data["path"]["text"];
        SCOPED_TRACE(path);
        const json& identity = data["identity"];
        ASSERT_TRUE(identity.is_object()) << data.dump();
        std::string relative = path;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        struct stat status;
        ASSERT_EQ(0, ::stat(tree.path(relative).c_str(), &status));
        const auto nanoseconds = [](const struct timespec& time) {
            return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
        };
        EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), identity["size"].get<std::uint64_t>());
        EXPECT_EQ(data["size"], identity["size"]);
        // Windows counts time in steps of 100 ns.
        const std::int64_t step = underWine() ? 100 : 1;
        EXPECT_EQ(nanoseconds(status.st_mtim) / step * step, identity["mtime_ns"].get<std::int64_t>());
        if (!underWine()) {
            // Under Wine the device is the volume's serial number and the
            // change time is Wine's own.
            EXPECT_EQ(static_cast<std::uint64_t>(status.st_dev), identity["device"].get<std::uint64_t>());
            EXPECT_EQ(static_cast<std::uint64_t>(status.st_ino), identity["inode"].get<std::uint64_t>());
            EXPECT_EQ(nanoseconds(status.st_ctim), identity["ctime_ns"].get<std::int64_t>());
        }
        seen.insert({identity["device"].get<std::uint64_t>(), identity["inode"].get<std::uint64_t>()});
    }
    EXPECT_EQ(3, files);
    EXPECT_EQ(3u, seen.size());
}

TEST(WalkPlaces, AFileThatCannotBeReadHasNoIdentity) {
    SKIP_UNLESS_PERMISSIONS_APPLY();
    TempTree tree;
    tree.file("t/locked", distinctBytes(20));
    ::chmod(tree.path("t/locked").c_str(), 0);
    const RunResult result = run({"-a", "--json", "t"}, tree.root, asNobody());
    EXPECT_EQ(1, result.status);
    const std::vector<json> records = recordsOf(result.out);
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ("error", records[1]["data"]["status"]);
    EXPECT_EQ(0, records[1]["data"]["seq"]);
    EXPECT_TRUE(records[1]["data"]["identity"].is_null());
    ::chmod(tree.path("t/locked").c_str(), 0644);
}

}  // namespace
