#include "host/files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "host/failure.h"
#include "host/posix/directories.h"
#include "host/posix/failure.h"
#include "host/posix/file_parts.h"
#include "host/posix/io.h"

// The probes and the opens of files to read, by a whole name and by a name
// inside an open directory, and where an open file holds data.

namespace {

// `name` as a terminated string, in a buffer kept from call to call so that
// measuring a file costs no allocation.
const char* terminatedName(std::string_view name) {
    thread_local std::string buffer;
    buffer.assign(name);
    return buffer.c_str();
}

// What the last probe of this thread found, kept for an open of the same
// name that comes right after (the density calculator probes, then opens):
// that open need not look up the name once more. `fd` is the descriptor the
// probe opened the file with, -1 when it opened none (the look alone, by
// stat, stands for the open's own look where /proc is missing); `readable`
// tells a file open for reading from one only named (O_PATH). A probe keeps
// a descriptor only for a regular file with bytes, which is what gets
// opened, and only until the thread's next probe or open, or its end: at
// most one per thread, and one that the open would take anyway.
struct ProbeFound {
    bool valid = false;
    int fd = -1;
    bool readable = false;
    struct stat status {};
};
struct KeptProbe {
    DirHandle directory = NO_DIRECTORY;
    std::string name;
    ProbeFound found;

    void forget() {
        if (found.fd >= 0) ::close(found.fd);
        found = ProbeFound{};
    }
    ~KeptProbe() { forget(); }
};
thread_local KeptProbe keptProbe;

void keepProbe(DirHandle directory, std::string_view name, const struct stat& status,
               int fd = -1, bool readable = false) {
    keptProbe.forget();
    // An empty file is measured from its size alone: nothing opens it.
    if (!S_ISREG(status.st_mode) || status.st_size == 0) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (!S_ISREG(status.st_mode)) return;
    keptProbe.directory = directory;
    keptProbe.name.assign(name);
    keptProbe.found = ProbeFound{true, fd, readable, status};
}

// The probe of `name` in `directory` when it was the last of this thread:
// the caller owns its descriptor from now on. Not valid otherwise; any other
// probe kept is given up.
ProbeFound takeProbe(DirHandle directory, std::string_view name) {
    ProbeFound taken;
    if (keptProbe.found.valid && keptProbe.directory == directory && keptProbe.name == name) {
        taken = keptProbe.found;
        keptProbe.found = ProbeFound{};
    }
    keptProbe.forget();
    return taken;
}

}  // namespace

int statPath(std::string_view name, struct stat& status) {
    if (::stat(terminatedName(name), &status) == 0) return 0;
    if (!needsComponentWalk(errno)) return -1;
    std::string leaf;
    int parent = openParentOf(name, leaf);
    if (parent < 0) return -1;
    int answer = ::fstatat(parent, leaf.c_str(), &status, 0);
    ::close(parent);
    return answer;
}

namespace {

// The probe's answer for what stat found. A regular file found counts as
// measured for the watch: an empty one is measured from its size alone,
// without an open.
std::int64_t sizeFromStatus(const struct stat& status) {
    if (S_ISDIR(status.st_mode)) return SIZE_DIRECTORY;
    if (S_ISREG(status.st_mode)) {
        noteIfWatched(status);
        return status.st_size;
    }
    failWith(FAILURE_NOT_REGULAR);
    return SIZE_NOT_FOUND;
}

}  // namespace

FileHandle failedOpen(int reason) {
    failWith(reason);
    return NO_FILE;
}

namespace {

std::int64_t nanosecondsOf(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileIdentity identityFromStatus(const struct stat& status) {
    return FileIdentity{.device = static_cast<std::uint64_t>(status.st_dev),
                        .inode = static_cast<std::uint64_t>(status.st_ino),
                        .size = static_cast<std::uint64_t>(status.st_size),
                        .modifiedNs = nanosecondsOf(status.st_mtim),
                        .changedNs = nanosecondsOf(status.st_ctim)};
}

}  // namespace

FileHandle enterInTable(int fd, const struct stat* opened, bool forWriting, Replacement* replacement) {
    HeldRecord open = openFiles.open();
    if (!open) {
        if (replacement) abandonReplacement(*replacement);
        ::close(fd);
        failWith(EMFILE);
        return NO_FILE;
    }
    open->system.fd = fd;
    open->forWriting = forWriting;
    open->openedLength = opened ? opened->st_size : -1;
    open->identityFromOpen = opened != nullptr;
    if (opened) open->openedIdentity = identityFromStatus(*opened);
    open->replacement.directory = -1;
    if (replacement) std::swap(open->replacement, *replacement);
    resetBuffer(open->buffer);
    return open.handle();
}

namespace {

constexpr off_t SMALLEST_ADVISED_LENGTH = off_t{128} << 10;

// A probe by the open's own first step, so that the open that follows has
// nothing left to look up: the kernel's regular-only open, or the O_PATH
// look. False where it cannot tell (no descriptor to spare, a file that may
// not be read, anything that is not a regular file for the regular-only
// open): stat then answers as it always does.
bool probeByOpening(DirHandle directory, std::string_view name, int parent, const char* terminated,
                    std::int64_t& size) {
    RegularOpen probed;
    bool readable = false;
    if (kernelOpensRegularOnly()) {
        probed = openRegularOnly(parent, terminated);
        readable = true;
    } else if (!procFileSystemMissing()) {
        probed = lookWithoutOpening(parent, terminated);
    }
    if (probed.fd < 0) return false;
    size = sizeFromStatus(probed.status);
    keepProbe(directory, name, probed.status, probed.fd, readable);
    return true;
}

// The open's second half, shared by both forms.
FileHandle enterForReading(const RegularOpen& open) {
    if (open.fd < 0) return failedOpen(open.reason);
    succeed();
    noteIfWatched(open.status);
    // A file within the kernel's first read-ahead gains nothing from the
    // advice, and most files of a tree are such files: spare them the call.
    if (open.status.st_size > SMALLEST_ADVISED_LENGTH) {
        ::posix_fadvise(open.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    // What this fstat found serves the fileLength and fileIdentity that
    // come next, before the first read: a tree of small files would pay
    // two calls more for each.
    return enterInTable(open.fd, &open.status, false);
}

}  // namespace

std::string_view pathSeparator() { return "/"; }

std::int64_t fileSize(std::string_view name) {
    keptProbe.forget();
    succeed();
    if (name.empty()) {
        failWith(ENOENT);
        return SIZE_NOT_FOUND;
    }
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (name == "/") return SIZE_DIRECTORY;
    struct stat status;
    if (statPath(name, status) != 0) {
        failWith(errno);
        return SIZE_NOT_FOUND;
    }
    keepProbe(NO_DIRECTORY, name, status);
    return sizeFromStatus(status);
}

FileHandle openForReading(std::string_view name) {
    takeProbe(NO_DIRECTORY, name);  // the open looks again
    RegularOpen open = openRegular(AT_FDCWD, terminatedName(name));
    if (open.fd < 0 && needsComponentWalk(open.reason)) {
        std::string leaf;
        const int parent = openParentOf(name, leaf);
        if (parent < 0) return failedOpen(errno);
        open = openRegular(parent, leaf.c_str());
        ::close(parent);
    }
    return enterForReading(open);
}

namespace {

// Set when this thread's last probe found an empty file: the next probe asks
// stat alone. An empty file is not opened, so a probe that opens it pays two
// calls more than stat, and such files come together (a tree of
// placeholders or lock files); the first file with bytes after them pays one
// call more.
thread_local bool lastProbeFoundEmpty = false;

}  // namespace

std::int64_t fileSizeAt(DirHandle directory, std::string_view name) {
    if (directory == NO_DIRECTORY) return fileSize(name);
    keptProbe.forget();
    const int parent = descriptorOf(directory);
    if (parent < 0) {
        failWith(EBADF);
        return SIZE_NOT_FOUND;
    }
    const char* terminated = terminatedName(name);
    succeed();
    std::int64_t size = SIZE_NOT_FOUND;
    if (!lastProbeFoundEmpty && probeByOpening(directory, name, parent, terminated, size)) {
        lastProbeFoundEmpty = size == 0;
        return size;
    }
    struct stat status;
    if (::fstatat(parent, terminated, &status, 0) != 0) {
        failWith(errno);
        return SIZE_NOT_FOUND;
    }
    succeed();
    keepProbe(directory, name, status);
    size = sizeFromStatus(status);
    lastProbeFoundEmpty = size == 0;
    return size;
}

FileHandle openForReadingAt(DirHandle directory, std::string_view name) {
    if (directory == NO_DIRECTORY) return openForReading(name);
    const ProbeFound probe = takeProbe(directory, name);
    const int parent = descriptorOf(directory);
    if (parent < 0) {
        if (probe.fd >= 0) ::close(probe.fd);
        return failedOpen(EBADF);
    }
    if (probe.fd >= 0 && probe.readable) return enterForReading(RegularOpen{probe.fd, 0, probe.status});
    const char* terminated = terminatedName(name);
    if (probe.fd >= 0) return enterForReading(reopenForReading(parent, terminated, probe.fd, probe.status));
    return enterForReading(openRegular(parent, terminated));
}

bool findData(FileHandle file, std::uint64_t offset, std::uint64_t& dataStart,
              std::uint64_t& dataEnd) {
    SystemFile system;
    if (!fileForReading(file, system)) return false;
    const int fd = system.fd;
    const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) {
        // ENXIO: nothing but a hole from `offset` to the end, or past the end.
        struct stat status;
        if (errno != ENXIO || ::fstat(fd, &status) != 0) return false;
        dataStart = dataEnd = std::max<std::uint64_t>(offset, static_cast<std::uint64_t>(status.st_size));
        return true;
    }
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole <= data) return false;
    dataStart = static_cast<std::uint64_t>(data);
    dataEnd = static_cast<std::uint64_t>(hole);
    return true;
}

bool fileIdentity(FileHandle file, FileIdentity& identity) {
    if (takeOpenedIdentity(file, identity)) return true;
    SystemFile system;
    struct stat status;
    if (!fileForReading(file, system) || ::fstat(system.fd, &status) != 0) return false;
    identity = identityFromStatus(status);
    return true;
}

bool fileIdentityAt(DirHandle directory, std::string_view name, FileIdentity& identity) {
    struct stat status;
    if (directory == NO_DIRECTORY) {
        if (name.empty() || statPath(name, status) != 0) return false;
    } else {
        const int parent = descriptorOf(directory);
        if (parent < 0 || ::fstatat(parent, terminatedName(name), &status, 0) != 0) return false;
    }
    if (!S_ISREG(status.st_mode)) return false;
    identity = identityFromStatus(status);
    return true;
}

bool readStandardInput(std::string& bytes, int& failure) {
    bytes.clear();
    failure = 0;
    char chunk[1 << 16];
    for (;;) {
        const std::size_t got = readOnce(STDIN_FILENO, chunk, sizeof chunk, failure);
        if (got == 0) return failure == 0;
        bytes.append(chunk, got);
    }
}
