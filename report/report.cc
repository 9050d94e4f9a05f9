#include "report/report.h"

#include <cmath>
#include <string_view>

#include "density/sentinels.h"
#include "host/console.h"
#include "host/failure.h"
#include "host/files.h"
#include "host/text.h"
#include "report/printable.h"
#include "report/problems.h"

namespace {

constexpr std::size_t DENSITY_TEXT_LENGTH = 7;

struct Affixes {
    std::string_view prefix;
    std::string_view suffix;
    std::string_view separator;
};

// Builds the line for one entry into `line`; false when the entry shows none.
bool buildLine(const ResultEntry& entry, const Settings& settings, const Affixes& affixes,
               std::string& line) {
    const double density = entry.density;
    line.clear();
    if (density == DENSITY_EMPTY || std::isnan(density)) {
        if (!settings.showAll) return false;
        line = "**EMPTY**";
    } else if (density == DENSITY_ERROR) {
        if (!settings.showAll) return false;
        line = "!!ERROR!!";
    } else if (density < 0.0) {
        return false;
    } else {
        line = affixes.prefix;
        line += formatDensity(density);
        line += affixes.suffix;
    }
    line += affixes.separator;
    appendPrintable(line, entryPath(entry));
    return true;
}

// The file named by -o, or NO_FILE when the entry lines go to the console.
// A file that cannot be created is a problem of the run; a name that is the
// standard output's own file is not, since the lines reach it all the same.
// A file that this run has read (the driver watches the -o file) is a sample
// under analysis and is never emptied.
FileHandle openReportFile(const Settings& settings) {
    if (settings.outputFile.empty()) return NO_FILE;
    if (watchedFileWasRead()) {
        reportProblemText(settings.outputFile,
                          "this run measured it; the report goes to the standard output instead");
        return NO_FILE;
    }
    FileHandle file = createForWriting(settings.outputFile);
    if (file == NO_FILE && lastFailure() != FAILURE_STANDARD_OUTPUT) {
        reportProblem(settings.outputFile, lastFailure());
    }
    return file;
}

}  // namespace

std::string formatDensity(double density) {
    std::string text;
    if (std::isnan(density)) {
        text = "NaN";
    } else if (std::isinf(density)) {
        text = density > 0 ? "+Infinity" : "-Infinity";
    } else {
        char digits[400];  // "%.10f" of the largest double needs 320
        formatTenDecimals(density == 0.0 ? 0.0 : density, digits, sizeof digits);
        text.assign(digits, DENSITY_TEXT_LENGTH);
    }
    text.resize(DENSITY_TEXT_LENGTH, '0');
    return text;
}

ReportOutcome writeReport(const ResultList& list, const Settings& settings) {
    ReportOutcome outcome;
    if (resultCount(list) == 0) return outcome;
    if (!settings.dataOnly) {
        printLine("(Density) | Filename");
        printLine(std::string(62, '-'));
    }
    FileHandle file = openReportFile(settings);
    outcome.toOutputFile = file != NO_FILE;
    const Affixes affixes = settings.dataOnly ? Affixes{"", "", "|"} : Affixes{"(", ")", " | "};
    std::int64_t lineCount = 0;
    std::string line;
    for (const ResultEntry* entry = list.first; entry; entry = entry->next) {
        ++lineCount;
        if (buildLine(*entry, settings, affixes, line)) {
            if (file != NO_FILE) {
                writeLine(file, line);
            } else if (int error = printLine(line); error != 0 && outcome.writeError == 0) {
                outcome.writeError = error;
            }
        }
        if (settings.maxLines != 0 && lineCount >= settings.maxLines) break;
    }
    if (file != NO_FILE) outcome.writeError = finishFile(file);
    return outcome;
}
