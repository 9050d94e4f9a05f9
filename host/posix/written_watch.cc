#include <atomic>
#include <deque>
#include <string>
#include <sys/stat.h>

#include "host/files.h"
#include "host/posix/file_parts.h"

// The watch of the files a run writes (its report), so that the run can
// tell whether it has measured one of them, by whatever name.

namespace {

// The watched files are written while `watching` is false and only read
// after it has been seen true, so the opens of any thread may compare.
struct WatchedIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};
struct WatchedFile {
    std::string name;  // as watchForReading was given it
    WatchedIdentity identity;
    std::atomic<bool> opened{false};
};
std::deque<WatchedFile> watchedFiles;  // a deque: its elements never move
std::atomic<bool> watching{false};

}  // namespace

void noteIfWatched(const struct stat& status) {
    if (!watching.load(std::memory_order_acquire)) return;
    for (WatchedFile& watched : watchedFiles) {
        if (status.st_ino == watched.identity.inode && status.st_dev == watched.identity.device) {
            watched.opened.store(true, std::memory_order_relaxed);
        }
    }
}

void watchForReading(std::initializer_list<std::string_view> names) {
    watching.store(false, std::memory_order_relaxed);
    watchedFiles.clear();
    for (const std::string_view name : names) {
        struct stat status;
        if (name.empty() || statPath(name, status) != 0) continue;
        WatchedFile& watched = watchedFiles.emplace_back();
        watched.name = name;
        watched.identity = WatchedIdentity{status.st_dev, status.st_ino};
    }
    watching.store(!watchedFiles.empty(), std::memory_order_release);
}

bool watchedFileWasRead(std::string_view name) {
    for (const WatchedFile& watched : watchedFiles) {
        if (watched.name == name) return watched.opened.load(std::memory_order_relaxed);
    }
    return false;
}
