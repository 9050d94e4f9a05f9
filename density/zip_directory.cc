#include "density/zip_directory.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr std::uint32_t LOCAL_HEADER = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER = 0x02014b50;
constexpr std::uint32_t END_RECORD = 0x06054b50;
constexpr std::uint32_t END_RECORD_64 = 0x06064b50;
constexpr std::uint32_t END_LOCATOR_64 = 0x07064b50;

constexpr std::size_t END_RECORD_BYTES = 22;
constexpr std::size_t END_RECORD_64_BYTES = 56;
constexpr std::size_t END_LOCATOR_64_BYTES = 20;
constexpr std::size_t CENTRAL_HEADER_BYTES = 46;
constexpr std::size_t LOCAL_HEADER_BYTES = 30;
constexpr std::size_t MOST_COMMENT_BYTES = 0xFFFF;
constexpr std::size_t WINDOW_BYTES = 64 * 1024;
constexpr std::size_t LOCAL_WINDOW_BYTES = 4096;
constexpr std::size_t MOST_SHOWN_NAME = 64;
constexpr int MOST_PROBLEMS = 3;

std::uint64_t little(const unsigned char* bytes, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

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
    if (source.length < END_RECORD_BYTES) return false;
    const std::uint64_t tailLength =
        std::min<std::uint64_t>(source.length, END_RECORD_BYTES + MOST_COMMENT_BYTES);
    const std::uint64_t tailStart = source.length - tailLength;
    std::vector<unsigned char> tail(static_cast<std::size_t>(tailLength));
    const std::size_t got = source.read(source.context, tailStart, tail.data(), tail.size());
    if (got < END_RECORD_BYTES) return false;
    bool found = false;
    for (std::size_t at = got - END_RECORD_BYTES + 1; at-- > 0;) {
        const unsigned char* record = tail.data() + at;
        if (little(record, 4) != END_RECORD) continue;
        const std::uint64_t comment = little(record + 20, 2);
        const std::uint64_t after = got - at - END_RECORD_BYTES;
        if (comment > after) continue;
        if (!found || comment == after) {
            end.at = tailStart + at;
            end.severalDisks = little(record + 4, 2) != 0 || little(record + 6, 2) != 0;
            end.count = little(record + 10, 2);
            end.directorySize = little(record + 12, 4);
            end.directoryOffset = little(record + 16, 4);
            found = true;
        }
        if (comment == after) return true;
    }
    return found;
}

// The zip64 end record that a locator right before the end record points at:
// its counts replace the 16- and 32-bit ones. False when there is none.
bool readEndRecord64(WindowReader& reader, ZipDirectory& directory, EndRecord& end) {
    if (end.at < END_LOCATOR_64_BYTES) return false;
    const unsigned char* locator = reader.at(end.at - END_LOCATOR_64_BYTES, END_LOCATOR_64_BYTES);
    if (!locator || little(locator, 4) != END_LOCATOR_64) return false;
    const std::uint64_t recordAt = little(locator + 8, 8);
    std::uint64_t foundAt = recordAt;
    const unsigned char* record = reader.at(recordAt, END_RECORD_64_BYTES);
    // Bytes put before the archive move it; it then lies right before the
    // locator (where writers put it).
    const std::uint64_t locatorAt = end.at - END_LOCATOR_64_BYTES;
    if ((!record || little(record, 4) != END_RECORD_64) && locatorAt >= END_RECORD_64_BYTES) {
        foundAt = locatorAt - END_RECORD_64_BYTES;
        record = reader.at(foundAt, END_RECORD_64_BYTES);
    }
    if (!record || little(record, 4) != END_RECORD_64) {
        noteProblem(directory, "the zip64 end record is missing");
        return false;
    }
    end.severalDisks = end.severalDisks || little(record + 16, 4) != 0 || little(record + 20, 4) != 0;
    end.count = little(record + 32, 8);
    end.directorySize = little(record + 40, 8);
    end.directoryOffset = little(record + 48, 8);
    end.directoryEnd = std::min(foundAt, locatorAt);
    return true;
}

// The zip64 extra field of a central entry: the 64-bit values of those of
// the fixed fields that hold all ones, in their order.
void readZip64Extra(const unsigned char* extra, std::size_t length, ZipMember& member,
                    bool wideUnpacked, bool wideStored, bool wideOffset) {
    for (std::size_t at = 0; at + 4 <= length;) {
        const auto id = little(extra + at, 2);
        const auto size = static_cast<std::size_t>(little(extra + at + 2, 2));
        if (size > length - at - 4) return;
        if (id == 0x0001) {
            const unsigned char* field = extra + at + 4;
            std::size_t left = size;
            auto take = [&](bool wanted, std::uint64_t& into) {
                if (!wanted || left < 8) return;
                into = little(field, 8);
                field += 8;
                left -= 8;
            };
            take(wideUnpacked, member.unpackedSize);
            take(wideStored, member.storedSize);
            take(wideOffset, member.headerOffset);
            return;
        }
        at += 4 + size;
    }
}

// Reads the central entries from `start` on, at most `count` of them and
// MOST_ZIP_MEMBERS, none past `limit`.
void readCentralDirectory(WindowReader& reader, ZipDirectory& directory, std::uint64_t start,
                          std::uint64_t limit, std::uint64_t count) {
    const std::uint64_t most = std::min<std::uint64_t>(count, MOST_ZIP_MEMBERS);
    std::uint64_t at = start;
    while (directory.members.size() < most) {
        if (at > limit || limit - at < CENTRAL_HEADER_BYTES) break;
        const unsigned char* header = reader.at(at, CENTRAL_HEADER_BYTES);
        if (!header || little(header, 4) != CENTRAL_HEADER) break;
        const auto nameLength = static_cast<std::size_t>(little(header + 28, 2));
        const auto extraLength = static_cast<std::size_t>(little(header + 30, 2));
        const auto commentLength = static_cast<std::size_t>(little(header + 32, 2));
        const std::size_t whole = CENTRAL_HEADER_BYTES + nameLength + extraLength + commentLength;
        if (limit - at < whole) break;
        ZipMember member;
        member.flags = static_cast<std::uint16_t>(little(header + 8, 2));
        member.method = static_cast<std::uint16_t>(little(header + 10, 2));
        member.crc = static_cast<std::uint32_t>(little(header + 16, 4));
        member.storedSize = little(header + 20, 4);
        member.unpackedSize = little(header + 24, 4);
        member.headerOffset = little(header + 42, 4);
        const bool wideStored = member.storedSize == 0xFFFFFFFF;
        const bool wideUnpacked = member.unpackedSize == 0xFFFFFFFF;
        const bool wideOffset = member.headerOffset == 0xFFFFFFFF;
        const unsigned char* variable =
            reader.at(at + CENTRAL_HEADER_BYTES, nameLength + extraLength);
        if (!variable) break;
        member.name.assign(reinterpret_cast<const char*>(variable), nameLength);
        if (wideStored || wideUnpacked || wideOffset) {
            readZip64Extra(variable + nameLength, extraLength, member, wideUnpacked, wideStored,
                           wideOffset);
        }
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
                                                                : reader.at(headerAt, LOCAL_HEADER_BYTES);
    if (!local || little(local, 4) != LOCAL_HEADER) {
        noteProblem(directory, "member " + shownName(member.name) + " has no local header");
        return false;
    }
    const auto nameLength = static_cast<std::size_t>(little(local + 26, 2));
    const auto extraLength = static_cast<std::size_t>(little(local + 28, 2));
    const auto method = static_cast<std::uint16_t>(little(local + 8, 2));
    const auto flags = static_cast<std::uint16_t>(little(local + 6, 2));
    member.headerOffset = headerAt;
    member.dataOffset = headerAt + LOCAL_HEADER_BYTES + nameLength + extraLength;
    if (method != member.method || (flags & 1) != (member.flags & 1)) {
        noteProblem(directory, "member " + shownName(member.name) +
                                   ": the local header gives another method or encryption");
    }
    const unsigned char* localName = reader.at(headerAt + LOCAL_HEADER_BYTES, nameLength);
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
    if ((!first || little(first, 4) != CENTRAL_HEADER) && end.count > 0 &&
        end.directorySize <= directoryEnd) {
        // Bytes put before the archive (a self-extractor's program) move
        // every offset by their length: the directory then lies right
        // before the end record.
        const std::uint64_t moved = directoryEnd - end.directorySize;
        const unsigned char* there = reader.at(moved, 4);
        if (there && little(there, 4) == CENTRAL_HEADER && moved > start) {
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
