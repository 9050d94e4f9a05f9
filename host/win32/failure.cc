/*
 * Keeps the latest failure per thread, so ask on the thread that failed.
 */
#include "host/failure.h"

#include <windows.h>

#include "host/win32/failure.h"

namespace {
thread_local int failure = FAILURE_NONE;
}  // namespace

int lastFailure() { return failure; }

void failWith(int error) {
    failure = error == ERROR_TOO_MANY_OPEN_FILES ? FAILURE_OUT_OF_HANDLES : error;
}

// Call this before another system call overwrites the error.
void failWithLastError() { failWith(static_cast<int>(GetLastError())); }

void succeed() { failure = FAILURE_NONE; }
