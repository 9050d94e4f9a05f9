#include "walk/directory_set.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Every directory is new once and met again after, across the set's growth
// and with identities that differ in one field only (zeros included).
TEST(DirectorySet, TellsADirectoryMetAgain) {
    DirectorySet set;
    for (std::uint64_t inode = 0; inode < 5000; ++inode) {
        EXPECT_TRUE(insertDirectory(set, {0, inode}));
        EXPECT_TRUE(insertDirectory(set, {inode + 1, inode}));
    }
    for (std::uint64_t inode = 0; inode < 5000; ++inode) {
        EXPECT_FALSE(insertDirectory(set, {0, inode}));
        EXPECT_FALSE(insertDirectory(set, {inode + 1, inode}));
    }
    EXPECT_TRUE(holdsDirectory(set, {4999, 4998}));
    EXPECT_FALSE(holdsDirectory(set, {4998, 4998}));
    EXPECT_TRUE(insertDirectory(set, {7, 0}));
    EXPECT_EQ(set.count, 10001u);
    EXPECT_FALSE(holdsDirectory(DirectorySet{}, {0, 0}));
}

}  // namespace
