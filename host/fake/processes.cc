// The in-memory host's process: the processors a test gives it, and no
// command line of its own.
#include "host/process.h"
#include "host/processors.h"

#include "host/fake/fake_host.h"
#include "host/fake/state.h"

using namespace fake_state;

int availableProcessors() {
    Hold hold(hostLock());
    return state().processors;
}

std::string processCommandLine() { return {}; }

namespace fake {

void setAvailableProcessors(int count) {
    Hold hold(hostLock());
    state().processors = count;
}

}  // namespace fake
