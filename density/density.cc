#include "density/density.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "density/container.h"
#include "density/executable.h"
#include "density/file_class.h"
#include "density/histogram.h"
#include "density/members.h"
#include "density/open_file_bytes.h"
#include "density/pieces.h"
#include "density/profile.h"
#include "density/verdict.h"
#include "density/zip_directory.h"
#include "host/failure.h"
#include "host/files.h"

namespace {

// Both densities' sums in one pass, each term rounded as densityOfCounts
// rounds it, so each density equals what that mode alone gives; with
// WITH_VERDICT the entropy's sums in the same pass, and with WITH_BITS the
// bit counts into `bits`. Each sum waits on its own additions, one after
// the other: in one pass the sums overlap, where passes apart would wait
// in turn (a tree of small files feels it). Each sum whose order counts
// adds its terms in the order entropyOfCounts adds them; the counts are
// whole numbers of bytes, so their total and the bits' sums are exact in
// any order. The figures are theirs to the bit.
template <bool WITH_VERDICT, bool WITH_BITS>
Measurement measureCountsPass(const double counts[256], double length, BitCounts* bits) {
    const double ideal = length / 256.0;
    const double* table = WITH_VERDICT ? countTimesLog2Table() : nullptr;
    double absSum = 0.0;
    double chiSum = 0.0;
    double total = 0.0;
    double weighted = 0.0;  // the sum of c log2 c
    double ones = 0.0;
    double changes = 0.0;
#if defined(__SSE2__)
    // The exact sums two values at a time (the total, the ones, the
    // changes): in any order they are the same, and the vectors leave the
    // processor's adders to the sums whose order counts.
    __m128d totals = _mm_setzero_pd(), onesPairs = _mm_setzero_pd(), changesPairs = _mm_setzero_pd();
    for (int value = 0; value < 256; value += 2) {
        const __m128d pair = _mm_loadu_pd(counts + value);
        for (int lane = 0; lane < 2; ++lane) {
            const double count = counts[value + lane];
            const double distance = count - ideal;
            absSum = absSum + std::fabs(distance);
            chiSum = chiSum + distance * distance;
            if constexpr (WITH_VERDICT) weighted += countTimesLog2(table, count);
        }
        if constexpr (WITH_VERDICT) totals = _mm_add_pd(totals, pair);
        if constexpr (WITH_BITS) {
            onesPairs = _mm_add_pd(onesPairs, _mm_mul_pd(pair, _mm_loadu_pd(BIT_TABLES.ones + value)));
            changesPairs =
                _mm_add_pd(changesPairs, _mm_mul_pd(pair, _mm_loadu_pd(BIT_TABLES.changes + value)));
        }
    }
    const auto sumOf = [](__m128d pair) {
        return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
    };
    total = sumOf(totals);
    ones = sumOf(onesPairs);
    changes = sumOf(changesPairs);
#else
    for (int value = 0; value < 256; ++value) {
        const double count = counts[value];
        const double distance = count - ideal;
        absSum = absSum + std::fabs(distance);
        chiSum = chiSum + distance * distance;
        if constexpr (WITH_VERDICT) {
            total += count;
            weighted += countTimesLog2(table, count);
        }
        if constexpr (WITH_BITS) {
            ones += count * BIT_TABLES.ones[value];
            changes += count * BIT_TABLES.changes[value];
        }
    }
#endif
    Measurement measurement;
    measurement.abs = absSum / length;
    measurement.chi = chiSum / length;
    if constexpr (WITH_VERDICT) {
        measurement.entropy = entropyOfSums(total, weighted);
        measurement.p = chiSquareUpperTail(256.0 * measurement.chi);
    }
    if constexpr (WITH_BITS) *bits = BitCounts{ones, changes};
    return measurement;
}

// Counts the open file's bytes up to `target`, as the buffered reads deliver
// them: a look-ahead before every chunk, so the loop ends at the end of the
// file (or after a failed read) whatever the length said.
void countInSequence(FileHandle file, std::int64_t target, unsigned char* readBuffer,
                     ByteHistogram& histogram) {
    std::int64_t total = 0;
    while (total != target && !atEnd(file)) {
        std::size_t delivered = readChunk(file, readBuffer, READ_CHUNK_SIZE);
        // A file that grew after the open is counted only up to its length.
        if (total < target && static_cast<std::uint64_t>(target - total) < delivered) {
            delivered = static_cast<std::size_t>(target - total);
        }
        countBytes(histogram, readBuffer, delivered);
        total += static_cast<std::int64_t>(delivered);
    }
}

// The container of the open file of `length` bytes, from its first bytes in
// `head` (read already) and, within the budget, reads by position. An ELF or
// PE file whose layout was read is named from that layout.
Container checkContainer(FileHandle file, std::uint64_t length, const unsigned char* head,
                         std::size_t headLength, const ExecutableLayout* layout) {
    if (layout != nullptr && layout->format != ExecutableFormat::NONE) {
        return containerOfLayout(*layout);
    }
    const OpenFileBytes bytes{file, 0, length, head, headLength};
    ContainerBytes given;
    given.source = sourceOf(bytes);
    given.head = head;
    given.headLength = headLength;
    given.budget = containerBudgetFor(length);
    return recognizeContainer(given);
}

// Counts the open file of `target` bytes read by position, the first chunk
// first, so that its container is checked from it before the buffer is
// reused.
// With `headCounts`, the first HEAD_TEST_BYTES are counted into it too (for
// a file that holds that many).
void countHeadTest(const unsigned char* head, std::size_t headLength, std::uint64_t* headCounts) {
    if (!headCounts || headLength < HEAD_TEST_BYTES) return;
    for (std::size_t i = 0; i < HEAD_TEST_BYTES; ++i) ++headCounts[head[i]];
}

void countWithContainer(FileHandle file, std::int64_t target, const MeasureOptions& options,
                        unsigned char* readBuffer, ByteHistogram& histogram, Container& container,
                        std::uint64_t* headCounts) {
    const auto length = static_cast<std::uint64_t>(target);
    const std::size_t headWanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, READ_CHUNK_SIZE));
    const std::size_t head = readAt(file, 0, readBuffer, headWanted);
    container = checkContainer(file, length, readBuffer, head, nullptr);
    if (headCounts && head >= HEAD_TEST_BYTES) {
        // The head's counts are what the histogram holds after it: taken
        // from its tables, which costs less than counting the head again.
        countBytes(histogram, readBuffer, HEAD_TEST_BYTES);
        drainHistogram(histogram, headCounts);
        countBytes(histogram, readBuffer + HEAD_TEST_BYTES, head - HEAD_TEST_BYTES);
    } else {
        countBytes(histogram, readBuffer, head);
    }
    if (head < headWanted) return;  // ended early, or failed
    if (target >= PIECES_FROM_LENGTH) {
        countInPieces(file, length, options.threads, options.budget, readBuffer, READ_CHUNK_SIZE,
                      histogram, nullptr, head);
        return;
    }
    for (std::uint64_t at = head; at < length;) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - at, READ_CHUNK_SIZE));
        const std::size_t delivered = readAt(file, at, readBuffer, wanted);
        if (delivered == 0) break;
        countBytes(histogram, readBuffer, delivered);
        at += delivered;
    }
}

// Counts the open file of `target` bytes into its spans, read by position:
// the first chunk, which also shows whether it is an executable or a zip and
// so where the spans are cut, then the rest. Without a profile the file is
// one block. With `zip` (members wanted) a zip's member map is read into it
// and its members' ends cut (`plan`). False when members alone are wanted
// and the file is no zip: nothing more is read.
bool countProfiled(FileHandle file, std::int64_t target, const MeasureOptions& options,
                   bool profiled, unsigned char* readBuffer, ByteHistogram& histogram,
                   SpanCounts& spans, ExecutableLayout& layout, ZipDirectory* zip,
                   MemberPlan& plan, Container* container, std::uint64_t* headCounts) {
    const auto length = static_cast<std::uint64_t>(target);
    const std::size_t headWanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, READ_CHUNK_SIZE));
    const std::size_t head = headWanted == 0 ? 0 : readAt(file, 0, readBuffer, headWanted);
    const OpenFileBytes bytes{file, 0, length, readBuffer, head};
    const ByteSource source = sourceOf(bytes);
    // The text report shows a profile's blocks alone: an executable's
    // sections, which the records and the page show, are not looked for.
    if (profiled && options.withSections) layout = readExecutableLayout(source);
    const bool zipped = zip && looksLikeZip(readBuffer, head);
    if (container) {
        *container = checkContainer(file, length, readBuffer, head,
                                    profiled && options.withSections ? &layout : nullptr);
        countHeadTest(readBuffer, head, headCounts);
    }
    if (zipped) {
        *zip = readZipDirectory(source);
        plan = planMembers(*zip);
        // Cuts only: makeProfile measures the ranges of executables alone.
        layout.ranges.insert(layout.ranges.end(), plan.ranges.begin(), plan.ranges.end());
    }
    if (options.membersOnly && !(zip && zip->found)) return false;
    const std::uint64_t blockSize = profiled ? blockSizeFor(length, options.blockSize) : length;
    if (!profiled && target >= PIECES_FROM_LENGTH) {
        // Cut where the pieces begin, so that each span lies in one piece
        // and its thread counts into it without the lock (a file without
        // holes is cut into pieces from the end of its first chunk on).
        for (std::uint64_t at = head; at < length; at += PIECE_LENGTH) {
            layout.ranges.push_back({std::string(), at, 0});
        }
    }
    planSpans(spans, length, blockSize, layout);
    countSpans(spans, histogram, 0, readBuffer, head, 0, length);
    if (head < headWanted) return true;  // ended early, or failed
    if (target >= PIECES_FROM_LENGTH) {
        countInPieces(file, length, options.threads, options.budget, readBuffer,
                      READ_CHUNK_SIZE, histogram, &spans, head);
        return true;
    }
    for (std::uint64_t at = head; at < length;) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - at, READ_CHUNK_SIZE));
        const std::size_t delivered = readAt(file, at, readBuffer, wanted);
        if (delivered == 0) break;
        countSpans(spans, histogram, at, readBuffer, delivered, 0, length);
        at += delivered;
    }
    return true;
}

// The evidence of the file's statistics: the whole file's counts, and the
// head test from its first bytes (in `ends`).
// Only what the rules of classOf read, in their order: a file of one value
// (its ABS is 510/256, which no other spread reaches), the whole file's test,
// its entropy where the test fails, and the head apart where nothing before
// decides the class.
void readStatistics(const double counts[256], const BitCounts& bits, const Measurement& measurement,
                    const std::uint64_t* headCounts, ClassEvidence& evidence) {
    const std::uint64_t size = measurement.size;
    evidence.size = size;
    if (measurement.abs > 1.99) {
        int distinct = 0;
        for (int value = 0; value < 256; ++value) distinct += counts[value] != 0.0;
        evidence.oneValue = distinct == 1;
    }
    evidence.whole = readRandomness(256.0 * measurement.chi, bits, size, RandomTest::FILE);
    if (evidence.whole == RandomReading::UNEVEN || evidence.whole == RandomReading::BITS) {
        const double entropy = measurement.entropy != 0.0 ? measurement.entropy : entropyOfCounts(counts);
        evidence.dense = isDenseEntropy(entropy, size);
    }
    const bool containerDecides = evidence.recognised && (!evidence.valid || evidence.encrypted || evidence.compresses);
    if (evidence.oneValue || containerDecides || evidence.whole == RandomReading::RANDOM) return;
    if (size < 2 * HEAD_TEST_BYTES || !headCounts) return;
    const std::uint64_t* head = headCounts;
    std::uint64_t counted = 0;
    for (int value = 0; value < 256; ++value) counted += head[value];
    if (counted != HEAD_TEST_BYTES) return;  // the first read came short
    double rest[256];
    for (int value = 0; value < 256; ++value) rest[value] = counts[value] - static_cast<double>(head[value]);
    const auto statisticOf = [](const auto& these, double length) {
        const double ideal = length / 256.0;
        double sum = 0.0;
        for (int value = 0; value < 256; ++value) {
            const double distance = static_cast<double>(these[value]) - ideal;
            sum += distance * distance;
        }
        return sum / ideal;
    };
    const std::uint64_t restLength = size - HEAD_TEST_BYTES;
    // Both at the file's rate: the head is taken as random unless that
    // strict test says otherwise, and the rest as not random only where it
    // does.
    const RandomReading headReading =
        readRandomness(statisticOf(head, HEAD_TEST_BYTES), bitCountsOf(head), HEAD_TEST_BYTES,
                       RandomTest::FILE);
    if (headReading != RandomReading::RANDOM) return;
    const RandomReading restReading = readRandomness(
        statisticOf(rest, static_cast<double>(restLength)), bitCountsOf(rest), restLength, RandomTest::FILE);
    evidence.randomHead = restReading != RandomReading::RANDOM && restReading != RandomReading::SHORT;
}

// Whether `range` holds the end of the file's first HEAD_TEST_BYTES, having
// begun within them: the bytes of the head past its headers are its own.
bool holdsHeadEnd(const ContainerRange& range) {
    return range.length != 0 && range.offset < HEAD_TEST_BYTES &&
           range.offset + range.length >= HEAD_TEST_BYTES;
}

void readContainer(const Container& container, ClassEvidence& evidence) {
    evidence.recognised = container.name != nullptr;
    evidence.valid = container.valid;
    evidence.encrypted = container.encrypted;
    evidence.compresses = container.compresses;
    if (!evidence.recognised || !container.valid) return;
    evidence.headInMemberData = holdsHeadEnd(container.firstMember);
    for (std::size_t i = 0; i < container.rangeCount && i < MOST_CONTAINER_RANGES; ++i) {
        evidence.headInMemberData = evidence.headInMemberData || holdsHeadEnd(container.ranges[i]);
    }
}

// The formats whose payload never tests as random, on the corpus of
// bench/classes.sh and on the system's own files: coded sound and images,
// whose frames keep a lean the test sees in every 4 KiB block.
bool payloadHoldsRandom(const char* name) {
    for (const char* format : {"flac", "jpeg", "mp3", "ogg", "png"}) {
        if (std::strcmp(name, format) == 0) return false;
    }
    return true;
}

PayloadRanges payloadOf(const Container& container) {
    PayloadRanges payload;
    payload.explains = container.name && container.valid && container.compresses;
    payload.holdsRandom = !payload.explains || payloadHoldsRandom(container.name);
    for (std::size_t i = 0; i < container.rangeCount && i < MOST_CONTAINER_RANGES; ++i) {
        payload.ranges.emplace_back(container.ranges[i].offset, container.ranges[i].length);
    }
    return payload;
}

// The class and what goes with it into `measurement`, from the file's
// counts and their bits.
void classify(const Container& container, const double counts[256], const BitCounts& bits,
              const std::uint64_t* headCounts, bool randomOutsidePayload, Measurement& measurement) {
    ClassEvidence evidence;
    readContainer(container, evidence);
    readStatistics(counts, bits, measurement, headCounts, evidence);
    evidence.randomOutsidePayload = randomOutsidePayload;
    measurement.fileClass = classOf(evidence);
    measurement.bits = bitShareOf(bits, measurement.size);
    if (container.name) measurement.container = keepContainerFacts(container);
}

// A member's class: its statistics first (no head test: its bytes are not
// at hand apart), then, for a stored and unencrypted member whose bytes are
// dense or random, the container its own bytes make, which may explain them.
void classifyMember(const ZipMember& member, const double counts[256], const MemberBytes& bytes,
                    Measurement& measurement) {
    ClassEvidence evidence;
    const BitCounts bits = bitCountsOf(counts);
    readStatistics(counts, bits, measurement, nullptr, evidence);
    MemberFacts facts;
    facts.encrypted = member.encrypted;
    facts.compresses = member.method != 0;
    const bool explainable = evidence.whole == RandomReading::RANDOM || evidence.dense;
    Container own;
    if (!facts.encrypted && !facts.compresses && !evidence.oneValue && explainable) {
        own = containerOfMember(bytes, member);
        readContainer(own, evidence);
    }
    measurement.fileClass = memberClassOf(evidence, facts);
    measurement.bits = bitShareOf(bits, measurement.size);
    if (own.name) measurement.container = keepContainerFacts(own);
}

// Bytes in memory for a container check: nothing lies past them.
std::size_t readNothingMore(const void*, std::uint64_t, unsigned char*, std::size_t) { return 0; }

// Measures a file that is open: its length at this moment is the divisor,
// and the bytes delivered up to that length are counted. A read that fails
// makes it an ERROR with the read's error.
Measurement measureOpenFile(FileHandle file, const MeasureOptions& options,
                            unsigned char* readBuffer, FileProfile* profile, Container* container) {
    Measurement measurement;
    const std::int64_t openLength = fileLength(file);
    if (openLength < 0) {
        measurement.status = MeasureStatus::ERROR;
        measurement.failure = lastFailure();
        return measurement;
    }
    if (openLength == 0) {
        measurement.status = MeasureStatus::EMPTY;
        measurement.emptiedAtOpen = true;
        return measurement;
    }
    const double length = static_cast<double>(openLength);
    ByteHistogram histogram;
    clearHistogram(histogram);
    const std::int64_t target = std::llround(length);
    double counts[256];
    // With classes the container is checked whether or not the caller asks
    // for it.
    Container own;
    Container* checked = container ? container : options.withClass ? &own : nullptr;
    // The head is tested apart only in a file of twice its length.
    std::uint64_t headCounts[256];
    const bool testsHead = options.withClass && target >= static_cast<std::int64_t>(2 * HEAD_TEST_BYTES);
    if (testsHead) std::fill(headCounts, headCounts + 256, 0);
    std::uint64_t* headTest = testsHead ? headCounts : nullptr;
    if (profile || options.withMembers) {
        SpanCounts spans;
        ExecutableLayout layout;
        ZipDirectory zip;
        MemberPlan plan;
        const bool counted = countProfiled(file, target, options, profile != nullptr, readBuffer,
                                           histogram, spans, layout,
                                           options.withMembers ? &zip : nullptr, plan, checked,
                                           headTest);
        if (int error = readFailure(file); error != 0) {
            measurement.status = MeasureStatus::ERROR;
            measurement.failure = error;
            return measurement;
        }
        if (!counted) return measurement;  // members alone were wanted, and there are none
        bool randomOutsidePayload = false;
        if (profile) {
            makeProfile(spans, layout, options.withTails, *profile, counts,
                        checked ? payloadOf(*checked) : PayloadRanges{});
            randomOutsidePayload = profile->randomOutsidePayload;
        } else {
            wholeCounts(spans, counts);
        }
        BitCounts bits;
        measurement = options.withClass
                          ? measureCountsAndBits(counts, length, options.withVerdict, bits)
                          : measureCounts(counts, length, options.withVerdict);
        measurement.size = static_cast<std::uint64_t>(openLength);
        if (options.withClass) {
            classify(*checked, counts, bits, headCounts, randomOutsidePayload, measurement);
        }
        if (zip.found) {
            measurement.members =
                keepMembers(measureMembers(std::move(zip), plan, spans, file, readBuffer,
                                           READ_CHUNK_SIZE, options.withVerdict, measureCounts,
                                           options.withClass ? classifyMember : nullptr));
        }
        return measurement;
    }
    if (checked) {
        countWithContainer(file, target, options, readBuffer, histogram, *checked, headTest);
    } else if (target >= PIECES_FROM_LENGTH) {
        countInPieces(file, static_cast<std::uint64_t>(target), options.threads, options.budget,
                      readBuffer, READ_CHUNK_SIZE, histogram);
    } else {
        countInSequence(file, target, readBuffer, histogram);
    }
    if (int error = readFailure(file); error != 0) {
        measurement.status = MeasureStatus::ERROR;
        measurement.failure = error;
        return measurement;
    }
    histogramCounts(histogram, counts);
    if (!options.withClass) {
        measurement = measureCounts(counts, length, options.withVerdict);
        measurement.size = static_cast<std::uint64_t>(openLength);
        return measurement;
    }
    BitCounts bits;
    measurement = measureCountsAndBits(counts, length, options.withVerdict, bits);
    measurement.size = static_cast<std::uint64_t>(openLength);
    classify(*checked, counts, bits, headCounts, false, measurement);
    return measurement;
}

// The identity besides the size, which the measurement holds already.
void keepIdentity(Measurement& measurement, const FileIdentity& identity) {
    measurement.hasIdentity = true;
    measurement.device = identity.device;
    measurement.inode = identity.inode;
    measurement.modifiedNs = identity.modifiedNs;
    measurement.changedNs = identity.changedNs;
}

Measurement failed(int failure) {
    Measurement measurement;
    measurement.status = MeasureStatus::ERROR;
    measurement.failure = failure;
    return measurement;
}

}  // namespace

Measurement measureFile(const FileAt& located, const MeasureOptions& options,
                        unsigned char* readBuffer, FileProfile* profile, Container* container) {
    MeasuringThread busy(options.budget);
    if (profile) *profile = FileProfile{};
    if (container) *container = Container{};
    std::int64_t size = fileSizeAt(located.directory, nameForHost(located));
    if (size == 0) {
        Measurement empty;
        empty.status = MeasureStatus::EMPTY;
        FileIdentity identity;
        if (options.withIdentity && fileIdentityAt(located.directory, nameForHost(located), identity)) {
            keepIdentity(empty, identity);
        }
        return empty;
    }
    if (size < 0) return failed(size == SIZE_DIRECTORY ? FAILURE_IS_DIRECTORY : lastFailure());
    FileHandle file = openForReadingAt(located.directory, nameForHost(located));
    if (file == NO_FILE) return failed(lastFailure());
    // Taken before the first byte is read, so that a change while the file
    // is read shows in its times when it is looked at again.
    FileIdentity identity;
    const bool identified = options.withIdentity && fileIdentity(file, identity);
    // With --profile and no profile asked for, the run keeps it in the record.
    FileProfile kept;
    FileProfile* filled = profile ? profile : options.keptProfiles ? &kept : nullptr;
    Measurement measurement = measureOpenFile(file, options, readBuffer, filled, container);
    if (filled == &kept && measurement.status == MeasureStatus::OK) {
        measurement.profile = keepProfile(*options.keptProfiles, std::move(kept));
    }
    if (identified && measurement.status != MeasureStatus::ERROR) keepIdentity(measurement, identity);
    closeFile(file);
    return measurement;
}

double densityOfCounts(const double counts[256], double length, DensityMode mode) {
    const double ideal = length / 256.0;
    double sum = 0.0;
    for (int value = 0; value < 256; ++value) {
        const double distance = counts[value] - ideal;
        if (mode == DensityMode::CHI) {
            sum = sum + distance * distance;
        } else {
            sum = sum + std::fabs(distance);
        }
    }
    return sum / length;
}

Measurement measureCounts(const double counts[256], double length, bool withVerdict) {
    return withVerdict ? measureCountsPass<true, false>(counts, length, nullptr)
                       : measureCountsPass<false, false>(counts, length, nullptr);
}

Measurement measureCountsAndBits(const double counts[256], double length, bool withVerdict,
                                 BitCounts& bits) {
    return withVerdict ? measureCountsPass<true, true>(counts, length, &bits)
                       : measureCountsPass<false, true>(counts, length, &bits);
}

const FileMembers* readMemberFacts(const FileAt& located, const MeasureOptions& options,
                                   unsigned char* readBuffer) {
    const FileHandle file = openForReadingAt(located.directory, nameForHost(located));
    if (file == NO_FILE) return nullptr;
    const FileMembers* kept = nullptr;
    const std::int64_t length = fileLength(file);
    const std::size_t headWanted =
        length <= 0 ? 0 : static_cast<std::size_t>(std::min<std::int64_t>(length, READ_CHUNK_SIZE));
    const std::size_t head = headWanted == 0 ? 0 : readAt(file, 0, readBuffer, headWanted);
    if (looksLikeZip(readBuffer, head)) {
        const OpenFileBytes bytes{file, 0, static_cast<std::uint64_t>(length), readBuffer, head};
        ZipDirectory zip = readZipDirectory(sourceOf(bytes));
        if (zip.found) {
            kept = keepMembers(measureEncryptedMembers(std::move(zip), file, readBuffer, READ_CHUNK_SIZE,
                                                       options.withVerdict, measureCounts,
                                                       options.withClass ? classifyMember : nullptr));
        }
    }
    closeFile(file);
    return kept;
}

void classifyStreamed(const double counts[256], const unsigned char* head, std::size_t headLength,
                      Measurement& measurement) {
    ContainerBytes given;
    given.source.read = readNothingMore;
    given.source.length = measurement.size;
    given.head = head;
    given.headLength = headLength;
    const Container container = recognizeContainer(given);
    std::uint64_t headCounts[256] = {};
    const bool testsHead = headLength >= HEAD_TEST_BYTES && measurement.size >= 2 * HEAD_TEST_BYTES;
    if (testsHead) {
        for (std::size_t i = 0; i < HEAD_TEST_BYTES; ++i) ++headCounts[head[i]];
    }
    classify(container, counts, bitCountsOf(counts), testsHead ? headCounts : nullptr, false,
             measurement);
}
