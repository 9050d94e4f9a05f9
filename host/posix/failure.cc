/*
 * Keeps the latest failure reason per thread, so one thread's error never overwrites another's.
 */
#include "host/failure.h"

#include <cerrno>

#include "host/posix/failure.h"

namespace {
thread_local int failure = FAILURE_NONE;
}  // namespace

int lastFailure() { return failure; }

// ENOENT, for example, is stored unchanged.
void failWith(int error) {
    failure = error == EMFILE || error == ENFILE ? FAILURE_OUT_OF_HANDLES : error;
}

void succeed() { failure = FAILURE_NONE; }
