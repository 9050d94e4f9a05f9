/*
 * Turns the reports of a sharded run back into the files, problems and settings of one run over
 * the whole tree. Each report is read into memory and checked line by line on its own; only when
 * all have passed are they compared with each other and sorted into walk order. readShards has to
 * come first, then putMergedShards, which makes the result entries and notes which file each came
 * from; keptLinesOf answers from those notes, so it is of use only after both.
 */
#include "cli/merge.h"

#include <algorithm>
#include <limits>
#include <map>

#include "host/failure.h"
#include "host/text.h"
#include "report/json.h"
#include "report/printable.h"
#include "report/record_reader.h"
#include "settings/member_name.h"

namespace {


// What one shard's begin record says.
struct ShardBegin {
    Settings settings;
    std::string wholeRunBegin;  // its begin record as the one run writes it
};

// "varnock: FILE: line N: WHY", or without the line.
std::string shardProblem(std::string_view file, std::uint64_t line, std::string_view why) {
    std::string reason;
    if (line != 0) reason = "line " + std::to_string(line) + ": ";
    reason += why;
    return problemLine(file, reason);
}

// An absent key arrives as a null pointer and is refused like a value of another kind, so
// settingsOf can pass on what find answers without asking first.
bool booleanOf(const JsonValue* value, bool& flag) {
    if (!value || value->kind != JsonValue::Kind::BOOLEAN) return false;
    flag = value->boolean;
    return true;
}

// Null means that no suffixes were given and becomes the empty string; an empty text is refused,
// so there is one spelling for none.
bool suffixesOf(const JsonValue* value, std::string& starForm) {
    if (!value) return false;
    if (value->isNull()) {
        starForm.clear();
        return true;
    }
    if (value->kind != JsonValue::Kind::STRING || value->text.empty()) return false;
    starForm = value->text;
    return true;
}

// JSON has no number for an infinity or a NaN, so these three come as words; any other word is
// refused.
bool limitOf(const JsonValue* value, double& limit) {
    if (!value) return false;
    if (value->kind == JsonValue::Kind::STRING) {
        const double infinity = std::numeric_limits<double>::infinity();
        if (value->text == "inf") limit = infinity;
        else if (value->text == "-inf") limit = -infinity;
        else if (value->text == "nan") limit = std::numeric_limits<double>::quiet_NaN();
        else return false;
        return true;
    }
    return doubleOf(*value, limit);
}

// The settings that chose what the records hold, back from the begin record.
bool settingsOf(const JsonValue& data, Settings& settings, std::string& why) {
    // Set ahead of the checks, so that every plain return of false below carries this reason.
    why = "the begin record is not one of this program's";
    const JsonValue* mode = data.find("mode");
    const JsonValue* target = data.find("target");
    const JsonValue* fields = data.find("settings");
    if (!mode || mode->kind != JsonValue::Kind::STRING || !target ||
        !pathOf(*target, settings.target) || !fields) {
        return false;
    }
    if (mode->text != "abs" && mode->text != "chi") return false;
    settings.mode = mode->text == "chi" ? DensityMode::CHI : DensityMode::ABS;
    std::uint64_t maxLines = 0;
    bool fromList = false;
    const JsonValue* rank = fields->find("rank");
    const JsonValue* maxLinesValue = fields->find("max_lines");
    const JsonValue* blockSize = fields->find("profile_block_size");
    // The chain stops at the first value that is missing or of another kind, with those before it
    // already stored: after false, `settings` is half filled and not to be used.
    if (!booleanOf(fields->find("recursive"), settings.recursive) ||
        !suffixesOf(fields->find("include_suffixes"), settings.includeSuffixes) ||
        !suffixesOf(fields->find("exclude_suffixes"), settings.excludeSuffixes) ||
        !booleanOf(fields->find("include_executables"), settings.includeExecutables) ||
        !booleanOf(fields->find("exclude_executables"), settings.excludeExecutables) ||
        !limitOf(fields->find("lower_limit"), settings.lowerLimit) ||
        !booleanOf(fields->find("show_all"), settings.showAll) || !maxLinesValue ||
        !countOf(*maxLinesValue, maxLines) || !booleanOf(fields->find("profile"), settings.profile) ||
        !booleanOf(fields->find("show_profile"), settings.showProfile) || !blockSize ||
        !countOf(*blockSize, settings.profileBlockSize) || !rank ||
        rank->kind != JsonValue::Kind::STRING ||
        !booleanOf(fields->find("from_list"), fromList)) {
        return false;
    }
    if (const JsonValue* members = fields->find("members");
        members && !booleanOf(members, settings.members)) {
        return false;
    }
    settings.maxLines = static_cast<std::int64_t>(maxLines);
    // Another word sets neither flag. An unknown one is not refused here but in readBegin, where
    // the begin record written anew cannot repeat it.
    settings.rankByBlock = rank->text == "block";
    settings.rankByClass = rank->text == "class";
    // The record tells only that a list was used; its name is the target. An empty fromList means
    // a walk, which problemWasTold goes by.
    settings.fromList = fromList ? settings.target : std::string();
    if (settings.profile) {
        why = "measured with --profile or --rank block, whose blocks a shard's records do not hold";
        return false;
    }
    return true;
}

std::string beginLine(const Settings& settings) {
    std::string line;
    JsonLine json{line};
    putBeginRecord(json, settings);
    return line;
}

// The begin record: of this program and version, a shard's, and written
// from the settings read back (else something of it is not understood).
bool readBegin(const Record& record, std::string_view line, const std::string& file,
               ShardBegin& begin, std::string& problem) {
    if (record.type != "begin") {
        problem = shardProblem(file, 1, "not a --json report (it does not begin with a begin record)");
        return false;
    }
    const JsonValue* program = record.data.find("program");
    const JsonValue* version = record.data.find("version");
    const JsonValue* schema = record.data.find("schema");
    // Asked before the version, so that a foreign file is not told as one of another version.
    if (!program || program->text != "varnock" || !schema || schema->text != RECORDS_SCHEMA_TEXT) {
        problem = shardProblem(file, 1, "not a report of this program's records");
        return false;
    }
    if (!version || version->text != VARNOCK_VERSION) {
        problem = shardProblem(file, 1, "made by another version (" +
                                            (version ? version->text : std::string("?")) +
                                            ") than this one (" VARNOCK_VERSION ")");
        return false;
    }
    std::string why;
    if (!settingsOf(record.data, begin.settings, why)) {
        problem = shardProblem(file, 1, why);
        return false;
    }
    const JsonValue* shard = record.data.find("shard");
    if (!shard || shard->isNull()) {
        problem = shardProblem(file, 1, "not a shard's report (made without --shard)");
        return false;
    }
    std::uint64_t index = 0, count = 0;
    const JsonValue* indexValue = shard->find("index");
    const JsonValue* countValue = shard->find("count");
    // The index counts from 0: of 4 shards, 0 to 3 pass and 4 is refused. The count is bounded
    // here because readShards makes a table of that size and uses the index to reach into it.
    if (!indexValue || !countValue || !countOf(*indexValue, index) || !countOf(*countValue, count) ||
        count == 0 || count > MOST_SHARDS || index >= count) {
        problem = shardProblem(file, 1, "the begin record's shard is not I/N");
        return false;
    }
    begin.settings.shardIndex = static_cast<std::uint32_t>(index);
    begin.settings.shardCount = static_cast<std::uint32_t>(count);
    // Writing the record anew from what was understood finds what settingsOf does not look at: an
    // extra key or another order of keys shows as a difference. `line` comes without its LF, so
    // one is added.
    if (beginLine(begin.settings) != std::string(line) + "\n") {
        problem = shardProblem(file, 1, "the begin record is not one this program writes");
        return false;
    }
    // With index and count both 0, shards that differ in nothing else give the same text, which
    // readShards then compares.
    Settings whole = begin.settings;
    whole.shardIndex = whole.shardCount = 0;
    begin.wholeRunBegin = beginLine(whole);
    return true;
}

// One shard, read whole and checked line by line.
struct ShardRead {
    ShardBegin begin;
    std::vector<MergedFile> files;
    std::vector<MergedProblem> problems;
    // Kept in step with `files`, index for index; readShards needs it to name the line of a file
    // whose place is already taken.
    std::vector<std::uint64_t> fileLines;  // the line number of each file
};

// One record of a shard after its begin record, read into `shard`; false,
// with why in `why`.
bool readShardRecord(std::string_view line, ShardRead& shard, bool& summarised, std::string& why) {
    JsonReader reader = jsonReaderOf(line);
    std::string type;
    if (!readRecordFrame(reader, type)) return why = jsonProblemAt(reader), false;
    bool read = false;
    if (type == "file") {
        MergedFile merged;
        FileRecordRead record;
        // The container goes with the record: the page and --show-class name it.
        read = readFileRecordData(reader, merged.path, record, true) && endRecordFrame(reader);
        // Without its place the file could not be sorted among those of the other shards.
        if (read && record.measurement.seq == NO_SEQ) {
            why = "the file record has no place in the walk (seq)";
            return false;
        }
        if (read) {
            merged.measurement = record.measurement;
            merged.errorText = std::move(record.errorText);
            // The record's own bytes are kept, not written again from the measurement, so the
            // merged report can repeat them exactly. The reserve leaves room for the LF.
            merged.line.reserve(line.size() + 1);
            merged.line.assign(line);
            merged.line += '\n';
            shard.files.push_back(std::move(merged));
        }
    } else if (type == "error") {
        MergedProblem merged;
        // These tell an absent key from one that was met: a null seq and a missing one both leave
        // NO_SEQ in `merged`, but only the null is allowed.
        bool seq = false, path = false, reason = false;
        read = readJsonObject(reader, [&](std::string_view key) {
            if (key == "seq") {
                seq = true;
                return jsonAtNull(reader) ? readJsonWord(reader, "null")
                                          : readJsonCount(reader, merged.seq);
            }
            if (key == "path") return path = true, readJsonPath(reader, merged.path);
            if (key == "reason") return reason = true, readJsonString(reader, merged.reason);
            return skipJsonValue(reader);
        }) && endRecordFrame(reader);
        if (read && (!seq || !path || !reason)) {
            why = "the error record is not one of this program's";
            return false;
        }
        if (read) shard.problems.push_back(std::move(merged));
    } else if (type == "summary") {
        std::uint64_t files = 0;
        // Tells a summary without a count from one that counts 0 files, which is right for a shard
        // that read none.
        bool counted = false;
        read = readJsonObject(reader, [&](std::string_view key) {
            if (key == "files") return counted = true, readJsonCount(reader, files);
            return skipJsonValue(reader);
        }) && endRecordFrame(reader);
        // Whole lines lost from the middle leave every other line readable; the count gives them
        // away. After 3 file records, a summary of 4 is refused.
        if (read && (!counted || files != shard.files.size())) {
            why = "the summary does not count the file records before it";
            return false;
        }
        summarised = true;
    } else {
        why = "a record of type \"" + type + "\", which a shard's report does not hold";
        return false;
    }
    // Reached with false only when the JSON could not be read; the checks above that return at
    // once have set their own reason.
    if (!read) why = jsonProblemAt(reader);
    return read;
}

bool readShard(const std::string& file, ShardRead& shard, std::string& problem) {
    std::string bytes;
    int failure = 0;
    if (!readWholeFile(file, bytes, failure)) {
        problem = problemLine(file, "cannot read the shard's report: " + systemErrorText(failure));
        return false;
    }
    if (bytes.empty()) {
        problem = shardProblem(file, 1, "the report is empty");
        return false;
    }
    const std::string_view text(bytes);
    bool summarised = false;
    std::uint64_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        ++number;
        const std::size_t end = text.find('\n', at);
        // Refused even where the text would read as a record, since the end of the line may be
        // lost.
        if (end == std::string_view::npos) {
            problem = shardProblem(file, number, "the line is cut short (no line end)");
            return false;
        }
        const std::string_view line = text.substr(at, end - at);
        // Moved on before the line is looked at, because the begin record leaves the loop's body
        // early by `continue`.
        at = end + 1;
        std::string why;
        if (number == 1) {
            Record begin;
            if (!readRecord(line, begin, why)) {
                problem = shardProblem(file, number, why);
                return false;
            }
            if (!readBegin(begin, line, file, shard.begin, problem)) return false;
            continue;
        }
        if (summarised) {
            problem = shardProblem(file, number, "a record after the summary");
            return false;
        }
        if (!readShardRecord(line, shard, summarised, why)) {
            problem = shardProblem(file, number, why);
            return false;
        }
        // A line adds one file at most, so the sizes differ just when this line held one. A begin
        // record, an error and a file give {3}.
        if (shard.fileLines.size() < shard.files.size()) shard.fileLines.push_back(number);
    }
    if (!summarised) {
        problem = shardProblem(file, number + 1,
                               "the report is cut short (it ends before its summary record)");
        return false;
    }
    return true;
}

std::string shardName(std::uint32_t index, std::uint32_t count) {
    return std::to_string(index) + "/" + std::to_string(count);
}

// A special file met on a walk is recorded with its reason and told as no
// problem; every other failure of a file was told.
bool problemWasTold(const Settings& settings, const MergedFile& file) {
    // The record gives the reason as text, not as an error number, so texts are compared. With a
    // list, a special file counts as told too.
    return settings.fromList.empty() ? file.errorText != systemErrorTextUtf8(FAILURE_NOT_REGULAR)
                                     : true;
}

}  // namespace

bool readShards(Settings& settings, MergedShards& shards, std::string& problem) {
    const std::vector<std::string>& names = settings.mergedReports;
    std::vector<ShardRead> read(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!readShard(names[i], read[i], problem)) return false;
    }
    const ShardBegin& first = read[0].begin;
    const std::uint32_t count = first.settings.shardCount;
    // names.size() stands for "no report yet", being no report's index. With 3 reports of 3 shards
    // the table starts as {3, 3, 3}; if the first report is shard 1, it becomes {3, 0, 3}.
    std::vector<std::size_t> holder(count, names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const Settings& own = read[i].begin.settings;
        // wholeRunBegin leaves the shard count out, so that is compared apart: 0/2 and 1/3 of one
        // tree do not belong together. Equal counts also keep own.shardIndex inside `holder`, as
        // readBegin held it below its own count.
        if (read[i].begin.wholeRunBegin != first.wholeRunBegin || own.shardCount != count) {
            problem = shardProblem(names[i], 1,
                                   "a shard of another target or other settings than " +
                                       printablePath(names[0]));
            return false;
        }
        std::size_t& held = holder[own.shardIndex];
        if (held != names.size()) {
            problem = problemLine(names[i], "shard " + shardName(own.shardIndex, count) +
                                                " is given twice (also " +
                                                printablePath(names[held]) + ")");
            return false;
        }
        held = i;
    }
    for (std::uint32_t index = 0; index < count; ++index) {
        if (holder[index] == names.size()) {
            problem = "varnock: --merge: shard " + shardName(index, count) + " is missing";
            return false;
        }
    }
    // Every file is read by one shard: a place in the walk met twice is of
    // shards that did not walk the same tree. (The members of an archive,
    // --members, are at its place, each under its own name.)
    std::map<std::pair<std::uint64_t, std::string>, std::size_t> shardOfPlace;
    std::map<std::string, bool> problemsSeen;
    for (std::size_t i = 0; i < names.size(); ++i) {
        ShardRead& shard = read[i];
        for (std::size_t f = 0; f < shard.files.size(); ++f) {
            const std::uint64_t seq = shard.files[f].measurement.seq;
            const std::string& path = shard.files[f].path;
            // A plain file has an empty second part, so its place can be taken once whatever its
            // path. Two members of the archive at place 5 have keys (5, own path) and both pass;
            // the same member twice does not.
            const auto [at, added] =
                shardOfPlace.emplace(std::make_pair(seq, isMemberPath(path) ? path : std::string()), i);
            if (!added) {
                problem = shardProblem(names[i], shard.fileLines[f],
                                       "the file at place " + std::to_string(seq) +
                                           " of the walk is in " + printablePath(names[at->second]) +
                                           " too: the shards did not walk the same tree");
                return false;
            }
            shards.files.push_back(std::move(shard.files[f]));
        }
        // Every shard meets the directories that cannot be read: each is
        // told once.
        for (MergedProblem& told : shard.problems) {
            // The NULs keep the parts apart: without them, place 1 with path "2a" and place 12
            // with path "a" would both begin "12a".
            std::string key = std::to_string(told.seq) + '\0' + told.path + '\0' + told.reason;
            if (problemsSeen.emplace(std::move(key), true).second) shards.problems.push_back(std::move(told));
        }
    }
    // Stable: an archive's members keep their order at its place.
    std::stable_sort(shards.files.begin(), shards.files.end(),
                     [](const MergedFile& a, const MergedFile& b) {
                         return a.measurement.seq < b.measurement.seq;
                     });
    // Problems without a place share NO_SEQ and stay in the order in which they were read.
    std::stable_sort(shards.problems.begin(), shards.problems.end(),
                     [](const MergedProblem& a, const MergedProblem& b) { return a.seq < b.seq; });
    // The one run's settings: the shards' own, shown and written as the
    // merge's command line asks.
    const Settings& theirs = first.settings;
    // Copied one by one, so that what is not named here, mergedReports among it, stays as the
    // merge's command line set it. A new setting that shapes the records has to be added here and
    // in settingsOf.
    settings.target = theirs.target;
    settings.mode = theirs.mode;
    settings.recursive = theirs.recursive;
    settings.includeSuffixes = theirs.includeSuffixes;
    settings.excludeSuffixes = theirs.excludeSuffixes;
    settings.includeExecutables = theirs.includeExecutables;
    settings.excludeExecutables = theirs.excludeExecutables;
    settings.lowerLimit = theirs.lowerLimit;
    settings.showAll = theirs.showAll;
    settings.maxLines = theirs.maxLines;
    settings.rankByBlock = theirs.rankByBlock;
    settings.rankByClass = theirs.rankByClass;
    settings.fromList = theirs.fromList;
    settings.members = theirs.members;
    markMemberSeparators(settings.members);
    return true;
}

void putMergedShards(const Settings& settings, MergedShards& shards, ResultList& results,
                     Problems& problems) {
    // A file's problem and the problems of the walk, in the order the one
    // run told them: the order of the walk.
    struct Told {
        std::uint64_t seq;
        ToldProblem problem;
    };
    std::vector<Told> told;
    for (std::size_t i = 0; i < shards.files.size(); ++i) {
        const MergedFile& file = shards.files[i];
        // The entry's address is the key to its line, so entries must stay where they are while
        // `results` grows, and shards.files must keep its order from here on.
        const ResultEntry& entry = appendResult(results, file.path, file.measurement);
        shards.lineOfEntry.emplace(&entry, i);
        if (file.measurement.status == MeasureStatus::ERROR && problemWasTold(settings, file)) {
            told.push_back({file.measurement.seq,
                            ToldProblem{file.path, FAILURE_NONE, file.errorText, &entry,
                                        file.measurement.seq}});
        }
    }
    for (const MergedProblem& problem : shards.problems) {
        told.push_back({problem.seq, ToldProblem{problem.path, FAILURE_NONE, problem.reason, nullptr,
                                                 problem.seq}});
    }
    // Stable, so that at one place a file's own problem stays before those of the walk, as
    // gathered above.
    std::stable_sort(told.begin(), told.end(),
                     [](const Told& a, const Told& b) { return a.seq < b.seq; });
    // Raised before the return below: a run that keeps no problems must still end with status 1.
    if (!told.empty()) problems.met.store(true);
    if (!problems.keeping) return;
    std::lock_guard<std::mutex> hold(problems.keptLock);
    for (Told& each : told) problems.kept.push_back(std::move(each.problem));
}

// The function answered holds a reference to `shards` and gives out views into its lines, so
// `shards` must outlive both. An entry that putMergedShards did not make has no line, and at()
// throws for it.
KeptRecordLine keptLinesOf(const MergedShards& shards) {
    return [&shards](const ResultEntry& entry) -> std::string_view {
        return shards.files[shards.lineOfEntry.at(&entry)].line;
    };
}
