#include "density/zip_directory.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "density/zip_records.h"

namespace {

constexpr std::size_t MOST_COMMENT_BYTES = 0xFFFF;
constexpr std::size_t WINDOW_BYTES = 64 * 1024;
constexpr std::size_t LOCAL_WINDOW_BYTES = 4096;
constexpr std::size_t MOST_SHOWN_NAME = 64;
constexpr int MOST_PROBLEMS = 3;

// Reads the file through one window of WINDOW_BYTES (or the one span asked
// for, when longer): neighbouring records cost one read between them.
struct WindowReader {
    const ByteSource& source;
    std::size_t windowBytes = WINDOW_BYTES;
    std::vector<unsigned char> buffer{};
    std::uint64_t start = 0;
    std::size_t size = 0;

    // `count` bytes at `offset`, or null where they do not all lie in the
    // file (or a read delivered fewer).
    const unsigned char* at(std::uint64_t offset, std::size_t count) {
        if (offset > source.length || count > source.length - offset) return nullptr;
        if (offset >= start && offset - start <= size && count <= size - (offset - start) &&
            !buffer.empty()) {
            return buffer.data() + (offset - start);
        }
        const std::size_t wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max(count, windowBytes), source.length - offset));
        buffer.resize(std::max(buffer.size(), wanted));
        start = offset;
        size = wanted == 0 ? 0 : source.read(source.context, offset, buffer.data(), wanted);
        return count <= size ? buffer.data() : nullptr;
    }
};

void noteProblem(ZipDirectory& directory, const std::string& text) {
    if (directory.problemCount == MOST_PROBLEMS) return;
    if (++directory.problemCount > 1) directory.problem += "; ";
    directory.problem += text;
}

// A member's name in a problem's text: printable ASCII kept, every other byte
// "?", the first MOST_SHOWN_NAME bytes.
std::string shownName(std::string_view name) {
    std::string shown;
    for (std::size_t i = 0; i < name.size() && i < MOST_SHOWN_NAME; ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        shown.push_back(byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?');
    }
    if (name.size() > MOST_SHOWN_NAME) shown += "...";
    return shown;
}

struct EndRecord {
    std::uint64_t at = 0;  // of the record itself
    std::uint64_t directoryEnd = 0;  // where the end records begin
    std::uint64_t count = 0;
    std::uint64_t directorySize = 0;
    std::uint64_t directoryOffset = 0;
    bool severalDisks = false;
};

// The last end record in the file's last 64 KiB + 22 bytes whose comment
// ends the file; else the last whose comment fits in the file.
bool findEndRecord(const ByteSource& source, EndRecord& end) {
    if (source.length < ZIP_END_RECORD_BYTES) return false;
    const std::uint64_t tailLength =
        std::min<std::uint64_t>(source.length, ZIP_END_RECORD_BYTES + MOST_COMMENT_BYTES);
    const std::uint64_t tailStart = source.length - tailLength;
    std::vector<unsigned char> tail(static_cast<std::size_t>(tailLength));
    const std::size_t got = source.read(source.context, tailStart, tail.data(), tail.size());
    if (got < ZIP_END_RECORD_BYTES) return false;
    const std::int64_t found = findZipEndRecord(tail.data(), got, false);
    if (found < 0) return false;
    const ZipEndFields fields = decodeZipEndRecord(tail.data() + found);
    end.at = tailStart + static_cast<std::uint64_t>(found);
    end.severalDisks = fields.severalDisks;
    end.count = fields.count;
    end.directorySize = fields.directorySize;
    end.directoryOffset = fields.directoryOffset;
    return true;
}

// The zip64 end record that a locator right before the end record points at:
// its counts replace the 16- and 32-bit ones. False when there is none.
bool readEndRecord64(WindowReader& reader, ZipDirectory& directory, EndRecord& end) {
    if (end.at < ZIP_END_LOCATOR_64_BYTES) return false;
    const unsigned char* locator = reader.at(end.at - ZIP_END_LOCATOR_64_BYTES, ZIP_END_LOCATOR_64_BYTES);
    if (!locator || !zipSignatureIs(locator, ZIP_END_LOCATOR_64)) return false;
    const std::uint64_t recordAt = zipEndRecord64Offset(locator);
    std::uint64_t foundAt = recordAt;
    const unsigned char* record = reader.at(recordAt, ZIP_END_RECORD_64_BYTES);
    // Bytes put before the archive move it; it then lies right before the
    // locator (where writers put it).
    const std::uint64_t locatorAt = end.at - ZIP_END_LOCATOR_64_BYTES;
    if ((!record || !zipSignatureIs(record, ZIP_END_RECORD_64)) && locatorAt >= ZIP_END_RECORD_64_BYTES) {
        foundAt = locatorAt - ZIP_END_RECORD_64_BYTES;
        record = reader.at(foundAt, ZIP_END_RECORD_64_BYTES);
    }
    if (!record || !zipSignatureIs(record, ZIP_END_RECORD_64)) {
        noteProblem(directory, "the zip64 end record is missing");
        return false;
    }
    const ZipEndFields fields = decodeZipEndRecord64(record);
    end.severalDisks = end.severalDisks || fields.severalDisks;
    end.count = fields.count;
    end.directorySize = fields.directorySize;
    end.directoryOffset = fields.directoryOffset;
    end.directoryEnd = std::min(foundAt, locatorAt);
    return true;
}

// Reads the central entries from `start` on, at most `count` of them and
// MOST_ZIP_MEMBERS, none past `limit`.
void readCentralDirectory(WindowReader& reader, ZipDirectory& directory, std::uint64_t start,
                          std::uint64_t limit, std::uint64_t count) {
    const std::uint64_t most = std::min<std::uint64_t>(count, MOST_ZIP_MEMBERS);
    std::uint64_t at = start;
    while (directory.members.size() < most) {
        if (at > limit || limit - at < ZIP_CENTRAL_HEADER_BYTES) break;
        const unsigned char* header = reader.at(at, ZIP_CENTRAL_HEADER_BYTES);
        if (!header || !zipSignatureIs(header, ZIP_CENTRAL_HEADER)) break;
        ZipHeaderFields fields = decodeZipCentralHeader(header);
        const std::size_t whole = fields.wholeBytes();
        if (limit - at < whole) break;
        const unsigned char* variable =
            reader.at(at + ZIP_CENTRAL_HEADER_BYTES, fields.nameLength + fields.extraLength);
        if (!variable) break;
        if (fields.wantsZip64()) {
            readZip64ExtraField(variable + fields.nameLength, fields.extraLength, fields);
        }
        ZipMember member;
        member.flags = fields.flags;
        member.method = fields.method;
        member.crc = fields.crc;
        member.storedSize = fields.storedSize;
        member.unpackedSize = fields.unpackedSize;
        member.headerOffset = fields.headerOffset;
        member.name.assign(reinterpret_cast<const char*>(variable), fields.nameLength);
        member.encrypted = (member.flags & 1) != 0;
        member.isDirectory = !member.name.empty() && member.name.back() == '/' &&
                             member.storedSize == 0;
        directory.members.push_back(std::move(member));
        at += whole;
    }
    const std::uint64_t read = directory.members.size();
    if (read == MOST_ZIP_MEMBERS && count > MOST_ZIP_MEMBERS) {
        noteProblem(directory, "more than " + std::to_string(MOST_ZIP_MEMBERS) +
                                   " members: only the first are read");
        directory.cut = true;
        const unsigned char* header = at <= limit && limit - at >= ZIP_CENTRAL_HEADER_BYTES
                                          ? reader.at(at, ZIP_CENTRAL_HEADER_BYTES)
                                          : nullptr;
        if (header && zipSignatureIs(header, ZIP_CENTRAL_HEADER)) {
            const ZipHeaderFields fields = decodeZipCentralHeader(header);
            const unsigned char* name = reader.at(at + ZIP_CENTRAL_HEADER_BYTES, fields.nameLength);
            if (name) directory.firstUnread.assign(reinterpret_cast<const char*>(name), fields.nameLength);
        }
    } else if (read < count) {
        noteProblem(directory, "the end record announces " + std::to_string(count) +
                                   " members; the central directory holds " +
                                   std::to_string(read));
    }
}

// Checks each member against its local header and finds where its data
// begins; answers false for a member whose local header is not there.
// `base` is added to every offset (bytes put before the archive).
bool placeMember(WindowReader& reader, ZipDirectory& directory, ZipMember& member,
                 std::uint64_t base, std::uint64_t fileLength) {
    const std::uint64_t headerAt = member.headerOffset + base;
    const unsigned char* local = headerAt < member.headerOffset ? nullptr
                                                                : reader.at(headerAt, ZIP_LOCAL_HEADER_BYTES);
    if (!local || !zipSignatureIs(local, ZIP_LOCAL_HEADER)) {
        noteProblem(directory, "member " + shownName(member.name) + " has no local header");
        return false;
    }
    const ZipHeaderFields fields = decodeZipLocalHeader(local);
    const std::size_t nameLength = fields.nameLength;
    member.headerOffset = headerAt;
    member.dataOffset = fields.dataOffset(headerAt);
    if (fields.method != member.method || (fields.flags & 1) != (member.flags & 1)) {
        noteProblem(directory, "member " + shownName(member.name) +
                                   ": the local header gives another method or encryption");
    }
    const unsigned char* localName = reader.at(headerAt + ZIP_LOCAL_HEADER_BYTES, nameLength);
    if (!localName || nameLength != member.name.size() ||
        std::memcmp(localName, member.name.data(), nameLength) != 0) {
        noteProblem(directory, "member " + shownName(member.name) +
                                   ": the local header gives another name");
    }
    if (member.dataOffset > fileLength || member.storedSize > fileLength - member.dataOffset) {
        noteProblem(directory, "member " + shownName(member.name) + " runs past the end of the file");
    }
    member.storedInFile = member.dataOffset >= fileLength
                              ? 0
                              : std::min(member.storedSize, fileLength - member.dataOffset);
    const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(member.storedInFile, 2));
    if (const unsigned char* bytes = head > 0 ? reader.at(member.dataOffset, head) : nullptr) {
        std::memcpy(member.head, bytes, head);
        member.headLength = static_cast<std::uint8_t>(head);
    }
    return true;
}

// Marks the members whose header and data share bytes with another's.
void markOverlaps(ZipDirectory& directory) {
    std::vector<ZipMember*> order;
    order.reserve(directory.members.size());
    for (ZipMember& member : directory.members) order.push_back(&member);
    const auto byOffset = [](const ZipMember* a, const ZipMember* b) {
        return a->headerOffset < b->headerOffset;
    };
    // A heap sort: its stack use stays flat whatever the order met.
    std::make_heap(order.begin(), order.end(), byOffset);
    std::sort_heap(order.begin(), order.end(), byOffset);
    ZipMember* reaching = nullptr;  // the member whose extent ends furthest so far
    std::uint64_t reach = 0;
    bool told = false;
    for (ZipMember* member : order) {
        const std::uint64_t end = member->dataOffset + member->storedInFile;
        if (reaching && member->headerOffset < reach) {
            member->overlaps = true;
            reaching->overlaps = true;
            if (!told) {
                noteProblem(directory, "members " + shownName(reaching->name) + " and " +
                                           shownName(member->name) + " overlap");
                told = true;
            }
        }
        if (!reaching || end > reach) {
            reaching = member;
            reach = end;
        }
    }
}

}  // namespace

bool looksLikeZip(const unsigned char* head, std::size_t size) {
    if (size < 4 || head[0] != 'P' || head[1] != 'K') return false;
    return (head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6);
}

ZipDirectory readZipDirectory(const ByteSource& source) {
    ZipDirectory directory;
    EndRecord end;
    if (!findEndRecord(source, end)) return directory;
    directory.found = true;
    WindowReader reader{source};
    directory.zip64 = readEndRecord64(reader, directory, end);
    directory.declaredCount = end.count;
    if (end.severalDisks) {
        noteProblem(directory, "the archive spans several disks");
        return directory;
    }
    // The central directory ends where the end records begin.
    const std::uint64_t directoryEnd = directory.zip64 ? end.directoryEnd : end.at;
    std::uint64_t base = 0;
    std::uint64_t start = end.directoryOffset;
    const unsigned char* first = reader.at(start, 4);
    if ((!first || !zipSignatureIs(first, ZIP_CENTRAL_HEADER)) && end.count > 0 &&
        end.directorySize <= directoryEnd) {
        // Bytes put before the archive (a self-extractor's program) move
        // every offset by their length: the directory then lies right
        // before the end record.
        const std::uint64_t moved = directoryEnd - end.directorySize;
        const unsigned char* there = reader.at(moved, 4);
        if (there && zipSignatureIs(there, ZIP_CENTRAL_HEADER) && moved > start) {
            base = moved - start;
            start = moved;
        }
    }
    if (start > directoryEnd || end.directorySize > directoryEnd - start) {
        noteProblem(directory, "the central directory runs past its end record");
    }
    const std::uint64_t limit =
        start > directoryEnd ? start : start + std::min(end.directorySize, directoryEnd - start);
    readCentralDirectory(reader, directory, start, limit, end.count);
    // The local headers in the order they lie in, through a small window:
    // members of a few bytes share a read, large ones cost little each.
    std::vector<std::size_t> order(directory.members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto byOffset = [&](std::size_t a, std::size_t b) {
        return directory.members[a].headerOffset < directory.members[b].headerOffset;
    };
    std::make_heap(order.begin(), order.end(), byOffset);
    std::sort_heap(order.begin(), order.end(), byOffset);
    WindowReader headers{source};
    headers.windowBytes = LOCAL_WINDOW_BYTES;
    std::vector<bool> kept(directory.members.size());
    for (const std::size_t index : order) {
        kept[index] = placeMember(headers, directory, directory.members[index], base, source.length);
    }
    std::vector<ZipMember> placed;
    placed.reserve(directory.members.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i]) placed.push_back(std::move(directory.members[i]));
    }
    directory.members = std::move(placed);
    markOverlaps(directory);
    return directory;
}
