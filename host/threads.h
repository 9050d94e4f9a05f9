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
// (raised to the system's least where that is more, and several times over
// in a build under the sanitizers, whose frames are larger). Answers NO_THREAD when
// no thread can be had (lastFailure() tells why); never throws. `body` must
// not throw.
ThreadHandle startThread(void (*body)(void*), void* argument, std::size_t stackBytes);

// Waits for the thread to end and frees what its handle holds.
void joinThread(ThreadHandle thread);

// Gives the calling thread a table of open files and directories of its own,
// holding the standard streams only: what it opens and closes from now on is
// its own, so that threads which open and close many files at once never
// wait for each other at the one table the system otherwise keeps for the
// process. From then on the thread, and the threads it starts, use only the
// handles they open themselves; a directory that another thread opened is
// reached through reopenDirectory. Answers false, having changed nothing,
// where the system keeps one table for every thread, cannot give the thread
// its own, or cannot reopen another thread's directory; on the process's
// first thread, whose table the others reopen through.
bool takeOwnDescriptors();

// Lets the threads of the process share at most `pools` memory pools of the
// C library (glibc makes one per thread up to eight per processor, each a
// 64 MiB reservation, which an address-space limit counts); one alone where
// an address-space limit is in force, since a pool beyond the first is such
// a reservation. Called once, before any thread starts; nothing where the
// library keeps no such pools.
void shareMemoryPools(int pools);

// The bytes of address space the process may take at most (POSIX: the soft
// RLIMIT_AS, as `ulimit -v` sets it); NO_ADDRESS_SPACE_LIMIT where none is
// in force or the system keeps none.
constexpr std::uint64_t NO_ADDRESS_SPACE_LIMIT = ~std::uint64_t{0};
std::uint64_t addressSpaceLimit();
