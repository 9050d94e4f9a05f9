// Sparse files cost what their data costs: a file of an exbibyte of holes is
// measured at once, and the packed file beside it is reported.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "tests/e2e/harness.h"

namespace {

using namespace e2e;

// Each byte value equally often: a density of exactly 0.
std::string evenBytes(std::size_t rounds) {
    std::string bytes;
    for (std::size_t round = 0; round < rounds; ++round) {
        for (int i = 0; i < 256; ++i) bytes += static_cast<char>((i * 167 + round) & 0xFF);
    }
    return bytes;
}

// A directory "d" under `base`, removed again with what it holds.
struct SparseTree {
    explicit SparseTree(const std::string& base) {
        std::string pattern = base + "/varnock-sparse-XXXXXX";
        if (::mkdtemp(pattern.data())) root = pattern;
        std::filesystem::create_directory(root + "/d");
    }
    ~SparseTree() {
        if (!root.empty()) std::filesystem::remove_all(root);
    }
    // A file of `size` bytes with nothing written: all of it a hole.
    bool hole(const std::string& name, std::uint64_t size) const {
        int fd = ::open((root + "/d/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool made = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
        if (fd >= 0) ::close(fd);
        return made;
    }
    std::string root;
};

struct HugeCase {
    std::string name;
    std::string base;     // the file system it lives on
    std::uint64_t size;   // what that file system allows
};

void PrintTo(const HugeCase& c, std::ostream* os) { *os << c.name; }

class HugeSparseFile : public testing::TestWithParam<HugeCase> {};

// The exbibyte needs a tmpfs (/dev/shm); ext4 and the like stop at 16 TiB.
TEST_P(HugeSparseFile, IsMeasuredAndThePackedFileBesideItReported) {
    const HugeCase& c = GetParam();
    // Measured with Wine 8: no file has FILE_ATTRIBUTE_SPARSE_FILE, and
    // DeviceIoControl(FSCTL_QUERY_ALLOCATED_RANGES) fails with
    // ERROR_NOT_SUPPORTED, so the program reads every byte of the hole (a
    // 16 GiB hole took 4 s, 22 s of system time).
    SKIP_UNDER_WINE("Wine marks no file sparse and answers no FSCTL_QUERY_ALLOCATED_RANGES, so "
                    "the program would read all " + std::to_string(c.size) + " bytes of the hole");
    ASSERT_TRUE(std::filesystem::is_directory(c.base)) << c.base << " is needed for this case";
    SparseTree tree(c.base);
    ASSERT_FALSE(tree.root.empty());
    if (!tree.hole("huge", c.size)) {
        GTEST_SKIP() << c.base << " does not take a file of " << c.size << " bytes";
    }
    {
        int fd = ::open((tree.root + "/d/packed").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const std::string even = evenBytes(400);
        ASSERT_EQ(::write(fd, even.data(), even.size()), static_cast<ssize_t>(even.size()));
        ::close(fd);
    }
    std::string measured;
    for (const std::string& name : readdirOrder(tree.root + "/d")) measured += progress("d/" + name);
    const RunResult result = run({"-r", "d"}, tree.root);
    expectCleanExit(result);
    EXPECT_BYTES(banner() + calculatingLine() + measured + header() + "(0.00000) | d/packed\r\n" +
                     "(1.99218) | d/huge\r\n\r\n",
                 result.out);
}

INSTANTIATE_TEST_SUITE_P(
    Sparse, HugeSparseFile,
    testing::Values(HugeCase{"ExbibyteOnTmpfs", "/dev/shm", std::uint64_t{1} << 60},
                    HugeCase{"FifteenTebibytesInTheTemporaryDirectory",
                             std::filesystem::temp_directory_path().string(), std::uint64_t{15} << 40}),
    caseName<HugeCase>);

}  // namespace
