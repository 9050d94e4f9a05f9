// Threads with a stack of a size the caller chooses, and the C library's
// memory pools they draw on. Starting a thread may fail (a process or memory
// limit): the caller then goes on with the threads it has.
#pragma once

#include <cstddef>
#include <cstdint>

// A started thread, to be joined once. Opaque; NO_THREAD (0) names none.
using ThreadHandle = std::uintptr_t;
constexpr ThreadHandle NO_THREAD = 0;

// Starts `body(argument)` on a new thread whose stack holds `stackBytes`
// (raised to the system's least where that is more). Answers NO_THREAD when
// no thread can be had (lastFailure() tells why); never throws. `body` must
// not throw.
ThreadHandle startThread(void (*body)(void*), void* argument, std::size_t stackBytes);

// Waits for the thread to end and frees what its handle holds.
void joinThread(ThreadHandle thread);

// Lets the threads of the process share at most `pools` memory pools of the
// C library (glibc makes one per thread up to eight per processor, each a
// 64 MiB reservation, which an address-space limit counts). Called once,
// before any thread starts; nothing where the library keeps no such pools.
void shareMemoryPools(int pools);
