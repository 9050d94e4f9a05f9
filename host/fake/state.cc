/*
 * Owns the single State, the tables of open handles, the lock over them and each thread's
 * descriptor table number. The helpers in fake_state take no lock and rely on their caller's Hold,
 * while the functions in fake take it themselves. reset() starts a test afresh but leaves the
 * calling thread's table number as it was.
 */
#include "host/fake/state.h"

#include "host/fake/fake_host.h"

namespace fake_state {

namespace {

// The current directory "" and the root "/" always exist.
State freshState() {
    State s;
    s.nodes[""].kind = Kind::DIRECTORY;
    s.nodes[""].id = s.nextId++;
    s.nodes["/"].kind = Kind::DIRECTORY;
    s.nodes["/"].id = s.nextId++;
    return s;
}

}  // namespace

State& state() {
    static State s = freshState();
    return s;
}

HandleTable<OpenFile> openFiles;
HandleTable<Enumeration> openEnumerations;

std::size_t openFilesNow() {
    std::size_t count = 0;
    openFiles.forEachOpen([&count](auto&) { ++count; });
    return count;
}

std::size_t openEnumerationsNow() {
    std::size_t count = 0;
    openEnumerations.forEachOpen([&count](auto&) { ++count; });
    return count;
}

// Recursive, so that a function holding the lock can call another that takes it again.
std::recursive_mutex& hostLock() {
    static std::recursive_mutex lock;
    return lock;
}

void note(std::string line) { state().log.push_back(std::move(line)); }

int& tableOfThread() {
    thread_local int table = 0;
    return table;
}

}  // namespace fake_state

namespace fake {

using namespace fake_state;

void reset() {
    Hold hold(hostLock());
    state() = freshState();
    // What a test left open is gone; its handles name nothing from now on.
    openFiles.forEachOpen([](auto& open) { openFiles.close(open); });
    openEnumerations.forEachOpen([](auto& open) { openEnumerations.close(open); });
}

// The reference outlives the lock taken here, so read it while no other thread makes host calls;
// reset() empties the same vector.
const std::vector<std::string>& accessLog() {
    Hold hold(hostLock());
    return state().log;
}

std::size_t openFileCount() {
    Hold hold(hostLock());
    return openFilesNow();
}

std::size_t openDirectoryCount() {
    Hold hold(hostLock());
    return openEnumerationsNow();
}

}  // namespace fake
