// Images, sound and video, fonts: PNG, JPEG, GIF, RIFF (WebP, WAV, AVI), MP3,
// Ogg, FLAC, ISO media (MP4 and kin), woff and woff2.
#include <algorithm>

#include "density/container_read.h"

namespace {

// Letters only, as PNG requires of chunk types; RIFF and ISO media use isPrintableType instead,
// since their types may hold spaces or digits, as "VP8 " does.
bool isTypeLetters(const unsigned char* type) {
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = type[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

bool isPrintableType(const unsigned char* type) {
    for (int i = 0; i < 4; ++i) {
        if (type[i] < 0x20 || type[i] > 0x7E) return false;
    }
    return true;
}

// PNG: chunk after chunk to IEND, each CRC checked where its bytes are free.
void walkPngChunks(ContainerReader& reader) {
    // The walk starts after the 8-byte signature, which recognizePng has already matched.
    std::uint64_t at = 8;
    bool first = true;
    for (;;) {
        unsigned char header[8];
        if (!readOrNote(reader, at, header, 8, "a chunk header runs past the end")) return;
        const std::uint64_t size = be32(header);
        // A PNG length may not exceed 2^31 - 1, and the first chunk must be IHDR. The cap also
        // means a type field read from the wrong place is usually refused here, before its length
        // is used to jump.
        if (size > 0x7FFFFFFFu || !isTypeLetters(header + 4) ||
            (first && std::memcmp(header + 4, "IHDR", 4))) {
            noteProblem(reader, at, "a chunk's length or type does not hold");
            return;
        }
        first = false;
        // The 4 added to the size is the CRC that follows the data, so the later read of the CRC
        // field stays inside the file.
        if (!fitsIn(at + 8, size + 4, reader.length)) {
            noteProblem(reader, at, "a chunk runs past the end");
            return;
        }
        // A null here only skips the CRC check, and the walk goes on from header to header. The
        // span starts at the type field: 4 bytes of type, the data, then 4 of CRC.
        if (const unsigned char* chunk = freeBytes(reader, at + 4, size + 8)) {
            // PNG's CRC covers the type and the data but not the length, hence size + 4 bytes from
            // the type field.
            if (crc32Update(0, chunk, size + 4) != be32(chunk + size + 4)) {
                noteProblem(reader, at, "a chunk's CRC does not match");
                return;
            }
        }
        if (std::memcmp(header + 4, "IDAT", 4) == 0) addPayload(reader, at + 8, size);
        // 12 is length, type and CRC at 4 bytes each. An IHDR of 13 bytes at offset 8 therefore
        // leads to the next chunk at 33.
        at += 12 + size;
        if (std::memcmp(header + 4, "IEND", 4) == 0) break;
    }
    if (at != reader.length) noteProblem(reader, at, "bytes after the image's end");
    // Reached only through IEND; each earlier return leaves the flag as it was. Trailing bytes are
    // noted as a problem but do not keep the flag from being set.
    reader.found->checkedWhole = true;
}

// Entropy-coded JPEG data escapes every 0xFF: what follows one is 0x00, a
// restart marker, or a marker. Random bytes break this within a few hundred
// bytes, so it is checked over the free bytes of the scan.
// Entropy-coded JPEG data escapes every 0xFF: what follows one is 0x00, a
// restart marker, the end, or (between the scans of a progressive image) a
// table, a comment or the next scan's header, whose length leads to the next
// marker. Random bytes break this within a few hundred bytes, so it is checked
// over the free bytes of the scan.
// The longest segment of each kind that may lie between the scans of a
// progressive image (0: none may): Huffman and quantization tables, the
// arithmetic-coding and restart fields, and (within reason) comments and
// application data.
std::size_t mostSegmentBetweenScans(unsigned marker) {
    // Two length bytes, then up to four tables of 17 bytes (an identifier and 16 counts) plus at
    // most 256 symbols: 1094 bytes in all.
    if (marker == 0xC4) return 2 + 4 * (17 + 256);
    if (marker == 0xDB) return 2 + 4 * (1 + 128);
    if (marker == 0xCC) return 2 + 2 * 32;
    if (marker == 0xDC || marker == 0xDD) return 4;
    if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE) return 4096;
    // With a limit of 0, badJpegEscape refuses the marker whatever its length says.
    return 0;
}

std::int64_t badJpegEscape(const unsigned char* bytes, std::size_t size) {
    for (std::size_t at = 0; at + 1 < size; ++at) {
        if (bytes[at] != 0xFF) continue;
        const unsigned next = bytes[at + 1];
        // A second 0xFF is fill. Stepping by one byte lets that 0xFF be tested as the start of the
        // next pair, so FF FF D9 is still seen as the end marker.
        if (next == 0x00 || next == 0xFF || (next >= 0xD0 && next <= 0xD7)) continue;
        if (next == 0xD9) return -1;  // the end of the image: what follows is not coded data
        // Fewer than five bytes are at hand from the marker on, so neither its length nor a scan's
        // component count can be read; the rest is left unjudged.
        if (at + 4 >= size) return -1;
        const std::size_t length = be16(bytes + at + 2);
        // A scan header's length counts itself (2), the component count (1), two bytes for each
        // component and three closing bytes: 8 for one component, 12 for three. Coded data follows
        // it, so no 0xFF is demanded after it as it is after the other segments.
        if (next == 0xDA) {
            const unsigned components = bytes[at + 4];
            if (components < 1 || components > 4 || length != 6 + 2 * components) {
                return static_cast<std::int64_t>(at);
            }
        } else if (length < 4 || length > mostSegmentBetweenScans(next)) {
            return static_cast<std::int64_t>(at);
        } else if (at + 2 + length >= size) {
            return -1;  // a segment that runs past the bytes at hand: not judged
        } else if (bytes[at + 2 + length] != 0xFF) {
            return static_cast<std::int64_t>(at);
        }
        // Together with the loop's own step this lands on the byte after the segment. A marker at
        // 100 with length 20 sets `at` to 121, and the increment makes it 122, which is 100 + 2 +
        // 20.
        at += 1 + length;
    }
    return -1;
}

// Tests the scan in up to two pieces, the part inside the head buffer and the part inside the tail
// buffer. Bytes between the two are not looked at, and a problem in the head ends the check before
// the tail.
void checkJpegScanBytes(ContainerReader& reader, std::uint64_t scanStart, std::uint64_t scanEnd) {
    const ContainerBytes& bytes = *reader.bytes;
    auto checkFree = [&](std::uint64_t from, std::uint64_t to, const unsigned char* base,
                         std::uint64_t baseOffset) {
        // Covers a scan that starts beyond the head buffer, where the subtraction below would
        // otherwise wrap round.
        if (from >= to) return false;
        const std::int64_t bad =
            badJpegEscape(base + (from - baseOffset), static_cast<std::size_t>(to - from));
        if (bad < 0) return false;
        noteProblem(reader, from + static_cast<std::uint64_t>(bad),
                    "a byte after 0xFF that the coded data cannot hold");
        return true;
    };
    if (checkFree(scanStart, std::min<std::uint64_t>(scanEnd, bytes.headLength), bytes.head, 0))
        return;
    const std::uint64_t tailStart = reader.length - bytes.tailLength;
    if (bytes.tailLength > 0) {
        // Head and tail may overlap, so the second piece starts where the head stopped. With a
        // length of 1000, a head of 600 and a tail of 500, the tail begins at 500 but is tested
        // from 600.
        checkFree(std::max(scanStart, std::max<std::uint64_t>(tailStart, bytes.headLength)),
                  scanEnd, bytes.tail, tailStart);
    }
}

// An MPEG audio frame header's length; 0 when the four bytes are no header.
std::uint32_t mpegFrameLength(const unsigned char* h) {
    // The sync is eleven set bits: all of the first byte and the top three of the second.
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
    const unsigned version = (h[1] >> 3) & 3, layer = (h[1] >> 1) & 3;
    const unsigned bitrateIndex = h[2] >> 4, rateIndex = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
    // These are the reserved version, layer and rate values, the bad bitrate index 15, and index
    // 0, which gives no bitrate to compute a length from. Refusing them also keeps the table
    // lookups below in range and the rate above zero.
    if (version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return 0;
    static constexpr unsigned RATES[3] = {44100, 48000, 32000};
    static constexpr unsigned short BITRATES[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    const bool mpeg1 = version == 3;
    const unsigned layerIndex = 3 - layer;  // 0: layer I
    // MPEG-2 halves the MPEG-1 rates and MPEG-2.5 quarters them: 44100 becomes 22050, then 11025.
    const unsigned rate = RATES[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const unsigned bitrate = BITRATES[mpeg1 ? 0 : 1][layerIndex][bitrateIndex] * 1000u;
    if (layerIndex == 0) return (12 * bitrate / rate + padding) * 4;
    // Layer III frames outside MPEG-1 hold 576 samples instead of 1152, which halves the factor.
    // For FF FB 90 00 (MPEG-1 layer III, 128 kbit/s, 44100 Hz) the result is 144 * 128000 / 44100
    // = 417 bytes, the fraction dropped.
    const unsigned perSample = layerIndex == 2 && !mpeg1 ? 72 : 144;
    return perSample * bitrate / rate + padding;
}

// Each byte carries seven bits, so 00 00 02 01 gives 2 * 128 + 1 = 257. The top bits are not
// masked off: the caller must have refused bytes of 0x80 and above first.
std::uint64_t syncsafe(const unsigned char* p) {
    return (std::uint64_t{p[0]} << 21) | (p[1] << 14) | (p[2] << 7) | p[3];
}

// Ogg: page after page, each CRC checked where its bytes are free.
void walkOggPages(ContainerReader& reader) {
    std::uint64_t at = 0;
    while (at < reader.length) {
        unsigned char header[27 + 255];
        if (!readOrNote(reader, at, header, 27, "a page header runs past the end")) return;
        // The stream version must be 0, and only the low three flag bits (continued, first and
        // last page) are defined.
        if (std::memcmp(header, "OggS", 4) != 0 || header[4] != 0 || (header[5] & 0xF8)) {
            noteProblem(reader, at, "no page where one should be");
            return;
        }
        // One byte, so at most 255 entries, which is what the header buffer has room for after its
        // 27 fixed bytes.
        const unsigned segments = header[26];
        if (!readOrNote(reader, at + 27, header + 27, segments,
                        "a page's segment table runs past the end"))
            return;
        // The body's length is stored nowhere directly; it is the sum of the segment table.
        // Entries 255, 255 and 10 make a body of 520 bytes and a page of 27 + 3 + 520 = 550.
        std::uint64_t body = 0;
        for (unsigned i = 0; i < segments; ++i) body += header[27 + i];
        const std::uint64_t size = 27 + segments + body;
        if (!fitsIn(at, size, reader.length)) {
            noteProblem(reader, at, "a page runs past the end");
            return;
        }
        if (const unsigned char* page = freeBytes(reader, at, size)) {
            // The CRC is taken with its own field as zeros.
            const unsigned char zeros[4] = {0, 0, 0, 0};
            // The CRC field lies at bytes 22 to 25, so the page is fed in three parts: the 22
            // bytes before it, four zeros in its place, and the rest from 26.
            std::uint32_t crc = oggCrc(0, page, 22);
            crc = oggCrc(crc, zeros, 4);
            crc = oggCrc(crc, page + 26, static_cast<std::size_t>(size - 26));
            if (crc != le32(page + 22)) {
                noteProblem(reader, at, "a page's CRC does not match");
                return;
            }
        }
        addPayload(reader, at + 27 + segments, body);
        at += size;
    }
    reader.found->checkedWhole = true;
}

}  // namespace

namespace {

// JPEG: the segments before the first scan, walked marker by marker.
void walkJpegSegments(ContainerReader& reader) {
    std::uint64_t at = 2;
    // The limit bounds the reads on a long run of small segments. Fill bytes count towards it too,
    // and reaching it ends the walk without a problem and without checkedWhole.
    for (int segments = 0; segments < 4096; ++segments) {
        unsigned char marker[4];
        if (!readOrNote(reader, at, marker, 4, "a segment runs past the end")) return;
        if (marker[0] != 0xFF) {
            noteProblem(reader, at, "no marker where one should be");
            return;
        }
        if (marker[1] == 0xFF) {  // fill
            ++at;
            continue;
        }
        const unsigned size = be16(marker + 2);
        // 0x00 is an escape, and the image start, image end and restart markers carry no length,
        // so none of them can head a segment here. A length counts its own two bytes, hence the
        // minimum of 2.
        if (marker[1] == 0x00 || marker[1] == 0xD8 || marker[1] == 0xD9 ||
            (marker[1] >= 0xD0 && marker[1] <= 0xD7) || size < 2 ||
            !fitsIn(at + 2, size, reader.length)) {
            noteProblem(reader, at, "a segment's marker or length does not hold");
            return;
        }
        // For a scan header this leaves `at` on the first byte of coded data.
        at += 2 + size;
        if (marker[1] != 0xDA) continue;
        unsigned char end[2];
        // The length is compared first so that the offset of the last two bytes cannot fall before
        // the scan. Only a file too short for them is noted; a read that fails for another reason
        // just ends the walk.
        if (reader.length < at + 2 ||
            readBytes(reader, reader.length - 2, end, 2) != ReadResult::DONE) {
            if (reader.length < at + 2)
                noteProblem(reader, at, "the image ends inside its first scan");
            return;
        }
        // Everything from the first scan to the last two bytes counts as payload, including the
        // tables and headers between later scans.
        addPayload(reader, at, reader.length - 2 - at);
        checkJpegScanBytes(reader, at, reader.length);
        if (end[0] != 0xFF || end[1] != 0xD9) {
            noteProblem(reader, reader.length - 2, "the image does not end with its end marker");
        }
        reader.found->checkedWhole = true;
        return;
    }
}

// GIF sub-blocks from `at`; answers the offset after the terminator, 0 on a
// problem or a stopped read.
std::uint64_t skipSubBlocks(ContainerReader& reader, std::uint64_t at) {
    for (;;) {
        unsigned char size = 0;
        if (!readOrNote(reader, at, &size, 1, "a data sub-block runs past the end")) return 0;
        // A success is always at least `at` + 1, so it can never be mistaken for the 0 that stands
        // for failure.
        if (size == 0) return at + 1;
        if (!fitsIn(at + 1, size, reader.length)) {
            noteProblem(reader, at, "a data sub-block runs past the end");
            return 0;
        }
        at += 1 + size;
    }
}

void walkGifBlocks(ContainerReader& reader, std::uint64_t at) {
    for (;;) {
        unsigned char block[10];
        if (!readOrNote(reader, at, block, 1, "the image ends before its trailer")) return;
        if (block[0] == 0x3B) {
            // The trailer is a single byte and must be the last one in the file.
            if (at + 1 != reader.length)
                noteProblem(reader, at + 1, "bytes after the image's trailer");
            reader.found->checkedWhole = true;
            return;
        }
        if (block[0] == 0x21) {
            // Two bytes are stepped over, the 0x21 and the label; the rest of an extension is a
            // chain of sub-blocks whatever the label. A failure comes back as 0 and is caught at
            // the foot of the loop.
            at = skipSubBlocks(reader, at + 2);
        } else if (block[0] == 0x2C) {
            if (!readOrNote(reader, at, block, 10, "an image descriptor runs past the end")) return;
            // Steps over the 10-byte descriptor and its local colour table, if bit 7 announces
            // one. The low three bits n stand for 2^(n+1) colours of 3 bytes: n = 7 gives 3 << 8 =
            // 768 bytes.
            at += 10 + ((block[9] & 0x80) ? 3u << ((block[9] & 7) + 1) : 0);
            unsigned char codeSize = 0;
            if (!readOrNote(reader, at, &codeSize, 1, "an image runs past the end")) return;
            if (codeSize < 1 || codeSize > 12) {
                noteProblem(reader, at, "an image's code size does not hold");
                return;
            }
            // The payload runs from the first sub-block's length byte through the terminator, so
            // it includes the length bytes as well as the coded data.
            const std::uint64_t data = at + 1;
            at = skipSubBlocks(reader, data);
            if (at != 0) addPayload(reader, data, at - data);
        } else {
            noteProblem(reader, at, "no block where one should be");
            return;
        }
        if (at == 0) return;
    }
}

void walkRiffChunks(ContainerReader& reader, std::uint64_t end, bool webp) {
    std::uint64_t at = 12;
    while (at + 8 <= end) {
        unsigned char header[12];
        if (!readOrNote(reader, at, header, 8, "a chunk header runs past the end")) return;
        const std::uint64_t size = le32(header + 4);
        // The bound is the end of the RIFF chunk, not of the file, so a chunk may not reach into
        // bytes that trail the RIFF chunk.
        if (!isPrintableType(header) || !fitsIn(at + 8, size, end)) {
            noteProblem(reader, at, "a chunk's type or size does not hold");
            return;
        }
        // Chunks are not descended into: a LIST counts whole as payload. Other chunks, such as a
        // WAV file's "data", are stepped over without adding any.
        const bool coded =
            std::memcmp(header, "VP8 ", 4) == 0 || std::memcmp(header, "VP8L", 4) == 0 ||
            std::memcmp(header, "ALPH", 4) == 0 || std::memcmp(header, "LIST", 4) == 0;
        // Comparing three letters accepts "VP8 ", "VP8L" and "VP8X" alike as the first chunk.
        if (webp && at == 12 && std::memcmp(header, "VP8", 3) != 0) {
            noteProblem(reader, at, "the image holds no VP8 chunk first");
            return;
        }
        if (coded) addPayload(reader, at + 8, size);
        // Chunks are padded to an even length, and the pad byte is not in the size: a size of 5
        // advances by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    // If the last chunk is odd and its pad byte is not counted in the RIFF size, `at` ends one
    // past `end`, which passes. One to seven bytes left over are noted.
    if (at < end) noteProblem(reader, at, "the RIFF chunk ends inside a chunk header");
    reader.found->checkedWhole = true;
}

// MPEG audio frames from `at`, as far as the budget goes; ID3v1 or APE tags
// may end the file.
void walkMpegFrames(ContainerReader& reader, std::uint64_t at) {
    const std::uint64_t first = at;
    while (at < reader.length) {
        unsigned char header[8];
        // Near the end fewer than four bytes may remain, and asking for four would read past the
        // file.
        const std::size_t got =
            static_cast<std::size_t>(std::min<std::uint64_t>(4, reader.length - at));
        if (readBytes(reader, at, header, got) != ReadResult::DONE) break;
        if (got >= 3 && (std::memcmp(header, "TAG", 3) == 0 || std::memcmp(header, "APE", 3) == 0 ||
                         std::memcmp(header, "LYR", 3) == 0)) {
            break;
        }
        // One to three leftover bytes that open no tag cannot be a header; they are treated like a
        // bad one. A zero size must also stop the loop, or it would never advance.
        const std::uint32_t size = got == 4 ? mpegFrameLength(header) : 0;
        if (size == 0) {
            noteProblem(reader, at, "no frame header where one should be");
            break;
        }
        if (at + size > reader.length) {
            // The last frame may be cut short by the encoder's final flush.
            at = reader.length;
            break;
        }
        at += size;
    }
    // The payload is what the walk covered, from the first frame to where it stopped, so a closing
    // tag is left out and a stopped read still leaves the frames passed so far.
    addPayload(reader, first, at - first);
    reader.found->checkedWhole = !reader.stopped;
}

std::uint8_t crc8(const unsigned char* bytes, std::size_t size) {
    unsigned crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80 ? ((crc << 1) ^ 0x07) & 0xFF : crc << 1;
    }
    return static_cast<std::uint8_t>(crc);
}

// Taken a byte at a time, so checkFlacFrames can keep a running value and test it at every
// position without summing a frame again.
std::uint16_t crc16Step(std::uint16_t crc, unsigned char byte) {
    crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
    for (int bit = 0; bit < 8; ++bit) {
        crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    return crc;
}

// Whether a FLAC frame header begins at `bytes` (its fields and its CRC-8).
bool isFlacFrameHeader(const unsigned char* bytes, std::size_t size) {
    // Six bytes is the shortest header: four fixed, one for the number and the CRC-8. It also
    // makes the reads of bytes 0 to 4 below stay in bounds.
    if (size < 6 || bytes[0] != 0xFF || (bytes[1] & 0xFE) != 0xF8) return false;
    const unsigned blockCode = bytes[2] >> 4, rateCode = bytes[2] & 15;
    if (blockCode == 0 || rateCode == 15 || (bytes[3] >> 4) >= 11 || ((bytes[3] >> 1) & 7) == 3 ||
        (bytes[3] & 1)) {
        return false;
    }
    // The frame or sample number, coded as UTF-8 is (up to 7 bytes).
    std::size_t at = 4;
    // The count of leading one bits tells how long the number is: 0x41 has none and stands alone,
    // 0xE2 has three and is followed by two bytes of the form 10xxxxxx. A single leading one marks
    // such a following byte, which cannot begin a number.
    unsigned extra = 0;
    while (extra < 7 && (bytes[at] & (0x80 >> extra))) ++extra;
    if (extra == 1 || extra == 7 + 1) return false;
    const std::size_t numberBytes = extra == 0 ? 1 : extra;
    for (std::size_t i = 1; i < numberBytes; ++i) {
        if (at + i >= size || (bytes[at + i] & 0xC0) != 0x80) return false;
    }
    at += numberBytes;
    // Some codes put the block size or the sample rate after the number, in one or two bytes. With
    // a one-byte number, block code 7 and rate code 12, the CRC-8 is at 4 + 1 + 2 + 1 = 8.
    at += blockCode == 6 ? 1 : blockCode == 7 ? 2 : 0;
    at += rateCode == 12 ? 1 : (rateCode == 13 || rateCode == 14) ? 2 : 0;
    return at < size && crc8(bytes, at) == bytes[at];
}

// FLAC frames over the free bytes from `at`: each frame runs to the next frame
// header at which its CRC-16 (which ends it) holds, no longer than the
// stream's largest frame. A frame of random bytes finds no such end.
void checkFlacFrames(ContainerReader& reader, std::uint64_t at, std::uint64_t mostFrame) {
    // Only the head buffer is used, so a long file is checked as far as that reaches and a frame
    // cut off by its end is not judged.
    const std::uint64_t freeEnd = std::min<std::uint64_t>(reader.bytes->headLength, reader.length);
    // Without a known largest frame there is no length at which a missing end becomes a problem.
    if (mostFrame == 0 || at >= freeEnd) return;
    const unsigned char* bytes = reader.bytes->head;
    std::uint64_t frame = at;
    std::uint16_t crc = 0;
    for (std::uint64_t next = frame; next < freeEnd; ++next) {
        const bool ends = next == reader.length - 1;
        // A CRC-16 run over data and then over that data's own stored CRC comes to 0, so a frame
        // may end wherever the running value is 0. That alone happens by chance about once in
        // 65536 positions, and a sync pattern can occur inside audio, so both the zero and a valid
        // header are asked for.
        if (next > frame + 2 && crc == 0 &&
            isFlacFrameHeader(bytes + next, static_cast<std::size_t>(freeEnd - next))) {
            frame = next;
        } else if (next - frame > mostFrame) {
            noteProblem(reader, frame, "a frame's CRC does not match");
            return;
        }
        // At a frame's first byte the sum starts afresh; elsewhere it carries on. The tests above
        // therefore see the sum of the bytes before `next`, without the byte at `next`.
        crc = crc16Step(next == frame ? 0 : crc, bytes[next]);
        // The last frame has no header after it to mark its end, so its sum must be 0 after the
        // file's final byte. This happens only when the head buffer reaches that byte.
        if (ends && crc != 0) noteProblem(reader, frame, "the last frame's CRC does not match");
    }
}

void walkFlac(ContainerReader& reader, std::uint64_t at) {
    nameContainer(reader, "flac", true);
    // Steps over "fLaC", which is not always at offset 0: recognizeMp3 calls this with the offset
    // after an ID3 tag.
    at += 4;
    std::uint64_t mostFrame = 0;
    for (bool first = true;; first = false) {
        unsigned char header[4 + 10];
        if (!readOrNote(reader, at, header, 4, "a metadata block runs past the end")) return;
        const unsigned type = header[0] & 0x7F;
        const std::uint64_t size = (std::uint64_t{header[1]} << 16) | (header[2] << 8) | header[3];
        // The first block must be the stream information, type 0 and 34 bytes long; type 127 is
        // invalid. The high bit, masked off the type, marks the last metadata block.
        if (type == 127 || (first && (type != 0 || size != 34)) ||
            !fitsIn(at + 4, size, reader.length)) {
            noteProblem(reader, at, "a metadata block's type or length does not hold");
            return;
        }
        // The stream information's largest frame (0: not known).
        if (first && readBytes(reader, at + 4, header + 4, 10) == ReadResult::DONE) {
            // The block opens with two 2-byte block sizes and the 3-byte smallest frame, so the
            // largest frame is at its bytes 7 to 9, which are 11 to 13 here. If the read fails,
            // mostFrame stays 0 and the frames go unchecked.
            mostFrame = (std::uint64_t{header[11]} << 16) | (header[12] << 8) | header[13];
        }
        at += 4 + size;
        if (header[0] & 0x80) break;
    }
    if (at == reader.length) return;  // no audio
    unsigned char sync[2];
    if (!readOrNote(reader, at, sync, 2, "the first frame runs past the end")) return;
    if (sync[0] != 0xFF || (sync[1] & 0xFE) != 0xF8) {
        noteProblem(reader, at, "no frame after the metadata");
        return;
    }
    addPayload(reader, at, reader.length - at);
    checkFlacFrames(reader, at, mostFrame);
}

const char* isoMediaName(const unsigned char* brand) {
    // The brand has no terminating zero, so its length is given. Short brands are padded with
    // spaces, which is why the names compared below contain them.
    const std::string_view major(reinterpret_cast<const char*>(brand), 4);
    if (major == "qt  ") return "mov";
    if (major == "M4A " || major == "M4B ") return "m4a";
    if (major == "heic" || major == "heix" || major == "mif1" || major == "msf1") return "heif";
    if (major == "avif" || major == "avis") return "avif";
    if (major.starts_with("3g")) return "3gp";
    return "mp4";
}

bool isTopLevelBox(const unsigned char* type) {
    for (std::string_view box : {"ftyp", "styp", "moov", "mdat", "free", "skip", "wide", "pnot"}) {
        if (std::memcmp(type, box.data(), 4) == 0) return true;
    }
    return false;
}

void walkBoxes(ContainerReader& reader) {
    std::uint64_t at = 0;
    for (std::uint64_t boxes = 0; at < reader.length; ++boxes) {
        unsigned char header[16];
        if (!readOrNote(reader, at, header, 8, "a box header runs past the end")) return;
        std::uint64_t size = be32(header), headerSize = 8;
        // A 32-bit size of 1 means that the real size follows the type as 64 bits, making the
        // header 16 bytes. A size of 0 means that the box runs to the end of the file.
        if (size == 1) {
            if (!readOrNote(reader, at, header, 16, "a box header runs past the end")) return;
            size = be64(header + 8);
            headerSize = 16;
        } else if (size == 0) {
            size = reader.length - at;
        }
        // A size smaller than its own header would wrap the payload length below, and a 64-bit
        // size of 0 would keep the loop in place.
        if (!isPrintableType(header + 4) || size < headerSize || !fitsIn(at, size, reader.length)) {
            noteProblem(reader, at, "a box's size or type does not hold");
            return;
        }
        if (std::memcmp(header + 4, "mdat", 4) == 0)
            addPayload(reader, at + headerSize, size - headerSize);
        at += size;
    }
    reader.found->checkedWhole = true;
}

// woff2's variable-length integers: at most 5 bytes, no leading zero digit.
bool readBase128(const unsigned char* bytes, std::size_t size, std::size_t& at,
                 std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 5; ++i) {
        if (at >= size) return false;
        const unsigned char byte = bytes[at++];
        // The top seven bits must be clear before the shift by 7, or a fifth byte could push bits
        // out of the 32. As an example, 0x81 0x00 reads as 1 * 128 + 0 = 128.
        if ((i == 0 && byte == 0x80) || (value & 0xFE000000u)) return false;
        value = (value << 7) | (byte & 0x7F);
        if (!(byte & 0x80)) return true;
    }
    return false;
}

// The end of woff2's table directory; 0 when it does not hold.
std::size_t woff2DirectoryEnd(const unsigned char* bytes, std::size_t size, unsigned tables) {
    // The directory follows the 48-byte header. As `at` only grows from here, a good result is
    // never the 0 that means failure.
    std::size_t at = 48;
    for (unsigned table = 0; table < tables; ++table) {
        if (at >= size) return 0;
        const unsigned flags = bytes[at++];
        std::string_view tag;
        // The low six bits are an index into woff2's list of known tables; 63 says that the
        // table's four-letter tag is written out next.
        if ((flags & 63) == 63) {
            if (at + 4 > size) return 0;
            tag = std::string_view(reinterpret_cast<const char*>(bytes + at), 4);
            at += 4;
        }
        const unsigned known = flags & 63, version = flags >> 6;
        std::uint32_t length = 0;
        if (!readBase128(bytes, size, at, length)) return 0;
        // glyf (10) and loca (11) are transformed at version 0, the rest at any other.
        const bool transformed = (known == 10 || known == 11) ? version == 0 : version != 0;
        // A transformed table carries a second length. Flags 0x0A (table 10, version 0) have two
        // numbers after them, 0xCA (table 10, version 3) only one. Reading one too few or too many
        // would put each later entry out of step.
        if (transformed && !readBase128(bytes, size, at, length)) return 0;
    }
    return at;
}

// Called once the signature has matched, so it answers true even on a bad header: the format is
// settled, and what does not hold is noted on the reader.
bool recognizeWoff1(ContainerReader& reader, const StartBytes& start) {
    nameContainer(reader, "woff", false);
    if (start.size < 44) {
        noteProblem(reader, 0, "the header is cut short");
        return true;
    }
    const unsigned char* header = start.bytes;
    if (be32(header + 8) != reader.length || be16(header + 14) != 0) {
        noteProblem(reader, 8, "the header's length or reserved field does not hold");
        return true;
    }
    const unsigned tables = be16(header + 12);
    for (unsigned table = 0; table < tables; ++table) {
        unsigned char entry[20];
        // Entries of 20 bytes follow the 44-byte header: tag, offset, stored length, original
        // length and checksum. The checksum is not compared.
        if (!readOrNote(reader, 44 + 20 * std::uint64_t{table}, entry, 20,
                        "the table directory runs past the end"))
            return true;
        const std::uint64_t offset = be32(entry + 4), stored = be32(entry + 8),
                            original = be32(entry + 12);
        if (offset % 4 != 0 || stored > original || !fitsIn(offset, stored, reader.length)) {
            noteProblem(reader, 44 + 20 * std::uint64_t{table},
                        "a table's offset or lengths do not hold");
            return true;
        }
        // A table is compressed only if it is stored in fewer bytes than its original. Equal
        // lengths mean it is stored as it is, so a font made up of such tables gets no payload and
        // does not have `compresses` set here.
        if (stored < original) {
            reader.found->compresses = true;
            addPayload(reader, offset, stored);
        }
    }
    reader.found->checkedWhole = true;
    return true;
}

bool recognizeWoff2(ContainerReader& reader, const StartBytes& start) {
    nameContainer(reader, "woff2", true);
    if (start.size < 48) {
        noteProblem(reader, 0, "the header is cut short");
        return true;
    }
    const unsigned char* header = start.bytes;
    const std::uint64_t compressed = be32(header + 20);
    // The compressed size is only compared with the whole file here; whether it fits after the
    // directory can be told only once the directory's end is known.
    if (be32(header + 8) != reader.length || be16(header + 14) != 0 || compressed > reader.length) {
        noteProblem(reader, 8, "the header's lengths or reserved field do not hold");
        return true;
    }
    const std::size_t end = woff2DirectoryEnd(start.bytes, start.size, be16(header + 12));
    if (end == 0) {
        // A directory longer than the first bytes is left unchecked.
        if (start.size < reader.length) return true;
        noteProblem(reader, 48, "the table directory does not hold");
        return true;
    }
    // A font collection's header follows the directory; the data comes after.
    const bool collection = std::memcmp(header + 4, "ttcf", 4) == 0;
    if (!collection && !fitsIn(end, compressed, reader.length)) {
        noteProblem(reader, 20, "the compressed data runs past the end");
        return true;
    }
    addPayload(reader, end, compressed);
    reader.found->checkedWhole = !collection;
    return true;
}

}  // namespace

// Here, as in the other recognizers, false means that the bytes are not this format. Once the
// signature matches the answer is true, even if the walk then notes problems.
bool recognizePng(ContainerReader& reader, const StartBytes& start) {
    if (!startsWith(start.bytes, start.size, "\x89PNG\r\n\x1A\n")) return false;
    nameContainer(reader, "png", true);
    walkPngChunks(reader);
    return true;
}

bool recognizeJpeg(ContainerReader& reader, const StartBytes& start) {
    if (!startsWith(start.bytes, start.size, "\xFF\xD8\xFF")) return false;
    nameContainer(reader, "jpeg", true);
    walkJpegSegments(reader);
    return true;
}

bool recognizeGif(ContainerReader& reader, const StartBytes& start) {
    if (!startsWith(start.bytes, start.size, "GIF87a") &&
        !startsWith(start.bytes, start.size, "GIF89a"))
        return false;
    nameContainer(reader, "gif", true);
    if (start.size < 13) {
        noteProblem(reader, 6, "the screen descriptor is cut short");
        return true;
    }
    const unsigned flags = start.bytes[10];
    // The blocks begin after the 6-byte signature, the 7-byte screen descriptor and the global
    // colour table, if bit 7 announces one. Flags of 0xF7 give 13 + 768 = 781.
    walkGifBlocks(reader, 13 + ((flags & 0x80) ? 3u << ((flags & 7) + 1) : 0));
    return true;
}

bool recognizeRiff(ContainerReader& reader, const StartBytes& start) {
    if (!startsWith(start.bytes, start.size, "RIFF") || start.size < 12) return false;
    const std::string_view form(reinterpret_cast<const char*>(start.bytes + 8), 4);
    const bool webp = form == "WEBP";
    nameContainer(reader,
                  webp             ? "webp"
                  : form == "WAVE" ? "wav"
                  : form == "AVI " ? "avi"
                                   : "riff",
                  webp || form == "AVI ");
    // The size field leaves out the 8 bytes of "RIFF" and the field itself. The sum is taken in 64
    // bits so that a size near 2^32 does not wrap.
    const std::uint64_t end = std::uint64_t{le32(start.bytes + 4)} + 8;
    if (end > reader.length) {
        noteProblem(reader, 4, "the file ends before the RIFF chunk does");
        return true;
    }
    // An odd end may be followed by one pad byte: with an end of 101, a file of 102 bytes passes
    // and one of 103 is noted.
    if (end + (end & 1) < reader.length) noteProblem(reader, end, "bytes after the RIFF chunk");
    walkRiffChunks(reader, end, webp);
    return true;
}

bool recognizeMp3(ContainerReader& reader, const StartBytes& start) {
    std::uint64_t audio = 0;
    if (startsWith(start.bytes, start.size, "ID3") && start.size >= 10) {
        const unsigned char* tag = start.bytes;
        // An ID3 version byte is never 0xFF, and the four size bytes keep their top bit clear.
        // This is also what makes the call to syncsafe below correct.
        if (tag[3] == 0xFF || tag[4] == 0xFF || (tag[6] | tag[7] | tag[8] | tag[9]) & 0x80)
            return false;
        // The tag's size leaves out its 10-byte header and the 10-byte footer that flag 0x10
        // announces. A size of 257 puts the audio at 267, or at 277 with a footer.
        audio = 10 + syncsafe(tag + 6) + ((tag[5] & 0x10) ? 10 : 0);
        unsigned char next[4];
        // FLAC files can carry an ID3 tag in front, so this must be settled before the container
        // is named mp3. A failed read falls through to mp3.
        if (readBytes(reader, audio, next, 4) == ReadResult::DONE &&
            std::memcmp(next, "fLaC", 4) == 0) {
            walkFlac(reader, audio);
            return true;
        }
        nameContainer(reader, "mp3", true);
        if (audio >= reader.length) {
            noteProblem(reader, 6, "the tag runs past the end");
            return true;
        }
    } else {
        // Without a tag the first two frames must follow each other.
        if (start.size < 4) return false;
        const std::uint32_t size = mpegFrameLength(start.bytes);
        // A lone sync pattern is weak evidence. A second header must follow where the first frame
        // ends, or, if that place lies beyond the start bytes, the file must be exactly one frame
        // long.
        if (size == 0 || (size + 4 <= start.size && mpegFrameLength(start.bytes + size) == 0) ||
            (size + 4 > start.size && size != reader.length)) {
            return false;
        }
        nameContainer(reader, "mp3", true);
    }
    walkMpegFrames(reader, audio);
    return true;
}

bool recognizeOgg(ContainerReader& reader, const StartBytes& start) {
    if (!startsWith(start.bytes, start.size, "OggS")) return false;
    nameContainer(reader, "ogg", true);
    walkOggPages(reader);
    return true;
}

bool recognizeFlac(ContainerReader& reader, const StartBytes& start) {
    if (!startsWith(start.bytes, start.size, "fLaC")) return false;
    walkFlac(reader, 0);
    return true;
}

bool recognizeIsoMedia(ContainerReader& reader, const StartBytes& start) {
    // The first box must be one of the known types with a usable size. A size of 0 is refused here
    // though walkBoxes accepts it later on, since a first box that runs to the end would leave
    // nothing further to check.
    if (start.size < 16 || !isTopLevelBox(start.bytes + 4) || be32(start.bytes) == 0 ||
        (be32(start.bytes) != 1 && be32(start.bytes) < 8)) {
        return false;
    }
    // Only ftyp carries a brand, at byte 8 of the file. A file that opens with any other box is
    // named mov.
    const bool typed = std::memcmp(start.bytes + 4, "ftyp", 4) == 0;
    nameContainer(reader, typed ? isoMediaName(start.bytes + 8) : "mov", true);
    walkBoxes(reader);
    return true;
}

bool recognizeWoff(ContainerReader& reader, const StartBytes& start) {
    if (startsWith(start.bytes, start.size, "wOFF")) return recognizeWoff1(reader, start);
    if (startsWith(start.bytes, start.size, "wOF2")) return recognizeWoff2(reader, start);
    return false;
}
