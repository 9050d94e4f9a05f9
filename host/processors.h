// The processors a run may use, for choosing how many threads measure files.
#pragma once

// Answers how many processors this process may run on: those in its
// affinity mask (as `taskset` or a job object narrows it), not the machine's
// total; always at least 1.
//
// POSIX: CPU_COUNT of sched_getaffinity(0, ...), with a set grown by
// CPU_ALLOC for machines beyond CPU_SETSIZE processors; where the call fails
// anyway, the processors online (sysconf(_SC_NPROCESSORS_ONLN)).
// Windows: the bits set in the process mask of GetProcessAffinityMask; where
// that call fails or answers an empty mask (a process whose threads span
// several processor groups), GetActiveProcessorCount(ALL_PROCESSOR_GROUPS).
int availableProcessors();
