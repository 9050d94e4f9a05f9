#include "report/results.h"

#include <cmath>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t BLOCK_SIZE = 1 << 20;
constexpr std::size_t ALIGNMENT = alignof(ResultEntry);

std::size_t footprint(std::size_t pathLength) {
    std::size_t bytes = sizeof(ResultEntry) + pathLength;
    return (bytes + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
}

unsigned char* reserve(ResultList& list, std::size_t bytes) {
    if (list.blocks.empty() || list.blockSizes.back() - list.usedInLastBlock < bytes) {
        std::size_t size = bytes > BLOCK_SIZE ? bytes : BLOCK_SIZE;
        list.blocks.push_back(std::make_unique<unsigned char[]>(size));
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
ResultEntry* sortRun(ResultEntry* head, std::int64_t count) {
    if (count <= 1) {
        if (head) head->next = nullptr;
        return head;
    }
    if (count == 2) {
        ResultEntry* second = head->next;
        if (head->density > second->density) {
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
    ResultEntry* a = sortRun(head, firstCount);
    ResultEntry* b = sortRun(secondHead, count - firstCount);
    ResultEntry merged{};
    ResultEntry* tail = &merged;
    while (a && b) {
        if (takesSecond(b->density, a->density)) {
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

}  // namespace

ResultEntry& appendResult(ResultList& list, std::string_view path) {
    unsigned char* place = reserve(list, footprint(path.size()));
    auto* entry = new (place) ResultEntry{nullptr, list.last, 0.0, path.size()};
    if (!path.empty()) std::memcpy(place + sizeof(ResultEntry), path.data(), path.size());
    if (list.last) list.last->next = entry;
    else list.first = entry;
    list.last = entry;
    ++list.count;
    return *entry;
}

void removeLastResult(ResultList& list) {
    ResultEntry* entry = list.last;
    if (!entry) return;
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
    return {reinterpret_cast<const char*>(&entry + 1), entry.pathLength};
}

void sortByDensity(ResultList& list) {
    if (list.count == 0) return;
    list.first = sortRun(list.first, list.count);
    ResultEntry* previous = nullptr;
    for (ResultEntry* entry = list.first; entry; entry = entry->next) {
        entry->previous = previous;
        previous = entry;
    }
    list.last = previous;
}
