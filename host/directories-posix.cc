/*
 * Turns readdir streams into numeric handles that other threads can look up. Both open functions
 * obtain a stream, retry once if the open-file limit could be raised, and pass it to enter, which
 * claims a slot and records the stream there. Later calls map the handle back through
 * enumerationOf, which counts a record as open only while its stream is set. An entry exists only
 * after nextEntry has delivered one, and closeDirectory clears the record before its slot can be
 * reused.
 */
#include "host/directories.h"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/failure.h"
#include "host/io-posix.h"

namespace {

struct Enumeration {
    DIR* stream = nullptr;
    int fd = -1;                     // the stream's, for the located operations
    struct dirent* entry = nullptr;  // the entry delivered last
};

// Records never move and are reused after a close; a handle is the slot's
// index plus one. Only the walking thread opens, steps and closes
// enumerations; other threads look up the descriptor of one that is open, so
// a look-up takes no lock: the records live in blocks that are made once and
// never freed, found through a fixed array.
constexpr std::size_t BLOCK_RECORDS = 256;
// 16384 blocks of 256 records allow 4194304 open enumerations; the array holds only pointers, so a
// block costs memory once its first slot is needed.
constexpr std::size_t MOST_BLOCKS = 16384;
std::atomic<Enumeration*> blocks[MOST_BLOCKS];
std::atomic<std::size_t> recordsMade{0};
std::mutex allocationLock;
std::vector<std::size_t> freeSlots;

// Slot 300 is record 44 of block 1. The acquire load of the count pairs with the release store in
// takeSlot, so a slot below the count has its block pointer in place.
Enumeration* recordAt(std::size_t slot) {
    if (slot >= recordsMade.load(std::memory_order_acquire)) return nullptr;
    return &blocks[slot / BLOCK_RECORDS].load(std::memory_order_acquire)[slot % BLOCK_RECORDS];
}

Enumeration* enumerationOf(DirHandle directory) {
    if (directory == NO_DIRECTORY || directory > MOST_BLOCKS * BLOCK_RECORDS) return nullptr;
    Enumeration* record = recordAt(directory - 1);
    // A closed slot keeps its record but has no stream, so its handle finds nothing until the slot
    // is reused.
    return record && record->stream ? record : nullptr;
}

// A free slot, or NO_DIRECTORY when the table is full.
DirHandle takeSlot() {
    std::lock_guard<std::mutex> hold(allocationLock);
    if (!freeSlots.empty()) {
        const std::size_t slot = freeSlots.back();
        freeSlots.pop_back();
        return slot + 1;
    }
    const std::size_t slot = recordsMade.load(std::memory_order_relaxed);
    if (slot == MOST_BLOCKS * BLOCK_RECORDS) return NO_DIRECTORY;
    // Slot 256 is the first of block 1 and makes that block. The pointer must be stored before the
    // count is raised, or a look-up could pass the count check and find no block.
    if (slot % BLOCK_RECORDS == 0) {
        blocks[slot / BLOCK_RECORDS].store(new Enumeration[BLOCK_RECORDS], std::memory_order_release);
    }
    recordsMade.store(slot + 1, std::memory_order_release);
    return slot + 1;
}

void giveBackSlot(DirHandle directory) {
    std::lock_guard<std::mutex> hold(allocationLock);
    freeSlots.push_back(directory - 1);
}

// O_DIRECTORY makes anything else fail at the open, and O_CLOEXEC keeps the descriptor out of
// programs started by exec.
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;

// Takes over `fd`: the stream closes it later, or it is closed here when no stream can be made. A
// negative `fd` passes through with the errno of the failed open.
DIR* streamOf(int fd) {
    if (fd < 0) return nullptr;
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return stream;
}

DIR* openStream(std::string_view path) {
    std::string searchPath(path.empty() ? std::string_view(".") : path);
    // "a" becomes "a/" and the empty path "./", so the last component must resolve to a directory.
    if (!searchPath.ends_with('/')) searchPath.push_back('/');
    if (DIR* stream = ::opendir(searchPath.c_str())) return stream;
    if (!needsComponentWalk(errno)) return nullptr;
    std::string leaf;
    int parent = openParentOf(searchPath, leaf);
    if (parent < 0) return nullptr;
    int fd = ::openat(parent, leaf.c_str(), DIRECTORY_FLAGS);
    // close may change errno, which enter still has to report when openat failed.
    const int saved = errno;
    ::close(parent);
    errno = saved;
    return streamOf(fd);
}

DIR* openStreamAt(int parent, std::string_view name) {
    const std::string terminated(name);
    return streamOf(::openat(parent, terminated.c_str(), DIRECTORY_FLAGS));
}

// Call it straight after the open: for a null stream it reads the reason from errno. It owns the
// stream and closes it when no slot is left.
DirHandle enter(DIR* stream) {
    if (!stream) {
        failWith(errno);
        return NO_DIRECTORY;
    }
    const DirHandle handle = takeSlot();
    if (handle == NO_DIRECTORY) {
        ::closedir(stream);
        failWith(EMFILE);
        return NO_DIRECTORY;
    }
    succeed();
    Enumeration& record = *recordAt(handle - 1);
    record.fd = ::dirfd(stream);
    record.entry = nullptr;
    // Set last, because the stream is what marks the record as open.
    record.stream = stream;
    return handle;
}

}  // namespace

int descriptorOf(DirHandle directory) {
    Enumeration* record = enumerationOf(directory);
    return record ? record->fd : -1;
}

DirHandle openDirectory(std::string_view path) {
    DIR* stream = openStream(path);
    if (!stream && errno == EMFILE && raiseOpenFileLimit()) stream = openStream(path);
    return enter(stream);
}

DirHandle openSubdirectory(DirHandle parent, std::string_view name) {
    if (parent == NO_DIRECTORY) return openDirectory(name);
    const int fd = descriptorOf(parent);
    if (fd < 0) {
        failWith(EBADF);
        return NO_DIRECTORY;
    }
    DIR* stream = openStreamAt(fd, name);
    if (!stream && errno == EMFILE && raiseOpenFileLimit()) stream = openStreamAt(fd, name);
    return enter(stream);
}

int nextEntry(DirHandle directory) {
    Enumeration* record = enumerationOf(directory);
    succeed();
    if (!record) return 0;
    // readdir answers null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    record->entry = ::readdir(record->stream);
    if (!record->entry && errno != 0) failWith(errno);
    return record->entry ? 1 : 0;
}

std::string_view entryName(DirHandle directory) {
    Enumeration* record = enumerationOf(directory);
    if (!record || !record->entry) return {};
    return record->entry->d_name;
}

int entryType(DirHandle directory) {
    Enumeration* record = enumerationOf(directory);
    if (!record || !record->entry) return ENTRY_NONE;
    unsigned char type = record->entry->d_type;
    if (type == DT_DIR) return ENTRY_DIRECTORY;
    // The type in the entry saves a stat call, except for links, which must be followed, and file
    // systems that leave it unknown.
    if (type != DT_LNK && type != DT_UNKNOWN) return ENTRY_FILE;
    struct stat status;
    if (::fstatat(record->fd, record->entry->d_name, &status, 0) != 0) {
        return ENTRY_FILE;
    }
    return S_ISDIR(status.st_mode) ? ENTRY_DIRECTORY : ENTRY_FILE;
}

bool directoryIdentity(DirHandle directory, DirectoryId& id) {
    Enumeration* record = enumerationOf(directory);
    struct stat status;
    // Asks the open descriptor, not a path, so a rename since the open does not matter.
    if (!record || ::fstat(record->fd, &status) != 0) return false;
    id.device = status.st_dev;
    id.inode = status.st_ino;
    return true;
}

void closeDirectory(DirHandle directory) {
    Enumeration* record = enumerationOf(directory);
    if (!record) return;
    ::closedir(record->stream);
    record->stream = nullptr;
    record->entry = nullptr;
    record->fd = -1;
    // Last, since the slot may be handed out again from here on.
    giveBackSlot(directory);
}
