#include "host/directories.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/resource.h>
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
std::vector<std::unique_ptr<Enumeration>> enumerations;

Enumeration* enumerationOf(DirHandle directory) {
    if (directory == NO_DIRECTORY || directory > enumerations.size()) return nullptr;
    Enumeration* record = enumerations[directory - 1].get();
    return record->stream ? record : nullptr;
}

DIR* openStream(std::string_view path) {
    std::string searchPath(path.empty() ? std::string_view(".") : path);
    if (!searchPath.ends_with('/')) searchPath.push_back('/');
    if (DIR* stream = ::opendir(searchPath.c_str())) return stream;
    if (!needsComponentWalk(errno)) return nullptr;
    std::string leaf;
    int parent = openParentOf(searchPath, leaf);
    if (parent < 0) return nullptr;
    int fd = ::openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(parent);
    if (fd < 0) return nullptr;
    DIR* stream = ::fdopendir(fd);
    if (!stream) ::close(fd);
    return stream;
}

// Every directory of the descent stays open while the walk is below it, so a
// deep tree needs more descriptors than the usual soft limit; skipping the
// depths instead would hide whatever lies there.
bool raiseOpenFileLimit() {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return false;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace

DirHandle openDirectory(std::string_view path) {
    DIR* stream = openStream(path);
    if (!stream && errno == EMFILE && raiseOpenFileLimit()) stream = openStream(path);
    if (!stream) {
        failWith(errno);
        return NO_DIRECTORY;
    }
    succeed();
    std::size_t slot = 0;
    while (slot < enumerations.size() && enumerations[slot]->stream) ++slot;
    if (slot == enumerations.size()) enumerations.push_back(std::make_unique<Enumeration>());
    enumerations[slot]->stream = stream;
    enumerations[slot]->entry = nullptr;
    return slot + 1;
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
    record->stream = nullptr;
    record->entry = nullptr;
}
