#include "walk/selection.h"

#include "density/density.h"
#include "density/signature.h"
#include "host/failure.h"
#include "host/text.h"
#include "report/problems.h"
#include "report/shown.h"
#include "report/stand_ins.h"

namespace {

bool limitInForce(double limit) { return limit > 0.0; }


}  // namespace

// A special file (FIFO, socket, device) is no file to measure; any other
// failure leaves a file of the tree unmeasured, which the run must tell.
void reportUnmeasuredFile(Problems& problems, std::string_view path, int failure) {
    if (failure != FAILURE_NONE && failure != FAILURE_NOT_REGULAR) {
        reportProblem(problems, path, failure);
    }
}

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

bool passesSuffixLists(std::string_view name, const Settings& settings) {
    const std::string_view extension = extensionOf(name);
    if (!settings.includeSuffixes.empty() && !suffixMatches(extension, settings.includeSuffixes)) {
        return false;
    }
    return settings.excludeSuffixes.empty() || !suffixMatches(extension, settings.excludeSuffixes);
}

bool signatureMatters(const Settings& settings) {
    return settings.includeExecutables || settings.excludeExecutables;
}

bool passesSignatureRules(const FileAt& file, const Settings& settings, Measurement& tested) {
    tested = readSignature(file);
    int& failure = tested.failure;
    const bool executable = tested.signature == Signature::EXECUTABLE;
    if (settings.includeExecutables && !executable) return false;
    // A file that -PE cannot test goes on to be measured, which tells its
    // failure once.
    if (!settings.includeExecutables && failure != FAILURE_OUT_OF_HANDLES) failure = FAILURE_NONE;
    return !(settings.excludeExecutables && executable);
}

bool testCandidate(const FileAt& file, const Settings& settings, bool& selected,
                   Measurement& measurement) {
    measurement = Measurement{};
    selected = !signatureMatters(settings) || passesSignatureRules(file, settings, measurement);
    return selected && measurement.failure != FAILURE_OUT_OF_HANDLES;
}

void measureTested(const FileAt& file, const MeasureOptions& measuring, unsigned char* readBuffer,
                   Measurement& measurement) {
    const Signature signature = measurement.signature;
    measurement = measureFile(file, measuring, readBuffer);
    measurement.signature = signature;
}

void measureCandidate(const FileAt& file, const Settings& settings,
                      const MeasureOptions& measuring, unsigned char* readBuffer, bool& selected,
                      Measurement& measurement) {
    if (testCandidate(file, settings, selected, measurement)) {
        measureTested(file, measuring, readBuffer, measurement);
    }
}

void recordResult(std::string_view path, const Measurement& measurement,
                  const Settings& settings, ResultList& results, Problems& problems) {
    const double density = textDensity(measurement, textOrder(settings));
    if (limitInForce(settings.lowerLimit) && !(density < settings.lowerLimit)) return;
    const ResultEntry& entry = appendResult(results, path, measurement);
    if (measurement.status == MeasureStatus::ERROR) attachLastProblem(problems, path, &entry);
    if (!settings.dataOnly && limitInForce(settings.printBelow) && density < settings.printBelow &&
        density >= 0.0) {
        // With --rank block the limit judges the lowest block, and the line
        // shows the file's own density, as the report's line does.
        showImmediateLine(textDensity(measurement, settings.mode), path);
    }
}
