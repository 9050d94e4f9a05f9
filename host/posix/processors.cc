#include "host/processors.h"

#include <cerrno>
#include <sched.h>
#include <unistd.h>

namespace {

// The affinity mask's processor count, 0 when the mask cannot be read.
int affinityCount() {
    // CPU_SETSIZE first; a machine with more processors than the set holds
    // answers EINVAL, and the set grows until the kernel's mask fits.
    for (int processors = CPU_SETSIZE; processors <= (1 << 20); processors *= 2) {
        cpu_set_t* set = CPU_ALLOC(processors);
        if (!set) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(processors);
        CPU_ZERO_S(size, set);
        const int answer = sched_getaffinity(0, size, set);
        const int error = errno;
        const int count = answer == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (answer == 0 || error != EINVAL) return count;
    }
    return 0;
}

}  // namespace

int availableProcessors() {
    int count = affinityCount();
    if (count < 1) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<int>(online) : 1;
    }
    return count;
}
