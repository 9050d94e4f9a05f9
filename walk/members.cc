#include "walk/members.h"

#include <map>
#include <string>
#include <vector>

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

// The place in `map` of each member the archive reader listed at the top
// of a zip (the n-th of a name to the n-th of that name), -1 where none;
// `matched` tells which map members found theirs.
std::vector<std::ptrdiff_t> matchToMap(const UnpackOutcome& unpacked, const FileMembers* map,
                                       std::vector<bool>& matched) {
    std::vector<std::ptrdiff_t> places(unpacked.members.size(), -1);
    if (!map) return places;
    matched.assign(map->members.size(), false);
    std::multimap<std::string_view, std::size_t> byName;
    for (std::size_t i = 0; i < map->members.size(); ++i) byName.emplace(map->members[i].member.name, i);
    for (std::size_t i = 0; i < unpacked.members.size(); ++i) {
        const UnpackedMember& member = unpacked.members[i];
        if (member.listingFailed || member.chain.size() != 1) continue;
        const auto found = byName.find(member.chain.front());
        if (found == byName.end()) continue;
        places[i] = static_cast<std::ptrdiff_t>(found->second);
        matched[found->second] = true;
        byName.erase(found);
    }
    return places;
}

// The facts of a zip member that the map read from its headers.
void takeMapFacts(const ZipMember& zip, MemberName& name) {
    name.hasOffset = true;
    name.offset = zip.dataOffset;
    name.method = zip.method;
    name.encrypted = name.encrypted || zip.encrypted;
    name.hasUnpackedSize = true;
    name.unpackedSize = zip.unpackedSize;
}

// The members of an archive unpacked (--unpack), in their order: each judged
// by the rules on its own name and bytes, named by its chain of names. An
// archive among them whose listing broke off is told as a problem under its
// own name. A zip's members take the facts of its member map (`map`, where
// it was read), and one the archive reader could not unpack for its
// encryption the figures of its raw bytes there.
void reportUnpacked(Reporter& reporter, const Settings& settings, std::string_view outer,
                    const UnpackOutcome& unpacked, const std::vector<std::ptrdiff_t>& inMap,
                    const FileMembers* map, std::uint64_t seq) {
    std::string path;
    for (std::size_t i = 0; i < unpacked.members.size(); ++i) {
        const UnpackedMember& member = unpacked.members[i];
        if (member.listingFailed) {
            reportProblemText(*reporter.problems, shownChain(outer, member.chain),
                              (member.status == MemberStatus::ENCRYPTED
                                   ? "the archive is encrypted: "
                                   : "the archive could not be read to its end: ") +
                                  member.problem);
            continue;
        }
        Measurement measurement = member.measurement;
        MemberName name;
        name.chain = member.chain;
        name.encrypted = member.status == MemberStatus::ENCRYPTED;
        name.hasOffset = member.hasOffset;
        name.offset = member.offset;
        if (inMap[i] >= 0) {
            const MeasuredMember& zip = map->members[static_cast<std::size_t>(inMap[i])];
            takeMapFacts(zip.member, name);
            if (member.status == MemberStatus::ENCRYPTED && zip.measured &&
                zip.measurement.status == MeasureStatus::OK) {
                measurement = zip.measurement;
                name.rawFigures = true;
            }
        }
        if (!memberPassesRules(member.chain.back(), measurement.signature, settings)) continue;
        measurement.status = statusOf(member.status);
        if (member.status == MemberStatus::LIMIT) measurement.failure = static_cast<int>(member.limit);
        path = memberPath(outer, name);
        reportFile(reporter, MeasuredFile{.path = path,
                                          .measurement = measurement,
                                          .selected = true,
                                          .progressShown = false,
                                          .walked = true,
                                          .member = true,
                                          .seq = seq});
    }
}

// A member map that stopped early ends its members with one record of the
// member-count limit, as an archive unpacked does, named by the first member
// left out (where its name is known), so that the report shows members are
// missing.
void reportMembersLeftOut(Reporter& reporter, const Settings& settings, const MeasuredFile& file,
                          const FileMembers& members) {
    Measurement measurement;
    if (!memberPassesRules(members.firstLeftOut, measurement.signature, settings)) return;
    measurement.status = MeasureStatus::LIMIT;
    measurement.failure = static_cast<int>(UnpackLimit::MEMBERS);
    MemberName name;
    name.chain.push_back(members.firstLeftOut);
    reportFile(reporter, MeasuredFile{.path = memberPath(outerPathOf(file.path), name),
                                      .measurement = measurement,
                                      .selected = true,
                                      .progressShown = false,
                                      .walked = true,
                                      .member = true,
                                      .seq = file.seq});
}

}  // namespace

void reportWithMembers(Reporter& reporter, const Settings& settings, const MeasuredFile& file) {
    const MembersHeld held{file.measurement.members, file.measurement.unpacked};
    reportFile(reporter, file);
    // Where the archive reader listed a zip, its members are its records,
    // each once with the map's facts; the map lists only those it missed.
    std::vector<bool> unpackedToo;
    if (held.unpacked) {
        const std::vector<std::ptrdiff_t> inMap = matchToMap(*held.unpacked, held.members, unpackedToo);
        reportUnpacked(reporter, settings, outerPathOf(file.path), *held.unpacked, inMap,
                       held.members, file.seq);
    }
    if (!held.members) return;
    std::string path;
    for (std::size_t i = 0; i < held.members->members.size(); ++i) {
        if (i < unpackedToo.size() && unpackedToo[i]) continue;
        const MeasuredMember& measured = held.members->members[i];
        if (!measured.measured) continue;  // its facts were wanted only beside the unpacked ones
        const ZipMember& zip = measured.member;
        if (!memberPassesRules(zip.name, measured.measurement.signature, settings)) continue;
        MemberName name;
        name.chain.push_back(zip.name);
        takeMapFacts(zip, name);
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
    if (!held.unpacked && held.members->stoppedEarly) reportMembersLeftOut(reporter, settings, file, *held.members);
}
