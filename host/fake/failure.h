// Why the in-memory host's last call on this thread failed (host/failure.h).
#pragma once

namespace fake_state {

// Records the reason of the current call, FAILURE_NONE when it succeeded.
void setFailure(int reason);

// Records why the current call failed and answers its sentinel.
template <typename Answer>
Answer fail(int reason, Answer answer) {
    setFailure(reason);
    return answer;
}

}  // namespace fake_state
