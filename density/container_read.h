// What the container checks share: reads within the budget, little- and
// big-endian fields, the checksums the formats carry, and the way a check
// notes its problem and payload. Only the container files include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "density/container_types.h"

struct ContainerReader {
    const ContainerBytes* bytes = nullptr;
    std::uint64_t length = 0;
    std::uint64_t budgetLeft = 0;
    // A read was refused for want of budget, or failed: what lies past it is
    // not judged.
    bool stopped = false;
    Container* found = nullptr;
};

enum class ReadResult { DONE, PAST_END, STOPPED };

// Reads [offset, offset + count) whole into `destination`: the head and tail
// at no cost, the rest within the budget. PAST_END where the range does not
// lie inside the file (nothing is read then), STOPPED where the budget or
// the read fell short.
ReadResult readBytes(ContainerReader& reader, std::uint64_t offset, void* destination,
                     std::size_t count);

// The bytes [offset, offset + count) where they lie wholly in the head or
// the tail, else null.
const unsigned char* freeBytes(const ContainerReader& reader, std::uint64_t offset,
                               std::uint64_t count);

// The first problem is kept; the container is then not valid.
void noteProblem(ContainerReader& reader, std::uint64_t offset, const char* text);
// A read that ended the walk: a problem when the range runs past the end.
// Answers whether the walk may go on (DONE).
bool readOrNote(ContainerReader& reader, std::uint64_t offset, void* destination, std::size_t count,
                const char* pastEndText);
void addPayload(ContainerReader& reader, std::uint64_t offset, std::uint64_t length);
void nameContainer(ContainerReader& reader, const char* name, bool compresses);

inline std::uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
inline std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t le64(const unsigned char* p) {
    return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}
inline std::uint32_t be16(const unsigned char* p) { return (p[0] << 8) | p[1]; }
inline std::uint32_t be32(const unsigned char* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
inline std::uint64_t be64(const unsigned char* p) {
    return (static_cast<std::uint64_t>(be32(p)) << 32) | be32(p + 4);
}
inline bool startsWith(const unsigned char* bytes, std::size_t size, std::string_view magic) {
    return size >= magic.size() && std::memcmp(bytes, magic.data(), magic.size()) == 0;
}
// Whether [offset, offset + length) lies inside a file of `fileLength` bytes.
inline bool fitsIn(std::uint64_t offset, std::uint64_t length, std::uint64_t fileLength) {
    return offset <= fileLength && length <= fileLength - offset;
}

// CRC-32 of zip, gzip, PNG and 7z (reflected 0xEDB88320), continued from
// `crc` (0 to begin).
std::uint32_t crc32Update(std::uint32_t crc, const unsigned char* bytes, std::size_t size);
// CRC-32 of Ogg pages (0x04C11DB7, not reflected, no inversion), continued
// from `crc` (0 to begin).
std::uint32_t oggCrc(std::uint32_t crc, const unsigned char* bytes, std::size_t size);
// xxHash32 with seed 0 (lz4 frame descriptors).
std::uint32_t xxh32(const unsigned char* bytes, std::size_t size);

// The chunks of LZMA2 data lying in [at, end), header to header (their data
// is not decoded): the last chunk must end with the end marker at end - 1.
// False where a chunk does not hold (noted) or the walk stopped.
bool walkLzma2Chunks(ContainerReader& reader, std::uint64_t at, std::uint64_t end);
// The blocks that the index at `index` (`indexSize` bytes long) lists for
// the xz stream it ends: their headers, and the LZMA2 chunks of each; a
// problem noted where they do not hold. Streams before the last one are not
// walked.
void checkXzBlocks(ContainerReader& reader, std::uint64_t index, std::uint64_t indexSize,
                   unsigned checkType);
// The packed streams a plain 7z header (`header`, `size` bytes) describes,
// where each folder is one LZMA2 coder: their chunks walked.
void check7zPackedStreams(ContainerReader& reader, const unsigned char* header, std::size_t size);

// The first bytes of the file, read once for every recognizer.
constexpr std::size_t START_BYTES = 512;
struct StartBytes {
    unsigned char bytes[START_BYTES] = {};
    std::size_t size = 0;
};

// Each recognizer answers whether the file is of its format (and then
// names and checks it); the first that does wins.
using Recognizer = bool (*)(ContainerReader& reader, const StartBytes& start);

bool recognizeGzip(ContainerReader& reader, const StartBytes& start);
bool recognizeBzip2(ContainerReader& reader, const StartBytes& start);
bool recognizeXz(ContainerReader& reader, const StartBytes& start);
bool recognizeZstd(ContainerReader& reader, const StartBytes& start);
bool recognizeLz4(ContainerReader& reader, const StartBytes& start);
bool recognize7z(ContainerReader& reader, const StartBytes& start);
bool recognizeTar(ContainerReader& reader, const StartBytes& start);
bool recognizeAr(ContainerReader& reader, const StartBytes& start);
bool recognizeCab(ContainerReader& reader, const StartBytes& start);
bool recognizeZip(ContainerReader& reader, const StartBytes& start);
bool recognizePng(ContainerReader& reader, const StartBytes& start);
bool recognizeJpeg(ContainerReader& reader, const StartBytes& start);
bool recognizeGif(ContainerReader& reader, const StartBytes& start);
bool recognizeRiff(ContainerReader& reader, const StartBytes& start);
bool recognizeMp3(ContainerReader& reader, const StartBytes& start);
bool recognizeOgg(ContainerReader& reader, const StartBytes& start);
bool recognizeFlac(ContainerReader& reader, const StartBytes& start);
bool recognizeIsoMedia(ContainerReader& reader, const StartBytes& start);
bool recognizeWoff(ContainerReader& reader, const StartBytes& start);
bool recognizePdf(ContainerReader& reader, const StartBytes& start);
bool recognizeCfb(ContainerReader& reader, const StartBytes& start);
bool recognizeOpenPgp(ContainerReader& reader, const StartBytes& start);
bool recognizeAge(ContainerReader& reader, const StartBytes& start);
bool recognizeLuks(ContainerReader& reader, const StartBytes& start);
bool recognizeKeePass(ContainerReader& reader, const StartBytes& start);
bool recognizeOpensslEnc(ContainerReader& reader, const StartBytes& start);
