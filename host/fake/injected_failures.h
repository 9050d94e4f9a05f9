// The failures a test injected into the in-memory host, as its calls meet
// them.
#pragma once

#include <string>
#include <string_view>

namespace fake_state {

// Whether opens of the node `key`, named `path` by the caller, fail.
bool opensFail(std::string_view path, const std::string& key);

// True when one more file or enumeration would pass the injected limit.
bool outOfHandles();

// Waits the next delay of the sequence slowDown set, if any.
void maybeSlowDown();

}  // namespace fake_state
