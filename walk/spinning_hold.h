// A hold of a lock that many threads take for a moment each, one listing or
// one directory at a time: a thread that finds it taken tries again for a
// while before it sleeps, since going to sleep and being woken cost a system
// call each, many times the moment the lock is held, and a lock that puts its
// waiters to sleep makes every later holder wake one (the threads then take
// turns at the system's scheduler rather than at the lock).
#pragma once

#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// Tries before the hold sleeps: a few microseconds.
constexpr int SPINNING_TRIES = 256;

// Lets the other hardware thread of the core run while this one waits.
inline void relaxWhileSpinning() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

inline void lockSpinning(std::mutex& lock) {
    for (int tries = 0; tries < SPINNING_TRIES; ++tries) {
        if (lock.try_lock()) return;
        relaxWhileSpinning();
    }
    lock.lock();
}

struct SpinningHold {
    std::mutex& lock;
    explicit SpinningHold(std::mutex& held) : lock(held) { lockSpinning(lock); }
    ~SpinningHold() { lock.unlock(); }
    SpinningHold(const SpinningHold&) = delete;
    SpinningHold& operator=(const SpinningHold&) = delete;
};
