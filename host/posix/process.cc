/*
 * Supplies the wall clock as one nanosecond count, and an empty command line.
 */
#include "host/process.h"

#include <ctime>

#include "host/clock.h"

std::string processCommandLine() { return {}; }

std::int64_t fileClockNow() {
    struct timespec now {};
#if defined(CLOCK_REALTIME_COARSE)
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
#else
    ::clock_gettime(CLOCK_REALTIME, &now);
#endif
    // Widened before multiplying, so a 32-bit `tv_sec` cannot overflow.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}
