// An earlier --json report read back as the run's cache (--reuse): the
// records of the files it lists, found by their path bytes, so that a file
// that has not changed since is taken from its record instead of being read
// again, and what changed can be told.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "density/file_at.h"
#include "settings/measurement.h"
#include "settings/settings.h"

// One file record of the earlier report.
struct CachedFile {
    std::string_view path;  // its bytes, as the walk composed them (in ReuseCache::names)
    Measurement measurement;
    // Its times were settled when it was measured ("settled" in its
    // identity): only then may the record stand in for it.
    bool settled = false;
    std::size_t line = 0;  // where its record stands, from 1
    // While the record is read: where its path's bytes lie in the names.
    std::size_t pathAt = 0;
    std::size_t pathLength = 0;
};

// An index of the cache that finds no file.
constexpr std::uint32_t NOT_CACHED = ~std::uint32_t{0};
// Places in the walk beyond this many are found by path alone.
constexpr std::uint64_t MOST_SEQ_INDEXED = std::uint64_t{1} << 31;

struct ReuseCache {
    std::vector<CachedFile> files;  // in the order of their records
    // The bytes of their paths, in a few blocks: a path costs no allocation
    // of its own.
    std::vector<std::unique_ptr<std::string>> names;
    // The files by the hash of their paths: open addressing, a power of two
    // of slots at most half full, so that a look costs one miss in memory
    // beside the record's own.
    struct PathSlot {
        std::uint64_t hash = 0;
        std::uint32_t index = NOT_CACHED;
    };
    std::vector<PathSlot> byPath;
    // The file of each place in the earlier walk: over a tree that did not
    // change, a file's place finds its record at once.
    std::vector<std::uint32_t> bySeq;
};

// Reads `settings.reuseFile` into `cache`. False, with the line for the
// standard error in `problem` (naming the line of the report at fault), for
// a report that cannot be read, does not parse, is cut short, or was made of
// another target or with other settings than `settings`. A large report
// is read on up to `threads` threads.
bool loadReuseCache(const Settings& settings, ReuseCache& cache, std::string& problem,
                    int threads = 1);

// The record of `path`, or null; `seq`, the file's place in this walk, finds
// it first where the walk is as it was.
const CachedFile* cachedFile(const ReuseCache& cache, std::string_view path,
                             std::uint64_t seq = NO_SEQ);

// Takes `file`'s measurement from its record when the file is still the one
// the record tells of: the same path bytes, device, inode, size and both
// times, with times that were settled when the earlier run measured it, and a
// record of a file that was measured or empty (one that failed is tried
// again). Looks at the file's identity by its name only, without opening it.
// Safe on several threads at once.
bool takeFromCache(const ReuseCache& cache, const FileAt& file, Measurement& measurement);

// Whether the identity the file shows now is the one `measurement` holds:
// after a read, false when the file changed while it was read.
bool stillTheSame(const FileAt& file, const Measurement& measurement);
