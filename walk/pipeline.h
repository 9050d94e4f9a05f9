// The one loop of a directory walk, for any number of threads.
#pragma once

#include <string>
#include <vector>

#include "density/density.h"
#include "report/problems.h"
#include "report/reporter.h"
#include "report/results.h"
#include "settings/settings.h"

// Walks `settings.target` as a directory; `reporter` shows and records its
// files. Every file goes through one sequence (suffix rules, signature
// rules, progress text, measurement, then what the reporter shows and
// records), shown in walk order on this thread, which writes every byte the
// walk shows. With `measuring.threads` 1 everything happens on this thread;
// with more, that many threads of their own read directories ahead of the
// walk and measure files (they start as work waits for them), and what is
// shown is byte for byte what one thread shows: a directory read ahead is
// taken only once its whole listing is there, and results are put back in
// walk order in memory, never on the output. At most a bounded window of
// files and of listings is in flight. Its problems are told into the
// reporter's problems (report/problems.h), on this thread. `readBuffer`
// (READ_CHUNK_SIZE bytes) serves the measurements made on this thread.
void walkTree(const Settings& settings, const MeasureOptions& measuring, Reporter& reporter,
              unsigned char* readBuffer);

// The same with the reporter the settings make, telling into `problems` and
// recording into `results`.
void walkTree(const Settings& settings, const MeasureOptions& measuring, Problems& problems,
              ResultList& results, unsigned char* readBuffer);

// Measures the files `names` names (whole paths, none empty), in that order,
// as walkTree measures a walk's files: the same rules, threads and window,
// each name's place in the list its place in the walk. A name that is
// missing, a directory or a special file is told as a problem.
void measureList(const Settings& settings, const MeasureOptions& measuring, Reporter& reporter,
                 unsigned char* readBuffer, const std::vector<std::string>& names);
