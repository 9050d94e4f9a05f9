/*
 * Stores the failures, delays and content changes that a test asks for in the shared state, and
 * gives the host's calls three helpers that apply some of them. Settings for a path are kept under
 * its keyOf spelling, which follows no links; standardOutputIs alone resolves its path first.
 * opensFail and outOfHandles take no lock themselves, so their caller must hold hostLock.
 */
#include "host/fake/injected_failures.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "host/fake/fake_host.h"
#include "host/fake/state.h"
#include "host/fake/tree.h"

namespace fake_state {

// Looks for both the name as spelled and the node it led to: a failure set on a link hits opens
// through that link, one set on its target hits opens by either name.
bool opensFail(std::string_view path, const std::string& key) {
    const std::set<std::string>& failing = state().failingOpens;
    return failing.count(keyOf(path)) > 0 || failing.count(key) > 0;
}

bool outOfHandles() {
    const State& s = state();
    // With a limit of 3, two open files and one open enumeration give 3 >= 3, so the answer is
    // true.
    return s.handleLimit != 0 && openFilesNow() + openEnumerationsNow() >= s.handleLimit;
}

namespace {

// The delay of one slowed call, taken from a sequence that every thread
// shares, so each run of a test sees the same delays in some order.
std::atomic<std::uint32_t> slowCalls{0};

}  // namespace

void maybeSlowDown() {
    std::uint32_t seed;
    int slowest;
    {
        // Held for the copy alone, so that the sleep below does not itself keep other threads from
        // the state.
        Hold hold(hostLock());
        seed = state().slowSeed;
        slowest = state().slowestMicroseconds;
    }
    if (seed == 0 || slowest <= 0) return;
    std::uint32_t x = seed + 0x9E3779B9u * (slowCalls.fetch_add(1) + 1);
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    // The remainder stays below the maximum: 50 gives delays of 0 to 49 microseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(x % static_cast<std::uint32_t>(slowest)));
}

}  // namespace fake_state

namespace fake {

using namespace fake_state;

void failOpen(const std::string& path) {
    Hold hold(hostLock());
    state().failingOpens.insert(keyOf(path));
}

void failReadsAfter(const std::string& path, std::size_t bytes, int error) {
    Hold hold(hostLock());
    state().failingReads[keyOf(path)] = {bytes, error};
}

void failListingAfter(const std::string& path, std::size_t entries) {
    Hold hold(hostLock());
    state().failingListings[keyOf(path)] = entries;
}

void changeContentAfterProbe(const std::string& path, const std::string& content, bool atOpen) {
    Hold hold(hostLock());
    // Does nothing when the node is missing, and a later addFile drops contentAtRead again, so the
    // file must be added first.
    if (Node* node = nodeAt(keyOf(path))) {
        node->contentAtRead = content;
        node->lengthSeesChange = atOpen;
    }
}

void writeWhileRead(const std::string& path, const std::vector<std::string>& contents) {
    Hold hold(hostLock());
    state().writtenWhileRead[keyOf(path)] = contents;
}

void removeAfterProbe(const std::string& path) {
    Hold hold(hostLock());
    state().vanishing.insert(keyOf(path));
}

void addHoles(const std::string& path, const Ranges& holes) {
    Hold hold(hostLock());
    Node* node = nodeAt(keyOf(path));
    if (!node) return;
    Ranges& kept = state().holes[keyOf(path)];
    for (auto [start, end] : holes) {
        for (std::string* content : {&node->content, node->contentAtRead ? &*node->contentAtRead : nullptr}) {
            if (content && start < content->size()) {
                // The end is exclusive: in 10 bytes of content a hole from 8 to 20 zeroes bytes 8
                // and 9, yet it is recorded as 8 to 20.
                std::fill(content->begin() + static_cast<std::ptrdiff_t>(start),
                          content->begin() + static_cast<std::ptrdiff_t>(std::min(end, content->size())), '\0');
            }
        }
        kept.emplace_back(start, end);
    }
    // The list may hold ranges of earlier calls, so the whole of it is sorted again; overlapping
    // ranges stay separate.
    std::sort(kept.begin(), kept.end());
}

void failDataLookups(const std::string& path) {
    Hold hold(hostLock());
    state().failingDataLookups.insert(keyOf(path));
}

void failConsoleWrites(int error) {
    Hold hold(hostLock());
    state().consoleError = error;
}

void failFileWrites(const std::string& path, int error) {
    Hold hold(hostLock());
    state().failingWrites[keyOf(path)] = error;
}

void limitOpenHandles(std::size_t count) {
    Hold hold(hostLock());
    state().handleLimit = count;
}

void slowDown(std::uint32_t seed, int slowestMicroseconds) {
    Hold hold(hostLock());
    state().slowSeed = seed;
    state().slowestMicroseconds = slowestMicroseconds;
}

void standardOutputIs(const std::string& path) {
    Hold hold(hostLock());
    std::string key;
    if (resolvedNode(path, key)) state().standardOutputKey = key;
}

}  // namespace fake
