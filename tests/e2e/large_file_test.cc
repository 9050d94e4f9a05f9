// A file large enough to be counted on several threads: whatever the number of
// workers, the program shows the same bytes as with one.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/e2e/harness.h"

namespace {

using namespace e2e;

// Uneven bytes, so that a lost or doubled piece changes the density.
std::string unevenBytes(std::size_t count) {
    std::mt19937 generator(17);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>((generator() % 7) * (generator() % 37));
    return bytes;
}

TEST(LargeFile, AnyNumberOfWorkersShowsWhatOneShows) {
    TempTree tree;
    tree.file("large.bin", unevenBytes((24u << 20) + 5));
    for (const char* mode : {"ABS", "CHI"}) {
        SCOPED_TRACE(mode);
        const RunResult one = run({"-j", "1", "-m", mode, "large.bin"}, tree.root);
        expectCleanExit(one);
        EXPECT_NE(one.out.find(progress("large.bin") + header() + "("), std::string::npos)
            << visible(one.out);
        for (const char* workers : {"2", "7", "1024"}) {
            SCOPED_TRACE(workers);
            const RunResult many = run({"-j", workers, "-m", mode, "large.bin"}, tree.root);
            expectCleanExit(many);
            EXPECT_BYTES(one.out, many.out);
        }
        const RunResult byDefault = run({"-m", mode, "large.bin"}, tree.root);
        EXPECT_BYTES(one.out, byDefault.out);
    }
}

}  // namespace
