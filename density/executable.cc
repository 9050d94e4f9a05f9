#include "density/executable.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// A longer name is cut here. The limit must stay within the 256 bytes of a Window, or readWindow
// would cut the name first.
constexpr std::size_t MOST_NAME_BYTES = 64;
// Must hold at least one table entry. ELF entry sizes come from 16-bit fields, so they reach 65535
// at most and one still fits.
constexpr std::size_t TABLE_CHUNK_BYTES = 64 * 1024;

// A fixed-size piece of the file, read once; fields outside what was read are
// 0 and `complete` tells whether everything asked for was there.
struct Window {
    unsigned char bytes[256] = {};
    std::size_t size = 0;
    bool complete = false;
};

// Requests above 256 bytes are cut to 256, and `complete` is judged against the cut size. An
// offset at or past the end gives size 0, which is incomplete unless nothing was asked for.
Window readWindow(const ByteSource& source, std::uint64_t offset, std::size_t size) {
    Window window;
    size = std::min(size, sizeof window.bytes);
    if (offset < source.length) {
        window.size = source.read(source.context, offset, window.bytes, size);
    }
    window.complete = window.size == size;
    return window;
}

// Builds the number from its most significant byte down, so only the index depends on the byte
// order: the bytes 34 12 read as little-endian take index 1 first, then 0, and give 0x1234. A
// `width` above 8 would push the top bytes out.
std::uint64_t field(const unsigned char* bytes, std::size_t available, std::size_t at,
                    std::size_t width, bool bigEndian) {
    // Written as a subtraction so that a large `at` cannot wrap the sum. The 0 returned here looks
    // like a stored 0, so callers that must tell them apart check the window's size first.
    if (at > available || width > available - at) return 0;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t index = bigEndian ? at + i : at + width - 1 - i;
        value = (value << 8) | bytes[index];
    }
    return value;
}

// What fits in the file of [offset, offset + length): the part inside it.
std::uint64_t lengthInside(std::uint64_t offset, std::uint64_t length, std::uint64_t fileLength) {
    if (offset >= fileLength) return 0;
    // For a file of 1000 bytes, offset 900 and length 200 give 100. The check above keeps the
    // subtraction from wrapping.
    return std::min(length, fileLength - offset);
}

// A range that ends exactly at the file's end does not count as past it: in 1000 bytes, 900 + 100
// passes and 900 + 101 does not. The sum is never formed, so huge values cannot wrap into a false
// pass.
bool endsPast(std::uint64_t offset, std::uint64_t length, std::uint64_t fileLength) {
    return offset > fileLength || length > fileLength - offset;
}

// Problems are joined with "; ", the first few of them: a lying table could
// otherwise add one for every entry.
constexpr int MOST_PROBLEMS = 3;

void noteProblem(ExecutableLayout& layout, const std::string& text) {
    // The count stops here too, so a problemCount of 3 means three or more.
    if (layout.problemCount == MOST_PROBLEMS) return;
    if (++layout.problemCount > 1) layout.problem += "; ";
    layout.problem += text;
}

// A name as the records show it: printable ASCII kept, every other byte "?".
std::string shownName(const unsigned char* bytes, std::size_t size) {
    std::string name;
    // The size bound matters as much as the NUL: a PE section name that fills its eight bytes has
    // no terminator.
    for (std::size_t i = 0; i < size && bytes[i] != 0; ++i) {
        name.push_back(bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '?');
    }
    return name;
}

// The NUL-ended names at `offsets` of a string table at [tableOffset,
// tableOffset + tableSize), each empty where it lies outside the table or the
// file. Read in the order of their offsets through one window of
// TABLE_CHUNK_BYTES: a table of many names costs a read per window of the
// table rather than one per name.
std::vector<std::string> namesInTable(const ByteSource& source, std::uint64_t tableOffset,
                                      std::uint64_t tableSize,
                                      const std::vector<std::uint64_t>& offsets) {
    std::vector<std::size_t> order(offsets.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // By a heap, whose stack use stays flat (see density/profile.cc).
    const auto byOffset = [&](std::size_t a, std::size_t b) { return offsets[a] < offsets[b]; };
    std::make_heap(order.begin(), order.end(), byOffset);
    std::sort_heap(order.begin(), order.end(), byOffset);
    std::vector<std::string> names(offsets.size());
    std::vector<unsigned char> window;
    std::uint64_t windowStart = 0;
    std::size_t windowSize = 0;
    for (const std::size_t index : order) {
        const std::uint64_t offset = offsets[index];
        if (offset >= tableSize) continue;
        const std::uint64_t wanted = std::min<std::uint64_t>(tableSize - offset, MOST_NAME_BYTES);
        if (window.empty() || offset < windowStart || offset - windowStart > windowSize ||
            wanted > windowSize - (offset - windowStart)) {
            window.resize(TABLE_CHUNK_BYTES);
            const auto length = static_cast<std::size_t>(
                std::min<std::uint64_t>(tableSize - offset, TABLE_CHUNK_BYTES));
            const std::uint64_t at = tableOffset + offset;
            windowStart = offset;
            windowSize = at < source.length ? source.read(source.context, at, window.data(), length) : 0;
        }
        const std::size_t from = static_cast<std::size_t>(offset - windowStart);
        const std::size_t available =
            std::min<std::size_t>(static_cast<std::size_t>(wanted), windowSize - from);
        names[index] = shownName(window.data() + from, available);
    }
    return names;
}

// Records one range with its length cut to the file. A range that starts past the end is still
// recorded, with length 0, so the list keeps an entry for each section the table names.
void addRange(ExecutableLayout& layout, std::string name, std::uint64_t offset,
              std::uint64_t length, std::uint64_t fileLength) {
    if (layout.ranges.size() == MOST_RANGES) {
        noteProblem(layout, "more than " + std::to_string(MOST_RANGES) +
                                " sections: only the first are measured");
        return;
    }
    if (endsPast(offset, length, fileLength)) {
        // An unnamed range is called by its position among the ranges recorded so far, which can
        // differ from its index in the file's table because skipped entries are not counted. The
        // text is built before `name` is moved away below.
        noteProblem(layout, "section " + (name.empty() ? std::string("#") + std::to_string(layout.ranges.size()) : name) +
                                " runs past the end of the file");
    }
    layout.ranges.push_back({std::move(name), offset, lengthInside(offset, length, fileLength)});
}

void sortRanges(ExecutableLayout& layout) {
    std::stable_sort(layout.ranges.begin(), layout.ranges.end(),
                     [](const FileRange& a, const FileRange& b) { return a.offset < b.offset; });
}

// Reports the first two of `ranges` (sorted) that overlap, among those whose
// names `counts` accepts.
template <typename Counts>
void noteOverlap(ExecutableLayout& layout, Counts counts) {
    const FileRange* previous = nullptr;
    std::uint64_t previousEnd = 0;
    for (const FileRange& range : layout.ranges) {
        // An empty range shares no byte with another, though its offset may lie inside one.
        if (!counts(range) || range.length == 0) continue;
        // With the ranges in offset order, one overlaps an earlier range exactly when it starts
        // before the end reached so far. After a range from 0x200 to 0x400, a start of 0x3F0
        // overlaps and a start of 0x400 merely touches.
        if (previous && range.offset < previousEnd) {
            noteProblem(layout, "sections " + previous->name + " and " + range.name + " overlap");
            return;
        }
        if (range.offset + range.length >= previousEnd) {
            previous = &range;
            // Cannot wrap: addRange has already cut the length so that a non-empty range ends
            // inside the file.
            previousEnd = range.offset + range.length;
        }
    }
}

// The overlay: what follows `imageEnd`, the end of everything the headers
// account for, up to `end`.
void setOverlay(ExecutableLayout& layout, std::uint64_t imageEnd, std::uint64_t end,
                std::uint64_t fileLength) {
    if (imageEnd > fileLength) {
        noteProblem(layout, "the headers account for more bytes than the file has");
    }
    // An end beyond the file, including the UINT64_MAX that rangeEnd and tableEnd return on
    // overflow, is pulled back to the file's end and so leaves no overlay.
    const std::uint64_t start = std::min(imageEnd, fileLength);
    // `end` lies before the file's end when a certificate closes the file. An image end of 0x5000
    // and an `end` of 0x6000 give an overlay of 0x1000 bytes at 0x5000.
    if (start >= end) return;
    layout.hasOverlay = true;
    layout.overlay = {"overlay", start, end - start};
}

// Visits the entries of a table at `offset`, `count` entries of `entrySize`
// bytes, read in chunks; stops at the file's end, a short read or
// MOST_SECTION_ENTRIES. Answers how many were visited.
template <typename Visit>
std::uint64_t visitTable(const ByteSource& source, std::uint64_t offset, std::uint64_t count,
                         std::size_t entrySize, Visit visit) {
    // On the heap: a thread-local chunk would be carved out of every
    // thread's stack, the workers' small ones included.
    std::vector<unsigned char> buffer(TABLE_CHUNK_BYTES);
    unsigned char* const chunk = buffer.data();
    const std::uint64_t most = std::min<std::uint64_t>(count, MOST_SECTION_ENTRIES);
    // Divides by `entrySize`, so callers must rule out 0 first; the readers do so by demanding a
    // minimum entry size. Entries of 40 bytes give 1638 per chunk.
    const std::size_t perChunk = TABLE_CHUNK_BYTES / entrySize;
    std::uint64_t visited = 0;
    while (visited < most) {
        const std::uint64_t at = offset + visited * entrySize;
        // The first test catches a table offset so large that the sum wrapped around.
        if (at < offset || at >= source.length) break;
        const std::size_t entries =
            static_cast<std::size_t>(std::min<std::uint64_t>(perChunk, most - visited));
        const std::size_t delivered = source.read(source.context, at, chunk, entries * entrySize);
        // Rounds down, so an entry that was only partly delivered is not visited: 100 bytes of
        // 40-byte entries count as 2.
        const std::size_t whole = delivered / entrySize;
        for (std::size_t i = 0; i < whole; ++i) visit(visited + i, chunk + i * entrySize);
        visited += whole;
        // Leaving on a short read also guarantees progress, because a pass that goes on has
        // visited at least one entry.
        if (whole < entries) break;
    }
    return visited;
}

// ---- ELF -------------------------------------------------------------------

constexpr std::uint32_t SHT_NULL = 0;
// Such a section has a size in memory but no bytes in the file, so its size must not enter any
// file range.
constexpr std::uint32_t SHT_NOBITS = 8;
constexpr std::uint16_t SHN_XINDEX = 0xFFFF;

// How to decode the fields of one ELF file. The 32-bit and 64-bit headers hold the same fields at
// different offsets and partly in different widths, so `value` takes both positions and picks by
// `wide`.
struct ElfShape {
    bool wide = false;       // 64-bit
    bool bigEndian = false;
    std::uint64_t value(const unsigned char* bytes, std::size_t available, std::size_t at32,
                        std::size_t at64, std::size_t width32, std::size_t width64) const {
        return wide ? field(bytes, available, at64, width64, bigEndian)
                    : field(bytes, available, at32, width32, bigEndian);
    }
};

// The section header fields the reader needs, widened so that both classes share one type. A
// default one, all 0, stands for a missing name table.
struct ElfSection {
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
};

ElfSection elfSection(const ElfShape& shape, const unsigned char* entry, std::size_t size) {
    ElfSection section;
    section.name = static_cast<std::uint32_t>(field(entry, size, 0, 4, shape.bigEndian));
    section.type = static_cast<std::uint32_t>(field(entry, size, 4, 4, shape.bigEndian));
    // From here on the two classes differ, because flags and address before this field are 4 bytes
    // each in the 32-bit form and 8 bytes each in the 64-bit one. `link` moves as well but stays 4
    // bytes wide.
    section.offset = shape.value(entry, size, 16, 24, 4, 8);
    section.size = shape.value(entry, size, 20, 32, 4, 8);
    section.link = static_cast<std::uint32_t>(shape.value(entry, size, 24, 40, 4, 4));
    return section;
}

std::string_view elfSegmentName(std::uint32_t type) {
    switch (type) {
    case 1: return "LOAD";
    case 2: return "DYNAMIC";
    case 3: return "INTERP";
    case 4: return "NOTE";
    case 5: return "SHLIB";
    case 6: return "PHDR";
    case 7: return "TLS";
    case 0x6474E550: return "GNU_EH_FRAME";
    case 0x6474E551: return "GNU_STACK";
    case 0x6474E552: return "GNU_RELRO";
    case 0x6474E553: return "GNU_PROPERTY";
    // Empty tells the caller to fall back on the number in hex.
    default: return {};
    }
}

std::string hexName(std::uint32_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "0x";
    bool started = false;
    for (int shift = 28; shift >= 0; shift -= 4) {
        const unsigned digit = (value >> shift) & 0xF;
        // Leading zeros are dropped, and the last digit is written regardless so that 0 gives
        // "0x0". For 0x1A the first digit written is the one at shift 4, giving "0x1a".
        if (digit != 0 || started || shift == 0) {
            text.push_back(digits[digit]);
            started = true;
        }
    }
    return text;
}

// The end of a table of `count` entries of `size` bytes at `offset`, capped so
// that lying values cannot wrap around.
std::uint64_t tableEnd(std::uint64_t offset, std::uint64_t count, std::uint64_t size) {
    // An absent table must not move the end, whatever its offset field holds; 0 has no effect in
    // the callers' std::max.
    if (count == 0) return 0;
    const std::uint64_t bytes = count * size;  // count < 2^32 and size < 2^16
    return offset > UINT64_MAX - bytes ? UINT64_MAX : offset + bytes;
}

// Stops at UINT64_MAX instead of wrapping. A wrapped sum would look like a small, plausible end,
// while this one makes setOverlay report the headers.
std::uint64_t rangeEnd(std::uint64_t offset, std::uint64_t length) {
    return offset > UINT64_MAX - length ? UINT64_MAX : offset + length;
}

// Reads the program headers: their ranges when the file has no section
// headers (`asRanges`), and in every case the end of the furthest segment.
std::uint64_t readElfSegments(const ByteSource& source, const ElfShape& shape,
                              std::uint64_t phoff, std::uint64_t phnum, std::size_t phentsize,
                              bool asRanges, ExecutableLayout& layout) {
    std::uint64_t furthest = 0;
    std::uint64_t visited = visitTable(source, phoff, phnum, phentsize,
                                       [&](std::uint64_t, const unsigned char* entry) {
        const std::uint32_t type = static_cast<std::uint32_t>(field(entry, phentsize, 0, 4, shape.bigEndian));
        const std::uint64_t offset = shape.value(entry, phentsize, 4, 8, 4, 8);
        const std::uint64_t filesz = shape.value(entry, phentsize, 16, 32, 4, 8);
        // A segment without file bytes, such as a typical GNU_STACK, has nothing to measure, and
        // its offset says nothing about where the content ends.
        if (filesz == 0) return;
        // Stands before the `asRanges` test because bytes covered by a segment belong to the image
        // even when the sections supply the ranges.
        furthest = std::max(furthest, rangeEnd(offset, filesz));
        if (!asRanges) return;
        const std::string_view known = elfSegmentName(type);
        addRange(layout, known.empty() ? hexName(type) : std::string(known), offset, filesz,
                 source.length);
    });
    // Compared with the capped count, so that stopping at MOST_SECTION_ENTRIES is not mistaken for
    // a truncated table.
    if (visited < std::min<std::uint64_t>(phnum, MOST_SECTION_ENTRIES)) {
        noteProblem(layout, "the program header table runs past the end of the file");
    }
    return furthest;
}

// The fields of the ELF header that lead to its two tables.
struct ElfHeader {
    ElfShape shape;
    std::size_t size = 0;  // 52 bytes, 64 for a 64-bit file
    std::uint64_t phoff = 0;
    std::uint64_t phnum = 0;
    std::size_t phentsize = 0;
    std::uint64_t shoff = 0;
    std::uint64_t shnum = 0;
    std::size_t shentsize = 0;
    std::uint64_t shstrndx = 0;
    // Whether a table is there with entries large enough to read.
    bool segmentsUsable = false;
    bool sectionsUsable = false;
};

// The header's shape and fields; false, with the problem noted, where the
// class or the byte order is unknown or the header is cut short.
bool readElfHeader(const ByteSource& source, ElfHeader& header, ExecutableLayout& layout) {
    const Window window = readWindow(source, 0, 64);
    const unsigned char elfClass = window.bytes[4];
    const unsigned char elfData = window.bytes[5];
    if ((elfClass != 1 && elfClass != 2) || (elfData != 1 && elfData != 2)) {
        noteProblem(layout, "unknown ELF class or byte order");
        return false;
    }
    ElfShape& shape = header.shape;
    shape.wide = elfClass == 2;
    shape.bigEndian = elfData == 2;
    header.size = shape.wide ? 64 : 52;
    if (window.size < header.size) {
        noteProblem(layout, "the ELF header is cut short");
        return false;
    }
    const unsigned char* h = window.bytes;
    const std::size_t size = header.size;
    header.phoff = shape.value(h, size, 28, 32, 4, 8);
    header.shoff = shape.value(h, size, 32, 40, 4, 8);
    header.phentsize = static_cast<std::size_t>(shape.value(h, size, 42, 54, 2, 2));
    header.phnum = shape.value(h, size, 44, 56, 2, 2);
    header.shentsize = static_cast<std::size_t>(shape.value(h, size, 46, 58, 2, 2));
    header.shnum = shape.value(h, size, 48, 60, 2, 2);
    header.shstrndx = shape.value(h, size, 50, 62, 2, 2);
    return true;
}

std::size_t elfSectionEntryBytes(const ElfShape& shape) { return shape.wide ? 64 : 40; }
std::size_t elfSegmentEntryBytes(const ElfShape& shape) { return shape.wide ? 56 : 32; }

// Which tables are there with entries large enough to read.
void checkElfEntrySizes(ElfHeader& header, ExecutableLayout& layout) {
    const bool segments = header.phoff != 0 && header.phnum != 0;
    const bool segmentsFit = header.phentsize >= elfSegmentEntryBytes(header.shape);
    header.segmentsUsable = segments && segmentsFit;
    if (segments && !segmentsFit) noteProblem(layout, "program header entries are too small");
    const bool sectionsFit = header.shentsize >= elfSectionEntryBytes(header.shape);
    header.sectionsUsable = header.shoff != 0 && sectionsFit;
    if (header.shoff != 0 && !sectionsFit) {
        noteProblem(layout, "section header entries are too small");
    }
}

// The first section entry, which must be there, and which holds the real
// counts of a file with extended numbering.
void readElfFirstSection(const ByteSource& source, ElfHeader& header, ExecutableLayout& layout) {
    const Window entry = readWindow(source, header.shoff, elfSectionEntryBytes(header.shape));
    if (!entry.complete) {
        noteProblem(layout, "the section header table lies past the end of the file");
        header.sectionsUsable = false;
        return;
    }
    const ElfSection first = elfSection(header.shape, entry.bytes, entry.size);
    if (header.shnum == 0) header.shnum = first.size;
    if (header.shstrndx == SHN_XINDEX) header.shstrndx = first.link;
}

// The section that holds the sections' names; an empty one, with the
// problem noted, where there is none.
ElfSection elfNameSection(const ByteSource& source, const ElfHeader& header,
                          ExecutableLayout& layout) {
    ElfSection names;
    if (header.shstrndx < header.shnum) {
        const Window entry = readWindow(source, header.shoff + header.shstrndx * header.shentsize,
                                        elfSectionEntryBytes(header.shape));
        if (entry.complete) names = elfSection(header.shape, entry.bytes, entry.size);
    }
    if (names.offset == 0 || names.type == SHT_NOBITS) {
        noteProblem(layout, "the section name table is missing");
        return ElfSection{};
    }
    return names;
}

// The sections that hold bytes of the file (the first MOST_RANGES + 1 of
// them kept), with `contentEnd` moved past each.
std::vector<ElfSection> collectElfSections(const ByteSource& source, const ElfHeader& header,
                                           std::uint64_t& contentEnd, ExecutableLayout& layout) {
    std::vector<ElfSection> kept;
    const std::uint64_t visited = visitTable(source, header.shoff, header.shnum, header.shentsize,
                                             [&](std::uint64_t, const unsigned char* bytes) {
        const ElfSection section = elfSection(header.shape, bytes, header.shentsize);
        if (section.type == SHT_NULL || section.type == SHT_NOBITS || section.size == 0) return;
        contentEnd = std::max(contentEnd, rangeEnd(section.offset, section.size));
        if (kept.size() <= MOST_RANGES) kept.push_back(section);
    });
    if (header.shnum > MOST_SECTION_ENTRIES) {
        noteProblem(layout, "more than " + std::to_string(MOST_SECTION_ENTRIES) +
                                " sections: the rest of the table is not read");
    } else if (visited < header.shnum) {
        noteProblem(layout, "the section header table runs past the end of the file (" +
                                std::to_string(visited) + " of " + std::to_string(header.shnum) +
                                " entries)");
    }
    return kept;
}

// The sections' ranges, each under its name; answers the end of the
// furthest section or of the table.
std::uint64_t readElfSections(const ByteSource& source, const ElfHeader& header,
                              ExecutableLayout& layout) {
    std::uint64_t contentEnd = tableEnd(header.shoff, header.shnum, header.shentsize);
    const ElfSection names = elfNameSection(source, header, layout);
    const std::vector<ElfSection> kept = collectElfSections(source, header, contentEnd, layout);
    std::vector<std::uint64_t> nameOffsets;
    nameOffsets.reserve(kept.size());
    for (const ElfSection& section : kept) nameOffsets.push_back(section.name);
    std::vector<std::string> shown = namesInTable(source, names.offset, names.size, nameOffsets);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        addRange(layout, std::move(shown[i]), kept[i].offset, kept[i].size, source.length);
    }
    sortRanges(layout);
    noteOverlap(layout, [](const FileRange&) { return true; });
    return contentEnd;
}

// The sections when the file has them, else the segments; the overlay is
// what lies past the last byte either of them accounts for.
void readElf(const ByteSource& source, ExecutableLayout& layout) {
    layout.format = ExecutableFormat::ELF;
    ElfHeader header;
    if (!readElfHeader(source, header, layout)) return;
    checkElfEntrySizes(header, layout);
    if (header.sectionsUsable) readElfFirstSection(source, header, layout);
    std::uint64_t contentEnd = header.size;
    const bool hasSections = header.sectionsUsable && header.shnum > 0;
    if (hasSections) contentEnd = std::max(contentEnd, readElfSections(source, header, layout));
    if (header.segmentsUsable) {
        contentEnd = std::max(contentEnd, tableEnd(header.phoff, header.phnum, header.phentsize));
        contentEnd = std::max(contentEnd,
                              readElfSegments(source, header.shape, header.phoff, header.phnum,
                                              header.phentsize, !hasSections, layout));
        if (!hasSections) sortRanges(layout);
    }
    setOverlay(layout, contentEnd, source.length, source.length);
}

// ---- PE --------------------------------------------------------------------

constexpr std::size_t COFF_HEADER_BYTES = 20;
constexpr std::size_t PE_SECTION_BYTES = 40;
constexpr std::size_t COFF_SYMBOL_BYTES = 18;
// Directories count from 0, so this one exists only if the header states at least 5.
constexpr std::uint64_t CERTIFICATE_DIRECTORY = 4;

// A section name is eight bytes, or "/123" for the name at offset 123 of the
// COFF string table (long names, such as those of debugging sections).
bool longNameOffset(const std::string& name, std::uint64_t& offset) {
    if (name.size() < 2 || name[0] != '/') return false;
    offset = 0;
    for (std::size_t i = 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        offset = offset * 10 + static_cast<std::uint64_t>(name[i] - '0');
    }
    return true;
}

// A section as the table gives it, before its long name is looked up.
struct PeSection {
    std::string name;
    std::uint64_t rawOffset = 0;
    std::uint64_t rawSize = 0;
    bool hasLongName = false;
    std::uint64_t longNameAt = 0;
};

// The sections' ranges, long names from the string table where it has them.
void addPeSections(const ByteSource& source, std::vector<PeSection>& sections,
                   std::uint64_t stringTable, std::uint64_t stringsSize,
                   ExecutableLayout& layout) {
    std::vector<std::uint64_t> offsets;
    for (const PeSection& section : sections) {
        if (section.hasLongName) offsets.push_back(section.longNameAt);
    }
    std::vector<std::string> longNames = namesInTable(source, stringTable, stringsSize, offsets);
    std::size_t next = 0;
    for (PeSection& section : sections) {
        if (section.hasLongName && !longNames[next++].empty()) {
            section.name = std::move(longNames[next - 1]);
        }
        addRange(layout, std::move(section.name), section.rawOffset, section.rawSize,
                 source.length);
    }
}

// What the COFF and optional headers say of the file's layout.
struct PeHeaders {
    std::uint64_t sectionCount = 0;
    std::uint64_t symbolTable = 0;
    std::uint64_t symbolCount = 0;
    std::uint64_t optionalOffset = 0;
    std::uint64_t optionalSize = 0;
    std::uint64_t headersSize = 0;  // 0 where the optional header is unusable
    std::uint64_t certificateOffset = 0;
    std::uint64_t certificateSize = 0;
};

// The COFF header's fields; false, with the problem noted, where it is cut
// short.
bool readCoffHeader(const ByteSource& source, std::uint64_t peOffset, PeHeaders& pe,
                    ExecutableLayout& layout) {
    const Window coff = readWindow(source, peOffset + 4, COFF_HEADER_BYTES);
    if (!coff.complete) {
        noteProblem(layout, "the COFF header is cut short");
        return false;
    }
    pe.sectionCount = field(coff.bytes, coff.size, 2, 2, false);
    pe.symbolTable = field(coff.bytes, coff.size, 8, 4, false);
    pe.symbolCount = field(coff.bytes, coff.size, 12, 4, false);
    pe.optionalSize = field(coff.bytes, coff.size, 16, 2, false);
    pe.optionalOffset = peOffset + 4 + COFF_HEADER_BYTES;
    return true;
}

// The optional header's size of the headers and its certificate directory,
// where it is one of the two known kinds and whole.
void readOptionalHeader(const ByteSource& source, PeHeaders& pe, ExecutableLayout& layout) {
    const Window optional =
        readWindow(source, pe.optionalOffset, std::min<std::uint64_t>(pe.optionalSize, 256));
    const std::uint64_t magic = field(optional.bytes, optional.size, 0, 2, false);
    if (magic != 0x10B && magic != 0x20B) {
        noteProblem(layout, pe.optionalSize == 0 ? "no optional header"
                                                 : "unknown optional header magic");
        return;
    }
    if (!optional.complete || optional.size < 64) {
        noteProblem(layout, "the optional header is cut short");
        return;
    }
    const bool wide = magic == 0x20B;
    pe.headersSize = field(optional.bytes, optional.size, 60, 4, false);
    const std::size_t directoryCountAt = wide ? 108 : 92;
    const std::size_t directoriesAt = wide ? 112 : 96;
    const std::uint64_t directoryCount =
        field(optional.bytes, optional.size, directoryCountAt, 4, false);
    const std::size_t certificateAt = directoriesAt + CERTIFICATE_DIRECTORY * 8;
    if (directoryCount > CERTIFICATE_DIRECTORY && certificateAt + 8 <= optional.size) {
        pe.certificateOffset = field(optional.bytes, optional.size, certificateAt, 4, false);
        pe.certificateSize = field(optional.bytes, optional.size, certificateAt + 4, 4, false);
    }
}

// The COFF string table that long section names point into.
struct CoffStrings {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool present = false;
};

CoffStrings coffStrings(const ByteSource& source, const PeHeaders& pe) {
    CoffStrings strings;
    strings.offset = pe.symbolTable + pe.symbolCount * COFF_SYMBOL_BYTES;
    strings.present = pe.symbolTable != 0 && strings.offset < source.length;
    if (strings.present) {
        const Window sizeField = readWindow(source, strings.offset, 4);
        strings.size = field(sizeField.bytes, sizeField.size, 0, 4, false);
    }
    return strings;
}

// The sections that hold bytes of the file (the first MOST_RANGES of them
// kept), with `sectionsEnd` moved past each.
std::vector<PeSection> collectPeSections(const ByteSource& source, const PeHeaders& pe,
                                         const CoffStrings& strings, std::uint64_t& sectionsEnd,
                                         std::uint64_t& visited) {
    std::vector<PeSection> sections;
    const std::uint64_t tableOffset = pe.optionalOffset + pe.optionalSize;
    visited = visitTable(source, tableOffset, pe.sectionCount, PE_SECTION_BYTES,
                         [&](std::uint64_t, const unsigned char* entry) {
        const std::uint64_t rawSize = field(entry, PE_SECTION_BYTES, 16, 4, false);
        const std::uint64_t rawOffset = field(entry, PE_SECTION_BYTES, 20, 4, false);
        if (rawSize == 0) return;
        sectionsEnd = std::max(sectionsEnd, rawOffset + rawSize);
        if (sections.size() < MOST_RANGES) {
            PeSection section{shownName(entry, 8), rawOffset, rawSize};
            section.hasLongName = strings.present && longNameOffset(section.name, section.longNameAt);
            sections.push_back(std::move(section));
        }
    });
    return sections;
}

// The certificate table's range; answers where the overlay ends: the
// certificate is given by file offset and is usually the last bytes of a
// signed file, which are then no overlay.
std::uint64_t addCertificate(const PeHeaders& pe, std::uint64_t sectionsEnd,
                             std::uint64_t fileLength, ExecutableLayout& layout) {
    if (pe.certificateSize == 0 || pe.certificateOffset == 0) return fileLength;
    addRange(layout, "certificate", pe.certificateOffset, pe.certificateSize, fileLength);
    if (rangeEnd(pe.certificateOffset, pe.certificateSize) >= fileLength &&
        pe.certificateOffset >= sectionsEnd) {
        return std::min(pe.certificateOffset, fileLength);
    }
    return fileLength;
}

// The headers, the sections and the certificate as ranges; the overlay is
// what lies past everything the headers account for: the headers, the
// section table, the sections and the COFF symbols with their strings.
void readPe(const ByteSource& source, std::uint64_t peOffset, ExecutableLayout& layout) {
    layout.format = ExecutableFormat::PE;
    PeHeaders pe;
    if (!readCoffHeader(source, peOffset, pe, layout)) return;
    readOptionalHeader(source, pe, layout);
    if (pe.headersSize > 0) addRange(layout, "headers", 0, pe.headersSize, source.length);
    const CoffStrings strings = coffStrings(source, pe);
    const std::uint64_t tableOffset = pe.optionalOffset + pe.optionalSize;
    std::uint64_t sectionsEnd =
        std::max(pe.headersSize, tableOffset + pe.sectionCount * PE_SECTION_BYTES);
    if (strings.present) sectionsEnd = std::max(sectionsEnd, strings.offset + strings.size);
    std::uint64_t visited = 0;
    std::vector<PeSection> sections = collectPeSections(source, pe, strings, sectionsEnd, visited);
    addPeSections(source, sections, strings.offset, strings.size, layout);
    if (visited < pe.sectionCount) {
        noteProblem(layout, "the section table runs past the end of the file (" +
                                std::to_string(visited) + " of " +
                                std::to_string(pe.sectionCount) + " entries)");
    }
    const std::uint64_t overlayEnd = addCertificate(pe, sectionsEnd, source.length, layout);
    sortRanges(layout);
    noteOverlap(layout, [](const FileRange& range) {
        return range.name != "headers" && range.name != "certificate";
    });
    setOverlay(layout, sectionsEnd, overlayEnd, source.length);
}

// The `read` function behind memorySource. The early return keeps the subtraction from wrapping
// and leaves memcpy uncalled for an empty buffer, whose pointer may be null.
std::size_t readMemory(const void* context, std::uint64_t offset, unsigned char* destination,
                       std::size_t count) {
    const auto* memory = static_cast<const MemoryBytes*>(context);
    if (offset >= memory->length) return 0;
    const std::size_t available = static_cast<std::size_t>(memory->length - offset);
    const std::size_t delivered = std::min(count, available);
    std::memcpy(destination, memory->bytes + offset, delivered);
    return delivered;
}

}  // namespace

ExecutableLayout readExecutableLayout(const ByteSource& source) {
    ExecutableLayout layout;
    const Window start = readWindow(source, 0, 64);
    // The literal is split because a hex escape takes every hex digit that follows, and the E
    // would be read as part of it.
    if (start.size >= 4 && std::memcmp(start.bytes, "\x7F" "ELF", 4) == 0) {
        readElf(source, layout);
    } else if (start.size >= 2 && start.bytes[0] == 'M' && start.bytes[1] == 'Z') {
        // A PE file only where the DOS header leads to the PE signature; a
        // bare DOS program, or any file that begins with "MZ", is none.
        const std::uint64_t peOffset = field(start.bytes, start.size, 0x3C, 4, false);
        const Window signature = readWindow(source, peOffset, 4);
        // The offset field ends at byte 0x40, so a shorter file has no usable one and `peOffset`
        // is then 0. memcmp is used because the signature contains NULs.
        if (start.size >= 0x40 && signature.complete &&
            std::memcmp(signature.bytes, "PE\0\0", 4) == 0) {
            readPe(source, peOffset, layout);
        }
    }
    return layout;
}

const char* formatName(ExecutableFormat format) {
    switch (format) {
    case ExecutableFormat::ELF: return "elf";
    case ExecutableFormat::PE: return "pe";
    case ExecutableFormat::NONE: break;
    }
    return "";
}

// The source keeps the address of `memory`, not a copy, so both the MemoryBytes and the bytes it
// points to must outlive every read.
ByteSource memorySource(const MemoryBytes& memory) {
    ByteSource source;
    source.context = &memory;
    source.read = readMemory;
    source.length = memory.length;
    return source;
}
