// Work cut into parts ahead, each part on a thread of its own.
#pragma once

#include <cstddef>
#include <vector>

#include "host/threads.h"

// A part's thread needs little stack: its data lies in the part.
constexpr std::size_t PART_STACK_BYTES = std::size_t{256} << 10;

// Runs `body` on each of `states`, the first on this thread, the others on
// threads of their own where they can start (else here, after it). `body`
// must not throw.
template <typename State>
void runOnThreads(std::vector<State>& states, void (*body)(void*)) {
    if (states.empty()) return;
    std::vector<ThreadHandle> threads(states.size(), NO_THREAD);
    for (std::size_t i = 1; i < states.size(); ++i) {
        threads[i] = startThread(body, &states[i], PART_STACK_BYTES);
    }
    body(&states[0]);
    for (std::size_t i = 1; i < states.size(); ++i) {
        if (threads[i] == NO_THREAD) {
            body(&states[i]);
        } else {
            joinThread(threads[i]);
        }
    }
}
