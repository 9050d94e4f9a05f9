// What the run shows and records of each file it measures: the progress
// text and its wipe, the problem line, the record, and the immediate line of
// -p. Every file, met on a walk or named as the target, goes through here,
// on the one thread that shows what the run shows. Made once for the run.
#pragma once

#include <string_view>

#include "report/problems.h"
#include "report/results.h"
#include "report/stand_ins.h"
#include "settings/measurement.h"
#include "settings/settings.h"

struct ReporterOptions {
    // Nothing for people on the console: no progress text, no immediate
    // line (-d, and --json and -0, whose output is for other tools).
    bool quiet = false;
    double lowerLimit = 0.0;  // -l: a walked file at or above it is not recorded
    double printBelow = 0.0;  // -p: a walked file below it shows its line at once
    // What the limits judge (the lowest block under --rank block), and what
    // the immediate line shows (the file's own density).
    TextOrder judgedBy{DensityMode::ABS};
    DensityMode shownIn = DensityMode::ABS;
};

// The reporter's options, from the run's settings (the run plan holds them).
ReporterOptions reporterOptions(const Settings& settings);

// Whether the run frames its console output for people: the banner before
// the measuring, the line that opens it, and the empty line the run ends
// with. A quiet run shows none of them, whatever ended it.
bool framesConsole(const ReporterOptions& options);

struct Reporter {
    ReporterOptions options;
    Problems* problems = nullptr;
    ResultList* results = nullptr;
    bool showsConsole = false;  // false: the quiet reporter
};

// The run's reporter, telling problems into `problems` and recording into
// `results`: a quiet one when the options say so.
Reporter makeReporter(const ReporterOptions& options, Problems& problems, ResultList& results);

// The line that opens the measuring once the target is found, unless the
// reporter is quiet.
void showMeasuringBegins(const Reporter& reporter);

// A file about to be measured on the showing thread: its progress text,
// unless the reporter is quiet or `shown` says it is on the console already.
// Sets `shown` when it shows it.
void showMeasuring(const Reporter& reporter, std::string_view path, bool& shown);

// A file once it is measured, or left out by the signature rules.
struct MeasuredFile {
    std::string_view path;
    const Measurement& measurement;
    // False when the signature rules left it out: `measurement.failure` is
    // then why it could not be tested, or FAILURE_NONE.
    bool selected = true;
    bool progressShown = false;  // its progress text is on the console
    // Met on a walk, where the limits are in force and a special file is no
    // file to tell; the target itself is recorded as it is, its failure told.
    bool walked = true;
    // A member of an archive (--members): shown with no progress text of
    // its own, its archive's being wiped already.
    bool member = false;
    // Named by the user one by one (--from-list): a special file among them
    // is told as the target's is, while the limits hold as on a walk.
    bool named = false;
    // Its place in the walk (settings/measurement.h), kept in its record.
    std::uint64_t seq = NO_SEQ;
};

// Everything a file shows and records, in this order: a file the signature
// rules leave out tells only why it could not be tested, if so; any other
// shows its progress text and wipes it, tells its problem, is recorded
// (unless the lower limit leaves it out) with its problem kept beside the
// record, and shows its immediate line.
void reportFile(Reporter& reporter, const MeasuredFile& file);

