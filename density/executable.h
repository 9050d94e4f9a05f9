// Where the parts of an executable lie in its file: the sections of an ELF or
// PE file, the headers and certificate table of a PE file, and the overlay
// (bytes after everything the headers account for). The readers are bounds-
// checked on every field: a header that is truncated or lies about the file
// ends as a problem text beside whatever could be read, never as a read
// outside the file, and the work is bounded by MOST_SECTION_ENTRIES.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The bytes of a file, read by position: `read` delivers up to `count` bytes
// from `offset` on and answers how many (fewer only at the end of the file or
// after a failed read).
struct ByteSource {
    const void* context = nullptr;
    std::size_t (*read)(const void* context, std::uint64_t offset, unsigned char* destination,
                        std::size_t count) = nullptr;
    std::uint64_t length = 0;
};

enum class ExecutableFormat { NONE, ELF, PE };

// One named range of the file. `length` is what lies inside the file: a range
// that the header says runs past the end is cut at the end (and the problem
// says so).
struct FileRange {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Section table entries read at most; the rest of a longer table is left
// unread (a problem says so).
constexpr std::uint32_t MOST_SECTION_ENTRIES = 65536;
// Ranges recorded at most, so that a file's records stay bounded.
constexpr std::size_t MOST_RANGES = 1024;

struct ExecutableLayout {
    ExecutableFormat format = ExecutableFormat::NONE;
    std::vector<FileRange> ranges;  // by offset; ties in table order
    bool hasOverlay = false;
    FileRange overlay;   // valid with hasOverlay; name "overlay"
    std::string problem;  // what was found wrong with the headers; empty when nothing
    int problemCount = 0;
};

// Reads the layout of an ELF file (its section headers, else its program
// headers) or a PE file (its headers, section table by raw offset and size,
// and certificate table). Anything else: format NONE.
ExecutableLayout readExecutableLayout(const ByteSource& source);

// "elf", "pe"; empty for NONE.
const char* formatName(ExecutableFormat format);

// A ByteSource over bytes in memory.
struct MemoryBytes {
    const unsigned char* bytes = nullptr;
    std::size_t length = 0;
};
ByteSource memorySource(const MemoryBytes& memory);
