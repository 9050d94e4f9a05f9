// The directories a walk has met, to tell a directory met again through a
// link: grown as they come and never shrunk, in one array (open addressing),
// so that a walk over many directories makes a few allocations for them and
// frees them at once, rather than one node each.
#pragma once

#include <cstddef>
#include <vector>

#include "host/directories.h"

struct DirectorySet {
    struct Slot {
        DirectoryId id{};
        bool used = false;
    };
    std::vector<Slot> slots;  // empty, or a power of two at most half used
    std::size_t count = 0;
};

// Adds `id`: true when it was not there yet. Throws std::bad_alloc when the
// set must grow and memory runs out, having changed nothing.
bool insertDirectory(DirectorySet& set, const DirectoryId& id);

// Whether `id` was added.
bool holdsDirectory(const DirectorySet& set, const DirectoryId& id);
