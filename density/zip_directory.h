// The member map of a zip file (and of what is a zip inside: jar, apk,
// docx/xlsx/pptx, odt, epub, whl), read from its central directory and each
// member's local header, without unpacking anything. Every field is checked
// against the file: a directory that is truncated or lies ends as a problem
// text beside the members that could be read, never as a read outside the
// file, and the work is bounded by MOST_ZIP_MEMBERS whatever the counts say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "density/executable.h"

// Central-directory entries read at most; the rest of a longer directory is
// left unread (a problem says so). Each costs its name and a result.
constexpr std::uint32_t MOST_ZIP_MEMBERS = 65536;

struct ZipMember {
    std::string name;  // the name's bytes as stored, whatever their encoding
    std::uint16_t method = 0;  // 0 stored, 8 deflated, ...
    std::uint16_t flags = 0;   // the general-purpose bits of the central directory
    bool encrypted = false;    // bit 0 of the flags
    bool isDirectory = false;  // a name ending in "/", and no bytes
    // Another member's data shares bytes with this one's (a bomb's trick):
    // its bytes are still what they are, but whoever unpacks members should
    // not unpack the same bytes again.
    bool overlaps = false;
    std::uint64_t headerOffset = 0;  // of the local header
    std::uint64_t dataOffset = 0;    // of the stored bytes, after the local header
    std::uint64_t storedSize = 0;    // as the central directory says
    std::uint64_t unpackedSize = 0;
    // What of [dataOffset, dataOffset + storedSize) lies inside the file.
    std::uint64_t storedInFile = 0;
    std::uint32_t crc = 0;
    // The first bytes of the stored data (for the signature rule), as many
    // as lie inside the file and the member, up to 2.
    unsigned char head[2] = {0, 0};
    std::uint8_t headLength = 0;
};

struct ZipDirectory {
    bool found = false;  // an end-of-central-directory record was found
    bool zip64 = false;
    std::uint64_t declaredCount = 0;  // entries the end record announces
    std::vector<ZipMember> members;   // in central-directory order, each checked
    std::string problem;  // what was found wrong; empty when nothing
    int problemCount = 0;
    // More than MOST_ZIP_MEMBERS entries: the rest are not read, and the name
    // of the first of them, where its header could be read, is kept.
    bool cut = false;
    std::string firstUnread;
};

// Whether the first bytes of a file show a zip: a local header ("PK\3\4") or
// the end record of an empty archive ("PK\5\6").
bool looksLikeZip(const unsigned char* head, std::size_t size);

// Reads the member map of the zip file in `source`. A file without an end
// record: found false, no members.
ZipDirectory readZipDirectory(const ByteSource& source);
