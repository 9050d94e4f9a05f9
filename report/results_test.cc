#include "report/results.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/fake/fake_host.h"
#include "report/shown_as.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

struct Item {
    std::string path;
    double density;
};

void append(ResultList& list, const std::vector<Item>& items) {
    for (const Item& item : items) appendResult(list, item.path, shownAs(item.density));
}

// The paths first to last, after checking that the backward links, the ends,
// the count and a pass over the entries agree with the forward links.
std::vector<std::string> pathsOf(const ResultList& list) {
    std::vector<std::string> paths;
    const ResultEntry* previous = nullptr;
    for (const ResultEntry* entry = list.first; entry; entry = entry->next) {
        EXPECT_EQ(entry->previous, previous) << "at " << paths.size();
        paths.emplace_back(entryPath(*entry));
        previous = entry;
    }
    EXPECT_EQ(list.last, previous);
    EXPECT_EQ(resultCount(list), static_cast<std::int64_t>(paths.size()));
    std::size_t visited = 0;
    visitEntries(list, [&](const ResultEntry& entry) {
        EXPECT_LT(visited, paths.size());
        if (visited < paths.size()) {
            EXPECT_EQ(paths[visited], entryPath(entry)) << "at " << visited;
        }
        ++visited;
        return true;
    });
    EXPECT_EQ(visited, paths.size());
    return paths;
}

// How a list comes to its sort: with the keys made as its entries came or
// all at the sort, and sorted on one thread or several.
struct SortWay {
    bool keysKept;
    int threads;
};

const SortWay SORT_WAYS[] = {{false, 1}, {true, 1}, {false, 4}, {true, 4}};

std::vector<std::string> sortedPaths(const std::vector<Item>& items, SortWay way) {
    ResultList list;
    if (way.keysKept) keepSortKeys(list, DensityMode::ABS);
    append(list, items);
    sortByDensity(list, DensityMode::ABS, way.threads);
    return pathsOf(list);
}

// The order every way gives, checked to be one.
std::vector<std::string> sortedPaths(const std::vector<Item>& items) {
    const std::vector<std::string> paths = sortedPaths(items, SORT_WAYS[0]);
    for (const SortWay& way : SORT_WAYS) {
        EXPECT_EQ(sortedPaths(items, way), paths)
            << (way.keysKept ? "keys kept" : "keys made at the sort") << ", " << way.threads
            << " threads";
    }
    return paths;
}

// The merge rules written out again over a vector, as a yardstick for the
// linked-list sort.
bool takesSecond(double second, double first) {
    return second < first || std::isnan(second) || std::isnan(first);
}

void referenceSort(std::vector<Item>& items, std::size_t begin, std::size_t count) {
    if (count <= 1) return;
    if (count == 2) {
        if (items[begin].density > items[begin + 1].density) {
            std::swap(items[begin], items[begin + 1]);
        }
        return;
    }
    const std::size_t firstCount = count / 2;
    referenceSort(items, begin, firstCount);
    referenceSort(items, begin + firstCount, count - firstCount);
    std::vector<Item> merged;
    std::size_t a = begin;
    std::size_t b = begin + firstCount;
    const std::size_t aEnd = b;
    const std::size_t bEnd = begin + count;
    while (a < aEnd && b < bEnd) {
        if (takesSecond(items[b].density, items[a].density)) merged.push_back(items[b++]);
        else merged.push_back(items[a++]);
    }
    while (a < aEnd) merged.push_back(items[a++]);
    while (b < bEnd) merged.push_back(items[b++]);
    for (std::size_t i = 0; i < count; ++i) items[begin + i] = merged[i];
}

std::vector<std::string> referencePaths(std::vector<Item> items) {
    referenceSort(items, 0, items.size());
    std::vector<std::string> paths;
    for (const Item& item : items) paths.push_back(item.path);
    return paths;
}

struct SortCase {
    const char* name;
    std::vector<Item> items;
    std::vector<std::string> expected;
};

void PrintTo(const SortCase& c, std::ostream* out) { *out << c.name; }

class SortOrder : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortOrder, FollowsTheMergeRules) {
    const SortCase& c = GetParam();
    EXPECT_EQ(sortedPaths(c.items), c.expected);
    EXPECT_EQ(referencePaths(c.items), c.expected) << "the yardstick disagrees";
}

// The orders with NaN were worked out by hand from the pair and merge rules.
const SortCase SORT_CASES[] = {
    {"empty", {}, {}},
    {"single", {{"a", 0.7}}, {"a"}},
    {"pairEqual", {{"a", 0.5}, {"b", 0.5}}, {"a", "b"}},
    {"pairDescending", {{"a", 0.9}, {"b", 0.1}}, {"b", "a"}},
    {"pairAscending", {{"a", 0.1}, {"b", 0.9}}, {"a", "b"}},
    {"pairNaNFirst", {{"a", NaN}, {"b", 0.1}}, {"a", "b"}},
    {"pairNaNSecond", {{"a", 0.9}, {"b", NaN}}, {"a", "b"}},
    {"pairZeroes", {{"a", 0.0}, {"b", -0.0}}, {"a", "b"}},
    {"pairZeroesOtherWay", {{"a", -0.0}, {"b", 0.0}}, {"a", "b"}},
    {"sentinelsAfterDensities",
     {{"a", 0.5}, {"b", 0.2}, {"c", 0.5}, {"d", ERROR_STAND_IN}, {"e", EMPTY_STAND_IN},
      {"f", ERROR_STAND_IN}},
     {"b", "a", "c", "e", "d", "f"}},
    {"densityAboveSentinels", {{"a", ERROR_STAND_IN}, {"b", 1e9}, {"c", EMPTY_STAND_IN}},
     {"c", "a", "b"}},
    {"zeroesKeepOrder", {{"a", 0.0}, {"b", -0.0}, {"c", 0.0}, {"d", -0.0}, {"e", -1.0}},
     {"e", "a", "b", "c", "d"}},
    // [a] merged with the unchanged pair [b c]: NaN b is taken, then c < a.
    {"nanInMiddleOfThree", {{"a", 1.0}, {"b", NaN}, {"c", 0.0}}, {"b", "c", "a"}},
    // [a] merged with [c b]: every comparison with NaN a takes the second run.
    {"nanFirstOfThree", {{"a", NaN}, {"b", 2.0}, {"c", 1.0}}, {"c", "b", "a"}},
    // [a] merged with the pair [b c], left as it is since c is NaN.
    {"nanLastOfThree", {{"a", 2.0}, {"b", 1.0}, {"c", NaN}}, {"b", "c", "a"}},
    // [b a] merged with [c d]: c is NaN and taken, then d < b.
    {"nanInFour", {{"a", 2.0}, {"b", 1.0}, {"c", NaN}, {"d", 0.0}}, {"c", "d", "b", "a"}},
    // [a b] merged with [d e c].
    {"twoNaNsInFive", {{"a", 0.5}, {"b", NaN}, {"c", 0.2}, {"d", NaN}, {"e", 0.1}},
     {"d", "e", "c", "a", "b"}},
    {"threeNaNs", {{"a", NaN}, {"b", NaN}, {"c", NaN}}, {"b", "c", "a"}},
    {"fourNaNs", {{"a", NaN}, {"b", NaN}, {"c", NaN}, {"d", NaN}}, {"c", "d", "a", "b"}},
};

INSTANTIATE_TEST_SUITE_P(ResultList, SortOrder, ::testing::ValuesIn(SORT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResultList, EmptyListStaysEmptyThroughTheSort) {
    ResultList list;
    sortByDensity(list, DensityMode::ABS);
    EXPECT_EQ(resultCount(list), 0);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
}

TEST(ResultList, SortMatchesTheYardstickOnRandomLists) {
    const double values[] = {0.0, -0.0, 0.25, 0.5, 1.0, 1.5, NaN, EMPTY_STAND_IN, ERROR_STAND_IN};
    std::mt19937 random(20240611);
    for (int round = 0; round < 1000; ++round) {
        const std::size_t length = random() % 34;
        std::vector<Item> items;
        for (std::size_t i = 0; i < length; ++i) {
            items.push_back({std::to_string(i), values[random() % std::size(values)]});
        }
        ASSERT_EQ(sortedPaths(items), referencePaths(items)) << "round " << round;
    }
}

// Long lists take another way through the sort than the short ones above;
// its order must still be the merge rules' one, on every kind of value a
// density can hold, ties and both zeros included, with or without a NaN.
double anyNumber(std::mt19937_64& random) {
    static const double special[] = {0.0,   -0.0,         EMPTY_STAND_IN, ERROR_STAND_IN,
                                     0.5,   1.0,          -1.0,          4.9e-324,
                                     -4.9e-324, 1e300,    std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity()};
    switch (random() % 4) {
    case 0:
        return special[random() % std::size(special)];
    case 1: {
        double value;
        do {
            value = std::bit_cast<double>(random());
        } while (std::isnan(value));
        return value;
    }
    case 2:
        return static_cast<double>(random() % 16) / 8;  // many equal densities
    default:
        return std::uniform_real_distribution<double>(0.0, 2.0)(random);
    }
}

TEST(ResultList, LongListsFollowTheMergeRules) {
    std::mt19937_64 random(20261222);
    for (const std::size_t length : {100u, 3001u, 70000u, 100003u}) {
        for (const bool withNaN : {false, true}) {
            SCOPED_TRACE(testing::Message() << length << (withNaN ? " with NaN" : ""));
            std::vector<Item> items;
            for (std::size_t i = 0; i < length; ++i) {
                items.push_back({std::to_string(i), anyNumber(random)});
            }
            if (withNaN) items[random() % length].density = NaN;
            ASSERT_EQ(sortedPaths(items), referencePaths(items));
        }
    }
}

// A long list is sorted in ranges of keys, one per thread: ranges that hold
// nearly every entry or none, and threads that cannot start, leave the order
// as it is on one thread.
TEST(ResultList, LongListsSortedOnThreadsKeepTheOrderOfOne) {
    std::mt19937_64 random(20261225);
    std::vector<std::vector<Item>> lists(3);
    for (std::size_t i = 0; i < 100003; ++i) {
        const std::string path = std::to_string(i);
        lists[0].push_back({path, random() % 50 == 0 ? anyNumber(random) : 0.5});
        lists[1].push_back({path, i < 60000 ? ERROR_STAND_IN : anyNumber(random)});
        lists[2].push_back({path, static_cast<double>(random() % 3)});
    }
    for (std::size_t l = 0; l < lists.size(); ++l) {
        const std::vector<std::string> expected = referencePaths(lists[l]);
        for (const int starts : {-1, 0, 1, 2}) {
            SCOPED_TRACE(testing::Message() << "list " << l << ", thread starts " << starts);
            fake::reset();
            fake::allowThreadStarts(starts);
            EXPECT_EQ(sortedPaths(lists[l], {true, 4}), expected);
            EXPECT_EQ(fake::threadsStarted(), starts < 0 ? 3 : starts);
        }
    }
    fake::reset();
}

// The keys follow the entries that come and go, after a sort too, and are
// made again for a sort in another order.
TEST(ResultList, KeptKeysFollowTheListThroughRemovalsSortsAndOrders) {
    ResultList list;
    keepSortKeys(list, DensityMode::ABS);
    for (int i = 0; i < 30; ++i) {
        Measurement measurement = shownAs(static_cast<double>((i * 7) % 30));
        measurement.chi = static_cast<double>(30 - i);
        appendResult(list, std::to_string(i), measurement);
    }
    appendResult(list, "gone", shownAs(-1.0));
    removeLastResult(list);
    sortByDensity(list, DensityMode::ABS);
    std::vector<std::string> expected;
    for (int k = 0; k < 30; ++k) expected.push_back(std::to_string((k * 13) % 30));  // 13 * 7 = 1 (mod 30)
    EXPECT_EQ(pathsOf(list), expected);

    appendResult(list, "new", shownAs(-2.0));
    appendResult(list, "gone", shownAs(-3.0));
    removeLastResult(list);
    sortByDensity(list, DensityMode::ABS);
    expected.insert(expected.begin(), "new");
    EXPECT_EQ(pathsOf(list), expected);

    removeLastResult(list);  // "17", of the highest density
    sortByDensity(list, DensityMode::CHI);
    expected = {"new"};
    for (int i = 29; i >= 0; --i) {
        if (i != 17) expected.push_back(std::to_string(i));
    }
    EXPECT_EQ(pathsOf(list), expected);
}

TEST(ResultList, EqualDensitiesKeepTheirAppendOrder) {
    std::vector<Item> items;
    const double values[] = {0.3, ERROR_STAND_IN, 0.1, EMPTY_STAND_IN, 0.3, 0.1, 0.2};
    for (int i = 0; i < 1001; ++i) {
        items.push_back({std::to_string(i), values[(i * 7 + i / 3) % std::size(values)]});
    }
    std::vector<Item> expected = items;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Item& x, const Item& y) { return x.density < y.density; });
    std::vector<std::string> expectedPaths;
    for (const Item& item : expected) expectedPaths.push_back(item.path);
    EXPECT_EQ(sortedPaths(items), expectedPaths);
}

TEST(ResultList, SortRelinksEntriesWithoutMovingThem) {
    ResultList list;
    std::map<std::string, const ResultEntry*> addresses;
    for (int i = 0; i < 100; ++i) {
        const std::string path = "file" + std::to_string(i);
        ResultEntry& entry = appendResult(list, path, shownAs(static_cast<double>((i * 37) % 100)));
        addresses[path] = &entry;
    }
    sortByDensity(list, DensityMode::ABS);
    double previousDensity = -1.0;
    int visited = 0;
    for (const ResultEntry* entry = list.first; entry; entry = entry->next, ++visited) {
        EXPECT_EQ(entry, addresses.at(std::string(entryPath(*entry))));
        EXPECT_LE(previousDensity, shownValue(*entry));
        previousDensity = shownValue(*entry);
    }
    EXPECT_EQ(visited, 100);
    pathsOf(list);
}

TEST(ResultList, NewEntryHasItsPathAndMeasurement) {
    ResultList list;
    ResultEntry& entry = appendResult(list, "dir/a.bin", shownAs(0.25));
    EXPECT_EQ(entryPath(entry), "dir/a.bin");
    EXPECT_EQ(entry.abs, 0.25);
    EXPECT_EQ(list.first, &entry);
    EXPECT_EQ(list.last, &entry);
}

TEST(ResultList, RemovingTheLastEntryRestoresTheList) {
    ResultList list;
    append(list, {{"a", 0.1}, {"b", 0.2}});
    appendResult(list, "dropped", shownAs(0.05));
    removeLastResult(list);
    EXPECT_EQ(pathsOf(list), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(list.last->next, nullptr);
    appendResult(list, "c", shownAs(0.0));
    EXPECT_EQ(pathsOf(list), (std::vector<std::string>{"a", "b", "c"}));
    sortByDensity(list, DensityMode::ABS);
    EXPECT_EQ(pathsOf(list), (std::vector<std::string>{"c", "a", "b"}));
}

TEST(ResultList, RemovingFromEmptyOrDownToEmptyIsHarmless) {
    ResultList list;
    removeLastResult(list);
    EXPECT_EQ(pathsOf(list), std::vector<std::string>{});
    appendResult(list, "a");
    removeLastResult(list);
    removeLastResult(list);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(pathsOf(list), std::vector<std::string>{});
    appendResult(list, "b");
    EXPECT_EQ(pathsOf(list), std::vector<std::string>{"b"});
}

// A path of more than a block's worth of bytes, with every byte value in it.
std::string hugePath(char seed) {
    std::string path((1 << 20) + 3, '\0');
    for (std::size_t i = 0; i < path.size(); ++i) {
        path[i] = static_cast<char>(static_cast<unsigned char>(seed + i * 131));
    }
    return path;
}

TEST(ResultList, PathsOfEverySizeAreKeptIntactThroughTheSort) {
    const std::string huge1 = hugePath('x');
    const std::string huge2 = hugePath('q');
    std::vector<Item> items = {
        {"", 0.9}, {huge1, 0.3}, {"short", 0.1}, {std::string("nul\0byte", 8), 0.2},
        {huge2, 0.0}, {"", 0.05}, {std::string(5000, 'p'), 0.4},
    };
    EXPECT_EQ(sortedPaths(items),
              (std::vector<std::string>{huge2, "", "short", std::string("nul\0byte", 8), huge1,
                                        std::string(5000, 'p'), ""}));
}

TEST(ResultList, RemovalsAcrossBlocksLeaveAUsableList) {
    ResultList list;
    const std::string huge = hugePath('h');
    appendResult(list, "small one");
    appendResult(list, huge);
    removeLastResult(list);
    removeLastResult(list);  // back into the block before the huge path's
    EXPECT_EQ(pathsOf(list), std::vector<std::string>{});
    appendResult(list, "a");
    appendResult(list, huge, shownAs(0.5));
    appendResult(list, "b", shownAs(0.1));
    removeLastResult(list);
    removeLastResult(list);
    appendResult(list, huge, shownAs(-1.0));
    appendResult(list, "c");
    EXPECT_EQ(pathsOf(list), (std::vector<std::string>{"a", huge, "c"}));
    sortByDensity(list, DensityMode::ABS);
    EXPECT_EQ(pathsOf(list), (std::vector<std::string>{huge, "a", "c"}));
}

}  // namespace

namespace {

// The detail (size, entropy, p, reason, profile) is kept only where the list
// keeps details: a text report of a million files pays 40 bytes and its path
// per entry (rounded up to 8), the records and the profiles 40 more.
TEST(ResultList, KeepsTheDetailOnlyWhenAskedAndTheMeasurementComesBack) {
    Measurement measurement;
    measurement.status = MeasureStatus::ERROR;  // every field set, whatever the status
    measurement.emptiedAtOpen = true;
    measurement.abs = 0.125;
    measurement.chi = 1.5;
    measurement.failure = 13;
    measurement.size = 4096;
    measurement.entropy = 7.5;
    measurement.p = 0.25;
    measurement.signature = Signature::EXECUTABLE;
    measurement.profile = reinterpret_cast<const FileProfile*>(&measurement);  // any address
    measurement.seq = 41;
    measurement.hasIdentity = true;
    measurement.device = 2049;
    measurement.inode = 1234567;
    measurement.modifiedNs = 1'700'000'000'123'456'789;
    measurement.changedNs = -1;
    const auto coreOf = [](const Measurement& m) -> const MeasurementCore& { return m; };
    const auto detailOf = [](const Measurement& m) -> const MeasurementDetail& { return m; };
    for (bool details : {false, true}) {
        SCOPED_TRACE(details);
        ResultList list;
        list.keepsDetails = details;
        appendResult(list, "first", measurement);
        const std::size_t before = list.usedInLastBlock;
        const ResultEntry& entry = appendResult(list, "dir/abc", measurement);
        EXPECT_EQ(details ? 144u : 48u, list.usedInLastBlock - before);
        EXPECT_EQ("dir/abc", entryPath(entry));
        // Each part comes back whole, every field of it compared.
        const Measurement back = measurementOf(entry);
        EXPECT_TRUE(coreOf(measurement) == coreOf(back));
        EXPECT_TRUE((details ? detailOf(measurement) : MeasurementDetail{}) == detailOf(back));
    }
}

}  // namespace
