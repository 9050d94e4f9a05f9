// The run's list of measured files, in append order until it is sorted once
// by ascending density.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "report/stand_ins.h"
#include "settings/measurement.h"
#include "settings/settings.h"

// One measured file: the core of its measurement (MeasurementCore), what the
// text report needs. A run of a million files keeps a million of them, so the
// rest of the measurement (its MeasurementDetail, whole) is kept only when
// the list keeps details, and the path's bytes follow in the list's own
// blocks: an entry costs its path and 40 bytes, 136 with its detail.
struct ResultEntry {
    ResultEntry* next;
    ResultEntry* previous;
    // The core's fields, laid out around the list's own so that the entry
    // stays at 40 bytes (results.cc eachCoreField copies them both ways).
    double abs;
    double chi;
    std::uint32_t pathLength;  // a path the walk can build stays far below 4 GiB
    MeasureStatus status;
    Signature signature;
    bool emptiedAtOpen;
    bool hasDetail;  // a MeasurementDetail lies right behind the entry, then the path
};

// One item of the radix sort: the order of an entry's textDensity as an
// unsigned number, and the entry.
struct SortItem {
    std::uint64_t key;
    ResultEntry* entry;
};

// The sort's items, kept in the list's order as entries come and go, so that
// the sort at the end of a run finds the keys made and counted and their
// memory in use (fresh memory costs a fault per page, which the walk pays bit
// by bit while it waits on its threads). Side `side` holds the list's order;
// the other is the sort's spare, held only while it runs. Items lie in
// chunks of SORT_CHUNK, so that growing moves none. Kept, the items cost 16
// bytes per entry, 32 while the sort runs.
constexpr std::size_t SORT_CHUNK = 4096;

struct SortSpace {
    std::array<std::vector<std::unique_ptr<SortItem[]>>, 2> sides;
    // For each digit of the key, how many items hold each of its values.
    std::vector<std::size_t> digitCounts;
    std::size_t count = 0;  // the list's count while kept
    int side = 0;
    bool kept = false;      // the items follow the list
    bool holdsNaN = false;  // a key of a NaN was made: the sort merges instead
    TextOrder order{DensityMode::ABS};
};

inline const ResultEntry* sortSpaceEntry(const SortSpace& space, std::size_t index) {
    return space.sides[static_cast<std::size_t>(space.side)][index / SORT_CHUNK][index % SORT_CHUNK].entry;
}

// A doubly linked list whose entries live in large blocks owned by the list.
// Only the last entry is ever removed, so the blocks are used like a stack.
struct ResultList {
    ResultEntry* first = nullptr;
    ResultEntry* last = nullptr;
    std::int64_t count = 0;
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    std::vector<std::size_t> blockSizes;
    std::size_t usedInLastBlock = 0;
    // The entries first to last with their sort keys, once the sort made them
    // or keepSortKeys asked for them; a pass over the list reads them to
    // fetch entries ahead instead of waiting on each link.
    SortSpace sortSpace;
    // Whether entries keep their MeasurementDetail (size, entropy, p, reason,
    // profile). A text report without --found-status reads none of it.
    bool keepsDetails = true;
};

// From now on every entry appended gets its sort key in `order` at once
// (those already there get theirs now), so that sortByDensity in that order
// has only the sort itself left to do. Where memory runs out the keys are
// given up, and the sort makes them itself or merges.
void keepSortKeys(ResultList& list, TextOrder order);

// Adds an entry for `path` with `measurement` after the last; it becomes the
// last.
ResultEntry& appendResult(ResultList& list, std::string_view path,
                          const Measurement& measurement = {});

// Removes the last entry; the one before it becomes the last. Nothing happens
// to an empty list.
void removeLastResult(ResultList& list);

std::int64_t resultCount(const ResultList& list);

std::string_view entryPath(const ResultEntry& entry);

// The entry's measurement: whole when the entry has its detail; else its
// core, the detail's fields 0.
Measurement measurementOf(const ResultEntry& entry);

// Sorts by ascending textDensity in `order` (report/stand_ins.h: the density,
// an empty file in the place of 88888888, an unreadable one in the place of
// 99999999), relinking the entries in place (none moves). The order is that
// of a top-down merge sort: a pair is swapped only when the first is greater,
// and a merge takes from the second run when its head is less than the first
// run's head or either of them is NaN. Without a NaN that is the order of any
// stable sort by `<` (both zeros equal), which a radix sort finds: it holds
// 32 bytes per entry while it runs and keeps 16 after it (the SortSpace),
// through which passes over the list fetch entries ahead. A long list is
// sorted on up to `threads` threads (a few at most).
void sortByDensity(ResultList& list, TextOrder order, int threads = 1);

// The same order, made over the links with no memory of its own, and the
// sort's items given back (16 bytes an entry): for a run that memory cut
// short, whose report then finds memory.
void sortByDensityInPlace(ResultList& list, TextOrder order);

// Calls `visit` for the entries first to last until it answers false:
// through the sort's items, fetching entries ahead, or through the links of
// a list that keeps none.
template <typename Visit>
void visitEntries(const ResultList& list, Visit visit);

// Whether the report lists `entry`: every measured file, every member left
// unread by a budget or its encryption, and with `showAll` the empty and
// unreadable ones too.
inline bool isListed(const ResultEntry& entry, const Settings& settings) {
    // A member that a budget or its encryption kept unread is a find too.
    return settings.showAll || entry.status == MeasureStatus::OK ||
           entry.status == MeasureStatus::LIMIT || entry.status == MeasureStatus::ENCRYPTED;
}

// How many entries a pass over the listed entries goes through, listed or
// not: all of them, or `maxLines` (not 0) where there are more.
inline std::size_t entriesVisited(const ResultList& list, const Settings& settings) {
    const auto count = static_cast<std::size_t>(list.count);
    return settings.maxLines == 0 ? count
                                  : std::min(count, static_cast<std::size_t>(settings.maxLines));
}

// Whether entryAt can find the entries by their place, through the sort's
// items.
inline bool hasEntryIndex(const ResultList& list) {
    return list.sortSpace.kept && list.sortSpace.count == static_cast<std::size_t>(list.count);
}

// The entry at `index` (0 the first); only where hasEntryIndex.
inline const ResultEntry* entryAt(const ResultList& list, std::size_t index) {
    return sortSpaceEntry(list.sortSpace, index);
}

// Calls `visit` for each entry that the report lists, in order; with
// `maxLines` (not 0) the pass ends after that many entries, listed or not.
template <typename Visit>
void visitListedEntries(const ResultList& list, const Settings& settings, Visit visit) {
    std::int64_t seen = 0;
    visitEntries(list, [&](const ResultEntry& entry) {
        ++seen;
        if (isListed(entry, settings)) visit(entry);
        return settings.maxLines == 0 || seen < settings.maxLines;
    });
}

// Entries lie scattered over memory once sorted, and waiting for each in turn
// would cost more than writing them: a pass asks for this many ahead.
constexpr std::size_t FETCH_AHEAD = 16;

inline void fetchEntryAhead([[maybe_unused]] const ResultEntry* entry) {
#if defined(__GNUC__)
    __builtin_prefetch(entry);
    __builtin_prefetch(reinterpret_cast<const char*>(entry + 1) + 32);  // detail or path
#endif
}

template <typename Visit>
void visitEntries(const ResultList& list, Visit visit) {
    const SortSpace& space = list.sortSpace;
    if (!hasEntryIndex(list)) {
        for (const ResultEntry* entry = list.first; entry; entry = entry->next) {
            if (!visit(*entry)) return;
        }
        return;
    }
    for (std::size_t i = 0; i < std::min(FETCH_AHEAD, space.count); ++i) {
        fetchEntryAhead(sortSpaceEntry(space, i));
    }
    for (std::size_t i = 0; i < space.count; ++i) {
        if (i + FETCH_AHEAD < space.count) fetchEntryAhead(sortSpaceEntry(space, i + FETCH_AHEAD));
        if (!visit(*sortSpaceEntry(space, i))) return;
    }
}
