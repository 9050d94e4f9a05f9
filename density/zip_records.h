// The fixed records of a zip file, decoded from their bytes: the end of
// central directory record, the zip64 locator and end record, a central
// directory entry with its zip64 extra field, and a local header. Both
// readers of zips (the member map and the container check) read the bytes
// their own way, within their own limits, and decode them here.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t ZIP_END_RECORD_BYTES = 22;
constexpr std::size_t ZIP_END_LOCATOR_64_BYTES = 20;
constexpr std::size_t ZIP_END_RECORD_64_BYTES = 56;
constexpr std::size_t ZIP_CENTRAL_HEADER_BYTES = 46;
constexpr std::size_t ZIP_LOCAL_HEADER_BYTES = 30;

constexpr std::uint32_t ZIP_LOCAL_HEADER = 0x04034b50;       // "PK\3\4"
constexpr std::uint32_t ZIP_CENTRAL_HEADER = 0x02014b50;     // "PK\1\2"
constexpr std::uint32_t ZIP_END_RECORD = 0x06054b50;         // "PK\5\6"
constexpr std::uint32_t ZIP_END_RECORD_64 = 0x06064b50;      // "PK\6\6"
constexpr std::uint32_t ZIP_END_LOCATOR_64 = 0x07064b50;     // "PK\6\7"

// The little-endian value of `width` bytes.
inline std::uint64_t zipLittle(const unsigned char* bytes, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

inline bool zipSignatureIs(const unsigned char* bytes, std::uint32_t signature) {
    return zipLittle(bytes, 4) == signature;
}

// What an end record, or a zip64 end record, says of the central directory.
struct ZipEndFields {
    bool severalDisks = false;
    std::uint64_t count = 0;
    std::uint64_t directorySize = 0;
    std::uint64_t directoryOffset = 0;
    std::uint64_t commentLength = 0;  // of the 22-byte record only
    // Some field holds all ones: the zip64 end record has the value.
    bool wantsZip64 = false;
};

// The two end records lay out the same fields at other offsets and widths:
// this disk and the directory's disk from `diskAt`, then from `countAt` the
// entries in all (`countWidth` bytes), the directory's size and its offset
// (`sizeWidth` bytes each).
inline ZipEndFields decodeZipEndFields(const unsigned char* record, std::size_t diskAt,
                                       std::size_t diskWidth, std::size_t countAt,
                                       std::size_t countWidth, std::size_t sizeWidth) {
    ZipEndFields end;
    end.severalDisks = zipLittle(record + diskAt, diskWidth) != 0 ||
                       zipLittle(record + diskAt + diskWidth, diskWidth) != 0;
    const unsigned char* count = record + countAt;
    end.count = zipLittle(count, countWidth);
    end.directorySize = zipLittle(count + countWidth, sizeWidth);
    end.directoryOffset = zipLittle(count + countWidth + sizeWidth, sizeWidth);
    return end;
}

// `record`: ZIP_END_RECORD_BYTES bytes from its signature on.
inline ZipEndFields decodeZipEndRecord(const unsigned char* record) {
    ZipEndFields end = decodeZipEndFields(record, 4, 2, 10, 2, 4);
    end.commentLength = zipLittle(record + 20, 2);
    end.wantsZip64 = end.count == 0xFFFF || end.directorySize == 0xFFFFFFFF ||
                     end.directoryOffset == 0xFFFFFFFF;
    return end;
}

// `locator`: ZIP_END_LOCATOR_64_BYTES bytes; where it says the zip64 end record lies.
inline std::uint64_t zipEndRecord64Offset(const unsigned char* locator) {
    return zipLittle(locator + 8, 8);
}

// `record`: ZIP_END_RECORD_64_BYTES bytes from its signature on.
inline ZipEndFields decodeZipEndRecord64(const unsigned char* record) {
    return decodeZipEndFields(record, 16, 4, 32, 8, 8);
}

// The fields a local header and a central directory entry share (from the
// version needed on, the central entry's lie 2 bytes further), and those of
// the central entry alone. A central entry's values are the 64-bit ones of
// its zip64 extra field where the fixed field holds all ones.
struct ZipHeaderFields {
    std::uint16_t flags = 0, method = 0;
    std::uint32_t crc = 0;
    std::uint64_t storedSize = 0, unpackedSize = 0;
    std::size_t nameLength = 0, extraLength = 0;
    // Of a central entry only.
    std::size_t commentLength = 0;
    std::uint64_t headerOffset = 0;
    bool wideStored = false, wideUnpacked = false, wideOffset = false;

    bool wantsZip64() const { return wideStored || wideUnpacked || wideOffset; }
    // The bytes of a central entry, its name, extra field and comment with it.
    std::size_t wholeBytes() const {
        return ZIP_CENTRAL_HEADER_BYTES + nameLength + extraLength + commentLength;
    }
    // Where a member's data begins, after a local header at `headerAt`.
    std::uint64_t dataOffset(std::uint64_t headerAt) const {
        return headerAt + ZIP_LOCAL_HEADER_BYTES + nameLength + extraLength;
    }
};

// The shared fields, from `versionNeeded` (the field after the signature of
// a local header; after the version made by in a central entry) on.
inline ZipHeaderFields decodeZipSharedFields(const unsigned char* versionNeeded) {
    const unsigned char* p = versionNeeded;
    ZipHeaderFields fields;
    fields.flags = static_cast<std::uint16_t>(zipLittle(p + 2, 2));
    fields.method = static_cast<std::uint16_t>(zipLittle(p + 4, 2));
    fields.crc = static_cast<std::uint32_t>(zipLittle(p + 10, 4));
    fields.storedSize = zipLittle(p + 14, 4);
    fields.unpackedSize = zipLittle(p + 18, 4);
    fields.nameLength = static_cast<std::size_t>(zipLittle(p + 22, 2));
    fields.extraLength = static_cast<std::size_t>(zipLittle(p + 24, 2));
    return fields;
}

// `header`: ZIP_LOCAL_HEADER_BYTES bytes from its signature on.
inline ZipHeaderFields decodeZipLocalHeader(const unsigned char* header) {
    return decodeZipSharedFields(header + 4);
}

// `header`: ZIP_CENTRAL_HEADER_BYTES bytes from its signature on.
inline ZipHeaderFields decodeZipCentralHeader(const unsigned char* header) {
    ZipHeaderFields entry = decodeZipSharedFields(header + 6);
    entry.commentLength = static_cast<std::size_t>(zipLittle(header + 32, 2));
    entry.headerOffset = zipLittle(header + 42, 4);
    entry.wideStored = entry.storedSize == 0xFFFFFFFF;
    entry.wideUnpacked = entry.unpackedSize == 0xFFFFFFFF;
    entry.wideOffset = entry.headerOffset == 0xFFFFFFFF;
    return entry;
}

// Takes from the zip64 extra field (id 1) in `extra` the 64-bit values of the
// fields that hold all ones, in their order; a field cut short gives none.
inline void readZip64ExtraField(const unsigned char* extra, std::size_t length,
                                ZipHeaderFields& entry) {
    for (std::size_t at = 0; at + 4 <= length;) {
        const auto id = zipLittle(extra + at, 2);
        const auto size = static_cast<std::size_t>(zipLittle(extra + at + 2, 2));
        if (size > length - at - 4) return;
        if (id == 0x0001) {
            const unsigned char* field = extra + at + 4;
            std::size_t left = size;
            auto take = [&](bool wanted, std::uint64_t& into) {
                if (!wanted || left < 8) return;
                into = zipLittle(field, 8);
                field += 8;
                left -= 8;
            };
            take(entry.wideUnpacked, entry.unpackedSize);
            take(entry.wideStored, entry.storedSize);
            take(entry.wideOffset, entry.headerOffset);
            return;
        }
        at += 4 + size;
    }
}

// Where the end record lies in `tail`, the last `size` bytes of a file (at
// least ZIP_END_RECORD_BYTES): the last "PK\5\6" whose comment ends the
// file; else the last whose comment fits in the file, or with
// `commentMayOverrun` the last of all. -1 where there is none.
inline std::int64_t findZipEndRecord(const unsigned char* tail, std::size_t size, bool commentMayOverrun) {
    std::int64_t fallback = -1;
    for (std::size_t at = size - ZIP_END_RECORD_BYTES + 1; at-- > 0;) {
        if (!zipSignatureIs(tail + at, ZIP_END_RECORD)) continue;
        const std::uint64_t comment = decodeZipEndRecord(tail + at).commentLength;
        const std::uint64_t after = size - at - ZIP_END_RECORD_BYTES;
        if (comment == after) return static_cast<std::int64_t>(at);
        if (fallback < 0 && (commentMayOverrun || comment < after)) fallback = static_cast<std::int64_t>(at);
    }
    return fallback;
}
