// Waiting for an atomic value to change, and waking those who wait. Every
// wait and notify on an atomic goes through these, never std::atomic's own.
//
// std::atomic's own wait and notify serve where the C++ library builds them
// on the system's futex (Linux). libstdc++ 12 without one (mingw-w64, the
// Windows build) can lose a wake-up when several threads wait at once (GCC
// bug 106183: the parallel walk hung under Wine), so there every wait goes
// through one mutex and one condition variable, and every wake-up wakes all.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_HAVE_LINUX_FUTEX)
#define VARNOCK_WAIT_ON_CONDITION 1
#endif

#ifdef VARNOCK_WAIT_ON_CONDITION

struct AtomicWaiters {
    std::mutex lock;
    std::condition_variable changed;
};

// Never destroyed: a worker may still wait while static objects go.
inline AtomicWaiters& atomicWaiters() {
    static AtomicWaiters& waiters = *new AtomicWaiters;
    return waiters;
}

// Returns once `value` no longer holds `old`.
template <typename T>
void waitWhileEqual(const std::atomic<T>& value, T old,
                    std::memory_order order = std::memory_order_seq_cst) {
    if (value.load(order) != old) return;
    AtomicWaiters& waiters = atomicWaiters();
    std::unique_lock<std::mutex> hold(waiters.lock);
    while (value.load(order) == old) waiters.changed.wait(hold);
}

// Wakes the threads that wait for `value` (the change is stored before):
// taking the lock once orders the change before any waiter's next look.
template <typename T>
void wakeAll(std::atomic<T>&) {
    AtomicWaiters& waiters = atomicWaiters();
    { std::lock_guard<std::mutex> hold(waiters.lock); }
    waiters.changed.notify_all();
}

template <typename T>
void wakeOne(std::atomic<T>& value) {
    wakeAll(value);
}

#else

template <typename T>
void waitWhileEqual(const std::atomic<T>& value, T old,
                    std::memory_order order = std::memory_order_seq_cst) {
    value.wait(old, order);
}

template <typename T>
void wakeAll(std::atomic<T>& value) {
    value.notify_all();
}

template <typename T>
void wakeOne(std::atomic<T>& value) {
    value.notify_one();
}

#endif
