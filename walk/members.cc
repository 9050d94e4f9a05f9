#include "walk/members.h"

#include <string>

#include "density/members.h"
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
    ~MembersHeld() { releaseMembers(members); }
};

}  // namespace

void reportWithMembers(Reporter& reporter, const Settings& settings, const MeasuredFile& file) {
    const MembersHeld held{file.measurement.members};
    reportFile(reporter, file);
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
