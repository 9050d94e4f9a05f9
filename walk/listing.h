// Directories listed ahead of the walk: any thread may read a directory the
// walk has yet to reach, with the files in it measured, into a listing; the
// walk takes the listing whole, once it is finished, at the place where it
// meets the directory, so what it shows keeps the order of a walk that reads
// every directory itself. A directory whose listing is not ready to take
// (never read ahead, given up, or not yet begun) the walk reads itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "density/density.h"
#include "host/directories.h"
#include "walk/directory_set.h"
#include "walk/worker_bell.h"
#include "settings/measurement.h"
#include "settings/settings.h"

struct Listing;

// One entry of a listing, in the order the directory delivered it.
struct ListedEntry {
    std::uint32_t nameEnd = 0;  // where its name ends in the listing's `names`
    std::uint8_t type = ENTRY_NONE;
    // A file measured ahead (suffix and signature rules applied): `selected`
    // and `measurement` are what measuring it on the walk gives. Valid once
    // the listing's claim of the entry says FILE_MEASURED.
    bool selected = false;
    // A subdirectory's own listing, read ahead in turn; null when it was not
    // handed out (too deep, too many listings held).
    Listing* child = nullptr;
    Measurement measurement;
};

enum ListingState : int {
    LISTING_QUEUED,     // waiting for a reader
    LISTING_READING,    // a reader is reading the directory
    LISTING_LISTED,     // its entries are there; the reader measures its files
    LISTING_DONE,       // finished: the walk's alone
    LISTING_CANCELLED,  // the walk no longer wants it: whoever takes it from the queue frees it
    LISTING_ORPHANED,   // the walk no longer wants it while it is read: its reader frees it
};

struct Listing {
    std::string path;  // the directory's whole path, ending in the separator
    // Where the walk meets it: the index of each entry on the way from the
    // root. Readers take the listing the walk meets first.
    std::vector<std::uint32_t> place;
    std::atomic<int> state{LISTING_QUEUED};
    // Set by the walk before it waits for `state` to change, so that the
    // reader wakes it only then: a wake-up per listing would cost the reader
    // a system call for each directory.
    std::atomic<bool> watched{false};
    // The reader left the directory to the walk: too wide to hold, already
    // handed out under another path, no descriptor or memory to be had.
    bool givenUp = false;
    bool read = false;  // a reader read it: it counts in the queue's `read`
    int openFailure = 0;  // the directory could not be opened (a reason of host/failure.h)
    bool identified = false;
    DirectoryId id{};
    std::string names;
    std::vector<ListedEntry> entries;
    int listFailure = 0;  // how the listing ended, FAILURE_NONE when it really ended
    // Per entry, who measures the file: the reader and the walk each claim
    // an entry before they measure it, so that the walk never waits for
    // more than the file the reader is on. Null for the walk's own listings.
    // Null for the walk's own listings (`hasClaims` false); kept, with room for
    // `claimsMade`, when the listing is made again from a spare one.
    std::unique_ptr<std::atomic<std::uint8_t>[]> claims;
    std::size_t claimsMade = 0;
    bool hasClaims = false;
    // The entry the walk waits for, so that the reader wakes it; -1: none.
    std::atomic<std::int64_t> awaited{-1};
    // The walk's alone: false while it cannot open the files of the listing
    // in their directory itself; claimMeasured then waits for the reader.
    bool walkClaims = true;
};

// A listing in the readers' queue, with the first levels of its place beside
// it: the heap is ordered under the queue's lock, and comparing places held
// apart from the heap would cost a cache miss or two at each of its levels.
constexpr std::size_t PLACE_LEVELS_BESIDE = 6;
struct QueuedListing {
    std::uint32_t placeBeside[PLACE_LEVELS_BESIDE] = {};
    std::uint32_t levels = 0;  // of the whole place
    Listing* listing = nullptr;
};

enum FileClaim : std::uint8_t {
    FILE_UNCLAIMED,
    FILE_CLAIMED,   // being measured ahead
    FILE_MEASURED,  // measured ahead: its entry holds the outcome
};

constexpr std::size_t HANDED_OUT_PARTS = 16;
struct HandedOutPart {
    std::mutex lock;
    DirectorySet directories;
};

// The listings handed out and not yet freed, and the readers' queue of them.
struct ListingQueue {
    const Settings* settings = nullptr;
    const MeasureOptions* measuring = nullptr;
    // The length of the root's path, before the part of a path that gives a
    // file its shard (walk/selection.h).
    std::size_t rootLength = 0;
    // Listings alive at most: one not yet read holds only its path.
    std::size_t mostHeld = 0;
    std::atomic<std::size_t> held{0};
    // Listings read (or being read) and not yet freed, at most: each holds
    // at most MOST_LISTED_ENTRIES. Readers take the listings the walk meets
    // first, so these are the next ones it needs.
    std::size_t mostRead = 0;
    std::atomic<std::size_t> read{0};
    // Their entries, at most MOST_ENTRIES_READ.
    std::atomic<std::size_t> entriesRead{0};
    // While set, readers take no listing from the queue: the walk needs
    // every descriptor it can have.
    std::atomic<bool> paused{false};
    std::atomic<int> reading{0};
    // Workers started, which read listings: the walk waits for a reader only
    // when there is one.
    std::atomic<int> readers{0};
    // Set while the walk waits for the listing it meets to be read: readers
    // then take it whatever the bounds on listings read (the walk meets
    // listings in the order readers take them, so it is the next one), and
    // may go beyond them by one each.
    std::atomic<bool> walkWaits{false};
    // Set while the walk waits for a file that a worker measures: a reader
    // then goes back to its files after each listing.
    std::atomic<bool> walkWaitsForJob{false};
    // Called on the walking thread once it queued listings of its own, so
    // that readers start for them even while the walk goes through
    // directories without files, which hand nothing else out.
    void (*callReaders)(void* context) = nullptr;
    void* callReadersContext = nullptr;
    std::mutex lock;
    std::vector<QueuedListing> waiting;  // a heap: the listing the walk meets first on top
    std::atomic<std::size_t> queued{0};  // waiting.size(), to be read without the lock
    // Directories handed to a reader, so that a loop of links is read once;
    // in parts by identity, each under a lock of its own, apart from the
    // queue's: every reader takes one once a listing, and an insertion into
    // a large set costs a cache miss or two, which one lock would make the
    // readers take one after the other.
    HandedOutPart handedOut[HANDED_OUT_PARTS];
    // Rung after listings were queued or room was made for more: the
    // readers may sleep on it.
    WorkerBell* bell = nullptr;
    // Listings freed, made again for the next directories: the walk frees
    // what the readers made, and memory given back by another thread than
    // the one that took it costs both a lock of the C library's pool.
    std::mutex spareLock;
    std::vector<Listing*> spare;
};

// Records `id` as handed out: true when it was not yet. Throws std::bad_alloc
// when memory runs out.
bool firstHandedOut(ListingQueue& queue, const DirectoryId& id);

// Spare listings kept at most.
constexpr std::size_t MOST_SPARE_LISTINGS = 4096;

// A new listing, empty (state LISTING_DONE), counted as held: a spare one
// when there is one. Throws std::bad_alloc when memory runs out.
Listing* makeListing(ListingQueue& queue);

// A directory with more entries than this is read by the walk as it goes.
constexpr std::size_t MOST_LISTED_ENTRIES = 1024;
// Entries of the listings read ahead, at most (about 80 bytes each and their
// names): past it readers wait for the walk to take some.
constexpr std::size_t MOST_ENTRIES_READ = 131072;
// A path longer than this is not handed out: reaching the directory by its
// whole path would cost each reader a look-up per level.
constexpr std::size_t MOST_HANDED_OUT_PATH = 1024;

// The name of the entry `index` of `listing`.
std::string_view listedName(const Listing& listing, std::size_t index);

// Reads the open `directory` into `listing` (not its identity), "." and ".."
// left out: false when it is full (MOST_LISTED_ENTRIES) before the directory
// ended, and `directory` stands at the entry after the last it holds.
// Throws std::bad_alloc when memory runs out.
bool readListing(DirHandle directory, Listing& listing);

// Hands out a listing for each subdirectory of `listing` while the queue has
// room (recursive walks only). With `kept`, the first one made is not queued
// but left in *kept for the caller to read, in state LISTING_QUEUED.
void handOutSubdirectories(ListingQueue& queue, Listing& listing, Listing** kept = nullptr);

// Whether a reader may take a listing now: one waits, the readers are not
// paused, and there is room for one more read (listings and entries).
bool mayReadListing(const ListingQueue& queue);

// A reader's turn: takes the listing the walk meets first, reads it (and
// measures its files, each with `readBuffer`), then maybe its first
// subdirectory and so on down, and answers true; false when none waits.
bool readQueuedListing(ListingQueue& queue, unsigned char* readBuffer);

// The walk meets the directory of `listing`: answers it listed, the walk's
// own (its files may still be measured ahead), or null when the walk must read the directory itself (the listing was
// not begun, and is called off, or was given up and is freed). Waits while a
// reader has it.
Listing* takeListing(ListingQueue& queue, Listing* listing);

// Whether the file `index` of `listing` was measured ahead with an outcome
// to show (not one left undone for want of a descriptor or of memory); true
// for a listing of the walk's own, whose files nobody measures ahead.
bool measuredAhead(const Listing& listing, std::size_t index);

// Whether the file `index` of a listing read ahead is being measured by its
// reader (or was, a moment ago): the walk then waits for the reader, and
// needs no descriptor of the directory to claim the file itself.
bool beingMeasuredAhead(const Listing& listing, std::size_t index);

// The walk meets the file `index` of a listing read ahead: true when it was
// measured ahead (waiting while that is under way, and, unless
// `walkClaims`, until the reader has measured it), false when the walk is to
// measure it (it is then the walk's).
bool claimMeasured(Listing& listing, std::size_t index);

// Frees a listing of the walk's once its reader is done with it, and calls
// off the listings of its subdirectories.
void dropListing(ListingQueue& queue, Listing* listing);

// Frees the listings still queued once no reader runs.
void clearListingQueue(ListingQueue& queue);
// Frees the spare listings the calling thread keeps; each thread that made or
// freed listings calls it before it ends (clearListingQueue does for its own).
void releaseThreadSpares();
