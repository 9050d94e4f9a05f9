#include "walk/members.h"

#include <string>

#include "density/members.h"
#include "density/unpack.h"
#include "report/problems.h"
#include "settings/member_name.h"
#include "walk/selection.h"

bool memberPassesRules(std::string_view name, Signature signature, const Settings& settings) {
    const std::size_t slash = name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (!passesSuffixLists(last, settings)) return false;
    const bool executable = signature == Signature::EXECUTABLE;
    if (settings.includeExecutables && !executable) return false;
    return !(settings.excludeExecutables && executable);
}

namespace {

// Given back however the showing ends: a record that finds no memory
// leaves the rest unshown.
struct MembersHeld {
    const FileMembers* members;
    const UnpackOutcome* unpacked;
    ~MembersHeld() {
        releaseMembers(members);
        releaseUnpacked(unpacked);
    }
};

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

// "outer!/inner" for a line on the standard error.
std::string shownChain(std::string_view outer, const std::vector<std::string>& chain) {
    std::string text(outer);
    for (const std::string& name : chain) {
        text += MEMBER_SEPARATOR;
        text += name;
    }
    return text;
}

// The members of an archive unpacked (--unpack), in their order: each judged
// by the rules on its own name and bytes, named by its chain of names. An
// archive among them whose listing broke off is told as a problem under its
// own name.
void reportUnpacked(Reporter& reporter, const Settings& settings, std::string_view outer,
                    const UnpackOutcome& unpacked) {
    std::string path;
    for (const UnpackedMember& member : unpacked.members) {
        if (member.listingFailed) {
            reportProblemText(*reporter.problems, shownChain(outer, member.chain),
                              (member.status == MemberStatus::ENCRYPTED
                                   ? "the archive is encrypted: "
                                   : "the archive could not be read to its end: ") +
                                  member.problem);
            continue;
        }
        if (!memberPassesRules(member.chain.back(), member.measurement.signature, settings)) continue;
        Measurement measurement = member.measurement;
        measurement.status = statusOf(member.status);
        if (member.status == MemberStatus::LIMIT) measurement.failure = static_cast<int>(member.limit);
        MemberName name;
        name.chain = member.chain;
        name.encrypted = member.status == MemberStatus::ENCRYPTED;
        path = memberPath(outer, name);
        reportFile(reporter, MeasuredFile{.path = path,
                                          .measurement = measurement,
                                          .selected = true,
                                          .progressShown = false,
                                          .walked = true,
                                          .member = true});
    }
}

}  // namespace

void reportWithMembers(Reporter& reporter, const Settings& settings, const MeasuredFile& file) {
    const MembersHeld held{file.measurement.members, file.measurement.unpacked};
    reportFile(reporter, file);
    if (held.unpacked) reportUnpacked(reporter, settings, outerPathOf(file.path), *held.unpacked);
    if (!held.members) return;
    std::string path;
    for (const MeasuredMember& measured : held.members->members) {
        const ZipMember& zip = measured.member;
        if (!memberPassesRules(zip.name, measured.measurement.signature, settings)) continue;
        MemberName name;
        name.chain.push_back(zip.name);
        name.hasOffset = true;
        name.offset = zip.dataOffset;
        name.method = zip.method;
        name.encrypted = zip.encrypted;
        name.hasUnpackedSize = true;
        name.unpackedSize = zip.unpackedSize;
        // At its archive's place in the walk, after it.
        path = memberPath(outerPathOf(file.path), name);
        reportFile(reporter, MeasuredFile{.path = path,
                                          .measurement = measured.measurement,
                                          .selected = true,
                                          .progressShown = false,
                                          .walked = true,
                                          .member = true,
                                          .seq = file.seq});
    }
}
