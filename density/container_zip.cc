// The zip family (zip, jar, apk, docx/xlsx/pptx, odt/ods/odp, epub): the end of
// central directory record, the central directory walked entry by entry, and
// each entry's local header held against it. A check of its own, small and
// self-contained: it reads no more of the directory than the budget allows.
#include <algorithm>

#include "density/container.h"
#include "density/container_read.h"
#include "density/zip_records.h"

namespace {

constexpr std::size_t EOCD_BYTES = ZIP_END_RECORD_BYTES;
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
    ZipHeaderFields fields;
    std::size_t nameBytes = 0;  // read, at most MOST_NAME
    unsigned char name[MOST_NAME] = {};
    std::uint64_t size = 0;  // of the central directory entry
};

bool readZip64End(ContainerReader& reader, ZipEnd& end) {
    unsigned char locator[ZIP_END_LOCATOR_64_BYTES];
    const std::uint64_t locatorAt = end.recordOffset - ZIP_END_LOCATOR_64_BYTES;
    if (end.recordOffset < ZIP_END_LOCATOR_64_BYTES ||
        readBytes(reader, locatorAt, locator, sizeof locator) != ReadResult::DONE) {
        return false;
    }
    if (!zipSignatureIs(locator, ZIP_END_LOCATOR_64)) {
        noteProblem(reader, locatorAt, "no zip64 locator before the end record");
        return false;
    }
    const std::uint64_t at = zipEndRecord64Offset(locator);
    unsigned char record[ZIP_END_RECORD_64_BYTES];
    if (!readOrNote(reader, at, record, sizeof record, "the zip64 end record lies past the end")) {
        return false;
    }
    if (!zipSignatureIs(record, ZIP_END_RECORD_64)) {
        noteProblem(reader, at, "no zip64 end record where the locator says");
        return false;
    }
    const ZipEndFields fields = decodeZipEndRecord64(record);
    end.entries = fields.count;
    end.directorySize = fields.directorySize;
    end.directoryOffset = fields.directoryOffset;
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
    // A comment that runs past the end still names the record: the bytes
    // after it are the problem told.
    const std::int64_t found = findZipEndRecord(bytes, window, true);
    if (found < 0) {
        noteProblem(reader, length - window, "no end of central directory");
        return false;
    }
    const ZipEndFields fields = decodeZipEndRecord(bytes + found);
    end.recordOffset = length - window + static_cast<std::uint64_t>(found);
    if (end.recordOffset + EOCD_BYTES + fields.commentLength != length) {
        noteProblem(reader, end.recordOffset, "bytes after the end of central directory");
    }
    end.entries = fields.count;
    end.directorySize = fields.directorySize;
    end.directoryOffset = fields.directoryOffset;
    if (fields.severalDisks) {
        noteProblem(reader, end.recordOffset + 4, "an archive of several disks");
        return false;
    }
    if (fields.wantsZip64) return readZip64End(reader, end);
    return true;
}

bool readEntry(ContainerReader& reader, std::uint64_t at, std::uint64_t directoryEnd,
               ZipEntry& entry) {
    unsigned char fixed[ZIP_CENTRAL_HEADER_BYTES];
    if (at + ZIP_CENTRAL_HEADER_BYTES > directoryEnd) {
        noteProblem(reader, at, "the central directory holds fewer entries than it says");
        return false;
    }
    if (!readOrNote(reader, at, fixed, sizeof fixed, "an entry runs past the end")) return false;
    if (!zipSignatureIs(fixed, ZIP_CENTRAL_HEADER)) {
        noteProblem(reader, at, "no central directory entry where one should be");
        return false;
    }
    ZipHeaderFields& fields = entry.fields;
    fields = decodeZipCentralHeader(fixed);
    entry.size = fields.wholeBytes();
    if (at + entry.size > directoryEnd) {
        noteProblem(reader, at, "an entry runs past the central directory");
        return false;
    }
    const std::uint64_t nameAt = at + ZIP_CENTRAL_HEADER_BYTES;
    entry.nameBytes = std::min(fields.nameLength, MOST_NAME);
    if (readBytes(reader, nameAt, entry.name, entry.nameBytes) != ReadResult::DONE) return false;
    // Only the stored size and the offset are judged: an unpacked size that
    // is all ones alone costs no read.
    if (fields.wideStored || fields.wideOffset) {
        unsigned char extra[256];
        const std::size_t extraBytes = std::min<std::size_t>(fields.extraLength, sizeof extra);
        if (readBytes(reader, nameAt + fields.nameLength, extra, extraBytes) != ReadResult::DONE) {
            return false;
        }
        readZip64ExtraField(extra, extraBytes, fields);
    }
    return true;
}

// The local header of `entry`, held against it; answers where its data starts
// (0 when the walk ends).
std::uint64_t checkLocalHeader(ContainerReader& reader, const ZipEntry& entry,
                               std::uint64_t directoryOffset) {
    unsigned char header[ZIP_LOCAL_HEADER_BYTES];
    const ZipHeaderFields& central = entry.fields;
    const std::uint64_t at = central.headerOffset;
    if (at + ZIP_LOCAL_HEADER_BYTES > directoryOffset) {
        noteProblem(reader, at, "a local header lies past the central directory");
        return 0;
    }
    if (readBytes(reader, at, header, sizeof header) != ReadResult::DONE) return 0;
    const ZipHeaderFields local = decodeZipLocalHeader(header);
    const bool sizesInHeader = !(central.flags & 0x0008) && local.storedSize != 0xFFFFFFFF;
    if (!zipSignatureIs(header, ZIP_LOCAL_HEADER) || local.method != central.method ||
        ((local.flags ^ central.flags) & 0x0001) || local.nameLength != central.nameLength ||
        (sizesInHeader && (local.crc != central.crc || local.storedSize != central.storedSize))) {
        noteProblem(reader, at, "a local header does not match the central directory");
        return 0;
    }
    const std::uint64_t data = local.dataOffset(at);
    if (!fitsIn(data, central.storedSize, directoryOffset)) {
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
    if (nameIs(entry, "mimetype") && entry.fields.method == 0 && data != 0) {
        char type[48] = {};
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(entry.fields.storedSize, sizeof type));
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

// Stored members whose own bytes are checked as a container of their own
// where nothing else in the archive compresses: at most this many.
constexpr std::size_t MOST_STORED_CHECKED = 8;

struct StoredMembers {
    std::size_t count = 0;
    ContainerRange ranges[MOST_STORED_CHECKED];
};

// A member's bytes as a file of their own, read through the archive's reader
// (and so within its budget).
struct MemberSource {
    ContainerReader* archive = nullptr;
    std::uint64_t offset = 0;
};

std::size_t readMemberBytes(const void* context, std::uint64_t offset, unsigned char* destination,
                            std::size_t count) {
    const auto* member = static_cast<const MemberSource*>(context);
    return readBytes(*member->archive, member->offset + offset, destination, count) ==
                   ReadResult::DONE
               ? count
               : 0;
}

// Stored archives inside stored archives are checked one level deep.
thread_local int storedNesting = 0;

// The container a stored member's bytes make: the archive's head and tail
// where they cover them, the rest through the archive's budget.
Container containerOfStored(ContainerReader& reader, const ContainerRange& member) {
    const ContainerBytes& bytes = *reader.bytes;
    MemberSource source{&reader, member.offset};
    ContainerBytes given;
    given.source.context = &source;
    given.source.read = readMemberBytes;
    given.source.length = member.length;
    if (member.offset < bytes.headLength) {
        given.head = bytes.head + member.offset;
        given.headLength = static_cast<std::size_t>(
            std::min<std::uint64_t>(bytes.headLength - member.offset, member.length));
    }
    const std::uint64_t tailStart = reader.length - bytes.tailLength;
    const std::uint64_t end = member.offset + member.length;
    if (bytes.tailLength > 0 && end > tailStart && member.offset >= tailStart) {
        given.tail = bytes.tail + (member.offset - tailStart);
        given.tailLength = static_cast<std::size_t>(member.length);
    }
    given.budget = std::min(containerBudgetFor(member.length), reader.budgetLeft);
    ++storedNesting;
    const Container found = recognizeContainer(given);
    --storedNesting;
    return found;
}

// An archive of stored members only is explained by the members that are
// valid containers of their own that compress (a stored .gz) or encrypt.
void checkStoredMembers(ContainerReader& reader, const StoredMembers& stored) {
    if (storedNesting > 0 || reader.found->compresses || reader.found->encrypted) return;
    for (std::size_t i = 0; i < stored.count && !reader.stopped; ++i) {
        const Container member = containerOfStored(reader, stored.ranges[i]);
        if (member.name == nullptr || !member.valid || !member.compresses) continue;
        reader.found->compresses = true;
        reader.found->encrypted = reader.found->encrypted || member.encrypted;
        addPayload(reader, stored.ranges[i].offset, stored.ranges[i].length);
    }
}

void walkDirectory(ContainerReader& reader, const ZipEnd& end) {
    const std::uint64_t directoryEnd = end.directoryOffset + end.directorySize;
    std::uint64_t at = end.directoryOffset;
    const char* family = nullptr;
    StoredMembers stored;
    for (std::uint64_t index = 0; index < end.entries; ++index) {
        ZipEntry entry;
        if (!readEntry(reader, at, directoryEnd, entry)) return;
        const ZipHeaderFields& fields = entry.fields;
        if ((fields.flags & 0x0001) || fields.method == 99) reader.found->encrypted = true;
        const std::uint64_t data = checkLocalHeader(reader, entry, end.directoryOffset);
        if (data == 0) return;
        noteFirstMember(reader, data, fields.storedSize);
        if (fields.method != 0 || (fields.flags & 0x0001)) {
            reader.found->compresses = true;
            addPayload(reader, data, fields.storedSize);
        } else if (fields.storedSize != 0 && stored.count < MOST_STORED_CHECKED) {
            stored.ranges[stored.count++] = {data, fields.storedSize};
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
    checkStoredMembers(reader, stored);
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
