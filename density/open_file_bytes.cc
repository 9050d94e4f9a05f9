/*
 * Clamps a request to the range's length, then answers it wholly from memory or with a single
 * positioned read.
 */
#include "density/open_file_bytes.h"

#include <algorithm>
#include <cstring>

std::size_t readOpenFileBytes(const void* context, std::uint64_t offset, unsigned char* destination,
                              std::size_t count) {
    const auto* bytes = static_cast<const OpenFileBytes*>(context);
    if (offset >= bytes->length) return 0;
    // The check above keeps this subtraction from wrapping: length 100, offset 90, count 20 gives
    // 10.
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes->length - offset));
    if (offset < bytes->headLength && count <= bytes->headLength - offset) {
        std::memcpy(destination, bytes->head + offset, count);
        return count;
    }
    return readAt(bytes->file, bytes->start + offset, destination, count);
}
