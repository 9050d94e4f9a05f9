// Documents: PDF (its end and cross-reference, and whether it is encrypted),
// and the compound file of Office (encrypted when it holds an encrypted
// package).
#include <algorithm>
#include <string_view>

#include "density/container_read.h"

namespace {

constexpr std::size_t PDF_WINDOW = 1024;

std::string_view asText(const unsigned char* bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes), size};
}

// The number after "startxref" in `text`; -1 when none.
std::int64_t startXref(std::string_view text) {
    const std::size_t keyword = text.rfind("startxref");
    if (keyword == std::string_view::npos) return -1;
    std::size_t at = keyword + 9;
    while (at < text.size() && (text[at] == '\r' || text[at] == '\n' || text[at] == ' ')) ++at;
    std::int64_t value = 0;
    bool digits = false;
    for (;
         at < text.size() && text[at] >= '0' && text[at] <= '9' && value < (std::int64_t{1} << 50);
         ++at) {
        value = value * 10 + (text[at] - '0');
        digits = true;
    }
    return digits ? value : -1;
}

// A cross-reference table ("xref") or stream ("12 0 obj") where startxref says.
bool isXref(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == '\r' || text[at] == '\n' || text[at] == ' ')) ++at;
    text.remove_prefix(at);
    if (text.starts_with("xref")) return true;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    return digits > 0 && text.substr(digits).find(" obj") != std::string_view::npos &&
           text.substr(digits).find(" obj") < 12;
}

// The direct /Length of the stream whose dictionary ends before `at`; -1 when
// none is found or it is an indirect reference.
std::int64_t streamLength(std::string_view text, std::size_t at) {
    const std::size_t from = at > 512 ? at - 512 : 0;
    const std::size_t key = text.substr(from, at - from).rfind("/Length");
    if (key == std::string_view::npos) return -1;
    std::size_t digit = from + key + 7;
    while (digit < at && text[digit] == ' ') ++digit;
    std::int64_t value = 0;
    std::size_t end = digit;
    for (; end < at && text[end] >= '0' && text[end] <= '9' && value < (1 << 30); ++end) {
        value = value * 10 + (text[end] - '0');
    }
    if (end == digit) return -1;
    // "12 0 R": an object number, not the length.
    std::size_t after = end;
    while (after < at && text[after] == ' ') ++after;
    if (after < at && text[after] >= '0' && text[after] <= '9') return -1;
    return value;
}

// Each stream the head shows ends with "endstream" where its /Length says:
// bytes overwritten over a stream's end lose the keyword.
void checkPdfStreams(ContainerReader& reader) {
    const std::size_t early = std::min<std::size_t>(reader.bytes->headLength, 64 << 10);
    if (early == 0) return;
    const std::string_view text = asText(reader.bytes->head, early);
    for (std::size_t at = text.find("stream"); at != std::string_view::npos;
         at = text.find("stream", at + 6)) {
        if (at >= 3 && text.substr(at - 3, 3) == "end") continue;
        std::size_t data = at + 6;
        if (data < early && text[data] == '\r') ++data;
        if (data >= early || text[data] != '\n') continue;
        ++data;
        const std::int64_t length = streamLength(text, at);
        if (length < 0 || data + static_cast<std::uint64_t>(length) + 13 > early) continue;
        std::size_t end = data + static_cast<std::size_t>(length);
        for (int i = 0; i < 4 && (text[end] == '\r' || text[end] == '\n' || text[end] == ' '); ++i) {
            ++end;
        }
        if (text.substr(end, 9) != "endstream") {
            noteProblem(reader, data, "a stream does not end where its length says");
            return;
        }
        at = end;
    }
}

void checkPdfEnd(ContainerReader& reader, bool& encrypted) {
    const std::size_t window =
        static_cast<std::size_t>(std::min<std::uint64_t>(reader.length, PDF_WINDOW));
    unsigned char last[PDF_WINDOW];
    if (readBytes(reader, reader.length - window, last, window) != ReadResult::DONE) return;
    const std::string_view text = asText(last, window);
    const std::size_t end = text.rfind("%%EOF");
    if (end == std::string_view::npos) {
        noteProblem(reader, reader.length - window, "no end-of-file marker in the last kilobyte");
        return;
    }
    encrypted = encrypted || text.find("/Encrypt") != std::string_view::npos;
    const std::int64_t xref = startXref(text.substr(0, end));
    if (xref < 0 || static_cast<std::uint64_t>(xref) >= reader.length) {
        noteProblem(reader, reader.length - window + end,
                    "startxref is missing or lies past the end");
        return;
    }
    // The trailer of a cross-reference stream is the stream's own dictionary.
    unsigned char at[PDF_WINDOW / 2];
    const std::size_t size = static_cast<std::size_t>(
        std::min<std::uint64_t>(sizeof at, reader.length - static_cast<std::uint64_t>(xref)));
    if (readBytes(reader, static_cast<std::uint64_t>(xref), at, size) != ReadResult::DONE) return;
    if (!isXref(asText(at, size))) {
        noteProblem(reader, static_cast<std::uint64_t>(xref),
                    "no cross-reference where startxref says");
        return;
    }
    encrypted = encrypted || asText(at, size).find("/Encrypt") != std::string_view::npos;
    // The streams, compressed mostly, lie among the objects before the
    // cross-reference: from the first stream the head shows up to it.
    const std::size_t early = std::min<std::size_t>(reader.bytes->headLength, 64 << 10);
    const std::size_t stream = asText(reader.bytes->head, early).find("stream");
    if (stream != std::string_view::npos && stream < static_cast<std::uint64_t>(xref)) {
        addPayload(reader, stream, static_cast<std::uint64_t>(xref) - stream);
    }
    reader.found->checkedWhole = true;
}

// The compound file's header fields.
struct CfbHeader {
    unsigned sectorShift = 9;
    std::uint32_t firstDirectorySector = 0;
    std::uint32_t fatSectors[109] = {};
};

constexpr std::uint32_t END_OF_CHAIN = 0xFFFFFFFEu;
constexpr int MOST_DIRECTORY_SECTORS = 64;

std::uint64_t sectorOffset(const CfbHeader& header, std::uint32_t sector) {
    return (std::uint64_t{sector} + 1) << header.sectorShift;
}

// The sector after `sector` in its chain, from the FAT; END_OF_CHAIN when the
// walk ends.
std::uint32_t nextSector(ContainerReader& reader, const CfbHeader& header, std::uint32_t sector) {
    const std::uint32_t perSector = (1u << header.sectorShift) / 4;
    const std::uint32_t fatIndex = sector / perSector;
    if (fatIndex >= 109) return END_OF_CHAIN;  // beyond the header's DIFAT: not walked
    unsigned char entry[4];
    const std::uint64_t at =
        sectorOffset(header, header.fatSectors[fatIndex]) + 4 * (sector % perSector);
    if (!readOrNote(reader, at, entry, 4, "a FAT sector lies past the end")) return END_OF_CHAIN;
    return le32(entry);
}

bool nameIs(const unsigned char* entry, std::u16string_view name) {
    const unsigned size = le16(entry + 64);
    if (size != 2 * (name.size() + 1)) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (le16(entry + 2 * i) != name[i]) return false;
    }
    return true;
}

// Walks the directory's chain and says whether it holds an encrypted package.
bool holdsEncryptedPackage(ContainerReader& reader, const CfbHeader& header) {
    bool info = false, package = false;
    std::uint32_t sector = header.firstDirectorySector;
    const std::size_t sectorSize = std::size_t{1} << header.sectorShift;
    for (int walked = 0; sector < 0xFFFFFFFAu && walked < MOST_DIRECTORY_SECTORS; ++walked) {
        for (std::size_t entryAt = 0; entryAt < sectorSize; entryAt += 128) {
            unsigned char entry[128];
            if (!readOrNote(reader, sectorOffset(header, sector) + entryAt, entry, 128,
                            "a directory sector lies past the end")) {
                return false;
            }
            info = info || nameIs(entry, u"EncryptionInfo");
            package = package || nameIs(entry, u"EncryptedPackage");
        }
        if (info && package) return true;
        sector = nextSector(reader, header, sector);
    }
    return false;
}

}  // namespace

bool recognizePdf(ContainerReader& reader, const StartBytes& start) {
    const std::string_view head = asText(start.bytes, start.size);
    // The header may follow some bytes of another kind, on a line of its own.
    const std::size_t marker = head.find("%PDF-");
    if (marker == std::string_view::npos ||
        (marker > 0 && head[marker - 1] != '\n' && head[marker - 1] != '\r')) {
        return false;
    }
    nameContainer(reader, "pdf", true);
    bool encrypted = false;
    // A linearized file's first trailer lies near its start.
    const std::size_t early = std::min<std::size_t>(reader.bytes->headLength, 64 << 10);
    if (early > 0)
        encrypted = asText(reader.bytes->head, early).find("/Encrypt") != std::string_view::npos;
    checkPdfStreams(reader);
    checkPdfEnd(reader, encrypted);
    reader.found->encrypted = encrypted;
    return true;
}

bool recognizeCfb(ContainerReader& reader, const StartBytes& start) {
    if (!startsWith(start.bytes, start.size, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return false;
    nameContainer(reader, "cfb", false);
    if (start.size < 512) {
        noteProblem(reader, 0, "the header is cut short");
        return true;
    }
    const unsigned char* bytes = start.bytes;
    const unsigned major = le16(bytes + 26), shift = le16(bytes + 30);
    if (le16(bytes + 28) != 0xFFFE ||
        !((major == 3 && shift == 9) || (major == 4 && shift == 12)) || le16(bytes + 32) != 6) {
        noteProblem(reader, 26, "the header's version, byte order or sector sizes do not hold");
        return true;
    }
    CfbHeader header;
    header.sectorShift = shift;
    header.firstDirectorySector = le32(bytes + 48);
    for (int i = 0; i < 109; ++i) header.fatSectors[i] = le32(bytes + 76 + 4 * i);
    if (holdsEncryptedPackage(reader, header)) {
        nameContainer(reader, "office-encrypted", true);
        reader.found->encrypted = true;
        addPayload(reader, std::uint64_t{1} << shift, reader.length);
    }
    reader.found->checkedWhole = !reader.stopped;
    return true;
}
