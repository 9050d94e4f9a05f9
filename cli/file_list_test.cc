/*
 * Checks how the bytes of a list are cut into names and, over the in-memory host, where those
 * bytes are read from.
 */
#include "cli/file_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/fake/fake_host.h"

namespace {

using Names = std::vector<std::string>;

TEST(FileList, NulSeparatedWhenItHoldsANulElseOneALine) {
    using namespace std::string_literals;
    struct Case {
        std::string bytes;
        Names names;
    };
    // The s suffix keeps the whole length of a literal that holds NULs; without it the string
    // would end at the first one.
    const Case cases[] = {
        {"a\nb\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},                       // no line end after the last
        {"a\r\nb c\r\n\r\n\nd", {"a", "b c", "d"}},  // CR LF, blank lines
        {"a\r\r\n", {"a\r"}},                        // one CR is the line end's
        {"x\ny\0z\n\0"s, {"x\ny", "z\n"}},           // a NUL: lines are names' own
        {"\0\0a\0"s, {"a"}},
        {"", {}},
        {"\n\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(c.names, namesOfList(c.bytes));
    }
}

TEST(FileList, DashIsTheStandardInput) {
    fake::reset();
    fake::setStandardInput("in\n");
    // A file whose name begins with a dash is still a file: only the bare dash means the standard
    // input.
    fake::addFile("-x", "file\n");
    std::string bytes;
    int failure = -1;
    ASSERT_TRUE(readList("-", bytes, failure));
    EXPECT_EQ("in\n", bytes);
    ASSERT_TRUE(readList("-x", bytes, failure));
    EXPECT_EQ("file\n", bytes);
    EXPECT_FALSE(readList("missing", bytes, failure));
    EXPECT_NE(0, failure);
}

}  // namespace
