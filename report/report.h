// The report: a header on the console and one line per result entry, on the
// console or in the file named by `-o`.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "settings/settings.h"
#include "report/line.h"
#include "report/problems.h"
#include "report/report_file.h"
#include "report/reuse_cache.h"
#include "report/results.h"

struct ReportOutcome {
    int writeError = 0;       // first failed entry-line write, 0 when none
    bool toOutputFile = false;  // the entry lines went to settings.outputFile
    // A listed file is a find (--found-status): its verdict is "random" or
    // its density is below the lower limit. Worked out with foundStatus or
    // for a report other than text.
    bool found = false;
};

// Writes the report of the sorted `list` in `settings.form`: the text lines
// (nothing at all for an empty list), the JSON records (a begin record, an
// error record for each problem no file record tells, a file record per
// listed entry and a summary, also for an empty list), or the listed paths
// each ended by a NUL byte (nothing for an empty list). A long report is
// made on up to `threads` threads (the run's tail threads), in order. The
// records list the run's `problems`; an -o file that cannot be written is
// one more.
ReportOutcome writeReport(const ResultList& list, const Settings& settings, Problems& problems,
                          int threads = 1);

// The same, the -o file's fate in `file` (report/report_file.h): a report
// that is not whole is left unfinished.
ReportOutcome writeReport(const ResultList& list, const Settings& settings, Problems& problems,
                          int threads, ReportFile& file);

// The bytes of an entry's file record, its LF included, where they were
// written already (a merge of shard reports takes them as the shards wrote
// them, which is as one run writes them).
using KeptRecordLine = std::function<std::string_view(const ResultEntry& entry)>;

// The same, the records' file lines those that `keptLines` gives; for a
// run of --reuse, `cache` the earlier report: the records add a change
// record for each change (report/changes.h) after the file records; with
// --changes-only the records hold only those (between the begin and the
// summary records) and the text lines tell only the changes. A file that
// turned random is a find.
ReportOutcome writeReport(const ResultList& list, const Settings& settings, Problems& problems,
                          int threads, ReportFile& file, const KeptRecordLine& keptLines,
                          const ReuseCache* cache = nullptr);

// Calls `visit` for each entry whose file record the records hold: the
// listed ones (visitListedEntries), or in a shard's report (--shard) every
// entry, so that the merge of the shards has every entry one run has, and
// lists them as that run would.
template <typename Visit>
void visitRecordedEntries(const ResultList& list, const Settings& settings, Visit visit) {
    if (settings.shardCount == 0) {
        visitListedEntries(list, settings, visit);
        return;
    }
    visitEntries(list, [&](const ResultEntry& entry) {
        visit(entry);
        return true;
    });
}
