/*
 * Builds small files of many container formats byte by byte, sound and damaged, and checks what
 * the recognizers answer for them. The builders lay out headers, lengths and checksums, the latter
 * computed with the helpers of container_read.h, and cases() pairs their results with the expected
 * name, validity and encryption. One parameterized test runs each case, then prefixes of it,
 * through recognizeContainerInMemory. Other tests put a counting source under recognizeContainer
 * to hold it to its budget, or run measureFile over files of the fake host, whose shared state
 * they reset before and after. The last test looks at streams stored inside a zip.
 */
#include "density/container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "density/container_read.h"
#include "density/density.h"
#include "density/profile.h"
#include "host/fake/fake_host.h"

namespace {

// Lowest byte first: le(5, 4) gives 05 00 00 00. Bits of `value` above `width` bytes are dropped,
// and `width` may be at most 8, since a shift by 64 or more is undefined.
std::string le(std::uint64_t value, int width) {
    std::string out;
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}
// The same from the highest byte down: be(0x200, 4) gives 00 00 02 00.
std::string be(std::uint64_t value, int width) {
    std::string out;
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}
// The count form of the constructor is needed, as a string made from a plain C literal would stop
// at the first NUL.
std::string zeros(std::size_t count) { return std::string(count, '\0'); }
std::uint32_t crcOf(const std::string& bytes) {
    return crc32Update(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}
// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform and a
// failing case can be repeated. Taking the low byte directly avoids the distributions, whose
// results differ between libraries.
std::string noise(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string out(count, '\0');
    for (char& byte : out) byte = static_cast<char>(generator() & 0xFF);
    return out;
}
// `bytes` with the byte at `at` changed.
std::string flipped(std::string bytes, std::size_t at) {
    // XOR with a nonzero constant changes the byte whatever it was, so a flipped field cannot by
    // chance keep its value. `at` must lie inside the string.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    return bytes;
}
// `bytes` with `count` bytes from `at` replaced by `with`.
std::string patched(std::string bytes, std::size_t at, const std::string& with) {
    // As many bytes go as come, so the size and the later offsets stay put and only the patched
    // field is wrong. A patch running past the end would lengthen the string, and `at` beyond the
    // end throws.
    bytes.replace(at, with.size(), with);
    return bytes;
}

// `isize` is the unpacked length the last four bytes claim. 0xFFFFFFF0 claims nearly 4 GiB, while
// deflate gives at most about 1032 bytes for each one it takes. The header is 10 bytes, so the
// cases patch the flags at offset 3 and the first deflate byte at 10, where 0x07 sets the reserved
// block type 3.
std::string gzipFile(std::uint32_t isize = 5) {
    return std::string("\x1F\x8B\x08\0\0\0\0\0\0\x03", 10) +
           "\x01\x05\0\xFA\xFF"
           "hello" +
           le(crcOf("hello"), 4) + le(isize, 4);
}

// A stream without blocks, 32 bytes long: header 0 to 11, index 12 to 19, footer 20 to 31. The
// cases rely on this: offset 8 is the first byte of the header CRC and offset 30 is the closing
// "YZ".
std::string xzFile() {
    const std::string flags("\0\x01", 2);
    const std::string index("\0\0\0\0", 4);
    // The backward size is stored as words less one: 1 stands for (1 + 1) * 4 = 8 bytes, the four
    // index bytes and their CRC. The flags must repeat those of the header.
    const std::string footerFields = le(1, 4) + flags;
    return std::string(
               "\xFD"
               "7zXZ\0",
               6) +
           flags + le(crcOf(flags), 4) + index + le(crcOf(index), 4) + le(crcOf(footerFields), 4) +
           footerFields + "YZ";
}

// LZMA2 data of two chunks (one uncompressed, one LZMA with its headers'
// lengths only) and the end marker.
std::string lzma2Chunks() {
    // Chunk sizes are stored less one. 00 04 announces the 5 bytes of "hello"; in the second
    // header 00 09 means 10 unpacked bytes and 00 07 means 8 packed ones, the noise that follows.
    // With the end marker this makes 8 + 14 + 1 = 23 bytes.
    return std::string("\x01\x00\x04", 3) + "hello" + std::string("\xE0\x00\x09\x00\x07\x5D", 6) +
           noise(8, 5) + std::string(1, '\0');
}

// An xz stream of one block holding `data` as LZMA2, with a CRC32 check.
std::string xzFileWithBlock(const std::string& data) {
    const std::string flags("\0\x01", 2);
    // The first byte gives the header size as (2 + 1) * 4 = 12 bytes, CRC included. One filter
    // follows, 0x21 for LZMA2, with one property byte and zero padding.
    std::string blockHeader = std::string("\x02\x00\x21\x01\x16\x00\x00\x00", 8);
    blockHeader += le(crcOf(blockHeader), 4);
    // The unpadded size leaves out the block padding but counts the check: 12 + 23 + 4 = 39 for
    // lzma2Chunks(). It goes into the index as a single byte, so it must stay below 128, where the
    // variable-length number would need a second byte; `data` may thus be at most 111 bytes.
    const std::uint64_t unpadded = blockHeader.size() + data.size() + 4;
    // The data begins at file offset 24, after two headers of 12 bytes, so the chunk headers lie
    // at 24 and 32, the offsets the cases patch. Writing 0x09 at 36 makes the packed size 10
    // instead of 8, and the next header would fall at 48, past the data's end at 47. The check
    // value 0x1234 is not computed from the data.
    std::string block = blockHeader + data + zeros((4 - data.size() % 4) % 4) + le(0x1234, 4);
    std::string index = std::string("\0\x01", 2) + static_cast<char>(unpadded) +
                        static_cast<char>(0x10);
    index += zeros((4 - index.size() % 4) % 4);
    index += le(crcOf(index), 4);
    // The index already holds its CRC here, so 8 bytes give 8 / 4 - 1 = 1.
    const std::string footerFields = le(index.size() / 4 - 1, 4) + flags;
    return std::string("\xFD" "7zXZ\0", 6) + flags + le(crcOf(flags), 4) + block + index +
           le(crcOf(footerFields), 4) + footerFields + "YZ";
}

std::string zstdFile(unsigned blockType = 0) {
    // Last-block bit, two bits of type, then the size: type 0 gives 1 | 0 | 40 = 0x29, a raw block
    // of 5 bytes. Type 3 is the reserved one and gives 0x2F.
    const std::uint32_t header = 1 | (blockType << 1) | (5 << 3);
    return std::string("\x28\xB5\x2F\xFD\x20\x05") + le(header, 3) + "hello";
}

std::string lz4File(bool goodChecksum = true) {
    const std::string descriptor("\x60\x40");
    const auto* bytes = reinterpret_cast<const unsigned char*>(descriptor.data());
    // The header checksum is the second byte of the descriptor's xxHash32. For the bad file its
    // lowest bit is flipped, so it is sure to differ.
    const char check = static_cast<char>(((xxh32(bytes, 2) >> 8) & 0xFF) ^ (goodChecksum ? 0 : 1));
    // The high bit of the block size marks a block stored uncompressed, here of 5 bytes; the four
    // zero bytes are the end mark.
    return std::string("\x04\x22\x4D\x18") + descriptor + check + le(0x80000005u, 4) + "hello" +
           zeros(4);
}

std::string sevenZipFile(const std::string& next) {
    // These 20 bytes are the next header's offset, size and CRC, the offset counted from the end
    // of the 32-byte start header. "hello" fills 32 to 36 and `next` begins at 37, so a patch
    // there spoils the next header while the start header's own CRC still holds.
    const std::string fields = le(5, 8) + le(next.size(), 8) + le(crcOf(next), 4);
    return std::string("7z\xBC\xAF\x27\x1C\0\x04", 8) + le(crcOf(fields), 4) + fields + "hello" +
           next;
}

// A 7z archive whose plain header gives one folder, LZMA2, packed in `data`.
std::string sevenZipLzma2File(const std::string& data) {
    // The packed size is written as one byte. 7z numbers above 127 take more bytes, so `data` must
    // be shorter than 128.
    std::string header = std::string("\x01\x04\x06\x00\x01\x09", 6) + static_cast<char>(data.size()) +
                         std::string("\x00\x07\x0B\x01\x00\x01\x21\x21\x01\x18\x0C", 11) +
                         static_cast<char>(0x10) + std::string("\x00\x00\x00", 3);
    const std::string fields = le(data.size(), 8) + le(header.size(), 8) + le(crcOf(header), 4);
    return std::string("7z\xBC\xAF\x27\x1C\0\x04", 8) + le(crcOf(fields), 4) + fields + data +
           header;
}

std::string tarFile(bool goodChecksum = true) {
    std::string header = zeros(512);
    header.replace(0, 1, "a");
    header.replace(100, 7, "0000644");
    header.replace(124, 11, "00000000005");
    header[156] = '0';
    header.replace(257, 6, std::string("ustar\0", 6));
    header.replace(263, 2, "00");
    // The tar checksum is the sum of all header bytes with its own eight bytes counted as spaces,
    // so it can be computed before the field is filled.
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
    // Six octal digits and the NUL fit: the sum is at most 512 * 255 = 130560, octal 377000. The
    // field is then written as the digits, a NUL and a space.
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum + (goodChecksum ? 0 : 1));
    header.replace(148, 8, std::string(checksum, 6) + std::string("\0 ", 2));
    // The 5 data bytes are padded to a block of 512, and two zero blocks end the archive.
    return header + "hello" + zeros(507) + zeros(1024);
}

std::string arMember(const std::string& name, const std::string& data) {
    // The 32 spaces cover date, owner, group and mode. With 16 for the name, 10 for the size and 2
    // for the end mark, the header is 60 bytes. A name longer than 16 would wrap the subtraction
    // and make the constructor throw.
    std::string header = name + std::string(16 - name.size(), ' ') + std::string(32, ' ');
    const std::string size = std::to_string(data.size());
    header += size + std::string(10 - size.size(), ' ') + "`\n";
    // Members start at even offsets, so odd data gets a newline that the size field does not
    // count.
    return header + data + (data.size() % 2 ? "\n" : "");
}

// Header and one folder entry take 36 + 8 = 44 bytes, so only `claimedSize` 44 agrees with the
// file.
std::string cabFile(std::uint32_t claimedSize) {
    return std::string("MSCF", 4) + zeros(4) + le(claimedSize, 4) + zeros(4) + le(44, 4) +
           zeros(4) + "\x03\x01" + le(1, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 2) +
           le(44, 4) + le(0, 2) + le(1, 2);
}

// `data` is written as it is, whatever `method` claims: the default 8 says deflate though nothing
// is compressed, and 0 says stored. Bit 0 of `flags` marks the member encrypted.
struct ZipMember {
    std::string name;
    std::string data;
    unsigned method = 8;
    unsigned flags = 0;
};

// `localMethodChange` is XORed into the local headers only. With 1, method 8 becomes 9 there while
// the central directory still says 8, which is the disagreement the case wants.
std::string zipFile(const std::vector<ZipMember>& members, unsigned localMethodChange = 0) {
    std::string locals, central;
    for (const ZipMember& member : members) {
        const std::string sizes =
            le(crcOf(member.data), 4) + le(member.data.size(), 4) + le(member.data.size(), 4);
        const std::string common = le(member.flags, 2) + le(member.method, 2) + zeros(4) + sizes +
                                   le(member.name.size(), 2) + le(0, 2);
        // Taken before the local header is appended, so it is where this member's header will
        // start.
        const std::uint64_t offset = locals.size();
        locals += std::string("PK\3\4") + le(20, 2) + le(member.flags, 2) +
                  le(member.method ^ localMethodChange, 2) + zeros(4) + sizes +
                  le(member.name.size(), 2) + le(0, 2) + member.name + member.data;
        central += std::string("PK\1\2") + le(20, 2) + le(20, 2) + common + le(0, 2) + zeros(8) +
                   le(offset, 4) + member.name;
    }
    // One member "a.txt" holding "hello" gives 40 bytes of local part, 51 of central directory and
    // 22 of end record, 113 in all. A cut at 70 therefore falls inside the central directory.
    return locals + central + std::string("PK\5\6") + zeros(4) + le(members.size(), 2) +
           le(members.size(), 2) + le(central.size(), 4) + le(locals.size(), 4) + le(0, 2);
}

std::string pngChunk(const std::string& type, const std::string& data) {
    // The length counts the data alone, while the CRC covers type and data. A chunk is thus 12
    // bytes longer than its data.
    return be(data.size(), 4) + type + data + be(crcOf(type + data), 4);
}
// The signature and IHDR take 8 + 25 = 33 bytes, so the type of IDAT lies at 37 to 40. The case
// that writes "X" at 40 turns it into "IDAX" under the old CRC.
std::string pngFile() {
    return "\x89PNG\r\n\x1A\n" +
           pngChunk("IHDR", be(1, 4) + be(1, 4) + std::string("\x08\x02\0\0\0", 5)) +
           pngChunk("IDAT", "compressed") + pngChunk("IEND", "");
}

// The headers take 30 bytes and `coded` follows. In coded data a 0xFF must be followed by 00 or a
// restart marker (D0 to D7), which tells the sound case from the one with FF 23. Two coded bytes
// cut at 32 lose exactly the end marker.
std::string jpegFile(const std::string& coded) {
    return std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20) +
           std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10) + coded + "\xFF\xD9";
}

std::string gifFile(bool withTrailer = true) {
    return std::string("GIF89a\x01\0\x01\0\0\0\0", 13) +
           std::string("\x2C\0\0\0\0\x01\0\x01\0\0", 10) + std::string("\x02\x02\x4C\x01\0", 5) +
           (withTrailer ? ";" : "");
}

std::string mp3File(int frames) {
    std::string out;
    // The header says MPEG-1 layer III, 128 kbit/s at 44100 Hz without padding: 144 * 128000 /
    // 44100 is 417 whole bytes, 4 of header and 413 after it. Another length would put the next
    // frame header out of place.
    for (int i = 0; i < frames; ++i) out += std::string("\xFF\xFB\x90\x00", 4) + zeros(413);
    return out;
}

std::string oggPage(const std::string& body, bool goodCrc = true) {
    // One segment holds the whole body, so the body must stay under 255 bytes; a segment value of
    // 255 would mean that the packet goes on.
    std::string page = std::string("OggS\0\x02", 6) + zeros(8) + le(1, 4) + le(0, 4) + zeros(4) +
                       static_cast<char>(1) + static_cast<char>(body.size()) + body;
    const auto* bytes = reinterpret_cast<const unsigned char*>(page.data());
    // The CRC is taken while its own four bytes, at offset 22, are still zero, as the format
    // demands, and only then patched in.
    const std::uint32_t crc = oggCrc(0, bytes, page.size()) ^ (goodCrc ? 0 : 1);
    return patched(page, 22, le(crc, 4));
}

std::string flacFile() {
    // 0x80 marks the last metadata block and 0x22 its 34 bytes. The first frame's sync code FF F8
    // thus lies at 4 + 4 + 34 = 42, where a case overwrites it.
    return "fLaC" + std::string("\x80\0\0\x22", 4) + zeros(34) + "\xFF\xF8" + noise(40, 3);
}

std::string isoFile(std::uint32_t mdatSize) {
    // The sizes include the 8-byte box header, so `mdatSize` 16 ends exactly at the file's end,
    // 32.
    return be(16, 4) + "ftypisom" + be(0x200, 4) + be(mdatSize, 4) + "mdat" + "payload!";
}

std::string pdfFile(const std::string& trailer, std::int64_t xrefShift = 0,
                    const std::string& objects = "") {
    std::string body = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n" + objects;
    // The table's offset has to be taken before the table is appended. Without extra objects it is
    // 45, and `xrefShift` 7 writes 52 after startxref while the table stays at 45.
    const std::size_t xref = body.size();
    body += "xref\n0 2\n0000000000 65535 f \n0000000009 00000 n \ntrailer\n" + trailer +
            "\nstartxref\n" + std::to_string(xref + xrefShift) + "\n%%EOF\n";
    return body;
}

std::string woffFile(std::uint32_t claimedLength) {
    // Header 44, one table entry 20, data 4: the table starts at 64 and the file is 68 bytes long,
    // the only `claimedLength` that holds.
    return std::string("wOFF") + std::string("\0\1\0\0", 4) + be(claimedLength, 4) + be(1, 2) +
           zeros(2) + zeros(28) + "cmap" + be(64, 4) + be(4, 4) + be(8, 4) + zeros(4) + "data";
}

std::string woff2File() {
    // The length 54 is the 48-byte header, 2 bytes of table directory and the 4 data bytes.
    return std::string("wOF2") + std::string("\0\1\0\0", 4) + be(54, 4) + be(1, 2) + zeros(2) +
           zeros(4) + be(4, 4) + zeros(24) + std::string("\0\x0A", 2) + "data";
}

// A compound file with a FAT sector (0) and a directory sector (1) that
// holds the entries an encrypted Office document has.
std::string cfbFile(bool encrypted) {
    // Sector n starts at 512 * (n + 1), as the header fills the first 512 bytes: the FAT is at
    // 512, the directory at 1024. The shift 9 gives the sector size, 2^9 = 512.
    std::string header = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + zeros(16) +
                         le(0x3E, 2) + le(3, 2) + le(0xFFFE, 2) + le(9, 2) + le(6, 2) + zeros(10) +
                         le(1, 4) + le(1, 4) + zeros(24);
    header += le(0, 4);  // the first DIFAT entry: the FAT is sector 0
    header += std::string(512 - header.size(), '\xFF');
    // The FAT describes itself first: sector 0 is a FAT sector, sector 1 ends its chain, and the
    // remaining 504 bytes of FF mark free sectors.
    std::string fat = le(0xFFFFFFFDu, 4) + le(0xFFFFFFFEu, 4) + std::string(504, '\xFF');
    auto entry = [](const std::u16string& name) {
        std::string out;
        for (char16_t c : name) out += le(c, 2);
        out += zeros(2);
        out.resize(64, '\0');
        // The name length is in bytes with the terminator, so "Root Entry" gives 2 * (10 + 1) =
        // 22. An entry is 64 + 2 + 62 = 128 bytes, and four of them fill the directory sector.
        return out + le(2 * (name.size() + 1), 2) + zeros(62);
    };
    const std::string directory = entry(u"Root Entry") +
                                  entry(encrypted ? u"EncryptionInfo" : u"WordDocument") +
                                  entry(encrypted ? u"EncryptedPackage" : u"1Table") + zeros(128);
    return header + fat + directory;
}

std::string openPgpFile(std::size_t claimedBody) {
    // A session key packet of 13 bytes (0x0D): 4 fixed ones, 8 of salt and the iteration count.
    const std::string skesk = std::string("\xC3\x0D\x04\x09\x03\x08", 6) + noise(8, 1) + "\x60";
    // The encrypted packet really has 29 bytes, the version and 28 of noise. `claimedBody` goes
    // into a one-byte length, so it must stay below 192.
    return skesk + "\xD2" + static_cast<char>(claimedBody) + "\x01" + noise(28, 2);
}

// `payload` counts a 16-byte nonce and the chunks after it, each closed by a 16-byte tag. 16 + 21
// leaves room for 5 bytes of text, while 16 + 10 is too short even for the tag.
std::string ageFile(std::size_t payload) {
    return "age-encryption.org/v1\n-> X25519 c29tZQ\nYWJjZGVm\n--- bWFj\n" + noise(payload, 4);
}

std::string luks1File() {
    std::string header = std::string("LUKS\xBA\xBE\0\x01", 8);
    auto field = [](const std::string& text) { return text + zeros(32 - text.size()); };
    header += field("aes") + field("xts-plain64") + field("sha256") + be(8, 4) + be(32, 4) +
              zeros(20) + zeros(32) + be(1000, 4) + field("uuid") + zeros(8);
    // The slots begin at offset 208 and take 48 bytes each. Slot 0 has the mark of an active key
    // slot and the other seven that of a disabled one; the case patching 208 leaves slot 0 with
    // neither.
    for (int slot = 0; slot < 8; ++slot) {
        header += be(slot == 0 ? 0x00AC71F3u : 0x0000DEADu, 4) + be(1000, 4) + zeros(32) +
                  be(2, 4) + be(4000, 4);
    }
    // The payload offset in the header is 8 sectors of 512 bytes, so the header area is filled up
    // to 4096.
    return header + noise(4096 - header.size(), 5);
}

std::string luks2File(const std::string& json) {
    std::string header = std::string("LUKS\xBA\xBE\0\x02", 8) + be(16384, 8) + be(1, 8) +
                         zeros(48) + "sha256" + zeros(26);
    // Byte 256 holds this header's own offset, 0 for the first copy.
    header += zeros(256 - header.size()) + be(0, 8);
    // The JSON area runs from 4096 to 16384, so `json` may be at most 12288 bytes; beyond that the
    // padding count would wrap.
    header += zeros(4096 - header.size()) + json;
    header += zeros(16384 - header.size());
    // The second header starts at 16384, right after the first. Cutting the file at 16000 removes
    // it entirely.
    std::string second = std::string("SKUL\xBA\xBE\0\x02", 8) + be(16384, 8);
    second += zeros(16384 - second.size());
    return header + second + noise(8192, 6);
}

// Version 4 header fields are an id byte, a four-byte length and the data. Id 0 ends the header;
// with `ended` false an unknown id 0x0C stands in its place and no end field follows.
std::string kdbxFile(bool ended) {
    return std::string("\x03\xD9\xA2\x9A\x67\xFB\x4B\xB5\x01\0\x04\0", 12) + "\x02" + le(4, 4) +
           "abcd" +
           (ended ? std::string("\0", 1) + le(4, 4) + "\r\n\r\n"
                  : std::string("\x0C") + le(1, 4) + "x") +
           noise(64, 7);
}

// With a null `name` the test looks at nothing else, so `valid` and `encrypted` count only for
// named cases. A damaged file can still be expected encrypted.
struct Case {
    const char* label;
    std::string bytes;
    const char* name;  // null: no container
    bool valid;
    bool encrypted;
};

// The patch offsets depend on the exact layout of the builders, so a change to a builder's field
// sizes means working them out again. A damaged case keeps its format name: the expected answer is
// a named but invalid container, not an unknown file.
std::vector<Case> cases() {
    // The segment starts at 32768 because luks2File puts two headers of 16384 bytes before the
    // payload.
    const std::string jsonGood =
        R"({"keyslots":{},"segments":{"0":{"type":"crypt","offset":"32768","size":"dynamic"}}})";
    return {
        {"gzip", gzipFile(), "gzip", true, false},
        {"gzip reserved flag", patched(gzipFile(), 3, "\xE0"), "gzip", false, false},
        {"gzip reserved block type", patched(gzipFile(), 10, "\x07"), "gzip", false, false},
        {"gzip size deflate cannot give", gzipFile(0xFFFFFFF0u), "gzip", false, false},
        {"bzip2 empty", std::string("BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0", 14), "bzip2", true,
         false},
        {"bzip2 without end", "BZh9\x31\x41\x59\x26\x53\x59" + noise(40, 1), "bzip2", false, false},
        {"xz", xzFile(), "xz", true, false},
        {"xz footer broken", patched(xzFile(), 30, "ZY"), "xz", false, false},
        {"xz header crc", flipped(xzFile(), 8), "xz", false, false},
        // Bytes overwritten in place inside the block: its chain of LZMA2
        // chunk headers breaks where they cover one, the footer still good.
        {"xz lzma2 block", xzFileWithBlock(lzma2Chunks()), "xz", true, false},
        {"xz lzma2 chunk header overwritten", patched(xzFileWithBlock(lzma2Chunks()), 32, "\x7F"),
         "xz", false, false},
        {"xz lzma2 chunk length overwritten", patched(xzFileWithBlock(lzma2Chunks()), 36, "\x09"),
         "xz", false, false},
        {"xz lzma2 end marker early",
         patched(xzFileWithBlock(lzma2Chunks()), 24, std::string(1, '\0')), "xz", false, false},
        {"xz block header crc", flipped(xzFileWithBlock(lzma2Chunks()), 14), "xz", false, false},
        {"zstd", zstdFile(), "zstd", true, false},
        {"zstd reserved block", zstdFile(3), "zstd", false, false},
        {"zstd bytes after the frame", zstdFile() + "junk", "zstd", false, false},
        {"lz4", lz4File(), "lz4", true, false},
        {"zstd after a skippable frame", le(0x184D2A50u, 4) + le(3, 4) + "abc" + zstdFile(), "zstd",
         true, false},
        {"lz4 legacy", std::string("\x02\x21\x4C\x18") + le(5, 4) + "hello" + zeros(4), "lz4",
         true, false},
        {"lz4 legacy block past the end", std::string("\x02\x21\x4C\x18") + le(500, 4) + "hello",
         "lz4", false, false},
        {"lz4 descriptor checksum", lz4File(false), "lz4", false, false},
        {"7z", sevenZipFile(std::string("\x01\0", 2)), "7z", true, false},
        {"7z aes coder", sevenZipFile(std::string("\x17\x06\x01\x09\x04\x06\xF1\x07\x01\0", 10)),
         "7z", true, true},
        {"7z next header crc", patched(sevenZipFile(std::string("\x01\0", 2)), 37, "\x02"), "7z",
         false, false},
        {"7z lzma2", sevenZipLzma2File(lzma2Chunks()), "7z", true, false},
        {"7z lzma2 chunk header overwritten", patched(sevenZipLzma2File(lzma2Chunks()), 40, "\x33"),
         "7z", false, false},
        {"tar", tarFile(), "tar", true, false},
        {"tar checksum", tarFile(false), "tar", false, false},
        {"deb",
         "!<arch>\n" + arMember("debian-binary", "2.0\n") + arMember("data.tar.xz", xzFile()),
         "deb", true, false},
        {"deb member no xz",
         "!<arch>\n" + arMember("debian-binary", "2.0\n") + arMember("data.tar.xz", noise(40, 2)),
         "deb", false, false},
        {"ar member past the end", "!<arch>\n" + arMember("a.o", "abcdef").substr(0, 64), "ar",
         false, false},
        {"cab", cabFile(44), "cab", true, false},
        {"cab size not the file's", cabFile(4000), "cab", false, false},
        {"zip", zipFile({{"a.txt", "hello"}, {"b.txt", "world", 0}}), "zip", true, false},
        {"zip encrypted member", zipFile({{"a.txt", "hello", 8, 1}}), "zip", true, true},
        {"zip local header differs", zipFile({{"a.txt", "hello"}}, 1), "zip", false, false},
        {"zip end record cut", zipFile({{"a.txt", "hello"}}).substr(0, 70), "zip", false, false},
        {"zip bytes before the archive", "prefix" + zipFile({{"a.txt", "hello"}}), nullptr, false,
         false},
        {"jar", zipFile({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}}), "jar", true, false},
        {"odt",
         zipFile(
             {{"mimetype", "application/vnd.oasis.opendocument.text", 0}, {"content.xml", "x"}}),
         "odt", true, false},
        {"png", pngFile(), "png", true, false},
        {"png chunk crc", patched(pngFile(), 40, "X"), "png", false, false},
        {"png bytes after the end", pngFile() + "hidden", "png", false, false},
        {"jpeg", jpegFile(std::string("\x12\x34\xFF\x00\x56\xFF\xD0\x78", 8)), "jpeg", true, false},
        {"jpeg byte after 0xFF", jpegFile(std::string("\x12\x34\xFF\x23\x56", 5)), "jpeg", false,
         false},
        {"jpeg without end", jpegFile("\x12\x34").substr(0, 32), "jpeg", false, false},
        {"gif", gifFile(), "gif", true, false},
        {"gif without trailer", gifFile(false), "gif", false, false},
        {"webp", "RIFF" + le(18, 4) + "WEBPVP8L" + le(5, 4) + "abcde" + zeros(1), "webp", true,
         false},
        {"webp size past the end", "RIFF" + le(400, 4) + "WEBPVP8L" + le(5, 4) + "abcde" + zeros(1),
         "webp", false, false},
        {"mp3", mp3File(3), "mp3", true, false},
        {"mp3 with tag", std::string("ID3\x04\0\0\0\0\0\x0A", 10) + zeros(10) + mp3File(2), "mp3",
         true, false},
        {"mp3 frame broken", mp3File(2) + "\xFF\x00" + zeros(415) + mp3File(1), "mp3", false,
         false},
        {"ogg", oggPage("first") + oggPage("second"), "ogg", true, false},
        {"ogg page crc", oggPage("first") + oggPage("second", false), "ogg", false, false},
        {"flac", flacFile(), "flac", true, false},
        {"flac no frame", patched(flacFile(), 42, "ab"), "flac", false, false},
        {"mp4", isoFile(16), "mp4", true, false},
        {"mp4 box past the end", isoFile(400), "mp4", false, false},
        {"pdf", pdfFile("<< /Size 2 /Root 1 0 R >>"), "pdf", true, false},
        {"pdf encrypted", pdfFile("<< /Size 2 /Root 1 0 R /Encrypt 3 0 R >>"), "pdf", true, true},
        {"pdf stream", pdfFile("<< /Size 3 >>", 0, "2 0 obj\n<< /Length 5 >>\nstream\nhello\nendstream\n"),
         "pdf", true, false},
        {"pdf stream length wrong",
         pdfFile("<< /Size 3 >>", 0, "2 0 obj\n<< /Length 9 >>\nstream\nhello\nendstream\n"), "pdf",
         false, false},
        {"pdf startxref astray", pdfFile("<< /Size 2 >>", 7), "pdf", false, false},
        {"pdf without end", pdfFile("<< /Size 2 >>").substr(0, 120), "pdf", false, false},
        {"woff", woffFile(68), "woff", true, false},
        {"woff length", woffFile(90), "woff", false, false},
        {"woff2", woff2File(), "woff2", true, false},
        {"office encrypted", cfbFile(true), "office-encrypted", true, true},
        {"compound file", cfbFile(false), "cfb", true, false},
        {"openpgp", openPgpFile(29), "openpgp", true, true},
        {"openpgp packet past the end", openPgpFile(90), "openpgp", false, true},
        {"age", ageFile(16 + 21), "age", true, true},
        {"age payload no whole chunk", ageFile(16 + 10), "age", false, true},
        {"luks1", luks1File(), "luks1", true, true},
        {"luks1 slot state", patched(luks1File(), 208, "\x12"), "luks1", false, true},
        {"luks2", luks2File(jsonGood), "luks2", true, true},
        {"luks2 without second header", luks2File(jsonGood).substr(0, 16000), "luks2", false, true},
        {"kdbx", kdbxFile(true), "kdbx", true, true},
        {"kdbx unknown field", kdbxFile(false), "kdbx", false, true},
        {"openssl enc", "Salted__" + noise(40, 8), "openssl-enc", true, true},
        {"random", noise(5000, 9), nullptr, false, false},
        {"text", "just some words\nand a second line\n", nullptr, false, false},
        {"zeros", zeros(3000), nullptr, false, false},
        {"MZ alone", "MZ" + zeros(100), nullptr, false, false},
    };
}

class Containers : public testing::TestWithParam<Case> {};

TEST_P(Containers, NamedCheckedAndBounded) {
    const Case& c = GetParam();
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
    const Container found = recognizeContainerInMemory(bytes, c.bytes.size());
    if (c.name == nullptr) {
        EXPECT_EQ(found.name, nullptr) << found.name;
        return;
    }
    ASSERT_NE(found.name, nullptr);
    EXPECT_STREQ(found.name, c.name);
    EXPECT_EQ(found.valid, c.valid) << (found.hasProblem ? found.problem.text : "no problem");
    // An invalid container must say why, and a valid one must have no problem noted.
    EXPECT_EQ(found.hasProblem, !c.valid);
    if (found.hasProblem) {
        EXPECT_NE(found.problem.text, nullptr);
        // An offset equal to the size is allowed, for a problem noted at the very end of the file.
        EXPECT_LE(found.problem.offset, c.bytes.size());
    }
    EXPECT_EQ(found.encrypted, c.encrypted);
    for (std::size_t i = 0; i < found.rangeCount; ++i) {
        EXPECT_LE(found.ranges[i].offset + found.ranges[i].length, c.bytes.size());
        if (i > 0) {
            // Strictly greater: ranges come in file order, do not overlap, and two that touch must
            // have been joined into one.
            EXPECT_GT(found.ranges[i].offset,
                      found.ranges[i - 1].offset + found.ranges[i - 1].length);
        }
    }
    // Every prefix: still bounded, and never a read outside the bytes.
    for (std::size_t cut = 0; cut < c.bytes.size(); cut += 1 + c.bytes.size() / 64) {
        // The step of 1 + size / 64 keeps this to at most 64 prefixes: 5000 bytes are cut every
        // 79. Name and validity are not compared, as a prefix may rightly be judged otherwise than
        // the whole file.
        const Container part = recognizeContainerInMemory(bytes, cut);
        for (std::size_t i = 0; i < part.rangeCount; ++i) {
            EXPECT_LE(part.ranges[i].offset + part.ranges[i].length, cut);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Containers, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, so two labels must not differ in punctuation alone. The
                             // cast is needed because isalnum is undefined for negative char
                             // values.
                             std::string name;
                             for (const char* c = info.param.label; *c; ++c) {
                                 name.push_back(std::isalnum(static_cast<unsigned char>(*c)) ? *c
                                                                                             : '_');
                             }
                             return name;
                         });

// A source that counts what it was asked for.
struct CountedBytes {
    MemoryBytes memory;
    std::uint64_t asked = 0;
};

std::size_t readCounted(const void* context, std::uint64_t offset, unsigned char* out,
                        std::size_t count) {
    // The source passes its context as const, but the callers' CountedBytes objects are not const,
    // so casting that away to count is allowed.
    auto* counted = static_cast<CountedBytes*>(const_cast<void*>(context));
    // Counts what is requested, before the read, so a read that comes back short still counts in
    // full.
    counted->asked += count;
    const ByteSource inner = memorySource(counted->memory);
    return inner.read(inner.context, offset, out, count);
}

// No tail is given, so what lies past `head` has to come through the counting source. `counted`
// keeps pointing into `file` after the return, and `head` must not exceed the file's size.
Container checkWithBudget(const std::string& file, std::size_t head, std::uint64_t budget,
                          CountedBytes& counted) {
    counted.memory = {reinterpret_cast<const unsigned char*>(file.data()), file.size()};
    ContainerBytes given;
    given.source = {&counted, readCounted, file.size()};
    given.head = counted.memory.bytes;
    given.headLength = head;
    given.budget = budget;
    return recognizeContainer(given);
}

// A PNG of many chunks: walking its headers past the head costs reads.
std::string longPng(int chunks) {
    std::string file = "\x89PNG\r\n\x1A\n" +
                       pngChunk("IHDR", be(1, 4) + be(1, 4) + std::string("\x08\x02\0\0\0", 5));
    // Each IDAT takes 512 bytes with its framing, so 200 of them make a file of 33 + 200 * 512 +
    // 12 = 102445 bytes. A seed for each chunk keeps them different.
    for (int i = 0; i < chunks; ++i) file += pngChunk("IDAT", noise(500, i));
    return file + pngChunk("IEND", "");
}

TEST(ContainerBudget, ReadsNoMoreThanTheBudgetAndJudgesNothingPastIt) {
    const std::string file = longPng(200);
    for (std::uint64_t budget : {0u, 100u, 1000u, 4000u}) {
        CountedBytes counted;
        const Container found = checkWithBudget(file, 1024, budget, counted);
        EXPECT_STREQ(found.name, "png");
        // Running out of budget is no fault of the file: it stays valid, and only `checkedWhole`
        // tells that the walk did not finish.
        EXPECT_TRUE(found.valid) << budget;
        EXPECT_FALSE(found.checkedWhole) << budget;
        EXPECT_LE(counted.asked, budget);
        EXPECT_EQ(found.bytesRead, counted.asked);
    }
    CountedBytes counted;
    // 1 << 20 bytes is about ten times the file, so here the walk can reach the end.
    const Container whole = checkWithBudget(file, 1024, 1 << 20, counted);
    EXPECT_TRUE(whole.checkedWhole);
    EXPECT_TRUE(whole.valid);
}

TEST(ContainerBudget, AProblemPastTheHeadIsFoundWithinTheBudget) {
    std::string file = longPng(200);
    // Chunks start every 512 bytes, so 600 overwritten ones are sure to cover a chunk header. Here
    // the damage starts at 51222 and the next header at 51233.
    file.replace(file.size() / 2, 600, noise(600, 99));  // a chunk header turned random
    CountedBytes counted;
    const Container found =
        checkWithBudget(file, file.size() / 2 - 4000, file.size() / 100, counted);
    EXPECT_STREQ(found.name, "png");
    EXPECT_FALSE(found.valid);
    EXPECT_LE(counted.asked, file.size() / 100);
}

TEST(ContainerBudget, AFreeTailCostsNothing) {
    const std::string file = zipFile({{"a.txt", noise(200000, 5)}, {"b.txt", "tail"}});
    CountedBytes counted;
    counted.memory = {reinterpret_cast<const unsigned char*>(file.data()), file.size()};
    ContainerBytes given;
    given.source = {&counted, readCounted, file.size()};
    given.head = counted.memory.bytes;
    given.headLength = 4096;
    // The tail holds the second member's local header, the central directory and the end record,
    // and the head holds the first local header. Only the first member's data lies between, so the
    // check can finish without a single read.
    given.tail = counted.memory.bytes + file.size() - 4096;
    given.tailLength = 4096;
    const Container found = recognizeContainer(given);
    EXPECT_STREQ(found.name, "zip");
    EXPECT_TRUE(found.valid);
    EXPECT_TRUE(found.checkedWhole);
    EXPECT_EQ(counted.asked, 0u);
}

TEST(ContainerOfScan, TheScanNamesTheContainerOfTheFileItMeasures) {
    fake::reset();
    const std::string file = longPng(300);
    fake::addFile("image.png", file);
    // The body is about 100000 bytes, from which deflate could give some 103 million at most, far
    // below the claimed 0xFFFFFFF0.
    fake::addFile("broken.gz", std::string("\x1F\x8B\x08\0\0\0\0\0\0\x03\0", 11) +
                                   noise(100000, 3) + le(0, 4) + le(0xFFFFFFF0u, 4));
    std::vector<unsigned char> readBuffer(READ_CHUNK_SIZE);
    // Both ways of measuring, with sections and a profile and without, must give the same
    // container answer.
    for (bool profiled : {false, true}) {
        FileProfile profile;
        Container container;
        const Measurement measured =
            measureFile(fileAtPath("image.png"), MeasureOptions{.withSections = profiled},
                        readBuffer.data(), profiled ? &profile : nullptr, &container);
        EXPECT_EQ(measured.status, MeasureStatus::OK);
        EXPECT_STREQ(container.name, "png");
        EXPECT_TRUE(container.valid);
        // One hundredth of the 153645 bytes of this file, 1536, is the most the check may read on
        // its own account.
        EXPECT_LE(container.bytesRead, file.size() / 100);
    }
    Container container;
    measureFile(fileAtPath("broken.gz"), MeasureOptions{}, readBuffer.data(), nullptr, &container);
    EXPECT_STREQ(container.name, "gzip");
    EXPECT_FALSE(container.valid);
    fake::reset();
}

}  // namespace

namespace {

// Checking the container changes how a file is read (by position, the first
// chunk first), never what is counted: small, in pieces, on several threads.
TEST(ContainerOfScan, TheMeasuresAreTheSameWithTheCheckAsWithout) {
    fake::reset();
    const std::string gz = std::string("\x1F\x8B\x08\0\0\0\0\0\0\x03\0", 11);
    for (std::size_t size : {std::size_t{5000}, std::size_t{70000}, std::size_t{3} << 20,
                             std::size_t{9} << 20}) {
        // The zeros at the end make the file uneven, so the measures differ along it and a chunk
        // counted twice or left out would show.
        fake::addFile("f", gz + noise(size, static_cast<unsigned>(size)) + zeros(size / 3));
        std::vector<unsigned char> readBuffer(READ_CHUNK_SIZE);
        const MeasureOptions options{.threads = 4, .withVerdict = true};
        const Measurement plain = measureFile(fileAtPath("f"), options, readBuffer.data());
        Container container;
        const Measurement checked =
            measureFile(fileAtPath("f"), options, readBuffer.data(), nullptr, &container);
        EXPECT_EQ(checked.status, MeasureStatus::OK);
        EXPECT_EQ(checked.size, plain.size);
        // Compared for equality, not closeness: the check must leave the results exactly as they
        // were.
        EXPECT_EQ(checked.abs, plain.abs) << size;
        EXPECT_EQ(checked.chi, plain.chi) << size;
        EXPECT_EQ(checked.p, plain.p) << size;
        EXPECT_STREQ(container.name, "gzip");
    }
    fake::reset();
}

}  // namespace

// An archive that stores its members: one that is a valid compressed stream
// of its own explains the archive (a stored .gz), where a stored member that
// only looks like one, or plain bytes, do not.
TEST(StoredMembers, AStoredCompressedStreamMakesTheArchiveCompress) {
    struct StoredCase {
        const char* label;
        std::string member;
        bool compresses;
    };
    const std::vector<StoredCase> stored{
        {"stored gzip", gzipFile(), true},
        {"stored xz", xzFileWithBlock(lzma2Chunks()), true},
        {"stored broken gzip", gzipFile(0xFFFFFFF0u), false},
        {"stored noise", noise(200, 9), false},
    };
    for (const StoredCase& c : stored) {
        SCOPED_TRACE(c.label);
        // Both members use method 0, so the zip itself compresses nothing and `compresses` can
        // come only from the inner member.
        const std::string zip = zipFile({{"a.txt", "hello", 0}, {"inner", c.member, 0}});
        const Container found = recognizeContainerInMemory(
            reinterpret_cast<const unsigned char*>(zip.data()), zip.size());
        EXPECT_STREQ("zip", found.name);
        // The zip stays valid even around a broken gzip; a member's faults are not the archive's.
        EXPECT_TRUE(found.valid);
        EXPECT_EQ(c.compresses, found.compresses);
        // An assertion, because ranges[0] below has meaning only when there is a range.
        ASSERT_EQ(c.compresses ? 1u : 0u, found.rangeCount);
        if (c.compresses) {
            // The range must cover exactly the member's data, not its local header. The first
            // member takes 40 bytes and the second's header 35, so the data starts at 75; the
            // stored xz, 72 bytes long, then ends at 147.
            EXPECT_EQ(zip.find(c.member), found.ranges[0].offset);
            EXPECT_EQ(c.member.size(), found.ranges[0].length);
        }
    }
}
