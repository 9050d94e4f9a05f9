#include "walk/listing.h"

#include <algorithm>

#include <new>
#include <utility>

#include "host/failure.h"
#include "walk/atomic_wait.h"
#include "walk/candidate.h"
#include "walk/selection.h"
#include "walk/spinning_hold.h"

namespace {

// Three quarters of `most`: below it, readers are woken to fill the room.
std::size_t refillMark(std::size_t most) { return most - (most + 3) / 4; }

// What a spare listing keeps of its room at most: a listing of a large
// directory gives the rest back.
constexpr std::size_t KEPT_ENTRIES = 64;
constexpr std::size_t KEPT_NAME_BYTES = 2048;

// Empties `listing` for the next directory, keeping its room.
void emptyListing(Listing& listing) {
    listing.path.clear();
    listing.place.clear();
    listing.state.store(LISTING_DONE, std::memory_order_relaxed);
    listing.watched.store(false, std::memory_order_relaxed);
    listing.givenUp = false;
    listing.read = false;
    listing.openFailure = 0;
    listing.identified = false;
    listing.id = {};
    if (listing.names.capacity() > KEPT_NAME_BYTES) std::string().swap(listing.names);
    listing.names.clear();
    if (listing.entries.capacity() > KEPT_ENTRIES) std::vector<ListedEntry>().swap(listing.entries);
    listing.entries.clear();
    listing.listFailure = 0;
    if (listing.claimsMade > KEPT_ENTRIES) {
        listing.claims.reset();
        listing.claimsMade = 0;
    }
    listing.hasClaims = false;
    listing.awaited.store(-1, std::memory_order_relaxed);
    listing.walkClaims = true;
}

// Spare listings kept by each thread: the walk frees a listing for every
// directory and the readers make one, so that a pool under one lock alone
// would have every thread take turns at that lock twice a directory. A
// thread takes spares from the queue's pool and gives them back to it a
// batch at a time.
constexpr std::size_t SPARES_PER_THREAD = 32;
constexpr std::size_t SPARES_MOVED = SPARES_PER_THREAD / 2;

// Plain storage, given back by releaseThreadSpares before the thread ends:
// a thread-local with a destructor is run after the thread's own storage is
// gone by some runtimes (the Windows program's threads crashed so).
struct ThreadSpares {
    Listing* listings[SPARES_PER_THREAD];
    std::size_t count;
};
thread_local constinit ThreadSpares threadSpares = {};

// Keeps `listing` as a spare, or frees it when there are enough.
void spareListing(ListingQueue& queue, Listing* listing) {
    emptyListing(*listing);
    ThreadSpares& mine = threadSpares;
    if (mine.count == SPARES_PER_THREAD) {
        // Half of them go to the pool at once (its room was made at the start).
        SpinningHold hold(queue.spareLock);
        while (mine.count > SPARES_PER_THREAD - SPARES_MOVED) {
            Listing* given = mine.listings[--mine.count];
            if (queue.spare.size() < MOST_SPARE_LISTINGS && queue.spare.capacity() > queue.spare.size()) {
                queue.spare.push_back(given);
            } else {
                delete given;
            }
        }
    }
    mine.listings[mine.count++] = listing;
}

// Room for a claim per entry, all unclaimed.
void makeClaims(Listing& listing) {
    const std::size_t entries = listing.entries.size();
    if (listing.claimsMade < entries) {
        listing.claims.reset(new std::atomic<std::uint8_t>[entries]);
        listing.claimsMade = entries;
    }
    for (std::size_t index = 0; index < entries; ++index) {
        listing.claims[index].store(FILE_UNCLAIMED, std::memory_order_relaxed);
    }
    listing.hasClaims = true;
}

void freeListing(ListingQueue& queue, Listing* listing) {
    const bool read = listing->read;
    const std::size_t entries = listing->entries.size();
    spareListing(queue, listing);
    queue.held.fetch_sub(1);
    if (!read) return;
    // A reader may wait for room to read the next one.
    // Readers that found no room sleep until a quarter of it is free again,
    // then all at once: a wake-up for each listing freed would cost the walk
    // a system call a directory, and the reader woken would read one and
    // sleep again.
    const std::size_t entriesBefore = queue.entriesRead.fetch_sub(entries);
    const std::size_t readBefore = queue.read.fetch_sub(1);
    const bool refilled = readBefore == refillMark(queue.mostRead) + 1 ||
                          (entriesBefore >= refillMark(MOST_ENTRIES_READ) &&
                           entriesBefore - entries < refillMark(MOST_ENTRIES_READ));
    if (refilled && queue.queued.load() > 0) wakeSleepers(*queue.bell);
}

bool isDots(std::string_view name) { return name == "." || name == ".."; }

// Calls off a listing the walk will not take: one still queued is freed by
// whoever takes it from the queue, one being read by its reader; a finished
// one is freed here, with what it handed out.
void callOff(ListingQueue& queue, Listing* listing) {
    int state = LISTING_QUEUED;
    if (listing->state.compare_exchange_strong(state, LISTING_CANCELLED)) return;
    for (int reading : {LISTING_READING, LISTING_LISTED}) {
        state = reading;
        if (listing->state.compare_exchange_strong(state, LISTING_ORPHANED)) return;
    }
    dropListing(queue, listing);
}

// Only a walk that paused the readers waits for the count: it pauses them
// before it looks at the count, as the reader counts itself out before it
// looks at the pause, so either the walk sees this reader gone or the reader
// sees the pause and wakes it.
void leaveReading(ListingQueue& queue) {
    queue.reading.fetch_sub(1);
    if (queue.paused.load()) wakeAll(queue.reading);
}

// The reader changed the listing's state: the walk is woken if it waits.
void tellWatcher(Listing& listing) {
    if (listing.watched.load()) wakeAll(listing.state);
}

// The walk waits while the listing is in `state`; it says so first, then
// looks (both in one order with the reader's change and look at `watched`).
void waitWhileIn(Listing& listing, int state) {
    listing.watched.store(true);
    while (listing.state.load() == state) waitWhileEqual(listing.state, state);
}

bool orphaned(const Listing& listing) { return listing.state.load() == LISTING_ORPHANED; }

// A listing is handed out once per directory, so that a loop of links, or
// the same directory under two names, is read once ahead of the walk.
bool firstHandedOut(ListingQueue& queue, const Listing& listing) {
    return !listing.identified || ::firstHandedOut(queue, listing.id);
}

// What the walk does with each file of the listing, done ahead: the suffix
// rules, the signature rules and the measurement. A file whose opens found
// no descriptor free (or no memory) is left for the walk to measure.
// Each file the walk has not claimed yet; the listing is the walk's to see
// meanwhile. A file whose opens found no descriptor free (or no memory) is
// measured again on the walk.
void measureFiles(Listing& listing, const ListingQueue& queue, DirHandle directory,
                  unsigned char* readBuffer) {
    const Settings& settings = *queue.settings;
    std::string path;
    for (std::size_t index = 0; index < listing.entries.size() && !orphaned(listing); ++index) {
        ListedEntry& entry = listing.entries[index];
        if (entry.type == ENTRY_DIRECTORY) continue;
        const std::string_view name = listedName(listing, index);
        if (!listsMembers(settings) && !passesSuffixLists(name, settings)) continue;
        if (settings.shardCount > 1) {
            // The walk leaves a file of another shard unread, and so do its readers.
            path.assign(listing.path);
            path += name;
            if (!inShard(std::string_view(path).substr(queue.rootLength), settings)) continue;
        }
        std::uint8_t claim = FILE_UNCLAIMED;
        if (!listing.claims[index].compare_exchange_strong(claim, FILE_CLAIMED)) continue;
        try {
            path.assign(listing.path);
            path += name;
            const FileAt file{directory, std::string_view(path).substr(listing.path.size()), path};
            measureCandidate(file, settings, *queue.measuring, readBuffer, entry.selected,
                             entry.measurement);
        } catch (const std::bad_alloc&) {
            entry.selected = true;
            entry.measurement.failure = FAILURE_OUT_OF_MEMORY;
        }
        listing.claims[index].store(FILE_MEASURED);
        if (listing.awaited.load() == static_cast<std::int64_t>(index)) wakeAll(listing.claims[index]);
    }
}

// The entries are there: the walk may take the listing while its files are
// measured.
void publishEntries(Listing& listing) {
    int state = LISTING_READING;
    if (listing.state.compare_exchange_strong(state, LISTING_LISTED)) tellWatcher(listing);
}

// The name of `listing`'s directory in its parent's listing, `parent` its
// parent's path.
std::string_view nameInParent(const ListingQueue& queue, const Listing& listing,
                              std::string_view parent) {
    const std::size_t separator = queue.settings->pathSeparator.size();
    return std::string_view(listing.path).substr(parent.size(), listing.path.size() - parent.size() - separator);
}

// Opens the directory of `listing`: inside `parent` (its parent, which the
// reader holds open), so that nothing above is looked up again, or else by
// its whole path. Either way the one listed is told from its identity.
DirHandle openListed(const ListingQueue& queue, const Listing& listing, DirHandle parent,
                     std::string_view parentPath) {
    if (parent == NO_DIRECTORY) return openDirectory(listing.path);
    return openSubdirectory(parent, nameInParent(queue, listing, parentPath));
}

// Reads the directory of `listing`, hands out its subdirectories and
// measures its files. Leaves it given up when the walk must read it itself.
// With `next`, the first subdirectory is kept back from the queue for this
// reader (*next) and the directory stays open for it: the answer, to be
// closed by the caller. `parent` is closed once the directory is open.
DirHandle readAhead(ListingQueue& queue, Listing& listing, unsigned char* readBuffer,
                    DirHandle parent, std::string_view parentPath, Listing** next) {
    DirHandle directory = NO_DIRECTORY;
    try {
        directory = openListed(queue, listing, parent, parentPath);
    } catch (const std::bad_alloc&) {
        // No memory for the open's own path: the walk reads it, as it would have.
        closeDirectory(parent);
        listing.givenUp = true;
        return NO_DIRECTORY;
    }
    closeDirectory(parent);
    if (directory == NO_DIRECTORY) {
        listing.openFailure = lastFailure();
        // With no descriptor free the walk tries again, as it would have.
        listing.givenUp = listing.openFailure == FAILURE_OUT_OF_HANDLES;
        return NO_DIRECTORY;
    }
    listing.identified = directoryIdentity(directory, listing.id);
    try {
        listing.givenUp = !firstHandedOut(queue, listing) || !readListing(directory, listing);
        if (!listing.givenUp) {
            makeClaims(listing);
            handOutSubdirectories(queue, listing, next);
        }
    } catch (const std::bad_alloc&) {
        listing.givenUp = true;
    }
    // Counted until the listing is freed (freeListing).
    queue.entriesRead.fetch_add(listing.entries.size());
    if (!listing.givenUp) {
        publishEntries(listing);
        // An archive unpacked (--unpack) may take long: a reader that
        // measured the files of a directory one after the other would keep
        // the other workers from them, so the walk hands each one out.
        if (!queue.measuring->unpack) measureFiles(listing, queue, directory, readBuffer);
    }
    if (next && *next) return directory;
    closeDirectory(directory);
    return NO_DIRECTORY;
}

// The reader is done: the walk takes the listing, unless it called it off
// meanwhile, when it is freed here with what it handed out.
void finish(ListingQueue& queue, Listing* listing) {
    for (int reading : {LISTING_READING, LISTING_LISTED}) {
        int state = reading;
        if (listing->state.compare_exchange_strong(state, LISTING_DONE)) {
            tellWatcher(*listing);
            return;
        }
    }
    dropListing(queue, listing);
}

QueuedListing queuedListing(Listing* listing) {
    QueuedListing queued;
    const std::vector<std::uint32_t>& place = listing->place;
    const std::size_t beside = std::min(place.size(), PLACE_LEVELS_BESIDE);
    std::copy(place.begin(), place.begin() + static_cast<std::ptrdiff_t>(beside), queued.placeBeside);
    queued.levels = static_cast<std::uint32_t>(place.size());
    queued.listing = listing;
    return queued;
}

// The heap's order: true when the walk meets `a` after `b` (the places in
// lexicographic order, a place before those below it).
bool metLater(const QueuedListing& a, const QueuedListing& b) {
    const std::size_t beside = std::min<std::size_t>(std::min(a.levels, b.levels), PLACE_LEVELS_BESIDE);
    for (std::size_t level = 0; level < beside; ++level) {
        if (a.placeBeside[level] != b.placeBeside[level]) return b.placeBeside[level] < a.placeBeside[level];
    }
    if (beside < PLACE_LEVELS_BESIDE) return b.levels < a.levels;
    return b.listing->place < a.listing->place;
}

Listing* takeFromQueue(ListingQueue& queue) {
    SpinningHold hold(queue.lock);
    if (queue.waiting.empty()) return nullptr;
    std::pop_heap(queue.waiting.begin(), queue.waiting.end(), metLater);
    Listing* listing = queue.waiting.back().listing;
    queue.waiting.pop_back();
    queue.queued.store(queue.waiting.size());
    return listing;
}

}  // namespace

bool firstHandedOut(ListingQueue& queue, const DirectoryId& id) {
    // Inode numbers come in runs: the low bits share them out evenly.
    HandedOutPart& part = queue.handedOut[(id.inode ^ id.device) % HANDED_OUT_PARTS];
    SpinningHold hold(part.lock);
    return insertDirectory(part.directories, id);
}

Listing* makeListing(ListingQueue& queue) {
    ThreadSpares& mine = threadSpares;
    if (mine.count == 0) {
        SpinningHold hold(queue.spareLock);
        if (queue.spare.capacity() == 0) {
            // Room for every spare there will be, made once, so that keeping
            // one never needs memory.
            queue.spare.reserve(MOST_SPARE_LISTINGS);
        }
        while (mine.count < SPARES_MOVED && !queue.spare.empty()) {
            mine.listings[mine.count++] = queue.spare.back();
            queue.spare.pop_back();
        }
    }
    Listing* listing = nullptr;
    if (mine.count > 0) {
        listing = mine.listings[--mine.count];
    } else {
        listing = new Listing;
    }
    queue.held.fetch_add(1);
    return listing;
}

std::string_view listedName(const Listing& listing, std::size_t index) {
    const std::size_t begin = index == 0 ? 0 : listing.entries[index - 1].nameEnd;
    return std::string_view(listing.names).substr(begin, listing.entries[index].nameEnd - begin);
}

// Most directories hold a few entries with short names: room for that many
// at once spares a listing the allocations of growing step by step.
constexpr std::size_t ENTRIES_AT_ONCE = 16;
constexpr std::size_t NAME_BYTES_AT_ONCE = 256;

bool readListing(DirHandle directory, Listing& listing) {
    listing.entries.reserve(ENTRIES_AT_ONCE);
    listing.names.reserve(NAME_BYTES_AT_ONCE);
    while (listing.entries.size() < MOST_LISTED_ENTRIES) {
        if (nextEntry(directory) == 0) {
            listing.listFailure = lastFailure();
            return true;
        }
        const std::string_view name = entryName(directory);
        if (isDots(name)) continue;
        listing.names += name;
        ListedEntry entry;
        entry.nameEnd = static_cast<std::uint32_t>(listing.names.size());
        entry.type = static_cast<std::uint8_t>(entryType(directory));
        listing.entries.push_back(entry);
    }
    return false;
}

namespace {

// Makes a listing for each subdirectory and queues them all, or none: the
// room in the queue is made before the first goes in. With `kept`, the first
// is not queued but kept there, waiting for its reader as a queued one does.
void queueSubdirectories(ListingQueue& queue, Listing& listing, Listing** kept) {
    std::vector<QueuedListing> handed;
    const std::string_view separator = queue.settings->pathSeparator;
    for (std::size_t index = 0; index < listing.entries.size(); ++index) {
        ListedEntry& entry = listing.entries[index];
        if (entry.type != ENTRY_DIRECTORY) continue;
        const std::string_view name = listedName(listing, index);
        if (listing.path.size() + name.size() + separator.size() > MOST_HANDED_OUT_PATH) continue;
        if (queue.held.load() >= queue.mostHeld) break;
        // Finished until it is queued: if memory runs out before that, it
        // goes with the listing it belongs to.
        Listing* child = makeListing(queue);
        entry.child = child;
        child->place.reserve(listing.place.size() + 1);
        child->place = listing.place;
        child->place.push_back(static_cast<std::uint32_t>(index));
        child->path.reserve(listing.path.size() + name.size() + separator.size());
        child->path = listing.path;
        child->path += name;
        child->path += separator;
        handed.push_back(queuedListing(child));
    }
    if (handed.empty()) return;
    Listing* first = nullptr;
    if (kept) {
        first = handed.front().listing;
        handed.erase(handed.begin());
    }
    if (!handed.empty()) {
        SpinningHold hold(queue.lock);
        queue.waiting.reserve(queue.waiting.size() + handed.size() + (first ? 1 : 0));
        for (const QueuedListing& child : handed) {
            queue.waiting.push_back(child);
            child.listing->state.store(LISTING_QUEUED);
            std::push_heap(queue.waiting.begin(), queue.waiting.end(), metLater);
            queue.queued.store(queue.waiting.size());
        }
    }
    if (first) {
        first->state.store(LISTING_QUEUED);
        *kept = first;
    }
    wakeSleepersFor(*queue.bell, handed.size());
}

}  // namespace

void handOutSubdirectories(ListingQueue& queue, Listing& listing, Listing** kept) {
    if (!queue.settings->recursive) return;
    try {
        queueSubdirectories(queue, listing, kept);
    } catch (const std::bad_alloc&) {
        if (kept) *kept = nullptr;
        // No reader has seen the listings made for it so far, and nothing
        // else would free them: they go now, and the memory running out goes
        // on to whoever handles it.
        for (ListedEntry& entry : listing.entries) {
            if (entry.child) freeListing(queue, std::exchange(entry.child, nullptr));
        }
        throw;
    }
}

namespace {

bool withinBounds(const ListingQueue& queue) {
    return queue.read.load() < queue.mostRead && queue.entriesRead.load() < MOST_ENTRIES_READ;
}

}  // namespace

bool mayReadListing(const ListingQueue& queue) {
    return queue.queued.load() > 0 && !queue.paused.load() &&
           (withinBounds(queue) || queue.walkWaits.load());
}

namespace {

// The reader counts itself before it looks at `paused`, as the walk pauses
// the readers before it looks at the count (quietReaders): so either the
// walk waits for this reader, or the reader sees the pause and takes
// nothing, and no reader slips in to take the descriptor the walk freed.
bool enterReading(ListingQueue& queue) {
    queue.reading.fetch_add(1);
    if (mayReadListing(queue)) return true;
    leaveReading(queue);
    return false;
}

}  // namespace

namespace {

// Whether the reader that just read a directory goes on with its first
// subdirectory at once, opened in the directory it holds open: as a reader
// taking a listing from the queue would, and only while the walk waits for
// no file of the workers.
bool goesOn(const ListingQueue& queue) {
    return !queue.paused.load() && !queue.walkWaitsForJob.load() &&
           (withinBounds(queue) || queue.walkWaits.load());
}

// A listing kept back from the queue that its reader does not read after
// all goes into the queue as the others did; with no memory for that, it is
// given up, and the walk reads the directory itself.
void queueKept(ListingQueue& queue, Listing* listing) {
    try {
        {
            SpinningHold hold(queue.lock);
            queue.waiting.push_back(queuedListing(listing));
            std::push_heap(queue.waiting.begin(), queue.waiting.end(), metLater);
            queue.queued.store(queue.waiting.size());
        }
        wakeSleepersFor(*queue.bell, 1);
        return;
    } catch (const std::bad_alloc&) {
    }
    int state = LISTING_QUEUED;
    if (!listing->state.compare_exchange_strong(state, LISTING_READING)) {
        freeListing(queue, listing);  // called off meanwhile
        return;
    }
    listing->givenUp = true;
    finish(queue, listing);
}

}  // namespace

bool readQueuedListing(ListingQueue& queue, unsigned char* readBuffer) {
    if (!mayReadListing(queue) || !enterReading(queue)) return false;
    Listing* listing = takeFromQueue(queue);
    if (!listing) {
        leaveReading(queue);
        return false;
    }
    // Down the first subdirectory of each directory read, while the reader
    // may: the one the walk meets next in the part of the tree it is in.
    DirHandle parent = NO_DIRECTORY;
    std::string parentPath;
    for (;;) {
        int state = LISTING_QUEUED;
        if (!listing->state.compare_exchange_strong(state, LISTING_READING)) {
            closeDirectory(parent);
            freeListing(queue, listing);  // called off while it waited
            leaveReading(queue);
            return true;
        }
        tellWatcher(*listing);
        listing->read = true;
        queue.read.fetch_add(1);
        Listing* next = nullptr;
        const DirHandle directory = readAhead(queue, *listing, readBuffer, parent, parentPath, &next);
        if (!next) {
            leaveReading(queue);
            finish(queue, listing);
            return true;
        }
        try {
            parentPath = listing->path;
        } catch (const std::bad_alloc&) {
            parentPath.clear();
        }
        const bool opensInParent = parentPath.size() == listing->path.size();
        finish(queue, listing);
        listing = next;
        if (!goesOn(queue)) {
            closeDirectory(directory);
            queueKept(queue, listing);
            leaveReading(queue);
            return true;
        }
        parent = opensInParent ? directory : NO_DIRECTORY;
        if (!opensInParent) closeDirectory(directory);
    }
}

namespace {

// Whether the walk, meeting a listing still queued, waits for a reader
// rather than reading the directory itself: a reader reads it and measures
// its files while the walk shows what came before, where the walk on its
// own would read every directory it meets first, one after the other, with
// the readers always one step behind it. Only while readers run and may
// take it now; otherwise the walk reads it, as it would have.
bool waitsForReader(const ListingQueue& queue) {
    return queue.readers.load() > 0 && queue.queued.load() > 0 && !queue.paused.load() &&
           withinBounds(queue);
}

// The walk's wait for the reader to take `listing`: one is woken, in case
// all sleep, and the bounds no longer keep readers from it.
void waitForReader(ListingQueue& queue, Listing& listing) {
    queue.walkWaits.store(true);
    wakeSleepersFor(*queue.bell, 1);
    waitWhileIn(listing, LISTING_QUEUED);
    queue.walkWaits.store(false);
}

}  // namespace

Listing* takeListing(ListingQueue& queue, Listing* listing) {
    if (!listing) return nullptr;
    if (listing->state.load() == LISTING_QUEUED && waitsForReader(queue)) {
        waitForReader(queue, *listing);
    }
    int state = LISTING_QUEUED;
    if (listing->state.compare_exchange_strong(state, LISTING_CANCELLED)) return nullptr;
    waitWhileIn(*listing, LISTING_READING);
    // `givenUp` is set before the reader lets the listing go.
    if (listing->givenUp) {
        dropListing(queue, listing);
        return nullptr;
    }
    return listing;
}

bool measuredAhead(const Listing& listing, std::size_t index) {
    return !listing.hasClaims || (listing.claims[index].load(std::memory_order_acquire) == FILE_MEASURED &&
                               !leftUndone(listing.entries[index].measurement.failure));
}

bool beingMeasuredAhead(const Listing& listing, std::size_t index) {
    return listing.hasClaims && listing.claims[index].load(std::memory_order_acquire) == FILE_CLAIMED;
}

bool claimMeasured(Listing& listing, std::size_t index) {
    if (!listing.hasClaims) return false;
    std::atomic<std::uint8_t>& claim = listing.claims[index];
    // Mostly measured already: a look costs less than a claim.
    std::uint8_t seen = claim.load(std::memory_order_acquire);
    if (seen == FILE_UNCLAIMED && listing.walkClaims && claim.compare_exchange_strong(seen, FILE_CLAIMED)) {
        return false;
    }
    if (seen != FILE_MEASURED) {
        // Told before the next look, so that the reader, which stores before
        // it looks at `awaited`, either sees it or has stored what the look
        // finds (both in one order: sequentially consistent). The reader,
        // which the walk holds the listing for, reaches every file the walk
        // leaves to it.
        listing.awaited.store(static_cast<std::int64_t>(index));
        while ((seen = claim.load()) != FILE_MEASURED) {
            waitWhileEqual(claim, seen, std::memory_order_acquire);
        }
        listing.awaited.store(-1);
    }
    return !leftUndone(listing.entries[index].measurement.failure);
}

void dropListing(ListingQueue& queue, Listing* listing) {
    // Its reader may still be on its way out.
    for (int state; (state = listing->state.load()) == LISTING_READING || state == LISTING_LISTED;) {
        waitWhileIn(*listing, state);
    }
    for (ListedEntry& entry : listing->entries) {
        if (entry.child) callOff(queue, entry.child);
    }
    freeListing(queue, listing);
}

void clearListingQueue(ListingQueue& queue) {
    while (Listing* listing = takeFromQueue(queue)) {
        int state = LISTING_QUEUED;
        if (listing->state.compare_exchange_strong(state, LISTING_DONE)) {
            dropListing(queue, listing);
        } else {
            freeListing(queue, listing);
        }
    }
    releaseThreadSpares();
    std::lock_guard<std::mutex> hold(queue.spareLock);
    for (Listing* listing : queue.spare) delete listing;
    queue.spare.clear();
}

void releaseThreadSpares() {
    ThreadSpares& mine = threadSpares;
    while (mine.count > 0) delete mine.listings[--mine.count];
}
