#include "host/threads.h"

#include <cstdint>
#include <new>
#include <process.h>
#include <windows.h>

#include "host/win32/failure.h"

namespace {

struct Started {
    HANDLE thread;
    void (*body)(void*);
    void* argument;
    std::uint16_t x87Control;
    std::uint32_t sseControl;
};

// A new Windows thread starts with the system's floating-point settings (the
// x87 unit at 53-bit precision), not the program's (the C runtime sets 64
// bits at start). The C library's x87 routines then round differently on a
// measuring thread than on the main one, and a figure would depend on the
// thread that worked it out. So each thread takes its starter's settings.
void takeFloatingPointSettings(const Started& started) {
    __asm__ volatile("fldcw %0" : : "m"(started.x87Control));
    __asm__ volatile("ldmxcsr %0" : : "m"(started.sseControl));
}

void keepFloatingPointSettings(Started& started) {
    __asm__ volatile("fnstcw %0" : "=m"(started.x87Control));
    __asm__ volatile("stmxcsr %0" : "=m"(started.sseControl));
}

unsigned __stdcall run(void* record) {
    Started* started = static_cast<Started*>(record);
    takeFloatingPointSettings(*started);
    started->body(started->argument);
    return 0;
}

}  // namespace

ThreadHandle startThread(void (*body)(void*), void* argument, std::size_t stackBytes) {
    Started* started = new (std::nothrow) Started{nullptr, body, argument, 0, 0};
    if (!started) {
        failWith(ERROR_NOT_ENOUGH_MEMORY);
        return NO_THREAD;
    }
    keepFloatingPointSettings(*started);
    // The size is what the thread reserves, not what it commits at once.
    const std::uintptr_t thread =
        _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), run, started,
                       CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == 0) {
        delete started;
        failWithLastError();
        return NO_THREAD;
    }
    started->thread = reinterpret_cast<HANDLE>(thread);
    ResumeThread(started->thread);
    succeed();
    return reinterpret_cast<ThreadHandle>(started);
}

void joinThread(ThreadHandle thread) {
    if (thread == NO_THREAD) return;
    Started* started = reinterpret_cast<Started*>(thread);
    WaitForSingleObject(started->thread, INFINITE);
    CloseHandle(started->thread);
    delete started;
}

// Handles are the process's on this system, one table for every thread.
bool takeOwnDescriptors() { return false; }

void shareMemoryPools(int) {}

// A job object's memory limit counts committed memory, not reservations, and
// fails an allocation as memory running out does.
std::uint64_t addressSpaceLimit() { return NO_ADDRESS_SPACE_LIMIT; }
