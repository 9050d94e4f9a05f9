/*
 * Builds small ELF and PE files in memory, reads their layout and compares the ranges, the overlay
 * and the problem with expected values. elfFile and peFile write header fields through put, and
 * some tests then patch single fields of the result. layoutOf reads such a file, and rangesText
 * flattens the layout into one string. A table of cases runs through one parameterised test; the
 * later tests cover extended counts, the cap on records, long names and the number of reads, for
 * which a counting source stands between the reader and the bytes.
 */
#include "density/executable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Writes the low `width` bytes of `value` at `at`, lowest byte first: 0x200 in 4 bytes becomes 00
// 02 00 00. Higher bytes are dropped. A string that is too short grows with zero bytes, which is
// why the builders cut their result back to the wanted length at the end.
void put(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
    if (bytes.size() < at + width) bytes.resize(at + width, '\0');
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One section as the builders write it. Offset and size go into the table unchecked, so a case can
// make sections overlap or run past the end. peFile does not use `type`, and the PE cases pass 0.
struct Section {
    std::string name;
    std::uint32_t type;  // ELF: 1 PROGBITS, 8 NOBITS
    std::uint64_t offset;
    std::uint64_t size;
};

// A little-endian 64-bit ELF file of `length` bytes with these sections
// (a null one first, the name table last) and its section table at `shoff`.
std::string elfFile(const std::vector<Section>& sections, std::uint64_t shoff,
                    std::size_t length, std::uint64_t shnum = 0) {
    // The 64 header bytes exist even for a shorter `length`, since the fields below have fixed
    // places; the last resize does the cutting.
    std::string bytes(std::max<std::size_t>(length, 64), '\x11');
    bytes.replace(0, 64, std::string(64, '\0'));
    // The literal is in two parts because a hex escape takes in every hex digit after it, and E is
    // one.
    bytes.replace(0, 4, "\x7F" "ELF");
    bytes[4] = 2;
    bytes[5] = 1;
    // Offset 0 holds the empty name, so real names start at 1. For TWO_ELF the table takes 1 + 6 +
    // 5 + 6 + 7 = 25 bytes, the 25 in the expected ranges.
    std::string names(1, '\0');
    std::vector<std::uint64_t> nameOffsets;
    for (const Section& section : sections) {
        nameOffsets.push_back(names.size());
        names += section.name + '\0';
    }
    const std::uint64_t namesName = names.size();
    names += std::string(".names") + '\0';
    const std::uint64_t namesAt = 0x40;
    bytes.replace(namesAt, names.size(), names);
    const std::uint64_t count = sections.size() + 2;
    put(bytes, 40, shoff, 8);
    put(bytes, 58, 64, 2);
    // A given `shnum` changes the header alone; the table keeps its real entries, so a header can
    // claim 65535 sections over a table of five.
    put(bytes, 60, shnum ? shnum : count, 2);
    put(bytes, 62, count - 1, 2);
    std::string table(64, '\0');  // the null section
    for (std::size_t i = 0; i < sections.size(); ++i) {
        std::string entry(64, '\0');
        put(entry, 0, nameOffsets[i], 4);
        put(entry, 4, sections[i].type, 4);
        put(entry, 24, sections[i].offset, 8);
        put(entry, 32, sections[i].size, 8);
        table += entry;
    }
    std::string nameEntry(64, '\0');
    put(nameEntry, 0, namesName, 4);
    put(nameEntry, 4, 3, 4);
    put(nameEntry, 24, namesAt, 8);
    put(nameEntry, 32, names.size(), 8);
    table += nameEntry;
    // Writes only the part of the table that fits. At 0x200 in a file of 0x2C0 bytes that is 192
    // bytes, 3 of 5 entries. The condition also keeps replace from throwing for a table offset
    // past the end.
    if (shoff < bytes.size()) bytes.replace(shoff, std::min(table.size(), bytes.size() - shoff),
                                             table.substr(0, bytes.size() - shoff));
    bytes.resize(length);
    return bytes;
}

// A PE32+ file: DOS header, signature at 0x80, optional header of 240 bytes
// with SizeOfHeaders 0x200 and the certificate directory, then the sections'
// table.
std::string peFile(const std::vector<Section>& sections, std::size_t length,
                   std::uint64_t certificateAt = 0, std::uint64_t certificateSize = 0,
                   std::uint64_t sectionCount = 0, char fill = '\x22') {
    std::string bytes(length, fill);
    bytes.replace(0, 2, "MZ");
    put(bytes, 0x3C, 0x80, 4);
    // The length is passed because the signature contains zero bytes, at which a plain literal
    // would end.
    bytes.replace(0x80, 4, std::string("PE\0\0", 4));
    put(bytes, 0x86, sectionCount ? sectionCount : sections.size(), 2);
    put(bytes, 0x94, 240, 2);
    const std::size_t optional = 0x98;
    put(bytes, optional, 0x20B, 2);
    put(bytes, optional + 60, 0x200, 4);
    put(bytes, optional + 108, 16, 4);
    // The certificate is entry 4 of the data directories, which start 112 bytes into the optional
    // header and take 8 bytes each; 16 of them end at 112 + 128 = 240.
    put(bytes, optional + 112 + 4 * 8, certificateAt, 4);
    put(bytes, optional + 112 + 4 * 8 + 4, certificateSize, 4);
    std::size_t at = optional + 240;
    for (const Section& section : sections) {
        std::string entry(40, '\0');
        entry.replace(0, std::min<std::size_t>(8, section.name.size()), section.name.substr(0, 8));
        put(entry, 16, section.size, 4);
        put(entry, 20, section.offset, 4);
        // An entry that does not fit whole is left out, and the bytes in its place stay as they
        // were.
        if (at + 40 <= bytes.size()) bytes.replace(at, 40, entry);
        at += 40;
    }
    bytes.resize(length);
    return bytes;
}

ExecutableLayout layoutOf(const std::string& bytes) {
    // Points into `bytes` without copying them, and is a named local so that it lives through the
    // read.
    const MemoryBytes memory{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
    return readExecutableLayout(memorySource(memory));
}

// Gives each range as name@offset+length with a space after it, in the layout's own order, and
// then the overlay with no space. An expected text without an overlay therefore ends in a space.
std::string rangesText(const ExecutableLayout& layout) {
    std::string text;
    for (const FileRange& range : layout.ranges) {
        text += range.name + "@" + std::to_string(range.offset) + "+" +
                std::to_string(range.length) + " ";
    }
    if (layout.hasOverlay) {
        text += "overlay@" + std::to_string(layout.overlay.offset) + "+" +
                std::to_string(layout.overlay.length);
    }
    return text;
}

struct LayoutCase {
    const char* name;
    std::string bytes;
    ExecutableFormat format;
    std::string ranges;  // rangesText
    std::string problem;  // the start of the problem text; empty: none
};

class Layouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layouts, RangesAndProblem) {
    const LayoutCase& c = GetParam();
    const ExecutableLayout layout = layoutOf(c.bytes);
    EXPECT_EQ(c.format, layout.format);
    EXPECT_EQ(c.ranges, rangesText(layout));
    // An expected problem may stand anywhere in the text, but where none is expected the text must
    // be empty, so a surprise problem fails the case.
    if (c.problem.empty()) {
        EXPECT_EQ("", layout.problem);
    } else {
        EXPECT_THAT(layout.problem, testing::HasSubstr(c.problem));
    }
}

// .bss shares its offset with .data and would end far past the file, yet as NOBITS it has no bytes
// there: it must give neither a range nor a problem.
const std::vector<Section> TWO_ELF = {{".text", 1, 0x100, 0x80}, {".bss", 8, 0x180, 0x1000},
                                      {".data", 1, 0x180, 0x40}};
// Section table at 0x200: 5 entries of 64 bytes end at 0x340.

std::vector<LayoutCase> layoutCases() {
    // Ranges are expected by offset, not in table order: .names is last in the table but comes
    // first. A range that runs past the end is clipped, as .big at 768 in a file of 832 bytes
    // keeps 64. With its table cut short, .text has no name, because the name table's entry is
    // gone. A PE overlay stops where the certificate starts: 1024 + 768 = 1792. In
    // pe_65535_sections the table starts at 392, so (768 - 392) / 40 gives 9 whole entries; the
    // zero filler makes the eight after .text empty.
    std::vector<LayoutCase> cases = {
        {"elf", elfFile(TWO_ELF, 0x200, 0x340), ExecutableFormat::ELF,
         ".names@64+25 .text@256+128 .data@384+64 ", ""},
        {"elf_with_overlay", elfFile(TWO_ELF, 0x200, 0x400), ExecutableFormat::ELF,
         ".names@64+25 .text@256+128 .data@384+64 overlay@832+192", ""},
        {"elf_table_cut_short", elfFile(TWO_ELF, 0x200, 0x2C0), ExecutableFormat::ELF,
         "@256+128 ", "the section header table runs past the end of the file (3 of 5"},
        {"elf_section_past_the_end",
         elfFile({{".text", 1, 0x100, 0x80}, {".big", 1, 0x300, 0x10000}}, 0x180, 0x340),
         ExecutableFormat::ELF, ".names@64+19 .text@256+128 .big@768+64 ",
         "section .big runs past the end"},
        {"elf_overlapping",
         elfFile({{".a", 1, 0x100, 0x80}, {".b", 1, 0x140, 0x80}}, 0x200, 0x300),
         ExecutableFormat::ELF, ".names@64+14 .a@256+128 .b@320+128 ", "sections .a and .b overlap"},
        {"elf_65535_sections_in_a_short_file", elfFile(TWO_ELF, 0x200, 0x340, 0xFFFF),
         ExecutableFormat::ELF, ".names@64+25 .text@256+128 .data@384+64 ",
         "the section header table runs past the end of the file (5 of 65535"},
        {"elf_table_past_the_end", elfFile(TWO_ELF, 0x10000, 0x340), ExecutableFormat::ELF,
         "overlay@64+768", "the section header table lies past"},
        {"elf_cut_in_its_header", std::string("\x7F" "ELF\x02\x01", 6) + std::string(20, '\0'),
         ExecutableFormat::ELF, "", "the ELF header is cut short"},
        {"elf_unknown_class", std::string("\x7F" "ELF\x07\x01", 6) + std::string(80, '\0'),
         ExecutableFormat::ELF, "", "unknown ELF class"},
        {"pe", peFile({{".text", 0, 0x200, 0x200}, {".data", 0, 0x400, 0x100}}, 0x500),
         ExecutableFormat::PE, "headers@0+512 .text@512+512 .data@1024+256 ", ""},
        {"pe_with_overlay_and_certificate",
         peFile({{".text", 0, 0x200, 0x200}}, 0x800, 0x700, 0x100), ExecutableFormat::PE,
         "headers@0+512 .text@512+512 certificate@1792+256 overlay@1024+768", ""},
        {"pe_signed_without_overlay", peFile({{".text", 0, 0x200, 0x200}}, 0x480, 0x400, 0x80),
         ExecutableFormat::PE, "headers@0+512 .text@512+512 certificate@1024+128 ", ""},
        {"pe_bss_has_no_range", peFile({{".text", 0, 0x200, 0x200}, {".bss", 0, 0, 0}}, 0x400),
         ExecutableFormat::PE, "headers@0+512 .text@512+512 ", ""},
        {"pe_section_past_the_end", peFile({{".text", 0, 0x200, 0x100000}}, 0x300),
         ExecutableFormat::PE, "headers@0+512 .text@512+256 ", "section .text runs past"},
        {"pe_overlapping",
         peFile({{".a", 0, 0x200, 0x200}, {".b", 0, 0x300, 0x200}}, 0x500), ExecutableFormat::PE,
         "headers@0+512 .a@512+512 .b@768+512 ", "sections .a and .b overlap"},
        {"pe_65535_sections", peFile({{".text", 0, 0x200, 0x80}}, 0x300, 0, 0, 0xFFFF, '\0'),
         ExecutableFormat::PE, "headers@0+512 .text@512+128 ",
         "the section table runs past the end of the file (9 of 65535"},
        {"pe_cut_in_the_coff_header", peFile({}, 0x88), ExecutableFormat::PE, "",
         "the COFF header is cut short"},
        {"pe_cut_in_the_optional_header", peFile({}, 0xB0), ExecutableFormat::PE, "",
         "the optional header is cut short"},
        {"mz_without_pe", std::string("MZ") + std::string(200, '\0'), ExecutableFormat::NONE, "",
         ""},
        {"mz_pointing_past_the_end",
         [] { std::string b = "MZ" + std::string(100, '\0'); put(b, 0x3C, 0xFFFFFFF0, 4); return b; }(),
         ExecutableFormat::NONE, "", ""},
        {"text", "just some text, no executable", ExecutableFormat::NONE, "", ""},
        {"nothing", "", ExecutableFormat::NONE, "", ""},
    };
    return cases;
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Files, Layouts, testing::ValuesIn(layoutCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Extended numbering: a count of 0 in the header and the real count in the
// first entry; more entries than are ever read stops the reading at the cap.
TEST(Layout, ExtendedSectionCountsAreReadAndCapped) {
    std::string bytes = elfFile(TWO_ELF, 0x200, 0x340);
    put(bytes, 60, 0, 2);
    put(bytes, 0x200 + 32, 5, 8);  // the null entry's size: the count
    EXPECT_EQ(".names@64+25 .text@256+128 .data@384+64 ", rangesText(layoutOf(bytes)));

    // The file still holds five entries, so the table also runs past the end; the message about
    // the cap is the one that must appear.
    put(bytes, 0x200 + 32, 70000, 8);
    const ExecutableLayout capped = layoutOf(bytes);
    EXPECT_THAT(capped.problem,
                testing::HasSubstr("more than 65536 sections: the rest of the table is not read"));
}

// The PE section table of a file that is nearly all table: every entry read,
// only MOST_RANGES of them recorded.
TEST(Layout, RecordsStayBounded) {
    std::vector<Section> many;
    // The table ends at 392 + 2000 * 40 = 80392, inside the file, so the limit met here is the one
    // on records. The sections all share the same bytes, which is reason enough for a problem.
    for (int i = 0; i < 2000; ++i) many.push_back({".s", 0, 0x200, 0x10});
    const ExecutableLayout layout = layoutOf(peFile(many, 0x200 + 2000 * 40 + 0x400));
    EXPECT_EQ(MOST_RANGES, layout.ranges.size());
    EXPECT_NE("", layout.problem);
}

// Long PE names ("/4") come from the COFF string table.
TEST(Layout, LongPeNamesFromTheStringTable) {
    std::string bytes = peFile({{"/4", 0, 0x200, 0x100}}, 0x400);
    put(bytes, 0x8C, 0x300, 4);  // symbol table
    // Symbols take 18 bytes each: 0x300 + 2 * 18 = 0x324. The string table's size of 20 includes
    // its own 4-byte field, so "/4" is the first name, at 0x328. The table ends at 804 + 20 = 824,
    // where the overlay begins.
    put(bytes, 0x90, 2, 4);      // two symbols: the strings at 0x324
    put(bytes, 0x324, 20, 4);
    bytes.replace(0x328, 12, std::string(".debug_info\0", 12));
    EXPECT_EQ("headers@0+512 .debug_info@512+256 overlay@824+200", rangesText(layoutOf(bytes)));
}

// The reads of a file of 1,000 named sections: a few whatever the number of
// sections, where a read per name once made a table past the first chunk cost
// a read per section. ELF names from its name table, PE long names ("/123")
// from the COFF string table.
struct CountedReads {
    // Kept beside the source made from it, so that both live through the whole read.
    MemoryBytes memory;
    ByteSource inner;
    int reads = 0;
};

std::size_t countedRead(const void* context, std::uint64_t offset, unsigned char* destination,
                        std::size_t count) {
    // The context arrives as const, but the object behind it is the non-const local of
    // readsOfLayout, so casting the const away to count is allowed.
    auto* counted = static_cast<CountedReads*>(const_cast<void*>(context));
    ++counted->reads;
    return counted->inner.read(counted->inner.context, offset, destination, count);
}

int readsOfLayout(const std::string& bytes, ExecutableLayout& layout) {
    CountedReads counted;
    counted.memory = {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
    counted.inner = memorySource(counted.memory);
    ByteSource source;
    source.context = &counted;
    source.read = countedRead;
    source.length = bytes.size();
    layout = readExecutableLayout(source);
    return counted.reads;
}

TEST(Layout, ManyNamedSectionsCostAFewReads) {
    std::vector<Section> elfSections, peSections;
    // Leaves room for the size field, so strings.size() is at once the offset of the next name:
    // "/4", then "/15" after the 11 bytes of ".section_0". The offsets stay within five digits and
    // fit the 8-byte name field.
    std::string strings(4, '\0');
    for (int i = 0; i < 1000; ++i) {
        const std::string name = ".section_" + std::to_string(i);
        elfSections.push_back({name, 1, 0x20000 + 16u * i, 0x100});
        peSections.push_back({"/" + std::to_string(strings.size()), 0, 0x20000 + 16u * i, 0x100});
        strings += name + '\0';
    }
    ExecutableLayout layout;
    EXPECT_LT(readsOfLayout(elfFile(elfSections, 0x8000, 0x30000), layout), 10);
    ASSERT_EQ(1001u, layout.ranges.size());  // the name table among them
    EXPECT_EQ(".section_0", layout.ranges[1].name);
    EXPECT_EQ(".section_999", layout.ranges.back().name);

    std::string pe = peFile(peSections, 0x30000);
    const std::size_t symbols = 0x2C000;
    put(pe, 0x8C, symbols, 4);
    put(pe, 0x90, 0, 4);
    // The size is known only after the loop. With no symbols the strings start right at `symbols`,
    // and they end before 0x30000, so the replace below keeps the file's length.
    put(strings, 0, strings.size(), 4);
    pe.replace(symbols, strings.size(), strings);
    EXPECT_LT(readsOfLayout(pe, layout), 12);
    ASSERT_EQ(1001u, layout.ranges.size());  // the headers among them
    EXPECT_EQ(".section_0", layout.ranges[1].name);
    EXPECT_EQ(".section_999", layout.ranges.back().name);
}

}  // namespace
