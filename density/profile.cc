#include "density/profile.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <memory>

#include "density/verdict.h"

namespace {

using Counts = std::array<std::uint64_t, 256>;

// The span that holds byte `offset` (offset < length).
std::size_t spanAt(const SpanCounts& spans, std::uint64_t offset) {
    // The first cut is 0, so the result never falls below 0. With cuts 0, 4096, 5000 and 8192,
    // offset 4096 finds the cut 5000 at index 2 and gives span 1. An offset equal to the length
    // would give an index that has no counts.
    auto after = std::upper_bound(spans.cuts.begin(), spans.cuts.end(), offset);
    return static_cast<std::size_t>(after - spans.cuts.begin()) - 1;
}

void addCounts(Counts& sum, const Counts& part) {
    for (int value = 0; value < 256; ++value) sum[value] += part[value];
}

void toDoubles(const Counts& counts, double out[256]) {
    for (int value = 0; value < 256; ++value) out[value] = static_cast<double>(counts[value]);
}

// Both densities in one pass, each sum in the order of densityOfCounts, so
// each equals what that mode alone gives.
RangeMeasure measureOf(const Counts& counts, std::uint64_t length) {
    const double bytes = static_cast<double>(length);
    const double ideal = bytes / 256.0;
    double absSum = 0.0, chiSum = 0.0;
    for (int value = 0; value < 256; ++value) {
        const double distance = static_cast<double>(counts[value]) - ideal;
        absSum = absSum + std::fabs(distance);
        chiSum = chiSum + distance * distance;
    }
    return {absSum / bytes, chiSum / bytes, bitShareOf(bitCountsOf(counts.data()), length)};
}

// Sorts by a heap: introsort recurses up to twice the logarithm of the
// length deep, which a lying section table reaches, and each of its frames
// takes kilobytes of a worker's small stack under the sanitizers. What is in
// order already (the cuts of a file without sections) is left as it is.
template <typename Item, typename Less>
void sortFlat(std::vector<Item>& items, Less less) {
    if (std::is_sorted(items.begin(), items.end(), less)) return;
    std::make_heap(items.begin(), items.end(), less);
    std::sort_heap(items.begin(), items.end(), less);
}

// The number of spans before the cut at `offset` (a cut, or the length).
std::size_t spansBefore(const SpanCounts& spans, std::uint64_t offset) {
    return offset >= spans.length ? spans.counts.size() : spanAt(spans, offset);
}

// The counts of each of `ranges` (each end a cut), in one pass over the
// spans: a range's counts are the running sum of the spans at its end less
// the running sum at its start. Nested or overlapping ranges thus cost no
// more than apart, where adding up the spans each one covers would cost
// ranges times spans.
struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

std::unique_ptr<Counts[]> countsOfRanges(const SpanCounts& spans,
                                         const std::vector<Extent>& ranges) {
    struct Edge {
        std::size_t spansBefore;
        std::size_t range;
        bool end;
    };
    std::vector<Edge> edges;
    edges.reserve(2 * ranges.size());
    for (std::size_t range = 0; range < ranges.size(); ++range) {
        const Extent& at = ranges[range];
        if (at.length == 0 || at.offset >= spans.length) continue;
        edges.push_back({spansBefore(spans, at.offset), range, false});
        edges.push_back({spansBefore(spans, at.offset + at.length), range, true});
    }
    sortFlat(edges, [](const Edge& a, const Edge& b) { return a.spansBefore < b.spansBefore; });
    // Not cleared: a range's start, which comes before its end, sets its sum
    // (only a range of no bytes has neither, and its counts are 0).
    std::unique_ptr<Counts[]> sums(new Counts[ranges.size()]);
    for (std::size_t range = 0; range < ranges.size(); ++range) {
        if (ranges[range].length == 0 || ranges[range].offset >= spans.length) sums[range].fill(0);
    }
    Counts running{};
    std::size_t edge = 0;
    for (std::size_t span = 0; span <= spans.counts.size(); ++span) {
        // A sum wraps below zero at its start and comes back at its end.
        for (; edge < edges.size() && edges[edge].spansBefore == span; ++edge) {
            Counts& sum = sums[edges[edge].range];
            if (edges[edge].end) {
                addCounts(sum, running);
            } else {
                for (int value = 0; value < 256; ++value) sum[value] = 0 - running[value];
            }
        }
        if (span < spans.counts.size()) addCounts(running, spans.counts[span]);
    }
    return sums;
}

// Pieces of spans shorter than this are counted byte by byte into the span:
// draining the scratch tables costs about as much as counting this many bytes,
// and a table of many small sections cuts the file into many small spans.
constexpr std::size_t SCRATCH_FROM_BYTES = 1024;

void countInto(Counts& counts, const unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) ++counts[bytes[i]];
}

// A block's verdict is the one a file of its bytes would get.
Verdict verdictOfBlock(double p, std::uint64_t length) {
    Measurement measured;
    measured.size = length;
    measured.p = p;
    return verdictOf(measured);
}

// The statistic (256 x CHI) at which the tail is `p`: it falls as the
// statistic grows. Found once, by halving.
double statisticAtTail(double p) {
    double low = 0.0, high = 4096.0;
    for (int step = 0; step < 200 && high - low > high * 1e-15; ++step) {
        // A tail still above `p` means the statistic is too small, so the lower end moves up;
        // otherwise the upper end comes down.
        const double middle = (low + high) / 2.0;
        (chiSquareUpperTail(middle) > p ? low : high) = middle;
    }
    return (low + high) / 2.0;
}

// The verdict without the tail itself where the statistic lies clearly on one
// side of a threshold (the tail costs far more than the counts of a small
// block); near a threshold the tail decides, as for a file.
Verdict quickVerdict(double chi, std::uint64_t length) {
    // These tails must stay the ones at which verdictOf changes its answer, or a block would get
    // another verdict with the tails than without. As static locals they are worked out at the
    // first call and shared by all threads.
    static const double uniformBelow = statisticAtTail(0.999);
    static const double structuredAbove = statisticAtTail(0.001);
    constexpr double MARGIN = 1e-6;
    if (length < VERDICT_MIN_SIZE) return Verdict::NONE;
    const double statistic = 256.0 * chi;
    if (statistic > structuredAbove * (1 + MARGIN)) return Verdict::STRUCTURED;
    if (statistic < uniformBelow * (1 - MARGIN)) return Verdict::UNIFORM;
    if (statistic > uniformBelow * (1 + MARGIN) && statistic < structuredAbove * (1 - MARGIN)) {
        return Verdict::RANDOM;
    }
    return verdictOfBlock(chiSquareUpperTail(statistic), length);
}

// Both densities, in the order of densityOfCounts, the top value and the
// distinct values, in one pass over the counts; the block test with the bit
// lags' statistic where given.
BlockMeasure blockMeasureOf(const std::uint64_t* counts, std::uint64_t length, bool withTail,
                            double lagStatistic) {
    BlockMeasure block;
    const double bytes = static_cast<double>(length);
    const double ideal = bytes / 256.0;
    double absSum = 0.0, chiSum = 0.0;
    std::uint64_t top = 0;
    for (int value = 0; value < 256; ++value) {
        const std::uint64_t count = counts[value];
        const double distance = static_cast<double>(count) - ideal;
        absSum = absSum + std::fabs(distance);
        chiSum = chiSum + distance * distance;
        if (count > top) {
            top = count;
            block.topByte = static_cast<unsigned char>(value);
        }
        block.distinct += count != 0;
    }
    block.abs = absSum / bytes;
    block.chi = chiSum / bytes;
    block.topShare = static_cast<double>(top) / bytes;
    const BitCounts bits = bitCountsOf(counts);
    block.bits = bitShareOf(bits, length);
    block.reading = readRandomness(256.0 * block.chi, bits, length, RandomTest::BLOCK, lagStatistic);
    if (block.reading != RandomReading::SHORT && block.reading != RandomReading::RANDOM) {
        double asDoubles[256];
        for (int value = 0; value < 256; ++value) asDoubles[value] = static_cast<double>(counts[value]);
        block.dense = isDenseEntropy(entropyOfCounts(asDoubles), length);
    }
    if (withTail) {
        block.p = chiSquareUpperTail(256.0 * block.chi);
        block.verdict = verdictOfBlock(block.p, length);
    } else {
        block.p = std::numeric_limits<double>::quiet_NaN();
        block.verdict = quickVerdict(block.chi, length);
    }
    return block;
}

void addRegion(std::vector<Region>& regions, std::uint64_t offset, std::uint64_t length,
               BlockClass blockClass, double chi) {
    // Only the last region is looked at and offsets are not compared, so blocks must come in file
    // order without gaps.
    if (!regions.empty() && regions.back().blockClass == blockClass) {
        Region& last = regions.back();
        last.length += length;
        last.chiMin = std::min(last.chiMin, chi);
        last.chiMax = std::max(last.chiMax, chi);
        return;
    }
    regions.push_back({offset, length, blockClass, chi, chi});
}

// Whether the block [start, start + length) lies at least half inside the
// ranges (in order of offset) that `payload` explains.
bool explainedBy(const PayloadRanges& payload, std::uint64_t start, std::uint64_t length) {
    if (!payload.explains) return false;
    std::uint64_t inside = 0;
    const std::uint64_t end = start + length;
    for (const auto& [offset, rangeLength] : payload.ranges) {
        const std::uint64_t from = std::max(start, offset);
        const std::uint64_t to = std::min(end, offset + rangeLength);
        if (from < to) inside += to - from;
    }
    return 2 * inside >= length;
}

// Measures the blocks and adds their counts up into `whole`: a block holds
// several spans where sections cut it, and the whole file is fewer sums so.
void measureBlocks(const SpanCounts& spans, bool withTail, const PayloadRanges& payload,
                   FileProfile& profile, Counts& whole) {
    profile.blockSize = spans.blockSize;
    profile.blocks.reserve(static_cast<std::size_t>((spans.length - 1) / spans.blockSize + 1));
    Counts block{};
    std::uint64_t blockStart = 0;
    std::size_t firstSpan = 0;
    for (std::size_t span = 0; span + 1 < spans.cuts.size(); ++span) {
        const std::uint64_t end = spans.cuts[span + 1];
        const bool blockEnds = end == spans.length || end - blockStart == spans.blockSize;
        // A block of one span is measured from the span's own counts.
        if (!blockEnds || span != firstSpan) addCounts(block, spans.counts[span]);
        if (!blockEnds) continue;
        const std::uint64_t length = end - blockStart;
        const Counts& counts = span == firstSpan ? spans.counts[span] : block;
        addCounts(whole, counts);
        const std::size_t blockIndex = static_cast<std::size_t>(blockStart / spans.blockSize);
        const double lagStatistic =
            blockIndex < spans.blockLags.size()
                ? bitLagStatistic(counts.data(), spans.blockLags[blockIndex], length)
                : NOT_GIVEN;
        profile.blocks.push_back(blockMeasureOf(counts.data(), length, withTail, lagStatistic));
        const BlockMeasure& measured = profile.blocks.back();
        // Where the format's payload never tests as random, a whole block
        // that does is explained by nothing (a short last block, with less
        // to test, is no evidence, nor is the first, the header's, which
        // the container's check reads).
        const bool unlikeThePayload = !payload.holdsRandom && length == spans.blockSize &&
                                      blockStart != 0 && measured.reading == RandomReading::RANDOM;
        const bool explained = explainedBy(payload, blockStart, length) && !unlikeThePayload;
        const BlockClass blockClass = blockClassOf(measured, length, explained);
        profile.blocks.back().blockClass = blockClass;
        if (payload.explains && !explained && blockClass == BlockClass::RANDOM) {
            profile.randomOutsidePayload = true;
        }
        addRegion(profile.regions, blockStart, length, blockClass, measured.chi);
        if (span != firstSpan) block.fill(0);
        blockStart = end;
        firstSpan = span + 1;
    }
}

}  // namespace

// The test of size against length also keeps a length of 0 from wrapping in `length - 1`. By
// default 8 MiB would make 2048 blocks of 4096, so one doubling gives 1024 blocks of 8192. A
// requested size is doubled as it is, not rounded to a power of two.
std::uint64_t blockSizeFor(std::uint64_t length, std::uint64_t requested) {
    std::uint64_t size = requested == 0 ? SMALLEST_DEFAULT_BLOCK : requested;
    while (size < length && (length - 1) / size + 1 > MOST_BLOCKS) size *= 2;
    return size;
}

void planSpans(SpanCounts& spans, std::uint64_t length, std::uint64_t blockSize,
               const ExecutableLayout& layout) {
    spans.length = length;
    spans.blockSize = blockSize;
    spans.cuts.clear();
    for (std::uint64_t at = 0; at < length; at += blockSize) spans.cuts.push_back(at);
    auto cutAt = [&](std::uint64_t at) {
        if (at > 0 && at < length) spans.cuts.push_back(at);
    };
    for (const FileRange& range : layout.ranges) {
        cutAt(range.offset);
        cutAt(range.offset + range.length);
    }
    if (layout.hasOverlay) {
        cutAt(layout.overlay.offset);
        cutAt(layout.overlay.offset + layout.overlay.length);
    }
    sortFlat(spans.cuts, std::less<std::uint64_t>());
    spans.cuts.erase(std::unique(spans.cuts.begin(), spans.cuts.end()), spans.cuts.end());
    spans.cuts.push_back(length);
    spans.counts.assign(spans.cuts.size() - 1, Counts{});
    spans.blockLags.assign(static_cast<std::size_t>((length + blockSize - 1) / blockSize), BitLags{});
    spans.seams.clear();
}

namespace {

void addLags(BitLags& sum, const BitLags& part) {
    for (int lag = 0; lag < BIT_LAGS; ++lag) sum.cross[lag] += part.cross[lag];
}

// One side of the seam at `at` (inside a block), under the lock: the pair
// across it is added once both sides are known.
void noteSeam(SpanCounts& spans, std::uint64_t at, int before, int after) {
    for (std::size_t i = 0; i < spans.seams.size(); ++i) {
        SpanCounts::Seam& seam = spans.seams[i];
        if (seam.at != at) continue;
        if (before >= 0) seam.before = before;
        if (after >= 0) seam.after = after;
        if (seam.before >= 0 && seam.after >= 0) {
            addCrossByteAgreement(static_cast<unsigned char>(seam.before),
                                  static_cast<unsigned char>(seam.after),
                                  spans.blockLags[static_cast<std::size_t>(at / spans.blockSize)]);
            spans.seams[i] = spans.seams.back();
            spans.seams.pop_back();
        }
        return;
    }
    spans.seams.push_back({at, before, after});
}

// The bit lags of bytes delivered at `offset`: the pairs inside each block
// they cover, and their ends at the seams with the bytes around them.
void countLags(SpanCounts& spans, std::uint64_t offset, const unsigned char* bytes,
               std::size_t count, std::uint64_t pieceStart, std::uint64_t pieceEnd) {
    if (count == 0 || spans.blockLags.empty()) return;
    const std::uint64_t size = spans.blockSize;
    for (std::size_t done = 0; done < count;) {
        const std::uint64_t at = offset + done;
        const std::size_t block = static_cast<std::size_t>(at / size);
        const std::uint64_t blockStart = block * size;
        const std::uint64_t blockEnd = std::min(blockStart + size, spans.length);
        const std::size_t here = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, blockEnd - at));
        BitLags part;
        addCrossByteAgreements(bytes + done, here, part);
        if (blockStart >= pieceStart && blockEnd <= pieceEnd) {
            addLags(spans.blockLags[block], part);
        } else {
            std::lock_guard<std::mutex> hold(spans.lock);
            addLags(spans.blockLags[block], part);
        }
        done += here;
    }
    const std::uint64_t end = offset + count;
    const bool seamBefore = offset % size != 0;
    const bool seamAfter = end < spans.length && end % size != 0;
    if (!seamBefore && !seamAfter) return;
    std::lock_guard<std::mutex> hold(spans.lock);
    if (seamBefore) noteSeam(spans, offset, -1, bytes[0]);
    if (seamAfter) noteSeam(spans, end, bytes[count - 1], -1);
}

}  // namespace

void countSpans(SpanCounts& spans, ByteHistogram& scratch, std::uint64_t offset,
                const unsigned char* bytes, std::size_t count, std::uint64_t pieceStart,
                std::uint64_t pieceEnd) {
    if (offset >= spans.length) return;
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, spans.length - offset));
    countLags(spans, offset, bytes, count, pieceStart, pieceEnd);
    std::size_t span = spanAt(spans, offset);
    while (count > 0) {
        const std::uint64_t spanEnd = spans.cuts[span + 1];
        const std::size_t here =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, spanEnd - offset));
        const bool own = spans.cuts[span] >= pieceStart && spanEnd <= pieceEnd;
        if (here < SCRATCH_FROM_BYTES) {
            if (own) {
                countInto(spans.counts[span], bytes, here);
            } else {
                std::lock_guard<std::mutex> hold(spans.lock);
                countInto(spans.counts[span], bytes, here);
            }
        } else {
            countBytes(scratch, bytes, here);
            if (own) {
                drainHistogram(scratch, spans.counts[span].data());
            } else {
                std::lock_guard<std::mutex> hold(spans.lock);
                drainHistogram(scratch, spans.counts[span].data());
            }
        }
        offset += here;
        bytes += here;
        count -= here;
        ++span;
    }
}

void countZeroSpans(SpanCounts& spans, std::uint64_t start, std::uint64_t end) {
    end = std::min(end, spans.length);
    if (start >= end) return;
    std::lock_guard<std::mutex> hold(spans.lock);
    // Zero bytes agree at every lag: k pairs of lag k across each two.
    if (!spans.blockLags.empty()) {
        const std::uint64_t size = spans.blockSize;
        for (std::uint64_t at = start; at < end;) {
            const std::uint64_t blockEnd = std::min((at / size + 1) * size, end);
            BitLags& lags = spans.blockLags[static_cast<std::size_t>(at / size)];
            for (int lag = 1; lag <= BIT_LAGS; ++lag) lags.cross[lag - 1] += static_cast<std::uint64_t>(lag) * (blockEnd - at - 1);
            at = blockEnd;
        }
        if (start % size != 0) noteSeam(spans, start, -1, 0);
        if (end < spans.length && end % size != 0) noteSeam(spans, end, 0, -1);
    }
    for (std::size_t span = spanAt(spans, start); start < end; ++span) {
        const std::uint64_t spanEnd = std::min(spans.cuts[span + 1], end);
        spans.counts[span][0] += spanEnd - start;
        start = spanEnd;
    }
}

BlockClass blockClassOf(const BlockMeasure& block, std::uint64_t length, bool explained) {
    if (block.distinct == 1) return BlockClass::CONSTANT;
    if (length < RANDOM_TEST_MIN_SIZE) return BlockClass::SHORT;
    if (explained) return BlockClass::COMPRESSED;
    switch (block.reading) {
    case RandomReading::RANDOM: return BlockClass::RANDOM;
    case RandomReading::TOO_EVEN: return BlockClass::UNIFORM;
    case RandomReading::SHORT: return BlockClass::SHORT;
    case RandomReading::UNEVEN:
    case RandomReading::BITS: break;
    }
    return block.dense ? BlockClass::COMPRESSED : BlockClass::STRUCTURED;
}

const char* blockClassName(BlockClass blockClass) {
    switch (blockClass) {
    case BlockClass::RANDOM: return "random";
    case BlockClass::UNIFORM: return "uniform";
    case BlockClass::CONSTANT: return "constant";
    case BlockClass::COMPRESSED: return "compressed";
    case BlockClass::SHORT: return "short";
    case BlockClass::STRUCTURED: break;
    }
    return "structured";
}

void makeProfile(const SpanCounts& spans, const ExecutableLayout& layout, bool withTail,
                 FileProfile& profile, double wholeCounts[256], const PayloadRanges& payload) {
    profile = FileProfile{};
    Counts whole{};
    measureBlocks(spans, withTail, payload, profile, whole);
    for (std::size_t i = 0; i < profile.blocks.size(); ++i) {
        const BlockMeasure& block = profile.blocks[i];
        if (i == 0 || block.abs < profile.lowestAbs) profile.lowestAbs = block.abs;
        if (i == 0 || block.chi < profile.lowestChi) profile.lowestChi = block.chi;
    }
    bool tested = false;
    for (const BlockMeasure& block : profile.blocks) {
        if (block.reading == RandomReading::SHORT) continue;
        if (!tested || block.chi < profile.lowestTestedChi) profile.lowestTestedChi = block.chi;
        tested = true;
    }
    if (!tested) profile.lowestTestedChi = profile.lowestChi;
    toDoubles(whole, wholeCounts);
    profile.format = layout.format;
    // Sections and the file without its overlay are shown for executables
    // only.
    if (layout.format == ExecutableFormat::NONE) return;
    profile.formatProblem = layout.problem;
    // The overlay last among the ranges counted.
    std::vector<Extent> ranges;
    ranges.reserve(layout.ranges.size() + 1);
    for (const FileRange& range : layout.ranges) ranges.push_back({range.offset, range.length});
    if (layout.hasOverlay) ranges.push_back({layout.overlay.offset, layout.overlay.length});
    const std::unique_ptr<Counts[]> sums = countsOfRanges(spans, ranges);
    profile.sections.reserve(layout.ranges.size());
    for (std::size_t range = 0; range < layout.ranges.size(); ++range) {
        profile.sections.push_back({layout.ranges[range], measureOf(sums[range], ranges[range].length)});
    }
    std::uint64_t kept = spans.length;
    if (layout.hasOverlay) {
        const Counts& overlay = sums[ranges.size() - 1];
        profile.hasOverlay = true;
        profile.overlay = {layout.overlay, measureOf(overlay, layout.overlay.length)};
        for (int value = 0; value < 256; ++value) whole[value] -= overlay[value];
        kept -= layout.overlay.length;
    }
    profile.withoutOverlay = measureOf(whole, kept);
}

std::unique_ptr<Counts[]> countsOfFileRanges(const SpanCounts& spans,
                                             const std::vector<FileRange>& ranges) {
    std::vector<Extent> extents;
    extents.reserve(ranges.size());
    for (const FileRange& range : ranges) extents.push_back({range.offset, range.length});
    return countsOfRanges(spans, extents);
}

void wholeCounts(const SpanCounts& spans, double counts[256]) {
    Counts whole{};
    for (const Counts& span : spans.counts) addCounts(whole, span);
    toDoubles(whole, counts);
}

const FileProfile* keepProfile(ProfileStore& store, FileProfile&& profile) {
    std::lock_guard<std::mutex> hold(store.lock);
    store.kept.push_back(std::move(profile));
    return &store.kept.back();
}

std::string sparkline(const FileProfile& profile, bool unicode) {
    static const char* const BARS[8] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                        "\u2585", "\u2586", "\u2587", "\u2588"};
    static const char ASCII[8] = {'_', '.', ':', '-', '=', '+', '*', '#'};
    // The ABS of a block filled by one value: 255/256 for that value plus 1/256 for each of the
    // 255 others.
    constexpr double HIGHEST_ABS = 510.0 / 256.0;
    std::string line;
    const std::size_t blocks = profile.blocks.size();
    if (blocks == 0) return line;
    for (std::size_t cell = 0; cell < SPARKLINE_CELLS; ++cell) {
        std::size_t first = cell * blocks / SPARKLINE_CELLS;
        // With fewer blocks than cells the two quotients can be equal, so at least one block is
        // taken and neighbouring cells repeat it. Ten blocks put block 0 in cells 0 to 3; a
        // hundred put blocks 0 to 2 in cell 0.
        std::size_t end = std::max(first + 1, (cell + 1) * blocks / SPARKLINE_CELLS);
        double lowest = profile.blocks[first].abs;
        for (std::size_t block = first + 1; block < end; ++block) {
            lowest = std::min(lowest, profile.blocks[block].abs);
        }
        // Converting NaN to int is undefined, so it is caught first. An ABS of 0.5 gives 2.007 and
        // level 2; the highest gives 8, which the clamp brings down to 7.
        int level = std::isnan(lowest) ? 0 : static_cast<int>(lowest / HIGHEST_ABS * 8.0);
        level = std::clamp(level, 0, 7);
        if (unicode) {
            line += BARS[level];
        } else {
            line.push_back(ASCII[level]);
        }
    }
    return line;
}
