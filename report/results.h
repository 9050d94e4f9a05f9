// The run's list of measured files, in append order until it is sorted once
// by ascending density.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// One measured file. The path's bytes are stored right behind the entry, in
// the list's own blocks, so an entry costs its path and 32 bytes.
struct ResultEntry {
    ResultEntry* next;
    ResultEntry* previous;
    double density;
    std::uint64_t pathLength;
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
};

// Adds an entry for `path`, density 0.0, after the last; it becomes the last.
ResultEntry& appendResult(ResultList& list, std::string_view path);

// Removes the last entry; the one before it becomes the last. Nothing happens
// to an empty list.
void removeLastResult(ResultList& list);

std::int64_t resultCount(const ResultList& list);

std::string_view entryPath(const ResultEntry& entry);

// Sorts by ascending density, relinking the entries in place (none moves).
// The order is that of a top-down merge sort: a pair is swapped only when the
// first is greater, and a merge takes from the second run when its head is
// less than the first run's head or either of them is NaN. Without a NaN that
// is the order of any stable sort by `<` (both zeros equal), which a radix
// sort finds; it holds two arrays of 16 bytes per entry while it runs.
void sortByDensity(ResultList& list);
