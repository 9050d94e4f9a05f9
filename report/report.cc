#include "report/report.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "density/sentinels.h"
#include "host/console.h"
#include "host/failure.h"
#include "host/files.h"
#include "host/text.h"
#include "report/printable.h"
#include "report/problems.h"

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
    if (watchedFileWasRead()) {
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

// Appends the line for one entry (without its line end) to `block`; false,
// appending nothing, when the entry shows none.
bool putLine(LineBlock& block, const ResultEntry& entry, const Settings& settings,
             const Affixes& affixes) {
    switch (entryLine(entry.density, settings.showAll)) {
        case EntryLine::NONE: return false;
        case EntryLine::EMPTY: block.put("**EMPTY**"); break;
        case EntryLine::ERROR: block.put("!!ERROR!!"); break;
        case EntryLine::DENSITY:
            block.put(affixes.prefix);
            formatDensityInto(entry.density, block.room(DENSITY_TEXT_LENGTH));
            block.size += DENSITY_TEXT_LENGTH;
            block.put(affixes.suffix);
            break;
    }
    block.put(affixes.separator);
    putPrintable(block, entryPath(entry));
    return true;
}

// How many entries ahead a pass over the sorted order asks for: entries lie
// scattered over memory once sorted, and waiting for each in turn would cost
// more than building all the lines.
constexpr std::size_t FETCH_AHEAD = 16;

void fetchAhead([[maybe_unused]] const ResultEntry* entry) {
#if defined(__GNUC__)
    __builtin_prefetch(entry);
    __builtin_prefetch(reinterpret_cast<const char*>(entry + 1) + 32);  // the path
#endif
}

// Calls `visit` for the entries first to last until it answers false: through
// the order the sort left, fetching entries ahead, or through the links of a
// list that has none.
template <typename Visit>
void visitEntries(const ResultList& list, Visit visit) {
    const std::vector<ResultEntry*>& order = list.sortedOrder;
    if (order.size() != static_cast<std::size_t>(resultCount(list))) {
        for (const ResultEntry* entry = list.first; entry; entry = entry->next) {
            if (!visit(*entry)) return;
        }
        return;
    }
    for (std::size_t i = 0; i < std::min(FETCH_AHEAD, order.size()); ++i) fetchAhead(order[i]);
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + FETCH_AHEAD < order.size()) fetchAhead(order[i + FETCH_AHEAD]);
        if (!visit(*order[i])) return;
    }
}

// Sends the lines gathered in `block`, each with its CR LF, to the file or
// the console; keeps the first failed console write (the file keeps its own).
void sendBlock(LineBlock& block, FileHandle file, ReportOutcome& outcome) {
    if (block.size == 0) return;
    if (file != NO_FILE) {
        // writeLine adds the last line's CR LF; the lines before carry theirs.
        writeLine(file, block.view().substr(0, block.size - 2));
    } else if (const int error = print(block.view()); error != 0 && outcome.writeError == 0) {
        outcome.writeError = error;
    }
    block.size = 0;
}

}  // namespace

EntryLine entryLine(double density, bool showAll) {
    if (density == DENSITY_EMPTY || std::isnan(density)) return showAll ? EntryLine::EMPTY : EntryLine::NONE;
    if (density == DENSITY_ERROR) return showAll ? EntryLine::ERROR : EntryLine::NONE;
    if (density < 0.0) return EntryLine::NONE;
    return EntryLine::DENSITY;
}

std::vector<const ResultEntry*> listedEntries(const ResultList& list, const Settings& settings) {
    std::vector<const ResultEntry*> listed;
    std::int64_t lineCount = 0;
    visitEntries(list, [&](const ResultEntry& entry) {
        ++lineCount;
        if (entryLine(entry.density, settings.showAll) != EntryLine::NONE) listed.push_back(&entry);
        return settings.maxLines == 0 || lineCount < settings.maxLines;
    });
    return listed;
}

std::string formatDensity(double density) {
    std::string text(DENSITY_TEXT_LENGTH, '0');
    formatDensityInto(density, text.data());
    return text;
}

ReportOutcome writeReport(const ResultList& list, const Settings& settings) {
    ReportOutcome outcome;
    if (resultCount(list) == 0) return outcome;
    if (!settings.dataOnly) {
        printLine("(Density) | Filename");
        printLine(std::string(62, '-'));
    }
    FileHandle file = openReportFile(settings);
    outcome.toOutputFile = file != NO_FILE;
    const Affixes affixes = settings.dataOnly ? Affixes{"", "", "|"} : Affixes{"(", ")", " | "};
    std::int64_t lineCount = 0;
    LineBlock block;
    block.bytes.resize(BLOCK_BYTES + 4096);
    visitEntries(list, [&](const ResultEntry& entry) {
        ++lineCount;
        if (putLine(block, entry, settings, affixes)) {
            block.put("\r\n");
            if (block.size >= BLOCK_BYTES) sendBlock(block, file, outcome);
        }
        return settings.maxLines == 0 || lineCount < settings.maxLines;
    });
    sendBlock(block, file, outcome);
    if (file != NO_FILE) outcome.writeError = finishFile(file);
    return outcome;
}
