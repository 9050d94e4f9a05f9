#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>

#include "host/failure.h"
#include "host/files.h"
#include "host/posix/failure.h"
#include "host/posix/file_parts.h"
#include "host/posix/io.h"

// The report files: createForWriting resolves the name once, writes the lines
// to a new file beside it and puts that file in the place of the name when it
// is finished; a run cut short or interrupted leaves the name as it was.

namespace {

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
    // While an unnamed one is given the hidden name `name`, which it may or
    // may not have yet.
    std::atomic<bool> linking{false};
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
        entry.linking.store(false, std::memory_order_relaxed);
        std::memcpy(entry.name, name.c_str(), name.size() + 1);
        std::memcpy(entry.partial, partial.c_str(), partial.size() + 1);
        entry.live.store(true, std::memory_order_release);
        return true;
    }
    return false;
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

// Below, with createForWriting.
int putInPlaceOfName(FileRecord& record);
void leaveAsPartial(int directory, int fd, const char* temporaryName, const char* partial);

// A finished file takes the place of its name when every write succeeded
// and is discarded otherwise; one cut short keeps its lines under the name
// with ".partial" appended (where even that fails, a named one under its own
// name).
void settleReplacement(FileRecord& record, Closing closing) {
    if (unfinishedFiles[record.replacement.unfinishedSlot].discarded.load(std::memory_order_acquire)) {
        // An interrupt came: the process ends, and the name keeps what it held.
        if (record.buffer.writeError == 0) noteWriteError(record.buffer, ECANCELED);
    } else if (closing == Closing::FINISHED) {
        if (record.buffer.writeError == 0) {
            const int error = putInPlaceOfName(record);
            if (error != 0) noteWriteError(record.buffer, error);
        }
        if (!record.replacement.temporaryName.empty()) {
            ::unlinkat(record.replacement.directory, record.replacement.temporaryName.c_str(), 0);
        }
    } else {
        leaveAsPartial(record.replacement.directory, record.system.fd, record.replacement.temporaryName.c_str(),
                       unfinishedFiles[record.replacement.unfinishedSlot].partial);
    }
    withdrawUnfinished(record.replacement.unfinishedSlot);
    ::close(record.replacement.directory);
    record.replacement.directory = -1;
    record.replacement.leaf.clear();
    record.replacement.temporaryName.clear();
}

}  // namespace

// Forgets a replacement that never reached the table: nothing of it stays.
void abandonReplacement(Replacement& replacement) {
    if (!replacement.temporaryName.empty()) {
        ::unlinkat(replacement.directory, replacement.temporaryName.c_str(), 0);
    }
    withdrawUnfinished(replacement.unfinishedSlot);
    ::close(replacement.directory);
}

int closeRecord(HeldRecord& open, Closing closing) {
    FileRecord& record = *open;
    flushBytes(record.buffer, systemWrite(record));
    if (record.replacement.directory >= 0) settleReplacement(record, closing);
    ::close(record.system.fd);
    const int writeError = record.buffer.writeError;
    openFiles.close(open);
    return writeError;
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

// Gives the unnamed finished file in the table's slot `slot` a hidden name,
// in `given`, published in the slot before the link is made, so that an
// interrupt that comes meanwhile, on this thread or another, removes it
// (discardUnfinishedFiles). Null when it can have none, or when an
// interrupt came first: then it takes none.
const char* nameUnfinished(std::size_t slot, int directory, int fd, HiddenName& given) {
    UnfinishedFile& entry = unfinishedFiles[slot];
    static_assert(sizeof given.text <= UNFINISHED_NAME_BYTES);
    for (int attempt = 0; attempt < 8; ++attempt) {
        given = hiddenName();
        std::memcpy(entry.name, given.text, sizeof given.text);
        // Either the interrupt sees `linking` and waits for the link, or
        // this sees `discarded` and makes none (both in one order).
        entry.linking.store(true);
        if (entry.discarded.load()) {
            entry.linking.store(false);
            return nullptr;
        }
        const bool linked = linkIn(fd, directory, given.text);
        const int reason = errno;
        if (linked) entry.fd.store(-1, std::memory_order_release);
        entry.linking.store(false);
        if (linked) return given.text;
        if (reason != EEXIST) break;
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
    const int now = ::openat(record.replacement.directory, record.replacement.leaf.c_str(), WRITING_FLAGS | O_NOFOLLOW | O_NONBLOCK);
    if (now < 0) {
        if (errno != ENOENT) return false;
        record.replacement.replacesAFile = false;
        return true;
    }
    struct stat status;
    const uid_t self = ::geteuid();
    const bool replaceable = ::fstat(now, &status) == 0 && S_ISREG(status.st_mode) &&
                             (self == 0 || status.st_uid == self);
    ::close(now);
    if (!replaceable) return false;
    adoptOwnerAndMode(record.system.fd, status);
    record.replacement.replacesAFile = true;
    record.replacement.replaced = status;
    return true;
}

// Moves `made` (a name in the record's directory) onto the report's name,
// once the name is seen to name the file whose owner and mode the new file
// has (device and inode compared right before the rename). 0, or the reason
// it cannot be done.
int renameOntoName(FileRecord& record, const char* made) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        struct stat now;
        const bool named = ::fstatat(record.replacement.directory, record.replacement.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
        const bool same = record.replacement.replacesAFile ? named && sameFile(now, record.replacement.replaced) : !named;
        if (!same && !adoptWhatIsThereNow(record)) return EBUSY;
        if (!same) continue;
        if (::renameat(record.replacement.directory, made, record.replacement.directory, record.replacement.leaf.c_str()) == 0) return 0;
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
    if (!record.replacement.replacesAFile) flags |= O_CREAT;
    const int destination = ::openat(record.replacement.directory, record.replacement.leaf.c_str(), flags, 0666);
    if (destination < 0) return errno;
    struct stat status;
    int error = ::fstat(destination, &status) != 0 ? errno : 0;
    if (error == 0 && (record.replacement.replacesAFile ? !sameFile(status, record.replacement.replaced) : !S_ISREG(status.st_mode))) {
        error = EBUSY;
    }
    if (error == 0) error = copyWhole(record.system.fd, destination);
    if (error == 0) clearSetIdBits(destination);
    ::close(destination);
    return error;
}

// The finished new file takes the place of the name: renamed onto it, or
// where that cannot be, copied into the file the name holds. 0, or the
// reason neither could be done.
int putInPlaceOfName(FileRecord& record) {
    HiddenName given;
    const bool unnamed = record.replacement.temporaryName.empty();
    const char* made = unnamed ? nameUnfinished(record.replacement.unfinishedSlot, record.replacement.directory,
                                                record.system.fd, given)
                               : record.replacement.temporaryName.c_str();
    if (made != nullptr) {
        if (unnamed) {
            // Its room was reserved when the file was made: no allocation.
            record.replacement.temporaryName = made;  // removed by the caller when the rename fails
        }
        const int error = renameOntoName(record, made);
        if (error == 0) {
            record.replacement.temporaryName.clear();
            return 0;
        }
    }
    // An interrupt that came meanwhile removed the new file, or kept it from
    // a name: nothing is written over the name.
    if (unfinishedFiles[record.replacement.unfinishedSlot].discarded.load(std::memory_order_acquire)) {
        return ECANCELED;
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
    return enterInTable(fd, nullptr, true);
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
    return enterInTable(made, nullptr, true, &replacement);
}

// Set while closeAllFiles runs: a write that comes meanwhile would only keep
// the file's lock from the clean-up, which then could not end the run.
namespace {
std::atomic<bool> closingAll{false};
}  // namespace

HeldRecord heldForWriting(FileHandle file) {
    {
        HeldRecord open = held(file);
        if (!open || !closingAll.load(std::memory_order_acquire)) return open;
    }
    // The hang-up clean-up runs: it ends the process once the lines already
    // queued are out, and this write waits for that end instead of racing it.
    for (;;) ::pause();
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

// How long an interrupt waits for a hidden name being given (a link, which
// is quick) before it removes the name whether it was made or not: the wait
// is all there is when the interrupt came on the very thread that links.
constexpr int MOST_LINK_WAITS = 100;
constexpr long LINK_WAIT_NANOSECONDS = 1'000'000;

void discardUnfinishedFiles() {
    for (UnfinishedFile& entry : unfinishedFiles) {
        if (!entry.live.load(std::memory_order_acquire)) continue;
        entry.discarded.store(true);
        for (int wait = 0; wait < MOST_LINK_WAITS && entry.linking.load(); ++wait) {
            const timespec pause{0, LINK_WAIT_NANOSECONDS};
            ::nanosleep(&pause, nullptr);
        }
        // An unnamed one goes with the process.
        if (entry.linking.load() || entry.fd.load(std::memory_order_acquire) < 0) {
            ::unlinkat(entry.directory, entry.name, 0);
        }
    }
}
