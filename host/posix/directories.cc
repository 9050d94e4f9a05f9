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
#include "host/posix/io.h"

namespace {

// The entries are read straight from the descriptor with getdents64 into a
// buffer that the record keeps from one directory to the next: opening a
// directory costs its open and nothing more (opendir would add a look at the
// descriptor, two fcntl calls and a buffer of its own each time).
constexpr std::size_t LISTING_BYTES = 32768;

struct Enumeration {
    bool open = false;
    int fd = -1;
    std::unique_ptr<unsigned char[]> listing;  // made at the first read, then kept
    std::size_t filled = 0;                    // bytes the last read delivered
    std::size_t next = 0;                      // where the next entry begins
    bool ended = false;
    const struct dirent64* entry = nullptr;    // the entry delivered last
};

// Records never move and are reused after a close; a handle is the slot's
// index plus one. Only the walking thread opens, steps and closes
// enumerations; other threads look up the descriptor of one that is open, so
// a look-up takes no lock: the records live in blocks that are made once and
// never freed, found through a fixed array.
constexpr std::size_t BLOCK_RECORDS = 256;
constexpr std::size_t MOST_BLOCKS = 16384;
std::atomic<Enumeration*> blocks[MOST_BLOCKS];
std::atomic<std::size_t> recordsMade{0};
std::mutex allocationLock;
std::vector<std::size_t> freeSlots;

Enumeration* recordAt(std::size_t slot) {
    if (slot >= recordsMade.load(std::memory_order_acquire)) return nullptr;
    return &blocks[slot / BLOCK_RECORDS].load(std::memory_order_acquire)[slot % BLOCK_RECORDS];
}

Enumeration* enumerationOf(DirHandle directory) {
    if (directory == NO_DIRECTORY || directory > MOST_BLOCKS * BLOCK_RECORDS) return nullptr;
    Enumeration* record = recordAt(directory - 1);
    return record && record->open ? record : nullptr;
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

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;

int openPath(std::string_view path) {
    std::string searchPath(path.empty() ? std::string_view(".") : path);
    if (!searchPath.ends_with('/')) searchPath.push_back('/');
    const int fd = ::open(searchPath.c_str(), DIRECTORY_FLAGS);
    if (fd >= 0 || !needsComponentWalk(errno)) return fd;
    std::string leaf;
    int parent = openParentOf(searchPath, leaf);
    if (parent < 0) return -1;
    const int child = ::openat(parent, leaf.c_str(), DIRECTORY_FLAGS);
    const int saved = errno;
    ::close(parent);
    errno = saved;
    return child;
}

int openInside(int parent, std::string_view name) {
    const std::string terminated(name);
    return ::openat(parent, terminated.c_str(), DIRECTORY_FLAGS);
}

DirHandle enter(int fd) {
    if (fd < 0) {
        failWith(errno);
        return NO_DIRECTORY;
    }
    const DirHandle handle = takeSlot();
    if (handle == NO_DIRECTORY) {
        ::close(fd);
        failWith(EMFILE);
        return NO_DIRECTORY;
    }
    succeed();
    Enumeration& record = *recordAt(handle - 1);
    record.fd = fd;
    record.filled = record.next = 0;
    record.ended = false;
    record.entry = nullptr;
    record.open = true;
    return handle;
}

// Reads the next block of entries; false at the end or after a failure.
bool refill(Enumeration& record) {
    if (record.ended) return false;
    if (!record.listing) record.listing = std::make_unique_for_overwrite<unsigned char[]>(LISTING_BYTES);
    ssize_t got;
    do {
        got = ::getdents64(record.fd, record.listing.get(), LISTING_BYTES);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        record.ended = true;
        if (got < 0) failWith(errno);
        return false;
    }
    record.filled = static_cast<std::size_t>(got);
    record.next = 0;
    return true;
}

}  // namespace

int descriptorOf(DirHandle directory) {
    Enumeration* record = enumerationOf(directory);
    return record ? record->fd : -1;
}

DirHandle openDirectory(std::string_view path) {
    int fd = openPath(path);
    if (fd < 0 && errno == EMFILE && raiseOpenFileLimit()) fd = openPath(path);
    return enter(fd);
}

DirHandle openSubdirectory(DirHandle parent, std::string_view name) {
    if (parent == NO_DIRECTORY) return openDirectory(name);
    const int parentFd = descriptorOf(parent);
    if (parentFd < 0) {
        failWith(EBADF);
        return NO_DIRECTORY;
    }
    int fd = openInside(parentFd, name);
    if (fd < 0 && errno == EMFILE && raiseOpenFileLimit()) fd = openInside(parentFd, name);
    return enter(fd);
}

int nextEntry(DirHandle directory) {
    Enumeration* record = enumerationOf(directory);
    succeed();
    if (!record) return 0;
    if (record->next >= record->filled && !refill(*record)) {
        record->entry = nullptr;
        return 0;
    }
    record->entry = reinterpret_cast<const struct dirent64*>(record->listing.get() + record->next);
    record->next += record->entry->d_reclen;
    return 1;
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
    if (type != DT_LNK && type != DT_UNKNOWN) return ENTRY_FILE;
    struct stat status;
    if (::fstatat(record->fd, record->entry->d_name, &status, 0) != 0) return ENTRY_FILE;
    return S_ISDIR(status.st_mode) ? ENTRY_DIRECTORY : ENTRY_FILE;
}

bool directoryIdentity(DirHandle directory, DirectoryId& id) {
    Enumeration* record = enumerationOf(directory);
    struct stat status;
    if (!record || ::fstat(record->fd, &status) != 0) return false;
    id.device = status.st_dev;
    id.inode = status.st_ino;
    return true;
}

void closeDirectory(DirHandle directory) {
    Enumeration* record = enumerationOf(directory);
    if (!record) return;
    ::close(record->fd);
    record->open = false;
    record->entry = nullptr;
    record->fd = -1;
    giveBackSlot(directory);
}
