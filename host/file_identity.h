// What tells a file apart from every other and from itself at another time:
// where it lives, which it is there, and when its bytes and its metadata
// last changed. Two looks that answer the same identity saw, as far as the
// system can tell, the same unchanged file.
#pragma once

#include <cstdint>

struct FileIdentity {
    // POSIX: st_dev and st_ino. Windows: the volume's serial number and the
    // file's index on it.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    // Nanoseconds since 1970-01-01 00:00 UTC. POSIX: st_mtim and st_ctim.
    // Windows: the last write and the change time (the last change of the
    // bytes or of the metadata: not the creation time).
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const FileIdentity&) const = default;
};
