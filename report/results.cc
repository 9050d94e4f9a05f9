#include "report/results.h"

#include "report/stand_ins.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "host/threads.h"

namespace {

constexpr std::size_t BLOCK_SIZE = 1 << 20;

// A run of a million files keeps a million entries: with its path an entry
// must stay well below 100 bytes.
static_assert(sizeof(ResultEntry) <= 40, "a result entry grew");
// 40 with the pointer to the --profile record, 80 with the walk place and
// the identity that the records tell, 96 with the share of one bits and the
// pointer to the container (the class lies beside the failure).
static_assert(sizeof(MeasurementDetail) <= 96, "a measurement's detail grew");

std::size_t detailBytes(bool kept) { return kept ? sizeof(MeasurementDetail) : 0; }

// Each field of a measurement's core beside the entry's place for it, listed
// once for both ways. The binding names every field of MeasurementCore: one
// added there fails to compile here until the entry has a place for it.
template <typename Core, typename Entry, typename Copy>
void eachCoreField(Core& core, Entry& entry, Copy copy) {
    auto& [status, signature, emptiedAtOpen, abs, chi] = core;
    copy(status, entry.status);
    copy(signature, entry.signature);
    copy(emptiedAtOpen, entry.emptiedAtOpen);
    copy(abs, entry.abs);
    copy(chi, entry.chi);
}

void keepCore(ResultEntry& entry, const MeasurementCore& core) {
    eachCoreField(core, entry, [](const auto& from, auto& to) { to = from; });
}

MeasurementCore coreOf(const ResultEntry& entry) {
    MeasurementCore core;
    eachCoreField(core, entry, [](auto& to, const auto& from) { to = from; });
    return core;
}
constexpr std::size_t ALIGNMENT = alignof(ResultEntry);

std::size_t footprint(std::size_t pathLength, bool detail) {
    std::size_t bytes = sizeof(ResultEntry) + detailBytes(detail) + pathLength;
    return (bytes + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
}

unsigned char* reserve(ResultList& list, std::size_t bytes) {
    if (list.blocks.empty() || list.blockSizes.back() - list.usedInLastBlock < bytes) {
        std::size_t size = bytes > BLOCK_SIZE ? bytes : BLOCK_SIZE;
        // Not zero-filled: every byte is written before it is read.
        list.blocks.push_back(std::unique_ptr<unsigned char[]>(new unsigned char[size]));
        list.blockSizes.push_back(size);
        list.usedInLastBlock = 0;
    }
    unsigned char* place = list.blocks.back().get() + list.usedInLastBlock;
    list.usedInLastBlock += bytes;
    return place;
}

bool holds(const unsigned char* block, std::size_t size, const ResultEntry* entry) {
    const auto place = reinterpret_cast<std::uintptr_t>(entry);
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    return place >= start && place - start < size;
}

bool takesSecond(double second, double first) {
    return second < first || std::isnan(second) || std::isnan(first);
}

// Sorts the run of `count` entries that starts at `head`, following `next`
// only, and answers its new head; the run's last entry ends up with next ==
// nullptr.
ResultEntry* sortRun(ResultEntry* head, std::int64_t count, TextOrder mode) {
    if (count <= 1) {
        if (head) head->next = nullptr;
        return head;
    }
    if (count == 2) {
        ResultEntry* second = head->next;
        if (textDensity(measurementOf(*head), mode) > textDensity(measurementOf(*second), mode)) {
            second->next = head;
            head->next = nullptr;
            return second;
        }
        second->next = nullptr;
        return head;
    }
    const std::int64_t firstCount = count / 2;
    ResultEntry* secondHead = head;
    for (std::int64_t i = 0; i < firstCount; ++i) secondHead = secondHead->next;
    ResultEntry* a = sortRun(head, firstCount, mode);
    ResultEntry* b = sortRun(secondHead, count - firstCount, mode);
    ResultEntry merged{};
    ResultEntry* tail = &merged;
    while (a && b) {
        if (takesSecond(textDensity(measurementOf(*b), mode), textDensity(measurementOf(*a), mode))) {
            tail->next = b;
            b = b->next;
        } else {
            tail->next = a;
            a = a->next;
        }
        tail = tail->next;
    }
    tail->next = a ? a : b;
    return merged.next;
}

// The radix sort orders by a key whose unsigned order is the order of `<` on
// the densities, with both zeros equal.
std::uint64_t orderKey(double density) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(density == 0.0 ? 0.0 : density);
    constexpr std::uint64_t SIGN = std::uint64_t{1} << 63;
    return bits & SIGN ? ~bits : bits | SIGN;
}

constexpr int DIGIT_BITS = 11;
constexpr int DIGITS = (64 + DIGIT_BITS - 1) / DIGIT_BITS;
constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT_BITS;

std::size_t digitOf(std::uint64_t key, int digit) {
    return static_cast<std::size_t>(key >> (digit * DIGIT_BITS)) & (BUCKETS - 1);
}

SortItem& itemAt(SortSpace& space, int side, std::size_t index) {
    return space.sides[static_cast<std::size_t>(side)][index / SORT_CHUNK][index % SORT_CHUNK];
}

// Counts `key` in, or out again for an entry removed.
void countKey(SortSpace& space, std::uint64_t key, bool in) {
    for (int digit = 0; digit < DIGITS; ++digit) {
        std::size_t& count =
            space.digitCounts[static_cast<std::size_t>(digit) * BUCKETS + digitOf(key, digit)];
        if (in) ++count;
        else --count;
    }
}

// Gives `side` room for `count` items; may throw std::bad_alloc.
void growSide(SortSpace& space, int side, std::size_t count) {
    auto& chunks = space.sides[static_cast<std::size_t>(side)];
    while (chunks.size() * SORT_CHUNK < count) {
        // Not zero-filled: every item is written before it is read.
        std::unique_ptr<SortItem[]> chunk(new SortItem[SORT_CHUNK]);
        chunks.push_back(std::move(chunk));
    }
}

// Adds the item of `entry`, of textDensity `value`, after the last; may throw
// std::bad_alloc, having changed nothing.
void addItem(SortSpace& space, ResultEntry* entry, double value) {
    if (space.digitCounts.empty()) space.digitCounts.assign(DIGITS * BUCKETS, 0);
    growSide(space, space.side, space.count + 1);
    if (std::isnan(value)) space.holdsNaN = true;
    const SortItem item{orderKey(value), entry};
    itemAt(space, space.side, space.count) = item;
    countKey(space, item.key, true);
    ++space.count;
}

void dropSortSpace(SortSpace& space) {
    space = SortSpace{};
}

// Makes the items of the whole list in `order`; answers false, holding none,
// where memory runs out.
bool makeSortSpace(ResultList& list, TextOrder order) {
    SortSpace& space = list.sortSpace;
    dropSortSpace(space);
    space.order = order;
    try {
        for (ResultEntry* entry = list.first; entry; entry = entry->next) {
            addItem(space, entry, textDensity(measurementOf(*entry), order));
        }
    } catch (const std::bad_alloc&) {
        dropSortSpace(space);
        return false;
    }
    space.kept = true;
    return true;
}

bool sameOrder(TextOrder a, TextOrder b) {
    return a.mode == b.mode && a.byBlock == b.byBlock && a.sizeFree == b.sizeFree &&
           a.byClass == b.byClass;
}

// The keys of the items again, in another order.
void remakeKeys(SortSpace& space, TextOrder order) {
    space.order = order;
    space.holdsNaN = false;
    std::fill(space.digitCounts.begin(), space.digitCounts.end(), 0);
    for (std::size_t i = 0; i < space.count; ++i) {
        SortItem& item = itemAt(space, space.side, i);
        const double value = textDensity(measurementOf(*item.entry), order);
        if (std::isnan(value)) space.holdsNaN = true;
        item.key = orderKey(value);
        countKey(space, item.key, true);
    }
}

// Least significant digit first, the items first to last - 1 from `side` to
// the other side and back, by `counts` (for each digit, how many of these
// keys hold each value); answers the side they end on. Every pass is stable,
// so items with equal keys keep their order; a digit that all their keys
// share is skipped.
int sortRange(SortSpace& space, std::size_t first, std::size_t last, int side,
              const std::size_t* counts) {
    std::array<std::size_t, BUCKETS> next;
    for (int digit = 0; digit < DIGITS && first < last; ++digit) {
        const std::size_t* count = counts + static_cast<std::size_t>(digit) * BUCKETS;
        if (count[digitOf(itemAt(space, side, first).key, digit)] == last - first) continue;
        std::size_t start = first;
        for (std::size_t bucket = 0; bucket < BUCKETS; ++bucket) {
            next[bucket] = start;
            start += count[bucket];
        }
        const int shift = digit * DIGIT_BITS;
        const std::unique_ptr<SortItem[]>* from = space.sides[static_cast<std::size_t>(side)].data();
        const std::unique_ptr<SortItem[]>* to = space.sides[static_cast<std::size_t>(1 - side)].data();
        for (std::size_t i = first; i < last; ++i) {
            const SortItem item = from[i / SORT_CHUNK][i % SORT_CHUNK];
            const std::size_t place = next[(item.key >> shift) & (BUCKETS - 1)]++;
            to[place / SORT_CHUNK][place % SORT_CHUNK] = item;
        }
        side = 1 - side;
    }
    return side;
}

// Sorted entries lie scattered over memory: relinking them waits on each in
// turn unless they are asked for ahead.
void fetchAhead([[maybe_unused]] ResultEntry* entry) {
#if defined(__GNUC__)
    __builtin_prefetch(entry, 1);
#endif
}

// Links the entries of the items first to last - 1 on `side` to their
// neighbours, which may lie beyond.
void linkRange(SortSpace& space, std::size_t first, std::size_t last, int side) {
    auto entryOf = [&](std::size_t i) { return itemAt(space, side, i).entry; };
    for (std::size_t i = first; i < last; ++i) {
        if (i + FETCH_AHEAD < last) fetchAhead(entryOf(i + FETCH_AHEAD));
        ResultEntry* entry = entryOf(i);
        entry->previous = i > 0 ? entryOf(i - 1) : nullptr;
        entry->next = i + 1 < space.count ? entryOf(i + 1) : nullptr;
    }
}

// A long list is sorted by a few threads at once. Keys taken here and there
// split the keys into ranges, one per thread; each thread moves its share of
// the items to their ranges, then sorts one range and links its entries, on
// its own. Below this many items a part costs more to hand out than it
// saves.
constexpr std::size_t LEAST_ITEMS_PER_PART = 25000;
constexpr int MOST_PARTS = 4;
constexpr std::size_t SAMPLED_KEYS = 1024;
// The stack of the walk's threads, whose stacks the C library keeps for new
// threads of the same size.
constexpr std::size_t SORT_STACK_BYTES = std::size_t{128} << 10;

struct SortTeam {
    SortSpace& space;
    int parts = 1;
    // Range r holds the keys above splitters[r - 1] and up to splitters[r].
    std::array<std::uint64_t, MOST_PARTS - 1> splitters{};
    // For each part, how many of its share's items fall in each range.
    std::array<std::array<std::size_t, MOST_PARTS>, MOST_PARTS> inRange{};
    std::vector<std::size_t> digitCounts{};  // DIGITS * BUCKETS per part
    std::mutex lock{};
    std::condition_variable changed{};
    int arrived = 0;
    std::size_t round = 0;
    bool started = false;
};

// Every part waits here until all have come.
void awaitTheOthers(SortTeam& team) {
    std::unique_lock<std::mutex> hold(team.lock);
    const std::size_t round = team.round;
    if (++team.arrived == team.parts) {
        team.arrived = 0;
        ++team.round;
        hold.unlock();
        team.changed.notify_all();
        return;
    }
    team.changed.wait(hold, [&] { return team.round != round; });
}

std::size_t rangeOf(const SortTeam& team, std::uint64_t key) {
    std::size_t range = 0;
    while (range + 1 < static_cast<std::size_t>(team.parts) && key > team.splitters[range]) ++range;
    return range;
}

struct Part {
    SortTeam* team;
    std::size_t index;
};

// The part's share of the items moved to their ranges on the other side, the
// part's range sorted there, and its entries linked.
void sortPart(const Part& part) {
    SortTeam& team = *part.team;
    SortSpace& space = team.space;
    const auto parts = static_cast<std::size_t>(team.parts);
    const std::size_t index = part.index;
    const std::size_t first = space.count * index / parts;
    const std::size_t last = space.count * (index + 1) / parts;
    const int from = space.side;
    const int to = 1 - from;
    std::array<std::size_t, MOST_PARTS> inRange{};  // counted here: the team's counts share lines
    for (std::size_t i = first; i < last; ++i) ++inRange[rangeOf(team, itemAt(space, from, i).key)];
    team.inRange[index] = inRange;
    awaitTheOthers(team);
    std::array<std::size_t, MOST_PARTS> next{};
    std::size_t start = 0;
    std::size_t rangeFirst = 0, rangeLast = 0;
    for (std::size_t range = 0; range < parts; ++range) {
        if (range == index) rangeFirst = start;
        next[range] = start;
        for (std::size_t other = 0; other < parts; ++other) {
            if (other < index) next[range] += team.inRange[other][range];
            start += team.inRange[other][range];
        }
        if (range == index) rangeLast = start;
    }
    for (std::size_t i = first; i < last; ++i) {
        const SortItem item = itemAt(space, from, i);
        itemAt(space, to, next[rangeOf(team, item.key)]++) = item;
    }
    awaitTheOthers(team);
    std::size_t* counts = team.digitCounts.data() + index * DIGITS * BUCKETS;
    for (std::size_t i = rangeFirst; i < rangeLast; ++i) {
        const std::uint64_t key = itemAt(space, to, i).key;
        for (int digit = 0; digit < DIGITS; ++digit) {
            ++counts[static_cast<std::size_t>(digit) * BUCKETS + digitOf(key, digit)];
        }
    }
    // Every range ends on the side the ranges were moved to.
    if (sortRange(space, rangeFirst, rangeLast, to, counts) != to) {
        for (std::size_t i = rangeFirst; i < rangeLast; ++i) itemAt(space, to, i) = itemAt(space, from, i);
    }
    awaitTheOthers(team);
    linkRange(space, rangeFirst, rangeLast, to);
}

// Allocates nothing (the counts and both sides were made before it started),
// so memory running out never reaches a helper of the sort.
void sortHelperPart(void* argument) {
    const Part& part = *static_cast<const Part*>(argument);
    {
        std::unique_lock<std::mutex> hold(part.team->lock);
        part.team->changed.wait(hold, [&] { return part.team->started; });
    }
    if (part.index < static_cast<std::size_t>(part.team->parts)) sortPart(part);
}

std::size_t partsFor(std::size_t count, int threads) {
    const std::size_t byCount = count / LEAST_ITEMS_PER_PART;
    return std::max<std::size_t>(1, std::min({byCount, static_cast<std::size_t>(std::max(threads, 1)),
                                              static_cast<std::size_t>(MOST_PARTS)}));
}

void chooseSplitters(SortTeam& team, std::size_t parts) {
    std::array<std::uint64_t, SAMPLED_KEYS> sample;
    for (std::size_t i = 0; i < SAMPLED_KEYS; ++i) {
        sample[i] = itemAt(team.space, team.space.side, team.space.count * i / SAMPLED_KEYS).key;
    }
    std::sort(sample.begin(), sample.end());
    for (std::size_t range = 1; range < parts; ++range) {
        team.splitters[range - 1] = sample[SAMPLED_KEYS * range / parts];
    }
}

// The spare side is held only while the sort runs; where there is no memory
// for it, the merge needs none.
bool takeSpareSide(SortSpace& space) {
    try {
        growSide(space, 1 - space.side, space.count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Sorts the items and links the entries in their order: on the calling
// thread, or with a few threads for a long list. Threads that cannot start,
// and the memory of the parts' counts where there is none, leave their
// parts to fewer threads.
void radixSort(ResultList& list, int threads) {
    SortSpace& space = list.sortSpace;
    SortTeam team{space};
    std::size_t wanted = partsFor(space.count, threads);
    if (wanted > 1) {
        try {
            team.digitCounts.assign(wanted * DIGITS * BUCKETS, 0);
        } catch (const std::bad_alloc&) {
            wanted = 1;
        }
    }
    std::array<Part, MOST_PARTS> parts{};
    std::array<ThreadHandle, MOST_PARTS> helpers{};
    std::size_t started = 1;
    if (wanted > 1) chooseSplitters(team, wanted);
    for (; started < wanted; ++started) {
        parts[started] = {&team, started};
        helpers[started] = startThread(sortHelperPart, &parts[started], SORT_STACK_BYTES);
        if (helpers[started] == NO_THREAD) break;
    }
    if (started == 1) {
        space.side = sortRange(space, 0, space.count, space.side, space.digitCounts.data());
        linkRange(space, 0, space.count, space.side);
    } else {
        // Splitters for fewer parts than wanted: chosen again.
        if (started < wanted) chooseSplitters(team, started);
        {
            std::lock_guard<std::mutex> hold(team.lock);
            team.parts = static_cast<int>(started);
            team.started = true;
        }
        team.changed.notify_all();
        parts[0] = {&team, 0};
        sortPart(parts[0]);
        for (std::size_t index = 1; index < started; ++index) joinThread(helpers[index]);
        space.side = 1 - space.side;
    }
    list.first = itemAt(space, space.side, 0).entry;
    list.last = itemAt(space, space.side, space.count - 1).entry;
}

// Puts the items in the order of the links, keys and all.
void followLinks(ResultList& list) {
    SortSpace& space = list.sortSpace;
    std::size_t i = 0;
    for (ResultEntry* entry = list.first; entry; entry = entry->next, ++i) {
        itemAt(space, space.side, i) = {orderKey(textDensity(measurementOf(*entry), space.order)),
                                        entry};
    }
}

// The merge sort over the links, which needs no memory.
void mergeOverLinks(ResultList& list, TextOrder order) {
    list.first = sortRun(list.first, list.count, order);
    ResultEntry* previous = nullptr;
    for (ResultEntry* entry = list.first; entry; entry = entry->next) {
        entry->previous = previous;
        previous = entry;
    }
    list.last = previous;
}

}  // namespace

ResultEntry& appendResult(ResultList& list, std::string_view path,
                          const Measurement& measurement) {
    const bool detail = list.keepsDetails;
    unsigned char* place = reserve(list, footprint(path.size(), detail));
    auto* entry = new (place) ResultEntry;
    entry->next = nullptr;
    entry->previous = list.last;
    entry->pathLength = static_cast<std::uint32_t>(path.size());
    entry->hasDetail = detail;
    keepCore(*entry, measurement);
    unsigned char* behind = place + sizeof(ResultEntry);
    if (detail) {
        new (behind) MeasurementDetail(static_cast<const MeasurementDetail&>(measurement));
        behind += sizeof(MeasurementDetail);
    }
    if (!path.empty()) std::memcpy(behind, path.data(), path.size());
    if (list.last) list.last->next = entry;
    else list.first = entry;
    list.last = entry;
    ++list.count;
    SortSpace& space = list.sortSpace;
    if (space.kept) {
        try {
            addItem(space, entry, textDensity(measurementOf(*entry), space.order));
        } catch (const std::bad_alloc&) {
            dropSortSpace(space);  // the entries come first: the sort makes its own
        }
    }
    return *entry;
}

void removeLastResult(ResultList& list) {
    ResultEntry* entry = list.last;
    if (!entry) return;
    SortSpace& space = list.sortSpace;
    if (space.kept) {
        --space.count;
        countKey(space, itemAt(space, space.side, space.count).key, false);
    }
    list.last = entry->previous;
    if (list.last) list.last->next = nullptr;
    else list.first = nullptr;
    --list.count;
    // Earlier removals can leave the newest blocks empty, so the entry may lie
    // in an earlier block; it is always the newest allocation of its own.
    while (!holds(list.blocks.back().get(), list.blockSizes.back(), entry)) {
        list.blocks.pop_back();
        list.blockSizes.pop_back();
    }
    list.usedInLastBlock = static_cast<std::size_t>(
        reinterpret_cast<unsigned char*>(entry) - list.blocks.back().get());
}

std::int64_t resultCount(const ResultList& list) { return list.count; }

std::string_view entryPath(const ResultEntry& entry) {
    return {reinterpret_cast<const char*>(&entry + 1) + detailBytes(entry.hasDetail),
            entry.pathLength};
}

Measurement measurementOf(const ResultEntry& entry) {
    Measurement measurement;
    static_cast<MeasurementCore&>(measurement) = coreOf(entry);
    if (entry.hasDetail) {
        static_cast<MeasurementDetail&>(measurement) =
            *reinterpret_cast<const MeasurementDetail*>(&entry + 1);
    }
    return measurement;
}

void keepSortKeys(ResultList& list, TextOrder order) {
    if (list.sortSpace.kept && sameOrder(list.sortSpace.order, order)) return;
    if (list.sortSpace.kept) {
        remakeKeys(list.sortSpace, order);
        return;
    }
    makeSortSpace(list, order);
}

// The sort needs memory of its own only to be fast: where none is left, the
// merge over the links gives the same order with none.
void sortByDensity(ResultList& list, TextOrder order, int threads) {
    if (list.count == 0) return;
    keepSortKeys(list, order);
    SortSpace& space = list.sortSpace;
    if (space.kept && !space.holdsNaN && takeSpareSide(space)) {
        radixSort(list, threads);
        // Given back, so that what comes after the sort has its memory.
        auto& spare = space.sides[static_cast<std::size_t>(1 - space.side)];
        spare.clear();
        spare.shrink_to_fit();
        return;
    }
    mergeOverLinks(list, order);
    if (space.kept) followLinks(list);
}

void sortByDensityInPlace(ResultList& list, TextOrder order) {
    dropSortSpace(list.sortSpace);
    if (list.count > 0) mergeOverLinks(list, order);
}
