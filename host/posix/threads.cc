#include "host/threads.h"

#include <cerrno>
#include <malloc.h>
#include <new>
#include <pthread.h>

#include "host/posix/failure.h"

namespace {

struct Started {
    pthread_t thread;
    void (*body)(void*);
    void* argument;
};

void* run(void* record) {
    Started* started = static_cast<Started*>(record);
    started->body(started->argument);
    return nullptr;
}

}  // namespace

ThreadHandle startThread(void (*body)(void*), void* argument, std::size_t stackBytes) {
    Started* started = new (std::nothrow) Started{pthread_t{}, body, argument};
    if (!started) {
        failWith(ENOMEM);
        return NO_THREAD;
    }
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0) {
        const std::size_t least = PTHREAD_STACK_MIN;
        error = pthread_attr_setstacksize(&attributes, stackBytes < least ? least : stackBytes);
        if (error == 0) {
            error = pthread_create(&started->thread, &attributes, run, started);
        }
        pthread_attr_destroy(&attributes);
    }
    if (error != 0) {
        delete started;
        failWith(error);
        return NO_THREAD;
    }
    succeed();
    return reinterpret_cast<ThreadHandle>(started);
}

void joinThread(ThreadHandle thread) {
    if (thread == NO_THREAD) return;
    Started* started = reinterpret_cast<Started*>(thread);
    pthread_join(started->thread, nullptr);
    delete started;
}

void shareMemoryPools(int pools) {
#ifdef M_ARENA_MAX
    mallopt(M_ARENA_MAX, pools);
#else
    (void)pools;
#endif
}
