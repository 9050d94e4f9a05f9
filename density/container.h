// What kind of container a file is, told by its leading bytes (and, for the
// formats whose directory lies at the end, its last bytes), and whether its
// structure holds: compressed streams and archives, images, sound and video,
// documents, executables, and the containers of legitimate encryption.
//
// Nothing is decompressed. A check reads the first and last bytes that the
// scan read anyway at no cost, and other bytes by position only within a
// budget (CONTAINER_BUDGET_SHARE of the file's length): a walk over chunks,
// boxes or members stops where the budget ends, and what lies past that point
// is not judged. Every field is bounds-checked against the bytes read and the
// file's length; a lying length ends as a problem, never as a read outside
// the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "density/container_types.h"
#include "density/executable.h"

// The checks read at most this share of a file's length by position, besides
// the head and tail given.
constexpr std::uint64_t CONTAINER_BUDGET_SHARE = 100;  // 1 / 100

// The budget of a file of `length` bytes.
constexpr std::uint64_t containerBudgetFor(std::uint64_t length) {
    return length / CONTAINER_BUDGET_SHARE;
}

// Recognises the container of the file `bytes` shows and checks it. A file
// of no known format gives a Container with a null name.
Container recognizeContainer(const ContainerBytes& bytes);

// The Container of bytes in memory, all of them free (tests and fuzzing).
Container recognizeContainerInMemory(const unsigned char* bytes, std::size_t length);

// ELF and PE named from the layout the scan read already (density/
// executable.h): a layout with a problem is an invalid container. NONE gives a
// Container with a null name.
Container containerOfLayout(const ExecutableLayout& layout);
