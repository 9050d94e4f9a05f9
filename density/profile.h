// Where in a file its density lies: the file measured in blocks of a fixed
// size from offset 0, the runs of neighbouring blocks of one class, and the
// measures of the named ranges of an executable (sections, overlay).
//
// The bytes are counted once: the file is cut at every block boundary and
// every range boundary into spans, each span gets its own 256 counts, and
// blocks, ranges and the whole file are sums of spans. Spans are integers
// added in any order, so the result is the same whichever thread counted
// which piece.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "density/executable.h"
#include "density/histogram.h"
#include "density/verdict.h"
#include "settings/measurement.h"

// A file's profile has at most this many blocks.
constexpr std::uint64_t MOST_BLOCKS = 1024;
// The smallest default block size.
constexpr std::uint64_t SMALLEST_DEFAULT_BLOCK = 4096;

// The block size for a file of `length` bytes: `requested` (0: the smallest
// power of two from SMALLEST_DEFAULT_BLOCK up), doubled until the file has at
// most MOST_BLOCKS blocks.
std::uint64_t blockSizeFor(std::uint64_t length, std::uint64_t requested);

// The counts of a file's spans, filled while the file is read.
struct SpanCounts {
    std::uint64_t length = 0;
    std::uint64_t blockSize = 0;
    std::vector<std::uint64_t> cuts;  // 0, the span starts in order, then length
    std::vector<std::array<std::uint64_t, 256>> counts;  // one per span
    // One per block: the agreeing bit pairs across its neighbouring bytes
    // (density/verdict.h). Where two deliveries of bytes meet inside a
    // block, the pair across them is added by whichever comes second, from
    // the byte the first left at the seam.
    std::vector<BitLags> blockLags;
    struct Seam {
        std::uint64_t at = 0;  // the offset of the byte after the seam
        int before = -1;       // the bytes on either side, -1 until delivered
        int after = -1;
    };
    std::vector<Seam> seams;
    std::mutex lock;  // for the spans and blocks that two pieces share
};

// Cuts a file of `length` bytes into the spans of its blocks of `blockSize`
// and of `layout`'s ranges and overlay.
void planSpans(SpanCounts& spans, std::uint64_t length, std::uint64_t blockSize,
               const ExecutableLayout& layout);

// Counts `count` bytes that lie at `offset` of the file into their spans,
// through `scratch` (cleared before the file's first call, and drained into
// the spans by every call). Bytes at or past the length
// are not counted. Spans that lie wholly in [pieceStart, pieceEnd) are this
// caller's alone; the others are added to under the lock.
void countSpans(SpanCounts& spans, ByteHistogram& scratch, std::uint64_t offset,
                const unsigned char* bytes, std::size_t count, std::uint64_t pieceStart,
                std::uint64_t pieceEnd);
// Counts [start, end) as zero bytes (a hole of a sparse file).
void countZeroSpans(SpanCounts& spans, std::uint64_t start, std::uint64_t end);

// The counts of each of `ranges`, whose ends are cuts of `spans` (planned
// with them), from one pass over the spans however the ranges nest or
// overlap.
std::unique_ptr<std::array<std::uint64_t, 256>[]> countsOfFileRanges(
    const SpanCounts& spans, const std::vector<FileRange>& ranges);

// The whole file's counts: the sum of its spans.
void wholeCounts(const SpanCounts& spans, double counts[256]);

// The measures of some bytes.
struct RangeMeasure {
    double abs = 0.0;
    double chi = 0.0;
    double bits = 0.0;  // the share of one bits (density/verdict.h)
};

// What a block holds: one value; too few bytes to test; bytes that test as
// random and that nothing explains; bytes a valid container's payload
// explains, or dense bytes that test as not random; too even for random
// data; or far from an even spread.
enum class BlockClass { RANDOM, UNIFORM, CONSTANT, STRUCTURED, COMPRESSED, SHORT };

struct BlockMeasure {
    double abs = 0.0;
    double chi = 0.0;
    double p = 0.0;  // NaN when the profile was made without the tails
    Verdict verdict = Verdict::NONE;
    unsigned char topByte = 0;   // the most frequent value (the lowest of a tie)
    double topShare = 0.0;       // its count over the block's length
    int distinct = 0;            // values that occur
    double bits = 0.0;           // the share of one bits
    // The block test of density/verdict.h (1 % of random blocks fail it).
    RandomReading reading = RandomReading::SHORT;
    bool dense = false;          // entropy near that of random bytes
    BlockClass blockClass = BlockClass::STRUCTURED;  // as its region has it
};


// A run of neighbouring blocks of one class.
struct Region {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    BlockClass blockClass = BlockClass::STRUCTURED;
    double chiMin = 0.0;
    double chiMax = 0.0;
};

struct MeasuredRange {
    FileRange range;
    RangeMeasure measure;
};

struct FileProfile {
    std::uint64_t blockSize = 0;
    std::vector<BlockMeasure> blocks;
    double lowestAbs = 0.0;  // of the blocks (--rank block)
    double lowestChi = 0.0;
    // The lowest CHI of the blocks long enough for the test (of all blocks
    // where none is): a block of a few bytes shows a CHI near 1 whatever
    // they are.
    double lowestTestedChi = 0.0;
    std::vector<Region> regions;  // in file order, covering the file
    ExecutableFormat format = ExecutableFormat::NONE;
    std::vector<MeasuredRange> sections;  // by offset
    bool hasOverlay = false;
    MeasuredRange overlay;
    RangeMeasure withoutOverlay;  // ELF and PE: the file without its overlay (the whole file when none)
    std::string formatProblem;
    // Blocks that test as random outside the payload a valid compressing
    // container explains (where such a format holds no random data).
    bool randomOutsidePayload = false;
};

// What explains dense bytes in a file: the payload ranges of a valid
// container whose payload is compressed or encrypted. None: nothing does.
struct PayloadRanges {
    bool explains = false;
    // Whether the format's payload may test as random (deflate, xz, zstd:
    // yes; the frames of sound and images: no, so a block there that tests
    // as random is explained by nothing).
    bool holdsRandom = true;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // offset, length
};

// The profile from the counted spans of a file laid out as `layout`, and in
// `wholeCounts` the whole file's counts. With `withTail` each block's p is
// worked out; without it p is NaN and the verdict comes from the statistic
// (the same verdict).
// Blocks inside `payload` are explained by it.
void makeProfile(const SpanCounts& spans, const ExecutableLayout& layout, bool withTail,
                 FileProfile& profile, double wholeCounts[256],
                 const PayloadRanges& payload = {});

// The class of a block of `length` bytes: "constant" when one value fills
// it, "short" when it is too short for the test (whatever its neighbours
// are), else what the test and `explained` (it lies mostly inside a valid
// container's payload) make of it.
BlockClass blockClassOf(const BlockMeasure& block, std::uint64_t length, bool explained = false);
const char* blockClassName(BlockClass blockClass);

// 32 cells over the blocks, each the lowest ABS of the blocks it covers, as
// a level from 0 (even spread) to 7 (one value); `unicode` picks block
// elements, else ASCII. Empty without blocks.
constexpr int SPARKLINE_CELLS = 32;
std::string sparkline(const FileProfile& profile, bool unicode);

// The profiles a run keeps for its records, the page and the report's lines:
// the run owns the store and frees it at its end, after the last reader.
// A profile kept stays where it was put while more are kept.
struct ProfileStore {
    std::mutex lock;
    std::deque<FileProfile> kept;
};

// Keeps `profile` in `store` and answers where it now lies. Safe on several
// threads at once.
const FileProfile* keepProfile(ProfileStore& store, FileProfile&& profile);
