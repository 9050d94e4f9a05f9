#include "walk/walker.h"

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

void finishDirectory(Walk& stack, DirHandle handle) {
    if (handle != NO_DIRECTORY) stack.finished.push_back(handle);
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
    const bool reacquire = parent && parent->handle == NO_DIRECTORY && hasEntriesLeft(*parent);
    if (reacquire && top != NO_DIRECTORY) {
        parent->handle = ifSameDirectory(openSubdirectory(top, ".."), *parent);
    }
    finishDirectory(stack, top);
    if (stack.frames.back().listing) dropListing(*stack.listings, stack.frames.back().listing);
    stack.frames.pop_back();
    if (reacquire && parent->handle == NO_DIRECTORY) {
        const std::string_view path = std::string_view(stack.path).substr(0, parent->pathEnd);
        parent->handle = ifSameDirectory(openDirectory(path), *parent);
    }
}

// Records `directory` as walked; false when it was walked already.
bool firstVisit(Walk& stack, DirFrame& frame) {
    frame.identified = directoryIdentity(frame.handle, frame.id);
    return !frame.identified || insertDirectory(stack.visited, frame.id);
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
    if (frame.identified) {
        std::lock_guard<std::mutex> hold(queue.lock);
        insertDirectory(queue.handedOut, frame.id);
    }
    if (frame.pathEnd > MOST_HANDED_OUT_PATH) return;
    frame.listing = new Listing;
    queue.held.fetch_add(1);
    Listing& listing = *frame.listing;
    listing.state.store(LISTING_DONE);
    listing.path = std::string_view(stack.path).substr(0, frame.pathEnd);
    listing.place = placeOfTop(stack);
    frame.listingPartial = !readListing(frame.handle, listing);
    handOutSubdirectories(queue, listing);
}

// Whether the directory the walk opened as `directory` is the very one a
// reader listed: the name may lead elsewhere by now (renamed meanwhile), and
// then the listing, and what was measured in it, is of another place.
bool listedHere(DirHandle directory, const Listing& listing) {
    DirectoryId id;
    return listing.openFailure == FAILURE_NONE && listing.identified &&
           directoryIdentity(directory, id) && id == listing.id;
}

// A directory read ahead, open as `directory`, becomes the top, unless it
// was walked already. Its files and subdirectories are opened relative to
// `directory`, so they are found where its listing was made.
void enterListed(Walk& stack, Listing* listing, DirHandle directory) {
    DirFrame frame;
    frame.handle = directory;
    frame.pathEnd = stack.path.size();
    frame.identified = true;
    frame.id = listing->id;
    frame.listing = listing;
    pushFrame(stack, frame);
    if (!insertDirectory(stack.visited, frame.id)) popWalkedAlready(stack);
}

// What opening a subdirectory came to.
enum class Entered { DONE, NEEDS_ROOM, FAILED };

// Opens the subdirectory `name` of the top and pushes it, unless it was
// walked already. NEEDS_ROOM when no descriptor was free for it and one may
// still be freed: it then waits in the stack for the next nextStep. FAILED
// when it cannot be opened: the stack's path is then the directory's.
Entered enterSubdirectory(Walk& stack, std::string_view name, Listing* listed,
                          const Settings& settings, int& failure) {
    const DirFrame& top = stack.frames.back();
    stack.path.resize(top.pathEnd);
    stack.path += name;
    stack.path += settings.pathSeparator;
    Listing* listing = std::exchange(stack.waitingListing, nullptr);
    if (!listing && stack.listings) listing = takeListing(*stack.listings, listed);
    DirHandle child = NO_DIRECTORY;
    try {
        child = top.handle != NO_DIRECTORY ? openSubdirectory(top.handle, name)
                                           : openSubdirectory(NO_DIRECTORY, stack.path);
    } catch (const std::bad_alloc&) {
        if (listing) dropListing(*stack.listings, listing);
        throw;
    }
    const bool mayFreeRoom = !stack.noRoom;
    stack.noRoom = false;
    if (child == NO_DIRECTORY) {
        failure = lastFailure();
        if (failure == FAILURE_OUT_OF_HANDLES && mayFreeRoom) {
            stack.waitingListing = listing;
            stack.childWaiting = true;
            stack.waitingChild.assign(name);
            return Entered::NEEDS_ROOM;
        }
        if (listing) dropListing(*stack.listings, listing);
        return Entered::FAILED;
    }
    if (listing && listedHere(child, *listing)) {
        enterListed(stack, listing, child);
        return Entered::DONE;
    }
    if (listing) dropListing(*stack.listings, listing);
    DirFrame frame;
    frame.handle = child;
    frame.pathEnd = stack.path.size();
    pushFrame(stack, frame);
    if (!firstVisit(stack, stack.frames.back())) {
        popWalkedAlready(stack);
        return Entered::DONE;
    }
    if (stack.listings) listEnteredDirectory(stack);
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
    if (walk->waitingListing) dropListing(*walk->listings, walk->waitingListing);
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
            Listing* const listed = entry.listed ? std::exchange(entry.listed->child, nullptr) : nullptr;
            const Entered entered = enterSubdirectory(stack, entry.name, listed, settings, failure);
            if (stepOfEntering(entered, stack, failure, file, problem, step)) return step;
            continue;
        }
        stack.path.resize(top.pathEnd);
        stack.path += entry.name;
        const std::string_view path = stack.path;
        file = FileAt{top.handle, path.substr(top.pathEnd), path};
        if (entry.listed) {
            walked.listing = top.listing;
            walked.index = top.nextListed - 1;
        }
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
