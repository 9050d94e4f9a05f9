// The run's list of measured files, in append order until it is sorted once
// by ascending density.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "report/stand_ins.h"
#include "settings/measurement.h"
#include "settings/settings.h"

// One measured file: what the text report needs of its measurement. A run
// of a million files keeps a million of them, so the rest of the measurement
// (EntryDetail) is kept only when the list keeps details, and the path's
// bytes follow in the list's own blocks: an entry costs its path and 40
// bytes, 80 with its detail.
struct ResultEntry {
    ResultEntry* next;
    ResultEntry* previous;
    double abs;
    double chi;
    std::uint32_t pathLength;  // a path the walk can build stays far below 4 GiB
    MeasureStatus status;
    Signature signature;
    bool emptiedAtOpen;
    bool hasDetail;  // an EntryDetail lies right behind the entry, then the path
};

// The part of a measurement that only the records and --found-status read.
struct EntryDetail {
    std::uint64_t size;
    double entropy;
    double p;
    std::int32_t failure;
    const FileProfile* profile;  // --profile and --rank block: the file's blocks
};

// A doubly linked list whose entries live in large blocks owned by the list.
// Only the last entry is ever removed, so the blocks are used like a stack.
struct ResultList {
    ResultEntry* first = nullptr;
    ResultEntry* last = nullptr;
    std::int64_t count = 0;
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    std::vector<std::size_t> blockSizes;
    std::size_t usedInLastBlock = 0;
    // The entries first to last as sortByDensity left them, so that a pass
    // over a sorted list can fetch entries ahead instead of waiting on each
    // link; emptied by any change to the list.
    std::vector<ResultEntry*> sortedOrder;
    // Whether entries keep their EntryDetail (size, entropy, p, reason). A
    // text report without --found-status reads none of it.
    bool keepsDetails = true;
};

// Adds an entry for `path` with `measurement` after the last; it becomes the
// last.
ResultEntry& appendResult(ResultList& list, std::string_view path,
                          const Measurement& measurement = {});

// Removes the last entry; the one before it becomes the last. Nothing happens
// to an empty list.
void removeLastResult(ResultList& list);

std::int64_t resultCount(const ResultList& list);

std::string_view entryPath(const ResultEntry& entry);

// The entry's measurement: whole when the entry has its detail; else size,
// entropy, p and failure are 0.
Measurement measurementOf(const ResultEntry& entry);

// Sorts by ascending textDensity in `order` (report/stand_ins.h: the density,
// an empty file in the place of 88888888, an unreadable one in the place of
// 99999999), relinking the entries in place (none moves). The order is that
// of a top-down merge sort: a pair is swapped only when the first is greater,
// and a merge takes from the second run when its head is less than the first
// run's head or either of them is NaN. Without a NaN that is the order of any
// stable sort by `<` (both zeros equal), which a radix sort finds; it holds
// two arrays of 16 bytes per entry while it runs.
void sortByDensity(ResultList& list, TextOrder order);

// Calls `visit` for the entries first to last until it answers false: through
// the order the sort left, fetching entries ahead, or through the links of a
// list that has none.
template <typename Visit>
void visitEntries(const ResultList& list, Visit visit);

// Calls `visit` for each entry that the report lists, in order: every
// measured file, and with `showAll` the empty and unreadable ones too; with
// `maxLines` (not 0) the pass ends after that many entries, listed or not.
template <typename Visit>
void visitListedEntries(const ResultList& list, const Settings& settings, Visit visit) {
    std::int64_t seen = 0;
    visitEntries(list, [&](const ResultEntry& entry) {
        ++seen;
        if (settings.showAll || entry.status == MeasureStatus::OK) visit(entry);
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
    const std::vector<ResultEntry*>& order = list.sortedOrder;
    if (order.size() != static_cast<std::size_t>(resultCount(list))) {
        for (const ResultEntry* entry = list.first; entry; entry = entry->next) {
            if (!visit(*entry)) return;
        }
        return;
    }
    for (std::size_t i = 0; i < std::min(FETCH_AHEAD, order.size()); ++i) {
        fetchEntryAhead(order[i]);
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + FETCH_AHEAD < order.size()) fetchEntryAhead(order[i + FETCH_AHEAD]);
        if (!visit(*order[i])) return;
    }
}
