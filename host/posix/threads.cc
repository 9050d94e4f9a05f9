#include "host/threads.h"

#include <cerrno>
#include <malloc.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <linux/close_range.h>

#include "host/posix/directories.h"
#include "host/posix/failure.h"
#include "host/posix/io.h"

namespace {

struct Started {
    pthread_t thread;
    void (*body)(void*);
    void* argument;
    bool ownDescriptors;  // the starting thread's table is its own, and so this one's
};

void* run(void* record) {
    Started* started = static_cast<Started*>(record);
    ownDescriptors = started->ownDescriptors;
    started->body(started->argument);
    return nullptr;
}

// The sanitizers' instrumented frames are several times the plain ones (a
// frame of std::sort's recursion takes 5 KiB under AddressSanitizer at -O1),
// so under them every thread gets this many times the stack asked for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t SANITIZED_STACK_FACTOR = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t SANITIZED_STACK_FACTOR = 4;
#else
constexpr std::size_t SANITIZED_STACK_FACTOR = 1;
#endif
#else
constexpr std::size_t SANITIZED_STACK_FACTOR = 1;
#endif

// Beyond this a refused stack is not a matter of its size.
constexpr std::size_t MOST_STACK_BYTES = std::size_t{64} << 20;

int createWithStack(Started& started, std::size_t stackBytes) {
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0) return error;
    error = pthread_attr_setstacksize(&attributes, stackBytes);
    if (error == 0) error = pthread_create(&started.thread, &attributes, run, &started);
    pthread_attr_destroy(&attributes);
    return error;
}

}  // namespace

ThreadHandle startThread(void (*body)(void*), void* argument, std::size_t stackBytes) {
    // Asked here, on the process's first thread (the walk's), rather than by
    // the thread as it starts (see directoriesReopen).
    if (::gettid() == ::getpid()) directoriesReopen(true);
    Started* started = new (std::nothrow) Started{pthread_t{}, body, argument, ownDescriptors};
    if (!started) {
        failWith(ENOMEM);
        return NO_THREAD;
    }
    const std::size_t least = PTHREAD_STACK_MIN;
    const std::size_t wanted = stackBytes * SANITIZED_STACK_FACTOR;
    std::size_t stack = wanted < least ? least : wanted;
    int error = createWithStack(*started, stack);
    // The C library takes the program's thread-local storage out of the
    // stack and refuses a stack it does not leave room in: the stack grows
    // until it does, so that the thread's own calls still get what was asked.
    while (error == EINVAL && stack < MOST_STACK_BYTES) {
        stack *= 2;
        error = createWithStack(*started, stack);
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

// ThreadSanitizer keeps one table of descriptors for the whole process, so
// that threads with tables of their own would look to it as if they raced
// on each other's descriptors.
#if defined(__SANITIZE_THREAD__)
constexpr bool TABLES_OF_THEIR_OWN = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool TABLES_OF_THEIR_OWN = false;
#else
constexpr bool TABLES_OF_THEIR_OWN = true;
#endif
#else
constexpr bool TABLES_OF_THEIR_OWN = true;
#endif

bool takeOwnDescriptors() {
    if (ownDescriptors) return true;
    if (!TABLES_OF_THEIR_OWN || ::gettid() == ::getpid() || !directoriesReopen(false)) return false;
    if (::unshare(CLONE_FILES) != 0) return false;
    ownDescriptors = true;
    // The copies of what the other threads hold open are of no use here, and
    // would count against this table's limit.
    ::close_range(3, ~0u, 0);
    return true;
}

void shareMemoryPools(int pools) {
#ifdef M_ARENA_MAX
    mallopt(M_ARENA_MAX, addressSpaceLimit() == NO_ADDRESS_SPACE_LIMIT ? pools : 1);
#else
    (void)pools;
#endif
}

std::uint64_t addressSpaceLimit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return NO_ADDRESS_SPACE_LIMIT;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}
