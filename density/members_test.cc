// A zip's members measured with the file, in one pass, through the fake
// host: however many there are and however large, each gets the figures of
// its own stored bytes, and the file the figures it has without --members.
#include "density/members.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "density/density.h"
#include "density/pieces.h"
#include "host/fake/fake_host.h"

namespace {

void put(std::string& bytes, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A zip of stored members, laid out as a writer lays it out.
std::string storedZip(const std::vector<std::string>& data) {
    std::string bytes;
    std::vector<std::uint64_t> headers;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::string name = "m" + std::to_string(i) + ".bin";
        headers.push_back(bytes.size());
        put(bytes, 0x04034b50, 4);
        put(bytes, 10, 2);
        put(bytes, 0, 2);
        put(bytes, 0, 2);
        put(bytes, 0, 8);
        put(bytes, data[i].size(), 4);
        put(bytes, data[i].size(), 4);
        put(bytes, name.size(), 2);
        put(bytes, 0, 2);
        bytes += name + data[i];
    }
    const std::uint64_t directory = bytes.size();
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::string name = "m" + std::to_string(i) + ".bin";
        put(bytes, 0x02014b50, 4);
        put(bytes, 10, 2);
        put(bytes, 10, 2);
        put(bytes, 0, 2);
        put(bytes, 0, 2);
        put(bytes, 0, 8);
        put(bytes, data[i].size(), 4);
        put(bytes, data[i].size(), 4);
        put(bytes, name.size(), 2);
        put(bytes, 0, 2 * 4);
        put(bytes, 0, 4);
        put(bytes, headers[i], 4);
        bytes += name;
    }
    put(bytes, 0x06054b50, 4);
    put(bytes, 0, 4);
    put(bytes, data.size(), 2);
    put(bytes, data.size(), 2);
    put(bytes, bytes.size() - directory - 12, 4);
    put(bytes, directory, 4);
    put(bytes, 0, 2);
    return bytes;
}

Measurement plainMeasure(const std::string& bytes) {
    double counts[256] = {};
    for (const char byte : bytes) counts[static_cast<unsigned char>(byte)] += 1.0;
    return measureCounts(counts, static_cast<double>(bytes.size()), true);
}

// More members than are counted from the spans (the rest are read on their
// own), and members large enough to be counted in pieces on threads.
TEST(ZipMembers, EachGetsTheFiguresOfItsOwnStoredBytes) {
    std::mt19937 random(7);
    std::vector<std::string> data;
    for (std::size_t i = 0; i < MOST_MEMBERS_IN_SPANS + 300; ++i) {
        std::string bytes(1 + random() % 700, '\0');
        for (char& byte : bytes) byte = static_cast<char>(random() % (1 + i % 256));
        data.push_back(bytes);
    }
    for (const std::size_t large : {std::size_t{9} << 20, std::size_t{3} << 20}) {
        std::string bytes(large, '\0');
        for (char& byte : bytes) byte = static_cast<char>(random());
        data.push_back(bytes);
    }
    data.push_back("");
    const std::string zip = storedZip(data);
    fake::reset();
    fake::addFile("a.zip", zip);
    std::vector<unsigned char> buffer(READ_CHUNK_SIZE);
    ThreadBudget budget;
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const MeasureOptions options{
            .threads = threads, .withVerdict = true, .withMembers = true, .budget = &budget};
        const Measurement measured = measureFile(fileAtPath("a.zip"), options, buffer.data());
        const Measurement plain = measureFile(
            fileAtPath("a.zip"), MeasureOptions{.threads = threads, .withVerdict = true}, buffer.data());
        EXPECT_EQ(static_cast<const MeasurementCore&>(plain), static_cast<const MeasurementCore&>(measured));
        EXPECT_EQ(static_cast<const MeasurementDetail&>(plain),
                  static_cast<const MeasurementDetail&>(measured));
        ASSERT_NE(nullptr, measured.members);
        const std::vector<MeasuredMember>& members = measured.members->members;
        ASSERT_EQ(data.size(), members.size());
        for (std::size_t i = 0; i < data.size(); ++i) {
            SCOPED_TRACE(members[i].member.name);
            EXPECT_EQ("m" + std::to_string(i) + ".bin", members[i].member.name);
            EXPECT_EQ(data[i], zip.substr(members[i].member.dataOffset, members[i].member.storedSize));
            const Measurement& member = members[i].measurement;
            if (data[i].empty()) {
                EXPECT_EQ(MeasureStatus::EMPTY, member.status);
                continue;
            }
            const Measurement expected = plainMeasure(data[i]);
            EXPECT_EQ(MeasureStatus::OK, member.status);
            EXPECT_EQ(expected.abs, member.abs);
            EXPECT_EQ(expected.chi, member.chi);
            EXPECT_EQ(expected.entropy, member.entropy);
            EXPECT_EQ(expected.p, member.p);
            EXPECT_EQ(data[i].size(), member.size);
        }
        EXPECT_EQ("", measured.members->problem);
        releaseMembers(measured.members);
    }
}

// Only the members wanted: a file that is no zip is read no further than its
// first chunk, and yields no members.
TEST(ZipMembers, AFileThatIsNoZipHasNone) {
    fake::reset();
    fake::addFile("plain", std::string(5u << 20, 'x'));
    std::vector<unsigned char> buffer(READ_CHUNK_SIZE);
    const MeasureOptions options{.threads = 1, .withMembers = true, .membersOnly = true};
    const Measurement measured = measureFile(fileAtPath("plain"), options, buffer.data());
    EXPECT_EQ(nullptr, measured.members);
    EXPECT_EQ(0, measured.failure);
}

}  // namespace
