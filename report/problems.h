// Problems met on the way: a path that could not be read, a directory that
// could not be opened. Each is one line on the standard error, written when it
// is met, and any of them makes the run end with exit status 1.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "settings/measurement.h"

struct ResultEntry;

// A problem as the JSON records tell it: the path, and the reason as a host
// failure (host/failure.h) or, when that is FAILURE_NONE, as a text of the
// program's own. `entry` is the result entry of the file it belongs to, if
// the file is in the result list.
struct ToldProblem {
    std::string path;
    int failure = 0;
    std::string reason;
    const ResultEntry* entry = nullptr;
    // The walk's step that met it (settings/measurement.h), NO_SEQ for a
    // problem of the run.
    std::uint64_t seq = NO_SEQ;
};

// The problems of one run, made by the driver and handed to every floor that
// tells one: whether any was told (for the exit status), and, when the run
// keeps them (only the records and the page list them), each one in the
// order told. Any thread may tell one.
struct Problems {
    // Set before the run tells its first problem.
    bool keeping = false;
    std::atomic<bool> met{false};
    std::mutex keptLock;
    std::vector<ToldProblem> kept;
};

// Writes "varnock: PATH: REASON", the path shown as in the report and the
// reason the system's text for `failure` (host/failure.h), and counts it.
void reportProblem(Problems& problems, std::string_view path, int failure,
                   std::uint64_t seq = NO_SEQ);

// The same for a measured file, in two steps around its record: the line,
// told and counted as the problem is met; then the problem kept for the
// records with `entry`, the record that tells the same failure (null when
// there is none), so that the records tell it once.
void tellFileProblem(Problems& problems, std::string_view path, int failure);
void keepFileProblem(Problems& problems, std::string_view path, int failure,
                     const ResultEntry* entry, std::uint64_t seq = NO_SEQ);

// The same with a reason of the program's own.
void reportProblemText(Problems& problems, std::string_view path, std::string_view reason);

// The same for a file that the run writes: "varnock: PATH: DOING: REASON",
// DOING saying which output it is ("cannot create the report file (-o)"), so
// that the line is not taken for one about a file measured. The records keep
// the system's reason alone.
void reportOutputProblem(Problems& problems, std::string_view path, std::string_view doing,
                         int failure);

// That line, the path shown as in the report: "varnock: PATH: REASON".
std::string problemLine(std::string_view path, std::string_view reason);

// Writes that line alone, not counted (a problem on the command line ends the
// run with a status of its own).
void writeProblemLine(std::string_view path, std::string_view reason);

// Whether a problem was reported in this run.
bool problemsReported(const Problems& problems);

// Keeps a problem of the run for the records and the page without a line
// of its own (another line tells it) and without counting it. May throw
// std::bad_alloc.
void keepUntoldProblem(Problems& problems, std::string_view path, std::string_view reason);

// The problems kept so far. Read them once the walk is over.
const std::vector<ToldProblem>& toldProblems(const Problems& problems);
