#include "report/results.h"

#include "report/stand_ins.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr std::size_t BLOCK_SIZE = 1 << 20;

// A run of a million files keeps a million entries: with its path an entry
// must stay well below 100 bytes.
static_assert(sizeof(ResultEntry) <= 40, "a result entry grew");
// 40 with the pointer to the --profile record.
static_assert(sizeof(EntryDetail) <= 40, "an entry's detail grew");

std::size_t detailBytes(bool kept) { return kept ? sizeof(EntryDetail) : 0; }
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

// The radix sort below orders by a key whose unsigned order is the order of
// `<` on the densities, with both zeros equal.
struct SortItem {
    std::uint64_t key;
    ResultEntry* entry;
};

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

// Least significant digit first; every pass is stable, so entries with equal
// keys keep their append order. A digit that all keys share is skipped.
void radixSort(std::vector<SortItem>& items) {
    std::vector<std::size_t> counts(DIGITS * BUCKETS, 0);
    for (const SortItem& item : items) {
        for (int digit = 0; digit < DIGITS; ++digit) ++counts[digit * BUCKETS + digitOf(item.key, digit)];
    }
    std::vector<SortItem> spare(items.size());
    for (int digit = 0; digit < DIGITS; ++digit) {
        std::size_t* count = &counts[digit * BUCKETS];
        if (count[digitOf(items.front().key, digit)] == items.size()) continue;
        std::size_t start = 0;
        for (std::size_t bucket = 0; bucket < BUCKETS; ++bucket) {
            const std::size_t here = count[bucket];
            count[bucket] = start;
            start += here;
        }
        for (const SortItem& item : items) spare[count[digitOf(item.key, digit)]++] = item;
        items.swap(spare);
    }
}

// Sorted entries lie scattered over memory: relinking them waits on each in
// turn unless they are asked for ahead.
void fetchAhead([[maybe_unused]] ResultEntry* entry) {
#if defined(__GNUC__)
    __builtin_prefetch(entry, 1);
#endif
}

// Without a NaN the merge rules are those of any stable ascending sort by
// `<`, and a radix sort over an array gives that order far faster than
// merging linked entries scattered over memory. Answers false, having changed
// nothing, when the list holds a NaN.
bool sortWithoutNaN(ResultList& list, TextOrder mode) {
    std::vector<SortItem> items;
    items.reserve(static_cast<std::size_t>(list.count));
    for (ResultEntry* entry = list.first; entry; entry = entry->next) {
        const double value = textDensity(measurementOf(*entry), mode);
        if (std::isnan(value)) return false;
        items.push_back({orderKey(value), entry});
    }
    radixSort(items);
    list.sortedOrder.reserve(items.size());
    ResultEntry* previous = nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const SortItem& item = items[i];
        if (i + FETCH_AHEAD < items.size()) fetchAhead(items[i + FETCH_AHEAD].entry);
        item.entry->previous = previous;
        if (previous) previous->next = item.entry;
        previous = item.entry;
        list.sortedOrder.push_back(item.entry);
    }
    previous->next = nullptr;
    list.first = items.front().entry;
    list.last = previous;
    return true;
}

}  // namespace

ResultEntry& appendResult(ResultList& list, std::string_view path,
                          const Measurement& measurement) {
    const bool detail = list.keepsDetails;
    unsigned char* place = reserve(list, footprint(path.size(), detail));
    auto* entry = new (place) ResultEntry{nullptr,
                                          list.last,
                                          measurement.abs,
                                          measurement.chi,
                                          static_cast<std::uint32_t>(path.size()),
                                          measurement.status,
                                          measurement.signature,
                                          measurement.emptiedAtOpen,
                                          detail};
    unsigned char* behind = place + sizeof(ResultEntry);
    if (detail) {
        new (behind) EntryDetail{measurement.size, measurement.entropy, measurement.p,
                                 measurement.failure, measurement.profile};
        behind += sizeof(EntryDetail);
    }
    if (!path.empty()) std::memcpy(behind, path.data(), path.size());
    if (list.last) list.last->next = entry;
    else list.first = entry;
    list.last = entry;
    ++list.count;
    list.sortedOrder.clear();
    return *entry;
}

void removeLastResult(ResultList& list) {
    ResultEntry* entry = list.last;
    if (!entry) return;
    list.sortedOrder.clear();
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
    measurement.status = entry.status;
    measurement.signature = entry.signature;
    measurement.emptiedAtOpen = entry.emptiedAtOpen;
    measurement.abs = entry.abs;
    measurement.chi = entry.chi;
    if (entry.hasDetail) {
        const auto* detail = reinterpret_cast<const EntryDetail*>(&entry + 1);
        measurement.size = detail->size;
        measurement.entropy = detail->entropy;
        measurement.p = detail->p;
        measurement.failure = detail->failure;
        measurement.profile = detail->profile;
    }
    return measurement;
}

// The sort needs memory of its own only to be fast: where none is left, the
// merge over the links gives the same order with none.
void sortByDensity(ResultList& list, TextOrder mode) {
    if (list.count == 0) return;
    list.sortedOrder.clear();
    try {
        if (sortWithoutNaN(list, mode)) return;
    } catch (const std::bad_alloc&) {
        list.sortedOrder.clear();
    }
    list.first = sortRun(list.first, list.count, mode);
    try {
        list.sortedOrder.reserve(static_cast<std::size_t>(list.count));
    } catch (const std::bad_alloc&) {
    }
    const bool keepOrder = list.sortedOrder.capacity() >= static_cast<std::size_t>(list.count);
    ResultEntry* previous = nullptr;
    for (ResultEntry* entry = list.first; entry; entry = entry->next) {
        entry->previous = previous;
        previous = entry;
        if (keepOrder) list.sortedOrder.push_back(entry);
    }
    list.last = previous;
}
