// What changed between the earlier report of --reuse and this run: the
// files that are new, gone, changed, renamed, or turned random, told as
// change records (--json) or lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "report/reuse_cache.h"
#include "report/results.h"
#include "settings/settings.h"

enum class ChangeKind { NEW, GONE, CHANGED, TURNED_RANDOM, RENAMED };

// One change: `was` the earlier record (null for NEW), `now` this run's
// entry (null for GONE).
struct Change {
    ChangeKind kind = ChangeKind::NEW;
    const CachedFile* was = nullptr;
    const ResultEntry* now = nullptr;
};

std::string_view changeWord(ChangeKind kind);

// The changes between the files `cache` lists and those this run lists
// (`list`, sorted, with its -n, -a and limits as the report lists them), by
// path: a file listed now and not then is NEW, one listed then and not now
// GONE, unless a NEW and a GONE file are one file by their device, inode,
// size and modification time, which is RENAMED. A file listed in both is
// TURNED_RANDOM when its verdict or its class became random (unexplained),
// else CHANGED when its status, identity or densities differ. The changes of files listed now come
// in walk order ("seq"), then the gone ones in the earlier walk's order.
// A long sorted list is searched on up to `threads` threads.
std::vector<Change> findChanges(const ReuseCache& cache, const ResultList& list,
                                const Settings& settings, int threads = 1);

bool anyTurnedRandom(const std::vector<Change>& changes);

// change: path, seq, change, was, now (each {"path", "seq", "size",
// "status", "density", "verdict", "identity"} as the file records have them,
// or null).
void putChangeRecord(std::string& out, const Change& change, const Settings& settings);

// The line of a change, with its line end: "WORD | PATH", or bare
// "WORD|PATH" with -d; a rename shows "renamed | NEW (was OLD)".
void putChangeLine(std::string& out, const Change& change, const Settings& settings);
