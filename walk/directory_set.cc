/*
 * Keeps a set of directory ids in a hash table with linear probing. An id's mixed hash picks the
 * first slot, and the search steps on, wrapping at the end, to the id or a free slot. Ids are
 * never removed, so a free slot proves absence.
 */
#include "walk/directory_set.h"

#include <cstdint>
#include <utility>

namespace {

constexpr std::size_t FIRST_SLOTS = 64;

// Inode numbers come in runs: mixed, so that a run does not fill one
// stretch of the table.
std::size_t hashOf(const DirectoryId& id) {
    std::uint64_t mixed = id.inode ^ (id.device * 0x9E3779B97F4A7C15ull);
    mixed ^= mixed >> 31;
    mixed *= 0xBF58476D1CE4E5B9ull;
    mixed ^= mixed >> 29;
    return static_cast<std::size_t>(mixed);
}

// The slot that holds `id`, or the free one where it belongs.
DirectorySet::Slot& slotFor(std::vector<DirectorySet::Slot>& slots, const DirectoryId& id) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t at = hashOf(id) & mask;; at = (at + 1) & mask) {
        DirectorySet::Slot& slot = slots[at];
        if (!slot.used || slot.id == id) return slot;
    }
}

const DirectorySet::Slot* findSlot(const std::vector<DirectorySet::Slot>& slots, const DirectoryId& id) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t at = hashOf(id) & mask;; at = (at + 1) & mask) {
        const DirectorySet::Slot& slot = slots[at];
        if (!slot.used) return nullptr;
        if (slot.id == id) return &slot;
    }
}

void grow(DirectorySet& set) {
    // Built apart from the set, so a failed allocation leaves the old slots whole; each id is
    // placed anew because the mask changes.
    std::vector<DirectorySet::Slot> larger(set.slots.empty() ? FIRST_SLOTS : set.slots.size() * 2);
    for (const DirectorySet::Slot& slot : set.slots) {
        if (slot.used) slotFor(larger, slot.id) = slot;
    }
    set.slots = std::move(larger);
}

}  // namespace

bool insertDirectory(DirectorySet& set, const DirectoryId& id) {
    // Growing comes before the search, as it replaces the slots: the 33rd id gives 66 > 64 and
    // doubles the table to 128.
    if ((set.count + 1) * 2 > set.slots.size()) grow(set);
    DirectorySet::Slot& slot = slotFor(set.slots, id);
    if (slot.used) return false;
    slot.id = id;
    slot.used = true;
    ++set.count;
    return true;
}

bool holdsDirectory(const DirectorySet& set, const DirectoryId& id) {
    // With no slots the mask would wrap to all ones and the probe would index outside the array.
    return !set.slots.empty() && findSlot(set.slots, id) != nullptr;
}
