#include "report/report.h"

#include <algorithm>
#include <atomic>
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

constexpr std::uint64_t TEN_DECIMALS = 10000000000u;

// The leading digits of `rounded` (a value times 10^10, with `integerDigits`
// digits before the point) that the first seven characters show: six, or
// seven where the integer part fills them. Each divisor is a constant, which
// the compiler turns into a multiplication.
std::uint64_t leadingDigits(std::uint64_t rounded, int integerDigits) {
    switch (integerDigits) {
        case 1: return rounded / 100000u;
        case 2: return rounded / 1000000u;
        case 3: return rounded / 10000000u;
        case 4: return rounded / 100000000u;
        case 5: return rounded / 1000000000u;
        default: return rounded / TEN_DECIMALS;
    }
}

// The eight decimal digits of `number` (below 10^8) as ASCII, the first in
// the lowest byte: each step splits every group of digits in two at once.
std::uint64_t eightDigits(std::uint64_t number) {
    const std::uint64_t high = (number * 109951163) >> 40;  // number / 10^4
    std::uint64_t groups = high | ((number - high * 10000) << 32);
    const std::uint64_t hundreds = ((groups * 10486) >> 20) & 0x0000007F0000007Fu;
    groups = hundreds | ((groups - hundreds * 100) << 16);
    const std::uint64_t tens = ((groups * 103) >> 10) & 0x000F000F000F000Fu;
    groups = tens | ((groups - tens * 10) << 8);
    return groups + 0x3030303030303030u;
}

// Writes the 7 characters of `leading` (six digits with the point after the
// first `integerDigits` of them, or seven digits and no point).
void putLeadingDigits(std::uint64_t leading, int integerDigits, char* out) {
    if constexpr (std::endian::native == std::endian::little) {
        if (integerDigits == 7) {
            const std::uint64_t digits = eightDigits(leading) >> 8;
            std::memcpy(out, &digits, DENSITY_TEXT_LENGTH);
            return;
        }
        const std::uint64_t digits = eightDigits(leading) >> 16;
        const int pointAt = 8 * integerDigits;
        const std::uint64_t before = digits & ((std::uint64_t{1} << pointAt) - 1);
        const std::uint64_t shown =
            before | (std::uint64_t{'.'} << pointAt) | ((digits - before) << 8);
        std::memcpy(out, &shown, DENSITY_TEXT_LENGTH);
    } else {
        const int shownDigits = integerDigits == 7 ? 7 : 6;
        char digits[8];
        for (int at = shownDigits; at > 0; leading /= 10) {
            digits[--at] = static_cast<char>('0' + leading % 10);
        }
        std::memcpy(out, digits, static_cast<std::size_t>(integerDigits));
        if (integerDigits < 7) {
            out[integerDigits] = '.';
            std::memcpy(out + integerDigits + 1, digits + integerDigits,
                        static_cast<std::size_t>(shownDigits - integerDigits));
        }
    }
}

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
    const Wide scaled = static_cast<Wide>(mantissa) * TEN_DECIMALS;
    std::uint64_t rounded = 0;
    if (shift < 88) {
        const Wide whole = scaled >> shift;
        const Wide rest = scaled - (whole << shift);
        const Wide half = static_cast<Wide>(1) << (shift - 1);
        rounded = static_cast<std::uint64_t>(whole);
        if (rest > half || (rest == half && (rounded & 1) != 0)) ++rounded;
    }  // else below half of the tenth decimal: it rounds to 0
    // The seven characters are the integer digits, the point and as many
    // decimals as fit: the leading six digits of `rounded`, seven without a
    // point.
    int integerDigits = 1;
    for (std::uint64_t bound = TEN_DECIMALS * 10; integerDigits < 7 && rounded >= bound; bound *= 10) {
        ++integerDigits;
    }
    putLeadingDigits(leadingDigits(rounded, integerDigits), integerDigits, out);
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
FileHandle openReportFile(const Settings& settings, Problems& problems, ReportFile& state) {
    if (settings.outputFile.empty()) return NO_FILE;
    if (watchedFileWasRead(settings.outputFile)) {
        reportProblemText(problems, settings.outputFile,
                          "this run measured it; the report goes to the standard output instead");
        return NO_FILE;
    }
    FileHandle file = createForWriting(settings.outputFile);
    state.unfinished = file != NO_FILE;
    if (file == NO_FILE && lastFailure() != FAILURE_STANDARD_OUTPUT) {
        reportOutputProblem(problems, settings.outputFile, "cannot create the report file (-o)",
                            lastFailure());
    }
    return file;
}

// A whole report takes the place of its name; one of part of the files is
// left unfinished, for the end of the run to put under NAME.partial.
void endReportFile(FileHandle file, ReportFile& state, ReportOutcome& outcome) {
    if (file == NO_FILE || !state.whole) return;
    outcome.writeError = finishFile(file);
    state.unfinished = false;  // (finishFile allocates nothing: it cannot be cut here)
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
    std::string bytes;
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
    if (isShownAsItIs(path)) {
        block.put(path);
        return;
    }
    thread_local std::string shown;  // kept, so a line costs no allocation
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
                                                      const Settings& settings,
                                                      const Problems& told) {
    std::unordered_set<const ResultEntry*> withProblem;
    for (const ToldProblem& problem : toldProblems(told)) {
        if (problem.entry) withProblem.insert(problem.entry);
    }
    std::unordered_set<const ResultEntry*> listed;
    if (!withProblem.empty()) {
        visitListedEntries(list, settings, [&](const ResultEntry& entry) {
            if (withProblem.count(&entry)) listed.insert(&entry);
        });
    }
    std::vector<const ToldProblem*> problems;
    for (const ToldProblem& problem : toldProblems(told)) {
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

// The file records on the calling thread alone, as the entries are visited.
void writeRecordsInOrder(const ResultList& list, const Settings& settings, std::string& block,
                         FileHandle file, RecordTally& tally, ReportOutcome& outcome) {
    JsonLine line{block};
    visitListedEntries(list, settings, [&](const ResultEntry& entry) {
        countRecord(tally, measurementOf(entry));
        outcome.found = outcome.found || isFind(measurementOf(entry), settings);
        putFileRecord(line, entry, settings, settings.showProfile ? putProfileFields : nullptr);
        sendIfFull(block, file, outcome);
    });
}

ReportOutcome writeRecords(const ResultList& list, const Settings& settings, Problems& problems,
                           int threads,
                           ReportFile& state) {
    ReportOutcome outcome;
    FileHandle file = openReportFile(settings, problems, state);
    outcome.toOutputFile = file != NO_FILE;
    std::string block;
    block.reserve(BLOCK_BYTES + 4096);
    JsonLine line{block};
    putBeginRecord(line, settings);
    for (const ToldProblem* problem : problemsWithoutRecord(list, settings, problems)) {
        putErrorRecord(line, problem->path,
                       problem->failure != 0 ? systemErrorTextUtf8(problem->failure)
                                             : problem->reason);
        sendIfFull(block, file, outcome);
    }
    RecordTally tally;
    std::vector<const ResultEntry*> listed;
    try {
        listed.reserve(static_cast<std::size_t>(resultCount(list)));
    } catch (const std::bad_alloc&) {
        // A run that memory cut short may have no room for the list of the
        // listed entries: its records are made here, one by one.
        writeRecordsInOrder(list, settings, block, file, tally, outcome);
        putSummaryRecord(line, tally);
        sendBytes(block, file, outcome);
        endReportFile(file, state, outcome);
        return outcome;
    }
    visitListedEntries(list, settings, [&](const ResultEntry& entry) {
        listed.push_back(&entry);
        countRecord(tally, measurementOf(entry));
        outcome.found = outcome.found || isFind(measurementOf(entry), settings);
    });
    // A record costs several times a text line to make: the records are
    // made in pieces on the run's threads and leave in order.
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
            // A piece goes out beside the block rather than growing it, which
            // needs memory where none may be left.
            if (block.size() + text.size() > block.capacity()) {
                sendBytes(block, file, outcome);
                block.clear();
            }
            if (text.size() > block.capacity()) {
                sendBytes(text, file, outcome);
                return;
            }
            block += text;
            sendIfFull(block, file, outcome);
        });
    putSummaryRecord(line, tally);
    sendBytes(block, file, outcome);
    endReportFile(file, state, outcome);
    return outcome;
}

ReportOutcome writePathList(const ResultList& list, const Settings& settings, Problems& problems,
                            ReportFile& state) {
    ReportOutcome outcome;
    if (resultCount(list) == 0) return outcome;
    FileHandle file = openReportFile(settings, problems, state);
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
    endReportFile(file, state, outcome);
    return outcome;
}

// What every line of a text report is made with.
struct LineForm {
    const Settings& settings;
    Affixes affixes;
    bool unicode;
};

// Appends the line and its line end of one listed entry; answers whether it
// is a find, when `seekingFinds`.
bool putListedLine(LineBlock& block, const ResultEntry& entry, const LineForm& form,
                   bool seekingFinds) {
    if (!putLine(block, entry, form.settings, form.affixes, form.unicode)) return false;
    block.put("\r\n");
    return seekingFinds && isFind(measurementOf(entry), form.settings);
}

// Lines are made on one thread for a short report; a long one is made in
// pieces of this many entries on the run's threads, as the records are.
constexpr std::size_t LINES_PER_PIECE = 1024;
constexpr std::size_t LEAST_ENTRIES_FOR_THREADS = 8 * LINES_PER_PIECE;
// A line costs little to make: beyond this many threads, starting them
// costs more than they save.
constexpr int MOST_LINE_THREADS = 8;

int lineThreads(const ResultList& list, const Settings& settings, int tailThreads) {
    if (!hasEntryIndex(list) || entriesVisited(list, settings) < LEAST_ENTRIES_FOR_THREADS) return 1;
    return std::min(tailThreads, MOST_LINE_THREADS);
}

void writeLinesInOrder(const ResultList& list, const LineForm& form, FileHandle file,
                       ReportOutcome& outcome) {
    LineBlock block;
    block.bytes.resize(BLOCK_BYTES + 4096);
    visitListedEntries(list, form.settings, [&](const ResultEntry& entry) {
        if (putListedLine(block, entry, form, form.settings.foundStatus)) outcome.found = true;
        if (block.size >= BLOCK_BYTES) sendBlock(block, file, outcome);
    });
    sendBlock(block, file, outcome);
}

// The same bytes, made in pieces on `threads` threads and sent in order.
// Memory that runs out ends the report after the pieces before, whole
// lines.
void writeLinesOnThreads(const ResultList& list, const LineForm& form, int threads,
                         FileHandle file, ReportOutcome& outcome) {
    std::atomic<bool> found{false};
    std::string pending;
    makeInOrder(
        entriesVisited(list, form.settings), LINES_PER_PIECE, threads,
        [&](std::size_t first, std::size_t last, std::string& text) {
            LineBlock block;
            block.bytes.swap(text);
            bool foundHere = false;
            for (std::size_t i = first; i < last; ++i) {
                if (i + FETCH_AHEAD < last) fetchEntryAhead(entryAt(list, i + FETCH_AHEAD));
                const ResultEntry& entry = *entryAt(list, i);
                if (!isListed(entry, form.settings)) continue;
                if (putListedLine(block, entry, form, form.settings.foundStatus && !foundHere)) {
                    foundHere = true;
                }
            }
            if (foundHere) found.store(true, std::memory_order_relaxed);
            block.bytes.resize(block.size);
            text.swap(block.bytes);
        },
        [&](std::string_view text) {
            if (pending.empty() && text.size() >= BLOCK_BYTES) {
                sendBytes(text, file, outcome);
                return;
            }
            pending += text;
            sendIfFull(pending, file, outcome);
        });
    sendBytes(pending, file, outcome);
    outcome.found = found.load();
}

ReportOutcome writeTextReport(const ResultList& list, const Settings& settings, Problems& problems,
                              int tailThreads,
                              ReportFile& state) {
    ReportOutcome outcome;
    if (resultCount(list) == 0) return outcome;
    if (!settings.dataOnly) {
        printLine("(Density) | Filename");
        printLine(std::string(62, '-'));
    }
    FileHandle file = openReportFile(settings, problems, state);
    outcome.toOutputFile = file != NO_FILE;
    const LineForm form{settings,
                        settings.dataOnly ? Affixes{"", "", "|"} : Affixes{"(", ")", " | "},
                        settings.showProfile && file == NO_FILE && consoleShowsUnicode()};
    // A run that memory cut short makes its lines on this thread alone, in
    // one small block: the threads' pieces would want room it may not have.
    const int threads = state.whole ? lineThreads(list, settings, tailThreads) : 1;
    if (threads > 1) writeLinesOnThreads(list, form, threads, file, outcome);
    else writeLinesInOrder(list, form, file, outcome);
    endReportFile(file, state, outcome);
    return outcome;
}

}  // namespace

std::string formatDensity(double density) {
    std::string text(DENSITY_TEXT_LENGTH, '0');
    formatDensityInto(density, text.data());
    return text;
}

ReportOutcome writeReport(const ResultList& list, const Settings& settings, Problems& problems,
                          int threads) {
    ReportFile whole;
    return writeReport(list, settings, problems, threads, whole);
}

ReportOutcome writeReport(const ResultList& list, const Settings& settings, Problems& problems,
                          int threads, ReportFile& state) {
    switch (settings.form) {
        case ReportForm::JSON: return writeRecords(list, settings, problems, threads, state);
        case ReportForm::PATHS: return writePathList(list, settings, problems, state);
        case ReportForm::TEXT: break;
    }
    return writeTextReport(list, settings, problems, threads, state);
}
