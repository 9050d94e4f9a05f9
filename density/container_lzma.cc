// The LZMA2 data of xz blocks and 7z archives, walked chunk by chunk: each
// chunk's header gives its packed length (at most 64 KiB), so the chain of
// headers is read at a few bytes a chunk, and bytes overwritten over any of
// them break it. The data between the headers is not decoded.
#include <algorithm>

#include "density/container_read.h"

namespace {

// A multi-byte integer of xz (7 bits a byte, low first, at most 9 bytes)
// from bytes[at, size); false where it does not end there.
bool readXzNumber(const unsigned char* bytes, std::size_t size, std::size_t& at,
                  std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 63 && at < size; shift += 7) {
        const unsigned char byte = bytes[at++];
        value |= std::uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80) == 0) return byte != 0 || shift == 0;
    }
    return false;
}

// A number of 7z: the first byte's high one bits say how many bytes follow.
bool read7zNumber(const unsigned char* bytes, std::size_t size, std::size_t& at,
                  std::uint64_t& value) {
    if (at >= size) return false;
    const unsigned first = bytes[at++];
    value = 0;
    for (int extra = 0; extra < 8; ++extra) {
        const unsigned mask = 0x80u >> extra;
        if ((first & mask) == 0) {
            value |= std::uint64_t{first & (mask - 1)} << (8 * extra);
            return true;
        }
        if (at >= size) return false;
        value |= std::uint64_t{bytes[at++]} << (8 * extra);
    }
    return true;
}

// The size of an xz block's check field, by the stream's check type.
std::uint64_t xzCheckSize(unsigned checkType) {
    return checkType == 0 ? 0 : std::uint64_t{4} << ((checkType - 1) / 3);
}

constexpr unsigned char LZMA2_FILTER = 0x21;

// Checks the xz block at `at` that the index says is `unpadded` bytes long
// (header, data and check): its header's CRC and, with LZMA2 as its only
// filter, the chunks of its data. False where the walk ends.
bool checkXzBlock(ContainerReader& reader, std::uint64_t at, std::uint64_t unpadded,
                  std::uint64_t checkSize) {
    unsigned char header[1024];
    if (!readOrNote(reader, at, header, 1, "a block lies past the end")) return false;
    const std::size_t headerSize = (std::size_t{header[0]} + 1) * 4;
    if (header[0] == 0 || headerSize + checkSize > unpadded ||
        !readOrNote(reader, at, header, headerSize, "a block header runs past the end")) {
        if (!reader.stopped) noteProblem(reader, at, "a block header does not hold");
        return false;
    }
    if (crc32Update(0, header, headerSize - 4) != le32(header + headerSize - 4)) {
        noteProblem(reader, at, "a block header's CRC does not match");
        return false;
    }
    const unsigned flags = header[1];
    if (flags & 0x3C) {
        noteProblem(reader, at + 1, "a block header's reserved flags are set");
        return false;
    }
    const std::uint64_t dataSize = unpadded - headerSize - checkSize;
    std::size_t field = 2;
    std::uint64_t value = 0;
    if (flags & 0x40) {
        if (!readXzNumber(header, headerSize - 4, field, value) || value != dataSize) {
            noteProblem(reader, at, "a block header's size is not the index's");
            return false;
        }
    }
    if ((flags & 0x80) && !readXzNumber(header, headerSize - 4, field, value)) return true;
    std::uint64_t filter = 0;
    if ((flags & 0x03) != 0 || !readXzNumber(header, headerSize - 4, field, filter) ||
        filter != LZMA2_FILTER) {
        return true;  // other filters' data is not walked
    }
    return walkLzma2Chunks(reader, at + headerSize, at + headerSize + dataSize);
}

}  // namespace

bool walkLzma2Chunks(ContainerReader& reader, std::uint64_t at, std::uint64_t end) {
    bool first = true;
    while (at < end) {
        unsigned char header[6];
        const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(6, end - at));
        if (readBytes(reader, at, header, got) != ReadResult::DONE) return false;
        const unsigned control = header[0];
        if (control == 0) {
            if (at + 1 == end) return true;
            noteProblem(reader, at, "the LZMA2 data ends before its block does");
            return false;
        }
        // The first chunk resets the dictionary: uncompressed (1), or
        // compressed with new properties (0xE0 and up).
        const bool resets = control == 1 || control >= 0xE0;
        std::size_t headerSize = 0;
        std::uint64_t packed = 0;
        if (control <= 2) {
            headerSize = 3;
            packed = got >= 3 ? be16(header + 1) + 1 : 0;
        } else if (control >= 0x80) {
            headerSize = control >= 0xC0 ? 6 : 5;
            packed = got >= 5 ? be16(header + 3) + 1 : 0;
        }
        // Properties lc + lp <= 4 give at most 9 x 5 x 5 values.
        const bool badProperties = control >= 0xC0 && (got < 6 || header[5] >= 9 * 5 * 5);
        if (headerSize == 0 || (first && !resets) || badProperties || got < headerSize) {
            noteProblem(reader, at, "an LZMA2 chunk header does not hold");
            return false;
        }
        at += headerSize + packed;
        first = false;
    }
    noteProblem(reader, end, "the LZMA2 chunks run past their block");
    return false;
}

void checkXzBlocks(ContainerReader& reader, std::uint64_t index, std::uint64_t indexSize,
                   unsigned checkType) {
    constexpr std::uint64_t MOST_INDEX = 16384;
    if (indexSize > MOST_INDEX) return;
    unsigned char records[MOST_INDEX];
    const std::size_t size = static_cast<std::size_t>(indexSize);
    if (readBytes(reader, index, records, size) != ReadResult::DONE) return;
    if (size < 8 || crc32Update(0, records, size - 4) != le32(records + size - 4)) {
        noteProblem(reader, index, "the index's CRC does not match");
        return;
    }
    std::size_t field = 1;
    std::uint64_t count = 0;
    if (!readXzNumber(records, size - 4, field, count)) {
        noteProblem(reader, index, "the index's records do not hold");
        return;
    }
    // The blocks' sizes first: the index is the last stream's, and streams
    // concatenated before it lie before its first block.
    const std::size_t recordsStart = field;
    std::uint64_t total = 0;
    for (std::uint64_t record = 0; record < count; ++record) {
        std::uint64_t unpadded = 0, uncompressed = 0;
        if (!readXzNumber(records, size - 4, field, unpadded) ||
            !readXzNumber(records, size - 4, field, uncompressed) || unpadded == 0 ||
            unpadded > index) {
            noteProblem(reader, index, "the index's records do not hold");
            return;
        }
        total += (unpadded + 3) / 4 * 4;
        if (total > index) break;
    }
    if (total + 12 > index) {
        noteProblem(reader, index, "the index lists more blocks than the stream holds");
        return;
    }
    const std::uint64_t stream = index - 12 - total;
    unsigned char magic[6];
    if (stream != 0) {
        if (readBytes(reader, stream, magic, 6) != ReadResult::DONE) return;
        if (std::memcmp(magic, "\xFD" "7zXZ\0", 6) != 0) {
            noteProblem(reader, stream, "no stream header where the index's blocks begin");
            return;
        }
    }
    const std::uint64_t checkSize = xzCheckSize(checkType);
    std::uint64_t block = stream + 12;
    field = recordsStart;
    for (std::uint64_t record = 0; record < count; ++record) {
        std::uint64_t unpadded = 0, uncompressed = 0;
        readXzNumber(records, size - 4, field, unpadded);
        readXzNumber(records, size - 4, field, uncompressed);
        if (!checkXzBlock(reader, block, unpadded, checkSize)) return;
        block += (unpadded + 3) / 4 * 4;
    }
}

void check7zPackedStreams(ContainerReader& reader, const unsigned char* header, std::size_t size) {
    // Header, main streams, pack info: the packed streams' place and sizes.
    if (size < 4 || header[0] != 0x01 || header[1] != 0x04 || header[2] != 0x06) return;
    std::size_t at = 3;
    std::uint64_t packPosition = 0, streams = 0;
    if (!read7zNumber(header, size, at, packPosition) || !read7zNumber(header, size, at, streams) ||
        streams == 0 || streams > 64 || at >= size || header[at++] != 0x09) {
        return;
    }
    std::uint64_t packSizes[64];
    for (std::uint64_t i = 0; i < streams; ++i) {
        if (!read7zNumber(header, size, at, packSizes[i])) return;
    }
    // Past the pack digests (0x0A) to the folders of the unpack info.
    while (at < size && header[at] != 0x00) {
        if (header[at] != 0x0A) return;
        ++at;
        if (at >= size || header[at] != 1) return;  // all digests given
        at += 1 + 4 * streams;
    }
    if (at + 4 > size || header[at + 1] != 0x07 || header[at + 2] != 0x0B) return;
    at += 3;
    std::uint64_t folders = 0;
    if (!read7zNumber(header, size, at, folders) || folders != streams || at >= size ||
        header[at++] != 0) {
        return;
    }
    // Only folders of one coder, LZMA2, each packed in one stream, are walked.
    for (std::uint64_t folder = 0; folder < folders; ++folder) {
        std::uint64_t coders = 0, propertiesSize = 0;
        if (!read7zNumber(header, size, at, coders) || coders != 1 || at + 2 > size) return;
        if (header[at] != 0x21 || header[at + 1] != LZMA2_FILTER) return;
        at += 2;
        if (!read7zNumber(header, size, at, propertiesSize) || propertiesSize > size - at) return;
        at += static_cast<std::size_t>(propertiesSize);
    }
    std::uint64_t stream = 32 + packPosition;
    for (std::uint64_t i = 0; i < streams; ++i) {
        if (!fitsIn(stream, packSizes[i], reader.length)) return;
        if (!walkLzma2Chunks(reader, stream, stream + packSizes[i])) return;
        stream += packSizes[i];
    }
}
