#include "report/changes.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <new>
#include <tuple>
#include <unordered_set>

#include "report/json.h"
#include "report/on_threads.h"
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

// Whether the verdict or the class of a file went from not random to
// random: a compressed file whose bytes turned random keeps its random
// verdict, and only its class (compressed, now unexplained) tells it.
bool turnedRandom(const Measurement& was, const Measurement& now) {
    const bool verdictTurned =
        verdictOf(was) != Verdict::RANDOM && verdictOf(now) == Verdict::RANDOM;
    const bool classTurned =
        was.fileClass != FileClass::UNEXPLAINED && now.fileClass == FileClass::UNEXPLAINED;
    return verdictTurned || classTurned;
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

namespace {

// The changes of the files listed now, found among a stretch of the listed
// entries: those of files listed then too, and the new ones.
struct ChangesFound {
    std::vector<Change> present;
    std::vector<Change> added;
};

// The entry's change, if any, into `found`; marks its earlier record as
// listed now.
void findChange(const ReuseCache& cache, const ResultEntry& entry, std::vector<char>& stayed,
                ChangesFound& found) {
    const Measurement now = measurementOf(entry);
    const CachedFile* was = cachedFile(cache, entryPath(entry), now.seq);
    if (!was) {
        found.added.push_back({ChangeKind::NEW, nullptr, &entry});
        return;
    }
    // Two entries of one path (a list that names a file twice) may mark
    // the same record at once.
    std::atomic_ref<char>(stayed[was->index]).store(1, std::memory_order_relaxed);
    if (turnedRandom(was->measurement, now)) {
        found.present.push_back({ChangeKind::TURNED_RANDOM, was, &entry});
    } else if (!sameRecord(was->measurement, now)) {
        found.present.push_back({ChangeKind::CHANGED, was, &entry});
    }
}

// The entries from `first` to `last` (their places in the list) on a thread
// of their own.
struct ChangeSearch {
    const ReuseCache* cache = nullptr;
    const ResultList* list = nullptr;
    const Settings* settings = nullptr;
    std::vector<char>* stayed = nullptr;
    std::size_t first = 0;
    std::size_t last = 0;
    ChangesFound found;
    bool outOfMemory = false;
};

void searchChanges(void* state) {
    ChangeSearch& search = *static_cast<ChangeSearch*>(state);
    try {
        for (std::size_t i = search.first; i < search.last; ++i) {
            if (i + FETCH_AHEAD < search.last) fetchEntryAhead(entryAt(*search.list, i + FETCH_AHEAD));
            const ResultEntry& entry = *entryAt(*search.list, i);
            if (isListed(entry, *search.settings)) {
                findChange(*search.cache, entry, *search.stayed, search.found);
            }
        }
    } catch (const std::bad_alloc&) {
        search.outOfMemory = true;
    }
}

// Each a lookup costs a few misses in memory: a long list is searched on
// several threads, each this many entries at least.
constexpr std::size_t LEAST_ENTRIES_A_SEARCH = 8192;

ChangesFound changesOfListed(const ReuseCache& cache, const ResultList& list,
                             const Settings& settings, std::vector<char>& stayed, int threads) {
    const std::size_t count = entriesVisited(list, settings);
    const std::size_t searches =
        hasEntryIndex(list) ? std::clamp<std::size_t>(count / LEAST_ENTRIES_A_SEARCH, 1,
                                                       static_cast<std::size_t>(std::max(threads, 1)))
                            : 1;
    ChangesFound found;
    if (searches == 1) {
        visitListedEntries(list, settings,
                           [&](const ResultEntry& entry) { findChange(cache, entry, stayed, found); });
        return found;
    }
    std::vector<ChangeSearch> parts(searches);
    for (std::size_t i = 0; i < searches; ++i) {
        parts[i] = ChangeSearch{&cache, &list, &settings, &stayed, count / searches * i,
                                i + 1 == searches ? count : count / searches * (i + 1), {}, false};
    }
    runOnThreads(parts, searchChanges);
    for (ChangeSearch& part : parts) {
        if (part.outOfMemory) throw std::bad_alloc();
        found.present.insert(found.present.end(), part.found.present.begin(),
                             part.found.present.end());
        found.added.insert(found.added.end(), part.found.added.begin(), part.found.added.end());
    }
    return found;
}

}  // namespace

std::vector<Change> findChanges(const ReuseCache& cache, const ResultList& list,
                                const Settings& settings, int threads) {
    std::vector<char> stayed(cache.fileCount, 0);
    ChangesFound found = changesOfListed(cache, list, settings, stayed, threads);
    std::vector<Change>& present = found.present;
    std::vector<Change>& added = found.added;
    // The files gone, by what would find them again under another name.
    std::map<RenameKey, const CachedFile*> gone;
    std::vector<const CachedFile*> goneInOrder;
    // Found through the marks: a tree that lost no file costs no look at its
    // records.
    std::size_t index = 0;
    for (const std::vector<CachedFile>& part : cache.parts) {
        for (std::size_t i = 0; i < part.size(); ++i, ++index) {
            if (stayed[index]) continue;
            const CachedFile& file = part[i];
            goneInOrder.push_back(&file);
            if (file.measurement.hasIdentity) gone.emplace(renameKey(file.measurement), &file);
        }
    }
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
