// The table of records behind the opaque handles of open files and open
// enumerations, shared by every host.
//
// - Records never move: they live in blocks of BLOCK_RECORDS, made once and
//   found through a fixed array, so a record found stays where it is while
//   the table grows, and nothing of it is ever freed: the console clean-up
//   may walk the table at any moment of the process, its end included.
// - A lock per record, held by every operation on it: threads working on
//   different records never wait for each other. The table's own lock
//   covers only the choice of a free record, and a thread that closed a
//   record takes it again at its next open without that lock.
// - A generation per close: a handle carries the generation of its record,
//   so a handle kept after its close never names the next file or
//   directory opened in that record.
//
// One table per record type (the spare record of a thread is the type's).
// The table itself is trivially destroyed, so it may be a global.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace handle_table {

// A handle is the record's slot plus one in its low half, the record's
// generation in its high half; 0 is never a handle.
constexpr int GENERATION_SHIFT = 32;
constexpr std::uint64_t SLOT_MASK = 0xFFFFFFFFu;

constexpr std::uint64_t handleOf(std::size_t slot, std::uint32_t generation) {
    return (static_cast<std::uint64_t>(generation) << GENERATION_SHIFT) | (slot + 1);
}

}  // namespace handle_table

// A record's lock. Its owner takes and gives it back around every operation
// on the record, a file's several times over, and almost never finds it
// taken (only the clean-up and the end of the run look at others' records):
// so it is given back with a plain store, and one who finds it taken naps
// until it is free rather than sleeping in the system.
struct RecordLock {
    std::atomic<bool> taken{false};

    bool try_lock() {
        return !taken.load(std::memory_order_relaxed) &&
               !taken.exchange(true, std::memory_order_acquire);
    }
    void lock() {
        for (int tries = 0; !try_lock(); ++tries) {
            if (tries < 64) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }
    void unlock() { taken.store(false, std::memory_order_release); }
};

template <typename Record>
struct HandleTable {
    static constexpr std::size_t BLOCK_RECORDS = 64;
    static constexpr std::size_t MOST_BLOCKS = 65536;

    struct Entry {
        RecordLock lock;  // held by every operation on the record
        // The handle of the open record, 0 while it is free. Written under
        // `lock`; read without it by peek.
        std::atomic<std::uint64_t> handle{0};
        std::uint32_t generation = 0;  // counts the closes
        std::size_t slot = 0;
        Record record;
    };

    // An open record, locked for as long as this value lives (or until
    // close). Empty when the handle named no open record.
    struct Held {
        Entry* entry = nullptr;
        std::unique_lock<RecordLock> hold;

        explicit operator bool() const { return entry != nullptr; }
        Record* get() const { return entry ? &entry->record : nullptr; }
        Record* operator->() const { return &entry->record; }
        Record& operator*() const { return entry->record; }
        std::uint64_t handle() const { return entry->handle.load(std::memory_order_relaxed); }
    };

    std::atomic<Entry*> blocks[MOST_BLOCKS];  // trivially destroyed
    std::atomic<std::size_t> entriesMade{0};

    // A free record, locked and marked open; its old contents stay for the
    // caller to reuse or reset. Empty when the table is full.
    Held open() {
        Entry* entry = entryAt(takeSlot());
        if (!entry) return {};
        std::unique_lock<RecordLock> hold(entry->lock);
        entry->handle.store(handle_table::handleOf(entry->slot, entry->generation),
                            std::memory_order_release);
        return Held{entry, std::move(hold)};
    }

    // The open record that `handle` names, locked; empty for any other value
    // (0, a closed record's handle, a value never handed out).
    Held find(std::uint64_t handle) {
        Entry* entry = entryOf(handle);
        if (!entry) return {};
        std::unique_lock<RecordLock> hold(entry->lock);
        if (entry->handle.load(std::memory_order_relaxed) != handle) return {};
        return Held{entry, std::move(hold)};
    }

    // The open record that `handle` names, without its lock: for a reader of
    // what the open wrote, which does not change until the close, while the
    // record's owner keeps it open. nullptr for any other value.
    const Record* peek(std::uint64_t handle) const {
        Entry* entry = entryOf(handle);
        if (!entry || entry->handle.load(std::memory_order_acquire) != handle) return nullptr;
        return &entry->record;
    }

    // Gives the held record back; its handle names nothing from now on.
    void close(Held& held) {
        Entry& entry = *held.entry;
        entry.handle.store(0, std::memory_order_relaxed);
        ++entry.generation;
        giveBackSlot(entry.slot);
        held.hold.unlock();
        held.entry = nullptr;
    }

    // Calls `visit(held)` for every open record, each locked in turn.
    template <typename Visit>
    void forEachOpen(Visit visit) {
        for (std::size_t slot = 0; Entry* entry = entryAt(slot); ++slot) {
            Held held{entry, std::unique_lock<RecordLock>(entry->lock)};
            if (entry->handle.load(std::memory_order_relaxed) != 0) visit(held);
        }
    }

    // As forEachOpen, waiting for no lock beyond `deadline`: a record whose
    // lock cannot be had by then is passed over (a free lock is still taken
    // after it). Answers false when a record was passed over.
    template <typename Visit>
    bool forEachOpenBy(std::chrono::steady_clock::time_point deadline, Visit visit) {
        bool visitedAll = true;
        for (std::size_t slot = 0; Entry* entry = entryAt(slot); ++slot) {
            Held held{entry, std::unique_lock<RecordLock>(entry->lock, std::defer_lock)};
            if (!lockBy(held.hold, deadline)) {
                visitedAll = false;
                continue;
            }
            if (entry->handle.load(std::memory_order_relaxed) != 0) visit(held);
        }
        return visitedAll;
    }

private:
    static constexpr std::size_t NO_SLOT = ~std::size_t{0};

    struct FreeSlots {
        std::mutex lock;
        std::vector<std::size_t> slots;
    };

    // Never destroyed, as the records are not.
    static FreeSlots& freeSlots() {
        static FreeSlots& free = *new FreeSlots;
        return free;
    }

    // The record this thread closed last, taken again by its next open
    // without the table's lock: threads opening files at once would
    // otherwise meet at that lock twice a file.
    static std::size_t& spareSlot() {
        thread_local std::size_t spare = NO_SLOT;
        return spare;
    }

    Entry* entryAt(std::size_t slot) const {
        if (slot >= entriesMade.load(std::memory_order_acquire)) return nullptr;
        return &blocks[slot / BLOCK_RECORDS].load(std::memory_order_acquire)[slot % BLOCK_RECORDS];
    }

    Entry* entryOf(std::uint64_t handle) const {
        const std::uint64_t slotPlusOne = handle & handle_table::SLOT_MASK;
        return slotPlusOne == 0 ? nullptr : entryAt(slotPlusOne - 1);
    }

    std::size_t takeSlot() {
        std::size_t& spare = spareSlot();
        if (spare != NO_SLOT) {
            const std::size_t slot = spare;
            spare = NO_SLOT;
            return slot;
        }
        FreeSlots& free = freeSlots();
        std::lock_guard<std::mutex> hold(free.lock);
        if (!free.slots.empty()) {
            const std::size_t slot = free.slots.back();
            free.slots.pop_back();
            return slot;
        }
        const std::size_t slot = entriesMade.load(std::memory_order_relaxed);
        if (slot == MOST_BLOCKS * BLOCK_RECORDS) return NO_SLOT;
        if (slot % BLOCK_RECORDS == 0) {
            // Room for every slot there will be, so that giving one back
            // never needs memory: a close cannot fail.
            free.slots.reserve(slot + BLOCK_RECORDS);
            Entry* block = new Entry[BLOCK_RECORDS];
            for (std::size_t i = 0; i < BLOCK_RECORDS; ++i) block[i].slot = slot + i;
            blocks[slot / BLOCK_RECORDS].store(block, std::memory_order_release);
        }
        entriesMade.store(slot + 1, std::memory_order_release);
        return slot;
    }

    void giveBackSlot(std::size_t slot) {
        std::size_t& spare = spareSlot();
        if (spare == NO_SLOT) {
            spare = slot;
            return;
        }
        FreeSlots& free = freeSlots();
        std::lock_guard<std::mutex> hold(free.lock);
        free.slots.push_back(slot);
    }

    static bool lockBy(std::unique_lock<RecordLock>& hold,
                       std::chrono::steady_clock::time_point deadline) {
        while (!hold.try_lock()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};
