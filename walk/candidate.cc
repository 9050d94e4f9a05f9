#include "walk/candidate.h"

#include "host/failure.h"
#include "walk/selection.h"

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
