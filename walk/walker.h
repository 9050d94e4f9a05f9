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
#include "report/results.h"
#include "settings/settings.h"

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
};

struct DirectoryIdHash {
    std::size_t operator()(const DirectoryId& id) const {
        return std::hash<std::uint64_t>{}(id.inode * 31 + id.device);
    }
};

// The walk's state: the open directories of the current descent (the root
// first, the last is the top), the one path text that they share, and every
// directory walked so far.
struct DirStack {
    std::vector<DirFrame> frames;
    std::string path;
    std::unordered_set<DirectoryId, DirectoryIdHash> visited;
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

// Opens the root of `settings.target` and puts it on the empty stack. False
// when it cannot be opened: that is reported, and there is nothing to walk.
bool startWalk(DirStack& stack, const Settings& settings);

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

// Walks `settings.target` on this thread and hands every file candidate to
// selectEntry, in walk order, and reports every PROBLEM where it is met.
void walkDirectory(const Settings& settings, DirStack& stack, ResultList& results,
                   unsigned char* readBuffer);
