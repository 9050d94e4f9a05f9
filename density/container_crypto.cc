// The containers of legitimate encryption: OpenPGP messages and keys, age,
// LUKS1 and LUKS2, KeePass databases, and `openssl enc` output.
#include <algorithm>
#include <string_view>

#include "density/container_read.h"

namespace {

// One OpenPGP packet header.
struct PgpPacket {
    unsigned tag = 0;
    // Counts the tag byte and the length bytes, so a packet's body starts this far past its own
    // start.
    std::uint64_t headerSize = 0;
    // With `partial` set this is the size of the first part only; with `indeterminate` set it
    // stays 0 and means nothing.
    std::uint64_t bodySize = 0;
    bool partial = false;        // the body goes on in further parts
    bool indeterminate = false;  // the body runs to the end of the file
};

// A new-format length from `bytes`: answers the header bytes it took, 0 when
// it runs past `size`.
std::size_t newLength(const unsigned char* bytes, std::size_t size, PgpPacket& packet) {
    if (size < 1) return 0;
    const unsigned first = bytes[0];
    // Cleared on each call, since skipPartialBody passes the same packet again for each part and
    // ends when a length is not partial.
    packet.partial = false;
    if (first < 192) {
        packet.bodySize = first;
        return 1;
    }
    if (first < 224) {
        if (size < 2) return 0;
        // Two-byte lengths carry on where one-byte ones stop: 200 then 10 gives (8 << 8) + 10 +
        // 192 = 2250, and the least, 192 then 0, gives 192.
        packet.bodySize = ((first - 192) << 8) + bytes[1] + 192;
        return 2;
    }
    // 255 must be tested before the partial case, which takes all that is left, 224 to 254.
    if (first == 255) {
        if (size < 5) return 0;
        packet.bodySize = be32(bytes + 1);
        return 5;
    }
    packet.partial = true;
    // A part's size is a power of two: 234 & 0x1F is 10, so the part has 1024 bytes.
    packet.bodySize = std::uint64_t{1} << (first & 0x1F);
    return 1;
}

// The top bit is set in any packet header, and the next one chooses the new format (6 bits of tag,
// lengths by newLength) or the old (4 bits of tag, 2 bits for the kind of length). 0x85 is old,
// tag 1, with a two-byte length. After a false answer the packet must not be used.
bool parsePacketHeader(const unsigned char* bytes, std::size_t size, PgpPacket& packet) {
    if (size < 2 || !(bytes[0] & 0x80)) return false;
    packet = PgpPacket{};
    if (bytes[0] & 0x40) {
        packet.tag = bytes[0] & 0x3F;
        const std::size_t taken = newLength(bytes + 1, size - 1, packet);
        packet.headerSize = 1 + taken;
        return taken != 0;
    }
    packet.tag = (bytes[0] >> 2) & 0x0F;
    switch (bytes[0] & 3) {
    case 0:
        packet.bodySize = bytes[1];
        packet.headerSize = 2;
        return true;
    case 1:
        if (size < 3) return false;
        packet.bodySize = be16(bytes + 1);
        packet.headerSize = 3;
        return true;
    case 2:
        if (size < 5) return false;
        packet.bodySize = be32(bytes + 1);
        packet.headerSize = 5;
        return true;
    default:
        packet.indeterminate = true;
        packet.headerSize = 1;
        return true;
    }
}

bool isPublicKeyAlgorithm(unsigned algorithm) {
    return algorithm == 1 || algorithm == 2 || algorithm == 3 || algorithm == 16 ||
           algorithm == 17 || algorithm == 18 || algorithm == 19 || algorithm == 22 ||
           (algorithm >= 25 && algorithm <= 28);
}

// Whether the first packet's body begins as its tag requires: what tells an
// OpenPGP file from bytes that happen to begin with a packet tag.
bool firstPacketHolds(const PgpPacket& packet, const unsigned char* body, std::size_t size) {
    if (size < 2) return false;
    switch (packet.tag) {
    case 1:  // public-key encrypted session key
        // The algorithm is at offset 9, after the version byte and an 8-byte key ID. For version 6
        // only the version is tested.
        return (body[0] == 3 && size >= 10 && isPublicKeyAlgorithm(body[9])) || body[0] == 6;
    case 3:  // symmetric-key encrypted session key
        // The cipher comes first, then the kind of key derivation. The size is tested before
        // body[2] is read, as only 2 bytes are sure here.
        return (body[0] == 4 && body[1] >= 1 && body[1] <= 13 && size >= 3 &&
                (body[2] == 0 || body[2] == 1 || body[2] == 3 || body[2] == 4)) ||
               body[0] == 5 || body[0] == 6;
    case 2:  // signature
        return body[0] >= 3 && body[0] <= 6;
    case 4:  // one-pass signature
        return body[0] == 3 || body[0] == 6;
    case 5:
    case 6:  // secret or public key
        // A 4-byte creation time lies between the version and the algorithm, hence offset 5.
        return (body[0] == 4 || body[0] == 6) && size >= 6 && isPublicKeyAlgorithm(body[5]);
    case 8:  // compressed data
        return body[0] >= 1 && body[0] <= 3;
    case 11:  // literal data
        return body[0] == 'b' || body[0] == 't' || body[0] == 'u' || body[0] == 'l' ||
               body[0] == '1';
    // Tags of encrypted data end here too: they are accepted later in a file, but not as what
    // identifies it.
    default: return false;
    }
}

bool isEncryptedDataTag(unsigned tag) { return tag == 9 || tag == 18 || tag == 20; }

// The parts of a body of partial lengths: answers where the body ends, 0 when
// the walk ended.
std::uint64_t skipPartialBody(ContainerReader& reader, std::uint64_t at, PgpPacket packet) {
    // A length follows each part. With a first part of 1024 bytes at offset 2, the next length is
    // at 1026; if that byte is 100, the body ends at 1027 + 100 = 1127. A packet that is not
    // partial skips the loop and gets only the last check.
    for (int parts = 0; packet.partial; ++parts) {
        if (!fitsIn(at, packet.bodySize, reader.length)) {
            noteProblem(reader, at, "a packet's part runs past the end");
            return 0;
        }
        at += packet.bodySize;
        unsigned char length[5];
        const std::size_t got =
            static_cast<std::size_t>(std::min<std::uint64_t>(5, reader.length - at));
        if (got == 0) {
            noteProblem(reader, at, "a packet ends before its last part");
            return 0;
        }
        if (readBytes(reader, at, length, got) != ReadResult::DONE) return 0;
        const std::size_t taken = newLength(length, got, packet);
        if (taken == 0) {
            noteProblem(reader, at, "a packet's part length runs past the end");
            return 0;
        }
        at += taken;
    }
    if (!fitsIn(at, packet.bodySize, reader.length)) {
        noteProblem(reader, at, "a packet runs past the end");
        return 0;
    }
    return at + packet.bodySize;
}

void walkPgpPackets(ContainerReader& reader, std::uint64_t at) {
    for (int packets = 0; at < reader.length && packets < 4096; ++packets) {
        // One tag byte and at most 5 length bytes.
        unsigned char header[6];
        const std::size_t got =
            static_cast<std::size_t>(std::min<std::uint64_t>(6, reader.length - at));
        if (readBytes(reader, at, header, got) != ReadResult::DONE) return;
        PgpPacket packet;
        if (!parsePacketHeader(header, got, packet) || packet.tag == 0 || packet.tag > 21) {
            noteProblem(reader, at, "no packet where one should be");
            return;
        }
        // A session key packet is enough to mark the file encrypted, before the data it belongs to
        // is reached.
        if (packet.tag == 1 || packet.tag == 3 || isEncryptedDataTag(packet.tag))
            reader.found->encrypted = true;
        const std::uint64_t body = at + packet.headerSize;
        const std::uint64_t end =
            packet.indeterminate ? reader.length : skipPartialBody(reader, body, packet);
        if (end == 0) return;
        // The range runs from the first body byte to the end, so for a body in parts it takes in
        // the length bytes between them.
        if (isEncryptedDataTag(packet.tag) || packet.tag == 8) addPayload(reader, body, end - body);
        if (packet.tag == 8) reader.found->compresses = true;
        at = end;
    }
    // False when the limit of 4096 packets stopped the walk before the end of the file.
    reader.found->checkedWhole = at >= reader.length;
}

// Tests the begin line at the start and looks for the end line anywhere in the last 128 bytes, so
// line ends or a little text after it do no harm. The armored text between is not read, and
// `encrypted` is taken from the caller.
bool recognizeArmor(ContainerReader& reader, const StartBytes& start, std::string_view begin,
                    std::string_view endLine, const char* name, bool encrypted) {
    if (!startsWith(start.bytes, start.size, begin)) return false;
    nameContainer(reader, name, false);
    reader.found->encrypted = encrypted;
    const std::size_t window =
        static_cast<std::size_t>(std::min<std::uint64_t>(reader.length, 128));
    unsigned char last[128];
    if (readBytes(reader, reader.length - window, last, window) != ReadResult::DONE) return true;
    const std::string_view text(reinterpret_cast<const char*>(last), window);
    if (text.find(endLine) == std::string_view::npos) {
        noteProblem(reader, reader.length - window, "the armor's end line is missing");
        return true;
    }
    reader.found->checkedWhole = true;
    return true;
}

// age's payload: a 16-byte nonce, then chunks of 64 KiB of plaintext and a
// 16-byte tag each, the last chunk shorter (empty only when all is empty).
bool agePayloadLengthHolds(std::uint64_t payload) {
    constexpr std::uint64_t CHUNK = 65536 + 16;
    if (payload < 16 + 16) return false;
    const std::uint64_t chunks = payload - 16;
    const std::uint64_t last = chunks % CHUNK;
    // 100 bytes of plaintext give a payload of 16 + 116, and 116 > 16 holds. A payload of 16 +
    // 65552 + 16 leaves 16, an empty chunk after a full one, and fails; 16 alone is accepted only
    // as the sole chunk.
    return last == 0 || last > 16 || chunks == 16;
}

void checkAge(ContainerReader& reader) {
    constexpr std::size_t MOST_HEADER = 2048;
    unsigned char header[MOST_HEADER];
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(reader.length, MOST_HEADER));
    if (readBytes(reader, 0, header, size) != ReadResult::DONE) return;
    const std::string_view text(reinterpret_cast<const char*>(header), size);
    const std::size_t mac = text.find("\n--- ");
    // A missing MAC line is carried on as npos, so the one test below covers both a missing line
    // and one without its end.
    const std::size_t lineEnd = mac == std::string_view::npos ? mac : text.find('\n', mac + 1);
    if (lineEnd == std::string_view::npos) {
        // A missing MAC line is a problem only when the whole file was read. Otherwise the header
        // may just go on past 2048 bytes, and the file is left unjudged.
        if (size == reader.length)
            noteProblem(reader, 0, "the header does not end with its MAC line");
        return;
    }
    if (text.substr(0, mac).find("\n-> ") == std::string_view::npos) {
        noteProblem(reader, 0, "the header names no recipient");
        return;
    }
    const std::uint64_t payload = lineEnd + 1;
    if (!agePayloadLengthHolds(reader.length - payload)) {
        noteProblem(reader, payload, "the payload's length is no whole number of chunks");
        return;
    }
    addPayload(reader, payload, reader.length - payload);
    reader.found->checkedWhole = true;
}

// Wants at least one printable character and then only NULs, so bytes left behind an ended string
// fail. A field filled to its last byte passes without a NUL.
bool isCString(const unsigned char* field, std::size_t size) {
    std::size_t at = 0;
    while (at < size && field[at] >= 0x20 && field[at] < 0x7F) ++at;
    if (at == 0) return false;
    for (; at < size; ++at) {
        if (field[at] != 0) return false;
    }
    return true;
}

void checkLuks1(ContainerReader& reader, const unsigned char* header) {
    nameContainer(reader, "luks1", true);
    // Offsets are stored in sectors of 512 bytes: a stored 4096 means byte 2,097,152. They are
    // widened first, as the product can pass 32 bits.
    const std::uint64_t payload = std::uint64_t{be32(header + 104)} * 512;
    const unsigned keyBytes = be32(header + 108);
    if (!isCString(header + 8, 32) || !isCString(header + 40, 32) || !isCString(header + 72, 32) ||
        (keyBytes != 16 && keyBytes != 32 && keyBytes != 64)) {
        noteProblem(reader, 8, "the cipher, hash or key size does not hold");
        return;
    }
    std::uint64_t firstKeyMaterial = payload;
    for (int slot = 0; slot < 8; ++slot) {
        const unsigned char* entry = header + 208 + 48 * slot;
        const std::uint32_t state = be32(entry);
        if (state != 0x00AC71F3u && state != 0x0000DEADu) {
            noteProblem(reader, 208 + 48 * slot, "a key slot is neither active nor inactive");
            return;
        }
        const std::uint64_t material = std::uint64_t{be32(entry + 40)} * 512;
        if (state == 0x00AC71F3u &&
            (material < 1024 || material >= payload || be32(entry + 44) == 0)) {
            noteProblem(reader, 208 + 48 * slot, "a key slot's material lies outside the header");
            return;
        }
        if (state == 0x00AC71F3u) firstKeyMaterial = std::min(firstKeyMaterial, material);
    }
    if (payload > reader.length) {
        noteProblem(reader, 104, "the payload begins past the end");
        return;
    }
    // The range begins at the lowest active key material, or at the payload when no slot is
    // active. That start is never past `payload`, which was just tested against the length, so the
    // subtraction cannot wrap.
    addPayload(reader, firstKeyMaterial, reader.length - firstKeyMaterial);
    reader.found->checkedWhole = true;
}

// The data segment's offset in a LUKS2 header's JSON area; 0 when not found.
std::uint64_t luks2DataOffset(std::string_view json) {
    const std::size_t segments = json.find("\"segments\"");
    if (segments == std::string_view::npos) return 0;
    // Finds the first offset after the "segments" key by text search, without parsing the JSON.
    // The key with its quotes and colon is 10 characters, so the digits start at key + 10.
    const std::size_t key = json.find("\"offset\":\"", segments);
    if (key == std::string_view::npos) return 0;
    std::uint64_t value = 0;
    for (std::size_t at = key + 10; at < json.size() && json[at] >= '0' && json[at] <= '9'; ++at) {
        // Stops long before the multiplication could wrap; a number this large counts as not
        // found.
        if (value > (std::uint64_t{1} << 55)) return 0;
        value = value * 10 + static_cast<std::uint64_t>(json[at] - '0');
    }
    return value;
}

void checkLuks2(ContainerReader& reader, const unsigned char* header) {
    nameContainer(reader, "luks2", true);
    const std::uint64_t size = be64(header + 8);
    // The size must be a power of two from 16 KiB to 4 MiB; `size & (size - 1)` is 0 only for
    // those. The first header must also give its own offset as 0.
    if (size < 16384 || size > (std::uint64_t{4} << 20) || (size & (size - 1)) ||
        be64(header + 256) != 0 || !isCString(header + 72, 32)) {
        noteProblem(reader, 8, "the header's size, offset or checksum kind does not hold");
        return;
    }
    unsigned char secondary[8];
    // The second header lies directly after the first, at offset `size`. As that is at least
    // 16384, reading it also shows that the JSON bytes at 4096 are inside the file.
    if (!readOrNote(reader, size, secondary, 8, "the second header lies past the end")) return;
    if (std::memcmp(secondary, "SKUL\xBA\xBE\0\x02", 8) != 0) {
        noteProblem(reader, size, "no second header where the first says");
        return;
    }
    unsigned char json[1024];
    if (readBytes(reader, 4096, json, sizeof json) != ReadResult::DONE) return;
    if (json[0] != '{') {
        noteProblem(reader, 4096, "the metadata area holds no JSON");
        return;
    }
    const std::uint64_t data =
        luks2DataOffset(std::string_view(reinterpret_cast<const char*>(json), sizeof json));
    if (data == 0 || data > reader.length) {
        // A header alone (a backup) ends where its areas do.
        if (data == 0) noteProblem(reader, 4096, "the metadata names no data segment");
        reader.found->checkedWhole = data != 0;
        return;
    }
    addPayload(reader, 2 * size, reader.length - 2 * size);
    reader.found->checkedWhole = true;
}

void checkKdbx(ContainerReader& reader, const StartBytes& start) {
    const unsigned major = le16(start.bytes + 10);
    if (major < 2 || major > 4) {
        noteProblem(reader, 8, "an unknown version");
        return;
    }
    // Version 4 widened the size of a header field from 2 bytes to 4; reading one width for the
    // other would throw off each later field.
    const std::size_t sizeBytes = major >= 4 ? 4 : 2;
    std::uint64_t at = 12;
    for (int fields = 0; fields < 64; ++fields) {
        unsigned char field[5];
        if (!readOrNote(reader, at, field, 1 + sizeBytes, "a header field runs past the end"))
            return;
        const std::uint64_t size = sizeBytes == 4 ? le32(field + 1) : le16(field + 1);
        if (field[0] > 11 || !fitsIn(at + 1 + sizeBytes, size, reader.length)) {
            noteProblem(reader, at, "a header field's kind or size does not hold");
            return;
        }
        // In version 3, a field of 32 bytes at offset 12 is followed by the next at 12 + 1 + 2 +
        // 32 = 47.
        at += 1 + sizeBytes + size;
        // Kind 0 ends the header. It may carry data of its own, so `at` moves past that first, and
        // the payload begins after it.
        if (field[0] == 0) {
            addPayload(reader, at, reader.length - at);
            reader.found->checkedWhole = true;
            return;
        }
    }
    noteProblem(reader, at, "the header does not end");
}

}  // namespace

bool recognizeOpenPgp(ContainerReader& reader, const StartBytes& start) {
    // The message line must be tried first: the shorter "BEGIN PGP " matches messages too, and
    // would name them without marking them encrypted.
    if (recognizeArmor(reader, start, "-----BEGIN PGP MESSAGE-----", "-----END PGP MESSAGE-----",
                       "openpgp-armor", true) ||
        recognizeArmor(reader, start, "-----BEGIN PGP ", "-----END PGP ", "openpgp-armor", false)) {
        return true;
    }
    PgpPacket first;
    // Many binary files begin with a byte that could be a packet tag, so the first body must look
    // right and, where its length is known, fit in the file. Nothing is named before that.
    if (!parsePacketHeader(start.bytes, start.size, first) || first.headerSize >= start.size ||
        !firstPacketHolds(first, start.bytes + first.headerSize, start.size - first.headerSize) ||
        (!first.indeterminate && !first.partial &&
         !fitsIn(first.headerSize, first.bodySize, reader.length))) {
        return false;
    }
    nameContainer(reader, "openpgp", false);
    walkPgpPackets(reader, 0);
    return true;
}

bool recognizeAge(ContainerReader& reader, const StartBytes& start) {
    if (recognizeArmor(reader, start, "-----BEGIN AGE ENCRYPTED FILE-----",
                       "-----END AGE ENCRYPTED FILE-----", "age-armor", true)) {
        return true;
    }
    if (!startsWith(start.bytes, start.size, "age-encryption.org/v1\n")) return false;
    nameContainer(reader, "age", true);
    reader.found->encrypted = true;
    checkAge(reader);
    return true;
}

bool recognizeLuks(ContainerReader& reader, const StartBytes& start) {
    // The 512 bytes are needed because checkLuks2 reads its fields straight from the head.
    if (!startsWith(start.bytes, start.size, "LUKS\xBA\xBE") || start.size < 512) return false;
    reader.found->encrypted = true;
    const unsigned version = be16(start.bytes + 6);
    if (version == 1) {
        // The first version's header with its key slots: 592 bytes.
        unsigned char header[592];
        // Named before the read, so that a file too short for the header is still reported as
        // luks1.
        nameContainer(reader, "luks1", true);
        if (!readOrNote(reader, 0, header, sizeof header, "the header is cut short")) return true;
        checkLuks1(reader, header);
    } else if (version == 2) {
        checkLuks2(reader, start.bytes);
    } else {
        nameContainer(reader, "luks", true);
        noteProblem(reader, 6, "an unknown version");
    }
    return true;
}

bool recognizeKeePass(ContainerReader& reader, const StartBytes& start) {
    if (!startsWith(start.bytes, start.size, "\x03\xD9\xA2\x9A") || start.size < 12) return false;
    const std::uint32_t kind = le32(start.bytes + 4);
    if (kind == 0xB54BFB65u) {  // the first format: a fixed header of 124 bytes
        nameContainer(reader, "kdb", true);
        reader.found->encrypted = true;
        if (reader.length < 124) noteProblem(reader, 0, "the header is cut short");
        addPayload(reader, 124, reader.length);
        reader.found->checkedWhole = true;
        return true;
    }
    // The first 4 bytes are shared by the formats, so the second 4 decide; another value is
    // refused before anything is named.
    if (kind != 0xB54BFB67u && kind != 0xB54BFB66u) return false;
    nameContainer(reader, "kdbx", true);
    reader.found->encrypted = true;
    checkKdbx(reader, start);
    return true;
}

bool recognizeOpensslEnc(ContainerReader& reader, const StartBytes& start) {
    if (!startsWith(start.bytes, start.size, "Salted__")) return false;
    nameContainer(reader, "openssl-enc", true);
    reader.found->encrypted = true;
    // 8 bytes of magic and 8 of salt come before the encrypted data, which has no structure of its
    // own to check.
    if (reader.length < 16) {
        noteProblem(reader, 8, "the salt is cut short");
        return true;
    }
    addPayload(reader, 16, reader.length - 16);
    reader.found->checkedWhole = true;
    return true;
}
