/*
 * Keeps one failure reason per thread, so calls on other threads cannot overwrite it.
 */
#include "host/failure.h"

#include "host/fake/failure.h"

namespace {
thread_local int failure = FAILURE_NONE;
}  // namespace

namespace fake_state {
void setFailure(int reason) { failure = reason; }
}  // namespace fake_state

int lastFailure() { return failure; }
