// addressSpaceLimit on POSIX answers the soft RLIMIT_AS, as `ulimit -v` sets
// it, and NO_ADDRESS_SPACE_LIMIT where none is in force.
#include "host/threads.h"

#include <gtest/gtest.h>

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

}  // namespace
