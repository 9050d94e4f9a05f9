#include "walk/walker.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "host/failure.h"
#include "walk/walker_stack.h"

namespace {

struct Entry {
    std::string_view name;
    int type = ENTRY_NONE;
    ListedEntry* listed = nullptr;  // the entry in the frame's listing
};

// False at the end of the frame's entries; then `failure` tells whether the
// listing ended early (a reason of host/failure.h) or really ended.
bool nextEntryOf(DirFrame& frame, Entry& entry, int& failure) {
    failure = FAILURE_NONE;
    entry.listed = nullptr;
    if (frame.listing) {
        Listing& listing = *frame.listing;
        if (frame.nextListed < listing.entries.size()) {
            const std::size_t index = frame.nextListed++;
            entry.listed = &listing.entries[index];
            entry.name = listedName(listing, index);
            entry.type = entry.listed->type;
            return true;
        }
        if (!frame.listingPartial) {
            failure = listing.listFailure;
            return false;
        }
    }
    if (frame.readAhead) {
        if (frame.nextAhead == frame.ahead.size()) {
            failure = frame.aheadFailure;
            return false;
        }
        const std::size_t begin = frame.nextAhead == 0 ? 0 : frame.ahead[frame.nextAhead - 1].nameEnd;
        const AheadEntry& next = frame.ahead[frame.nextAhead++];
        entry.name = std::string_view(frame.aheadNames).substr(begin, next.nameEnd - begin);
        entry.type = next.type;
        return true;
    }
    if (nextEntry(frame.handle) == 0) {
        failure = lastFailure();
        return false;
    }
    entry.name = entryName(frame.handle);
    entry.type = ENTRY_NONE;  // asked only when needed: it may cost a look-up
    return true;
}

int typeOf(const DirFrame& frame, const Entry& entry) {
    return frame.readAhead || entry.listed ? entry.type : entryType(frame.handle);
}

// Whether the frame still has entries to deliver from memory: read ahead
// when it gave its descriptor back, or in its listing.
bool hasEntriesLeft(const DirFrame& frame) {
    if (frame.readAhead) return frame.nextAhead < frame.ahead.size();
    return frame.listing && frame.nextListed < frame.listing->entries.size();
}

// Reads what is left of the frame's enumeration into the frame; a listing
// that fails is told when the walk reaches that point.
void readAheadOf(DirFrame& frame) {
    if (frame.readAhead || (frame.listing && !frame.listingPartial)) return;
    frame.readAhead = true;
    while (nextEntry(frame.handle) != 0) {
        std::string_view name = entryName(frame.handle);
        if (name == ".." || name == ".") continue;
        frame.aheadNames += name;
        frame.ahead.push_back(AheadEntry{frame.aheadNames.size(), entryType(frame.handle)});
    }
    frame.aheadFailure = lastFailure();
}

// A directory none of whose files was handed out in it is closed at once:
// a walk through many directories without files would otherwise hold every
// one of them until its caller next looks at the finished ones.
void finishDirectory(Walk& stack, const DirFrame& frame) {
    if (frame.handle == NO_DIRECTORY) return;
    if (frame.filesHandedOut) {
        stack.finished.push_back(frame.handle);
    } else {
        closeDirectory(frame.handle);
    }
}

// `candidate` if it is the directory `frame` was, else nothing.
DirHandle ifSameDirectory(DirHandle candidate, const DirFrame& frame) {
    DirectoryId id;
    if (candidate != NO_DIRECTORY && frame.identified && directoryIdentity(candidate, id) &&
        id == frame.id) {
        return candidate;
    }
    closeDirectory(candidate);
    return NO_DIRECTORY;
}

// The top is done. A parent that gave its descriptor back and still has
// entries to deliver is reached again: through the top's "..", which costs
// nothing per level, or else by its path; either only if it is still the
// directory it was. A parent that cannot be reached again has its entries
// looked up by their whole paths.
void popTop(Walk& stack) {
    const DirHandle top = stack.frames.back().handle;
    DirFrame* parent = stack.frames.size() > 1 ? &stack.frames[stack.frames.size() - 2] : nullptr;
    const bool reacquire =
        parent && parent->handle == NO_DIRECTORY && !parent->unopened && hasEntriesLeft(*parent);
    if (reacquire && top != NO_DIRECTORY) {
        parent->handle = ifSameDirectory(openSubdirectory(top, ".."), *parent);
    }
    finishDirectory(stack, stack.frames.back());
    if (stack.frames.back().listing) dropListing(*stack.listings, stack.frames.back().listing);
    stack.frames.pop_back();
    if (reacquire && parent->handle == NO_DIRECTORY) {
        const std::string_view path = std::string_view(stack.path).substr(0, parent->pathEnd);
        parent->handle = ifSameDirectory(openDirectory(path), *parent);
    }
    if (!stack.frames.empty()) {
        stack.releasedBelow = std::min(stack.releasedBelow, stack.frames.size() - 1);
    }
}

// A descent deeper than MOST_HELD_IN_DESCENT gives back the descriptors of the
// frames nearest the root that still hold one for it, below the frame at
// `keep` (opened last, which a frame above it may still be opened in); their
// files in flight keep them open until they are shown (Walk::finished).
void keepDescentBounded(Walk& stack, std::size_t keep) {
    while (stack.frames.size() > stack.releasedBelow + MOST_HELD_IN_DESCENT &&
           stack.releasedBelow < keep) {
        DirFrame& frame = stack.frames[stack.releasedBelow++];
        if (frame.handle == NO_DIRECTORY) continue;
        readAheadOf(frame);
        finishDirectory(stack, frame);
        frame.handle = NO_DIRECTORY;
    }
}

// Records `directory` as walked; false when it was walked already.
bool firstVisit(Walk& stack, DirFrame& frame) {
    frame.identified = directoryIdentity(frame.handle, frame.id);
    if (!frame.identified) return true;
    for (const DirectoryId& entered : stack.enteredListed) insertDirectory(stack.visited, entered);
    stack.enteredListed.clear();
    return insertDirectory(stack.visited, frame.id);
}

// Where the walk met the top: the index of the current entry of each frame
// below it.
std::vector<std::uint32_t> placeOfTop(const Walk& stack) {
    std::vector<std::uint32_t> place;
    place.reserve(stack.frames.size());
    for (std::size_t level = 0; level + 1 < stack.frames.size(); ++level) {
        place.push_back(static_cast<std::uint32_t>(stack.frames[level].entriesMet - 1));
    }
    return place;
}

// Puts `frame` on top. When memory runs out, what it holds is let go; once
// on the stack, endWalk lets it go.
void pushFrame(Walk& stack, DirFrame& frame) {
    try {
        stack.frames.push_back(std::move(frame));
    } catch (const std::bad_alloc&) {
        closeDirectory(frame.handle);
        if (frame.listing) dropListing(*stack.listings, frame.listing);
        throw;
    }
}

void popWalkedAlready(Walk& stack) {
    const DirFrame& top = stack.frames.back();
    closeDirectory(top.handle);
    if (top.listing) dropListing(*stack.listings, top.listing);
    stack.frames.pop_back();
}

// With listings, the walk reads the directory it just entered (the top)
// whole, as much as a listing holds, so that its subdirectories can be read
// ahead; the directory stays open for its files, and for the rest of its
// entries when it has more. A directory that a reader may meet again through
// a link is marked as handed out, so that no reader reads it once more.
void listEnteredDirectory(Walk& stack) {
    DirFrame& frame = stack.frames.back();
    ListingQueue& queue = *stack.listings;
    if (frame.identified) firstHandedOut(queue, frame.id);
    if (frame.pathEnd > MOST_HANDED_OUT_PATH) return;
    frame.listing = makeListing(queue);
    Listing& listing = *frame.listing;
    listing.path = std::string_view(stack.path).substr(0, frame.pathEnd);
    listing.place = placeOfTop(stack);
    frame.listingPartial = !readListing(frame.handle, listing);
    handOutSubdirectories(queue, listing);
    if (queue.callReaders && queue.queued.load() > 0) queue.callReaders(queue.callReadersContext);
}

// A directory read ahead becomes the top, unless it was walked already. Its
// files were measured, and its subdirectories are listed, through the
// reader's own descriptor, so the walk opens it only when it has to open
// something in it itself (openListedFrame).
void enterListed(Walk& stack, Listing* listing) {
    DirFrame frame;
    frame.pathEnd = stack.path.size();
    frame.identified = true;
    frame.id = listing->id;
    frame.listing = listing;
    frame.unopened = true;
    pushFrame(stack, frame);
    if (holdsDirectory(stack.visited, frame.id)) {
        popWalkedAlready(stack);
    } else {
        stack.enteredListed.push_back(frame.id);
    }
}

// Gives the frame at `level`, entered from its listing, a descriptor of the
// walk's: opened relative to its parent (given one first the same way), and
// kept only if it is the very directory listed. A name that leads elsewhere
// by now (renamed meanwhile) would measure files of another place, maybe
// twice: the frame is then unreachable, for good. False when it has none;
// `failure` then tells FAILURE_OUT_OF_HANDLES when it may be had later.
bool openListedFrame(Walk& stack, std::size_t level, int& failure) {
    failure = FAILURE_NONE;
    if (!stack.frames[level].unopened) return true;
    if (stack.frames[level].unreachable || level == 0) return false;
    if (!openListedFrame(stack, level - 1, failure)) {
        if (failure != FAILURE_OUT_OF_HANDLES) stack.frames[level].unreachable = true;
        return false;
    }
    const DirFrame& parent = stack.frames[level - 1];
    DirFrame& frame = stack.frames[level];
    const std::string_view separator = stack.settings->pathSeparator;
    const std::string_view path = std::string_view(stack.path).substr(0, frame.pathEnd);
    const DirHandle opened =
        parent.handle != NO_DIRECTORY
            ? openSubdirectory(parent.handle, path.substr(parent.pathEnd, frame.pathEnd - parent.pathEnd -
                                                                              separator.size()))
            : openSubdirectory(NO_DIRECTORY, path);
    if (opened == NO_DIRECTORY) {
        failure = lastFailure();
        if (failure != FAILURE_OUT_OF_HANDLES) frame.unreachable = true;
        return false;
    }
    DirectoryId id;
    if (!directoryIdentity(opened, id) || !(id == frame.id)) {
        closeDirectory(opened);
        frame.unreachable = true;
        return false;
    }
    frame.handle = opened;
    frame.unopened = false;
    keepDescentBounded(stack, level);
    return true;
}

// What opening a subdirectory came to.
enum class Entered { DONE, NEEDS_ROOM, FAILED };

// Opens the subdirectory `name` of the top and pushes it, unless it was
// walked already. NEEDS_ROOM when no descriptor was free for it and one may
// still be freed: it then waits in the stack for the next nextStep. FAILED
// when it cannot be opened: the stack's path is then the directory's.
Entered enterSubdirectory(Walk& stack, std::string_view name, Listing** listedSlot,
                          const Settings& settings, int& failure) {
    const DirFrame& top = stack.frames.back();
    stack.path.resize(top.pathEnd);
    stack.path += name;
    stack.path += settings.pathSeparator;
    // Taken from its parent's entry only now: should memory run out before,
    // the parent's listing still holds it, and lets it go with itself.
    Listing* const listed = listedSlot ? std::exchange(*listedSlot, nullptr) : nullptr;
    if (Listing* listing = stack.listings ? takeListing(*stack.listings, listed) : nullptr) {
        if (listing->openFailure == FAILURE_NONE && listing->identified) {
            enterListed(stack, listing);
            return Entered::DONE;
        }
        dropListing(*stack.listings, listing);  // the walk tries for itself
    }
    const bool mayFreeRoom = !stack.noRoom;
    stack.noRoom = false;
    // In a directory read ahead the walk opens a subdirectory itself
    // relative to its own descriptor of it, had first; in one no longer at
    // its name, not at all.
    DirHandle child = NO_DIRECTORY;
    if (openListedFrame(stack, stack.frames.size() - 1, failure)) {
        const DirFrame& parent = stack.frames.back();
        child = parent.handle != NO_DIRECTORY ? openSubdirectory(parent.handle, name)
                                              : openSubdirectory(NO_DIRECTORY, stack.path);
        failure = child == NO_DIRECTORY ? lastFailure() : FAILURE_NONE;
    } else if (failure != FAILURE_OUT_OF_HANDLES) {
        return Entered::DONE;  // skipped, as a directory met twice is
    }
    if (child == NO_DIRECTORY) {
        if (failure != FAILURE_OUT_OF_HANDLES || !mayFreeRoom) return Entered::FAILED;
        stack.childWaiting = true;
        stack.waitingChild.assign(name);
        return Entered::NEEDS_ROOM;
    }
    DirFrame frame;
    frame.handle = child;
    frame.pathEnd = stack.path.size();
    pushFrame(stack, frame);
    if (!firstVisit(stack, stack.frames.back())) {
        popWalkedAlready(stack);
        return Entered::DONE;
    }
    if (stack.listings) listEnteredDirectory(stack);
    keepDescentBounded(stack, stack.frames.size() - 1);
    return Entered::DONE;
}

// The step that an attempt to enter a subdirectory gives, when it gives one.
bool stepOfEntering(Entered entered, const Walk& stack, int failure, FileAt& file,
                    int& problem, WalkStep& step) {
    if (entered == Entered::DONE) return false;
    if (entered == Entered::NEEDS_ROOM) {
        step = WalkStep::NEEDS_ROOM;
        return true;
    }
    file = FileAt{NO_DIRECTORY, {}, stack.path};
    problem = failure;
    step = WalkStep::PROBLEM;
    return true;
}

}  // namespace

std::string rootPathOf(std::string_view target, std::string_view separator) {
    const std::string joined = std::string(target) + std::string(separator);
    const std::string doubled = std::string(separator) + std::string(separator);
    std::string root;
    std::size_t at = 0;
    while (at < joined.size()) {
        if (!separator.empty() && joined.compare(at, doubled.size(), doubled) == 0) {
            root += separator;
            at += doubled.size();
        } else {
            root += joined[at++];
        }
    }
    return root;
}

Walk* startWalk(const Settings& settings, ListingQueue* listings, int& failure,
                std::string& rootPath) {
    rootPath = rootPathOf(settings.target, settings.pathSeparator);
    std::unique_ptr<Walk> made(new Walk);
    made->settings = &settings;
    made->listings = listings;
    made->path = rootPath;
    DirFrame root;
    root.handle = openDirectory(rootPath);
    if (root.handle == NO_DIRECTORY) {
        failure = lastFailure();
        return nullptr;
    }
    root.pathEnd = made->path.size();
    pushFrame(*made, root);
    Walk* walk = made.release();
    try {
        firstVisit(*walk, walk->frames.back());
        if (listings) listEnteredDirectory(*walk);
    } catch (const std::bad_alloc&) {
        endWalk(walk);
        throw;
    }
    return walk;
}

void endWalk(Walk* walk) {
    if (!walk) return;
    for (const DirFrame& frame : walk->frames) {
        closeDirectory(frame.handle);
        if (frame.listing) dropListing(*walk->listings, frame.listing);
    }
    for (DirHandle handle : walk->finished) closeDirectory(handle);
    delete walk;
}

void takeFinishedDirectories(Walk& walk, std::vector<DirHandle>& finished) {
    finished.insert(finished.end(), walk.finished.begin(), walk.finished.end());
    walk.finished.clear();
}

void makeRoomInWalk(Walk& walk) {
    walk.noRoom = releaseAncestor(walk, NO_DIRECTORY) == NO_DIRECTORY;
}

WalkStep nextStep(Walk& stack, WalkedFile& walked, int& problem) {
    const Settings& settings = *stack.settings;
    FileAt& file = walked.file;
    walked.listing = nullptr;
    WalkStep step;
    int failure = FAILURE_NONE;
    if (stack.childWaiting) {
        stack.childWaiting = false;
        const std::string name = std::move(stack.waitingChild);
        const Entered entered = enterSubdirectory(stack, name, nullptr, settings, failure);
        if (stepOfEntering(entered, stack, failure, file, problem, step)) return step;
    }
    while (!stack.frames.empty()) {
        DirFrame& top = stack.frames.back();
        Entry entry;
        if (!nextEntryOf(top, entry, failure)) {
            // A listing that failed hides the entries after the failure.
            const std::size_t pathEnd = top.pathEnd;
            popTop(stack);
            if (failure == FAILURE_NONE) continue;
            file = FileAt{NO_DIRECTORY, {}, std::string_view(stack.path).substr(0, pathEnd)};
            problem = failure;
            return WalkStep::PROBLEM;
        }
        if (entry.name == ".." || entry.name == ".") continue;
        ++top.entriesMet;
        if (typeOf(top, entry) == ENTRY_DIRECTORY) {
            if (!settings.recursive) continue;
            Listing** const listedSlot = entry.listed ? &entry.listed->child : nullptr;
            const Entered entered = enterSubdirectory(stack, entry.name, listedSlot, settings, failure);
            if (stepOfEntering(entered, stack, failure, file, problem, step)) return step;
            continue;
        }
        stack.path.resize(top.pathEnd);
        stack.path += entry.name;
        const std::string_view path = stack.path;
        if (entry.listed) {
            walked.listing = top.listing;
            walked.index = top.nextListed - 1;
            // A file not yet measured ahead is the walk's to measure only
            // where it can open it in its directory; elsewhere it waits for
            // the reader, which has the directory open. Nor does it open the
            // directory for a file that the reader is measuring, which it
            // waits for anyway: in a tree of directories of a file or two it
            // would open (and close) nearly every directory the readers read.
            int unused;
            top.listing->walkClaims = measuredAhead(*top.listing, walked.index) ||
                                      beingMeasuredAhead(*top.listing, walked.index) ||
                                      openListedFrame(stack, stack.frames.size() - 1, unused);
        }
        file = FileAt{top.handle, path.substr(top.pathEnd), path};
        if (top.handle != NO_DIRECTORY) top.filesHandedOut = true;
        return WalkStep::FILE;
    }
    return WalkStep::END;
}

DirHandle releaseAncestor(Walk& stack, DirHandle keep) {
    for (std::size_t level = 0; level + 1 < stack.frames.size(); ++level) {
        DirFrame& frame = stack.frames[level];
        if (frame.handle == NO_DIRECTORY || frame.handle == keep) continue;
        readAheadOf(frame);
        const DirHandle released = frame.handle;
        closeDirectory(released);
        frame.handle = NO_DIRECTORY;
        return released;
    }
    return NO_DIRECTORY;
}
