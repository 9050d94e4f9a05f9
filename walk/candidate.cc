#include "walk/candidate.h"

#include <utility>

#include "density/members.h"
#include "density/unpack.h"
#include "host/failure.h"
#include "report/reuse_cache.h"
#include "walk/selection.h"

bool testCandidate(const FileAt& file, const Settings& settings, bool& selected,
                   Measurement& measurement) {
    measurement = Measurement{};
    // With --members the walk hands on the files its suffix rules leave
    // out too: their members are judged by their own names.
    if (listsMembers(settings) && !passesSuffixLists(file.name, settings)) {
        selected = false;
        return true;
    }
    selected = !signatureMatters(settings) || passesSignatureRules(file, settings, measurement);
    if (!selected) return listsMembers(settings) && measurement.failure == FAILURE_NONE;
    return measurement.failure != FAILURE_OUT_OF_HANDLES;
}

namespace {

// A file read while it changed gives figures of no one state of it: it is
// read again, a few times at most; the last reading stands, with the
// identity taken at its open, so that a later --reuse reads it again.
constexpr int MOST_READINGS = 3;

}  // namespace

bool takeUnchanged(const FileAt& file, const MeasureOptions& measuring, bool& selected,
                   Measurement& measurement) {
    if (!measuring.reuse || !takeFromCache(*measuring.reuse, file, measurement)) return false;
    selected = true;
    return true;
}

void measureTested(const FileAt& file, const MeasureOptions& measuring, unsigned char* readBuffer,
                   Measurement& measurement, bool selected) {
    const Signature signature = measurement.signature;
    // Left out by its own rules (--members), it is read only for its
    // members, and a failure to read it is no problem of the run, unless it
    // is to be measured again.
    MeasureOptions membersOnly = measuring;
    membersOnly.membersOnly = true;
    const MeasureOptions& options = selected ? measuring : membersOnly;
    for (int reading = 1;; ++reading) {
        measurement = measureFile(file, options, readBuffer);
        if (!measuring.reuse || reading == MOST_READINGS ||
            measurement.status != MeasureStatus::OK || stillTheSame(file, measurement)) {
            break;
        }
        releaseMembers(measurement.members);  // of no one state of the file
    }
    if (!selected && !leftUndone(measurement.failure)) measurement.failure = FAILURE_NONE;
    measurement.signature = signature;
    // With --unpack an archive is read a second time, through the archive
    // reader; its own figures are those of its packed bytes, as without.
    if (measuring.unpack && !leftUndone(measurement.failure) &&
        (!selected || measurement.status == MeasureStatus::OK)) {
        UnpackOutcome unpacked =
            unpackFile(file, *measuring.unpack, measuring.withVerdict, measuring.withClass);
        // An open that found no descriptor free is done again, with the
        // file, on the walking thread.
        if (leftUndone(unpacked.failure)) {
            measurement.failure = unpacked.failure;
            return;
        }
        if (unpacked.members.empty()) return;
        // A zip's members take their places from its member map, read here
        // where --members did not read it already.
        if (unpacked.zip && !measurement.members) {
            measurement.members = readMemberFacts(file, measuring, readBuffer);
        }
        measurement.unpacked = keepUnpacked(std::move(unpacked));
    }
}

void measureCandidate(const FileAt& file, const Settings& settings,
                      const MeasureOptions& measuring, unsigned char* readBuffer, bool& selected,
                      Measurement& measurement) {
    if (takeUnchanged(file, measuring, selected, measurement)) return;
    if (testCandidate(file, settings, selected, measurement)) {
        measureTested(file, measuring, readBuffer, measurement, selected);
    }
}
