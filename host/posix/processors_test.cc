// availableProcessors on POSIX counts the processors of the affinity mask, as
// taskset narrows it, not the machine's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <vector>

namespace {

// Lists the processor ids this process may run on in ascending order, so front() is the lowest and
// back() the highest. The fixed set covers ids below CPU_SETSIZE.
std::vector<int> ownProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> ids;
    for (int id = 0; id < CPU_SETSIZE; ++id) {
        if (CPU_ISSET(id, &set)) ids.push_back(id);
    }
    return ids;
}

// The probe's answer when started as `taskset -c LIST probe`.
int probeUnder(const std::string& list) {
    // The shell joins error output to the answer, so a failed start shows its reason in the
    // message below.
    const std::string command = "taskset -c " + list + " " + PROCESSORS_PROBE + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char answer[64] = {};
    const bool read = std::fgets(answer, sizeof answer, pipe) != nullptr;
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << command << ": " << answer;
    // Text without a leading number gives 0 and no output gives -1; neither equals an expected
    // count, which is at least 1.
    return read ? std::atoi(answer) : -1;
}

std::string listOf(const std::vector<int>& ids) {
    std::string list;
    for (int id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    return list;
}

TEST(AvailableProcessors, CountsTheAffinityMaskThatTasksetSets) {
    const std::vector<int> own = ownProcessors();
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(probeUnder(std::to_string(own.front())), 1);
    EXPECT_EQ(probeUnder(std::to_string(own.back())), 1);
    EXPECT_EQ(probeUnder(listOf(own)), static_cast<int>(own.size()));
    // With a single processor, front and back are the same id, and a list such as "0,0" would
    // count 1, not 2.
    if (own.size() < 2) GTEST_SKIP() << "this process may run on one processor only";
    EXPECT_EQ(probeUnder(listOf({own.front(), own.back()})), 2);
}

}  // namespace
