// The POSIX host's part of an open file's record (host/open_files.h): the
// descriptor, the new file a report becomes, and the system calls the
// shared layer makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "host/posix/io.h"

struct SystemFile {
    int fd = -1;
};

// A new file of createForWriting that is to take the place of `leaf` in
// `directory` once finished: the directory that holds the name (resolved
// once, when the file was made), the name's last component there, the
// identity of the file it replaces, and the new file's own name there (empty
// while it has none: an unnamed file, linked in when finished).
// `directory` is -1 for any other file.
struct Replacement {
    int directory = -1;
    std::string leaf;
    bool replacesAFile = false;
    struct stat replaced {};
    std::string temporaryName;
    std::size_t unfinishedSlot = 0;
};

inline std::size_t readInSequence(SystemFile& file, void* destination, std::size_t count, int& error) {
    return readOnce(file.fd, destination, count, error);
}

inline std::size_t readAtOffset(const SystemFile& file, std::uint64_t offset, void* destination,
                                std::size_t count, int& error) {
    return readOnceAt(file.fd, offset, destination, count, error);
}

inline int writeFully(const SystemFile& file, const void* bytes, std::size_t count) {
    return writeFully(file.fd, bytes, count);
}

inline std::int64_t lengthNow(const SystemFile& file) {
    struct stat status;
    return ::fstat(file.fd, &status) == 0 ? status.st_size : -1;
}
