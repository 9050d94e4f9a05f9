/*
 * Counts the processors the process may run on from its affinity mask, or all active ones when
 * that mask fails or is 0, and never answers less than 1.
 */
#include "host/processors.h"

#include <windows.h>

#include <bit>

int availableProcessors() {
    DWORD_PTR processMask = 0, systemMask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask != 0) {
        return std::popcount(static_cast<unsigned long long>(processMask));
    }
    const DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return all > 0 ? static_cast<int>(all) : 1;
}
