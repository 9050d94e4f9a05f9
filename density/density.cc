#include "density/density.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "density/container.h"
#include "density/executable.h"
#include "density/file_class.h"
#include "density/histogram.h"
#include "density/pieces.h"
#include "density/profile.h"
#include "density/verdict.h"
#include "host/failure.h"
#include "host/files.h"

namespace {

// Counts the open file's bytes up to `target`, as the buffered reads deliver
// them: a look-ahead before every chunk, so the loop ends at the end of the
// file (or after a failed read) whatever the length said.
// `wholeInBuffer` tells whether one chunk held every byte, which then still
// lie in `readBuffer`.
void countInSequence(FileHandle file, std::int64_t target, unsigned char* readBuffer,
                     ByteHistogram& histogram, bool& wholeInBuffer) {
    std::int64_t total = 0;
    int chunks = 0;
    while (total != target && !atEnd(file)) {
        ++chunks;
        std::size_t delivered = readChunk(file, readBuffer, READ_CHUNK_SIZE);
        // A file that grew after the open is counted only up to its length.
        if (total < target && static_cast<std::uint64_t>(target - total) < delivered) {
            delivered = static_cast<std::size_t>(target - total);
        }
        countBytes(histogram, readBuffer, delivered);
        total += static_cast<std::int64_t>(delivered);
    }
    wholeInBuffer = chunks == 1 && total == target;
}

// The file's bytes for the executable readers: the first ones from what was
// read already, the rest by position.
struct OpenFileBytes {
    FileHandle file = NO_FILE;
    const unsigned char* head = nullptr;
    std::size_t headLength = 0;
};

std::size_t readOpenFile(const void* context, std::uint64_t offset, unsigned char* destination,
                         std::size_t count) {
    const auto* bytes = static_cast<const OpenFileBytes*>(context);
    if (offset < bytes->headLength && count <= bytes->headLength - offset) {
        std::memcpy(destination, bytes->head + offset, count);
        return count;
    }
    return readAt(bytes->file, offset, destination, count);
}

// Counts the open file of `target` bytes into its spans, read by position:
// the first chunk, which also shows whether it is an executable and so where
// the spans are cut, then the rest.
void countProfiled(FileHandle file, std::int64_t target, const MeasureOptions& options,
                   unsigned char* readBuffer, ByteHistogram& histogram, SpanCounts& spans,
                   ExecutableLayout& layout) {
    const auto length = static_cast<std::uint64_t>(target);
    const std::size_t headWanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, READ_CHUNK_SIZE));
    const std::size_t head = headWanted == 0 ? 0 : readAt(file, 0, readBuffer, headWanted);
    const OpenFileBytes bytes{file, readBuffer, head};
    ByteSource source;
    source.context = &bytes;
    source.read = readOpenFile;
    source.length = length;
    // The text report shows a profile's blocks alone: an executable's
    // sections, which the records and the page show, are not looked for.
    if (options.withSections) layout = readExecutableLayout(source);
    planSpans(spans, length, blockSizeFor(length, options.blockSize), layout);
    countSpans(spans, histogram, 0, readBuffer, head, 0, length);
    if (head < headWanted) return;  // ended early, or failed
    if (target >= PIECES_FROM_LENGTH) {
        countInPieces(file, length, options.threads, options.budget, readBuffer,
                      READ_CHUNK_SIZE, histogram, &spans, head);
        return;
    }
    for (std::uint64_t at = head; at < length;) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - at, READ_CHUNK_SIZE));
        const std::size_t delivered = readAt(file, at, readBuffer, wanted);
        if (delivered == 0) break;
        countSpans(spans, histogram, at, readBuffer, delivered, 0, length);
        at += delivered;
    }
}

// The bytes the container check and the head test read: the file's first
// and last CONTAINER_END_BYTES, in `readBuffer` (which the count is done
// with), read again by position unless the one chunk of a small file still
// lies there.
constexpr std::size_t CONTAINER_END_BYTES = READ_CHUNK_SIZE / 2;

struct FileEnds {
    const unsigned char* head = nullptr;
    std::size_t headLength = 0;
    const unsigned char* tail = nullptr;
    std::size_t tailLength = 0;
};

FileEnds readFileEnds(FileHandle file, std::uint64_t length, unsigned char* readBuffer,
                      bool wholeInBuffer) {
    FileEnds ends;
    if (wholeInBuffer) {
        ends.head = ends.tail = readBuffer;
        ends.headLength = ends.tailLength = static_cast<std::size_t>(length);
        return ends;
    }
    if (length <= READ_CHUNK_SIZE) {
        ends.headLength = ends.tailLength = readAt(file, 0, readBuffer, static_cast<std::size_t>(length));
        ends.head = ends.tail = readBuffer;
        return ends;
    }
    ends.head = readBuffer;
    ends.headLength = readAt(file, 0, readBuffer, CONTAINER_END_BYTES);
    ends.tail = readBuffer + CONTAINER_END_BYTES;
    const std::size_t tailWanted = CONTAINER_END_BYTES;
    // A tail that comes short is no tail: the check then reads by position.
    if (readAt(file, length - tailWanted, readBuffer + CONTAINER_END_BYTES, tailWanted) == tailWanted) {
        ends.tailLength = tailWanted;
    } else {
        ends.tail = nullptr;
    }
    return ends;
}

bool startsAsExecutable(const FileEnds& ends) {
    const unsigned char* at = ends.head;
    if (ends.headLength >= 4 && at[0] == 0x7F && at[1] == 'E' && at[2] == 'L' && at[3] == 'F') return true;
    return ends.headLength >= 2 && at[0] == 'M' && at[1] == 'Z';
}

// The container of the open file, checked within its budget; ELF and PE from
// their layout (read here unless `layout` was read for the profile).
Container containerOfFile(FileHandle file, std::uint64_t length, const FileEnds& ends,
                          const ExecutableLayout* layoutRead) {
    const OpenFileBytes bytes{file, nullptr, 0};
    ContainerBytes check;
    check.source.context = &bytes;
    check.source.read = readOpenFile;
    check.source.length = length;
    check.head = ends.head;
    check.headLength = ends.headLength;
    check.tail = ends.tail;
    check.tailLength = ends.tail ? ends.tailLength : 0;
    check.budget = containerBudgetFor(length);
    Container container = recognizeContainer(check);
    if (container.name || !startsAsExecutable(ends)) return container;
    if (layoutRead) return containerOfLayout(*layoutRead);
    return containerOfLayout(readExecutableLayout(check.source));
}

// The evidence of the file's statistics: the whole file's counts, and the
// head test from its first bytes (in `ends`).
void readStatistics(const double counts[256], const Measurement& measurement,
                    const FileEnds& ends, ClassEvidence& evidence) {
    const std::uint64_t size = measurement.size;
    int distinct = 0;
    for (int value = 0; value < 256; ++value) distinct += counts[value] != 0.0;
    evidence.size = size;
    evidence.oneValue = distinct == 1;
    const BitCounts bits = bitCountsOf(counts);
    evidence.whole = readRandomness(256.0 * measurement.chi, bits, size, RandomTest::FILE);
    const double entropy = measurement.entropy != 0.0 ? measurement.entropy : entropyOfCounts(counts);
    evidence.dense = isDenseEntropy(entropy, size);
    if (size < 2 * HEAD_TEST_BYTES || ends.headLength < HEAD_TEST_BYTES) return;
    std::uint64_t head[256] = {};
    for (std::size_t i = 0; i < HEAD_TEST_BYTES; ++i) ++head[ends.head[i]];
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
    const RandomReading headReading =
        readRandomness(statisticOf(head, HEAD_TEST_BYTES), bitCountsOf(head), HEAD_TEST_BYTES,
                       RandomTest::BLOCK);
    const RandomReading restReading = readRandomness(
        statisticOf(rest, static_cast<double>(restLength)), bitCountsOf(rest), restLength, RandomTest::FILE);
    evidence.randomHead = headReading == RandomReading::RANDOM &&
                          (restReading == RandomReading::UNEVEN || restReading == RandomReading::TOO_EVEN);
}

void readContainer(const Container& container, ClassEvidence& evidence) {
    evidence.recognised = container.name != nullptr;
    evidence.valid = container.valid;
    evidence.encrypted = container.encrypted;
    evidence.compresses = container.compresses;
}

PayloadRanges payloadOf(const Container& container) {
    PayloadRanges payload;
    payload.explains = container.name && container.valid && container.compresses;
    for (std::size_t i = 0; i < container.rangeCount && i < MOST_CONTAINER_RANGES; ++i) {
        payload.ranges.emplace_back(container.ranges[i].offset, container.ranges[i].length);
    }
    return payload;
}

// The class and what goes with it into `measurement`.
void classify(const Container& container, const double counts[256], const FileEnds& ends,
              bool randomOutsidePayload, Measurement& measurement) {
    ClassEvidence evidence;
    readStatistics(counts, measurement, ends, evidence);
    readContainer(container, evidence);
    evidence.randomOutsidePayload = randomOutsidePayload;
    measurement.fileClass = classOf(evidence);
    measurement.bits = bitShareOf(bitCountsOf(counts), measurement.size);
    if (container.name) measurement.container = keepContainerFacts(container);
}

// Measures a file that is open: its length at this moment is the divisor,
// and the bytes delivered up to that length are counted. A read that fails
// makes it an ERROR with the read's error.
Measurement measureOpenFile(FileHandle file, const MeasureOptions& options,
                            unsigned char* readBuffer, FileProfile* profile) {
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
    if (profile) {
        SpanCounts spans;
        ExecutableLayout layout;
        countProfiled(file, target, options, readBuffer, histogram, spans, layout);
        if (int error = readFailure(file); error != 0) {
            measurement.status = MeasureStatus::ERROR;
            measurement.failure = error;
            return measurement;
        }
        Container container;
        FileEnds ends;
        if (options.withClass) {
            ends = readFileEnds(file, static_cast<std::uint64_t>(openLength), readBuffer, false);
            container = containerOfFile(file, static_cast<std::uint64_t>(openLength), ends,
                                        options.withSections ? &layout : nullptr);
        }
        makeProfile(spans, layout, options.withTails, *profile, counts, payloadOf(container));
        measurement = measureCounts(counts, length, options.withVerdict);
        measurement.size = static_cast<std::uint64_t>(openLength);
        if (options.withClass) {
            classify(container, counts, ends, profile->randomOutsidePayload, measurement);
        }
        return measurement;
    }
    bool wholeInBuffer = false;
    if (target >= PIECES_FROM_LENGTH) {
        countInPieces(file, static_cast<std::uint64_t>(target), options.threads, options.budget,
                      readBuffer, READ_CHUNK_SIZE, histogram);
    } else {
        countInSequence(file, target, readBuffer, histogram, wholeInBuffer);
    }
    if (int error = readFailure(file); error != 0) {
        measurement.status = MeasureStatus::ERROR;
        measurement.failure = error;
        return measurement;
    }
    histogramCounts(histogram, counts);
    measurement = measureCounts(counts, length, options.withVerdict);
    measurement.size = static_cast<std::uint64_t>(openLength);
    if (options.withClass) {
        const auto size = static_cast<std::uint64_t>(openLength);
        const FileEnds ends = readFileEnds(file, size, readBuffer, wholeInBuffer);
        classify(containerOfFile(file, size, ends, nullptr), counts, ends, false, measurement);
    }
    return measurement;
}

Measurement failed(int failure) {
    Measurement measurement;
    measurement.status = MeasureStatus::ERROR;
    measurement.failure = failure;
    return measurement;
}

}  // namespace

Measurement measureFile(const FileAt& located, const MeasureOptions& options,
                        unsigned char* readBuffer, FileProfile* profile) {
    MeasuringThread busy(options.budget);
    if (profile) *profile = FileProfile{};
    std::int64_t size = fileSizeAt(located.directory, nameForHost(located));
    if (size == 0) {
        Measurement empty;
        empty.status = MeasureStatus::EMPTY;
        return empty;
    }
    if (size < 0) return failed(size == SIZE_DIRECTORY ? FAILURE_IS_DIRECTORY : lastFailure());
    FileHandle file = openForReadingAt(located.directory, nameForHost(located));
    if (file == NO_FILE) return failed(lastFailure());
    // With --profile and no profile asked for, the run keeps it in the record.
    FileProfile kept;
    FileProfile* filled = profile ? profile : options.keepsProfile ? &kept : nullptr;
    Measurement measurement = measureOpenFile(file, options, readBuffer, filled);
    if (filled == &kept && measurement.status == MeasureStatus::OK) {
        measurement.profile = keepProfile(std::move(kept));
    }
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

// Both sums in one pass, each term rounded as densityOfCounts rounds it, so
// each density equals what that mode alone gives.
Measurement measureCounts(const double counts[256], double length, bool withVerdict) {
    const double ideal = length / 256.0;
    double absSum = 0.0;
    double chiSum = 0.0;
    for (int value = 0; value < 256; ++value) {
        const double distance = counts[value] - ideal;
        absSum = absSum + std::fabs(distance);
        chiSum = chiSum + distance * distance;
    }
    Measurement measurement;
    measurement.abs = absSum / length;
    measurement.chi = chiSum / length;
    if (withVerdict) {
        measurement.entropy = entropyOfCounts(counts);
        measurement.p = chiSquareUpperTail(256.0 * measurement.chi);
    }
    return measurement;
}
