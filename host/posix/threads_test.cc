// addressSpaceLimit on POSIX answers the soft RLIMIT_AS, as `ulimit -v` sets
// it, and NO_ADDRESS_SPACE_LIMIT where none is in force; the stacks of
// joined threads leave the address space.
#include "host/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In a child, so that the limits of the test process stay as they were:
// the soft limit set to `bytes` (RLIM_INFINITY for none) under the hard one.
// Answers what addressSpaceLimit answered there matched `expected`.
bool answersUnder(rlim_t bytes, std::uint64_t expected) {
    const pid_t child = fork();
    if (child == 0) {
        struct rlimit limit;
        if (getrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
        limit.rlim_cur = bytes;
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        _exit(addressSpaceLimit() == expected ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2);
    EXPECT_NE(WEXITSTATUS(status), 3) << "the hard limit is below the soft one asked for";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(AddressSpaceLimit, IsTheSoftLimitOrNone) {
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
    const rlim_t gigabyte = rlim_t{1} << 30;
    ASSERT_TRUE(limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= gigabyte)
        << "the hard limit leaves no room for the case";
    EXPECT_TRUE(answersUnder(gigabyte, std::uint64_t{1} << 30));
    if (limit.rlim_max == RLIM_INFINITY) {
        EXPECT_TRUE(answersUnder(RLIM_INFINITY, NO_ADDRESS_SPACE_LIMIT));
    }
}

// The process's mapped bytes, as /proc/self/statm counts them.
std::uint64_t mappedBytes() {
    std::uint64_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

void countRun(void* runs) { static_cast<std::atomic<int>*>(runs)->fetch_add(1); }

// A run's measuring threads end before its report is made; under an
// address-space limit their stacks must not stay counted against it.
TEST(ThreadStacks, AreGivenBackWhenTheThreadIsJoined) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under the sanitizers the C library maps the threads' stacks, and keeps "
                    "them; the plain and optimised builds give them back";
#endif
    constexpr int THREADS = 48;
    constexpr std::size_t STACK = std::size_t{1} << 20;
    std::atomic<int> runs{0};
    // One round first, so that whatever the first threads map once for good
    // is counted in `before`.
    joinThread(startThread(countRun, &runs, STACK));
    const std::uint64_t before = mappedBytes();
    for (int round = 0; round < 2; ++round) {
        std::vector<ThreadHandle> threads;
        for (int i = 0; i < THREADS; ++i) {
            const ThreadHandle thread = startThread(countRun, &runs, STACK);
            ASSERT_NE(thread, NO_THREAD);
            threads.push_back(thread);
        }
        for (const ThreadHandle thread : threads) joinThread(thread);
    }
    EXPECT_EQ(runs.load(), 1 + 2 * THREADS);
    // 48 stacks of 1 MiB kept for reuse would be 48 MiB; a few MiB of the C
    // library's own (its arenas) may stay.
    EXPECT_LT(mappedBytes(), before + (std::uint64_t{8} << 20));
}

}  // namespace
