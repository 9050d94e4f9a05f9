#include "report/changes.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_set>

#include "report/json.h"
#include "report/printable.h"

namespace {

// What finds a renamed file again: a rename keeps the file's device, inode,
// size and modification time (its change time moves). An inode the system
// gave a new file after the old one went would need the same size and
// modification time too.
using RenameKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t>;

RenameKey renameKey(const Measurement& measurement) {
    return {measurement.device, measurement.inode, measurement.size, measurement.modifiedNs};
}

bool sameRecord(const Measurement& was, const Measurement& now) {
    const bool sameIdentity = was.hasIdentity == now.hasIdentity && was.device == now.device &&
                              was.inode == now.inode && was.modifiedNs == now.modifiedNs &&
                              was.changedNs == now.changedNs;
    return was.status == now.status && was.size == now.size && sameIdentity &&
           (was.status != MeasureStatus::OK || (was.abs == now.abs && was.chi == now.chi));
}

std::uint64_t seqOf(const Change& change) {
    return change.now ? measurementOf(*change.now).seq : change.was->measurement.seq;
}

}  // namespace

std::string_view changeWord(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::NEW: return "new";
        case ChangeKind::GONE: return "gone";
        case ChangeKind::CHANGED: return "changed";
        case ChangeKind::TURNED_RANDOM: return "turned-random";
        case ChangeKind::RENAMED: return "renamed";
    }
    return "changed";
}

std::vector<Change> findChanges(const ReuseCache& cache, const ResultList& list,
                                const Settings& settings) {
    std::vector<Change> present;
    std::vector<Change> added;
    std::vector<char> stayed(cache.fileCount, 0);
    visitListedEntries(list, settings, [&](const ResultEntry& entry) {
        const Measurement now = measurementOf(entry);
        const CachedFile* was = cachedFile(cache, entryPath(entry), now.seq);
        if (!was) {
            added.push_back({ChangeKind::NEW, nullptr, &entry});
            return;
        }
        stayed[was->index] = 1;
        if (verdictOf(was->measurement) != Verdict::RANDOM && verdictOf(now) == Verdict::RANDOM) {
            present.push_back({ChangeKind::TURNED_RANDOM, was, &entry});
        } else if (!sameRecord(was->measurement, now)) {
            present.push_back({ChangeKind::CHANGED, was, &entry});
        }
    });
    // The files gone, by what would find them again under another name.
    std::map<RenameKey, const CachedFile*> gone;
    std::vector<const CachedFile*> goneInOrder;
    visitCachedFiles(cache, [&](const CachedFile& file) {
        if (stayed[file.index]) return;
        goneInOrder.push_back(&file);
        if (file.measurement.hasIdentity) gone.emplace(renameKey(file.measurement), &file);
    });
    std::unordered_set<const CachedFile*> renamed;
    for (Change& change : added) {
        const Measurement now = measurementOf(*change.now);
        if (!now.hasIdentity) continue;
        const auto found = gone.find(renameKey(now));
        if (found == gone.end() || renamed.count(found->second)) continue;
        change.kind = ChangeKind::RENAMED;
        change.was = found->second;
        renamed.insert(found->second);
    }
    present.insert(present.end(), added.begin(), added.end());
    std::stable_sort(present.begin(), present.end(),
                     [](const Change& a, const Change& b) { return seqOf(a) < seqOf(b); });
    for (const CachedFile* file : goneInOrder) {
        if (!renamed.count(file)) present.push_back({ChangeKind::GONE, file, nullptr});
    }
    return present;
}

bool anyTurnedRandom(const std::vector<Change>& changes) {
    return std::any_of(changes.begin(), changes.end(), [](const Change& change) {
        return change.kind == ChangeKind::TURNED_RANDOM;
    });
}

namespace {

void putState(JsonLine& line, std::string_view key, std::string_view path,
              const Measurement& measurement, const Settings& settings) {
    putKey(line, key);
    line.out += '{';
    line.firstField = true;
    putPath(line, "path", path);
    if (measurement.seq == NO_SEQ) {
        putNull(line, "seq");
    } else {
        putInteger(line, "seq", measurement.seq);
    }
    if (measurement.status == MeasureStatus::ERROR) {
        putNull(line, "size");
    } else {
        putInteger(line, "size", measurement.size);
    }
    putString(line, "status", statusWord(measurement.status));
    if (measurement.status == MeasureStatus::OK) {
        putNumber(line, "density", densityIn(measurement, settings.mode));
    } else {
        putNull(line, "density");
    }
    if (const std::string_view verdict = verdictWord(verdictOf(measurement)); !verdict.empty()) {
        putString(line, "verdict", verdict);
    } else {
        putNull(line, "verdict");
    }
    putKey(line, "identity");
    if (measurement.hasIdentity) {
        line.out += "{\"device\":" + std::to_string(measurement.device) +
                    ",\"inode\":" + std::to_string(measurement.inode) +
                    ",\"size\":" + std::to_string(measurement.size) +
                    ",\"mtime_ns\":" + std::to_string(measurement.modifiedNs) +
                    ",\"ctime_ns\":" + std::to_string(measurement.changedNs) + "}";
    } else {
        line.out += "null";
    }
    line.out += '}';
    line.firstField = false;
}

}  // namespace

void putChangeRecord(std::string& out, const Change& change, const Settings& settings) {
    JsonLine line{out};
    openRecord(line, "change");
    const Measurement now = change.now ? measurementOf(*change.now) : Measurement{};
    const std::string_view nowPath = change.now ? entryPath(*change.now) : std::string_view{};
    putPath(line, "path", change.now ? nowPath : std::string_view(change.was->path));
    const std::uint64_t seq = seqOf(change);
    if (seq == NO_SEQ) {
        putNull(line, "seq");
    } else {
        putInteger(line, "seq", seq);
    }
    putString(line, "change", changeWord(change.kind));
    if (change.was) {
        putState(line, "was", change.was->path, change.was->measurement, settings);
    } else {
        putNull(line, "was");
    }
    if (change.now) {
        putState(line, "now", nowPath, now, settings);
    } else {
        putNull(line, "now");
    }
    closeRecord(line);
}

void putChangeLine(std::string& out, const Change& change, const Settings& settings) {
    out += changeWord(change.kind);
    out += settings.dataOnly ? "|" : " | ";
    out += printablePath(change.now ? entryPath(*change.now) : std::string_view(change.was->path));
    if (change.kind == ChangeKind::RENAMED) {
        out += " (was ";
        out += printablePath(change.was->path);
        out += ')';
    }
    out += "\r\n";
}
