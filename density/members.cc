/*
 * Turns the members of a zip directory into measurements, by counting the byte values of each
 * member's stored bytes and passing the counts to a measuring callback. For a plain directory,
 * planMembers picks the members whose counts come from the file's spans, and measureMembers then
 * takes those counts by position and reads other members one at a time. measureMembers needs the
 * directory the plan was made from, because the plan holds indexes into it. Encrypted members skip
 * the plan and are read on their own. Reads share the caller's one buffer, so its content lasts
 * only until the next read.
 */
#include "density/members.h"

#include <algorithm>
#include <cstring>

#include "density/histogram.h"
#include "density/open_file_bytes.h"

namespace {

using Counts = std::array<std::uint64_t, 256>;

// An empty member never reaches the measure callback, so no density is taken over a length of
// zero. The signature is set in either case, and a head of fewer than two bytes gives OTHER.
Measurement measureOfCounts(const Counts& counts, const ZipMember& member, bool withVerdict,
                            MeasureCounts measure, ClassifyMember classify, const MemberBytes& bytes) {
    Measurement measurement;
    const std::uint64_t length = member.storedInFile;
    if (length == 0) {
        measurement.status = MeasureStatus::EMPTY;
    } else {
        double doubles[256];
        for (int value = 0; value < 256; ++value) doubles[value] = static_cast<double>(counts[value]);
        measurement = measure(doubles, static_cast<double>(length), withVerdict);
        measurement.size = length;
        // The classifier is optional and runs only on a measurement that succeeded, after the size
        // has been filled in.
        if (classify && measurement.status == MeasureStatus::OK) classify(member, doubles, bytes, measurement);
    }
    measurement.signature = member.headLength == 2 && member.head[0] == 'M' && member.head[1] == 'Z'
                                ? Signature::EXECUTABLE
                                : Signature::OTHER;
    return measurement;
}

// The counts of one member's bytes, read on their own; false when a read
// failed or the file ended first.
bool countAlone(FileHandle file, const ZipMember& member, unsigned char* buffer,
                std::size_t bufferSize, Counts& counts) {
    counts.fill(0);
    for (std::uint64_t at = 0; at < member.storedInFile;) {
        // With a buffer of 65536 bytes, a member of 150000 is asked for in pieces of 65536, 65536
        // and 18928. A short read only moves the offset by what arrived, and the next turn asks
        // for the rest.
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(member.storedInFile - at, bufferSize));
        const std::size_t delivered = readAt(file, member.dataOffset + at, buffer, wanted);
        if (delivered == 0) return false;
        for (std::size_t i = 0; i < delivered; ++i) ++counts[buffer[i]];
        at += delivered;
    }
    return true;
}

}  // namespace

Container containerOfMember(const MemberBytes& bytes, const ZipMember& member) {
    // A KiB read again (any further bytes by position within the budget,
    // as for a file), so that archives of many small dense members (an
    // apk's stored images) cost little more than reading them once.
    const auto wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>({member.storedInFile, bytes.bufferSize, MEMBER_CONTAINER_HEAD}));
    const std::size_t head = readAt(bytes.file, member.dataOffset, bytes.buffer, wanted);
    const OpenFileBytes stored{bytes.file, member.dataOffset, member.storedInFile, bytes.buffer, head};
    ContainerBytes given;
    given.source = sourceOf(stored);
    given.head = bytes.buffer;
    // The length is what the read delivered, which may be less than was wanted; the budget still
    // follows the member's full stored size.
    given.headLength = head;
    given.budget = containerBudgetFor(member.storedInFile);
    return recognizeContainer(given);
}

// ranges and inSpans grow together, so entry i of both describes the same member. Directories take
// no place in either.
MemberPlan planMembers(const ZipDirectory& directory) {
    MemberPlan plan;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < directory.members.size(); ++i) {
        if (!directory.members[i].isDirectory) order.push_back(i);
    }
    if (order.size() > MOST_MEMBERS_IN_SPANS) {
        // Overlapping members first (they cannot be read alone), then the
        // largest: those read alone are the smallest.
        const auto first = [&](std::size_t a, std::size_t b) {
            const ZipMember& x = directory.members[a];
            const ZipMember& y = directory.members[b];
            if (x.overlaps != y.overlaps) return x.overlaps;
            if (x.storedInFile != y.storedInFile) return x.storedInFile > y.storedInFile;
            // The index breaks ties, so the order is total and equal members are always cut the
            // same way. With room for two and sizes 10, 30, 20, the members 1 and 2 stay.
            return a < b;
        };
        std::make_heap(order.begin(), order.end(), first);
        std::sort_heap(order.begin(), order.end(), first);
        order.resize(MOST_MEMBERS_IN_SPANS);
        // Back to ascending indexes, so that the ranges follow the directory's order again.
        std::make_heap(order.begin(), order.end());
        std::sort_heap(order.begin(), order.end());
    }
    for (const std::size_t index : order) {
        const ZipMember& member = directory.members[index];
        plan.ranges.push_back({std::string(), member.dataOffset, member.storedInFile});
        plan.inSpans.push_back(index);
    }
    return plan;
}

FileMembers measureMembers(ZipDirectory&& directory, const MemberPlan& plan,
                           const SpanCounts& spans, FileHandle file, unsigned char* readBuffer,
                           std::size_t bufferSize, bool withVerdict, MeasureCounts measure,
                           ClassifyMember classify) {
    const MemberBytes bytes{file, readBuffer, bufferSize};
    FileMembers measured;
    measured.problem = std::move(directory.problem);
    // One set of counts per planned range, in the plan's order; spanOf maps a directory index to
    // its place there, with -1 for a member outside the plan.
    const std::unique_ptr<Counts[]> sums = countsOfFileRanges(spans, plan.ranges);
    std::vector<std::ptrdiff_t> spanOf(directory.members.size(), -1);
    for (std::size_t i = 0; i < plan.inSpans.size(); ++i) {
        spanOf[plan.inSpans[i]] = static_cast<std::ptrdiff_t>(i);
    }
    std::size_t leftOut = 0;
    Counts alone;
    for (std::size_t index = 0; index < directory.members.size(); ++index) {
        ZipMember& member = directory.members[index];
        if (member.isDirectory) continue;
        const Counts* counts = nullptr;
        if (spanOf[index] >= 0) {
            // An overlapping member outside the plan is not read alone, and a failed read leaves
            // its partial counts unused: in both cases counts stays null and the member is left
            // out.
            counts = &sums[static_cast<std::size_t>(spanOf[index])];
        } else if (!member.overlaps && countAlone(file, member, readBuffer, bufferSize, alone)) {
            counts = &alone;
        }
        if (!counts) {
            if (leftOut++ == 0) measured.firstLeftOut = member.name;
            continue;
        }
        // Measured before the member is moved into the result, since the classifier still needs
        // it.
        Measurement measurement = measureOfCounts(*counts, member, withVerdict, measure, classify, bytes);
        measured.members.push_back({std::move(member), measurement});
    }
    if (leftOut > 0) {
        if (!measured.problem.empty()) measured.problem += "; ";
        // Appended to a problem the directory already had: "x" with three members left out becomes
        // "x; 3 members not measured".
        measured.problem += std::to_string(leftOut) + " members not measured";
    }
    measured.stoppedEarly = leftOut > 0 || directory.cut;
    // A member left out above keeps its place as the first; the directory's first unread name
    // serves only when there was none.
    if (leftOut == 0 && directory.cut) measured.firstLeftOut = std::move(directory.firstUnread);
    return measured;
}

FileMembers measureEncryptedMembers(ZipDirectory&& directory, FileHandle file,
                                    unsigned char* readBuffer, std::size_t bufferSize,
                                    bool withVerdict, MeasureCounts measure, ClassifyMember classify) {
    const MemberBytes bytes{file, readBuffer, bufferSize};
    FileMembers facts;
    facts.problem = std::move(directory.problem);
    Counts alone;
    for (ZipMember& member : directory.members) {
        if (member.isDirectory) continue;
        // The member has been moved from here on, so the code below goes through kept. Members
        // that are not measured stay in the list with a value-initialized measurement.
        MeasuredMember& kept = facts.members.emplace_back(MeasuredMember{std::move(member), {}});
        // The bytes of overlapping entries are not read again.
        kept.measured = kept.member.encrypted && !kept.member.overlaps &&
                        countAlone(file, kept.member, readBuffer, bufferSize, alone);
        if (kept.measured) {
            kept.measurement = measureOfCounts(alone, kept.member, withVerdict, measure, classify, bytes);
        }
    }
    return facts;
}

// The caller owns the returned object and hands it back to releaseMembers, once.
const FileMembers* keepMembers(FileMembers&& members) {
    return new FileMembers(std::move(members));
}

void releaseMembers(const FileMembers* members) { delete members; }
