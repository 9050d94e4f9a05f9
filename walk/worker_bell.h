// The bell the walk's workers sleep on: a worker with nothing to do sleeps
// until it rings, and whoever makes work for them rings it (the walk as it
// publishes files, the listings as they are queued or make room for more).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "walk/atomic_wait.h"

struct WorkerBell {
    std::atomic<std::uint32_t> rings{0};
    std::atomic<int> sleepers{0};
};

inline void ring(WorkerBell& bell, bool everyone) {
    bell.rings.fetch_add(1);
    if (everyone) {
        wakeAll(bell.rings);
    } else {
        wakeOne(bell.rings);
    }
}

// Wakes every sleeper, if any: a worker counts itself asleep before its last
// look for work, so one that is not counted yet finds the work just made.
inline void wakeSleepers(WorkerBell& bell) {
    if (bell.sleepers.load() > 0) ring(bell, true);
}

// Wakes as many sleepers as there are pieces of work just made, at most: a
// piece wakes the one who takes it, not every sleeper, which would find
// nothing to do and sleep again. Each one woken rings for the next while work
// waits (see the workers' loop), so none is left waiting for a sleeper.
inline void wakeSleepersFor(WorkerBell& bell, std::size_t pieces) {
    const int sleeping = bell.sleepers.load();
    if (sleeping <= 0 || pieces == 0) return;
    if (pieces >= static_cast<std::size_t>(sleeping)) {
        ring(bell, true);
        return;
    }
    for (std::size_t woken = 0; woken < pieces; ++woken) ring(bell, false);
}
