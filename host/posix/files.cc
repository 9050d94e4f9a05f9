#include "host/files.h"

#include <algorithm>
#include <climits>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/openat2.h>
#endif

#include "host/failure.h"
#include "host/file_buffer.h"
#include "host/handle_table.h"
#include "host/posix/failure.h"
#include "host/posix/directories.h"
#include "host/posix/io.h"

namespace {

struct FileRecord {
    int fd = -1;
    bool forWriting = false;
    std::int64_t openedLength = -1;  // st_size of the open's fstat, until used
    // A file of createForWriting that takes the place of its name once
    // finished: the directory that holds the name (resolved once, when the
    // file was made), the name's last component there, the identity of the
    // file it replaces, and the new file's own name there (empty while it has
    // none: an unnamed file, linked in when finished). `directory` is -1
    // otherwise.
    int directory = -1;
    std::string leaf;
    bool replacesAFile = false;
    struct stat replaced {};
    std::string temporaryName;
    std::size_t unfinishedSlot = 0;
    FileBuffer buffer;
};

// The files of createForWriting not finished yet, where an interrupt's
// signal handler and the hang-up clean-up can find them: fixed storage,
// lock-free flags. A slot is claimed by its writer; `live` is set once it is
// complete. `fd` is the new file's descriptor when it has no name (nothing
// to remove then: it goes with the process), -1 when it is `name` in
// `directory`.
constexpr std::size_t MOST_UNFINISHED_FILES = 16;
constexpr std::size_t UNFINISHED_NAME_BYTES = 4096;
struct UnfinishedFile {
    std::atomic<bool> claimed{false};
    std::atomic<bool> live{false};
    std::atomic<bool> discarded{false};  // by an interrupt: it takes no name
    int directory = -1;
    std::atomic<int> fd{-1};
    char name[UNFINISHED_NAME_BYTES];
    char partial[UNFINISHED_NAME_BYTES];  // where a hang-up leaves it
};
UnfinishedFile unfinishedFiles[MOST_UNFINISHED_FILES];  // trivially destroyed
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Claims a slot and publishes the new file in it, with the name of the file
// it becomes after a hang-up; false when every slot is taken or a name does
// not fit.
bool publishUnfinished(int directory, int fd, const std::string& name, const std::string& partial,
                       std::size_t& slot) {
    if (name.size() >= UNFINISHED_NAME_BYTES || partial.size() >= UNFINISHED_NAME_BYTES) return false;
    for (slot = 0; slot < MOST_UNFINISHED_FILES; ++slot) {
        UnfinishedFile& entry = unfinishedFiles[slot];
        bool expected = false;
        if (!entry.claimed.compare_exchange_strong(expected, true)) continue;
        entry.directory = directory;
        entry.fd.store(fd, std::memory_order_relaxed);
        entry.discarded.store(false, std::memory_order_relaxed);
        std::memcpy(entry.name, name.c_str(), name.size() + 1);
        std::memcpy(entry.partial, partial.c_str(), partial.size() + 1);
        entry.live.store(true, std::memory_order_release);
        return true;
    }
    return false;
}

// An unnamed file has been given the name `name`: from now on an interrupt
// removes it. The name is complete before the handler may look at it.
void nameUnfinished(std::size_t slot, std::string_view name) {
    UnfinishedFile& entry = unfinishedFiles[slot];
    if (name.size() >= UNFINISHED_NAME_BYTES) return;
    std::memcpy(entry.name, name.data(), name.size());
    entry.name[name.size()] = '\0';
    entry.fd.store(-1, std::memory_order_release);
}

// Held while a new file of createForWriting is made and entered in the
// table, so that the hang-up clean-up, which waits for it, finds the file in
// the table and leaves it as NAME.partial. Nothing that may block for long
// is done while it is held.
std::mutex makingReplacement;
constexpr std::chrono::milliseconds MAKING_PATIENCE{500};

// Takes makingReplacement within MAKING_PATIENCE; false when it could not.
bool waitForNewFileBeingMade() {
    const auto deadline = std::chrono::steady_clock::now() + MAKING_PATIENCE;
    while (!makingReplacement.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void withdrawUnfinished(std::size_t slot) {
    unfinishedFiles[slot].live.store(false, std::memory_order_release);
    unfinishedFiles[slot].claimed.store(false, std::memory_order_release);
}

// The open files. Records are kept and reused after a close, so a walk over
// many files allocates no buffers. Each record's lock is held by every
// operation on it, so the hang-up clean-up, which runs on another thread,
// waits for an operation in progress to end.
HandleTable<FileRecord> openFiles;

using HeldRecord = HandleTable<FileRecord>::Held;

HeldRecord held(FileHandle file) { return openFiles.find(file); }

// A new file that is to take the place of `leaf` in `directory` once
// finished (see FileRecord).
struct Replacement {
    int directory = -1;
    std::string leaf;
    bool replacesAFile = false;
    struct stat replaced {};
    std::string temporaryName;
    std::size_t unfinishedSlot = 0;
};

// Forgets a replacement that never reached the table: nothing of it stays.
void abandonReplacement(Replacement& replacement) {
    if (!replacement.temporaryName.empty()) {
        ::unlinkat(replacement.directory, replacement.temporaryName.c_str(), 0);
    }
    withdrawUnfinished(replacement.unfinishedSlot);
    ::close(replacement.directory);
}

FileHandle enterInTable(int fd, std::int64_t openedLength, bool forWriting,
                        Replacement* replacement = nullptr) {
    HeldRecord open = openFiles.open();
    if (!open) {
        if (replacement) abandonReplacement(*replacement);
        ::close(fd);
        failWith(EMFILE);
        return NO_FILE;
    }
    open->fd = fd;
    open->forWriting = forWriting;
    open->openedLength = openedLength;
    open->directory = -1;
    if (replacement) {
        open->directory = replacement->directory;
        open->leaf.swap(replacement->leaf);
        open->replacesAFile = replacement->replacesAFile;
        open->replaced = replacement->replaced;
        open->temporaryName.swap(replacement->temporaryName);
        open->unfinishedSlot = replacement->unfinishedSlot;
    }
    resetBuffer(open->buffer);
    return open.handle();
}

auto systemWrite(const FileRecord& record) {
    return [fd = record.fd](const void* source, std::size_t count) {
        return writeFully(fd, source, count);
    };
}

// How a file that replaces its name is left at its close.
enum class Closing { FINISHED, CUT_SHORT };

// Below, with createForWriting.
int putInPlaceOfName(FileRecord& record);
void leaveAsPartial(int directory, int fd, const char* temporaryName, const char* partial);

// A finished file takes the place of its name when every write succeeded
// and is discarded otherwise; one cut short keeps its lines under the name
// with ".partial" appended (where even that fails, a named one under its own
// name).
void settleReplacement(FileRecord& record, Closing closing) {
    if (unfinishedFiles[record.unfinishedSlot].discarded.load(std::memory_order_acquire)) {
        // An interrupt came: the process ends, and the name keeps what it held.
        if (record.buffer.writeError == 0) noteWriteError(record.buffer, ECANCELED);
    } else if (closing == Closing::FINISHED) {
        if (record.buffer.writeError == 0) {
            const int error = putInPlaceOfName(record);
            if (error != 0) noteWriteError(record.buffer, error);
        }
        if (!record.temporaryName.empty()) {
            ::unlinkat(record.directory, record.temporaryName.c_str(), 0);
        }
    } else {
        leaveAsPartial(record.directory, record.fd, record.temporaryName.c_str(),
                       unfinishedFiles[record.unfinishedSlot].partial);
    }
    withdrawUnfinished(record.unfinishedSlot);
    ::close(record.directory);
    record.directory = -1;
    record.leaf.clear();
    record.temporaryName.clear();
}

// Closes the open file of the held record and gives the record back.
int closeRecord(HeldRecord& open, Closing closing = Closing::FINISHED) {
    FileRecord& record = *open;
    flushBytes(record.buffer, systemWrite(record));
    if (record.directory >= 0) settleReplacement(record, closing);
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

// Below, with the watch itself.
void noteIfWatched(const struct stat& status);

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

FileHandle failedOpen(int reason) {
    failWith(reason);
    return NO_FILE;
}

int notRegularReason(const struct stat& status) {
    return S_ISDIR(status.st_mode) ? EISDIR : FAILURE_NOT_REGULAR;
}

// The watched files are written while `watching` is false and only read
// after it has been seen true, so the opens of any thread may compare.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};
struct WatchedFile {
    std::string name;  // as watchForReading was given it
    FileIdentity identity;
    std::atomic<bool> opened{false};
};
std::deque<WatchedFile> watchedFiles;  // a deque: its elements never move
std::atomic<bool> watching{false};

void noteIfWatched(const struct stat& status) {
    if (!watching.load(std::memory_order_acquire)) return;
    for (WatchedFile& watched : watchedFiles) {
        if (status.st_ino == watched.identity.inode && status.st_dev == watched.identity.device) {
            watched.opened.store(true, std::memory_order_relaxed);
        }
    }
}

constexpr int READING_FLAGS = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
// Names a file without opening it: no driver, FIFO or terminal sees it.
constexpr int LOOKING_FLAGS = O_PATH | O_CLOEXEC;
constexpr off_t SMALLEST_ADVISED_LENGTH = off_t{128} << 10;

// openat, once more after EMFILE when the limit of open files could be raised.
int openAtRaising(int parent, const char* name, int flags) {
    int fd = ::openat(parent, name, flags);
    if (fd < 0 && errno == EMFILE && raiseOpenFileLimit()) fd = ::openat(parent, name, flags);
    return fd;
}

// Opening is not harmless for everything but regular files: it lets a FIFO's
// waiting writer through, makes a new pseudo-terminal of /dev/ptmx, arms a
// watchdog. Newer kernels open regular files alone when openat2 is given the
// flag below: anything else is refused (with NOT_REGULAR_ERROR) before it is
// opened, in the same step that finds the name, so no name swapped in can
// slip between a look and the open. Older kernels refuse the flag itself
// (EINVAL), and where openat2 is missing or filtered out (ENOSYS, EPERM) the
// opens take the longer way below, which keeps the same promise.
#if defined(__linux__) && defined(SYS_openat2) && \
    (defined(__x86_64__) || defined(__aarch64__) || defined(__riscv))
constexpr std::uint64_t REGULAR_ONLY = std::uint64_t{1} << 32;
constexpr int NOT_REGULAR_ERROR = 134;  // EFTYPE on these processors; the C library has no name for it yet

int openRegularOnce(int parent, const char* name) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(READING_FLAGS) | REGULAR_ONLY;
    return static_cast<int>(::syscall(SYS_openat2, parent, name, &how, sizeof how));
}
#else
constexpr int NOT_REGULAR_ERROR = -1;

int openRegularOnce(int, const char*) {
    errno = ENOSYS;
    return -1;
}
#endif

int openRegularRaising(int parent, const char* name) {
    int fd = openRegularOnce(parent, name);
    if (fd < 0 && errno == EMFILE && raiseOpenFileLimit()) fd = openRegularOnce(parent, name);
    return fd;
}

enum class RegularOnly { UNKNOWN, KNOWN, MISSING };
std::atomic<RegularOnly> regularOnly{RegularOnly::UNKNOWN};

// Whether this kernel opens regular files alone, asked once: a kernel that
// knows the flag refuses to open the root directory with it, and answers
// NOT_REGULAR_ERROR and nothing else. Without a descriptor to spare the
// question waits for the next open.
bool kernelOpensRegularOnly() {
    RegularOnly known = regularOnly.load(std::memory_order_relaxed);
    if (known != RegularOnly::UNKNOWN) return known == RegularOnly::KNOWN;
    const int fd = openRegularOnce(AT_FDCWD, "/");
    if (fd >= 0) {
        ::close(fd);
        known = RegularOnly::MISSING;
    } else if (errno == EMFILE || errno == ENFILE) {
        return false;
    } else {
        known = errno == NOT_REGULAR_ERROR ? RegularOnly::KNOWN : RegularOnly::MISSING;
    }
    regularOnly.store(known, std::memory_order_relaxed);
    return known == RegularOnly::KNOWN;
}

// Set once /proc turned out to be missing (a container or chroot without it):
// the opens then look before they open instead.
std::atomic<bool> noProcFileSystem{false};

// The outcome of an open of a regular file: the descriptor and what fstat
// said of it, or -1 and the reason (an errno or a host reason).
struct RegularOpen {
    int fd = -1;
    int reason = 0;
    struct stat status {};
};

RegularOpen refused(int reason) {
    RegularOpen open;
    open.reason = reason;
    return open;
}

// The kernel's regular-only open and what fstat says of the file, or -1 and
// the reason: the open's errno, where the name is not a regular file
// NOT_REGULAR_ERROR.
RegularOpen openRegularOnly(int parent, const char* name) {
    RegularOpen open;
    open.fd = openRegularRaising(parent, name);
    if (open.fd < 0) {
        open.reason = errno;
        // The kernel turned the call down: it does not have it after all, or
        // a filter keeps it from this program (EPERM, which a security
        // module may also answer for one file alone: that one takes the
        // other way).
        if (open.reason == EINVAL || open.reason == ENOSYS) {
            regularOnly.store(RegularOnly::MISSING, std::memory_order_relaxed);
        }
        return open;
    }
    const bool known = ::fstat(open.fd, &open.status) == 0;
    if (!known || !S_ISREG(open.status.st_mode)) {
        // (Not a regular file: the kernel does not mean by the flag what
        // this program does, and it is given up.)
        if (known) regularOnly.store(RegularOnly::MISSING, std::memory_order_relaxed);
        const int reason = known ? FAILURE_NOT_REGULAR : errno;
        ::close(open.fd);
        return refused(reason);
    }
    return open;
}

// The regular-only open for an open of `name`: false where the open is still
// to be made the other way.
bool openedOnlyIfRegular(int parent, const char* name, RegularOpen& open) {
    open = openRegularOnly(parent, name);
    if (open.fd >= 0) return true;
    if (open.reason == NOT_REGULAR_ERROR) {
        struct stat status;
        const bool directory = ::fstatat(parent, name, &status, 0) == 0 && S_ISDIR(status.st_mode);
        open = refused(directory ? EISDIR : FAILURE_NOT_REGULAR);
        return true;
    }
    return !(open.reason == EINVAL || open.reason == ENOSYS || open.reason == EPERM);
}

// Without the kernel's regular-only open, the name is first opened without
// side effects (O_PATH), that descriptor is asked what it is, and only a
// regular file is opened for reading, through /proc/thread-self/fd (this
// thread's table, which may be its own): the very inode that was looked at,
// so no name swapped in meanwhile is ever opened.
// lookWithoutOpening is the first half: the O_PATH descriptor and what fstat
// said of it, or -1 and the reason.
RegularOpen lookWithoutOpening(int parent, const char* name) {
    RegularOpen looked;
    looked.fd = openAtRaising(parent, name, LOOKING_FLAGS);
    if (looked.fd < 0) return refused(errno);
    if (::fstat(looked.fd, &looked.status) != 0) {
        const int reason = errno;
        ::close(looked.fd);
        return refused(reason);
    }
    return looked;
}

RegularOpen openRegularAfterLooking(int parent, const char* name);

// The second half: opens the regular file that `looking` names for reading
// and closes `looking`, so each open holds two descriptors only for a
// moment. With one descriptor to spare, as many as the open takes in the
// other forms, the file is still opened: after a look of its own, as where
// /proc is missing.
RegularOpen reopenForReading(int parent, const char* name, int looking, const struct stat& status) {
    char reopened[32];
    std::snprintf(reopened, sizeof reopened, "/proc/thread-self/fd/%d", looking);
    RegularOpen open;
    open.status = status;
    open.fd = openAtRaising(AT_FDCWD, reopened, READING_FLAGS);
    open.reason = errno;
    ::close(looking);
    if (open.fd >= 0) return open;
    if (open.reason == EMFILE || open.reason == ENFILE) return openRegularAfterLooking(parent, name);
    if (open.reason == ENOENT) {
        noProcFileSystem.store(true, std::memory_order_relaxed);
        return openRegularAfterLooking(parent, name);
    }
    return open;
}

RegularOpen openRegularWithoutLooking(int parent, const char* name) {
    RegularOpen looked = lookWithoutOpening(parent, name);
    if (looked.fd < 0) return looked;
    if (!S_ISREG(looked.status.st_mode)) {
        ::close(looked.fd);
        return refused(notRegularReason(looked.status));
    }
    return reopenForReading(parent, name, looked.fd, looked.status);
}

// Without /proc no open reaches the very inode a look found, so the look is
// made right before the open, at the name itself: a regular file is opened
// with links refused, so a link to a FIFO swapped in meanwhile is never
// followed (the name is looked at once more); a link is followed only to
// what was a regular file a moment before, while it is still that link. What still slips through the
// moment between (a FIFO renamed over the name, the link's own target
// swapped) is opened without blocking, checked, and closed again at once:
// it is never read.
RegularOpen openRegularAfterLooking(int parent, const char* name) {
    RegularOpen open;
    int reason = ELOOP;  // the name changed under every look
    for (int look = 0; look < 3 && open.fd < 0; ++look) {
        struct stat named;
        if (::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return refused(errno);
        const bool link = S_ISLNK(named.st_mode);
        open.status = named;
        if (link && ::fstatat(parent, name, &open.status, 0) != 0) return refused(errno);
        if (!S_ISREG(open.status.st_mode)) return refused(notRegularReason(open.status));
        // A link is followed only while it is still the link looked at: a
        // regular file swapped in between the two looks is looked at anew.
        struct stat again;
        if (link && (::fstatat(parent, name, &again, AT_SYMLINK_NOFOLLOW) != 0 ||
                     again.st_ino != named.st_ino || again.st_dev != named.st_dev)) {
            continue;
        }
        open.fd = openAtRaising(parent, name, link ? READING_FLAGS : READING_FLAGS | O_NOFOLLOW);
        if (open.fd < 0) reason = errno;
        if (open.fd < 0 && (link || reason != ELOOP)) break;
    }
    if (open.fd < 0) return refused(reason);
    const bool known = ::fstat(open.fd, &open.status) == 0;
    if (!known || !S_ISREG(open.status.st_mode)) {
        const int reason = known ? notRegularReason(open.status) : errno;
        ::close(open.fd);
        return refused(reason);
    }
    return open;
}

RegularOpen openRegular(int parent, const char* name) {
    RegularOpen open;
    if (kernelOpensRegularOnly() && openedOnlyIfRegular(parent, name, open)) return open;
    if (!noProcFileSystem.load(std::memory_order_relaxed)) return openRegularWithoutLooking(parent, name);
    return openRegularAfterLooking(parent, name);
}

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
    } else if (!noProcFileSystem.load(std::memory_order_relaxed)) {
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
    // The length as of this fstat serves a fileLength that comes next.
    return enterInTable(open.fd, open.status.st_size, false);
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

void watchForReading(std::initializer_list<std::string_view> names) {
    watching.store(false, std::memory_order_relaxed);
    watchedFiles.clear();
    for (const std::string_view name : names) {
        struct stat status;
        if (name.empty() || statPath(name, status) != 0) continue;
        WatchedFile& watched = watchedFiles.emplace_back();
        watched.name = name;
        watched.identity = FileIdentity{status.st_dev, status.st_ino};
    }
    watching.store(!watchedFiles.empty(), std::memory_order_release);
}

bool watchedFileWasRead(std::string_view name) {
    for (const WatchedFile& watched : watchedFiles) {
        if (watched.name == name) return watched.opened.load(std::memory_order_relaxed);
    }
    return false;
}

namespace {

// The descriptor of an open file for a read outside the table lock, so that
// threads reading the same file at once do not wait for each other; -1 for a
// value that is not an open handle and once a read of the file has failed.
// No one closes a file while another thread reads it: closeAllFiles only
// marks its reads failed.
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

namespace {

// A name for a new file beside the report (in its directory) that no file
// has, hidden and short, so that it fits wherever the report's own name fits.
// Made in fixed storage: finishing a report allocates nothing, so that a
// report whole in its file takes its name however short memory is.
constexpr std::size_t HIDDEN_NAME_BYTES = 40;  // ".varnock-report-", 16 digits
struct HiddenName {
    char text[HIDDEN_NAME_BYTES] = {};
};

HiddenName hiddenName() {
    static std::atomic<std::uint64_t> made{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t bits = (static_cast<std::uint64_t>(getpid()) << 40) ^
                         static_cast<std::uint64_t>(now.tv_nsec) ^
                         (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
                         (made.fetch_add(1) * 0x9E3779B97F4A7C15u);
    bits ^= bits >> 31;
    bits *= 0xBF58476D1CE4E5B9u;
    bits ^= bits >> 29;
    HiddenName name;
    constexpr std::string_view PREFIX = ".varnock-report-";
    std::memcpy(name.text, PREFIX.data(), PREFIX.size());
    constexpr char DIGITS[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 16; ++i) name.text[PREFIX.size() + i] = DIGITS[(bits >> (i * 4)) & 15];
    return name;
}

// Where a report name leads, found once: the directory that holds the file
// to write (an O_PATH descriptor) and its name there, with that file open
// for writing (never through a link: the links on the way were followed one
// by one) and what fstat says of it, or -1 when the name names nothing yet.
// `throughProc` is set when a link of /proc (an open file of a process, such
// as /dev/stdout) led there: such a link is no path to follow, so the file
// the kernel opens through it is written in place.
struct ReportPlace {
    int directory = -1;
    std::string leaf;
    int existing = -1;
    struct stat status {};
    bool throughProc = false;
};

void releasePlace(ReportPlace& place) {
    if (place.existing >= 0) ::close(place.existing);
    if (place.directory >= 0) ::close(place.directory);
    place.existing = place.directory = -1;
}

constexpr int MOST_LINKS_FOLLOWED = 40;  // the kernel's own bound
constexpr int WRITING_FLAGS = O_WRONLY | O_NOCTTY | O_CLOEXEC;
constexpr long PROC_FILE_SYSTEM = 0x9fa0;  // PROC_SUPER_MAGIC

// The components of a path, in order; a path that ends in a separator (or is
// the root) ends in ".", a directory.
void pushComponents(std::string_view path, std::deque<std::string>& components) {
    std::deque<std::string> found;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) found.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (path.ends_with('/')) found.emplace_back(".");
    components.insert(components.begin(), found.begin(), found.end());
}

// The links the resolution followed, for the rule root keeps (below).
struct FollowedLinks {
    int count = 0;
    bool otherOwner = false;  // one belongs to a user other than root
    uid_t owner = 0;          // that user
    bool ownersDiffer = false;
};

// Whether the link `link`, found in the directory `directory`, may be
// followed. The kernel's protected-symlinks rule, kept whatever the system's
// setting: in a sticky directory that everyone may write (/tmp), only a link
// of the user who follows it or of the directory's owner. For root, a link
// of another user is followed only to a file of that same user (checked
// once the file is open, in resolveReportName): such a link leads root to
// write nothing that its owner could not write.
int mayFollow(int directory, const struct stat& link, FollowedLinks& followed) {
    if (++followed.count > MOST_LINKS_FOLLOWED) return ELOOP;
    struct stat holder;
    if (::fstat(directory, &holder) != 0) return errno;
    const uid_t self = ::geteuid();
    const bool shared = (holder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    if (shared && link.st_uid != self && link.st_uid != holder.st_uid) return EACCES;
    if (self == 0 && link.st_uid != 0) {
        if (followed.otherOwner && followed.owner != link.st_uid) followed.ownersDiffer = true;
        followed.otherOwner = true;
        followed.owner = link.st_uid;
    }
    return 0;
}

bool onProcFileSystem(int fd) {
    struct statfs system;
    return ::fstatfs(fd, &system) == 0 && static_cast<long>(system.f_type) == PROC_FILE_SYSTEM;
}

// Follows the link `component` of `directory` (which the caller holds open
// as `linkFd`): its text goes in front of what is left of the path, and an
// absolute text starts again at the root. 0 or the reason it cannot be.
int followLink(int& directory, int linkFd, std::deque<std::string>& components) {
    char text[PATH_MAX];
    const ssize_t length = ::readlinkat(linkFd, "", text, sizeof text);
    if (length < 0) return errno;
    if (length == 0) return ENOENT;
    if (static_cast<std::size_t>(length) >= sizeof text) return ENAMETOOLONG;
    const std::string_view target(text, static_cast<std::size_t>(length));
    if (target.starts_with('/')) {
        const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return errno;
        ::close(directory);
        directory = root;
    }
    pushComponents(target, components);
    return 0;
}

// The last component: opened for writing without following a link, or found
// missing (0 with `existing` -1). A link found there is followed
// (LINK_FOLLOWED), after the rule above. A link of /proc is opened by the
// kernel. Otherwise the reason, an errno.
constexpr int LINK_FOLLOWED = -1;

int openLastComponent(ReportPlace& place, const std::string& component,
                      std::deque<std::string>& components, FollowedLinks& followed) {
    place.existing = ::openat(place.directory, component.c_str(), WRITING_FLAGS | O_NOFOLLOW);
    if (place.existing >= 0) return 0;
    if (errno == ENOENT) return 0;
    if (errno != ELOOP) return errno;
    const int link = ::openat(place.directory, component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (link < 0) return errno;
    struct stat status;
    int reason = ::fstat(link, &status) != 0 ? errno : 0;
    if (reason == 0 && !S_ISLNK(status.st_mode)) {
        // Swapped for something else since: look at it once more.
        components.push_front(component);
        reason = ++followed.count > MOST_LINKS_FOLLOWED ? ELOOP : LINK_FOLLOWED;
    } else if (reason == 0) {
        reason = mayFollow(place.directory, status, followed);
    }
    if (reason == 0 && onProcFileSystem(link)) {
        place.throughProc = true;
        place.existing = ::openat(place.directory, component.c_str(), WRITING_FLAGS);
        reason = place.existing < 0 ? errno : 0;
        ::close(link);
        return reason;
    }
    if (reason == 0) reason = followLink(place.directory, link, components);
    ::close(link);
    return reason == 0 ? LINK_FOLLOWED : reason;
}

// Finds where `name` leads, each component once, relative to the directory
// found so far, so that the file whose owner and mode the report keeps is
// the very file it replaces, and the place where it goes is the one looked
// at. 0, or the reason (an errno) with nothing held.
int resolveReportName(std::string_view name, ReportPlace& place) {
    std::deque<std::string> components;
    pushComponents(name, components);
    place.directory = ::open(name.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (place.directory < 0) return errno;
    FollowedLinks followed;
    int reason = 0;
    while (!components.empty() && reason == 0) {
        const std::string component = std::move(components.front());
        components.pop_front();
        if (components.empty() && component != "." && component != "..") {
            const int step = openLastComponent(place, component, components, followed);
            if (step == 0) {
                place.leaf = component;
            } else if (step != LINK_FOLLOWED) {
                reason = step;
            }
            continue;
        }
        int child = ::openat(place.directory, component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat status;
        if (child < 0 || ::fstat(child, &status) != 0) {
            reason = errno;
        } else if (S_ISDIR(status.st_mode)) {
            if (components.empty()) reason = EISDIR;
            std::swap(place.directory, child);  // the one left is closed below
        } else if (!S_ISLNK(status.st_mode)) {
            reason = ENOTDIR;
        } else if ((reason = mayFollow(place.directory, status, followed)) == 0) {
            if (onProcFileSystem(child)) {
                // A directory reached through a process's link: the kernel
                // follows it (it holds no path).
                const int reached = ::openat(place.directory, component.c_str(),
                                             O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (reached < 0) {
                    reason = errno;
                } else {
                    ::close(place.directory);
                    place.directory = reached;
                }
            } else {
                reason = followLink(place.directory, child, components);
            }
        }
        if (child >= 0) ::close(child);
    }
    if (reason == 0 && place.existing >= 0 && ::fstat(place.existing, &place.status) != 0) reason = errno;
    // Root follows another user's links only to that user's own file.
    if (reason == 0 && followed.otherOwner &&
        (followed.ownersDiffer || place.existing < 0 || place.status.st_uid != followed.owner)) {
        reason = EACCES;
    }
    if (reason != 0) releasePlace(place);
    return reason;
}

// The permission bits a file written by this program may keep: never the
// set-user-ID and set-group-ID bits.
constexpr mode_t KEPT_MODE_BITS = 01777;

// Makes `made` what the file it replaces was: its owner and group where this
// process may give them (where the group cannot be given, the group has no
// access: its own bits were meant for another group), then its permission
// bits, set-ID bits cleared.
void adoptOwnerAndMode(int made, const struct stat& replaced) {
    mode_t mode = replaced.st_mode & KEPT_MODE_BITS;
    if (::fchown(made, replaced.st_uid, replaced.st_gid) != 0) {
        struct stat own;
        if (::fstat(made, &own) != 0 || own.st_gid != replaced.st_gid) mode &= ~mode_t{S_IRWXG};
    }
    ::fchmod(made, mode);
}

// The mode a new file is born with: the replaced file's owner bits at most,
// so that no one else can open it before it has the replaced file's owner
// and group; without a file replaced, what a new file gets (the umask
// applies).
mode_t modeAtBirth(const Replacement& replacement) {
    return replacement.replacesAFile ? (replacement.replaced.st_mode & 0600) : 0666;
}

// An unnamed new file in the report's directory, given a name (linked in)
// only when finished, so that nothing is left whatever ends the process.
// -1 where the system makes none there (or could not link it in later).
int makeUnnamed(Replacement& replacement) {
#if defined(O_TMPFILE)
    static const bool linkable =
        ::access("/proc/self/fd", F_OK) == 0 || ::geteuid() == 0;  // AT_EMPTY_PATH wants privilege
    if (!linkable) return -1;
    const int fd = ::openat(replacement.directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC,
                            modeAtBirth(replacement));
    if (fd < 0) return -1;
    std::size_t slot = 0;
    if (!publishUnfinished(replacement.directory, fd, std::string(),
                           replacement.leaf + ".partial", slot)) {
        ::close(fd);
        return -1;
    }
    replacement.unfinishedSlot = slot;
    return fd;
#else
    (void)replacement;
    return -1;
#endif
}

// A named new file, hidden, published among the unfinished files before it
// exists, so that an interrupt at any moment finds it. -1 when none can be
// made there.
int makeNamed(Replacement& replacement) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = hiddenName().text;
        std::size_t slot = 0;
        if (!publishUnfinished(replacement.directory, -1, name, replacement.leaf + ".partial", slot)) {
            return -1;
        }
        const int fd = ::openat(replacement.directory, name.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                                modeAtBirth(replacement));
        if (fd >= 0) {
            replacement.temporaryName = std::move(name);
            replacement.unfinishedSlot = slot;
            return fd;
        }
        const int reason = errno;
        withdrawUnfinished(slot);
        if (reason != EEXIST) return -1;
    }
    return -1;
}

int makeReplacement(Replacement& replacement) {
    int fd = makeUnnamed(replacement);
    if (fd < 0) fd = makeNamed(replacement);
    if (fd >= 0 && replacement.replacesAFile) adoptOwnerAndMode(fd, replacement.replaced);
    return fd;
}

// Gives the unnamed file `fd` the hidden name `name` in `directory`.
bool linkIn(int fd, int directory, const char* name) {
#if defined(O_TMPFILE)
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, directory, name, AT_SYMLINK_FOLLOW) == 0) return true;
    return ::linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0;
#else
    (void)fd, (void)directory, (void)name;
    return false;
#endif
}

// A name in the report's directory for the new file: its own, or for an
// unnamed one a hidden name given now, in `given`. Null when it cannot have
// one.
const char* nameOfNewFile(int directory, int fd, const char* temporaryName, HiddenName& given) {
    if (temporaryName[0] != '\0') return temporaryName;
    for (int attempt = 0; attempt < 8; ++attempt) {
        given = hiddenName();
        if (linkIn(fd, directory, given.text)) return given.text;
        if (errno != EEXIST) break;
    }
    return nullptr;
}

bool sameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Whether the new file may take the place of what `leaf` names now, which
// is not the file it was made to replace: a regular file this process may
// replace (as createForWriting decides), whose owner and mode it takes, or
// nothing at all.
bool adoptWhatIsThereNow(FileRecord& record) {
    // (Not blocking: a FIFO put there meanwhile is no file to replace.)
    const int now = ::openat(record.directory, record.leaf.c_str(), WRITING_FLAGS | O_NOFOLLOW | O_NONBLOCK);
    if (now < 0) {
        if (errno != ENOENT) return false;
        record.replacesAFile = false;
        return true;
    }
    struct stat status;
    const uid_t self = ::geteuid();
    const bool replaceable = ::fstat(now, &status) == 0 && S_ISREG(status.st_mode) &&
                             (self == 0 || status.st_uid == self);
    ::close(now);
    if (!replaceable) return false;
    adoptOwnerAndMode(record.fd, status);
    record.replacesAFile = true;
    record.replaced = status;
    return true;
}

// Moves `made` (a name in the record's directory) onto the report's name,
// once the name is seen to name the file whose owner and mode the new file
// has (device and inode compared right before the rename). 0, or the reason
// it cannot be done.
int renameOntoName(FileRecord& record, const char* made) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        struct stat now;
        const bool named = ::fstatat(record.directory, record.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
        const bool same = record.replacesAFile ? named && sameFile(now, record.replaced) : !named;
        if (!same && !adoptWhatIsThereNow(record)) return EBUSY;
        if (!same) continue;
        if (::renameat(record.directory, made, record.directory, record.leaf.c_str()) == 0) return 0;
        return errno;
    }
    return EBUSY;
}

// Copies every byte of the new file into `destination`, emptied first.
int copyWhole(int source, int destination) {
    if (::ftruncate(destination, 0) != 0) return errno;
    unsigned char chunk[64 * 1024];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(source, chunk, sizeof chunk, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return 0;
        if (const int error = writeFully(destination, chunk, static_cast<std::size_t>(got))) return error;
        at += got;
    }
}

// A regular file written in place keeps no set-ID bit (root's writes do not
// clear them as other users' do).
void clearSetIdBits(int fd) {
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & (S_ISUID | S_ISGID))) {
        ::fchmod(fd, status.st_mode & KEPT_MODE_BITS);
    }
}

// Where the name cannot take the new file (a mount point, another file
// system, an immutable directory entry...): the finished report is written
// into the file the name holds, as it is, so it is never lost.
int writeOverName(FileRecord& record) {
    int flags = WRITING_FLAGS | O_NOFOLLOW | O_NONBLOCK;  // a FIFO put there is refused below
    if (!record.replacesAFile) flags |= O_CREAT;
    const int destination = ::openat(record.directory, record.leaf.c_str(), flags, 0666);
    if (destination < 0) return errno;
    struct stat status;
    int error = ::fstat(destination, &status) != 0 ? errno : 0;
    if (error == 0 && (record.replacesAFile ? !sameFile(status, record.replaced) : !S_ISREG(status.st_mode))) {
        error = EBUSY;
    }
    if (error == 0) error = copyWhole(record.fd, destination);
    if (error == 0) clearSetIdBits(destination);
    ::close(destination);
    return error;
}

// The finished new file takes the place of the name: renamed onto it, or
// where that cannot be, copied into the file the name holds. 0, or the
// reason neither could be done.
int putInPlaceOfName(FileRecord& record) {
    HiddenName given;
    const char* made = nameOfNewFile(record.directory, record.fd, record.temporaryName.c_str(), given);
    if (made != nullptr) {
        if (record.temporaryName.empty()) {
            nameUnfinished(record.unfinishedSlot, made);
            // Its room was reserved when the file was made: no allocation.
            record.temporaryName = made;  // removed by the caller when the rename fails
        }
        const int error = renameOntoName(record, made);
        if (error == 0) {
            record.temporaryName.clear();
            return 0;
        }
        // An interrupt that came meanwhile removed the new file: nothing is
        // written over the name.
        if (unfinishedFiles[record.unfinishedSlot].discarded.load(std::memory_order_acquire)) {
            return ECANCELED;
        }
    }
    return writeOverName(record);
}

// A file cut short goes to the name with ".partial" appended; an unnamed one
// is linked in there first.
void leaveAsPartial(int directory, int fd, const char* temporaryName, const char* partial) {
    HiddenName given;
    const char* made = nameOfNewFile(directory, fd, temporaryName, given);
    if (made == nullptr) return;
    if (::renameat(directory, made, directory, partial) != 0 && temporaryName[0] == '\0') {
        ::unlinkat(directory, made, 0);
    }
}

FileHandle writeInPlace(ReportPlace& place) {
    int fd = place.existing;
    place.existing = -1;
    if (fd < 0) {
        fd = ::openat(place.directory, place.leaf.c_str(), WRITING_FLAGS | O_CREAT | O_NOFOLLOW, 0666);
        if (fd < 0) {
            const int reason = errno;
            releasePlace(place);
            return failedOpen(reason);
        }
    } else if (S_ISREG(place.status.st_mode)) {
        if (place.status.st_size != 0 && ::ftruncate(fd, 0) != 0) {
            const int reason = errno;
            ::close(fd);
            releasePlace(place);
            return failedOpen(reason);
        }
        clearSetIdBits(fd);
    }
    releasePlace(place);
    succeed();
    return enterInTable(fd, -1, true);
}

}  // namespace

FileHandle createForWriting(std::string_view name) {
    if (name.empty()) return failedOpen(ENOENT);
    // The name is resolved once, without creating or emptying anything: it
    // may be the file that the standard output writes to (-o /dev/stdout with
    // the standard output redirected to a file), and emptying that would
    // destroy what the console has written so far.
    ReportPlace place;
    if (const int reason = resolveReportName(name, place)) return failedOpen(reason);
    if (place.existing >= 0) {
        struct stat console;
        // (With the standard output closed at the start, this open may itself
        // have been given descriptor 1: then there is no other file to spare.)
        if (place.existing != STDOUT_FILENO && ::fstat(STDOUT_FILENO, &console) == 0 &&
            sameFile(console, place.status)) {
            releasePlace(place);
            return failedOpen(FAILURE_STANDARD_OUTPUT);
        }
        // A FIFO or a device is written as it is, and so is another user's
        // file: only its owner (or root) may give it a new file in its place,
        // and in a directory such as /tmp the rename would be refused.
        const uid_t self = ::geteuid();
        if (place.throughProc || !S_ISREG(place.status.st_mode) ||
            (self != 0 && place.status.st_uid != self)) {
            return writeInPlace(place);
        }
    }
    // A regular file, or none yet: the lines go to a new file beside it,
    // which finishFile puts in its place, so an interrupted run never leaves
    // a cut report under the name.
    const std::lock_guard making(makingReplacement);
    Replacement replacement;
    replacement.directory = place.directory;
    replacement.leaf = place.leaf;
    replacement.replacesAFile = place.existing >= 0;
    replacement.replaced = place.status;
    replacement.temporaryName.reserve(HIDDEN_NAME_BYTES);  // for the name an unnamed one gets
    const int made = makeReplacement(replacement);
    if (made < 0) return writeInPlace(place);
    // The file replaced is opened again by its name when the new one cannot
    // take its place; until then it needs no descriptor.
    if (place.existing >= 0) ::close(place.existing);
    succeed();
    return enterInTable(made, -1, true, &replacement);
}

// Set while closeAllFiles runs: a write that comes meanwhile would only keep
// the file's lock from the clean-up, which then could not end the run.
std::atomic<bool> closingAll{false};

namespace {

// A write of the report file: `put` queues the bytes in the record's buffer.
template <typename Put>
std::size_t writeToFile(FileHandle file, Put put) {
    {
        const HeldRecord open = held(file);
        FileRecord* record = open.get();
        if (!record) return 0;
        if (!closingAll.load(std::memory_order_acquire)) return put(*record);
    }
    // The hang-up clean-up runs: it ends the process once the lines already
    // queued are out, and this write waits for that end instead of racing it.
    for (;;) ::pause();
}

}  // namespace

std::size_t writeLine(FileHandle file, std::string_view text) {
    return writeToFile(file, [&](FileRecord& record) {
        return putLine(record.buffer, text, systemWrite(record));
    });
}

std::size_t writeText(FileHandle file, std::string_view text) {
    return writeToFile(file, [&](FileRecord& record) {
        return putText(record.buffer, text, systemWrite(record));
    });
}

void closeFile(FileHandle file) { finishFile(file); }

int finishFile(FileHandle file) {
    HeldRecord open = held(file);
    return open ? closeRecord(open) : 0;
}

void closeAllFiles() {
    closingAll.store(true, std::memory_order_release);
    // A new file being made is waited for (within bounds: the clean-up must
    // end), so that it is in the table below.
    const bool waited = waitForNewFileBeingMade();
    openFiles.forEachOpen([](HeldRecord& open) {
        if (open->forWriting) {
            closeRecord(open, Closing::CUT_SHORT);
            return;
        }
        // A file being measured stays open until its reader closes it (other
        // threads may be inside a pread of it), but every later read of it
        // fails: a measurement cut off here ends as a failure, never as a
        // file that ended early.
        noteReadError(open->buffer, ECANCELED);
    });
    // What is left was being made as the clean-up came, not yet in the
    // table: it holds no line yet, and is cut short all the same.
    for (UnfinishedFile& entry : unfinishedFiles) {
        if (!entry.live.exchange(false)) continue;
        const int fd = entry.fd.load(std::memory_order_acquire);
        leaveAsPartial(entry.directory, fd, fd < 0 ? entry.name : "", entry.partial);
    }
    if (waited) makingReplacement.unlock();
    closingAll.store(false, std::memory_order_release);
}

void discardUnfinishedFiles() {
    for (UnfinishedFile& entry : unfinishedFiles) {
        if (!entry.live.load(std::memory_order_acquire)) continue;
        entry.discarded.store(true, std::memory_order_release);
        // An unnamed one goes with the process.
        if (entry.fd.load(std::memory_order_acquire) < 0) ::unlinkat(entry.directory, entry.name, 0);
    }
}
