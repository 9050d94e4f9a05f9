// What both executable-reader fuzz targets check: the layout's ranges lie in
// the file and are sorted, the records stay bounded, and the profile counted
// over those ranges accounts for every byte exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "density/executable.h"
#include "density/profile.h"
#include "fuzz/require.h"

inline void checkLayout(const std::string& bytes) {
    const MemoryBytes memory{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
    const ExecutableLayout layout = readExecutableLayout(memorySource(memory));
    require(layout.ranges.size() <= MOST_RANGES, "at most MOST_RANGES ranges");
    require(layout.problem.size() < 1000, "a bounded problem text");
    std::uint64_t previous = 0;
    for (const FileRange& range : layout.ranges) {
        require(range.length == 0 || range.offset + range.length <= bytes.size(),
                "every range inside the file");
        require(range.offset >= previous, "ranges by offset");
        previous = range.offset;
        require(range.name.size() <= 64, "bounded names");
    }
    if (layout.hasOverlay) {
        require(layout.overlay.length > 0 &&
                    layout.overlay.offset + layout.overlay.length <= bytes.size(),
                "the overlay inside the file");
    }
    if (bytes.empty()) return;
    // Counted in two calls split where the last byte says, in up to 16 blocks
    // as the first byte says (more would only slow the search down).
    SpanCounts spans;
    const std::uint64_t blockSize =
        blockSizeFor(bytes.size(), bytes.size() / (1 + bytes[0] % 16) + 1);
    planSpans(spans, bytes.size(), blockSize, layout);
    ByteHistogram scratch;
    clearHistogram(scratch);
    const std::size_t split = bytes[bytes.size() - 1] % bytes.size();
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    countSpans(spans, scratch, 0, data, split, 0, split);
    countSpans(spans, scratch, split, data + split, bytes.size() - split, split, bytes.size());
    double counts[256];
    FileProfile profile;
    makeProfile(spans, layout, bytes[0] % 2 == 0, profile, counts);
    double total = 0;
    for (double count : counts) total += count;
    require(total == static_cast<double>(bytes.size()), "every byte counted once");
    require(profile.blocks.size() == (bytes.size() + blockSize - 1) / blockSize, "one measure per block");
    require(profile.blocks.size() <= MOST_BLOCKS, "at most MOST_BLOCKS blocks");
    std::uint64_t covered = 0;
    for (const Region& region : profile.regions) {
        require(region.offset == covered, "regions follow each other");
        covered += region.length;
    }
    require(covered == bytes.size(), "regions cover the file");
}
