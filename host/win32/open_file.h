// The Windows host's part of an open file's record (host/open_files.h): the
// handle and the place of the reads in sequence, the new file a report
// becomes, and the system calls the shared layer makes.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/win32/io.h"

struct SystemFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Where the buffered reads go on. Every read names its offset, so readAt
    // on other threads never moves this place.
    std::uint64_t readPlace = 0;
};

// A file of createForWriting that replaces its name once finished: the
// system path it replaces, the new file's own and its entry among the
// unfinished files. Both paths empty for any other file.
struct Replacement {
    std::wstring finalPath;
    std::wstring temporaryPath;
    std::size_t unfinishedSlot = 0;
};

inline std::size_t readInSequence(SystemFile& file, void* destination, std::size_t count, int& error) {
    const std::size_t got = readOnce(file.handle, file.readPlace, destination, count, error);
    file.readPlace += got;
    return got;
}

inline std::size_t readAtOffset(const SystemFile& file, std::uint64_t offset, void* destination,
                                std::size_t count, int& error) {
    return readOnce(file.handle, offset, destination, count, error);
}

inline int writeFully(const SystemFile& file, const void* bytes, std::size_t count) {
    return writeFully(file.handle, bytes, count);
}

inline std::int64_t lengthNow(const SystemFile& file) {
    LARGE_INTEGER length;
    return GetFileSizeEx(file.handle, &length) ? length.QuadPart : -1;
}
