#include "host/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/failure.h"
#include "host/file_buffer.h"
#include "host/handle_table.h"
#include "host/posix/failure.h"
#include "host/posix/directories.h"
#include "host/posix/io.h"

namespace {

struct FileRecord {
    int fd = -1;
    std::int64_t openedLength = -1;  // st_size of the open's fstat, until used
    FileBuffer buffer;
};

// The open files. Records are kept and reused after a close, so a walk over
// many files allocates no buffers. Each record's lock is held by every
// operation on it, so the hang-up clean-up, which runs on another thread,
// waits for an operation in progress to end.
HandleTable<FileRecord> openFiles;

using HeldRecord = HandleTable<FileRecord>::Held;

HeldRecord held(FileHandle file) { return openFiles.find(file); }

FileHandle enterInTable(int fd, std::int64_t openedLength) {
    HeldRecord open = openFiles.open();
    if (!open) {
        ::close(fd);
        failWith(EMFILE);
        return NO_FILE;
    }
    open->fd = fd;
    open->openedLength = openedLength;
    resetBuffer(open->buffer);
    return open.handle();
}

auto systemWrite(const FileRecord& record) {
    return [fd = record.fd](const void* source, std::size_t count) {
        return writeFully(fd, source, count);
    };
}

// Closes the open file of the held record and gives the record back.
int closeRecord(HeldRecord& open) {
    FileRecord& record = *open;
    flushBytes(record.buffer, systemWrite(record));
    ::close(record.fd);
    const int writeError = record.buffer.writeError;
    openFiles.close(open);
    return writeError;
}

// take(n) over read(2); see readChunk, readByte, atEnd.
std::size_t take(FileRecord& record, unsigned char* destination, std::size_t n) {
    record.openedLength = -1;
    return takeBytes(record.buffer, destination, n, [&record](void* to, std::size_t count) {
        int error = 0;
        std::size_t got = readOnce(record.fd, to, count, error);
        noteReadError(record.buffer, error);
        return got;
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

// The watched file's identity is written while `watching` is false and only
// read after it has been seen true, so the opens of any thread may compare.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};
FileIdentity watchedFile;
std::atomic<bool> watching{false};
std::atomic<bool> watchedFileOpened{false};

void noteIfWatched(const struct stat& status) {
    if (watching.load(std::memory_order_acquire) && status.st_ino == watchedFile.inode &&
        status.st_dev == watchedFile.device) {
        watchedFileOpened.store(true, std::memory_order_relaxed);
    }
}

constexpr int READING_FLAGS = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
constexpr off_t SMALLEST_ADVISED_LENGTH = off_t{128} << 10;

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
    noteIfWatched(status);
    // A file within the kernel's first read-ahead gains nothing from the
    // advice, and most files of a tree are such files: spare them the call.
    if (status.st_size > SMALLEST_ADVISED_LENGTH) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The length as of this fstat serves a fileLength that comes next.
    return enterInTable(fd, status.st_size);
}

}  // namespace

std::string_view pathSeparator() { return "/"; }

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
    const HeldRecord open = held(file);
    FileRecord* record = open.get();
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
    const HeldRecord open = held(file);
    FileRecord* record = open.get();
    return record ? take(*record, destination, count) : 0;
}

unsigned char readByte(FileHandle file) {
    unsigned char byte = 0;
    const HeldRecord open = held(file);
    if (FileRecord* record = open.get()) take(*record, &byte, 1);
    return byte;
}

bool atEnd(FileHandle file) {
    const HeldRecord open = held(file);
    FileRecord* record = open.get();
    if (!record) return true;
    unsigned char scratch;
    if (take(*record, &scratch, 1) == 0) return true;
    putBackByte(record->buffer);
    return false;
}

void watchForReading(std::string_view name) {
    watching.store(false, std::memory_order_relaxed);
    watchedFileOpened.store(false, std::memory_order_relaxed);
    struct stat status;
    if (name.empty() || statPath(name, status) != 0) return;
    watchedFile = FileIdentity{status.st_dev, status.st_ino};
    watching.store(true, std::memory_order_release);
}

bool watchedFileWasRead() { return watchedFileOpened.load(std::memory_order_relaxed); }

namespace {

// The descriptor of an open file for a read outside the table lock, so that
// threads reading the same file at once do not wait for each other; -1 for a
// value that is not an open handle and once a read of the file has failed.
// Only the hang-up clean-up closes a file that another thread reads; what such
// a read delivers is never shown, as the program ends right after it.
int descriptorForReading(FileHandle file) {
    const HeldRecord open = held(file);
    FileRecord* record = open.get();
    if (!record || record->buffer.readError != 0) return -1;
    record->openedLength = -1;
    return record->fd;
}

void noteFailedRead(FileHandle file, int error) {
    const HeldRecord open = held(file);
    if (FileRecord* record = open.get()) noteReadError(record->buffer, error);
}

}  // namespace

std::size_t readAt(FileHandle file, std::uint64_t offset, unsigned char* destination,
                   std::size_t count) {
    const int fd = descriptorForReading(file);
    if (fd < 0) return 0;
    std::size_t delivered = 0;
    while (delivered < count) {
        ssize_t got = ::pread(fd, destination + delivered, count - delivered,
                              static_cast<off_t>(offset + delivered));
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            noteFailedRead(file, errno);
            break;
        }
        delivered += static_cast<std::size_t>(got);
    }
    return delivered;
}

bool findData(FileHandle file, std::uint64_t offset, std::uint64_t& dataStart,
              std::uint64_t& dataEnd) {
    const int fd = descriptorForReading(file);
    if (fd < 0) return false;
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

int readFailure(FileHandle file) {
    const HeldRecord open = held(file);
    FileRecord* record = open.get();
    return record ? record->buffer.readError : 0;
}

FileHandle createForWriting(std::string_view name) {
    // Opened without O_TRUNC and emptied only once it is known not to be the
    // file that the standard output writes to (-o /dev/stdout with the
    // standard output redirected to a file): emptying that would destroy
    // what the console has written so far.
    int fd = openPath(name, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return failedOpen(errno);
    struct stat created, console;
    if (::fstat(fd, &created) != 0) {
        const int reason = errno;
        ::close(fd);
        return failedOpen(reason);
    }
    // (With the standard output closed at the start, this open may itself
    // have been given descriptor 1: then there is no other file to spare.)
    if (fd != STDOUT_FILENO && ::fstat(STDOUT_FILENO, &console) == 0 &&
        console.st_dev == created.st_dev && console.st_ino == created.st_ino) {
        ::close(fd);
        return failedOpen(FAILURE_STANDARD_OUTPUT);
    }
    if (S_ISREG(created.st_mode) && created.st_size != 0 && ::ftruncate(fd, 0) != 0) {
        const int reason = errno;
        ::close(fd);
        return failedOpen(reason);
    }
    succeed();
    return enterInTable(fd, -1);
}

// Set while closeAllFiles runs: a write that comes meanwhile would only keep
// the file's lock from the clean-up, which then could not end the run.
std::atomic<bool> closingAll{false};

std::size_t writeLine(FileHandle file, std::string_view text) {
    {
        const HeldRecord open = held(file);
        FileRecord* record = open.get();
        if (!record) return 0;
        if (!closingAll.load(std::memory_order_acquire)) {
            return putLine(record->buffer, text, systemWrite(*record));
        }
    }
    // The hang-up clean-up runs: it ends the process once the lines already
    // queued are out, and this write waits for that end instead of racing it.
    for (;;) ::pause();
}

void closeFile(FileHandle file) { finishFile(file); }

int finishFile(FileHandle file) {
    HeldRecord open = held(file);
    return open ? closeRecord(open) : 0;
}

void closeAllFiles() {
    closingAll.store(true, std::memory_order_release);
    openFiles.forEachOpen([](HeldRecord& open) { closeRecord(open); });
    closingAll.store(false, std::memory_order_release);
}
