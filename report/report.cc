#include "report/report.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "host/console.h"
#include "host/failure.h"
#include "host/files.h"
#include "host/text.h"
#include "report/printable.h"
#include "host/processors.h"
#include "report/json.h"
#include "report/ordered_pieces.h"
#include "report/problems.h"
#include "report/profile_json.h"
#include "report/stand_ins.h"

namespace {

constexpr std::size_t DENSITY_TEXT_LENGTH = 7;

// Report lines gather into a block of about this many bytes that leaves in
// one write: consecutive console prints may, since no file is read during
// the report, and a file takes a long line in one write too.
constexpr std::size_t BLOCK_BYTES = 64 * 1024;

struct Affixes {
    std::string_view prefix;
    std::string_view suffix;
    std::string_view separator;
};

// The "%.10f" text of `value` (finite, 0 <= value < 1e7) cut to its first 7
// characters, written to `out` without the C library: the bytes are those of
// the conversion, which rounds the exact binary value to ten decimals, a tie
// to even. Answers false, writing nothing, where it does not apply.
bool formatSmallDensity(double value, char* out) {
#ifdef __SIZEOF_INT128__
    if (!(value >= 0.0 && value < 1e7)) return false;
    using Wide = unsigned __int128;
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const auto exponentField = static_cast<int>(bits >> 52);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    int shift = 1074;  // value = mantissa / 2^shift
    if (exponentField != 0) {
        mantissa |= std::uint64_t{1} << 52;
        shift = 1075 - exponentField;  // at least 29 below 1e7
    }
    // Ten decimals: round(mantissa * 10^10 / 2^shift), which is below 2^87.
    const Wide scaled = static_cast<Wide>(mantissa) * 10000000000u;
    std::uint64_t rounded = 0;
    if (shift < 88) {
        const Wide whole = scaled >> shift;
        const Wide rest = scaled - (whole << shift);
        const Wide half = static_cast<Wide>(1) << (shift - 1);
        rounded = static_cast<std::uint64_t>(whole);
        if (rest > half || (rest == half && (rounded & 1) != 0)) ++rounded;
    }  // else below half of the tenth decimal: it rounds to 0
    char digits[32];
    std::uint64_t integerPart = rounded / 10000000000u;
    std::uint64_t fraction = rounded % 10000000000u;
    char reversed[20];
    int integerDigits = 0;
    do {
        reversed[integerDigits++] = static_cast<char>('0' + integerPart % 10);
        integerPart /= 10;
    } while (integerPart != 0);
    int length = 0;
    while (integerDigits > 0) digits[length++] = reversed[--integerDigits];
    digits[length++] = '.';
    for (int i = 9; i >= 0; --i) {
        digits[length + i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    std::memcpy(out, digits, DENSITY_TEXT_LENGTH);
    return true;
#else
    (void)value;
    (void)out;
    return false;
#endif
}

// The file named by -o, or NO_FILE when the entry lines go to the console.
// A file that cannot be created is a problem of the run; a name that is the
// standard output's own file is not, since the lines reach it all the same.
// A file that this run has read (the driver watches the -o file) is a sample
// under analysis and is never emptied.
FileHandle openReportFile(const Settings& settings) {
    if (settings.outputFile.empty()) return NO_FILE;
    if (watchedFileWasRead(settings.outputFile)) {
        reportProblemText(settings.outputFile,
                          "this run measured it; the report goes to the standard output instead");
        return NO_FILE;
    }
    FileHandle file = createForWriting(settings.outputFile);
    if (file == NO_FILE && lastFailure() != FAILURE_STANDARD_OUTPUT) {
        reportProblem(settings.outputFile, lastFailure());
    }
    return file;
}

// formatDensity into `out`, 7 bytes.
void formatDensityInto(double density, char* out) {
    if (density == 0.0) density = 0.0;  // negative zero is written as zero
    if (formatSmallDensity(density, out)) return;
    std::string_view text;
    char digits[400];  // "%.10f" of the largest double needs 320
    if (std::isnan(density)) {
        text = "NaN";
    } else if (std::isinf(density)) {
        text = density > 0 ? "+Infinity" : "-Infinity";
    } else {
        const int length = formatTenDecimals(density, digits, sizeof digits);
        text = std::string_view(digits, static_cast<std::size_t>(length));
    }
    const std::size_t kept = std::min(text.size(), DENSITY_TEXT_LENGTH);
    std::memcpy(out, text.data(), kept);
    std::memset(out + kept, '0', DENSITY_TEXT_LENGTH - kept);
}

// Report lines are built in one growing byte block, so a line costs no
// allocation once the block has grown to the longest line.
struct LineBlock {
    std::vector<char> bytes;
    std::size_t size = 0;

    char* room(std::size_t count) {
        if (bytes.size() - size < count) bytes.resize(std::max(bytes.size() * 2, size + count));
        return bytes.data() + size;
    }
    void put(std::string_view text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        size += text.size();
    }
    std::string_view view(std::size_t from = 0) const { return {bytes.data() + from, size - from}; }
};

void putPrintable(LineBlock& block, std::string_view path) {
    static std::string shown;  // kept, so a line costs no allocation
    shown.clear();
    appendPrintable(shown, path);
    block.put(shown);
}

// With --profile, after the density: the sparkline of the file's blocks and
// the block size, " ▁▁▇█▇▁ B=4096" (ASCII where the lines do not reach a
// terminal that shows UTF-8).
void putSparkline(LineBlock& block, const Measurement& measurement, bool unicode) {
    if (!measurement.profile || measurement.profile->blocks.empty()) return;
    block.put(" ");
    block.put(sparkline(*measurement.profile, unicode));
    block.put(" B=");
    block.put(std::to_string(measurement.profile->blockSize));
}

// Appends the line of one listed entry (without its line end) to `block`;
// false, appending nothing, for a negative density, which shows no line.
bool putLine(LineBlock& block, const ResultEntry& entry, const Settings& settings,
             const Affixes& affixes, bool unicode) {
    const Measurement measurement = measurementOf(entry);
    if (measurement.status == MeasureStatus::EMPTY) {
        block.put("**EMPTY**");
    } else if (measurement.status == MeasureStatus::ERROR) {
        block.put("!!ERROR!!");
    } else {
        const double density = densityIn(measurement, settings.mode);
        if (density < 0.0) return false;
        block.put(affixes.prefix);
        formatDensityInto(density, block.room(DENSITY_TEXT_LENGTH));
        block.size += DENSITY_TEXT_LENGTH;
        block.put(affixes.suffix);
        if (settings.showProfile && !settings.dataOnly) putSparkline(block, measurement, unicode);
    }
    block.put(affixes.separator);
    putPrintable(block, entryPath(entry));
    return true;
}

// Sends the bytes gathered in `bytes` to the file or the console, as they
// are; keeps the first failed console write (the file keeps its own).
void sendBytes(std::string_view bytes, FileHandle file, ReportOutcome& outcome) {
    if (bytes.empty()) return;
    if (file != NO_FILE) {
        writeText(file, bytes);
    } else if (const int error = print(bytes); error != 0 && outcome.writeError == 0) {
        outcome.writeError = error;
    }
}

void sendBlock(LineBlock& block, FileHandle file, ReportOutcome& outcome) {
    sendBytes(block.view(), file, outcome);
    block.size = 0;
}

bool limitInForce(double limit) { return limit > 0.0; }

// A listed file that --found-status counts: random by the verdict, or below
// the lower limit.
bool isFind(const Measurement& measurement, const Settings& settings) {
    return verdictOf(measurement) == Verdict::RANDOM ||
           (limitInForce(settings.lowerLimit) &&
            textDensity(measurement, textOrder(settings)) < settings.lowerLimit);
}

// The problems that no file record tells: every problem whose file is not
// among the listed entries.
std::vector<const ToldProblem*> problemsWithoutRecord(const ResultList& list,
                                                      const Settings& settings) {
    std::unordered_set<const ResultEntry*> withProblem;
    for (const ToldProblem& problem : toldProblems()) {
        if (problem.entry) withProblem.insert(problem.entry);
    }
    std::unordered_set<const ResultEntry*> listed;
    if (!withProblem.empty()) {
        visitListedEntries(list, settings, [&](const ResultEntry& entry) {
            if (withProblem.count(&entry)) listed.insert(&entry);
        });
    }
    std::vector<const ToldProblem*> problems;
    for (const ToldProblem& problem : toldProblems()) {
        if (!problem.entry || !listed.count(problem.entry)) problems.push_back(&problem);
    }
    return problems;
}

// Records made at a time on one thread: enough that handing them out costs
// nothing beside making them.
constexpr std::size_t RECORDS_PER_PIECE = 1024;

// Records leave in blocks of about BLOCK_BYTES, as the text lines do.
void sendIfFull(std::string& block, FileHandle file, ReportOutcome& outcome) {
    if (block.size() < BLOCK_BYTES) return;
    sendBytes(block, file, outcome);
    block.clear();
}

ReportOutcome writeRecords(const ResultList& list, const Settings& settings) {
    ReportOutcome outcome;
    FileHandle file = openReportFile(settings);
    outcome.toOutputFile = file != NO_FILE;
    std::string block;
    block.reserve(BLOCK_BYTES + 4096);
    JsonLine line{block};
    putBeginRecord(line, settings);
    for (const ToldProblem* problem : problemsWithoutRecord(list, settings)) {
        putErrorRecord(line, problem->path,
                       problem->failure != 0 ? systemErrorTextUtf8(problem->failure)
                                             : problem->reason);
        sendIfFull(block, file, outcome);
    }
    RecordTally tally;
    std::vector<const ResultEntry*> listed;
    listed.reserve(static_cast<std::size_t>(resultCount(list)));
    visitListedEntries(list, settings, [&](const ResultEntry& entry) {
        listed.push_back(&entry);
        countRecord(tally, measurementOf(entry));
        outcome.found = outcome.found || isFind(measurementOf(entry), settings);
    });
    // A record costs several times a text line to make: the records are
    // made in pieces on the run's threads and leave in order.
    const int threads = settings.workers > 0 ? settings.workers : availableProcessors();
    makeInOrder(
        listed.size(), RECORDS_PER_PIECE, threads,
        [&](std::size_t first, std::size_t last, std::string& text) {
            JsonLine pieceLine{text};
            for (std::size_t i = first; i < last; ++i) {
                if (i + FETCH_AHEAD < last) fetchEntryAhead(listed[i + FETCH_AHEAD]);
                putFileRecord(pieceLine, *listed[i], settings,
                              settings.showProfile ? putProfileFields : nullptr);
            }
        },
        [&](std::string_view text) {
            block += text;
            sendIfFull(block, file, outcome);
        });
    putSummaryRecord(line, tally);
    sendBytes(block, file, outcome);
    if (file != NO_FILE) outcome.writeError = finishFile(file);
    return outcome;
}

ReportOutcome writePathList(const ResultList& list, const Settings& settings) {
    ReportOutcome outcome;
    if (resultCount(list) == 0) return outcome;
    FileHandle file = openReportFile(settings);
    outcome.toOutputFile = file != NO_FILE;
    std::string block;
    block.reserve(BLOCK_BYTES + 4096);
    visitListedEntries(list, settings, [&](const ResultEntry& entry) {
        block += entryPath(entry);
        block += '\0';
        outcome.found = outcome.found || isFind(measurementOf(entry), settings);
        sendIfFull(block, file, outcome);
    });
    sendBytes(block, file, outcome);
    if (file != NO_FILE) outcome.writeError = finishFile(file);
    return outcome;
}

ReportOutcome writeTextReport(const ResultList& list, const Settings& settings) {
    ReportOutcome outcome;
    if (resultCount(list) == 0) return outcome;
    if (!settings.dataOnly) {
        printLine("(Density) | Filename");
        printLine(std::string(62, '-'));
    }
    FileHandle file = openReportFile(settings);
    outcome.toOutputFile = file != NO_FILE;
    const Affixes affixes = settings.dataOnly ? Affixes{"", "", "|"} : Affixes{"(", ")", " | "};
    const bool seekingFinds = settings.foundStatus;
    const bool unicode = settings.showProfile && file == NO_FILE && consoleShowsUnicode();
    LineBlock block;
    block.bytes.resize(BLOCK_BYTES + 4096);
    visitListedEntries(list, settings, [&](const ResultEntry& entry) {
        if (!putLine(block, entry, settings, affixes, unicode)) return;
        block.put("\r\n");
        if (seekingFinds) outcome.found = outcome.found || isFind(measurementOf(entry), settings);
        if (block.size >= BLOCK_BYTES) sendBlock(block, file, outcome);
    });
    sendBlock(block, file, outcome);
    if (file != NO_FILE) outcome.writeError = finishFile(file);
    return outcome;
}

}  // namespace

std::string formatDensity(double density) {
    std::string text(DENSITY_TEXT_LENGTH, '0');
    formatDensityInto(density, text.data());
    return text;
}

ReportOutcome writeReport(const ResultList& list, const Settings& settings) {
    switch (settings.form) {
        case ReportForm::JSON: return writeRecords(list, settings);
        case ReportForm::PATHS: return writePathList(list, settings);
        case ReportForm::TEXT: break;
    }
    return writeTextReport(list, settings);
}
