// The clock that stamps files: what a scan compares the times of the files
// it meets against, to tell a time that may still change within the same
// tick of that clock.
#pragma once

#include <cstdint>

// Nanoseconds since 1970-01-01 00:00 UTC, no later than any time the system
// stamps on a file changed from now on: on Linux the coarse clock the kernel
// stamps files with (a finer stamp is never earlier), on Windows the system
// time.
std::int64_t fileClockNow();
