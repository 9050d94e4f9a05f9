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

#include "density/executable.h"

// Where a container's structure fails: the offset of the field that does not
// hold (at most the file's length: what should lie past the end is told at
// the end) and what is wrong with it.
struct ContainerProblem {
    std::uint64_t offset = 0;
    const char* text = nullptr;  // a static string; null when none
};

// Bytes that the container explains as compressed or encrypted payload: dense
// data there is what the format holds.
struct ContainerRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Payload ranges kept at most: more are merged into the last one (which then
// covers the bytes between them too).
constexpr std::size_t MOST_CONTAINER_RANGES = 8;

struct Container {
    // The format's name ("gzip", "zip", "png", "openpgp", "elf", ...), a
    // static string; null when no container was recognised (then nothing
    // else holds).
    const char* name = nullptr;
    // Recognised, and no problem found in what was checked.
    bool valid = false;
    // A container of legitimate encryption, or one that says its payload (or
    // some of it: zip members, 7z data or headers, a PDF's streams) is
    // encrypted.
    bool encrypted = false;
    // Its payload is compressed (or encrypted) data, which tests as random.
    bool compresses = false;
    // The structure was walked to its end; false where the budget or the
    // bytes at hand ended the walk first (what lies past was not judged).
    bool checkedWhole = false;
    bool hasProblem = false;
    ContainerProblem problem;  // the first problem found, with hasProblem
    std::size_t rangeCount = 0;
    ContainerRange ranges[MOST_CONTAINER_RANGES];  // by offset, inside the file
    // The stored bytes of the member whose data lies first in the file (an
    // archive's, where the format stores members as they are): whatever they
    // test as, they are that member's. Length 0 where none.
    ContainerRange firstMember;
    // Bytes read by position beyond the head and tail given, within the budget.
    std::uint64_t bytesRead = 0;
};

// The checks read at most this share of a file's length by position, besides
// the head and tail given.
constexpr std::uint64_t CONTAINER_BUDGET_SHARE = 100;  // 1 / 100

// The bytes a check reads: `head` (the file's first `headLength` bytes) and
// `tail` (its last `tailLength` bytes), as the scan read them, cost nothing;
// any other byte is read through `source` (by position, through the host's
// operations: a read that fails delivers fewer bytes) within `budget` bytes.
// `source.length` is the file's length. Head or tail may be absent (null, 0).
struct ContainerBytes {
    ByteSource source;
    const unsigned char* head = nullptr;
    std::size_t headLength = 0;
    const unsigned char* tail = nullptr;
    std::size_t tailLength = 0;
    std::uint64_t budget = 0;
};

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
