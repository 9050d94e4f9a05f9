// Compressed streams and archives: gzip, bzip2, xz, zstd, lz4 frames, 7z, tar,
// ar (and .deb), cab.
#include <algorithm>

#include "density/container_read.h"

namespace {

// Deflate expands nothing by more than this factor: a gzip member's length
// bounds its uncompressed size (the trailer's ISIZE) while that stays below
// 4 GiB.
constexpr std::uint64_t DEFLATE_MOST_RATIO = 1032;

// Skips a NUL-ended field of a gzip header from `at`; 0 when none ends in the
// head we read.
std::size_t afterNulField(const unsigned char* bytes, std::size_t size, std::size_t at) {
    // A start at or past `size`, as an extra field longer than the head leaves it, skips the loop
    // and gives 0 without reading a byte. 0 can stand for failure because a field that ends does
    // so at 1 or later.
    for (; at < size; ++at) {
        if (bytes[at] == 0) return at + 1;
    }
    return 0;
}

// Judges the last 8 bytes of the file: a CRC, then ISIZE, the uncompressed length modulo 2^32. The
// CRC is not compared, as that would take decompressing. A read that does not complete leaves
// checkedWhole alone and notes no problem here.
void checkGzipTrailer(ContainerReader& reader, std::uint64_t headerEnd) {
    if (reader.length < headerEnd + 8) {
        noteProblem(reader, headerEnd, "the stream ends before its trailer");
        return;
    }
    unsigned char trailer[8];
    if (readBytes(reader, reader.length - 8, trailer, 8) != ReadResult::DONE) return;
    const std::uint64_t isize = le32(trailer + 4);
    // A file of 1000 bytes allows 1032 * 1000 + 1024 = 1,033,024 bytes, so an ISIZE of 2,000,000
    // is a problem. From about 4.16 million bytes of file on, the bound reaches 2^32; ISIZE may
    // then have wrapped, so it proves nothing and the test is skipped.
    const std::uint64_t most = DEFLATE_MOST_RATIO * reader.length + 1024;
    if (most < (std::uint64_t{1} << 32) && isize > most) {
        noteProblem(reader, reader.length - 4, "the trailer's size is more than deflate can give");
        return;
    }
    reader.found->checkedWhole = true;
}

// An empty range answers false, just as one of zeros alone does. The frame walks read that answer
// as padding, the tar walk as the end of the archive.
bool hasNonZero(const unsigned char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) return true;
    }
    return false;
}

// bzip2's end-of-stream magic (48 bits), then the stream's CRC (32 bits),
// then up to 7 bits of padding: the magic ends 32 to 39 bits before the end.
bool endsWithBzip2Trailer(const unsigned char* last, std::size_t size) {
    constexpr std::uint64_t EOS = 0x177245385090ull;
    std::uint64_t high = 0;  // the last 11 bytes as a big-endian number, split in two
    // With 11 bytes, `high` takes the first 3 and `low` the other 8. That is 88 bits, enough for
    // the furthest position tried: 39 bits of shift plus 48 of magic make 87. `size` must be at
    // least 8, or `low` would be read from before the buffer.
    for (std::size_t i = 0; i + 8 < size; ++i) high = (high << 8) | last[i];
    const std::uint64_t low = be64(last + size - 8);
    for (int pad = 0; pad < 8; ++pad) {
        // Bits [pad + 32, pad + 80) from the end.
        const int shift = pad + 32;
        // Without padding the shift is 32: `low >> 32` gives the magic's lower 4 bytes, and `high
        // << 32` puts its upper 2 above them. The mask below drops what lies above 48 bits.
        const std::uint64_t bits = (low >> shift) | (shift == 64 ? 0 : high << (64 - shift));
        if ((bits & 0xFFFFFFFFFFFFull) == EOS) return true;
    }
    return false;
}

// Up to `size` bytes at `at` (within the file), fewer where the file ends
// first: how many in `got`. False where the read stopped.
bool readUpTo(ContainerReader& reader, std::uint64_t at, unsigned char* destination, std::size_t size,
              std::size_t& got) {
    // `at` must not lie past the end, or the subtraction would wrap and ask for the full `size`.
    // The walks keep to this by testing `at < reader.length` before each call.
    got = static_cast<std::size_t>(std::min<std::uint64_t>(size, reader.length - at));
    return readBytes(reader, at, destination, got) == ReadResult::DONE;
}

// Where a frame ends whose blocks end at `blocksEnd`: after `trailerBytes`
// more (its end mark and checksum). 0, and `problem` told, where those run
// past the end.
std::uint64_t frameEnd(ContainerReader& reader, std::uint64_t blocksEnd, unsigned trailerBytes,
                       const char* problem) {
    // Callers pass what must still follow the last block, such as 4 bytes for a zstd checksum, or
    // 8 for an lz4 end mark with one. 0 is free to mean failure because a real end lies past the
    // frame's magic.
    const std::uint64_t end = blocksEnd + trailerBytes;
    if (end > reader.length) {
        noteProblem(reader, blocksEnd, problem);
        return 0;
    }
    return end;
}

// A zstd frame from `at`: its header, then block after block to the last, and
// the checksum. Answers where the frame ends; 0 when the walk stopped.
std::uint64_t walkZstdFrame(ContainerReader& reader, std::uint64_t at) {
    unsigned char header[18];
    std::size_t got = 0;
    if (!readUpTo(reader, at, header, sizeof header, got)) return 0;
    // The shortest header is 6 bytes: the magic, the descriptor, and either a window byte or a
    // one-byte content size. The longest is 4 + 1 + 1 + 4 + 8 = 18, the size of the buffer.
    if (got < 6) {
        noteProblem(reader, at, "the frame header is cut short");
        return 0;
    }
    const unsigned descriptor = header[4];
    if (descriptor & 0x08) {
        noteProblem(reader, at + 4, "a reserved bit of the frame header is set");
        return 0;
    }
    const unsigned sizeFlag = descriptor >> 6, single = (descriptor >> 5) & 1;
    const unsigned dictionaryFlag = descriptor & 3, hasChecksum = (descriptor >> 2) & 1;
    static constexpr unsigned DICTIONARY_BYTES[] = {0, 1, 2, 4};
    static constexpr unsigned SIZE_BYTES[] = {0, 2, 4, 8};
    // A size flag of 0 means no content size, except in a single-segment frame, where it means one
    // byte; such a frame has no window byte in exchange. Descriptor 0x24 (single segment,
    // checksum) thus puts the first block at at + 5 + 0 + 0 + 1.
    const unsigned sizeBytes = sizeFlag == 0 && single ? 1 : SIZE_BYTES[sizeFlag];
    std::uint64_t block = at + 5 + (single ? 0 : 1) + DICTIONARY_BYTES[dictionaryFlag] + sizeBytes;
    for (;;) {
        unsigned char blockHeader[3];
        if (!readOrNote(reader, block, blockHeader, 3, "a block header runs past the end"))
            return 0;
        // The 3 bytes are little-endian: bit 0 marks the last block, bits 1 and 2 hold the type,
        // the rest the size. Bytes 15 00 00 give 0x15: last, type 2 (compressed), size 2.
        const std::uint32_t value = blockHeader[0] | (blockHeader[1] << 8) | (blockHeader[2] << 16);
        const unsigned type = (value >> 1) & 3;
        if (type == 3) {
            noteProblem(reader, block, "a block of the reserved type");
            return 0;
        }
        const std::uint64_t size = value >> 3;
        if (size > (128u << 10)) {
            noteProblem(reader, block, "a block larger than 128 KiB");
            return 0;
        }
        // A type 1 block repeats one byte, so its size counts the output and only a single byte is
        // stored. Stepping by `size` there would land the walk in the middle of later blocks.
        const std::uint64_t stored = type == 1 ? 1 : size;
        if (!fitsIn(block + 3, stored, reader.length)) {
            noteProblem(reader, block, "a block runs past the end");
            return 0;
        }
        // Raw and repeated blocks hold no compressed data, so only type 2 is reported as payload;
        // type 3 was refused above.
        if (type != 0 && type != 1) addPayload(reader, block + 3, stored);
        block += 3 + stored;
        if (value & 1) break;
    }
    return frameEnd(reader, block, hasChecksum ? 4 : 0, "the checksum runs past the end");
}

// lz4 frame: the descriptor and its checksum, then the blocks to the end mark.
std::uint64_t walkLz4Frame(ContainerReader& reader, std::uint64_t at) {
    unsigned char header[15];
    std::size_t got = 0;
    if (!readUpTo(reader, at, header, sizeof header, got)) return 0;
    if (got < 7) {
        noteProblem(reader, at, "the frame descriptor is cut short");
        return 0;
    }
    const unsigned flags = header[4], blockDescriptor = header[5];
    // The version bits must be 01, the reserved bits 0, and the block size code 4 to 7. The code
    // is used in a shift below, so codes under 4 are refused here first.
    if ((flags >> 6) != 1 || (flags & 0x02) || (blockDescriptor & 0x8F) ||
        ((blockDescriptor >> 4) & 7) < 4) {
        noteProblem(reader, at + 4, "the frame descriptor's version or reserved bits");
        return 0;
    }
    const std::size_t descriptorEnd = 6 + ((flags & 0x08) ? 8 : 0) + ((flags & 0x01) ? 4 : 0);
    if (got < descriptorEnd + 1) {
        noteProblem(reader, at, "the frame descriptor is cut short");
        return 0;
    }
    // The descriptor's checksum is the second-lowest byte of the xxh32 over the descriptor alone:
    // the magic before it and the checksum byte itself are left out.
    if (((xxh32(header + 4, descriptorEnd - 4) >> 8) & 0xFF) != header[descriptorEnd]) {
        noteProblem(reader, at + descriptorEnd, "the frame descriptor's checksum does not match");
        return 0;
    }
    // Code 4 gives 1 << 16, or 64 KiB, and code 7 gives 1 << 22, or 4 MiB.
    const std::uint64_t mostBlock = std::uint64_t{1} << (8 + 2 * ((blockDescriptor >> 4) & 7));
    const unsigned blockChecksum = (flags & 0x10) ? 4 : 0;
    std::uint64_t block = at + descriptorEnd + 1;
    for (;;) {
        unsigned char sizeBytes[4];
        if (!readOrNote(reader, block, sizeBytes, 4, "a block size runs past the end")) return 0;
        const std::uint64_t size = le32(sizeBytes) & 0x7FFFFFFFu;
        // The end mark is told by the whole 32-bit value, not by `size`, which has the top bit
        // masked off: 0x80000000 is an empty stored block and does not end the frame. `block`
        // stays at the mark, so its 4 bytes are counted in the trailer below.
        if (le32(sizeBytes) == 0) break;
        if (size > mostBlock) {
            noteProblem(reader, block, "a block larger than the frame allows");
            return 0;
        }
        if (!fitsIn(block + 4, size + blockChecksum, reader.length)) {
            noteProblem(reader, block, "a block runs past the end");
            return 0;
        }
        // The top bit of the size marks a block stored uncompressed, which is walked over but is
        // no payload.
        if (!(sizeBytes[3] & 0x80)) addPayload(reader, block + 4, size);
        block += 4 + size + blockChecksum;
    }
    return frameEnd(reader, block, 4 + ((flags & 0x04) ? 4 : 0), "the content checksum runs past the end");
}

// Frames one after another (skippable frames among them) to the file's end.
bool walkFrames(ContainerReader& reader, std::uint32_t magic,
                std::uint64_t (*walk)(ContainerReader&, std::uint64_t)) {
    std::uint64_t at = 0;
    while (at < reader.length) {
        unsigned char head[8];
        std::size_t got = 0;
        if (!readUpTo(reader, at, head, sizeof head, got)) return false;
        // The low 4 bits of a skippable frame's magic are free, hence the mask. Its length counts
        // only what follows the 8-byte header: at offset 100 with length 12, the next frame starts
        // at 120.
        if (got >= 8 && (le32(head) & 0xFFFFFFF0u) == 0x184D2A50u) {
            const std::uint64_t skip = le32(head + 4);
            if (!fitsIn(at + 8, skip, reader.length)) {
                noteProblem(reader, at, "a skippable frame runs past the end");
                return false;
            }
            at += 8 + skip;
            continue;
        }
        if (got < 4 || le32(head) != magic) {
            // Zeros after the last frame are padding some writers leave.
            if (at > 0 && got == reader.length - at && !hasNonZero(head, got)) return true;
            noteProblem(reader, at, "bytes after the last frame are no frame");
            return false;
        }
        // A walk that stopped has already noted its problem, or ended on a read that did not
        // complete. Either way false goes back, and the recogniser leaves checkedWhole false.
        at = walk(reader, at);
        if (at == 0) return false;
    }
    return true;
}

// The magic of the first frame that is not a skippable one (zstd and lz4
// share those); 0 when the first bytes do not reach one.
std::uint32_t firstFrameMagic(const StartBytes& start) {
    std::uint64_t at = 0;
    // The sum is kept in 64 bits, so a skippable length near 4 GiB cannot wrap `at` back into the
    // head; it ends the loop, and the answer is 0.
    while (at + 8 <= start.size && (le32(start.bytes + at) & 0xFFFFFFF0u) == 0x184D2A50u) {
        at += 8 + std::uint64_t{le32(start.bytes + at + 4)};
    }
    return at + 4 <= start.size ? le32(start.bytes + at) : 0;
}

// The legacy lz4 format: after the magic, blocks of at most 8 MiB of input
// each, a 4-byte length before each; a repeated magic begins a new stream.
// Zeros may pad the end (as a kernel's initramfs has them).
bool walkLegacyLz4(ContainerReader& reader) {
    // Input that does not compress grows a little, so the bound allows for it: 8,388,608 + 32,896
    // + 16 = 8,421,520 bytes.
    constexpr std::uint64_t MOST_BLOCK = (std::uint64_t{8} << 20) + (8 << 20) / 255 + 16;
    std::uint64_t at = 4;
    while (at < reader.length) {
        unsigned char size[4];
        std::size_t got = 0;
        if (!readUpTo(reader, at, size, sizeof size, got)) return false;
        // A zero length ends the walk as padding, and so do 1 to 3 zero bytes left at the end.
        // Leftover bytes that are not zero are a length cut short.
        if (got < 4 || le32(size) == 0) {
            if (!hasNonZero(size, got)) return true;
            noteProblem(reader, at, "a block length is cut short");
            return false;
        }
        // This must come before the size test: read as a length, the magic is far above MOST_BLOCK
        // and would be reported as a block past the end.
        if (le32(size) == 0x184C2102u) {
            at += 4;
            continue;
        }
        if (le32(size) > MOST_BLOCK || !fitsIn(at + 4, le32(size), reader.length)) {
            noteProblem(reader, at, "a block runs past the end");
            return false;
        }
        addPayload(reader, at + 4, le32(size));
        at += 4 + le32(size);
    }
    return true;
}

bool recognizeBy(ContainerReader& reader, const StartBytes& start, std::string_view magic,
                 const char* name) {
    // Nothing is named unless the magic matches, so a false answer leaves the container untouched.
    if (!startsWith(start.bytes, start.size, magic)) return false;
    nameContainer(reader, name, true);
    return true;
}

// Reads leading spaces, octal digits, then only NULs or spaces to the field's end: "00000001750"
// and a NUL give 1000. `good` is only ever cleared here, so the caller must start it as true and
// may collect several checks in it.
std::uint64_t parseOctal(const unsigned char* field, std::size_t width, bool& good) {
    std::uint64_t value = 0;
    std::size_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    bool digits = false;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (value >> 60) good = false;
        value = value * 8 + (field[i] - '0');
        digits = true;
    }
    for (; i < width; ++i) {
        if (field[i] != 0 && field[i] != ' ') good = false;
    }
    // A field that begins with NUL and has no digits counts as 0; one of spaces alone is refused.
    if (!digits && field[0] != 0) good = false;
    return value;
}

// A tar header's size field: octal, or base 256 (a first byte of 0x80).
std::uint64_t tarSize(const unsigned char* header, bool& good) {
    if (header[124] == 0x80) {
        std::uint64_t value = 0;
        for (int i = 1; i < 12; ++i) {
            // Tested before the shift: once the top byte is in use, 8 more bits would push it out
            // and leave a small, wrong size. Leading zero bytes in the 11-byte number do no harm.
            if (value >> 56) good = false;
            value = (value << 8) | header[124 + i];
        }
        return value;
    }
    return parseOctal(header + 124, 12, good);
}

// Compares the stored octal sum with one taken over all 512 bytes. The 8 bytes of the checksum
// field itself count as spaces, since the sum is made before it is filled in.
bool tarChecksumHolds(const unsigned char* header) {
    bool good = true;
    const std::uint64_t stored = parseOctal(header + 148, 8, good);
    std::uint64_t sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
    return good && stored == sum;
}

// Reads digits from the first byte on, then only spaces. Unlike parseOctal it takes no leading
// spaces and no empty field, and NUL is no filler. `good` is only cleared, so a failure the caller
// found earlier stays.
std::uint64_t decimalField(const unsigned char* field, std::size_t width, bool& good) {
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '9'; ++i) {
        if (value > (std::uint64_t{1} << 59)) good = false;
        value = value * 10 + (field[i] - '0');
    }
    if (i == 0) good = false;
    for (; i < width; ++i) {
        if (field[i] != ' ') good = false;
    }
    return value;
}

// Compares the end of the name by exact case, so "DATA.XZ" does not count. A member accepted here
// is reported as payload, also where checkCompressedMember knows no magic for its suffix, as with
// ".lz4".
bool endsWithCompressedName(std::string_view name) {
    for (std::string_view suffix : {".gz", ".xz", ".bz2", ".zst", ".lzma", ".lz4", ".zip"}) {
        if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
            return true;
        }
    }
    return false;
}

// A compressed member of an archive (a .deb's data.tar.xz) begins with its
// format's magic, and an xz member ends with its footer's: bytes encrypted in
// place over a member's end or start break them.
void checkCompressedMember(ContainerReader& reader, std::string_view name, std::uint64_t at,
                           std::uint64_t size) {
    std::string_view magic;
    // The length is given because this magic ends in a NUL, which a conversion from the bare
    // literal would drop. At 6 bytes it is the longest of the four and sets the size of `first`.
    if (name.ends_with(".xz"))
        magic = std::string_view(
            "\xFD"
            "7zXZ\0",
            6);
    if (name.ends_with(".gz")) magic = "\x1F\x8B\x08";
    if (name.ends_with(".zst")) magic = "\x28\xB5\x2F\xFD";
    if (name.ends_with(".bz2")) magic = "BZh";
    if (magic.empty() || size < magic.size()) return;
    unsigned char first[6];
    if (readBytes(reader, at, first, magic.size()) != ReadResult::DONE) return;
    if (std::memcmp(first, magic.data(), magic.size()) != 0) {
        noteProblem(reader, at, "a compressed member does not begin as its format does");
        return;
    }
    unsigned char last[2];
    // 32 bytes is the least an xz stream can have: a 12-byte header, an 8-byte index and a 12-byte
    // footer.
    if (!name.ends_with(".xz") || size < 32 ||
        readBytes(reader, at + size - 2, last, 2) != ReadResult::DONE) {
        return;
    }
    if (std::memcmp(last, "YZ", 2) != 0) {
        noteProblem(reader, at + size - 2, "a compressed member does not end as its format does");
    }
}

}  // namespace

// Steps over the optional header fields to the first deflate block, then hands that offset to
// checkGzipTrailer. Once the magic matches the answer is true, also when a problem is found: the
// file is still gzip, only a broken one.
bool recognizeGzip(ContainerReader& reader, const StartBytes& start) {
    if (!startsWith(start.bytes, start.size, "\x1F\x8B\x08")) return false;
    nameContainer(reader, "gzip", true);
    const unsigned char* bytes = start.bytes;
    const unsigned flags = start.size > 3 ? bytes[3] : 0;
    if (start.size < 10) {
        noteProblem(reader, 0, "the header is cut short");
        return true;
    }
    if (flags & 0xE0) {
        noteProblem(reader, 3, "a reserved flag is set");
        return true;
    }
    std::size_t at = 10;
    // The optional fields have a fixed order: extra data, name, comment, header CRC. `at` becomes
    // 0 when one cannot be followed, and the later steps then do nothing. With only the name
    // "a.txt" present, `at` goes from 10 to 16.
    if (flags & 0x04) at = at + 2 <= start.size ? at + 2 + le16(bytes + at) : 0;
    if (at && (flags & 0x08)) at = afterNulField(bytes, start.size, at);
    if (at && (flags & 0x10)) at = afterNulField(bytes, start.size, at);
    if (at && (flags & 0x02)) at += 2;
    if (at == 0 || at >= start.size) {
        // A header longer than the first bytes is left unchecked.
        reader.found->checkedWhole = false;
        return true;
    }
    // The first deflate block's type: 3 is reserved.
    if (((bytes[at] >> 1) & 3) == 3) {
        noteProblem(reader, at, "the first deflate block is of the reserved type");
        return true;
    }
    // Everything between the header and the 8-byte trailer is payload. The test keeps the
    // subtraction from wrapping when the file is shorter than that; checkGzipTrailer then notes
    // the problem.
    addPayload(reader, at, reader.length > at + 8 ? reader.length - 8 - at : 0);
    checkGzipTrailer(reader, at);
    return true;
}

bool recognizeBzip2(ContainerReader& reader, const StartBytes& start) {
    // The fourth byte is the block size digit, '1' to '9'. Testing it here keeps text that merely
    // begins with "BZh" from being named.
    if (start.size < 4 || !startsWith(start.bytes, start.size, "BZh") || start.bytes[3] < '1' ||
        start.bytes[3] > '9') {
        return false;
    }
    nameContainer(reader, "bzip2", true);
    if (start.size < 10) {
        noteProblem(reader, 4, "the stream ends before its first block");
        return true;
    }
    const bool block = std::memcmp(start.bytes + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0;
    // A stream of empty input has no block: the end-of-stream mark follows the 4-byte header at
    // once.
    const bool empty = std::memcmp(start.bytes + 4, "\x17\x72\x45\x38\x50\x90", 6) == 0;
    if (!block && !empty) {
        noteProblem(reader, 4, "no block or end of stream after the header");
        return true;
    }
    // 4 bytes of header, 6 of end mark and 4 of CRC make 14, the shortest stream. It also keeps
    // the read of the last 11 bytes inside the file.
    if (reader.length < 14) {
        noteProblem(reader, 4, "the stream ends before its trailer");
        return true;
    }
    unsigned char last[11];
    if (readBytes(reader, reader.length - 11, last, 11) != ReadResult::DONE) return true;
    if (!endsWithBzip2Trailer(last, 11)) {
        noteProblem(reader, reader.length - 10,
                    "the stream does not end with its end-of-stream mark");
        return true;
    }
    addPayload(reader, 4, reader.length - 4);
    reader.found->checkedWhole = true;
    return true;
}

// Works from both ends: the header's flags and CRC, then the footer, then the index the footer
// points back to, and last the blocks between, which checkXzBlocks compares with the index.
bool recognizeXz(ContainerReader& reader, const StartBytes& start) {
    if (!startsWith(start.bytes, start.size,
                    "\xFD"
                    "7zXZ\0"))
        return false;
    nameContainer(reader, "xz", true);
    if (start.size < 12 || reader.length < 32) {
        noteProblem(reader, 6, "the stream ends before its footer");
        return true;
    }
    if (start.bytes[6] != 0 || (start.bytes[7] & 0xF0) ||
        crc32Update(0, start.bytes + 6, 2) != le32(start.bytes + 8)) {
        noteProblem(reader, 6, "the stream flags or their CRC do not hold");
        return true;
    }
    // Stream padding (zeros, 4 at a time) may follow the footer.
    std::uint64_t end = reader.length;
    unsigned char footer[12];
    for (;;) {
        if (readBytes(reader, end - 12, footer, 12) != ReadResult::DONE) return true;
        // A real footer has "YZ" in its last 4 bytes, so zeros there are padding and the footer is
        // looked for 4 bytes earlier. The length limit keeps `end` at 40 or more after a step,
        // which leaves the read and the subtractions below in range.
        if (le32(footer + 8) != 0 || end < 44 || end % 4 != 0) break;
        end -= 4;
    }
    // The footer's CRC covers the 6 bytes after it, the index size and the flags; those flags must
    // also repeat the header's.
    if (std::memcmp(footer + 10, "YZ", 2) != 0 || crc32Update(0, footer + 4, 6) != le32(footer) ||
        std::memcmp(footer + 8, start.bytes + 6, 2) != 0) {
        noteProblem(reader, end - 12, "the stream footer does not hold");
        return true;
    }
    // The footer stores the index size in units of 4 bytes, less one: a stored 1 means 8 bytes.
    const std::uint64_t indexSize = (std::uint64_t{le32(footer + 4)} + 1) * 4;
    // The index must fit between the 12-byte header and the 12-byte footer, or the offset below
    // would wrap.
    if (indexSize > end - 12 - 12) {
        noteProblem(reader, end - 8, "the index is larger than the stream");
        return true;
    }
    const std::uint64_t index = end - 12 - indexSize;
    unsigned char indicator = 0;
    if (readBytes(reader, index, &indicator, 1) != ReadResult::DONE) return true;
    if (indicator != 0) {
        noteProblem(reader, index, "no index where the footer says");
        return true;
    }
    checkXzBlocks(reader, index, indexSize, start.bytes[7] & 0x0F);
    addPayload(reader, 12, index - 12);
    // The walk over the blocks may run out of budget without a problem; the stream then does not
    // count as checked whole.
    reader.found->checkedWhole = !reader.stopped;
    return true;
}

bool recognizeZstd(ContainerReader& reader, const StartBytes& start) {
    if (firstFrameMagic(start) != 0xFD2FB528u) return false;
    nameContainer(reader, "zstd", true);
    // The magic was found behind any skippable frames, but the walk starts again at offset 0, so
    // that those are checked too.
    reader.found->checkedWhole = walkFrames(reader, 0xFD2FB528u, walkZstdFrame);
    return true;
}

bool recognizeLz4(ContainerReader& reader, const StartBytes& start) {
    // The legacy format has its own magic and no frame descriptor, so it needs its own walk and is
    // tried first.
    if (startsWith(start.bytes, start.size, "\x02\x21\x4C\x18")) {
        nameContainer(reader, "lz4", true);
        reader.found->checkedWhole = walkLegacyLz4(reader);
        return true;
    }
    if (firstFrameMagic(start) != 0x184D2204u) return false;
    nameContainer(reader, "lz4", true);
    reader.found->checkedWhole = walkFrames(reader, 0x184D2204u, walkLz4Frame);
    return true;
}

bool recognize7z(ContainerReader& reader, const StartBytes& start) {
    if (!recognizeBy(reader, start, "7z\xBC\xAF\x27\x1C", "7z")) return false;
    if (start.size < 32) {
        noteProblem(reader, 0, "the start header is cut short");
        return true;
    }
    const unsigned char* header = start.bytes;
    // The CRC at offset 8 covers the 20 bytes from 12 on: the next header's offset, size and CRC.
    // Those fields are used only once it matches.
    if (header[6] != 0 || crc32Update(0, header + 12, 20) != le32(header + 8)) {
        noteProblem(reader, 8, "the start header's version or CRC does not hold");
        return true;
    }
    const std::uint64_t nextOffset = le64(header + 12), nextSize = le64(header + 20);
    // The offset is tested alone first, so that adding 32 to it cannot wrap.
    if (nextOffset > reader.length || !fitsIn(32 + nextOffset, nextSize, reader.length)) {
        noteProblem(reader, 12, "the next header lies past the end");
        return true;
    }
    addPayload(reader, 32, nextOffset);
    // An archive without a next header is an empty one, with nothing further to check.
    if (nextSize == 0) {
        reader.found->checkedWhole = true;
        return true;
    }
    // The next header is small and lies at the end: read it whole, check its
    // CRC, and look for the AES coder among its coders.
    constexpr std::size_t MOST_HEADER = 4096;
    unsigned char next[MOST_HEADER];
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(nextSize, MOST_HEADER));
    if (readBytes(reader, 32 + nextOffset, next, size) != ReadResult::DONE) return true;
    // The CRC is over the whole next header, so it can be compared only when all of it was read.
    // For a larger one, the first 4096 bytes still serve for the type byte and the search for the
    // AES coder.
    if (nextSize <= MOST_HEADER && crc32Update(0, next, size) != le32(header + 28)) {
        noteProblem(reader, 32 + nextOffset, "the next header's CRC does not match");
        return true;
    }
    if (next[0] != 0x01 && next[0] != 0x17) {
        noteProblem(reader, 32 + nextOffset,
                    "the next header is neither a header nor an encoded one");
        return true;
    }
    constexpr unsigned char AES[] = {0x06, 0xF1, 0x07, 0x01};
    reader.found->encrypted = std::search(next, next + size, AES, AES + 4) != next + size;
    // The packed streams are checked only from a complete header that shows no encryption.
    if (nextSize <= MOST_HEADER && !reader.found->encrypted) check7zPackedStreams(reader, next, size);
    reader.found->checkedWhole = nextSize <= MOST_HEADER && !reader.stopped;
    return true;
}

bool recognizeTar(ContainerReader& reader, const StartBytes& start) {
    // The magic of a tar lies at offset 257, so a whole 512-byte header must be in the head before
    // anything can be told.
    if (start.size < 512 || std::memcmp(start.bytes + 257, "ustar", 5) != 0) return false;
    nameContainer(reader, "tar", false);
    std::uint64_t at = 0;
    unsigned char header[512];
    while (at + 512 <= reader.length) {
        if (readBytes(reader, at, header, 512) != ReadResult::DONE) return true;
        // This comes before the checksum test because a zero block would fail it: its sum is 256,
        // from the 8 bytes counted as spaces, against a stored 0.
        if (!hasNonZero(header, 512)) {
            reader.found->checkedWhole = true;  // the end-of-archive block
            return true;
        }
        bool good = true;
        const std::uint64_t size = tarSize(header, good);
        if (!good || !tarChecksumHolds(header)) {
            noteProblem(reader, at, "a header's checksum or size does not hold");
            return true;
        }
        // Types whose size counts no data of their own.
        const bool hasData = header[156] != '1' && header[156] != '2' && header[156] != '3' &&
                             header[156] != '4' && header[156] != '5' && header[156] != '6';
        // Data fills whole blocks: 513 bytes take (513 + 511) / 512 * 512 = 1024.
        const std::uint64_t data = hasData ? (size + 511) / 512 * 512 : 0;
        if (!fitsIn(at + 512, data, reader.length)) {
            noteProblem(reader, at, "a member runs past the end");
            return true;
        }
        at += 512 + data;
    }
    if (at != reader.length) noteProblem(reader, at, "the archive ends inside a header");
    reader.found->checkedWhole = true;
    return true;
}

// Steps from one 60-byte member header to the next, and looks into members whose name ends as a
// compressed file's. The first member's name tells a .deb from a plain archive.
bool recognizeAr(ContainerReader& reader, const StartBytes& start) {
    if (!startsWith(start.bytes, start.size, "!<arch>\n")) return false;
    const bool deb = start.size >= 8 + 13 && std::memcmp(start.bytes + 8, "debian-binary", 13) == 0;
    nameContainer(reader, deb ? "deb" : "ar", deb);
    std::uint64_t at = 8;
    while (at < reader.length) {
        if (at % 2 == 1) ++at;  // members are aligned to 2 bytes
        // Checked again because the step to an even offset may reach the end, as after a last
        // member of odd size.
        if (at >= reader.length) break;
        unsigned char header[60];
        if (!readOrNote(reader, at, header, 60, "a member header runs past the end")) return true;
        bool good = header[58] == '`' && header[59] == '\n';
        const std::uint64_t size = decimalField(header + 48, 10, good);
        if (!good) {
            noteProblem(reader, at, "a member header does not hold");
            return true;
        }
        if (!fitsIn(at + 60, size, reader.length)) {
            noteProblem(reader, at, "a member runs past the end");
            return true;
        }
        const auto* name = reinterpret_cast<const char*>(header);
        std::string_view memberName(name, 16);
        // The name field is 16 bytes, filled with spaces, and some writers end the name with a
        // slash. Without the cut no suffix would match.
        memberName = memberName.substr(0, memberName.find_first_of(" /"));
        if (endsWithCompressedName(memberName)) {
            addPayload(reader, at + 60, size);
            checkCompressedMember(reader, memberName, at + 60, size);
            if (reader.found->hasProblem) return true;
        }
        at += 60 + size;
    }
    reader.found->checkedWhole = true;
    return true;
}

bool recognizeCab(ContainerReader& reader, const StartBytes& start) {
    // The length is given because the 4 NULs after "MSCF" are part of what must match.
    if (!startsWith(start.bytes, start.size, std::string_view("MSCF\0\0\0\0", 8))) return false;
    nameContainer(reader, "cab", false);
    if (start.size < 36) {
        noteProblem(reader, 0, "the header is cut short");
        return true;
    }
    const unsigned char* header = start.bytes;
    const std::uint64_t cabinetSize = le32(header + 8), filesOffset = le32(header + 16);
    if (header[25] != 1 || header[24] != 3) {
        noteProblem(reader, 24, "an unknown version");
        return true;
    }
    // The size must match exactly, so a cabinet with bytes added or cut off is a problem.
    if (cabinetSize != reader.length) {
        noteProblem(reader, 8, "the cabinet's size is not the file's");
        return true;
    }
    const unsigned folders = le16(header + 26), flags = le16(header + 30);
    if (filesOffset > reader.length || folders == 0) {
        noteProblem(reader, 16, "the file table lies past the end");
        return true;
    }
    std::uint64_t folder = 36;
    if (flags & 0x0004) {
        unsigned char reserve[4];
        if (!readOrNote(reader, 36, reserve, 4, "the reserve fields run past the end")) return true;
        // The reserve fields take 4 bytes at 36, and their first two give the length of a reserved
        // area before the folder entries: a length of 20 puts the first entry at 60.
        folder = 40 + le16(reserve);
    }
    for (unsigned index = 0; index < folders && index < 64; ++index) {
        unsigned char entry[8];
        if (!readOrNote(reader, folder, entry, 8, "a folder entry runs past the end")) return true;
        if (le32(entry) > reader.length) {
            noteProblem(reader, folder, "a folder's data lies past the end");
            return true;
        }
        // The low 4 bits give the folder's compression type, 0 meaning none. One compressed folder
        // is enough to mark the cabinet.
        if ((le16(entry + 6) & 0x0F) != 0) reader.found->compresses = true;
        folder += 8;  // per-folder reserve bytes are rare, and not walked
    }
    if (reader.found->compresses) addPayload(reader, filesOffset, reader.length - filesOffset);
    // Only the first 64 folders are looked at, which bounds the reads; with more, the cabinet does
    // not count as checked whole.
    reader.found->checkedWhole = folders <= 64;
    return true;
}
