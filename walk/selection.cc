#include "walk/selection.h"

#include "density/density.h"
#include "density/signature.h"
#include "host/console.h"
#include "host/failure.h"
#include "host/text.h"
#include "report/printable.h"
#include "report/problems.h"
#include "report/report.h"

namespace {

bool limitInForce(double limit) { return limit > 0.0; }

void printImmediateLine(double density, std::string_view path) {
    std::string line = "(";
    line += formatDensity(density);
    line += ") | ";
    line += printablePath(path);
    printLine(line);
}

// A special file (FIFO, socket, device) is no file to measure; any other
// failure leaves a file of the tree unmeasured, which the run must tell.
void reportUnmeasuredFile(std::string_view path, int failure) {
    if (failure != FAILURE_NONE && failure != FAILURE_NOT_REGULAR) reportProblem(path, failure);
}

}  // namespace

std::string_view extensionOf(std::string_view name) {
    std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// Names on POSIX may hold "*", which a plain substring search for
// "*" + extension + "*" would let match across items; comparing item by item
// answers what that search answers wherever names cannot hold "*".
bool suffixMatches(std::string_view extension, std::string_view starList) {
    const std::string lowered = lowerCase(extension);
    std::size_t star = starList.find('*');
    while (star != std::string_view::npos) {
        std::size_t nextStar = starList.find('*', star + 1);
        if (nextStar == std::string_view::npos) break;
        if (starList.substr(star + 1, nextStar - star - 1) == lowered) return true;
        star = nextStar;
    }
    return false;
}

void selectEntry(std::string_view dirPath, std::string_view name, const Settings& settings,
                 ResultList& results, unsigned char* readBuffer) {
    const std::string_view extension = extensionOf(name);
    if (!settings.includeSuffixes.empty() && !suffixMatches(extension, settings.includeSuffixes)) {
        return;
    }
    if (!settings.excludeSuffixes.empty() && suffixMatches(extension, settings.excludeSuffixes)) {
        return;
    }
    // One buffer for every file's path: no allocation per file.
    static std::string path;
    path.assign(dirPath);
    path += name;
    if (settings.includeExecutables) {
        // A file whose signature cannot be read might be an executable: it is
        // skipped, so it is told like a file that cannot be measured.
        int failure = FAILURE_NONE;
        if (!isPortableExecutable(path, &failure)) {
            reportUnmeasuredFile(path, failure);
            return;
        }
    }
    // A file that -PE cannot test goes on to be measured, which tells its
    // failure once.
    if (settings.excludeExecutables && isPortableExecutable(path)) return;
    ResultEntry& entry = appendResult(results, path);
    int failure = FAILURE_NONE;
    entry.density = calculateDensity(path, settings, readBuffer, &failure);
    reportUnmeasuredFile(path, failure);
    const double density = entry.density;
    if (limitInForce(settings.lowerLimit) && !(density < settings.lowerLimit)) {
        removeLastResult(results);
        return;
    }
    if (!settings.dataOnly && limitInForce(settings.printBelow) && density < settings.printBelow &&
        density >= 0.0) {
        printImmediateLine(density, path);
    }
}
