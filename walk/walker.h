// The depth-first walk over a directory target.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"
#include "host/directories.h"
#include "report/results.h"

// One directory open on the walk.
struct DirFrame {
    DirHandle handle;     // never NO_DIRECTORY
    std::string dirPath;  // ends in the path separator
};

// The open directories of the current descent, the root first.
using DirStack = std::vector<DirFrame>;

// `target` + separator with every doubled separator folded in one pass from
// the left: "a//" gives "a/", "a///" gives "a//".
std::string rootPathOf(std::string_view target, std::string_view separator);

// Walks `settings.target` (into subdirectories with `settings.recursive`) and
// hands every entry that is not a directory to selectEntry, in walk order.
// Each directory is walked at most once: an entry that leads to a directory
// already walked or being walked is skipped, like one that cannot be opened.
void walkDirectory(const Settings& settings, DirStack& stack, ResultList& results,
                   unsigned char* readBuffer);
