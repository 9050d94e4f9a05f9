// The density of one file: how far the counts of its 256 byte values lie from
// an even spread, relative to its length. Lower means more evenly spread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/settings.h"
#include "density/file_at.h"
#include "settings/measurement.h"

struct BitCounts;
struct Container;
struct FileProfile;
struct ProfileStore;
struct ReuseCache;
struct ThreadBudget;
struct UnpackBudget;

// Bytes read per chunk, into one buffer that every measurement reuses.
constexpr std::size_t READ_CHUNK_SIZE = 65535;

// The stack a thread that measures files is given: measureFile's deepest
// calls take about a fifth of it (the histogram's tables most), the rest is
// the margin for the caller's frames and the C library's.
constexpr std::size_t MEASURING_STACK_BYTES = std::size_t{128} << 10;

// What each measurement of the run works out and with how many threads:
// decided once for the run, before the first file.
struct MeasureOptions {
    // The threads that count one large file, the calling one among them, at
    // most (1 or more): shared with the other measurements running at the
    // time. With 1 a file is read on the calling thread alone.
    int threads = 1;
    // The entropy and the chi-square probability p besides the densities.
    bool withVerdict = false;
    // Every file measured in blocks too, its profile kept in this store of
    // the run's (density/profile.h), which the measurement points into;
    // none: no profile is kept.
    ProfileStore* keptProfiles = nullptr;
    // The profile's block size; 0: the size each file's length picks.
    std::uint64_t blockSize = 0;
    // An executable's sections looked for, for the profile.
    bool withSections = false;
    // Each block's p worked out, for the profile.
    bool withTails = false;
    // A zip-family file's members measured too (--members), kept in the
    // measurement.
    bool withMembers = false;
    // Only the members are wanted (the file's own name or signature leaves
    // it out): a file that is no zip is not read past its first bytes.
    bool membersOnly = false;
    // The file's container recognised and checked, its share of one bits
    // and its class (density/file_class.h) worked out.
    bool withClass = false;
    // Each file's identity (host/file_identity.h) kept in its measurement,
    // for the records.
    bool withIdentity = false;
    // The run's budget of measuring threads (density/pieces.h), which every
    // measurement of the run counts in; none: a measurement counts its own
    // threads alone.
    ThreadBudget* budget = nullptr;
    // --unpack: an archive's members are measured too, within this budget;
    // none: no file is read as an archive.
    const UnpackBudget* unpack = nullptr;
    // --reuse: the earlier report whose records stand in for the files that
    // have not changed (report/reuse_cache.h), looked at before a file is
    // opened; none: every file is read.
    const ReuseCache* reuse = nullptr;
};

// Measures `file`, reading through `readBuffer` (READ_CHUNK_SIZE bytes),
// without a word on the console: status OK with both densities (and, with
// `options.withVerdict`, the entropy and p), EMPTY for a file of 0
// bytes, or ERROR with the reason (of host/failure.h) for a file that is
// missing, a directory, a special file, cannot be opened, or whose reading
// failed part-way (the end of the file is no failure).
// Several threads may measure at once, each with its own `readBuffer`. A large
// file is counted on up to `options.threads` threads; the measures are the
// same however many. It counts in `options.budget` for its whole length.
// With `profile` the file is measured in blocks in the same pass (with
// `options.keptProfiles` and none given, into a profile kept there that the
// measurement points to), and with `options.withSections` its sections when it is an ELF or
// PE file (see density/profile.h); the profile is filled for a file that was
// read, left empty (no blocks) otherwise.
// With `container` the file's container is recognised and checked (density/
// container.h) from the first chunk read and, within its budget, bytes read
// by position; left with no name for a file that was not read.
Measurement measureFile(const FileAt& file, const MeasureOptions& options,
                        unsigned char* readBuffer, FileProfile* profile = nullptr,
                        Container* container = nullptr);

// The density from the 256 counts of a file of `length` bytes.
double densityOfCounts(const double counts[256], double length, DensityMode mode);

// The measurement of a file of `length` bytes (more than 0) from its 256
// counts: both densities, and with `withVerdict` the entropy and p.
Measurement measureCounts(const double counts[256], double length, bool withVerdict);

// measureCounts, and the counts' bits (bitCountsOf's, to the bit) into
// `bits`, worked out in the same pass over the counts.
Measurement measureCountsAndBits(const double counts[256], double length, bool withVerdict,
                                 BitCounts& bits);

// The member map of `file` where it is a zip, for --unpack: every member's
// facts, and the figures of the encrypted ones' stored bytes
// (measureEncryptedMembers), kept (keepMembers); null for another file, or
// one that cannot be read.
const FileMembers* readMemberFacts(const FileAt& file, const MeasureOptions& options,
                                   unsigned char* readBuffer);

// The class and bit balance of bytes read as a stream (a member unpacked
// from an archive), from their 256 counts and their first `headLength`
// bytes: the same statistics as a file's, the head test among them where
// the head holds HEAD_TEST_BYTES of at least twice as many, and the
// container those first bytes make (what lies past them is not judged).
void classifyStreamed(const double counts[256], const unsigned char* head, std::size_t headLength,
                      Measurement& measurement);
