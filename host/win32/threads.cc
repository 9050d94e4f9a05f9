#include "host/threads.h"

#include <new>
#include <process.h>
#include <windows.h>

#include "host/win32/failure.h"

namespace {

struct Started {
    HANDLE thread;
    void (*body)(void*);
    void* argument;
};

unsigned __stdcall run(void* record) {
    Started* started = static_cast<Started*>(record);
    started->body(started->argument);
    return 0;
}

}  // namespace

ThreadHandle startThread(void (*body)(void*), void* argument, std::size_t stackBytes) {
    Started* started = new (std::nothrow) Started{nullptr, body, argument};
    if (!started) {
        failWith(ERROR_NOT_ENOUGH_MEMORY);
        return NO_THREAD;
    }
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

void shareMemoryPools(int) {}
