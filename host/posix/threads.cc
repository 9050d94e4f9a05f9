#include "host/threads.h"

#include <cerrno>
#include <malloc.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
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
    void* stack = nullptr;  // the mapping of its stack, its guard page first
    std::size_t stackMapped = 0;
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
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif
constexpr std::size_t SANITIZED_STACK_FACTOR = SANITIZED ? 4 : 1;

// Beyond this a refused stack is not a matter of its size.
constexpr std::size_t MOST_STACK_BYTES = std::size_t{64} << 20;

// A thread's stack is mapped here and unmapped once it is joined, rather
// than left to the C library, which keeps the stacks of ended threads for
// reuse: under an address-space limit the stacks of a run's measuring
// threads would stay counted against it while its report is written.
void unmapStack(Started& started) {
    if (started.stack != nullptr) ::munmap(started.stack, started.stackMapped);
    started.stack = nullptr;
    started.stackMapped = 0;
}

// The sanitizers keep their own records at the top of a thread's stack and
// want more room than a stack of the program's gives them: under them the C
// library maps the stacks, as it does for any thread.
int createWithLibraryStack(Started& started, std::size_t stackBytes) {
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0) return error;
    error = pthread_attr_setstacksize(&attributes, stackBytes);
    if (error == 0) error = pthread_create(&started.thread, &attributes, run, &started);
    pthread_attr_destroy(&attributes);
    return error;
}

int createWithStack(Started& started, std::size_t stackBytes) {
    if (SANITIZED) return createWithLibraryStack(started, stackBytes);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    stackBytes = (stackBytes + page - 1) / page * page;
    const std::size_t mapped = stackBytes + page;
    void* stack = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (stack == MAP_FAILED) return errno == ENOMEM ? EAGAIN : errno;
    // The lowest page is the guard that an overflow meets.
    ::mprotect(stack, page, PROT_NONE);
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0) {
        error = pthread_attr_setstack(&attributes, static_cast<char*>(stack) + page, stackBytes);
        if (error == 0) error = pthread_create(&started.thread, &attributes, run, &started);
        pthread_attr_destroy(&attributes);
    }
    started.stack = stack;
    started.stackMapped = mapped;
    if (error != 0) unmapStack(started);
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
    unmapStack(*started);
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
