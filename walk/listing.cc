#include "walk/listing.h"

#include <algorithm>

#include <new>

#include "host/failure.h"
#include "walk/atomic_wait.h"
#include "walk/candidate.h"
#include "walk/selection.h"

namespace {

void freeListing(ListingQueue& queue, Listing* listing) {
    const bool read = listing->read;
    const std::size_t entries = listing->entries.size();
    delete listing;
    queue.held.fetch_sub(1);
    if (!read) return;
    // A reader may wait for room to read the next one.
    const bool wasFull = queue.entriesRead.fetch_sub(entries) >= MOST_ENTRIES_READ;
    if (queue.read.fetch_sub(1) == queue.mostRead || wasFull) wakeSleepers(*queue.bell);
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

void leaveReading(ListingQueue& queue) {
    queue.reading.fetch_sub(1);
    wakeAll(queue.reading);
}

bool orphaned(const Listing& listing) { return listing.state.load() == LISTING_ORPHANED; }

// A listing is handed out once per directory, so that a loop of links, or
// the same directory under two names, is read once ahead of the walk.
bool firstHandedOut(ListingQueue& queue, const Listing& listing) {
    if (!listing.identified) return true;
    std::lock_guard<std::mutex> hold(queue.lock);
    return insertDirectory(queue.handedOut, listing.id);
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
        if (!settings.members && !passesSuffixLists(name, settings)) continue;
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
    if (listing.state.compare_exchange_strong(state, LISTING_LISTED)) wakeAll(listing.state);
}

// Reads the directory of `listing`, hands out its subdirectories and
// measures its files. Leaves it given up when the walk must read it itself.
void readAhead(ListingQueue& queue, Listing& listing, unsigned char* readBuffer) {
    DirHandle directory = NO_DIRECTORY;
    try {
        directory = openDirectory(listing.path);
    } catch (const std::bad_alloc&) {
        // No memory for the open's own path: the walk reads it, as it would have.
        listing.givenUp = true;
        return;
    }
    if (directory == NO_DIRECTORY) {
        listing.openFailure = lastFailure();
        // With no descriptor free the walk tries again, as it would have.
        listing.givenUp = listing.openFailure == FAILURE_OUT_OF_HANDLES;
        return;
    }
    listing.identified = directoryIdentity(directory, listing.id);
    try {
        listing.givenUp = !firstHandedOut(queue, listing) || !readListing(directory, listing);
        if (!listing.givenUp) {
            listing.claims.reset(new std::atomic<std::uint8_t>[listing.entries.size()]());
            handOutSubdirectories(queue, listing);
        }
    } catch (const std::bad_alloc&) {
        listing.givenUp = true;
    }
    // Counted until the listing is freed (freeListing).
    queue.entriesRead.fetch_add(listing.entries.size());
    if (!listing.givenUp) {
        publishEntries(listing);
        measureFiles(listing, queue, directory, readBuffer);
    }
    closeDirectory(directory);
}

// The reader is done: the walk takes the listing, unless it called it off
// meanwhile, when it is freed here with what it handed out.
void finish(ListingQueue& queue, Listing* listing) {
    for (int reading : {LISTING_READING, LISTING_LISTED}) {
        int state = reading;
        if (listing->state.compare_exchange_strong(state, LISTING_DONE)) {
            wakeAll(listing->state);
            return;
        }
    }
    dropListing(queue, listing);
}

// The heap's order: true when the walk meets `a` after `b`.
bool metLater(const Listing* a, const Listing* b) { return b->place < a->place; }

Listing* takeFromQueue(ListingQueue& queue) {
    std::lock_guard<std::mutex> hold(queue.lock);
    if (queue.waiting.empty()) return nullptr;
    std::pop_heap(queue.waiting.begin(), queue.waiting.end(), metLater);
    Listing* listing = queue.waiting.back();
    queue.waiting.pop_back();
    queue.queued.store(queue.waiting.size());
    return listing;
}

}  // namespace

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

void handOutSubdirectories(ListingQueue& queue, Listing& listing) {
    if (!queue.settings->recursive) return;
    std::vector<Listing*> handed;
    const std::string_view separator = queue.settings->pathSeparator;
    for (std::size_t index = 0; index < listing.entries.size(); ++index) {
        ListedEntry& entry = listing.entries[index];
        if (entry.type != ENTRY_DIRECTORY) continue;
        const std::string_view name = listedName(listing, index);
        if (listing.path.size() + name.size() + separator.size() > MOST_HANDED_OUT_PATH) continue;
        if (queue.held.load() >= queue.mostHeld) break;
        // Finished until it is queued: if memory runs out before that, it
        // goes with the listing it belongs to.
        Listing* child = new Listing;
        child->state.store(LISTING_DONE);
        queue.held.fetch_add(1);
        entry.child = child;
        child->place.reserve(listing.place.size() + 1);
        child->place = listing.place;
        child->place.push_back(static_cast<std::uint32_t>(index));
        child->path.reserve(listing.path.size() + name.size() + separator.size());
        child->path = listing.path;
        child->path += name;
        child->path += separator;
        handed.push_back(child);
    }
    if (handed.empty()) return;
    {
        std::lock_guard<std::mutex> hold(queue.lock);
        for (Listing* child : handed) {
            queue.waiting.push_back(child);
            child->state.store(LISTING_QUEUED);
            std::push_heap(queue.waiting.begin(), queue.waiting.end(), metLater);
            queue.queued.store(queue.waiting.size());
        }
    }
    wakeSleepers(*queue.bell);
}

bool mayReadListing(const ListingQueue& queue) {
    return queue.queued.load() > 0 && !queue.paused.load() && queue.read.load() < queue.mostRead &&
           queue.entriesRead.load() < MOST_ENTRIES_READ;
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

bool readQueuedListing(ListingQueue& queue, unsigned char* readBuffer) {
    if (!mayReadListing(queue) || !enterReading(queue)) return false;
    Listing* listing = takeFromQueue(queue);
    if (!listing) {
        leaveReading(queue);
        return false;
    }
    int state = LISTING_QUEUED;
    if (!listing->state.compare_exchange_strong(state, LISTING_READING)) {
        freeListing(queue, listing);  // called off while it waited
        leaveReading(queue);
        return true;
    }
    listing->read = true;
    queue.read.fetch_add(1);
    readAhead(queue, *listing, readBuffer);
    leaveReading(queue);
    finish(queue, listing);
    return true;
}

Listing* takeListing(ListingQueue& queue, Listing* listing) {
    if (!listing) return nullptr;
    int state = LISTING_QUEUED;
    if (listing->state.compare_exchange_strong(state, LISTING_CANCELLED)) return nullptr;
    waitWhileEqual(listing->state, static_cast<int>(LISTING_READING), std::memory_order_acquire);
    // `givenUp` is set before the reader lets the listing go.
    if (listing->givenUp) {
        dropListing(queue, listing);
        return nullptr;
    }
    return listing;
}

bool measuredAhead(const Listing& listing, std::size_t index) {
    return !listing.claims || (listing.claims[index].load(std::memory_order_acquire) == FILE_MEASURED &&
                               !leftUndone(listing.entries[index].measurement.failure));
}

bool claimMeasured(Listing& listing, std::size_t index) {
    if (!listing.claims) return false;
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
        waitWhileEqual(listing->state, state);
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
}
