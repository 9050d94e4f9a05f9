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

#include "density/file_class.h"
#include "host/console.h"
#include "host/failure.h"
#include "host/files.h"
#include "host/text.h"
#include "report/printable.h"
#include "report/json.h"
#include "report/line.h"
#include "report/ordered_pieces.h"
#include "report/problems.h"
#include "report/changes.h"
#include "report/profile_json.h"
#include "report/reuse_cache.h"
#include "report/stand_ins.h"
#include "settings/member_name.h"

namespace {

// Report lines gather into a block of about this many bytes that leaves in
// one write: consecutive console prints may, since no file is read during
// the report, and a file takes a long line in one write too.
constexpr std::size_t BLOCK_BYTES = 64 * 1024;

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

// With --profile, after the density: the sparkline of the file's blocks and
// the block size, " ▁▁▇█▇▁ B=4096" (ASCII where the lines do not reach a
// terminal that shows UTF-8); empty for a file without blocks.
std::string_view sparklineOf(const Measurement& measurement, bool unicode) {
    if (!measurement.profile || measurement.profile->blocks.empty()) return {};
    thread_local std::string text;  // kept, so a line costs no allocation
    text.clear();
    text += ' ';
    text += sparkline(*measurement.profile, unicode);
    text += " B=";
    text += std::to_string(measurement.profile->blockSize);
    return text;
}

// With --show-class, after the density (and the sparkline): the class and
// the container, " compressed gzip" (" damaged zip(invalid)", " unexplained
// -" for none); bare with -d: "|compressed|gzip".
void appendClassText(std::string& text, const Measurement& measurement, bool bare) {
    const char* word = fileClassName(measurement.fileClass);
    text += bare ? '|' : ' ';
    text += *word ? word : "-";
    text += bare ? '|' : ' ';
    if (!measurement.container) {
        text += '-';
        return;
    }
    text += measurement.container->name;
    if (!measurement.container->valid) text += "(invalid)";
}

// What follows the density: the sparkline and the class, as asked for.
std::string_view afterDensity(const Measurement& measurement, const Settings& settings, bool unicode) {
    const bool withSparkline = settings.showProfile && !settings.dataOnly;
    if (!settings.showClass) {
        return withSparkline ? sparklineOf(measurement, unicode) : std::string_view{};
    }
    thread_local std::string text;  // kept, so a line costs no allocation
    text.clear();
    if (withSparkline) text += sparklineOf(measurement, unicode);
    appendClassText(text, measurement, settings.dataOnly);
    return text;
}

// Appends the line of one listed entry (without its line end) to `block`;
// false, appending nothing, for a negative density, which shows no line.
bool putLine(LineBlock& block, const ResultEntry& entry, const Settings& settings,
             const LineFrame& frame, bool unicode) {
    const Measurement measurement = measurementOf(entry);
    if (measurement.status == MeasureStatus::EMPTY) {
        putWordLine(block, frame, "**EMPTY**", entryPath(entry));
    } else if (measurement.status == MeasureStatus::ERROR) {
        putWordLine(block, frame, "!!ERROR!!", entryPath(entry));
    } else if (measurement.status == MeasureStatus::LIMIT) {
        putWordLine(block, frame, "!!LIMIT!!", entryPath(entry));
    } else if (measurement.status == MeasureStatus::ENCRYPTED) {
        putWordLine(block, frame, "*CRYPTED*", entryPath(entry));
    } else {
        const double density = densityIn(measurement, settings.mode);
        if (density < 0.0) return false;
        putDensityLine(block, frame, density, afterDensity(measurement, settings, unicode),
                       entryPath(entry));
    }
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
        visitRecordedEntries(list, settings, [&](const ResultEntry& entry) {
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
// nothing beside making them, and few enough that a piece's text (about 60
// KiB) comes from the heap and its room is used again for the next one: a
// piece four times as long was a fresh mapping the kernel faulted in and
// took back at the end, which a run of the tree waited for.
constexpr std::size_t RECORDS_PER_PIECE = 256;

// Records leave in blocks of about BLOCK_BYTES, as the text lines do.
void sendIfFull(std::string& block, FileHandle file, ReportOutcome& outcome) {
    if (block.size() < BLOCK_BYTES) return;
    sendBytes(block, file, outcome);
    block.clear();
}

// The file records on the calling thread alone, as the entries are visited.
// One entry's file record: the one kept for it, or made now.
void putEntryRecord(JsonLine& line, const ResultEntry& entry, const Settings& settings,
                    const KeptRecordLine& keptLines) {
    if (keptLines) {
        line.out += keptLines(entry);
        return;
    }
    putFileRecord(line, entry, settings, settings.showProfile ? putProfileFields : nullptr);
}

void writeRecordsInOrder(const ResultList& list, const Settings& settings, std::string& block,
                         FileHandle file, RecordTally& tally, ReportOutcome& outcome,
                         const KeptRecordLine& keptLines) {
    JsonLine line{block};
    visitRecordedEntries(list, settings, [&](const ResultEntry& entry) {
        const Measurement measurement = measurementOf(entry);
        countRecord(tally, measurement);
        outcome.found = outcome.found || isFind(measurement, settings);
        putEntryRecord(line, entry, settings, keptLines);
        sendIfFull(block, file, outcome);
    });
}

void writeChangeRecords(const std::vector<Change>& changes, const Settings& settings,
                        std::string& block, FileHandle file, ReportOutcome& outcome) {
    for (const Change& change : changes) {
        putChangeRecord(block, change, settings);
        sendIfFull(block, file, outcome);
    }
}

ReportOutcome writeRecords(const ResultList& list, const Settings& settings, Problems& problems,
                           int threads, ReportFile& state, const KeptRecordLine& keptLines,
                           const std::vector<Change>* changes) {
    ReportOutcome outcome;
    FileHandle file = openReportFile(settings, problems, state);
    outcome.toOutputFile = file != NO_FILE;
    std::string block;
    block.reserve(BLOCK_BYTES + 4096);
    JsonLine line{block};
    putBeginRecord(line, settings);
    if (changes && settings.changesOnly) {
        writeChangeRecords(*changes, settings, block, file, outcome);
        outcome.found = anyTurnedRandom(*changes);
        putSummaryRecord(line, RecordTally{});
        sendBytes(block, file, outcome);
        endReportFile(file, state, outcome);
        return outcome;
    }
    for (const ToldProblem* problem : problemsWithoutRecord(list, settings, problems)) {
        putErrorRecord(line, problem->seq, problem->path,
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
        writeRecordsInOrder(list, settings, block, file, tally, outcome, keptLines);
        if (changes) writeChangeRecords(*changes, settings, block, file, outcome);
        putSummaryRecord(line, tally);
        sendBytes(block, file, outcome);
        endReportFile(file, state, outcome);
        return outcome;
    }
    // On the calling thread alone, before the records are made on every
    // thread: each entry's measurement is put together once.
    visitRecordedEntries(list, settings, [&](const ResultEntry& entry) {
        listed.push_back(&entry);
        const Measurement measurement = measurementOf(entry);
        countRecord(tally, measurement);
        outcome.found = outcome.found || isFind(measurement, settings);
    });
    // A record costs several times a text line to make: the records are
    // made in pieces on the run's threads and leave in order.
    makeInOrder(
        listed.size(), RECORDS_PER_PIECE, threads,
        [&](std::size_t first, std::size_t last, std::string& text) {
            JsonLine pieceLine{text};
            for (std::size_t i = first; i < last; ++i) {
                if (i + FETCH_AHEAD < last) fetchEntryAhead(listed[i + FETCH_AHEAD]);
                putEntryRecord(pieceLine, *listed[i], settings, keptLines);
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
    if (changes) {
        writeChangeRecords(*changes, settings, block, file, outcome);
        outcome.found = outcome.found || anyTurnedRandom(*changes);
    }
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
        // A member as its archive's path and its names parted by "!/",
        // raw like every path here.
        showMemberPath(entryPath(entry), settings.members,
                       [&](std::string_view part) { block += part; });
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
    LineFrame frame;
    bool unicode;
};

// Appends the line and its line end of one listed entry; answers whether it
// is a find, when `seekingFinds`.
bool putListedLine(LineBlock& block, const ResultEntry& entry, const LineForm& form,
                   bool seekingFinds) {
    if (!putLine(block, entry, form.settings, form.frame, form.unicode)) return false;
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

// --changes-only: a line for each change, nothing when there is none.
ReportOutcome writeChangeLines(const std::vector<Change>& changes, const Settings& settings,
                               Problems& problems, ReportFile& state) {
    ReportOutcome outcome;
    if (changes.empty()) return outcome;
    if (!settings.dataOnly) {
        printLine("(Change) | Filename");
        printLine(std::string(62, '-'));
    }
    FileHandle file = openReportFile(settings, problems, state);
    outcome.toOutputFile = file != NO_FILE;
    std::string block;
    for (const Change& change : changes) {
        putChangeLine(block, change, settings);
        sendIfFull(block, file, outcome);
    }
    sendBytes(block, file, outcome);
    outcome.found = anyTurnedRandom(changes);
    endReportFile(file, state, outcome);
    return outcome;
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
                        settings.dataOnly ? BARE_LINE : FRAMED_LINE,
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

ReportOutcome writeReport(const ResultList& list, const Settings& settings, Problems& problems,
                          int threads) {
    ReportFile whole;
    return writeReport(list, settings, problems, threads, whole);
}

ReportOutcome writeReport(const ResultList& list, const Settings& settings, Problems& problems,
                          int threads, ReportFile& state) {
    return writeReport(list, settings, problems, threads, state, KeptRecordLine{});
}

ReportOutcome writeReport(const ResultList& list, const Settings& settings, Problems& problems,
                          int threads, ReportFile& state, const KeptRecordLine& keptLines,
                          const ReuseCache* cache) {
    std::vector<Change> changes;
    if (cache) changes = findChanges(*cache, list, settings, threads);
    const std::vector<Change>* told = cache ? &changes : nullptr;
    ReportOutcome outcome;
    switch (settings.form) {
        case ReportForm::JSON:
            return writeRecords(list, settings, problems, threads, state, keptLines, told);
        case ReportForm::PATHS: outcome = writePathList(list, settings, problems, state); break;
        case ReportForm::TEXT:
            outcome = settings.changesOnly && cache
                          ? writeChangeLines(changes, settings, problems, state)
                          : writeTextReport(list, settings, problems, threads, state);
            break;
    }
    // A file that turned random is a find however the report shows it.
    outcome.found = outcome.found || anyTurnedRandom(changes);
    return outcome;
}
