// The in-memory host's process: the processors a test gives it, and no
// command line of its own.
#include "host/clock.h"
#include "host/process.h"
#include "host/processors.h"
#include "host/threads.h"

#include <atomic>
#include <cerrno>
#include <thread>

#include "host/failure.h"
#include "host/fake/failure.h"

#include "host/fake/fake_host.h"
#include "host/fake/state.h"

using namespace fake_state;

int availableProcessors() {
    Hold hold(hostLock());
    return state().processors;
}

std::string processCommandLine() { return {}; }

namespace {

// Lives on the heap from startThread to joinThread; its address is the handle.
struct FakeThread {
    std::thread thread;
};

}  // namespace

ThreadHandle startThread(void (*body)(void*), void* argument, std::size_t) {
    {
        Hold hold(hostLock());
        // Zero refuses the start, a positive count is used up, and a negative one is left alone as
        // no limit: after allowThreadStarts(2) two starts pass and the third fails with EAGAIN.
        if (state().threadStartsLeft == 0) {
            setFailure(EAGAIN);
            return NO_THREAD;
        }
        if (state().threadStartsLeft > 0) --state().threadStartsLeft;
        ++state().threadsStarted;
    }
    auto* started = new FakeThread;
    // The capture reads the table on the starter's thread; the new thread then takes it as its own
    // before the body runs, so the body's host calls see the starter's descriptors.
    started->thread = std::thread([body, argument, table = tableOfThread()] {
        tableOfThread() = table;
        body(argument);
    });
    setFailure(FAILURE_NONE);
    return reinterpret_cast<ThreadHandle>(started);
}

// Waits for the body to end and frees the record, so a handle can be joined only once. The caller
// must not hold hostLock, or a body that needs it could never finish.
void joinThread(ThreadHandle thread) {
    if (thread == NO_THREAD) return;
    auto* started = reinterpret_cast<FakeThread*>(thread);
    started->thread.join();
    delete started;
}

bool takeOwnDescriptors() {
    Hold hold(hostLock());
    if (tableOfThread() != 0) return true;
    if (!state().tablesOfTheirOwn) return false;
    // Incrementing first makes the first table number 1, which leaves 0 to the process's own
    // table.
    tableOfThread() = ++state().tablesMade;
    return true;
}

void shareMemoryPools(int) {}

std::uint64_t addressSpaceLimit() {
    Hold hold(hostLock());
    return state().addressSpaceLimit;
}

namespace fake {

void setAvailableProcessors(int count) {
    Hold hold(hostLock());
    state().processors = count;
}

void setAddressSpaceLimit(std::uint64_t bytes) {
    Hold hold(hostLock());
    state().addressSpaceLimit = bytes;
}

void allowThreadStarts(int count) {
    Hold hold(hostLock());
    state().threadStartsLeft = count;
}

void giveThreadsTablesOfTheirOwn() {
    Hold hold(hostLock());
    state().tablesOfTheirOwn = true;
}

int threadsStarted() {
    Hold hold(hostLock());
    return state().threadsStarted;
}

}  // namespace fake

namespace {
// Atomic because it is read and set without hostLock.
std::atomic<std::int64_t> fileClock{0};
}

std::int64_t fileClockNow() { return fileClock.load(); }

namespace fake {
void setFileClock(std::int64_t nanoseconds) { fileClock.store(nanoseconds); }
}  // namespace fake
