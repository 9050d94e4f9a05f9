// The in-memory host's tree and the resolution of paths in it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/directories.h"
#include "host/fake/state.h"

namespace fake_state {

std::vector<std::string> componentsOf(std::string_view path);
std::string join(const std::string& directory, const std::string& name);
std::string parentOf(const std::string& key);
std::string leafOf(const std::string& key);

// The key of a path given to the control API: "." components dropped,
// separators folded; ".." is not interpreted there.
std::string keyOf(std::string_view path);

Node* nodeAt(const std::string& key);

// Resolves `path` as the system would, links followed (also the last
// component), ".." taken on the resolved directory. Answers false when some
// component is missing, a non-directory is passed through, a trailing "/"
// follows a non-directory, or links nest too deep.
bool resolve(std::string_view path, std::string& key, int depth = 0);
Node* resolvedNode(std::string_view path, std::string& key);

// The node of kind `kind` at `key`, made (with its parents) when missing.
Node& place(const std::string& key, Kind kind);
Node& makeDirectory(const std::string& key);
// Removes the node and everything below it.
void removeNode(const std::string& key);

// A located operation names its file by the open directory and the entry
// name; the log shows the path that the directory was opened with and the
// name, as the logic would have written the whole path.
struct Place {
    std::string shown;   // for the log and the injected failures
    std::string lookup;  // what is resolved
};

Place wholePath(std::string_view path);
// The place of `name` in the open enumeration `directory` (a whole path for
// NO_DIRECTORY); false when `directory` is not open.
bool placeOf(DirHandle directory, std::string_view name, Place& where);

}  // namespace fake_state
