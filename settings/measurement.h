// What the measurement of one file found, as every floor sees it: the walk
// carries it, the result list keeps it, the writers print it. A failure
// travels in it from the host call that met it to the report; no number
// stands in for a status.
#pragma once

#include <cstdint>

#include "settings/settings.h"

struct FileProfile;
struct FileMembers;
struct UnpackOutcome;
struct ContainerFacts;

// What a file is, from its container and its statistics (density/
// file_class.h); NONE for a file not measured, or measured without classes.
enum class FileClass : unsigned char {
    NONE,
    CONSTANT,     // one byte value fills it
    STRUCTURED,   // far from random: text, programs, tables
    COMPRESSED,   // a valid container that compresses, or dense bytes the tests call not random
    ENCRYPTED,    // a valid container of legitimate encryption
    UNEXPLAINED,  // random by the tests, and no container explains it
    DAMAGED,      // a container whose structure fails, random where it holds none, or a random head
};

enum class MeasureStatus : unsigned char {
    OK,     // measured: the numbers hold
    EMPTY,  // 0 bytes: nothing to measure
    ERROR,  // missing, a directory, a special file, unopenable, or a read failed
    // A member of an archive (--unpack) only:
    LIMIT,      // a budget against bombs ran out before its bytes were counted
    ENCRYPTED,  // its data is encrypted: not read
};

// The signature rule's answer ("MZ" at the start), when it was read.
enum class Signature : unsigned char { NOT_READ, EXECUTABLE, OTHER };

// A file's place in the walk of the whole target: the walk's steps counted
// from 0 in walk order, each file it meets (before any rule picks among
// them) and each directory it could not read one step. A target that is one
// file is step 0; with --from-list, the place in the list. NO_SEQ: a problem
// of the run that no step met (a report file that cannot be written).
constexpr std::uint64_t NO_SEQ = ~std::uint64_t{0};

// A measurement is its core and its detail, each a struct of its own so that
// the result list keeps each part whole: the core for every file, the detail
// only where the run reads it (report/results.h). A field that only the
// records read goes in the detail, and reaches them with no step between
// where it is measured and where it is written.

// What the text report shows and sorts by: kept for every listed file.
struct MeasurementCore {
    MeasureStatus status = MeasureStatus::OK;
    Signature signature = Signature::NOT_READ;
    // EMPTY only: the size probe saw bytes, yet the file had none at the open.
    bool emptiedAtOpen = false;
    // OK only. The two densities, each from the same 256 counts in the order
    // of operations the text report's figures have always had.
    double abs = 0.0;
    double chi = 0.0;
    bool operator==(const MeasurementCore&) const = default;
};

// What only the records, --found-status and --profile read.
struct MeasurementDetail {
    // ERROR only: why (a reason of host/failure.h); FAILURE_NONE (0) otherwise.
    std::int32_t failure = 0;
    // OK and measured with classes only: the file's class.
    FileClass fileClass = FileClass::NONE;
    // Whether the identity below was taken (measured with records, and the
    // system told it): from the open file for a file that was read, by its
    // name for an empty one; never for one that could not be opened.
    bool hasIdentity = false;
    // The length at the open, the divisor of every measure (0 unless OK);
    // with the identity, the size the system gave beside it.
    std::uint64_t size = 0;
    // OK and measured with records (Settings::records) only, else 0: the
    // Shannon entropy in bits per byte, and the probability that uniformly
    // random bytes of this length give a chi-square statistic (256 x chi, 255
    // degrees of freedom) at least as large.
    double entropy = 0.0;
    double p = 0.0;
    // OK and measured with records only, else 0: the share of one bits among
    // the file's bits (0.5 for random bytes).
    double bits = 0.0;
    // OK and measured with --profile only: the file's profile, in the run's
    // store (density/profile.h), which outlives the result list; null
    // otherwise.
    const FileProfile* profile = nullptr;
    // Measured with classes and recognised only: its container, kept for
    // the run; null otherwise.
    const ContainerFacts* container = nullptr;
    // Its place in the walk order of the whole target (the same for every
    // -j, every shard and every list of the same files): see FileSeq.
    std::uint64_t seq = NO_SEQ;
    // The identity (host/file_identity.h) but its size, which is `size`.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const MeasurementDetail&) const = default;
};

// Read and written as one struct (measurement.abs, measurement.size); the
// two parts are bases only so that each can be copied whole.
struct Measurement : MeasurementCore, MeasurementDetail {
    // With --members, for a zip-family file: its members, each measured on
    // its raw stored bytes (density/members.h), from the measurement until
    // the walk has shown them (the result list keeps none); null otherwise.
    const FileMembers* members = nullptr;
    // With --unpack, for an archive: its members measured on their unpacked
    // bytes (density/unpack.h), kept in the same way; null otherwise.
    const UnpackOutcome* unpacked = nullptr;
};

// Times within this much of a scan's start may still change without a
// trace: within the same tick of the clock that stamps files (two seconds on
// FAT), or by a clock of a network file system's server a little behind
// this machine's. So a record of a file with such a time is never trusted:
// the file is read again. Ten minutes lie far beyond both, cost a reading
// only of the files changed in the minutes before a scan, and make scans of
// one tree begun within minutes of its last change (a scan and its shards, a
// scan and a check of it) all tell the same.
constexpr std::int64_t UNSETTLED_NS = std::int64_t{600} * 1'000'000'000;

// Whether both times of the measured file lay more than UNSETTLED_NS
// before `startedNs`, the start of the run that measured it: a record of it
// may then stand in for the file as long as its identity stays the same.
inline bool timesSettled(const Measurement& measurement, std::int64_t startedNs) {
    return measurement.modifiedNs < startedNs - UNSETTLED_NS &&
           measurement.changedNs < startedNs - UNSETTLED_NS;
}

// The density that `mode` selects (OK only).
inline double densityIn(const Measurement& measurement, DensityMode mode) {
    return mode == DensityMode::CHI ? measurement.chi : measurement.abs;
}

enum class Verdict : unsigned char {
    NONE,        // not OK, or too short for the test to hold
    STRUCTURED,  // p < 0.001: far from an even spread
    UNIFORM,     // p > 0.999: too even to be random (tables, counters, padding)
    RANDOM,      // in between: what encrypted or well-compressed data gives
};

// Below this many bytes fewer than 5 are expected per byte value, and the
// chi-square test does not hold.
constexpr std::uint64_t VERDICT_MIN_SIZE = 1280;

inline Verdict verdictOf(const Measurement& measurement) {
    if (measurement.status != MeasureStatus::OK || measurement.size < VERDICT_MIN_SIZE) {
        return Verdict::NONE;
    }
    if (measurement.p < 0.001) return Verdict::STRUCTURED;
    if (measurement.p > 0.999) return Verdict::UNIFORM;
    return Verdict::RANDOM;
}
