// The members of an archive, measured on their unpacked bytes: tar (plain or
// compressed with gzip, bzip2, xz, lzma, zstd, lz4 or compress), zip, 7z,
// cpio, ar (.deb) and ISO 9660, and archives inside them down to a depth.
// Nothing is written anywhere: every member's bytes go straight into its
// histogram. The archive is read through the host's file operations; where
// the build has no archive library, unpackAvailable() is false and
// unpackFile finds no archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "density/file_at.h"
#include "settings/measurement.h"

// The stack of a thread that unpacks: reading a member of an archive nested
// 8 deep runs the archive library's reading and its decompressor's once for
// every level outside it, on top of each other (and more so under the
// sanitizers, whose own bookkeeping also takes stack at times).
constexpr std::size_t UNPACKING_STACK_BYTES = std::size_t{1} << 20;

// What one archive (with all archives inside it) may cost before its reading
// stops. Against bombs: counted on the bytes actually unpacked, never on the
// sizes the archive declares.
struct UnpackBudget {
    // Bytes unpacked, over every level of nesting together.
    std::uint64_t mostBytes = std::uint64_t{64} << 30;
    // Unpacked bytes per byte read of the archive itself, once this many
    // bytes are unpacked (a small archive of text may well pack 50:1).
    std::uint64_t ratioFrom = std::uint64_t{64} << 20;
    std::uint64_t mostRatio = 200;
    // Members (regular files) over every level together.
    std::uint64_t mostMembers = 100000;
    // The members of the archive are at depth 1, those of an archive among
    // them at 2, and so on: members deeper than this are not read.
    int mostDepth = 8;
};

enum class MemberStatus : unsigned char {
    OK,         // measured: the figures hold
    EMPTY,      // 0 bytes
    ERROR,      // its bytes could not be unpacked (`problem` says why)
    LIMIT,      // a budget ran out before its bytes were all counted
    ENCRYPTED,  // its data is encrypted, and no passphrase is known
};

// The budget that ran out, for a LIMIT member.
enum class UnpackLimit : unsigned char { NONE, BYTES, RATIO, MEMBERS, DEPTH };

struct UnpackedMember {
    // The member's names, the outer archive's member first, as the archive
    // holds them (bytes kept as they are).
    std::vector<std::string> chain;
    // Where its bytes begin in the outer file: known where it and every
    // archive around it are members of tar, ar or cpio archives that no
    // filter compresses (the archive library tells no zip member's method).
    bool hasOffset = false;
    std::uint64_t offset = 0;
    MemberStatus status = MemberStatus::OK;
    UnpackLimit limit = UnpackLimit::NONE;
    // OK: the figures (with `size` the bytes unpacked) and the signature
    // ("MZ" or not); EMPTY: nothing; ERROR: the failure (a system error
    // number). Else the figures are not known.
    Measurement measurement;
    std::string problem;  // ERROR: the archive library's words
    // The archive `chain` names (the file itself when `chain` is empty)
    // could not be listed to its end; `status` is ERROR or ENCRYPTED.
    bool listingFailed = false;
};

struct UnpackOutcome {
    bool isArchive = false;  // the file was read as an archive
    // A zip: the member map tells where its members lie (density/members.h).
    bool zip = false;
    int failure = 0;         // why the file could not be opened (host/failure.h), else 0
    // In the archive's order; a member that is an archive comes before its
    // own members.
    std::vector<UnpackedMember> members;
};

// Kept from the measurement until the walk has shown the members.
const UnpackOutcome* keepUnpacked(UnpackOutcome&& unpacked);
void releaseUnpacked(const UnpackOutcome* unpacked);

// Whether this build can unpack archives at all.
bool unpackAvailable();

// Reads `file` as an archive and measures its members, with `withVerdict`
// the entropy and p too, with `withClass` the class and bit balance. Not an archive (or no archive library): isArchive
// false and no member. Once a budget runs out, the member being unpacked
// (and every archive it lies in) is a LIMIT member and nothing more of the
// file is read. Safe on several threads at once, each with its own file.
UnpackOutcome unpackFile(const FileAt& file, const UnpackBudget& budget, bool withVerdict,
                         bool withClass);

// The text of a limit, for the records and the report.
const char* limitText(UnpackLimit limit);
