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
    std::uint64_t pathHash = 0;
    // Its times were settled when it was measured ("settled" in its
    // identity): only then may the record stand in for it.
    bool settled = false;
    std::uint32_t index = 0;  // its place among the file records, from 0
    std::size_t line = 0;     // where its record stands in its part, from 1
    // While the record is read: where its path's bytes lie in the names.
    std::size_t pathAt = 0;
    std::size_t pathLength = 0;
};

// Places in the walk beyond this many are found by path alone.
constexpr std::uint64_t MOST_SEQ_INDEXED = std::uint64_t{1} << 31;

struct ReuseCache {
    // The file records in their order, in a few parts (each read on a
    // thread of its own, and kept where it was read).
    std::vector<std::vector<CachedFile>> parts;
    std::size_t fileCount = 0;
    // The bytes of their paths, in a few blocks: a path costs no allocation
    // of its own.
    std::vector<std::unique_ptr<std::string>> names;
    // The files by the hash of their paths, in as many tables as parts
    // (each filled on a thread of its own): open addressing, a power of two
    // of slots at most half full, so that a look costs one miss in memory
    // beside the record's own.
    struct PathSlot {
        std::uint64_t hash = 0;
        const CachedFile* file = nullptr;
    };
    std::vector<std::vector<PathSlot>> byPath;
    // The file of each place in the earlier walk: over a tree that did not
    // change, a file's place finds its record at once.
    std::vector<const CachedFile*> bySeq;
};

// Calls `visit` for each file record of `cache`, in the report's order.
template <typename Visit>
void visitCachedFiles(const ReuseCache& cache, Visit visit) {
    for (const std::vector<CachedFile>& part : cache.parts) {
        for (const CachedFile& file : part) visit(file);
    }
}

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
