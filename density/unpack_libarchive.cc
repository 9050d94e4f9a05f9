// The archive reader over libarchive: the only file that calls it. The
// archive is read through the host (readAt); nested archives are read from
// their member's unpacked bytes as they stream, counted on the way.
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "density/density.h"
#include "density/file_class.h"
#include "density/histogram.h"
#include "density/unpack.h"
#include "host/failure.h"
#include "host/files.h"

namespace {

// What the archive is read in from the file.
constexpr std::size_t ARCHIVE_BLOCK = std::size_t{128} << 10;
// The holes of a sparse member are handed on in zeros of this many bytes.
constexpr std::size_t ZERO_BLOCK = 4096;
const unsigned char ZEROS[ZERO_BLOCK] = {};

struct Session {
    const UnpackBudget& budget;
    bool withVerdict = false;
    bool withClass = false;
    FileHandle file = NO_FILE;
    std::uint64_t length = 0;
    std::uint64_t position = 0;
    // The bytes of the file read, each counted once: entries whose data
    // overlap (one compressed stream unpacked for each of them) read the
    // same bytes again, and their unpacked bytes are held against the bytes
    // the archive holds. The spans read, start -> end, none touching.
    std::uint64_t packedRead = 0;
    std::map<std::uint64_t, std::uint64_t> spansRead{};
    std::uint64_t unpacked = 0;
    std::uint64_t members = 0;
    UnpackLimit stopped = UnpackLimit::NONE;
    std::unique_ptr<unsigned char[]> block{};
    std::vector<std::string> chain{};
    std::vector<UnpackedMember>& out;
    // For each depth, the first bytes of the member being read there.
    std::vector<std::vector<unsigned char>> firstBytes{};
    // What looks into a gzip'd member's first bytes (see gzipMayHoldArchive).
    z_stream inflater{};
    bool inflaterReady = false;
    std::unique_ptr<unsigned char[]> inflated{};
};

struct FreeReader {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
// A reader is freed however its reading ends (memory may run out on the way).
using Reader = std::unique_ptr<archive, FreeReader>;

// The formats and filters of the archives read; filters that would run an
// outside program are left out.
Reader newReader() {
    Reader owned(archive_read_new());
    archive* reader = owned.get();
    if (!reader) return nullptr;
    archive_read_support_filter_gzip(reader);
    archive_read_support_filter_bzip2(reader);
    archive_read_support_filter_xz(reader);
    archive_read_support_filter_lzma(reader);
    archive_read_support_filter_zstd(reader);
    archive_read_support_filter_lz4(reader);
    archive_read_support_filter_compress(reader);
    archive_read_support_format_tar(reader);
    archive_read_support_format_zip(reader);
    archive_read_support_format_7zip(reader);
    archive_read_support_format_cpio(reader);
    archive_read_support_format_ar(reader);
    archive_read_support_format_iso9660(reader);
    return owned;
}

// Counts the bytes [start, end) of the file that no read before covered.
void countRead(Session& session, std::uint64_t start, std::uint64_t end) {
    auto& spans = session.spansRead;
    auto next = spans.upper_bound(start);
    if (next != spans.begin() && std::prev(next)->second >= start) {
        --next;
        start = next->first;
    }
    std::uint64_t covered = 0;
    while (next != spans.end() && next->first <= end) {
        covered += next->second - next->first;
        end = std::max(end, next->second);
        next = spans.erase(next);
    }
    spans.emplace(start, end);
    session.packedRead += (end - start) - covered;
}

// The file itself, by position.
la_ssize_t readArchiveFile(archive* reader, void* data, const void** bytes) {
    Session& session = *static_cast<Session*>(data);
    if (session.stopped != UnpackLimit::NONE) return -1;
    const std::size_t got = readAt(session.file, session.position, session.block.get(), ARCHIVE_BLOCK);
    if (got == 0) {
        if (const int error = readFailure(session.file); error != 0) {
            archive_set_error(reader, error, "the file could not be read: %s", std::strerror(error));
            return -1;
        }
    }
    countRead(session, session.position, session.position + got);
    session.position += got;
    *bytes = session.block.get();
    return static_cast<la_ssize_t>(got);
}

la_int64_t skipArchiveFile(archive*, void* data, la_int64_t request) {
    Session& session = *static_cast<Session*>(data);
    const std::uint64_t left = session.length - std::min(session.position, session.length);
    const auto skipped = std::min(static_cast<std::uint64_t>(request), left);
    session.position += skipped;
    return static_cast<la_int64_t>(skipped);
}

la_int64_t seekArchiveFile(archive*, void* data, la_int64_t offset, int whence) {
    Session& session = *static_cast<Session*>(data);
    const auto base = whence == SEEK_SET   ? la_int64_t{0}
                      : whence == SEEK_CUR ? static_cast<la_int64_t>(session.position)
                                           : static_cast<la_int64_t>(session.length);
    const la_int64_t target = base + offset;
    if (target < 0) return ARCHIVE_FATAL;
    session.position = static_cast<std::uint64_t>(target);
    return target;
}

// One member's bytes as they are unpacked: counted, and handed on to an
// archive read inside it.
struct MemberStream {
    Session& session;
    archive* parent;
    ByteHistogram histogram{};
    std::uint64_t position = 0;  // bytes of the member so far
    const unsigned char* pending = nullptr;
    std::size_t pendingSize = 0;
    std::uint64_t pendingOffset = 0;
    // The member's first bytes, for its signature and its class.
    unsigned char head[HEAD_TEST_BYTES] = {};
    bool ended = false;
    bool failed = false;
    bool limited = false;
    int error = 0;  // the archive library's error number, when it failed
    std::string problem{};
    // The member's first bytes, already counted, handed once more to an
    // archive read inside it: the first block itself when it held them all,
    // else a copy of the blocks they came in (the session's, for its depth).
    const unsigned char* replay = nullptr;
    std::size_t replaySize = 0;
};

bool overBudget(Session& session) {
    const UnpackBudget& budget = session.budget;
    if (session.unpacked > budget.mostBytes) {
        session.stopped = UnpackLimit::BYTES;
    } else if (session.unpacked > budget.ratioFrom &&
               session.unpacked / budget.mostRatio > session.packedRead) {
        session.stopped = UnpackLimit::RATIO;
    }
    return session.stopped != UnpackLimit::NONE;
}

void count(MemberStream& member, const unsigned char* bytes, std::size_t size) {
    if (member.position < HEAD_TEST_BYTES) {
        const auto kept = static_cast<std::size_t>(
            std::min<std::uint64_t>(size, HEAD_TEST_BYTES - member.position));
        std::memcpy(member.head + member.position, bytes, kept);
    }
    countBytes(member.histogram, bytes, size);
    member.position += size;
    member.session.unpacked += size;
}

// The member's next bytes: their count, 0 at its end, -1 when it cannot be
// unpacked or a budget ran out.
la_ssize_t nextMemberBytes(MemberStream& member, const void** bytes) {
    if (member.ended) return 0;
    if (member.failed || member.limited) return -1;
    if (member.session.stopped != UnpackLimit::NONE) {
        member.limited = true;
        return -1;
    }
    if (member.pendingSize == 0) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(member.parent, &block, &size, &offset);
        if (status == ARCHIVE_EOF) {
            member.ended = true;
            return 0;
        }
        if (status < ARCHIVE_WARN) {
            member.failed = true;
            member.error = archive_errno(member.parent);
            const char* text = archive_error_string(member.parent);
            // Called from the archive library: nothing may be thrown through it.
            try {
                member.problem = text ? text : "the member could not be unpacked";
            } catch (const std::bad_alloc&) {
            }
            return -1;
        }
        member.pending = static_cast<const unsigned char*>(block);
        member.pendingSize = size;
        member.pendingOffset = offset < 0 ? member.position : static_cast<std::uint64_t>(offset);
        if (size == 0) return nextMemberBytes(member, bytes);
    }
    const unsigned char* delivered = member.pending;
    std::size_t size = member.pendingSize;
    if (member.pendingOffset > member.position) {
        // A hole of a sparse member reads as zero bytes.
        delivered = ZEROS;
        size = static_cast<std::size_t>(std::min<std::uint64_t>(member.pendingOffset - member.position, ZERO_BLOCK));
    } else {
        member.pendingSize = 0;
    }
    count(member, delivered, size);
    if (overBudget(member.session)) {
        member.limited = true;
        return -1;
    }
    *bytes = delivered;
    return static_cast<la_ssize_t>(size);
}

la_ssize_t readMember(archive*, void* data, const void** bytes) {
    MemberStream& member = *static_cast<MemberStream*>(data);
    if (member.replaySize > 0) {
        *bytes = member.replay;
        const auto size = static_cast<la_ssize_t>(member.replaySize);
        member.replaySize = 0;
        return size;
    }
    return nextMemberBytes(member, bytes);
}

// Where the signatures of the formats and filters read lie: all within a
// member's first 512 bytes, but ISO 9660's first volume descriptor, at 32 KiB.
constexpr std::size_t ISO_DESCRIPTOR = 32768;
constexpr std::size_t SIGNATURE_SPAN = ISO_DESCRIPTOR + 6;

bool startsWith(const unsigned char* bytes, std::size_t size, const char* signature, std::size_t length) {
    return size >= length && std::memcmp(bytes, signature, length) == 0;
}

std::uint32_t littleEndian32(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// A tar header's checksum field holds an octal number (or a block of zeros
// ends an empty tar): a header the tar reader could take.
bool mayBeTarHeader(const unsigned char* bytes, std::size_t size) {
    if (size < 512) return false;
    bool allZero = true;
    for (std::size_t i = 0; i < 512 && allZero; ++i) allZero = bytes[i] == 0;
    if (allZero) return true;
    for (std::size_t i = 148; i < 156; ++i) {
        const unsigned char c = bytes[i];
        if (c != ' ' && c != '\0' && (c < '0' || c > '7')) return false;
    }
    return true;
}

// The dictionary sizes a raw lzma stream's header may give.
bool mayBeLzmaHeader(const unsigned char* bytes, std::size_t size) {
    if (size < 14 || bytes[0] > (4 * 5 + 4) * 9 + 8) return false;
    const std::uint32_t dictionary = littleEndian32(bytes + 1);
    const bool powerOfTwo = (dictionary & (dictionary - 1)) == 0;
    if (powerOfTwo && dictionary >= 0x1000 && dictionary <= 0x08000000) return true;
    return dictionary % 0x100000 == 0 && dictionary >= 0x300000 && dictionary <= 0x03F00000;
}

bool isGzip(const unsigned char* bytes, std::size_t size) {
    return size >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B;
}

// Whether a member whose first `size` bytes (all it has when fewer than
// SIGNATURE_SPAN) are `bytes` may be read as an archive: the signature of
// one of newReader's filters or formats, checked more loosely than its own
// reader does (`gzipToo` false: but gzip's). A member this says no to is one
// the archive library would not open, and is only counted, without the cost
// of a reader that tries.
bool mayHoldArchive(const unsigned char* bytes, std::size_t size, bool gzipToo = true) {
    if (size < 2) return false;
    const std::uint32_t first32 = size >= 4 ? littleEndian32(bytes) : 0;
    const bool filter = (gzipToo && isGzip(bytes, size)) || (bytes[0] == 0x1F && bytes[1] == 0x9D) ||  // compress
                        startsWith(bytes, size, "BZh", 3) ||
                        startsWith(bytes, size, "\xFD\x37\x7A\x58\x5A\x00", 6) ||  // xz
                        first32 == 0xFD2FB528U || (first32 & 0xFFFFFFF0U) == 0x184D2A50U ||  // zstd
                        first32 == 0x184D2204U || first32 == 0x184C2102U ||  // lz4
                        mayBeLzmaHeader(bytes, size);
    const bool format = startsWith(bytes, size, "PK", 2) || startsWith(bytes, size, "7z\xBC\xAF\x27\x1C", 6) ||
                        startsWith(bytes, size, "MZ", 2) || startsWith(bytes, size, "\x7F" "ELF", 4) ||  // 7z's self-extracting
                        startsWith(bytes, size, "0707", 4) ||  // cpio
                        (bytes[0] == 0xC7 && bytes[1] == 0x71) || (bytes[0] == 0x71 && bytes[1] == 0xC7) ||
                        startsWith(bytes, size, "!<arch>\n", 8) || mayBeTarHeader(bytes, size);
    const unsigned char* descriptor = bytes + ISO_DESCRIPTOR;
    const bool iso = size >= SIGNATURE_SPAN && (descriptor[0] < 4 || descriptor[0] == 255) &&
                     std::memcmp(descriptor + 1, "CD001", 5) == 0;
    return filter || format || iso;
}

// A gzip'd member (a man page, a changelog) is an archive only where what it
// unpacks to begins like one: the archive library would unpack up to 64 KiB
// of it, behind a reader of its own, to find that out; here zlib unpacks what
// the signatures need. Only a no that is certain is said: the first
// SIGNATURE_SPAN unpacked bytes show no signature, or the member (`whole`:
// all of it is in `bytes`) unpacks to fewer bytes with none and nothing
// after its one gzip stream; anything else (an error, a second stream, a
// member longer than `bytes`) is left to the archive library.
bool gzipMayHoldArchive(Session& session, const unsigned char* bytes, std::size_t size, bool whole) {
    z_stream& inflater = session.inflater;
    if (!session.inflaterReady) {
        // 16 + 15: a gzip header and trailer around the deflated bytes.
        if (inflateInit2(&inflater, 16 + 15) != Z_OK) return true;
        session.inflaterReady = true;
    } else if (inflateReset(&inflater) != Z_OK) {
        return true;
    }
    if (!session.inflated) session.inflated.reset(new (std::nothrow) unsigned char[SIGNATURE_SPAN]);
    if (!session.inflated || size > UINT32_MAX) return true;
    inflater.next_in = const_cast<unsigned char*>(bytes);
    inflater.avail_in = static_cast<uInt>(size);
    inflater.next_out = session.inflated.get();
    inflater.avail_out = static_cast<uInt>(SIGNATURE_SPAN);
    const int status = inflate(&inflater, Z_NO_FLUSH);
    const std::size_t unpacked = SIGNATURE_SPAN - inflater.avail_out;
    if (unpacked == SIGNATURE_SPAN) return mayHoldArchive(session.inflated.get(), unpacked);
    if (status == Z_STREAM_END && inflater.avail_in == 0 && whole) {
        return mayHoldArchive(session.inflated.get(), unpacked);
    }
    return true;
}

// Counts the member's first bytes (up to SIGNATURE_SPAN or more, or all it
// has) and keeps them in `kept` to be handed again to a reader; false when
// they hold no signature that an archive could have.
bool takeFirstBytes(MemberStream& member, std::vector<unsigned char>& kept) {
    const void* block = nullptr;
    la_ssize_t got = nextMemberBytes(member, &block);
    if (got <= 0) return false;
    if (static_cast<std::size_t>(got) >= SIGNATURE_SPAN) {
        // The block stays where it is until the member is read on.
        member.replay = static_cast<const unsigned char*>(block);
        member.replaySize = static_cast<std::size_t>(got);
    } else {
        kept.clear();
        do {
            const auto* bytes = static_cast<const unsigned char*>(block);
            kept.insert(kept.end(), bytes, bytes + got);
        } while (kept.size() < SIGNATURE_SPAN && (got = nextMemberBytes(member, &block)) > 0);
        member.replay = kept.data();
        member.replaySize = kept.size();
    }
    if (mayHoldArchive(member.replay, member.replaySize, false)) return true;
    return isGzip(member.replay, member.replaySize) &&
           gzipMayHoldArchive(member.session, member.replay, member.replaySize, member.ended);
}

UnpackedMember& emit(Session& session, MemberStatus status, UnpackLimit limit = UnpackLimit::NONE) {
    UnpackedMember& member = session.out.emplace_back();
    member.chain = session.chain;
    member.status = status;
    member.limit = limit;
    return member;
}

const char* entryName(archive_entry* entry) {
    if (const char* name = archive_entry_pathname(entry)) return name;
    if (const char* name = archive_entry_pathname_utf8(entry)) return name;
    return "";
}

bool listsEncrypted(archive* reader) {
    return archive_read_has_encrypted_entries(reader) > 0;
}

// Where the bytes a reader reads lie in the outer file: at `base` on, one
// for one, or nowhere (`known` false: they were unpacked on the way).
struct Placement {
    bool known = false;
    std::uint64_t base = 0;
};

void readEntries(Session& session, archive* reader, int depth, Placement placement);

// Whether the format of `reader` keeps each member's bytes whole and as they
// are after its header in the stream read, with nothing that unpacks the
// stream: then what the reader has consumed at a member's header is where
// its bytes begin. (A zip may compress each member, and the archive library
// does not tell how; its members' places come from the member map.)
bool keepsMembersInPlace(archive* reader) {
    if (archive_filter_count(reader) != 1 || archive_filter_code(reader, 0) != ARCHIVE_FILTER_NONE) {
        return false;
    }
    switch (archive_format(reader) & ARCHIVE_FORMAT_BASE_MASK) {
        case ARCHIVE_FORMAT_TAR:
        case ARCHIVE_FORMAT_AR:
        case ARCHIVE_FORMAT_CPIO: return true;
        default: return false;
    }
}

// A member's bytes, and an archive inside them: its record comes before the
// records of its own members, and is filled once its last byte is counted.
void measureMember(Session& session, archive* reader, int depth, bool placed, std::uint64_t offset) {
    const std::size_t index = session.out.size();
    UnpackedMember& emitted = emit(session, MemberStatus::OK);
    emitted.hasOffset = placed;
    emitted.offset = offset;
    auto member = std::make_unique<MemberStream>(MemberStream{.session = session, .parent = reader});
    clearHistogram(member->histogram);
    Reader inner;
    if (takeFirstBytes(*member, session.firstBytes[static_cast<std::size_t>(depth)])) inner = newReader();
    if (inner) {
        archive_read_set_read_callback(inner.get(), readMember);
        archive_read_set_callback_data(inner.get(), member.get());
        if (archive_read_open1(inner.get()) == ARCHIVE_OK) {
            const std::size_t before = session.out.size();
            const UnpackedMember& outer = session.out[index];
            readEntries(session, inner.get(), depth + 1, Placement{outer.hasOffset, outer.offset});
            // A listing that broke off before any member was read is data
            // that only looked like an archive; it is measured as bytes.
            if (session.out.size() == before + 1 && session.out.back().listingFailed &&
                session.out.back().status == MemberStatus::ERROR) {
                session.out.pop_back();
            }
        }
    }
    const void* bytes = nullptr;
    while (nextMemberBytes(*member, &bytes) > 0) {
    }
    UnpackedMember& record = session.out[index];
    if (member->limited || !member->ended) {
        record.status = MemberStatus::LIMIT;
        record.limit = session.stopped;
        if (member->failed) {
            record.status = MemberStatus::ERROR;
            record.problem = member->problem;
            // Its own error number where it gave one that is the system's.
            record.measurement.failure = member->error > 0 ? member->error : EIO;
        }
        return;
    }
    if (member->position == 0) {
        record.status = MemberStatus::EMPTY;
        return;
    }
    double counts[256];
    histogramCounts(member->histogram, counts);
    record.measurement = measureCounts(counts, static_cast<double>(member->position), session.withVerdict);
    record.measurement.size = member->position;
    if (session.withClass) {
        const auto headLength =
            static_cast<std::size_t>(std::min<std::uint64_t>(member->position, HEAD_TEST_BYTES));
        classifyStreamed(counts, member->head, headLength, record.measurement);
    }
    record.measurement.signature =
        member->position >= 2 && member->head[0] == 'M' && member->head[1] == 'Z' ? Signature::EXECUTABLE
                                                                                    : Signature::OTHER;
}

// The archive's members, depth `depth`, until its end, a failure or a budget.
void readEntries(Session& session, archive* reader, int depth, Placement placement) {
    for (;;) {
        if (session.stopped != UnpackLimit::NONE) return;
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF) return;
        if (status < ARCHIVE_WARN) {
            if (session.stopped != UnpackLimit::NONE) return;
            UnpackedMember& failure =
                emit(session, listsEncrypted(reader) ? MemberStatus::ENCRYPTED : MemberStatus::ERROR);
            failure.listingFailed = true;
            const char* text = archive_error_string(reader);
            failure.problem = text ? text : "the archive could not be read";
            return;
        }
        // ar keeps no file type in a deterministic archive: 0 is a file too.
        const auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != 0) continue;
        session.chain.emplace_back(entryName(entry));
        const bool placed = placement.known && keepsMembersInPlace(reader) &&
                            archive_entry_sparse_count(entry) == 0;
        const std::uint64_t offset =
            placed ? placement.base + static_cast<std::uint64_t>(archive_filter_bytes(reader, 0)) : 0;
        if (depth > session.budget.mostDepth) {
            emit(session, MemberStatus::LIMIT, UnpackLimit::DEPTH);
            session.chain.pop_back();
            return;
        }
        if (++session.members > session.budget.mostMembers) {
            session.stopped = UnpackLimit::MEMBERS;
            emit(session, MemberStatus::LIMIT, UnpackLimit::MEMBERS);
            session.chain.pop_back();
            return;
        }
        if (archive_entry_is_data_encrypted(entry)) {
            UnpackedMember& encrypted = emit(session, MemberStatus::ENCRYPTED);
            encrypted.hasOffset = placed;
            encrypted.offset = offset;
            if (archive_entry_size_is_set(entry)) {
                encrypted.measurement.size = static_cast<std::uint64_t>(archive_entry_size(entry));
            }
        } else {
            measureMember(session, reader, depth, placed, offset);
        }
        session.chain.pop_back();
    }
}

}  // namespace

bool unpackAvailable() { return true; }

UnpackOutcome unpackFile(const FileAt& file, const UnpackBudget& budget, bool withVerdict,
                         bool withClass) {
    UnpackOutcome outcome;
    const FileHandle handle = openForReadingAt(file.directory, nameForHost(file));
    if (handle == NO_FILE) {
        outcome.failure = lastFailure();
        return outcome;
    }
    const std::int64_t length = fileLength(handle);
    Session session{.budget = budget, .withVerdict = withVerdict, .withClass = withClass,
                    .out = outcome.members};
    session.file = handle;
    session.length = length < 0 ? 0 : static_cast<std::uint64_t>(length);
    // The file is closed however the reading ends.
    struct CloseFile {
        FileHandle file;
        ~CloseFile() { closeFile(file); }
    } closing{handle};
    session.block.reset(new unsigned char[ARCHIVE_BLOCK]);
    session.firstBytes.resize(static_cast<std::size_t>(std::max(budget.mostDepth, 0)) + 1);
    struct EndInflater {
        Session& session;
        ~EndInflater() {
            if (session.inflaterReady) inflateEnd(&session.inflater);
        }
    } endingInflater{session};
    if (Reader reader = newReader()) {
        archive_read_set_read_callback(reader.get(), readArchiveFile);
        archive_read_set_skip_callback(reader.get(), skipArchiveFile);
        archive_read_set_seek_callback(reader.get(), seekArchiveFile);
        archive_read_set_callback_data(reader.get(), &session);
        if (archive_read_open1(reader.get()) == ARCHIVE_OK) {
            outcome.isArchive = true;
            readEntries(session, reader.get(), 1, Placement{true, 0});
            outcome.zip = (archive_format(reader.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP;
        }
    }
    return outcome;
}
