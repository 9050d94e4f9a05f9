#include "report/reporter.h"

#include "host/console.h"
#include "host/failure.h"
#include "report/line.h"
#include "report/problems.h"
#include "report/shown.h"
#include "settings/member_name.h"

namespace {

constexpr std::string_view CALCULATING_LINE = "Calculating density for file ...";

bool limitInForce(double limit) { return limit > 0.0; }

// A special file (FIFO, socket, device) met on a walk is no file to measure;
// any other failure leaves a file unmeasured, which the run must tell. The
// target itself is what the run was asked to measure: its failure is told
// whatever it is.
bool failureTold(const MeasuredFile& file) {
    const int failure = file.measurement.failure;
    // A member that a budget kept unread (--unpack) holds the budget there:
    // its record tells it, as no problem of the run.
    if (file.measurement.status == MeasureStatus::LIMIT) return false;
    return failure != FAILURE_NONE &&
           !(file.walked && !file.named && failure == FAILURE_NOT_REGULAR);
}

// The path a problem of `file` names: a member's shown as its archive and
// its names, "outer!/inner", as the problem lines and records hold a path.
std::string problemPath(const MeasuredFile& file) {
    if (!file.member || !isMemberPath(file.path)) return std::string(file.path);
    std::string text(outerPathOf(file.path));
    for (const std::string& name : memberNameOf(file.path).chain) {
        text += MEMBER_SEPARATOR;
        text += name;
    }
    return text;
}

// The immediate line: "(DENSITY) | PATH".
void showImmediateLine(double density, std::string_view path) {
    LineBlock line;
    putDensityLine(line, FRAMED_LINE, density, {}, path);
    printLine(line.view());
}

// The record, and what goes with it. The lower limit and the immediate line
// are for walked files only.
void recordFile(Reporter& reporter, const MeasuredFile& file) {
    const ReporterOptions& options = reporter.options;
    const Measurement& measurement = file.measurement;
    const double density = textDensity(measurement, options.judgedBy);
    const bool kept = !file.walked || !limitInForce(options.lowerLimit) || density < options.lowerLimit;
    const bool told = failureTold(file);
    // The line goes out before the record is made, which may find no memory.
    const std::string problemAt = told ? problemPath(file) : std::string();
    if (told) tellFileProblem(*reporter.problems, problemAt, measurement.failure);
    const ResultEntry* entry = nullptr;
    if (kept) {
        Measurement placed = measurement;
        placed.seq = file.seq;
        entry = &appendResult(*reporter.results, file.path, placed);
    }
    if (told) {
        // The problem belongs to the record that tells the same failure.
        const bool recordTellsIt = measurement.status == MeasureStatus::ERROR;
        keepFileProblem(*reporter.problems, problemAt, measurement.failure,
                        recordTellsIt ? entry : nullptr, file.seq);
    }
    if (kept && file.walked && reporter.showsConsole && limitInForce(options.printBelow) &&
        density < options.printBelow && density >= 0.0) {
        // With --rank block the limit judges the lowest block, and the line
        // shows the file's own density, as the report's line does.
        showImmediateLine(textDensity(measurement, options.shownIn), file.path);
    }
}

}  // namespace

ReporterOptions reporterOptions(const Settings& settings) {
    return ReporterOptions{.quiet = settings.dataOnly,
                           .lowerLimit = settings.lowerLimit,
                           .printBelow = settings.printBelow,
                           .judgedBy = textOrder(settings),
                           .shownIn = settings.mode};
}

bool framesConsole(const ReporterOptions& options) { return !options.quiet; }

Reporter makeReporter(const ReporterOptions& options, Problems& problems, ResultList& results) {
    return Reporter{.options = options,
                    .problems = &problems,
                    .results = &results,
                    .showsConsole = !options.quiet};
}

void showMeasuringBegins(const Reporter& reporter) {
    if (reporter.showsConsole) printLine(CALCULATING_LINE);
}

void showMeasuring(const Reporter& reporter, std::string_view path, bool& shown) {
    if (!reporter.showsConsole || shown) return;
    showProgress(path);
    shown = true;
}

void reportFile(Reporter& reporter, const MeasuredFile& file) {
    if (!file.selected) {
        // Read for its members alone (--members), its progress text may be on.
        if (reporter.showsConsole && file.progressShown) wipeProgress();
        if (failureTold(file)) {
            reportProblem(*reporter.problems, problemPath(file), file.measurement.failure, file.seq);
        }
        return;
    }
    if (reporter.showsConsole && !file.member) {
        if (!file.progressShown) showProgress(file.path);
        wipeProgress();
    }
    recordFile(reporter, file);
}
