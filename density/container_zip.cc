// The zip family (zip, jar, apk, docx/xlsx/pptx, odt/ods/odp, epub): the end of
// central directory record, the central directory walked entry by entry, and
// each entry's local header held against it. A check of its own, small and
// self-contained: it reads no more of the directory than the budget allows.
#include <algorithm>

#include "density/container_read.h"

namespace {

constexpr std::size_t EOCD_BYTES = 22;
constexpr std::size_t MOST_COMMENT = 65535;
// Without a free tail, the end record is looked for in this many last bytes.
constexpr std::size_t PAID_EOCD_WINDOW = EOCD_BYTES + 256;
constexpr std::size_t MOST_NAME = 256;

struct ZipEnd {
    std::uint64_t recordOffset = 0;  // of the (zip64) end of central directory
    std::uint64_t entries = 0;
    std::uint64_t directorySize = 0;
    std::uint64_t directoryOffset = 0;
};

struct ZipEntry {
    unsigned flags = 0;
    unsigned method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t localOffset = 0;
    std::size_t nameLength = 0;
    std::size_t nameBytes = 0;  // read, at most MOST_NAME
    unsigned char name[MOST_NAME] = {};
    std::uint64_t size = 0;  // of the central directory entry
};

// The last "PK\5\6" in `window` (the file's last bytes from `windowStart`)
// whose comment length ends it at the file's end; else the last one at all.
std::int64_t findEnd(const unsigned char* window, std::size_t size, std::uint64_t windowStart,
                     std::uint64_t length) {
    std::int64_t any = -1;
    for (std::size_t at = size - EOCD_BYTES + 1; at-- > 0;) {
        if (std::memcmp(window + at, "PK\5\6", 4) != 0) continue;
        if (windowStart + at + EOCD_BYTES + le16(window + at + 20) == length) {
            return static_cast<std::int64_t>(at);
        }
        if (any < 0) any = static_cast<std::int64_t>(at);
    }
    return any;
}

bool readZip64End(ContainerReader& reader, ZipEnd& end) {
    unsigned char locator[20];
    if (end.recordOffset < 20 ||
        readBytes(reader, end.recordOffset - 20, locator, 20) != ReadResult::DONE) {
        return false;
    }
    if (std::memcmp(locator, "PK\6\7", 4) != 0) {
        noteProblem(reader, end.recordOffset - 20, "no zip64 locator before the end record");
        return false;
    }
    const std::uint64_t at = le64(locator + 8);
    unsigned char record[56];
    if (!readOrNote(reader, at, record, 56, "the zip64 end record lies past the end")) return false;
    if (std::memcmp(record, "PK\6\6", 4) != 0) {
        noteProblem(reader, at, "no zip64 end record where the locator says");
        return false;
    }
    end.entries = le64(record + 32);
    end.directorySize = le64(record + 40);
    end.directoryOffset = le64(record + 48);
    end.recordOffset = at;
    return true;
}

bool readZipEnd(ContainerReader& reader, ZipEnd& end) {
    const std::uint64_t length = reader.length;
    if (length < EOCD_BYTES) {
        noteProblem(reader, 0, "no end of central directory");
        return false;
    }
    std::size_t window =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, EOCD_BYTES + MOST_COMMENT));
    const unsigned char* bytes = freeBytes(reader, length - window, window);
    unsigned char paid[PAID_EOCD_WINDOW];
    if (bytes == nullptr) {
        window = static_cast<std::size_t>(std::min<std::uint64_t>(length, PAID_EOCD_WINDOW));
        if (readBytes(reader, length - window, paid, window) != ReadResult::DONE) return false;
        bytes = paid;
    }
    const std::int64_t found = findEnd(bytes, window, length - window, length);
    if (found < 0) {
        noteProblem(reader, length - window, "no end of central directory");
        return false;
    }
    const unsigned char* record = bytes + found;
    end.recordOffset = length - window + static_cast<std::uint64_t>(found);
    if (end.recordOffset + EOCD_BYTES + le16(record + 20) != length) {
        noteProblem(reader, end.recordOffset, "bytes after the end of central directory");
    }
    end.entries = le16(record + 10);
    end.directorySize = le32(record + 12);
    end.directoryOffset = le32(record + 16);
    if (le16(record + 4) != 0 || le16(record + 6) != 0) {
        noteProblem(reader, end.recordOffset + 4, "an archive of several disks");
        return false;
    }
    if (end.entries == 0xFFFF || end.directorySize == 0xFFFFFFFF ||
        end.directoryOffset == 0xFFFFFFFF) {
        return readZip64End(reader, end);
    }
    return true;
}

// The zip64 extra field's sizes and offset, for the fields the entry marks.
void readZip64Extra(const unsigned char* extra, std::size_t size, const unsigned char* fixed,
                    ZipEntry& entry) {
    for (std::size_t at = 0; at + 4 <= size;) {
        const unsigned id = le16(extra + at), fieldSize = le16(extra + at + 2);
        if (id == 0x0001) {
            std::size_t value = at + 4;
            auto next = [&](std::uint64_t& field) {
                if (value + 8 <= size && value + 8 <= at + 4 + fieldSize) {
                    field = le64(extra + value);
                    value += 8;
                }
            };
            std::uint64_t ignored = 0;
            if (le32(fixed + 24) == 0xFFFFFFFF) next(ignored);
            if (le32(fixed + 20) == 0xFFFFFFFF) next(entry.compressedSize);
            if (le32(fixed + 42) == 0xFFFFFFFF) next(entry.localOffset);
            return;
        }
        at += 4 + fieldSize;
    }
}

bool readEntry(ContainerReader& reader, std::uint64_t at, std::uint64_t directoryEnd,
               ZipEntry& entry) {
    unsigned char fixed[46];
    if (at + 46 > directoryEnd) {
        noteProblem(reader, at, "the central directory holds fewer entries than it says");
        return false;
    }
    if (!readOrNote(reader, at, fixed, 46, "an entry runs past the end")) return false;
    if (std::memcmp(fixed, "PK\1\2", 4) != 0) {
        noteProblem(reader, at, "no central directory entry where one should be");
        return false;
    }
    entry.flags = le16(fixed + 8);
    entry.method = le16(fixed + 10);
    entry.crc = le32(fixed + 16);
    entry.compressedSize = le32(fixed + 20);
    entry.localOffset = le32(fixed + 42);
    entry.nameLength = le16(fixed + 28);
    const std::size_t extraLength = le16(fixed + 30), commentLength = le16(fixed + 32);
    entry.size = 46 + entry.nameLength + extraLength + commentLength;
    if (at + entry.size > directoryEnd) {
        noteProblem(reader, at, "an entry runs past the central directory");
        return false;
    }
    entry.nameBytes = std::min(entry.nameLength, MOST_NAME);
    if (readBytes(reader, at + 46, entry.name, entry.nameBytes) != ReadResult::DONE) return false;
    if (entry.compressedSize == 0xFFFFFFFF || entry.localOffset == 0xFFFFFFFF) {
        unsigned char extra[256];
        const std::size_t extraBytes = std::min<std::size_t>(extraLength, sizeof extra);
        if (readBytes(reader, at + 46 + entry.nameLength, extra, extraBytes) != ReadResult::DONE) {
            return false;
        }
        readZip64Extra(extra, extraBytes, fixed, entry);
    }
    return true;
}

// The local header of `entry`, held against it; answers where its data starts
// (0 when the walk ends).
std::uint64_t checkLocalHeader(ContainerReader& reader, const ZipEntry& entry,
                               std::uint64_t directoryOffset) {
    unsigned char local[30];
    const std::uint64_t at = entry.localOffset;
    if (at + 30 > directoryOffset) {
        noteProblem(reader, at, "a local header lies past the central directory");
        return 0;
    }
    if (readBytes(reader, at, local, 30) != ReadResult::DONE) return 0;
    const bool sizesInHeader = !(entry.flags & 0x0008) && le32(local + 18) != 0xFFFFFFFF;
    if (std::memcmp(local, "PK\3\4", 4) != 0 || le16(local + 8) != entry.method ||
        ((le16(local + 6) ^ entry.flags) & 0x0001) || le16(local + 26) != entry.nameLength ||
        (sizesInHeader &&
         (le32(local + 14) != entry.crc || le32(local + 18) != entry.compressedSize))) {
        noteProblem(reader, at, "a local header does not match the central directory");
        return 0;
    }
    const std::uint64_t data = at + 30 + entry.nameLength + le16(local + 28);
    if (!fitsIn(data, entry.compressedSize, directoryOffset)) {
        noteProblem(reader, at, "a member's data runs into the central directory");
        return 0;
    }
    return data;
}

bool nameIs(const ZipEntry& entry, std::string_view name) {
    return entry.nameBytes == name.size() && std::memcmp(entry.name, name.data(), name.size()) == 0;
}
bool nameStarts(const ZipEntry& entry, std::string_view prefix) {
    return entry.nameBytes >= prefix.size() &&
           std::memcmp(entry.name, prefix.data(), prefix.size()) == 0;
}

// The family member an entry's name tells (null: none); `data` is where its
// stored bytes begin, for the mimetype of the OpenDocument files and epub.
const char* familyOf(ContainerReader& reader, const ZipEntry& entry, std::uint64_t data) {
    if (nameIs(entry, "META-INF/MANIFEST.MF")) return "jar";
    if (nameIs(entry, "AndroidManifest.xml")) return "apk";
    if (nameStarts(entry, "word/")) return "docx";
    if (nameStarts(entry, "xl/")) return "xlsx";
    if (nameStarts(entry, "ppt/")) return "pptx";
    if (nameIs(entry, "mimetype") && entry.method == 0 && data != 0) {
        char type[48] = {};
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(entry.compressedSize, sizeof type));
        if (readBytes(reader, data, type, size) != ReadResult::DONE) return nullptr;
        const std::string_view text(type, size);
        if (text == "application/epub+zip") return "epub";
        if (text == "application/vnd.oasis.opendocument.text") return "odt";
        if (text == "application/vnd.oasis.opendocument.spreadsheet") return "ods";
        if (text.starts_with("application/vnd.oasis.opendocument.presentatio")) return "odp";
    }
    return nullptr;
}

// Keeps the member data that lies first in the file.
void noteFirstMember(ContainerReader& reader, std::uint64_t data, std::uint64_t stored) {
    ContainerRange& first = reader.found->firstMember;
    if (data >= reader.length || stored == 0) return;
    if (first.length != 0 && first.offset <= data) return;
    first = {data, std::min(stored, reader.length - data)};
}

void walkDirectory(ContainerReader& reader, const ZipEnd& end) {
    const std::uint64_t directoryEnd = end.directoryOffset + end.directorySize;
    std::uint64_t at = end.directoryOffset;
    const char* family = nullptr;
    for (std::uint64_t index = 0; index < end.entries; ++index) {
        ZipEntry entry;
        if (!readEntry(reader, at, directoryEnd, entry)) return;
        if ((entry.flags & 0x0001) || entry.method == 99) reader.found->encrypted = true;
        const std::uint64_t data = checkLocalHeader(reader, entry, end.directoryOffset);
        if (data == 0) return;
        noteFirstMember(reader, data, entry.compressedSize);
        if (entry.method != 0 || (entry.flags & 0x0001)) {
            reader.found->compresses = true;
            addPayload(reader, data, entry.compressedSize);
        }
        if (family == nullptr) family = familyOf(reader, entry, data);
        if (family != nullptr) reader.found->name = family;
        at += entry.size;
    }
    if (at != directoryEnd) {
        noteProblem(reader, at, "the central directory is longer than its entries");
        return;
    }
    reader.found->checkedWhole = true;
}

}  // namespace

bool recognizeZip(ContainerReader& reader, const StartBytes& start) {
    if (!startsWith(start.bytes, start.size, "PK\3\4") &&
        !startsWith(start.bytes, start.size, "PK\5\6") &&
        !startsWith(start.bytes, start.size, "PK\7\x08")) {
        return false;
    }
    nameContainer(reader, "zip", false);
    ZipEnd end;
    if (!readZipEnd(reader, end)) return true;
    if (!fitsIn(end.directoryOffset, end.directorySize, end.recordOffset)) {
        noteProblem(reader, end.recordOffset + 12,
                    "the central directory lies past its end record");
        return true;
    }
    walkDirectory(reader, end);
    return true;
}
