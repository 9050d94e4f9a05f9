#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/openat2.h>
#endif

#include "host/failure.h"
#include "host/posix/file_parts.h"
#include "host/posix/io.h"

// The opens of a file to read: a regular file alone is ever opened for
// reading, whatever the name leads to by the time of the open.

namespace {

constexpr int READING_FLAGS = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
// Names a file without opening it: no driver, FIFO or terminal sees it.
constexpr int LOOKING_FLAGS = O_PATH | O_CLOEXEC;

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

}  // namespace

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

namespace {

// Set once /proc turned out to be missing (a container or chroot without it):
// the opens then look before they open instead.
std::atomic<bool> noProcFileSystem{false};

RegularOpen refused(int reason) {
    RegularOpen open;
    open.reason = reason;
    return open;
}

RegularOpen openRegularAfterLooking(int parent, const char* name);

}  // namespace

bool procFileSystemMissing() { return noProcFileSystem.load(std::memory_order_relaxed); }

int notRegularReason(const struct stat& status) {
    return S_ISDIR(status.st_mode) ? EISDIR : FAILURE_NOT_REGULAR;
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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

RegularOpen openRegular(int parent, const char* name) {
    RegularOpen open;
    if (kernelOpensRegularOnly() && openedOnlyIfRegular(parent, name, open)) return open;
    if (!noProcFileSystem.load(std::memory_order_relaxed)) return openRegularWithoutLooking(parent, name);
    return openRegularAfterLooking(parent, name);
}
