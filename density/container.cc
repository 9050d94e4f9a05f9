/*
 * Tells which known container format a file is by trying a fixed list of recognizers in turn,
 * reading as little as it can. Recognizers read through one ContainerReader: bytes in the given
 * head or tail cost nothing, the rest comes from the source and is charged to a budget that all
 * attempts share. They write the name, payload ranges and first problem into the one Container the
 * reader points to. An attempt that fails is wiped, except for its count of bytes read; a
 * successful one gets its validity set and its ranges sorted and joined. The checksums at the end
 * need no reader.
 */
#include "density/container.h"

#include <algorithm>

#include "density/container_read.h"

namespace {

// A 4-byte read outside the head and tail is charged 32, one of 100 bytes is charged 100.
constexpr std::uint64_t MIN_PAID_READ = 32;

// The part of [offset, offset + count) that lies in the head or the tail,
// copied; answers how many bytes from `offset` on were free.
std::size_t copyFree(const ContainerReader& reader, std::uint64_t offset, unsigned char* out,
                     std::size_t count) {
    const ContainerBytes& bytes = *reader.bytes;
    // A request that begins in the head gets only the bytes up to the head's end; the loop in
    // readBytes asks again for the rest.
    if (offset < bytes.headLength) {
        const std::size_t part =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes.headLength - offset));
        std::memcpy(out, bytes.head + offset, part);
        return part;
    }
    const std::uint64_t tailStart = reader.length - bytes.tailLength;
    if (bytes.tailLength > 0 && offset >= tailStart) {
        // The whole count can be copied: the tail ends where the file ends, and readBytes has
        // already checked that the request fits in the file.
        std::memcpy(out, bytes.tail + (offset - tailStart), count);
        return count;
    }
    return 0;
}

// How many bytes from `offset` on (at most `count`) lie in neither the head
// nor the tail.
std::size_t paidRun(const ContainerReader& reader, std::uint64_t offset, std::size_t count) {
    const std::uint64_t tailStart = reader.length - reader.bytes->tailLength;
    // Called only after copyFree found nothing, so `offset` lies past the head and before the
    // tail. With 1000 bytes, a tail of 100 and 100 bytes wanted at 850, the tail starts at 900 and
    // 50 bytes are to be paid.
    if (reader.bytes->tailLength == 0 || offset + count <= tailStart) return count;
    return static_cast<std::size_t>(tailStart - offset);
}

// A ByteSource for the executable readers that reads through the budget.
std::size_t readThroughBudget(const void* context, std::uint64_t offset, unsigned char* destination,
                              std::size_t count) {
    // The context is passed as const, yet reading changes the reader's budget and its stopped
    // flag.
    auto* reader = static_cast<ContainerReader*>(const_cast<void*>(context));
    if (offset >= reader->length) return 0;
    // Cut at the end of the file first, because readBytes refuses a request that runs past it
    // instead of shortening it. After that the answer is all of `count` or 0, never a part.
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, reader->length - offset));
    return readBytes(*reader, offset, destination, count) == ReadResult::DONE ? count : 0;
}

bool recognizeExecutable(ContainerReader& reader, const StartBytes& start) {
    // The literal is split because E is a hexadecimal digit and would otherwise be taken into the
    // \x escape.
    const bool elf = startsWith(start.bytes, start.size,
                                "\x7F"
                                "ELF");
    if (!elf && !startsWith(start.bytes, start.size, "MZ")) return false;
    ByteSource budgeted;
    budgeted.context = &reader;
    budgeted.read = readThroughBudget;
    budgeted.length = reader.length;
    const ExecutableLayout layout = readExecutableLayout(budgeted);
    if (layout.format == ExecutableFormat::NONE) return false;
    const Container named = containerOfLayout(layout);
    reader.found->name = named.name;
    // A problem met after the budget ended may be no more than a refused read.
    if (named.hasProblem && !reader.stopped) noteProblem(reader, 0, named.problem.text);
    // Replaces the true that containerOfLayout sets: once the budget has stopped a read, the
    // headers were not all seen.
    reader.found->checkedWhole = !reader.stopped;
    return true;
}

// In the order they are tried: formats told by a magic number at offset 0
// first, those that need more looking (tar at 257, MP3 frames, ISO media
// boxes, PDF's header anywhere in its first kilobyte) after.
constexpr Recognizer RECOGNIZERS[] = {
    recognizeGzip,       recognizeBzip2,      recognizeXz,   recognizeZstd,     recognizeLz4,
    recognize7z,         recognizeZip,        recognizeAr,   recognizeCab,      recognizePng,
    recognizeJpeg,       recognizeGif,        recognizeRiff, recognizeOgg,      recognizeFlac,
    recognizeWoff,       recognizeCfb,        recognizeLuks, recognizeKeePass,  recognizeAge,
    recognizeOpensslEnc, recognizeExecutable, recognizeTar,  recognizeIsoMedia, recognizePdf,
    recognizeMp3,        recognizeOpenPgp,
};

// Ranges by offset, overlaps joined, at most MOST_CONTAINER_RANGES.
void tidyRanges(Container& found) {
    std::sort(found.ranges, found.ranges + found.rangeCount,
              [](const ContainerRange& a, const ContainerRange& b) { return a.offset < b.offset; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < found.rangeCount; ++i) {
        const ContainerRange& range = found.ranges[i];
        // Ranges that merely touch are joined too: {0, 10}, {5, 10} and {15, 5} become {0, 20}.
        // The maximum below keeps the longer end when a range lies wholly inside the one before
        // it. Writing in place is fine, since `kept` never passes `i`.
        if (kept > 0 &&
            range.offset <= found.ranges[kept - 1].offset + found.ranges[kept - 1].length) {
            ContainerRange& last = found.ranges[kept - 1];
            last.length =
                std::max(last.offset + last.length, range.offset + range.length) - last.offset;
        } else {
            found.ranges[kept++] = range;
        }
    }
    found.rangeCount = kept;
}

// Whether a recognizer left anything in `found` but the bytes it read (the
// ranges count only below rangeCount). Most say no from the first bytes
// alone and leave it as it was: clearing the whole of it after each of them
// cost more than the rest of a small file's check.
bool holdsFindings(const Container& found) {
    return found.name != nullptr || found.valid || found.encrypted || found.compresses ||
           found.checkedWhole || found.hasProblem || found.problem.offset != 0 ||
           found.problem.text != nullptr || found.rangeCount != 0 ||
           found.firstMember.offset != 0 || found.firstMember.length != 0;
}

}  // namespace

// Serves a request piece by piece, free where it can. With 1000 bytes, a head of 100 and a tail of
// 100, reading 20 bytes at 90 copies 10 from the head and pays for 10, charged as 32. On STOPPED
// the destination may be partly filled.
ReadResult readBytes(ContainerReader& reader, std::uint64_t offset, void* destination,
                     std::size_t count) {
    // Asking past the end costs nothing and does not stop the reader, so a recognizer can go on
    // and report it as a problem.
    if (!fitsIn(offset, count, reader.length)) return ReadResult::PAST_END;
    auto* out = static_cast<unsigned char*>(destination);
    while (count > 0) {
        std::size_t part = copyFree(reader, offset, out, count);
        if (part == 0) {
            part = paidRun(reader, offset, count);
            // Each read by position costs at least MIN_PAID_READ: a walk of
            // many small reads pays for the calls too.
            const std::uint64_t charge = std::max<std::uint64_t>(part, MIN_PAID_READ);
            // Once stopped, paid reads are refused, while bytes in the head and tail can still be
            // read.
            if (reader.stopped || charge > reader.budgetLeft) {
                reader.stopped = true;
                return ReadResult::STOPPED;
            }
            reader.budgetLeft -= charge;
            reader.found->bytesRead += part;
            const ByteSource& source = reader.bytes->source;
            // A short read counts as a failure. Its charge and its bytes stay counted.
            if (source.read == nullptr || source.read(source.context, offset, out, part) != part) {
                reader.stopped = true;
                return ReadResult::STOPPED;
            }
        }
        offset += part;
        out += part;
        count -= part;
    }
    return ReadResult::DONE;
}

// Points straight into the head or tail, without a copy or a charge. Answers null when the range
// leaves the file, lies between the two or crosses an edge of either, even if readBytes could
// still fetch it.
const unsigned char* freeBytes(const ContainerReader& reader, std::uint64_t offset,
                               std::uint64_t count) {
    const ContainerBytes& bytes = *reader.bytes;
    if (!fitsIn(offset, count, reader.length)) return nullptr;
    if (offset + count <= bytes.headLength) return bytes.head + offset;
    const std::uint64_t tailStart = reader.length - bytes.tailLength;
    if (bytes.tailLength > 0 && offset >= tailStart) return bytes.tail + (offset - tailStart);
    return nullptr;
}

void noteProblem(ContainerReader& reader, std::uint64_t offset, const char* text) {
    Container& found = *reader.found;
    // The first problem noted is the one kept.
    if (found.hasProblem) return;
    found.hasProblem = true;
    // A field that says its part lies past the end is told at the end.
    found.problem = {std::min(offset, reader.length), text};
}

// Only a read past the end becomes a problem. One that was stopped also answers false but notes
// nothing, since it says nothing about the file's soundness.
bool readOrNote(ContainerReader& reader, std::uint64_t offset, void* destination, std::size_t count,
                const char* pastEndText) {
    const ReadResult result = readBytes(reader, offset, destination, count);
    if (result == ReadResult::PAST_END) noteProblem(reader, offset, pastEndText);
    return result == ReadResult::DONE;
}

void addPayload(ContainerReader& reader, std::uint64_t offset, std::uint64_t length) {
    Container& found = *reader.found;
    if (offset >= reader.length || length == 0) return;
    length = std::min(length, reader.length - offset);
    // When the list is full, the last range is widened to span the new one as well, including any
    // gap between them: {100, 50} and {300, 20} become {100, 220}.
    if (found.rangeCount == MOST_CONTAINER_RANGES) {
        ContainerRange& last = found.ranges[MOST_CONTAINER_RANGES - 1];
        const std::uint64_t end = std::max(last.offset + last.length, offset + length);
        last.offset = std::min(last.offset, offset);
        last.length = end - last.offset;
        return;
    }
    found.ranges[found.rangeCount++] = {offset, length};
}

void nameContainer(ContainerReader& reader, const char* name, bool compresses) {
    reader.found->name = name;
    reader.found->compresses = compresses;
}

Container recognizeContainer(const ContainerBytes& bytes) {
    Container found;
    ContainerReader reader;
    reader.bytes = &bytes;
    reader.length = bytes.source.length;
    reader.budgetLeft = bytes.budget;
    reader.found = &found;
    // A head or tail that claims more than the file holds is cut to it.
    ContainerBytes fitted = bytes;
    fitted.headLength =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.headLength, reader.length));
    fitted.tailLength =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.tailLength, reader.length));
    // A length without a pointer is dropped, so that those bytes are read from the source.
    if (fitted.head == nullptr) fitted.headLength = 0;
    if (fitted.tail == nullptr) fitted.tailLength = 0;
    reader.bytes = &fitted;
    StartBytes start;
    start.size = static_cast<std::size_t>(std::min<std::uint64_t>(reader.length, START_BYTES));
    if (start.size == 0 || readBytes(reader, 0, start.bytes, start.size) != ReadResult::DONE) {
        return found;
    }
    for (Recognizer recognize : RECOGNIZERS) {
        if (recognize(reader, start)) break;
        // A recognizer that looked and said no leaves nothing behind.
        if (holdsFindings(found)) {
            const std::uint64_t spent = found.bytesRead;
            // Assigned in place, because reader.found keeps pointing at this object.
            found = Container{};
            found.bytesRead = spent;
        }
        // The flag is cleared but the budget is not refilled: after a large read was refused, the
        // next recognizer may still afford a smaller one.
        reader.stopped = false;
    }
    // A match counts only if a name was set; otherwise nothing but the bytes read is handed back.
    if (found.name == nullptr) {
        Container none;
        none.bytesRead = found.bytesRead;
        return none;
    }
    // Valid means no problem was noted, even if the budget ran out; checkedWhole tells that apart
    // for executables.
    found.valid = !found.hasProblem;
    tidyRanges(found);
    return found;
}

// The head covers the whole input, so every read that fits is free and the budget is not touched.
Container recognizeContainerInMemory(const unsigned char* bytes, std::size_t length) {
    const MemoryBytes memory{bytes, length};
    ContainerBytes given;
    given.source = memorySource(memory);
    given.head = bytes;
    given.headLength = length;
    return recognizeContainer(given);
}

Container containerOfLayout(const ExecutableLayout& layout) {
    Container found;
    if (layout.format == ExecutableFormat::NONE) return found;
    found.name = formatName(layout.format);
    found.checkedWhole = true;
    if (!layout.problem.empty()) {
        found.hasProblem = true;
        // A fixed text at offset 0 stands for whatever the layout's own problem says.
        found.problem = {0, "the headers do not hold"};
    }
    found.valid = !found.hasProblem;
    return found;
}

namespace {

struct CrcTables {
    std::uint32_t reflected[256];
    std::uint32_t ogg[256];
};

CrcTables makeCrcTables() {
    CrcTables tables{};
    for (std::uint32_t value = 0; value < 256; ++value) {
        std::uint32_t crc = value;
        // Lowest bit first, with the polynomial bit-reversed to match: 0x80 shifts down to 1 in
        // seven steps and the eighth gives 0xEDB88320.
        for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        tables.reflected[value] = crc;
        std::uint32_t ogg = value << 24;
        // The same polynomial, highest bit first: value 1 gives 0x04C11DB7.
        for (int bit = 0; bit < 8; ++bit)
            ogg = ogg & 0x80000000u ? (ogg << 1) ^ 0x04C11DB7u : ogg << 1;
        tables.ogg[value] = ogg;
    }
    return tables;
}

const CrcTables& crcTables() {
    // Built on first use and only once, even when several threads arrive together.
    static const CrcTables tables = makeCrcTables();
    return tables;
}

// `bits` must be 1 to 31: at 0 the right shift would be by 32, which is undefined.
std::uint32_t rotateLeft(std::uint32_t value, int bits) {
    return (value << bits) | (value >> (32 - bits));
}

}  // namespace

// Start with 0 and pass the last result back in to go on with more bytes: inverting on entry
// undoes the inversion on return. No bytes leave `crc` as it was.
std::uint32_t crc32Update(std::uint32_t crc, const unsigned char* bytes, std::size_t size) {
    const std::uint32_t* table = crcTables().reflected;
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Not inverted at either end, so it also continues from an earlier result; starting from 0,
// leading zero bytes leave it at 0.
std::uint32_t oggCrc(std::uint32_t crc, const unsigned char* bytes, std::size_t size) {
    const std::uint32_t* table = crcTables().ogg;
    for (std::size_t i = 0; i < size; ++i)
        crc = (crc << 8) ^ table[((crc >> 24) ^ bytes[i]) & 0xFF];
    return crc;
}

// XXH32 with seed 0, over the whole input at once. 23 bytes take one round of 16 through the four
// lanes, then one 4-byte word, then three single bytes.
std::uint32_t xxh32(const unsigned char* bytes, std::size_t size) {
    constexpr std::uint32_t P1 = 2654435761u, P2 = 2246822519u, P3 = 3266489917u, P4 = 668265263u,
                            P5 = 374761393u;
    std::size_t at = 0;
    std::uint32_t hash;
    if (size >= 16) {
        std::uint32_t lanes[4] = {P1 + P2, P2, 0, 0u - P1};
        for (; at + 16 <= size; at += 16) {
            for (int lane = 0; lane < 4; ++lane) {
                lanes[lane] = rotateLeft(lanes[lane] + le32(bytes + at + 4 * lane) * P2, 13) * P1;
            }
        }
        hash = rotateLeft(lanes[0], 1) + rotateLeft(lanes[1], 7) + rotateLeft(lanes[2], 12) +
               rotateLeft(lanes[3], 18);
    } else {
        hash = P5;
    }
    hash += static_cast<std::uint32_t>(size);
    for (; at + 4 <= size; at += 4) hash = rotateLeft(hash + le32(bytes + at) * P3, 17) * P4;
    for (; at < size; ++at) hash = rotateLeft(hash + bytes[at] * P5, 11) * P1;
    // The final mixing spreads the last bytes taken in over all 32 bits.
    hash ^= hash >> 15;
    hash *= P2;
    hash ^= hash >> 13;
    hash *= P3;
    hash ^= hash >> 16;
    return hash;
}
