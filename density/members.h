// The members of a zip-family file, each measured on its raw stored bytes
// (nothing is unpacked) in the same pass that measures the file: the file is
// cut into spans at every member's ends, and each member's counts are the
// sum of its spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "density/container.h"
#include "density/profile.h"
#include "density/zip_directory.h"
#include "host/files.h"
#include "settings/measurement.h"

// The members counted from the spans, at most: each costs two cuts, and each
// span 2 KiB while the file is counted. A member beyond them that shares no
// bytes with another is read on its own after the file; one that does is
// left out (the bytes of a bomb's overlapping entries are read once).
constexpr std::size_t MOST_MEMBERS_IN_SPANS = 2048;

struct MeasuredMember {
    ZipMember member;
    // OK (or EMPTY for a member of no stored bytes): the figures of its raw
    // bytes; its signature from their first two.
    Measurement measurement;
    // False: only its facts were read, and `measurement` holds nothing.
    bool measured = true;
};

struct FileMembers {
    std::vector<MeasuredMember> members;  // in central-directory order, directories left out
    std::string problem;                  // what the reader found wrong; empty when nothing
    // Members were left out (past the directory's bound, or overlapping
    // beyond the spans): the first of them by name, where it is known.
    bool stoppedEarly = false;
    std::string firstLeftOut;
};

// Which members are counted from the spans: their ranges, to be cut (with
// planSpans) before the file is counted.
struct MemberPlan {
    std::vector<FileRange> ranges;       // one per member in spans
    std::vector<std::size_t> inSpans;    // the members' places in the directory
};

MemberPlan planMembers(const ZipDirectory& directory);

// The measurement of `length` bytes from their 256 counts (the density
// calculator's, handed in so that this unit needs nothing of it).
using MeasureCounts = Measurement (*)(const double counts[256], double length, bool withVerdict);

// A member's stored bytes in the open file, for the rules of its class.
struct MemberBytes {
    FileHandle file = NO_FILE;
    unsigned char* buffer = nullptr;  // free for the reader's use
    std::size_t bufferSize = 0;
};

// The first bytes of a member read again to tell its own container.
constexpr std::uint64_t MEMBER_CONTAINER_HEAD = 1024;

// The container that `member`'s stored bytes make on their own, checked as a
// file's is (its first MEMBER_CONTAINER_HEAD bytes read into the buffer, the
// rest by position within the budget of its length). A null name where none.
Container containerOfMember(const MemberBytes& bytes, const ZipMember& member);

// The class (and the bit balance) of a member of OK measure, from its 256
// counts, with its bytes at hand; handed in like `measure`. Null: none.
using ClassifyMember = void (*)(const ZipMember& member, const double counts[256],
                                const MemberBytes& bytes, Measurement& measurement);

// The members' measures once the file is counted into `spans` (cut by
// `plan`): those in spans from their counts, the rest read from `file`
// through `readBuffer` (`bufferSize` bytes); each measured by `measure`.
FileMembers measureMembers(ZipDirectory&& directory, const MemberPlan& plan,
                           const SpanCounts& spans, FileHandle file, unsigned char* readBuffer,
                           std::size_t bufferSize, bool withVerdict, MeasureCounts measure,
                           ClassifyMember classify);

// The members' facts alone, without a pass over the file (for --unpack,
// which unpacks them): only the encrypted ones, which it cannot unpack, are
// measured, on their stored bytes read on their own from `file`.
FileMembers measureEncryptedMembers(ZipDirectory&& directory, FileHandle file,
                                    unsigned char* readBuffer, std::size_t bufferSize,
                                    bool withVerdict, MeasureCounts measure, ClassifyMember classify);

// Kept until releaseMembers, which the walk calls once it has shown them.
const FileMembers* keepMembers(FileMembers&& members);
void releaseMembers(const FileMembers* members);
