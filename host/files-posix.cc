#include "host/files.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/failure.h"
#include "host/file_buffer.h"
#include "host/io-posix.h"

namespace {

struct OpenFile {
    bool inUse = false;
    int fd = -1;
    std::int64_t openedLength = -1;  // st_size of the open's fstat, until used
    FileBuffer buffer;
};

// The table of open files. Records are kept and reused after a close, so a
// walk over many files allocates no buffers. One lock covers the table and
// every operation on a record: the hang-up clean-up runs on another thread.
std::mutex tableLock;
std::vector<std::unique_ptr<OpenFile>> table;

OpenFile* recordOf(FileHandle file) {
    if (file == NO_FILE || file > table.size()) return nullptr;
    OpenFile* record = table[file - 1].get();
    return record->inUse ? record : nullptr;
}

FileHandle enterInTable(int fd) {
    std::size_t slot = 0;
    while (slot < table.size() && table[slot]->inUse) ++slot;
    if (slot == table.size()) table.push_back(std::make_unique<OpenFile>());
    OpenFile& record = *table[slot];
    record.inUse = true;
    record.fd = fd;
    record.openedLength = -1;
    resetBuffer(record.buffer);
    return slot + 1;
}

auto systemWrite(const OpenFile& record) {
    return [fd = record.fd](const void* source, std::size_t count) {
        return writeFully(fd, source, count);
    };
}

int closeRecord(OpenFile& record) {
    flushBytes(record.buffer, systemWrite(record));
    ::close(record.fd);
    record.inUse = false;
    return record.buffer.writeError;
}

// take(n) over read(2); see readChunk, readByte, atEnd.
std::size_t take(OpenFile& record, unsigned char* destination, std::size_t n) {
    record.openedLength = -1;
    return takeBytes(record.buffer, destination, n, [fd = record.fd](void* to, std::size_t count) {
        return readOnce(fd, to, count);
    });
}

// `name` as a terminated string, in a buffer kept from call to call so that
// measuring a file costs no allocation.
const char* terminatedName(std::string_view name) {
    thread_local std::string buffer;
    buffer.assign(name);
    return buffer.c_str();
}

// The place of the last probe that found a regular file, so that opening it
// right after (the density calculator probes, then opens) need not look again.
// Used by one open at most.
struct RegularProbe {
    DirHandle directory = NO_DIRECTORY;
    std::string name;
    bool valid = false;
};
thread_local RegularProbe lastRegularProbe;

void rememberProbe(DirHandle directory, std::string_view name, const struct stat& status) {
    lastRegularProbe.valid = S_ISREG(status.st_mode);
    if (!lastRegularProbe.valid) return;
    lastRegularProbe.directory = directory;
    lastRegularProbe.name.assign(name);
}

bool justProbedAsRegular(DirHandle directory, std::string_view name) {
    bool probed = lastRegularProbe.valid && lastRegularProbe.directory == directory &&
                  lastRegularProbe.name == name;
    lastRegularProbe.valid = false;
    return probed;
}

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

int openPath(std::string_view name, int flags, mode_t mode) {
    int fd = ::open(terminatedName(name), flags, mode);
    if (fd >= 0 || !needsComponentWalk(errno)) return fd;
    std::string leaf;
    int parent = openParentOf(name, leaf);
    if (parent < 0) return -1;
    fd = ::openat(parent, leaf.c_str(), flags, mode);
    ::close(parent);
    return fd;
}

// The probe's answer for what stat found at `name` in `directory`.
std::int64_t sizeFromStatus(DirHandle directory, std::string_view name, const struct stat& status) {
    rememberProbe(directory, name, status);
    if (S_ISDIR(status.st_mode)) return SIZE_DIRECTORY;
    if (S_ISREG(status.st_mode)) return status.st_size;
    failWith(FAILURE_NOT_REGULAR);
    return SIZE_NOT_FOUND;
}

int statAt(DirHandle directory, std::string_view name, struct stat& status) {
    const int parent = descriptorOf(directory);
    if (parent < 0) {
        errno = EBADF;
        return -1;
    }
    return ::fstatat(parent, terminatedName(name), &status, 0);
}

FileHandle failedOpen(int reason) {
    failWith(reason);
    return NO_FILE;
}

int notRegularReason(const struct stat& status) {
    return S_ISDIR(status.st_mode) ? EISDIR : FAILURE_NOT_REGULAR;
}

constexpr int READING_FLAGS = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// The open's second half, shared by both forms: `fd` is what open answered.
// Anything but a regular file (swapped in after the look) is closed again.
FileHandle enterForReading(int fd) {
    if (fd < 0) return failedOpen(errno);
    struct stat status;
    const bool known = ::fstat(fd, &status) == 0;
    if (!known || !S_ISREG(status.st_mode)) {
        const int reason = known ? notRegularReason(status) : errno;
        ::close(fd);
        return failedOpen(reason);
    }
    succeed();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::lock_guard<std::mutex> hold(tableLock);
    FileHandle file = enterInTable(fd);
    // The length as of this fstat serves a fileLength that comes next.
    table[file - 1]->openedLength = status.st_size;
    return file;
}

}  // namespace

std::int64_t fileSize(std::string_view name) {
    lastRegularProbe.valid = false;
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
    return sizeFromStatus(NO_DIRECTORY, name, status);
}

FileHandle openForReading(std::string_view name) {
    // Opening is not harmless for everything but regular files: it lets a
    // FIFO's waiting writer through, makes a new pseudo-terminal of /dev/ptmx,
    // arms a watchdog. So look first; the check after the open catches a name
    // that was swapped in between. A probe of the same name just before has
    // looked already.
    struct stat status;
    if (!justProbedAsRegular(NO_DIRECTORY, name)) {
        if (statPath(name, status) != 0) return failedOpen(errno);
        if (!S_ISREG(status.st_mode)) return failedOpen(notRegularReason(status));
    }
    return enterForReading(openPath(name, READING_FLAGS, 0));
}

std::int64_t fileSizeAt(DirHandle directory, std::string_view name) {
    if (directory == NO_DIRECTORY) return fileSize(name);
    lastRegularProbe.valid = false;
    struct stat status;
    if (statAt(directory, name, status) != 0) {
        failWith(errno);
        return SIZE_NOT_FOUND;
    }
    succeed();
    return sizeFromStatus(directory, name, status);
}

FileHandle openForReadingAt(DirHandle directory, std::string_view name) {
    if (directory == NO_DIRECTORY) return openForReading(name);
    // As openForReading: look before the open unless a probe just did.
    struct stat status;
    if (!justProbedAsRegular(directory, name)) {
        if (statAt(directory, name, status) != 0) return failedOpen(errno);
        if (!S_ISREG(status.st_mode)) return failedOpen(notRegularReason(status));
    }
    const int parent = descriptorOf(directory);
    if (parent < 0) return failedOpen(EBADF);
    const char* terminated = terminatedName(name);
    int fd = ::openat(parent, terminated, READING_FLAGS);
    if (fd < 0 && errno == EMFILE && raiseOpenFileLimit()) {
        fd = ::openat(parent, terminated, READING_FLAGS);
    }
    return enterForReading(fd);
}

std::int64_t fileLength(FileHandle file) {
    std::lock_guard<std::mutex> hold(tableLock);
    OpenFile* record = recordOf(file);
    if (record && record->openedLength >= 0) {
        std::int64_t length = record->openedLength;
        record->openedLength = -1;
        return length;
    }
    struct stat status;
    if (!record || ::fstat(record->fd, &status) != 0) return -1;
    return status.st_size;
}

std::size_t readChunk(FileHandle file, unsigned char* destination, std::size_t count) {
    std::lock_guard<std::mutex> hold(tableLock);
    OpenFile* record = recordOf(file);
    return record ? take(*record, destination, count) : 0;
}

unsigned char readByte(FileHandle file) {
    unsigned char byte = 0;
    std::lock_guard<std::mutex> hold(tableLock);
    if (OpenFile* record = recordOf(file)) take(*record, &byte, 1);
    return byte;
}

bool atEnd(FileHandle file) {
    std::lock_guard<std::mutex> hold(tableLock);
    OpenFile* record = recordOf(file);
    if (!record) return true;
    unsigned char scratch;
    if (take(*record, &scratch, 1) == 0) return true;
    putBackByte(record->buffer);
    return false;
}

FileHandle createForWriting(std::string_view name) {
    int fd = openPath(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return failedOpen(errno);
    succeed();
    std::lock_guard<std::mutex> hold(tableLock);
    return enterInTable(fd);
}

std::size_t writeLine(FileHandle file, std::string_view text) {
    std::lock_guard<std::mutex> hold(tableLock);
    OpenFile* record = recordOf(file);
    if (!record) return 0;
    return putLine(record->buffer, text, systemWrite(*record));
}

void closeFile(FileHandle file) { finishFile(file); }

int finishFile(FileHandle file) {
    std::lock_guard<std::mutex> hold(tableLock);
    OpenFile* record = recordOf(file);
    return record ? closeRecord(*record) : 0;
}

void closeAllFiles() {
    std::lock_guard<std::mutex> hold(tableLock);
    for (auto& record : table) {
        if (record->inUse) closeRecord(*record);
    }
}
