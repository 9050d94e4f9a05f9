// The depth-first walk over a directory target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "density/file_at.h"
#include "host/directories.h"
#include "settings/settings.h"
#include "walk/listing.h"

// An entry read ahead of the walk: where its name ends in the frame's
// `aheadNames`, and its type.
struct AheadEntry {
    std::size_t nameEnd;
    int type;
};

// One directory of the current descent. Its path is the stack's path text up
// to `pathEnd` (ending in the separator); its own part begins where its
// parent's path ends.
struct DirFrame {
    DirHandle handle = NO_DIRECTORY;  // NO_DIRECTORY while its descriptor is given back
    std::size_t pathEnd = 0;
    DirectoryId id{};       // to know the directory again when it is reopened
    bool identified = false;
    // Once the descriptor had to be given back, the entries that were still
    // to come are delivered from here, in their order.
    bool readAhead = false;
    std::string aheadNames;
    std::vector<AheadEntry> ahead;
    std::size_t nextAhead = 0;
    int aheadFailure = 0;  // how the listing ended while it was read ahead
    // A directory read whole ahead, by a reader or by the walk itself: its
    // entries come from `listing` first. `listingPartial`: the directory had
    // more entries than a listing holds, and the rest come from `handle`.
    Listing* listing = nullptr;
    std::size_t nextListed = 0;
    bool listingPartial = false;
    // Entries met so far, "." and ".." left out: the place of the current
    // one, as listings read ahead are ordered by.
    std::size_t entriesMet = 0;
};


// The walk's state: the open directories of the current descent (the root
// first, the last is the top), the one path text that they share, and every
// directory walked so far.
struct DirStack {
    std::vector<DirFrame> frames;
    std::string path;
    std::unordered_set<DirectoryId, DirectoryIdHasher> visited;
    // A subdirectory whose open found no descriptor free: opened again by the
    // next nextStep, and given up as a PROBLEM when `noRoom` says that none
    // could be freed.
    bool childWaiting = false;
    std::string waitingChild;
    bool noRoom = false;
    // With `closeLater`, finished directories are not closed but collected
    // in `finished`, for whoever still measures files in them.
    bool closeLater = false;
    std::vector<DirHandle> finished;
    // With `listings`, directories are read whole as the walk enters them and
    // their subdirectories handed out to be read ahead; a directory read
    // ahead is taken from its listing. Null: every directory is read as the
    // walk goes.
    ListingQueue* listings = nullptr;
    // The file of the last FILE step in its frame's listing: null when it
    // came from none.
    Listing* lastListing = nullptr;
    std::size_t lastIndex = 0;
};

// What nextStep found.
enum class WalkStep {
    FILE,        // a file candidate, in walk order
    PROBLEM,     // a directory that cannot be opened or read to its end
    NEEDS_ROOM,  // no descriptor is free for the next directory: free one, or set noRoom
    END,         // every directory has been read to its end and closed
};

// `target` + separator with every doubled separator folded in one pass from
// the left: "a//" gives "a/", "a///" gives "a//".
std::string rootPathOf(std::string_view target, std::string_view separator);

// Opens the root of `settings.target` and puts it on the empty stack (the
// stack's `listings` kept). False when it cannot be opened, with the reason
// in `failure` and the root's path in `stack.path`: nothing is walked.
bool startWalk(DirStack& stack, const Settings& settings, int& failure);

// Goes on to the next file candidate: depth-first, pre-order, entries in the
// order the directory delivers them, "." and ".." skipped, subdirectories
// entered only with `settings.recursive`. Each directory is walked at most
// once: an entry that leads to a directory already walked or being walked is
// skipped silently. A PROBLEM is the directory `file.path` that could not be
// opened or whose listing ended early, and the reason in `problem` (a reason
// of host/failure.h), at the place of the walk where it was met. `file`
// stays valid until the next call that changes the stack.
WalkStep nextStep(DirStack& stack, const Settings& settings, FileAt& file, int& problem);

// Gives back the descriptor of the directory nearest the root that holds one
// (never the top's, nor `keep`): its remaining entries are read into memory
// first, and it is reached again when the walk comes back to it. Answers the
// handle given back (no longer open), NO_DIRECTORY when there was none.
DirHandle releaseAncestor(DirStack& stack, DirHandle keep);
