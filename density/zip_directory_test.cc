/*
 * Builds small zip archives byte by byte in memory and checks what readZipDirectory makes of them.
 * Items and options go through zipOf, which answers the whole archive as a string; a test may cut
 * that string or overwrite bytes in it before read hands it to the reader. Slicing the same string
 * by the offsets the reader reports turns a wrong offset into visibly wrong data. The tests that
 * patch bytes rely on the exact layout zipOf writes, so a change of field order or width there
 * must be carried into them.
 */
#include "density/zip_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Lowest byte first, as zip stores numbers: 0x04034b50 in 4 bytes becomes 50 4b 03 04, which is
// "PK\3\4". Bits above `width` bytes are dropped silently, so 65546 put in 2 bytes would read back
// as 10.
void put(std::string& bytes, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The data is written exactly as given and never compressed; `method` is only a label in the
// headers. Since 0 in `unpacked` stands for the data's length, an item with data cannot declare an
// unpacked size of zero.
struct Item {
    std::string name;
    std::string data;  // the stored bytes
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint64_t unpacked = 0;  // 0: data's length
};

struct Options {
    std::string before;        // bytes put before the archive, offsets not moved
    bool zip64 = false;        // every size and offset through the zip64 fields
    std::int64_t count = -1;   // the count the end record announces; -1: the true one
    std::vector<int> pointAt;  // central entries: which item's local header each names
};

// A zip of `items` built by hand, as a writer lays it out: local headers and
// data, the central directory, the end record.
std::string zipOf(const std::vector<Item>& items, const Options& options = {}) {
    std::string bytes;
    std::vector<std::uint64_t> headers;
    for (const Item& item : items) {
        // Offsets count from the archive's own first byte; `before` is put in front only at the
        // end, so they stay too small by its length.
        headers.push_back(bytes.size());
        put(bytes, 0x04034b50, 4);
        put(bytes, 20, 2);
        put(bytes, item.flags, 2);
        put(bytes, item.method, 2);
        put(bytes, 0, 4);
        // The CRC stays zero in both headers: the reader copies the central one without comparing
        // it to the data.
        put(bytes, 0, 4);
        put(bytes, item.data.size(), 4);
        put(bytes, item.unpacked ? item.unpacked : item.data.size(), 4);
        put(bytes, item.name.size(), 2);
        put(bytes, 0, 2);
        bytes += item.name;
        bytes += item.data;
    }
    const std::uint64_t directoryAt = bytes.size();
    std::vector<int> entries = options.pointAt;
    // Without `pointAt` each item gets one central entry, in order. Repeating an index there gives
    // several entries that share one local header.
    if (entries.empty()) {
        for (std::size_t i = 0; i < items.size(); ++i) entries.push_back(static_cast<int>(i));
    }
    for (const int index : entries) {
        const Item& item = items[static_cast<std::size_t>(index)];
        const std::uint64_t unpacked = item.unpacked ? item.unpacked : item.data.size();
        put(bytes, 0x02014b50, 4);
        put(bytes, 20, 2);
        put(bytes, 20, 2);
        put(bytes, item.flags, 2);
        put(bytes, item.method, 2);
        put(bytes, 0, 4);
        put(bytes, 0, 4);
        // All ones in a fixed field sends the reader to the zip64 extra field for the real value;
        // a field holding anything else would take no value from it.
        put(bytes, options.zip64 ? 0xFFFFFFFF : item.data.size(), 4);
        put(bytes, options.zip64 ? 0xFFFFFFFF : unpacked, 4);
        put(bytes, item.name.size(), 2);
        // 28 is the extra field's 4 bytes of id and size plus three 8-byte values.
        put(bytes, options.zip64 ? 28 : 0, 2);
        put(bytes, 0, 2);
        put(bytes, 0, 2);
        put(bytes, 0, 2);
        put(bytes, 0, 4);
        put(bytes, options.zip64 ? 0xFFFFFFFF : headers[static_cast<std::size_t>(index)], 4);
        bytes += item.name;
        if (options.zip64) {
            put(bytes, 0x0001, 2);
            put(bytes, 24, 2);
            // The order here is unpacked, stored, offset, while the fixed header has the stored
            // size first. readZip64ExtraField takes the values by position, so swapping two would
            // swap their meaning.
            put(bytes, unpacked, 8);
            put(bytes, item.data.size(), 8);
            put(bytes, headers[static_cast<std::size_t>(index)], 8);
        }
    }
    // Taken before the zip64 records are appended, so that the size covers the central entries
    // alone.
    const std::uint64_t directorySize = bytes.size() - directoryAt;
    const std::uint64_t count = options.count >= 0 ? static_cast<std::uint64_t>(options.count)
                                                   : entries.size();
    if (options.zip64) {
        const std::uint64_t recordAt = bytes.size();
        put(bytes, 0x06064b50, 4);
        // The record's size leaves out its first 12 bytes, the signature and this field: 56 - 12 =
        // 44.
        put(bytes, 44, 8);
        put(bytes, 45, 2);
        put(bytes, 45, 2);
        put(bytes, 0, 4);
        put(bytes, 0, 4);
        put(bytes, count, 8);
        put(bytes, count, 8);
        put(bytes, directorySize, 8);
        put(bytes, directoryAt, 8);
        put(bytes, 0x07064b50, 4);
        put(bytes, 0, 4);
        put(bytes, recordAt, 8);
        put(bytes, 1, 4);
    }
    put(bytes, 0x06054b50, 4);
    put(bytes, 0, 2);
    put(bytes, 0, 2);
    put(bytes, options.zip64 ? 0xFFFF : count, 2);
    put(bytes, options.zip64 ? 0xFFFF : count, 2);
    put(bytes, options.zip64 ? 0xFFFFFFFF : directorySize, 4);
    put(bytes, options.zip64 ? 0xFFFFFFFF : directoryAt, 4);
    // Must equal the length of the text that follows: findZipEndRecord prefers the record whose
    // comment ends exactly at the end of the file.
    put(bytes, 7, 2);
    bytes += "comment";
    return options.before + bytes;
}

// The result owns its names and problem text, so it stays valid after a temporary `bytes` is gone.
ZipDirectory read(const std::string& bytes) {
    const MemoryBytes memory{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
    return readZipDirectory(memorySource(memory));
}

// The stored bytes each member's offset and size cut out of the file.
std::vector<std::string> cutOut(const std::string& bytes, const ZipDirectory& directory) {
    std::vector<std::string> data;
    for (const ZipMember& member : directory.members) {
        // substr throws when the offset lies beyond the string, so this suits only directories
        // whose members begin inside the file.
        data.push_back(bytes.substr(member.dataOffset, member.storedInFile));
    }
    return data;
}

// Covers an empty directory, a plain member, one whose stored and unpacked sizes differ (7 and
// 99), and an encrypted one whose name holds a NUL and non-ASCII bytes. The sizeof keeps the bytes
// after that NUL, which a plain literal would lose.
const std::vector<Item> SAMPLE = {
    {"dir/", ""},
    {"dir/a.txt", "hello, world"},
    {"MZ.exe", "MZ\x90" "rest", 8, 0, 99},
    {std::string("raw\0\xff\xfe name", sizeof "raw\0\xff\xfe name" - 1), "xyz", 0, 1},
};

TEST(ZipDirectory, EveryMemberIsPlacedWithItsNameMethodFlagsAndSizes) {
    for (const bool zip64 : {false, true}) {
        // With the stub, the directory is announced at 172 but lies at 1172. The reader finds no
        // signature at 172, steps back from the end records by the directory's size and adds the
        // difference of 1000 to each header offset.
        for (const std::string& before : {std::string(), std::string(1000, 'S')}) {
            SCOPED_TRACE(std::string(zip64 ? "zip64" : "zip") + (before.empty() ? "" : " after a stub"));
            const std::string bytes = zipOf(SAMPLE, {.before = before, .zip64 = zip64, .count = -1, .pointAt = {}});
            const ZipDirectory directory = read(bytes);
            ASSERT_TRUE(directory.found);
            EXPECT_EQ(directory.zip64, zip64);
            EXPECT_EQ(directory.problem, "");
            ASSERT_EQ(directory.members.size(), SAMPLE.size());
            EXPECT_THAT(cutOut(bytes, directory),
                        testing::ElementsAre("", "hello, world", "MZ\x90" "rest", "xyz"));
            for (std::size_t i = 0; i < SAMPLE.size(); ++i) {
                const ZipMember& member = directory.members[i];
                EXPECT_EQ(member.name, SAMPLE[i].name);  // every byte, a NUL included
                EXPECT_EQ(member.method, SAMPLE[i].method);
                EXPECT_EQ(member.encrypted, SAMPLE[i].flags == 1);
                EXPECT_EQ(member.storedSize, SAMPLE[i].data.size());
                EXPECT_FALSE(member.overlaps);
            }
            EXPECT_TRUE(directory.members[0].isDirectory);
            EXPECT_FALSE(directory.members[1].isDirectory);
            EXPECT_EQ(directory.members[2].unpackedSize, 99u);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(directory.members[2].head),
                                  directory.members[2].headLength),
                      "MZ");
        }
    }
}

TEST(ZipDirectory, WhatIsNoZipHasNoMembers) {
    // Three of these are shorter than the 22 bytes of an end record; the 5000 bytes are long
    // enough but hold no signature.
    for (const std::string& bytes : {std::string(), std::string("PK\3\4"), std::string(5000, 'x'),
                                    std::string("PK\5\6", 4)}) {
        const ZipDirectory directory = read(bytes);
        EXPECT_FALSE(directory.found);
        EXPECT_TRUE(directory.members.empty());
    }
    const std::string empty = zipOf({});
    EXPECT_TRUE(looksLikeZip(reinterpret_cast<const unsigned char*>(empty.data()), empty.size()));
    EXPECT_TRUE(read(empty).found);
    EXPECT_TRUE(read(empty).members.empty());
}

// Cut anywhere, or with any byte changed, the reader stays inside the file
// and every member it gives lies inside it.
TEST(ZipDirectory, ATruncatedOrDamagedArchiveGivesOnlyMembersInsideTheFile) {
    for (const bool zip64 : {false, true}) {
        const std::string whole = zipOf(SAMPLE, {.before = {}, .zip64 = zip64, .count = -1, .pointAt = {}});
        for (std::size_t length = 0; length <= whole.size(); ++length) {
            const std::string cut = whole.substr(0, length);
            for (const ZipMember& member : read(cut).members) {
                // A member with nothing inside the file may have a data offset past its end, so
                // only members with bytes are checked.
                if (member.storedInFile > 0) {
                    EXPECT_LE(member.dataOffset + member.storedInFile, cut.size());
                }
            }
        }
        for (std::size_t at = 0; at < whole.size(); ++at) {
            std::string damaged = whole;
            // Flipping all eight bits guarantees that the byte really changes.
            damaged[at] = static_cast<char>(damaged[at] ^ 0xFF);
            for (const ZipMember& member : read(damaged).members) {
                if (member.storedInFile > 0) {
                    EXPECT_LE(member.dataOffset + member.storedInFile, damaged.size());
                }
            }
        }
    }
}

TEST(ZipDirectory, LiesAreToldBesideWhatCouldBeRead) {
    // Announces more members than the directory holds.
    ZipDirectory directory = read(zipOf(SAMPLE, {.before = {}, .zip64 = false, .count = 65535, .pointAt = {}}));
    // 65535 is all ones in the 16-bit field, but with no zip64 locator it stands as a plain count.
    // Reading stops after four entries, where the announced directory size ends.
    EXPECT_EQ(directory.members.size(), SAMPLE.size());
    EXPECT_THAT(directory.problem, testing::HasSubstr("announces 65535 members"));
    // A member that runs past the end of the file: what lies inside counts.
    std::string bytes = zipOf({{"big", std::string(100, 'b')}});
    bytes.replace(18, 4, std::string("\xff\xff\x00\x00", 4));  // local size (unused)
    const std::size_t central = bytes.find("PK\1\2");
    // The stored size lies 20 bytes into a central entry. The explicit length 4 keeps the two zero
    // bytes, giving 0xFFFF.
    bytes.replace(central + 20, 4, std::string("\xff\xff\x00\x00", 4));
    directory = read(bytes);
    ASSERT_EQ(directory.members.size(), 1u);
    EXPECT_EQ(directory.members[0].storedSize, 0xFFFFu);
    // The data begins at 30 + 3 = 33 in a file of 211 bytes, so 178 of the claimed 65535 bytes
    // count.
    EXPECT_EQ(directory.members[0].dataOffset + directory.members[0].storedInFile, bytes.size());
    EXPECT_THAT(directory.problem, testing::HasSubstr("member big runs past the end of the file"));
    // A central entry whose local header is not there is left out.
    bytes = zipOf({{"a", "1"}, {"b", "2"}});
    // Searching from 1 skips the first local header at 0 and finds the second at 32.
    bytes[bytes.find("PK\3\4", 1)] = 'X';
    directory = read(bytes);
    ASSERT_EQ(directory.members.size(), 1u);
    EXPECT_EQ(directory.members[0].name, "a");
    EXPECT_THAT(directory.problem, testing::HasSubstr("member b has no local header"));
}

// Entries that name the same local header (the overlapping bomb): each is
// a member, all are marked, the problem says so.
TEST(ZipDirectory, OverlappingEntriesAreMarked) {
    std::vector<int> same(1000, 1);
    same.insert(same.begin(), 0);
    const ZipDirectory directory =
        read(zipOf({{"alone", "aaaa"}, {"kernel", std::string(300, 'k')}}, {.before = {}, .zip64 = false, .count = -1, .pointAt = same}));
    ASSERT_EQ(directory.members.size(), 1001u);
    // "alone" ends at byte 39, just where the header of "kernel" begins; touching is not
    // overlapping.
    EXPECT_FALSE(directory.members[0].overlaps);
    for (std::size_t i = 1; i < directory.members.size(); ++i) {
        EXPECT_TRUE(directory.members[i].overlaps);
    }
    EXPECT_THAT(directory.problem, testing::HasSubstr("members kernel and kernel overlap"));
}

TEST(ZipDirectory, NoMoreThanTheMostMembersAreRead) {
    // 65546 entries do not fit a 16-bit count, hence the zip64 form below.
    std::vector<int> entries(MOST_ZIP_MEMBERS + 10, 0);
    const ZipDirectory directory = read(zipOf({{"m", "x"}}, {.before = {}, .zip64 = true, .count = -1, .pointAt = entries}));
    EXPECT_EQ(directory.members.size(), MOST_ZIP_MEMBERS);
    EXPECT_THAT(directory.problem, testing::HasSubstr("only the first are read"));
}

}  // namespace
