#include "host/posix/directories.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "host/failure.h"
#include "host/handle_table.h"
#include "host/posix/failure.h"
#include "host/posix/io.h"

namespace {

// The entries are read straight from the descriptor with getdents64 into a
// buffer that the record keeps from one directory to the next: opening a
// directory costs its open and nothing more (opendir would add a look at the
// descriptor, two fcntl calls and a buffer of its own each time).
constexpr std::size_t LISTING_BYTES = 32768;

struct Enumeration {
    int fd = -1;
    std::unique_ptr<unsigned char[]> listing;  // made at the first read, then kept
    std::size_t filled = 0;                    // bytes the last read delivered
    std::size_t next = 0;                      // where the next entry begins
    bool ended = false;
    const struct dirent64* entry = nullptr;    // the entry delivered last
    bool shared = true;  // open in the process's table, not a thread's own
};

// The open enumerations. Only the walking thread opens, steps and closes
// them; other threads look up the descriptor of one that is open, which the
// open wrote and the close alone changes, so that look-up takes no lock
// (descriptorOf).
HandleTable<Enumeration> enumerations;

using HeldEnumeration = HandleTable<Enumeration>::Held;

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
    HeldEnumeration open;
    try {
        open = enumerations.open();
    } catch (const std::bad_alloc&) {
        ::close(fd);
        throw;
    }
    if (!open) {
        ::close(fd);
        failWith(EMFILE);
        return NO_DIRECTORY;
    }
    succeed();
    open->fd = fd;
    open->shared = !ownDescriptors;
    open->filled = open->next = 0;
    open->ended = false;
    open->entry = nullptr;
    return open.handle();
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
    const Enumeration* record = enumerations.peek(directory);
    return record ? record->fd : -1;
}

// /proc/self is the process's first thread, which keeps the process's table.
int reopenShared(int fd) {
    char reopened[32];
    std::snprintf(reopened, sizeof reopened, "/proc/self/fd/%d", fd);
    return ::open(reopened, DIRECTORY_FLAGS);
}

// NOT_NOW: asked when no descriptor was free.
enum class Reopening { UNASKED, NOT_NOW, WORKS, MISSING };
std::atomic<Reopening> reopening{Reopening::UNASKED};

// Asks the system: with no descriptor to spare (a low limit, the walk
// holding the rest for a moment) the question proves nothing, and the answer
// is "not now".
bool askIfDirectoriesReopen() {
    const int root = ::open("/", DIRECTORY_FLAGS);
    int again = -1;
    if (root >= 0) {
        again = reopenShared(root);
        const int saved = errno;
        ::close(root);
        errno = saved;
    }
    if (again >= 0) {
        ::close(again);
        reopening.store(Reopening::WORKS);
        return true;
    }
    reopening.store(errno == EMFILE || errno == ENFILE ? Reopening::NOT_NOW : Reopening::MISSING);
    return false;
}

DirHandle openDirectory(std::string_view path) {
    int fd = openPath(path);
    if (fd < 0 && errno == EMFILE && raiseOpenFileLimit()) fd = openPath(path);
    return enter(fd);
}

bool directoriesReopen(bool askAgain) {
    const Reopening known = reopening.load();
    if (known == Reopening::UNASKED || (known == Reopening::NOT_NOW && askAgain)) {
        return askIfDirectoriesReopen();
    }
    return known == Reopening::WORKS;
}

DirHandle reopenDirectory(DirHandle directory) {
    const Enumeration* record = enumerations.peek(directory);
    if (!record || !record->shared) {
        failWith(EBADF);
        return NO_DIRECTORY;
    }
    int fd = reopenShared(record->fd);
    if (fd < 0 && errno == EMFILE && raiseOpenFileLimit()) fd = reopenShared(record->fd);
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
    const HeldEnumeration open = enumerations.find(directory);
    Enumeration* record = open.get();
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
    const HeldEnumeration open = enumerations.find(directory);
    Enumeration* record = open.get();
    if (!record || !record->entry) return {};
    return record->entry->d_name;
}

int entryType(DirHandle directory) {
    const HeldEnumeration open = enumerations.find(directory);
    Enumeration* record = open.get();
    if (!record || !record->entry) return ENTRY_NONE;
    unsigned char type = record->entry->d_type;
    if (type == DT_DIR) return ENTRY_DIRECTORY;
    if (type != DT_LNK && type != DT_UNKNOWN) return ENTRY_FILE;
    struct stat status;
    if (::fstatat(record->fd, record->entry->d_name, &status, 0) != 0) return ENTRY_FILE;
    return S_ISDIR(status.st_mode) ? ENTRY_DIRECTORY : ENTRY_FILE;
}

bool directoryIdentity(DirHandle directory, DirectoryId& id) {
    const HeldEnumeration open = enumerations.find(directory);
    Enumeration* record = open.get();
    struct stat status;
    if (!record || ::fstat(record->fd, &status) != 0) return false;
    id.device = status.st_dev;
    id.inode = status.st_ino;
    return true;
}

void closeDirectory(DirHandle directory) {
    HeldEnumeration open = enumerations.find(directory);
    Enumeration* record = open.get();
    if (!record) return;
    ::close(record->fd);
    record->entry = nullptr;
    record->fd = -1;
    enumerations.close(open);
}
