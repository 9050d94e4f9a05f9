#include "report/reuse_cache.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <cstring>
#include <new>
#include <functional>
#include <system_error>

#include "host/failure.h"
#include "host/file_identity.h"
#include "host/files.h"
#include "host/text.h"
#include "host/threads.h"
#include "report/json.h"
#include "report/on_threads.h"
#include "report/printable.h"
#include "report/problems.h"
#include "report/record_reader.h"

namespace {

// ---- The records ----

enum class RecordType { BEGIN, ERROR, FILE, SUMMARY, CHANGE, OTHER };

RecordType recordType(std::string_view type) {
    if (type == "begin") return RecordType::BEGIN;
    if (type == "error") return RecordType::ERROR;
    if (type == "file") return RecordType::FILE;
    if (type == "summary") return RecordType::SUMMARY;
    if (type == "change") return RecordType::CHANGE;
    return RecordType::OTHER;
}

// The fields of a file record's data into `file`, its path's bytes
// appended to `names` (at file.pathAt).
bool readFileRecord(JsonReader& reader, CachedFile& file, std::string& names) {
    file.pathAt = names.size();
    FileRecordRead read;
    if (!readFileRecordData(reader, names, read, true)) return false;
    file.pathLength = names.size() - file.pathAt;
    file.measurement = read.measurement;
    file.settled = read.settled;
    return true;
}

struct SummaryCounts {
    std::uint64_t files = 0;
    bool given = false;
};

bool readSummaryRecord(JsonReader& reader, SummaryCounts& counts) {
    return readJsonObject(reader, [&](std::string_view key) {
        if (key == "files") return counts.given = true, readJsonCount(reader, counts.files);
        return skipJsonValue(reader);
    });
}

constexpr std::string_view CUT_SHORT_REASON = "out of memory before every file was measured";

// An error record of the target that tells a run cut short.
bool readErrorRecord(JsonReader& reader, const Settings& settings, bool& cutShort) {
    std::string path, reason;
    const bool read = readJsonObject(reader, [&](std::string_view key) {
        if (key == "path") return readJsonPath(reader, path);
        if (key == "reason") return readJsonString(reader, reason);
        return skipJsonValue(reader);
    });
    cutShort = cutShort || (read && path == settings.target && reason == CUT_SHORT_REASON);
    return read;
}

// ---- The report as a whole ----

// The begin record (without its LF) of a whole report of this run's target
// and settings; with `changesOnly`, that of the changes alone.
std::string expectedBegin(const Settings& settings, bool changesOnly) {
    Settings asked = settings;
    asked.changesOnly = changesOnly;
    std::string text;
    JsonLine line{text};
    putBeginRecord(line, asked);
    text.pop_back();
    return text;
}

// Why the begin record `given` does not do for this run; empty when it does.
std::string beginProblem(std::string_view given, const Settings& settings) {
    if (!given.starts_with("{\"type\":\"begin\",")) {
        return "the first line is no begin record of a --json report";
    }
    const std::string expected = expectedBegin(settings, false);
    if (given == expected) return {};
    if (given == expectedBegin(settings, true)) {
        return "a report of the changes alone (--changes-only) lists no files";
    }
    // Which part differs, for the line.
    const auto part = [](std::string_view begin, std::string_view from, std::string_view to) {
        const std::size_t start = begin.find(from);
        const std::size_t stop = begin.find(to, start == std::string_view::npos ? 0 : start);
        return start == std::string_view::npos || stop == std::string_view::npos
                   ? begin
                   : begin.substr(start, stop - start);
    };
    const auto differs = [&](std::string_view from, std::string_view to) {
        return part(given, from, to) != part(expected, from, to);
    };
    const bool sameKeys = given.find(",\"target\"") != std::string_view::npos &&
                          given.find(",\"settings\"") != std::string_view::npos &&
                          given.find(",\"shard\"") != std::string_view::npos;
    if (!sameKeys || differs("\"program\"", ",\"mode\"")) {
        return "a report of another program or version";
    }
    if (differs(",\"target\"", ",\"settings\"")) return "a report of another target";
    if (differs(",\"shard\"", "}}")) {
        return "a report of one shard (--shard), which lists part of the files: merge the "
               "shards first (--merge)";
    }
    return "a report made with other settings (-m, -r, -s, -S, -pe, -PE, -l, -n, -a, "
           "--from-list)";
}

// A large report is read and parsed on several threads, each the lines
// that begin in a stretch of at least LEAST_STRETCH_BYTES, read in chunks
// into memory of its own: the report is never in memory whole, and each
// chunk is parsed while its bytes are at hand.
constexpr std::size_t LEAST_STRETCH_BYTES = std::size_t{1} << 20;
constexpr std::size_t CHUNK_BYTES = std::size_t{256} << 10;
constexpr std::uint64_t NO_END = ~std::uint64_t{0};

// The report, open for reading while the cache is read.
struct OpenReport {
    FileHandle file = NO_FILE;
    std::uint64_t size = 0;  // as probed before the open
    OpenReport() = default;
    OpenReport(const OpenReport&) = delete;
    OpenReport& operator=(const OpenReport&) = delete;
    ~OpenReport() {
        if (file != NO_FILE) closeFile(file);
    }
};

// False with the failure.
bool openReport(const std::string& name, OpenReport& report, int& failure) {
    const std::int64_t size = fileSize(name);
    if (size < 0) {
        failure = size == SIZE_DIRECTORY ? FAILURE_IS_DIRECTORY : lastFailure();
        if (failure == FAILURE_NONE) failure = FAILURE_NOT_REGULAR;
        return false;
    }
    report.file = openForReading(name);
    if (report.file == NO_FILE) {
        failure = lastFailure();
        return false;
    }
    report.size = static_cast<std::uint64_t>(size);
    return true;
}

// The report's first line, without its line end, into `line`; false where
// the report ends before a line end (empty or not).
bool readFirstLine(FileHandle file, std::string& line) {
    std::string bytes;
    std::unique_ptr<unsigned char[]> chunk(new unsigned char[CHUNK_BYTES]);
    for (std::uint64_t offset = 0;;) {
        const std::size_t count = readAt(file, offset, chunk.get(), CHUNK_BYTES);
        if (count == 0) {
            line = std::move(bytes);
            return false;
        }
        const std::string_view read(reinterpret_cast<const char*>(chunk.get()), count);
        const std::size_t end = read.find('\n');
        bytes += read.substr(0, end);
        if (end != std::string_view::npos) {
            line = std::move(bytes);
            return true;
        }
        offset += count;
    }
}

std::string lineProblem(const Settings& settings, std::size_t line, std::string_view reason) {
    return problemLine(settings.reuseFile, "line " + std::to_string(line) + ": " +
                                               std::string(reason) +
                                               "; it cannot be reused (--reuse)");
}

// One stretch of whole lines, read on a thread of its own: its file records,
// and the first problem in it, by its line counted from the stretch's start.
struct Stretch {
    const Settings* settings = nullptr;
    // The lines that begin at or after `from` and before `to` (NO_END: the
    // report's end, whatever its size by then).
    FileHandle file = NO_FILE;
    std::uint64_t from = 0;
    std::uint64_t to = NO_END;
    bool atLineStart = true;  // `from` begins a line, where the stretch before may end in one
    std::vector<CachedFile> files;
    // The bytes of their paths, one after the other, where they stay.
    std::unique_ptr<std::string> names = std::make_unique<std::string>();
    std::size_t lines = 0;
    std::size_t problemLine = 0;  // 0: none
    std::string problem;
    std::size_t summaryLine = 0;  // 0: none
    std::uint64_t summaryFiles = 0;
    bool summaryCounts = false;
    std::uint64_t fileRecords = 0;
    bool cutShort = false;
    // Once read: the files by the table of their path's hash (their places
    // in `files`), so that each table is filled on a thread of its own; and
    // one past the highest place in the walk among them (0 for none).
    std::vector<std::vector<std::uint32_t>> byTable;
    std::size_t tables = 1;
    std::uint64_t mostSeq = 0;
    std::size_t linesBefore = 0;  // the lines of the report before the stretch's first
};

bool readRecordLine(Stretch& stretch, std::string_view text) {
    JsonReader reader = jsonReaderOf(text);
    std::string word;
    bool read = readRecordFrame(reader, word);
    if (read) {
        switch (recordType(word)) {
            case RecordType::FILE: {
                CachedFile file;
                file.line = stretch.lines;
                read = readFileRecord(reader, file, *stretch.names);
                if (read) stretch.files.push_back(std::move(file));
                ++stretch.fileRecords;
                break;
            }
            case RecordType::SUMMARY: {
                SummaryCounts counts;
                read = readSummaryRecord(reader, counts);
                if (stretch.summaryLine == 0) {
                    stretch.summaryLine = stretch.lines;
                    stretch.summaryFiles = counts.files;
                    stretch.summaryCounts = counts.given;
                }
                break;
            }
            case RecordType::ERROR:
                read = readErrorRecord(reader, *stretch.settings, stretch.cutShort);
                break;
            case RecordType::BEGIN: read = jsonFail(reader, "a second begin record"); break;
            default: read = skipJsonValue(reader); break;
        }
    }
    if (read) read = endRecordFrame(reader);
    if (!read) {
        stretch.problem =
            reader.problem.empty() ? "the line is not a record of varnock's" : reader.problem;
    }
    return read;
}

// Reads the lines of a stretch until the first problem.
void readLines(Stretch& stretch);

std::uint64_t pathHash(std::string_view path) { return std::hash<std::string_view>{}(path); }

// The table of the path whose hash is `hash`; its slot in the table comes
// from the hash's low bits.
std::size_t tableOf(std::uint64_t hash, std::size_t tables) { return (hash >> 40) % tables; }

// Hashes the paths of the files read and sorts them out by table.
void sortOutFiles(Stretch& stretch) {
    stretch.byTable.resize(stretch.tables);
    for (std::size_t i = 0; i < stretch.files.size(); ++i) {
        CachedFile& file = stretch.files[i];
        file.path = std::string_view(*stretch.names).substr(file.pathAt, file.pathLength);
        file.pathHash = pathHash(file.path);
        stretch.byTable[tableOf(file.pathHash, stretch.tables)].push_back(
            static_cast<std::uint32_t>(i));
        const std::uint64_t seq = file.measurement.seq;
        if (seq != NO_SEQ && seq < MOST_SEQ_INDEXED) {
            stretch.mostSeq = std::max(stretch.mostSeq, seq + 1);
        }
    }
}

// Reads the lines of a stretch until the first problem; then its files'
// paths point into its names, which no longer move.
void readStretch(void* state) {
    Stretch& stretch = *static_cast<Stretch*>(state);
    // About one file record per 300 bytes.
    const std::uint64_t bytes = stretch.to == NO_END ? LEAST_STRETCH_BYTES : stretch.to - stretch.from;
    try {
        stretch.files.reserve(bytes / 300 + 1);
        stretch.names->reserve(bytes / 8 + 1);
    } catch (const std::bad_alloc&) {
    }
    readLines(stretch);
    if (stretch.problemLine != 0) return;
    try {
        sortOutFiles(stretch);
    } catch (const std::bad_alloc&) {
        stretch.problemLine = stretch.lines == 0 ? 1 : stretch.lines;
        stretch.problem = "memory ran out for its records";
    }
}

// Reads one chunk after the other from the stretch's start (the byte before
// it, where that may end the line the stretch before reads) until the first
// line that begins past its end.
void readLines(Stretch& stretch) {
    try {
        std::unique_ptr<unsigned char[]> chunk(new unsigned char[CHUNK_BYTES]);
        std::string begun;  // a line begun in an earlier chunk
        bool inLine = false;
        bool skipping = !stretch.atLineStart;
        std::uint64_t offset = skipping ? stretch.from - 1 : stretch.from;
        for (;;) {
            const std::size_t count = readAt(stretch.file, offset, chunk.get(), CHUNK_BYTES);
            if (count == 0) break;
            const std::string_view bytes(reinterpret_cast<const char*>(chunk.get()), count);
            std::size_t start = 0;
            while (start < bytes.size()) {
                const std::size_t end = bytes.find('\n', start);
                if (skipping) {
                    if (end == std::string_view::npos) break;
                    skipping = false;
                    start = end + 1;
                    continue;
                }
                if (!inLine) {
                    if (offset + start >= stretch.to) return;  // the next stretch's
                    ++stretch.lines;
                    inLine = true;
                }
                if (end == std::string_view::npos) {
                    begun.append(bytes.substr(start));
                    break;
                }
                std::string_view line = bytes.substr(start, end - start);
                if (!begun.empty()) line = begun.append(line);
                const bool read = readRecordLine(stretch, line);
                begun.clear();
                inLine = false;
                start = end + 1;
                if (!read) {
                    stretch.problemLine = stretch.lines;
                    return;
                }
            }
            offset += count;
        }
        if (inLine) {
            stretch.problemLine = stretch.lines;
            stretch.problem = "the report is cut short (no line end)";
        }
    } catch (const std::bad_alloc&) {
        stretch.problemLine = stretch.lines == 0 ? 1 : stretch.lines;
        stretch.problem = "memory ran out for its records";
    }
}

// The stretches of the report from `bodyStart`, about one per thread.
std::vector<Stretch> cutIntoStretches(FileHandle file, std::uint64_t bodyStart, std::uint64_t size,
                                      int threads, const Settings& settings) {
    const std::uint64_t body = size > bodyStart ? size - bodyStart : 0;
    const std::size_t count = std::clamp<std::size_t>(
        static_cast<std::size_t>(body / LEAST_STRETCH_BYTES), 1, static_cast<std::size_t>(threads));
    std::vector<Stretch> stretches(count);
    for (std::size_t i = 0; i < count; ++i) {
        Stretch& stretch = stretches[i];
        stretch.settings = &settings;
        stretch.file = file;
        stretch.from = bodyStart + body / count * i;
        stretch.to = i + 1 == count ? NO_END : bodyStart + body / count * (i + 1);
        stretch.atLineStart = i == 0;
        stretch.tables = count;
    }
    return stretches;
}

// One table of the paths filled on a thread of its own, from the files of
// every stretch in the report's order; and the places in the walk of the
// stretch of the same number.
struct TableFill {
    std::vector<Stretch>* stretches = nullptr;
    std::size_t table = 0;
    std::vector<ReuseCache::PathSlot>* slots = nullptr;
    std::vector<const CachedFile*>* bySeq = nullptr;
    std::uint32_t firstIndex = 0;  // that of the stretch's first file
    // The first file, in the report's order, whose path an earlier file of
    // this table has: its line, 0 for none.
    std::size_t secondRecordLine = 0;
};

// Puts `file` in its slot; false when a file of the same path is there.
bool placeByPath(std::vector<ReuseCache::PathSlot>& slots, const CachedFile& file) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t slot = file.pathHash & mask;; slot = (slot + 1) & mask) {
        ReuseCache::PathSlot& at = slots[slot];
        if (!at.file) {
            at = {file.pathHash, &file};
            return true;
        }
        if (at.hash == file.pathHash && at.file->path == file.path) return false;
    }
}

void fillTable(void* state) {
    TableFill& fill = *static_cast<TableFill*>(state);
    std::vector<Stretch>& stretches = *fill.stretches;
    for (const Stretch& stretch : stretches) {
        for (const std::uint32_t i : stretch.byTable[fill.table]) {
            if (!placeByPath(*fill.slots, stretch.files[i])) {
                fill.secondRecordLine = stretch.linesBefore + stretch.files[i].line;
                break;
            }
        }
        if (fill.secondRecordLine != 0) break;
    }
    // Two records of one place: either may be found by it, and the path
    // tells which it is.
    if (fill.table >= stretches.size()) return;
    std::uint32_t index = fill.firstIndex;
    for (CachedFile& file : stretches[fill.table].files) {
        file.index = index++;
        const std::uint64_t seq = file.measurement.seq;
        if (seq < fill.bySeq->size()) {
            std::atomic_ref<const CachedFile*>((*fill.bySeq)[seq]).store(&file,
                                                                          std::memory_order_relaxed);
        }
    }
}

}  // namespace

bool loadReuseCache(const Settings& settings, ReuseCache& cache, std::string& problem,
                    int threads) {
    OpenReport report;
    int failure = FAILURE_NONE;
    const auto cannotRead = [&] {
        problem = problemLine(settings.reuseFile,
                              "cannot be reused (--reuse): " + systemErrorText(failure));
        return false;
    };
    if (!openReport(settings.reuseFile, report, failure)) return cannotRead();
    std::string first;
    const bool firstEnds = readFirstLine(report.file, first);
    if ((failure = readFailure(report.file)) != FAILURE_NONE) return cannotRead();
    if (!firstEnds) {
        problem = lineProblem(settings, 1, first.empty() ? "the report is empty"
                                                         : "the report is cut short (no line end)");
        return false;
    }
    if (const std::string reason = beginProblem(first, settings); !reason.empty()) {
        problem = lineProblem(settings, 1, reason);
        return false;
    }
    std::vector<Stretch> stretches =
        cutIntoStretches(report.file, first.size() + 1, report.size, threads, settings);
    runOnThreads(stretches, readStretch);
    if ((failure = readFailure(report.file)) != FAILURE_NONE) return cannotRead();
    // The stretches in order: the first problem is the one told, and line
    // numbers count every stretch before.
    std::size_t before = 1;  // the begin record's line
    std::size_t summaryLine = 0, lastLine = 1;
    std::uint64_t fileRecords = 0, summaryFiles = 0;
    bool summaryCounts = false, cutShort = false;
    for (Stretch& stretch : stretches) {
        if (stretch.problemLine != 0) {
            problem = lineProblem(settings, before + stretch.problemLine, stretch.problem);
            return false;
        }
        stretch.linesBefore = before;
        if (stretch.summaryLine != 0 && summaryLine == 0) {
            summaryLine = before + stretch.summaryLine;
            summaryFiles = stretch.summaryFiles;
            summaryCounts = stretch.summaryCounts;
        }
        fileRecords += stretch.fileRecords;
        cutShort = cutShort || stretch.cutShort;
        before += stretch.lines;
        lastLine = before;
    }
    if (summaryLine == 0) {
        problem = lineProblem(settings, lastLine, "the report is cut short (no summary record)");
        return false;
    }
    if (summaryLine != lastLine) {
        problem = lineProblem(settings, summaryLine + 1, "a line after the summary record");
        return false;
    }
    if (cutShort) {
        problem = lineProblem(settings, summaryLine,
                              "the report lists part of the files (memory ran out)");
        return false;
    }
    // The tables of the paths and the places, each filled on a thread of
    // its own; then the files stay where their stretches read them.
    const std::size_t tables = stretches.size();
    cache.byPath.resize(tables);
    std::vector<TableFill> fills(tables);
    std::uint64_t mostSeq = 0;
    std::uint32_t firstIndex = 0;
    for (std::size_t t = 0; t < tables; ++t) {
        std::size_t count = 0;
        for (const Stretch& stretch : stretches) count += stretch.byTable[t].size();
        std::size_t slots = 2;
        while (slots < 2 * count) slots *= 2;
        cache.byPath[t].resize(slots);
        fills[t] = TableFill{&stretches, t, &cache.byPath[t], &cache.bySeq, firstIndex, 0};
        firstIndex += static_cast<std::uint32_t>(stretches[t].files.size());
        mostSeq = std::max(mostSeq, stretches[t].mostSeq);
    }
    cache.bySeq.assign(mostSeq, nullptr);
    runOnThreads(fills, fillTable);
    std::size_t secondRecordLine = 0;
    for (const TableFill& fill : fills) {
        if (fill.secondRecordLine != 0 &&
            (secondRecordLine == 0 || fill.secondRecordLine < secondRecordLine)) {
            secondRecordLine = fill.secondRecordLine;
        }
    }
    cache.fileCount = firstIndex;
    if (secondRecordLine != 0) {
        problem = lineProblem(settings, secondRecordLine, "a second record of one file");
        return false;
    }
    if (!summaryCounts || summaryFiles != fileRecords) {
        problem = lineProblem(settings, summaryLine,
                              "the summary does not count the file records the report holds");
        return false;
    }
    // The slots point into the parts, which move whole and keep their
    // files where they are.
    cache.parts.reserve(stretches.size());
    cache.names.reserve(stretches.size());
    for (Stretch& stretch : stretches) {
        cache.parts.push_back(std::move(stretch.files));
        cache.names.push_back(std::move(stretch.names));
    }
    return true;
}

const CachedFile* cachedFile(const ReuseCache& cache, std::string_view path, std::uint64_t seq) {
    if (seq < cache.bySeq.size() && cache.bySeq[seq] && cache.bySeq[seq]->path == path) {
        return cache.bySeq[seq];
    }
    if (cache.byPath.empty()) return nullptr;
    const std::uint64_t hash = pathHash(path);
    const std::vector<ReuseCache::PathSlot>& slots = cache.byPath[tableOf(hash, cache.byPath.size())];
    const std::size_t mask = slots.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const ReuseCache::PathSlot& at = slots[slot];
        if (!at.file) return nullptr;
        if (at.hash == hash && at.file->path == path) return at.file;
    }
}

namespace {

bool sameIdentity(const Measurement& measurement, const FileIdentity& identity) {
    return measurement.hasIdentity && measurement.device == identity.device &&
           measurement.inode == identity.inode && measurement.size == identity.size &&
           measurement.modifiedNs == identity.modifiedNs &&
           measurement.changedNs == identity.changedNs;
}

}  // namespace

bool takeFromCache(const ReuseCache& cache, const FileAt& file, Measurement& measurement) {
    const CachedFile* cached = cachedFile(cache, file.path);
    if (!cached) return false;
    const Measurement& kept = cached->measurement;
    if (kept.status == MeasureStatus::ERROR || !kept.hasIdentity) return false;
    // A time the clock may stamp again: the file may have changed since
    // without a trace in its identity.
    if (!cached->settled) return false;
    FileIdentity identity;
    if (!fileIdentityAt(file.directory, nameForHost(file), identity)) return false;
    if (!sameIdentity(kept, identity)) return false;
    measurement = kept;
    measurement.seq = NO_SEQ;  // the walk gives its place
    return true;
}

bool stillTheSame(const FileAt& file, const Measurement& measurement) {
    if (!measurement.hasIdentity) return true;
    FileIdentity identity;
    return fileIdentityAt(file.directory, nameForHost(file), identity) &&
           sameIdentity(measurement, identity);
}
