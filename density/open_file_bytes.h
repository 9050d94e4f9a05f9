// The bytes of an open file as the format readers take them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "density/executable.h"
#include "host/files.h"

// `length` bytes of `file` from `start` on (a whole file, or a member stored
// in it), the first `headLength` of them in `head`, read already.
struct OpenFileBytes {
    FileHandle file = NO_FILE;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    const unsigned char* head = nullptr;
    std::size_t headLength = 0;
};

// Up to `count` of the bytes at `offset` (from their start) of the
// OpenFileBytes `context`: from the head where they all lie in it, else by
// position. Fewer where the bytes end first (none past `length`: not the
// bytes that follow a member, nor those a file grew by since its length was
// taken) or a read delivered fewer.
std::size_t readOpenFileBytes(const void* context, std::uint64_t offset, unsigned char* destination,
                              std::size_t count);

// A source that reads `bytes`, which must outlive it.
inline ByteSource sourceOf(const OpenFileBytes& bytes) {
    ByteSource source;
    source.context = &bytes;
    source.read = readOpenFileBytes;
    source.length = bytes.length;
    return source;
}
