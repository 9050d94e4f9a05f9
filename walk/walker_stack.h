// The walk's own state: the open directories of the current descent and
// the one path text they share. Only walk/walker.cc sees it; everything else
// holds a Walk and goes through walk/walker.h.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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
    // Entered from a listing read ahead, with no descriptor of the walk's:
    // opened only once the walk needs one (openListedFrame), relative to its
    // parent. `unreachable`: the directory at its name is no longer the one
    // listed (or cannot be opened), so nothing more is opened in it.
    bool unopened = false;
    bool unreachable = false;
    // Entries met so far, "." and ".." left out: the place of the current
    // one, as listings read ahead are ordered by.
    std::size_t entriesMet = 0;
    // A file of it was handed out located in `handle`: the descriptor may
    // still be needed for it once the directory is done (Walk::finished).
    bool filesHandedOut = false;
};


// The walk's state: the open directories of the current descent (the root
// first, the last is the top), the one path text that they share, and every
// directory walked so far.
struct Walk {
    const Settings* settings = nullptr;
    std::vector<DirFrame> frames;
    std::string path;
    DirectorySet visited;
    // Directories entered from listings read ahead and not yet in `visited`.
    // A reader hands a directory out once (ListingQueue::handedOut), so no two
    // listings entered are one directory: one entered needs looking up only
    // among those the walk opened itself, and the walk records it in this
    // array, which costs no cache miss, until it opens one itself, which must
    // be looked up among them all.
    std::vector<DirectoryId> enteredListed;
    // A subdirectory whose open found no descriptor free: opened again by the
    // next nextStep, and given up as a PROBLEM when `noRoom` says that none
    // could be freed.
    bool childWaiting = false;
    std::string waitingChild;
    bool noRoom = false;
    // Finished directories are not closed but collected in `finished`, for
    // whoever still measures files in them.
    std::vector<DirHandle> finished;
    // With `listings`, directories are read whole as the walk enters them and
    // their subdirectories handed out to be read ahead; a directory read
    // ahead is taken from its listing. Null: every directory is read as the
    // walk goes.
    ListingQueue* listings = nullptr;
    // The frames below this one gave their descriptors back as the descent
    // grew deeper than MOST_HELD_IN_DESCENT.
    std::size_t releasedBelow = 0;
};

// Descriptors the current descent holds at most: deeper, the frames nearest
// the root give theirs back (their entries read ahead) and are reached again
// through ".." on the way back. A process's table of descriptors grows in
// doublings, and with other threads alive each growth waits for them all.
constexpr std::size_t MOST_HELD_IN_DESCENT = 128;
