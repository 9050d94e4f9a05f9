#include "cli/driver.h"

#include <cstdint>
#include <new>

#include "cli/command_line.h"
#include "cli/file_list.h"
#include "cli/merge.h"
#include "cli/run_plan.h"
#include "density/density.h"
#include "host/clock.h"
#include "host/console.h"
#include "host/failure.h"
#include "host/files.h"
#include "host/text.h"
#include "report/html_writer.h"
#include "host/threads.h"
#include "report/printable.h"
#include "report/problems.h"
#include "report/report.h"
#include "report/reporter.h"
#include "report/results.h"
#include "report/changes.h"
#include "walk/members.h"
#include "report/reuse_cache.h"
#include "walk/candidate.h"
#include "walk/pipeline.h"
#include "walk/selection.h"

namespace {

constexpr int EXIT_COMPLETE = 0;
constexpr int EXIT_INCOMPLETE = 1;
constexpr int EXIT_COMMAND_LINE_PROBLEM = 2;
constexpr int EXIT_FOUND = 3;

// The C library's memory pools the measuring threads share: each one is a
// large reservation, which an address-space limit counts in full.
constexpr int MEMORY_POOLS = 2;


// The files of --from-list: a list that cannot be read is a problem of the
// run, as a target that cannot be is.
void measureListed(const Settings& settings, const RunPlan& plan, Reporter& reporter,
                   unsigned char* readBuffer) {
    std::string bytes;
    int failure = FAILURE_NONE;
    if (!readList(settings.fromList, bytes, failure)) {
        reportProblemText(*reporter.problems, settings.fromList,
                          "cannot read the list (--from-list): " + systemErrorText(failure));
        return;
    }
    const std::vector<std::string> names = namesOfList(bytes);
    std::string().swap(bytes);
    showMeasuringBegins(reporter);
    measureList(settings, plan.measuring, reporter, readBuffer, names);
}

// A directory is walked; a single file is measured here, and shown and
// recorded as a walked file is, none of the selection rules applying to it.
void measureTarget(const Settings& settings, const RunPlan& plan, Reporter& reporter,
                   unsigned char* readBuffer) {
    if (!settings.fromList.empty()) {
        measureListed(settings, plan, reporter, readBuffer);
        return;
    }
    const std::int64_t size = fileSize(settings.target);
    if (size == SIZE_NOT_FOUND) {
        reportProblem(*reporter.problems, settings.target, lastFailure(), 0);
        return;
    }
    showMeasuringBegins(reporter);
    if (size == SIZE_DIRECTORY) {
        walkTree(settings, plan.measuring, reporter, readBuffer);
        return;
    }
    // A file target is the whole tree: its path below the target is empty.
    if (!inShard({}, settings)) return;
    bool progressShown = false;
    bool selected = true;
    Measurement measurement;
    if (!takeUnchanged(fileAtPath(settings.target), plan.measuring, selected, measurement)) {
        showMeasuring(reporter, settings.target, progressShown);
        measureTested(fileAtPath(settings.target), plan.measuring, readBuffer, measurement);
    }
    // The target is measured whatever the rules say; its members are
    // judged by them.
    reportWithMembers(reporter, settings,
                      MeasuredFile{.path = settings.target,
                                   .measurement = measurement,
                                   .progressShown = progressShown,
                                   .walked = false,
                                   .seq = 0});
}

void reportWriteFailure(const ReportOutcome& outcome, const Settings& settings) {
    const std::string sink =
        outcome.toOutputFile ? printablePath(settings.outputFile) : "standard output";
    printError("varnock: cannot write the report to " + sink + ": " +
               systemErrorText(outcome.writeError));
}

// 2 for a problem on the command line; 1 when the report could not be
// written or memory ran out; with --found-status 3 when a listed file is a
// find, also when some other file could not be read; 1 when something could
// not be read; 0 when everything asked for was measured and reported.
int exitStatus(CommandLineOutcome commandLine, const ReportOutcome& outcome,
               const Settings& settings, const Problems& problems, bool outOfMemory) {
    if (commandLine == CommandLineOutcome::PROBLEM) return EXIT_COMMAND_LINE_PROBLEM;
    if (outcome.writeError != 0 || outOfMemory) return EXIT_INCOMPLETE;
    if (settings.foundStatus && outcome.found) return EXIT_FOUND;
    if (problemsReported(problems)) return EXIT_INCOMPLETE;
    return EXIT_COMPLETE;
}

// Memory ran out before every file was measured: the records and the page
// list that problem under the target, so that neither looks whole (the run's
// last line tells it on the standard error).
void keepCutShort(const Settings& settings, Problems& problems) {
    try {
        keepUntoldProblem(problems, settings.target,
                          "out of memory before every file was measured");
    } catch (const std::bad_alloc&) {
        // The report is cut short all the same, and the last line says why.
    }
}

// A report file that memory cut short went under NAME.partial, and the name
// keeps what it held.
void tellWherePartIs(const std::string& name, const ReportFile& file, std::string_view what) {
    if (!file.unfinished) return;
    writeProblemLine(name, "memory ran out: the " + std::string(what) + " so far is in " +
                               printablePath(name) + ".partial");
}

// Memory that runs out ends the run where it ran out: what was measured is
// still sorted and reported, as far as memory allows, and the run says why
// it ended there.
int runWithMemory(const std::vector<std::string>& parameters, RunStores& stores,
                  ResultList& results, bool& outOfMemory) {
    std::vector<unsigned char> readBuffer(READ_CHUNK_SIZE, 0);
    Settings settings;
    settings.pathSeparator = pathSeparator();
    openConsole(closeAllFiles, discardUnfinishedFiles);

    const ParsedCommandLine parsed = parseCommandLine(parameters, settings);
    tellCommandLine(parsed);
    const CommandLineOutcome commandLine = parsed.outcome;
    // Files changed from now on bear times from now on.
    settings.startedNs = fileClockNow();
    // The shards are read and checked whole before anything is written: a
    // merge that cannot be made replaces no file.
    MergedShards shards;
    if (commandLine == CommandLineOutcome::MEASURE && settings.merge) {
        std::string problem;
        if (!readShards(settings, shards, problem)) {
            printError(problem);
            closeConsole();
            return EXIT_COMMAND_LINE_PROBLEM;
        }
    }
    // So is an earlier report that cannot stand in for this run's files:
    // the run would not be the one asked for.
    ReuseCache cache;
    const bool reusing = commandLine == CommandLineOutcome::MEASURE && !settings.reuseFile.empty();
    if (reusing) {
        std::string problem;
        if (!loadReuseCache(settings, cache, problem, measuringThreads(settings.workers))) {
            printError(problem);
            closeConsole();
            return EXIT_COMMAND_LINE_PROBLEM;
        }
    }
    const ReuseCache* reuse = reusing ? &cache : nullptr;
    RunPlan plan = makeRunPlan(settings, stores);
    plan.measuring.reuse = reuse;
    // Set once, before any thread shows a path.
    markMemberSeparators(listsMembers(settings));
    Problems problems;
    problems.keeping = plan.keepsProblems;
    if (commandLine == CommandLineOutcome::MEASURE) {
        // Neither the report nor the page may replace a measured file.
        watchForReading({settings.outputFile, settings.htmlFile});
        results.keepsDetails = plan.keepsDetails;
        // The sort's keys are made as results come in, while the walk waits
        // on its threads, rather than all at its end.
        keepSortKeys(results, sortOrder(settings));
        if (framesConsole(plan.reporting)) printBanner();
        try {
            if (settings.merge) {
                putMergedShards(settings, shards, results, problems);
            } else {
                Reporter reporter = makeReporter(plan.reporting, problems, results);
                measureTarget(settings, plan, reporter, readBuffer.data());
            }
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
    }

    // Records are written for a measuring run only; help, version and a
    // problem on the command line write none.
    if (commandLine != CommandLineOutcome::MEASURE) settings.form = ReportForm::TEXT;
    // A run that memory cut short gives the sort's memory to its report.
    if (outOfMemory) sortByDensityInPlace(results, sortOrder(settings));
    else sortByDensity(results, sortOrder(settings), plan.tailThreads);
    // A report of part of the files never takes the place of its name.
    ReportFile reportFile{.whole = !outOfMemory};
    ReportFile pageFile{.whole = !outOfMemory};
    if (outOfMemory) keepCutShort(settings, problems);
    ReportOutcome outcome{};
    try {
        outcome = writeReport(results, settings, problems, plan.tailThreads, reportFile,
                              settings.merge ? keptLinesOf(shards) : KeptRecordLine{}, reuse);
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    }
    // The page is written for every run that measured, an empty one too: it
    // then says that nothing was found, and why. A report that ran out of
    // memory gave its memory back, which the page may then find.
    if (commandLine == CommandLineOutcome::MEASURE && !settings.htmlFile.empty()) {
        try {
            // The changes alone asked for: the page lists them beside the files.
            std::vector<Change> changes;
            const bool showsChanges = reuse && settings.changesOnly;
            if (showsChanges) changes = findChanges(*reuse, results, settings, plan.tailThreads);
            writeHtmlReport(results, settings, problems, pageFile, showsChanges ? &changes : nullptr);
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
    }

    // The version is one line and nothing else.
    if (framesConsole(plan.reporting) && commandLine != CommandLineOutcome::VERSION) printLine("");
    if (outcome.writeError != 0) reportWriteFailure(outcome, settings);
    closeConsole();
    // Puts a file left unfinished under NAME.partial.
    closeAllFiles();
    tellWherePartIs(settings.outputFile, reportFile, "report");
    tellWherePartIs(settings.htmlFile, pageFile, "page");
    return exitStatus(commandLine, outcome, settings, problems, outOfMemory);
}

}  // namespace

int runVarnock(const std::vector<std::string>& parameters) {
    shareMemoryPools(MEMORY_POOLS);
    bool outOfMemory = false;
    int status = EXIT_INCOMPLETE;
    {
        // The profiles the results point into outlive them.
        RunStores stores;
        ResultList results;
        try {
            status = runWithMemory(parameters, stores, results, outOfMemory);
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
    }
    // Told once the results are gone, so that telling it finds memory.
    return outOfMemory ? endForWantOfMemory() : status;
}

int endForWantOfMemory() {
    printError("varnock: out of memory");
    return EXIT_INCOMPLETE;
}
