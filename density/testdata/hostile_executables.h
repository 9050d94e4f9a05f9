// Executables made to cost the readers and the profile the most: 1,024
// nested sections (each inside the one before), and the same table with a
// few entries changed as a fuzzer changes them. Shared by the tests and the
// benchmark; the bytes depend on the seed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace hostile {

constexpr std::size_t FILE_BYTES = 128 * 1024;
constexpr std::size_t NESTED_SECTIONS = 1024;

inline void put(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A PE32+ file of FILE_BYTES bytes whose section i runs from first + 32 i to
// FILE_BYTES - 32 i, filled with random bytes; then `changes` entries get a
// random raw size or offset.
inline std::string nestedPe(std::uint32_t seed, int changes) {
    const std::size_t table = 0x98 + 240;
    std::mt19937 random(seed);
    std::string bytes(FILE_BYTES, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    bytes.replace(0, 0x200, std::string(0x200, '\0'));
    bytes.replace(0, 2, "MZ");
    put(bytes, 0x3C, 0x80, 4);
    bytes.replace(0x80, 4, std::string("PE\0\0", 4));
    put(bytes, 0x86, NESTED_SECTIONS, 2);
    put(bytes, 0x94, 240, 2);
    put(bytes, 0x98, 0x20B, 2);
    put(bytes, 0x98 + 60, 0x200, 4);
    put(bytes, 0x98 + 108, 16, 4);
    const std::size_t first = (table + NESTED_SECTIONS * 40 + 0x1FF) & ~std::size_t{0x1FF};
    for (std::size_t i = 0; i < NESTED_SECTIONS; ++i) {
        const std::size_t entry = table + i * 40;
        bytes.replace(entry, 40, std::string(40, '\0'));
        bytes[entry] = 's';
        bytes[entry + 1] = static_cast<char>('0' + i % 10);
        put(bytes, entry + 16, FILE_BYTES - first - 64 * i, 4);
        put(bytes, entry + 20, first + 32 * i, 4);
    }
    for (int change = 0; change < changes; ++change) {
        const std::size_t entry = table + random() % NESTED_SECTIONS * 40;
        put(bytes, entry + 16 + 4 * (random() % 2), random() % FILE_BYTES, 4);
    }
    return bytes;
}

// Seeds whose 16 changes leave a table of cuts that drove std::sort's
// recursion to its deepest (past a worker's stack under AddressSanitizer).
constexpr std::uint32_t DEEPEST_SORT_SEEDS[] = {1, 2, 3, 4, 14};

// Random bytes of FILE_BYTES: the plain file of the same size.
inline std::string plainFile(std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(FILE_BYTES, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

}  // namespace hostile
