#include "host/directories.h"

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
    struct dirent* entry = nullptr;  // the entry delivered last
};

// Records are reused after a close; a handle is the slot's index plus one.
// The lock guards the table itself: other threads look up the descriptor of
// an open enumeration while the walking thread opens and closes others.
std::mutex tableLock;
std::vector<std::unique_ptr<Enumeration>> enumerations;

Enumeration* enumerationOf(DirHandle directory) {
    std::lock_guard<std::mutex> hold(tableLock);
    if (directory == NO_DIRECTORY || directory > enumerations.size()) return nullptr;
    Enumeration* record = enumerations[directory - 1].get();
    return record->stream ? record : nullptr;
}

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;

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
    if (!searchPath.ends_with('/')) searchPath.push_back('/');
    if (DIR* stream = ::opendir(searchPath.c_str())) return stream;
    if (!needsComponentWalk(errno)) return nullptr;
    std::string leaf;
    int parent = openParentOf(searchPath, leaf);
    if (parent < 0) return nullptr;
    int fd = ::openat(parent, leaf.c_str(), DIRECTORY_FLAGS);
    const int saved = errno;
    ::close(parent);
    errno = saved;
    return streamOf(fd);
}

DIR* openStreamAt(int parent, std::string_view name) {
    const std::string terminated(name);
    return streamOf(::openat(parent, terminated.c_str(), DIRECTORY_FLAGS));
}

DirHandle enter(DIR* stream) {
    if (!stream) {
        failWith(errno);
        return NO_DIRECTORY;
    }
    succeed();
    std::lock_guard<std::mutex> hold(tableLock);
    std::size_t slot = 0;
    while (slot < enumerations.size() && enumerations[slot]->stream) ++slot;
    if (slot == enumerations.size()) enumerations.push_back(std::make_unique<Enumeration>());
    enumerations[slot]->stream = stream;
    enumerations[slot]->entry = nullptr;
    return slot + 1;
}

}  // namespace

int descriptorOf(DirHandle directory) {
    Enumeration* record = enumerationOf(directory);
    return record ? ::dirfd(record->stream) : -1;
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
    if (type != DT_LNK && type != DT_UNKNOWN) return ENTRY_FILE;
    struct stat status;
    if (::fstatat(::dirfd(record->stream), record->entry->d_name, &status, 0) != 0) {
        return ENTRY_FILE;
    }
    return S_ISDIR(status.st_mode) ? ENTRY_DIRECTORY : ENTRY_FILE;
}

bool directoryIdentity(DirHandle directory, DirectoryId& id) {
    Enumeration* record = enumerationOf(directory);
    struct stat status;
    if (!record || ::fstat(::dirfd(record->stream), &status) != 0) return false;
    id.device = status.st_dev;
    id.inode = status.st_ino;
    return true;
}

void closeDirectory(DirHandle directory) {
    Enumeration* record = enumerationOf(directory);
    if (!record) return;
    ::closedir(record->stream);
    std::lock_guard<std::mutex> hold(tableLock);
    record->stream = nullptr;
    record->entry = nullptr;
}
