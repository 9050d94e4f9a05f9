#include "walk/candidate.h"

#include <string>

#include "host/failure.h"
#include "walk/selection.h"

bool testCandidate(const FileAt& file, const Settings& settings, bool& selected,
                   Measurement& measurement) {
    measurement = Measurement{};
    selected = !signatureMatters(settings) || passesSignatureRules(file, settings, measurement);
    return selected && measurement.failure != FAILURE_OUT_OF_HANDLES;
}

void measureTested(const FileAt& file, const MeasureOptions& measuring, unsigned char* readBuffer,
                   Measurement& measurement, UnpackOutcome& unpacked) {
    const Signature signature = measurement.signature;
    measurement = measureFile(file, measuring, readBuffer);
    measurement.signature = signature;
    unpacked = UnpackOutcome{};
    // An archive is read a second time, through the archive reader: its own
    // figures are those of its packed bytes, as without --unpack.
    if (measuring.unpack && measurement.status == MeasureStatus::OK) {
        unpacked = unpackFile(file, *measuring.unpack, measuring.withVerdict);
    }
}

void measureCandidate(const FileAt& file, const Settings& settings,
                      const MeasureOptions& measuring, unsigned char* readBuffer, bool& selected,
                      Measurement& measurement, UnpackOutcome& unpacked) {
    unpacked = UnpackOutcome{};
    if (testCandidate(file, settings, selected, measurement)) {
        measureTested(file, measuring, readBuffer, measurement, unpacked);
    }
}

namespace {

MeasureStatus statusOf(MemberStatus status) {
    switch (status) {
        case MemberStatus::OK: return MeasureStatus::OK;
        case MemberStatus::EMPTY: return MeasureStatus::EMPTY;
        case MemberStatus::ERROR: return MeasureStatus::ERROR;
        case MemberStatus::LIMIT: return MeasureStatus::LIMIT;
        case MemberStatus::ENCRYPTED: return MeasureStatus::ENCRYPTED;
    }
    return MeasureStatus::ERROR;
}

// The signature rules on a member's first bytes: a member whose bytes were
// not read is no executable.
bool passesMemberSignature(const Measurement& measurement, const Settings& settings) {
    const bool executable = measurement.signature == Signature::EXECUTABLE;
    if (settings.includeExecutables && !executable) return false;
    if (settings.excludeExecutables && executable) return false;
    return true;
}

std::string memberText(std::string_view path, const std::vector<std::string>& chain) {
    std::string text(path);
    for (const std::string& name : chain) {
        text += MEMBER_SEPARATOR;
        text += name;
    }
    return text;
}

std::string_view lastPart(std::string_view name) {
    const std::size_t slash = name.find_last_of('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// What the records tell of a member besides its figures.
std::string memberProblem(const UnpackedMember& member) {
    if (member.status == MemberStatus::LIMIT) {
        return std::string("not unpacked: the budget of ") + limitText(member.limit) + " ran out";
    }
    if (member.status == MemberStatus::ENCRYPTED) return "encrypted";
    return member.problem;
}

}  // namespace

void reportMembers(Reporter& reporter, const Settings& settings, std::string_view path,
                   const UnpackOutcome& unpacked) {
    for (const UnpackedMember& member : unpacked.members) {
        // An archive whose listing broke off is told under its own name.
        if (member.listingFailed) {
            reportProblemText(*reporter.problems, memberText(path, member.chain),
                              (member.status == MemberStatus::ENCRYPTED
                                   ? "the archive is encrypted: "
                                   : "the archive could not be read to its end: ") +
                                  member.problem);
            continue;
        }
        if (!passesSuffixLists(lastPart(member.chain.back()), settings)) continue;
        Measurement measurement = member.measurement;
        measurement.status = statusOf(member.status);
        if (!passesMemberSignature(measurement, settings)) continue;
        if (!settings.includeExecutables && !settings.excludeExecutables) {
            measurement.signature = Signature::NOT_READ;
        }
        const std::string text = memberText(path, member.chain);
        if (reporter.results->keepsDetails) {
            measurement.member = keepMemberName(MemberName{
                .outerLength = path.size(), .chain = member.chain, .problem = memberProblem(member)});
        }
        reportMember(reporter, text, measurement);
    }
}
