// --merge: the --json reports of the N shards of one run (--shard I/N, each
// over the whole tree, each reading its own files) read back and put
// together into the report of one run over the whole tree, byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "report/problems.h"
#include "report/report.h"
#include "report/results.h"
#include "settings/measurement.h"
#include "settings/settings.h"

// One file record of a shard, as read.
struct MergedFile {
    std::string path;
    Measurement measurement;
    std::string errorText;  // status error: why
    std::string line;       // the record's bytes, its LF included
};

// One error record of a shard: a problem that no file record tells.
struct MergedProblem {
    std::uint64_t seq = NO_SEQ;
    std::string path;
    std::string reason;
};

// What the shards hold, every shard read and checked.
struct MergedShards {
    std::vector<MergedFile> files;  // in walk order (seq)
    std::vector<MergedProblem> problems;
    // The entry made for each file, to its record's bytes.
    std::unordered_map<const ResultEntry*, std::size_t> lineOfEntry;
};

// Reads every report of `settings.mergedReports` and checks that they are
// the N shards of one run: each whole (every line a record, a begin record
// first, its summary last and counting the files it holds), all of the same
// target, settings and version, each shard I of N there once. Then puts the
// shards' settings into `settings` (mode, -r, -a, -n, -l, -s, -S, -pe, -PE,
// the target), as the one run had them. False, with the one line to tell in
// `problem` (naming the file and, where one is at fault, its line), when
// they are not; nothing is written then.
bool readShards(Settings& settings, MergedShards& shards, std::string& problem);

// The files into `results` in walk order, and the problems of the one run
// into `problems`, as that run told them: each that a file record tells
// with its entry. The problems count as told (the run ends with status 1),
// though their lines were written by the shards.
void putMergedShards(const Settings& settings, MergedShards& shards, ResultList& results,
                     Problems& problems);

// The records' file lines as the shards wrote them.
KeptRecordLine keptLinesOf(const MergedShards& shards);
