// What a container check finds (Container, its problem and payload ranges)
// and the bytes it is given (ContainerBytes): the types that the container
// layer's entry points and its checks both speak, below either of them.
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
    // Bytes read by position beyond the head and tail given, within the budget.
    std::uint64_t bytesRead = 0;
};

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
