// The depth-first walk over a directory target. The walk prints nothing: it
// hands out files and problems as values, and keeps its descriptors to
// itself (it gives one back when asked to make room).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "density/file_at.h"
#include "host/directories.h"
#include "settings/settings.h"
#include "walk/listing.h"

// A walk under way: opaque.
struct Walk;

// What nextStep found.
enum class WalkStep {
    FILE,        // a file candidate, in walk order
    PROBLEM,     // a directory that cannot be opened or read to its end
    NEEDS_ROOM,  // no descriptor is free for the next directory: make room
    END,         // every directory has been read to its end
};

// A file candidate, or the directory of a PROBLEM.
struct WalkedFile {
    FileAt file;
    // The file in its directory's listing, when the directory was read whole
    // (and maybe its files measured ahead): entry `index` of `listing`.
    Listing* listing = nullptr;
    std::size_t index = 0;
};

// `target` + separator with every doubled separator folded in one pass from
// the left: "a//" gives "a/", "a///" gives "a//".
std::string rootPathOf(std::string_view target, std::string_view separator);

// Opens the root of `settings.target` (which must outlive the walk). With
// `listings`, directories are read whole as the walk enters them and their
// subdirectories handed out to be read ahead (walk/listing.h). Null when the
// root cannot be opened: the reason is in `failure`, the root's path in
// `rootPath`.
Walk* startWalk(const Settings& settings, ListingQueue* listings, int& failure,
                std::string& rootPath);

// Closes what the walk still holds and frees it.
void endWalk(Walk* walk);

// Goes on to the next file candidate: depth-first, pre-order, entries in the
// order the directory delivers them, "." and ".." skipped, subdirectories
// entered only with `settings.recursive`. Each directory is walked at most
// once: an entry that leads to a directory already walked or being walked is
// skipped silently. A PROBLEM is the directory `walked.file.path` that could
// not be opened or whose listing ended early, and the reason in `problem` (a
// reason of host/failure.h), at the place of the walk where it was met.
// `walked` stays valid until the next call that changes the walk.
WalkStep nextStep(Walk& walk, WalkedFile& walked, int& problem);

// Directories the walk has finished since the last call, still open for the
// files in them that are being measured: the caller closes them.
void takeFinishedDirectories(Walk& walk, std::vector<DirHandle>& finished);

// Gives back the descriptor of the directory nearest the root that holds one
// (never the top's, nor `keep`): its remaining entries are read into memory
// first, and it is reached again when the walk comes back to it. Answers the
// handle given back (no longer open), NO_DIRECTORY when there was none.
DirHandle releaseAncestor(Walk& walk, DirHandle keep);

// After NEEDS_ROOM, once nothing else holds a descriptor: an ancestor gives
// its own back, or, with none to give, the next step tells the directory
// that could not be opened as a PROBLEM.
void makeRoomInWalk(Walk& walk);
