// How a path is shown: byte sequences that must not reach a terminal as they
// are, and the progress text, which is cut by bytes before it is shown.
#include <gtest/gtest.h>

#include <string>

#include "report/shown.h"
#include "report/printable.h"
#include "settings/member_name.h"

namespace {

struct ShownCase {
    const char* name;
    std::string path;
    std::string shown;
};

const ShownCase SHOWN_CASES[] = {
    {"plain_ascii", "dir/a b~.exe", "dir/a b~.exe"},
    {"csi_byte", "a\x9b" "2Kb", "a?2Kb"},
    {"c1_controls_as_utf8", "\xc2\x9b" "2K|\xc2\x80|\xc2\x9f", "??2K|??|??"},
    {"first_character_after_c1", "\xc2\xa0", "\xc2\xa0"},
    {"right_to_left_override", "evil\xe2\x80\xae" "txt.exe", "evil???txt.exe"},
    {"every_bidi_format",
     "\xd8\x9c|\xe2\x80\x8e|\xe2\x80\x8f|\xe2\x80\xaa|\xe2\x80\xab|\xe2\x80\xac|\xe2\x80\xad|"
     "\xe2\x81\xa6|\xe2\x81\xa7|\xe2\x81\xa8|\xe2\x81\xa9",
     "??|???|???|???|???|???|???|???|???|???|???"},
    // U+061B, U+200D, U+2027, U+202F, U+2065, U+206A: beside the hidden ones.
    {"neighbours_of_bidi_formats",
     "\xd8\x9b|\xe2\x80\x8d|\xe2\x80\xa7|\xe2\x80\xaf|\xe2\x81\xa5|\xe2\x81\xaa",
     "\xd8\x9b|\xe2\x80\x8d|\xe2\x80\xa7|\xe2\x80\xaf|\xe2\x81\xa5|\xe2\x81\xaa"},
    // U+0085 (next line), U+2028 (line separator) and U+2029 (paragraph
    // separator) end a line for Unicode-aware readers: a name holding one
    // would forge a report line of its own.
    {"unicode_line_ends", "a\xc2\x85(0.00001) | b\xe2\x80\xa8(0.00002) | c\xe2\x80\xa9" "d",
     "a??" "(0.00001) | b???" "(0.00002) | c???d"},
    {"overlong_forms", "\xc0\xaf|\xc1\xbf|\xe0\x80\xaf|\xf0\x80\x80\xaf", "??|??|???|????"},
    {"surrogates", "\xed\xa0\x80|\xed\xbf\xbf", "???|???"},
    {"last_before_surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
    {"truncated_sequences", "\xe2\x82" "a|\xf0\x9f\x98|\xc3", "??a|???|?"},
    {"lone_continuation_bytes", "\x80\xbf", "??"},
    {"bytes_that_never_lead", "\xf5\x80\x80\x80|\xfe\xff", "????|??"},
    {"four_byte_characters", "\xf0\x9f\x98\x80|\xf4\x8f\xbf\xbf", "\xf0\x9f\x98\x80|\xf4\x8f\xbf\xbf"},
    {"above_u10ffff", "\xf4\x90\x80\x80", "????"},
    {"letters_and_cjk", "\xc3\xa9\xc4\xb0\xe4\xb8\xad\xe2\x82\xac", "\xc3\xa9\xc4\xb0\xe4\xb8\xad\xe2\x82\xac"},
    // After a byte that leads nowhere the next byte may begin a character.
    {"resynchronises", "\xe2\xe2\x82\xac|\xc3\xc3\xa9", "?\xe2\x82\xac|?\xc3\xa9"},
    {"ascii_controls", std::string("\0\x1b[2J\r\n\x7f", 8), "??[2J???"},
};

class ShownPath : public testing::TestWithParam<ShownCase> {};

TEST_P(ShownPath, KeepsOnlyPrintableAsciiAndHarmlessUtf8) {
    const ShownCase& c = GetParam();
    EXPECT_EQ(printablePath(c.path), c.shown);
    std::string line = "x: ";
    appendPrintable(line, c.path);
    EXPECT_EQ(line, "x: " + c.shown);
}

INSTANTIATE_TEST_SUITE_P(Bytes, ShownPath, testing::ValuesIn(SHOWN_CASES),
                         [](const testing::TestParamInfo<ShownCase>& info) { return std::string(info.param.name); });

// Plain ASCII is passed over eight bytes at a time: a byte to replace must be
// seen at every place of such a stretch.
TEST(ShownPathLong, ALoneByteIsSeenAtEveryPlaceOfALongName) {
    const std::string plain = "0123456789abcdefghi";
    for (int byte = 0; byte < 256; ++byte) {
        const bool printable = byte >= 0x20 && byte <= 0x7E;
        for (std::size_t place = 0; place < plain.size(); ++place) {
            std::string path = plain, expected = plain;
            path[place] = static_cast<char>(byte);
            expected[place] = printable ? static_cast<char>(byte) : '?';
            ASSERT_EQ(printablePath(path), expected) << "byte " << byte << " at " << place;
        }
    }
}

std::string progressText(const std::string& path) {
    std::string text = "left over";
    makeProgressText(path, text);
    return text;
}

// The progress text is cut by bytes, as for any path, and each piece is then
// shown by itself: a character cut in two shows as "?" for each byte kept.
TEST(ProgressText, IsCutByBytesThenShown) {
    const std::string acute = "\xc3\xa9", euro = "\xe2\x82\xac";
    std::string seventy;
    for (int i = 0; i < 35; ++i) seventy += acute;
    EXPECT_EQ(progressText(seventy), seventy);

    const std::string split = "abcdefghi" + acute + std::string(50, 'm') + euro + std::string(58, 'z');
    EXPECT_EQ(progressText(split), "abcdefghi?...??" + std::string(58, 'z'));

    const std::string hostile = "d/\x9b" "2K" + std::string(70, 'p') + "\xe2\x80\xae" "txt.exe";
    EXPECT_EQ(progressText(hostile), "d/?2K" + std::string(5, 'p') + "..." + std::string(50, 'p') + "???txt.exe");
}

}  // namespace

namespace {

// A member's name travels in its result's path, every byte of it (a NUL and
// bytes that are no UTF-8 included), and is shown after its archive.
TEST(MemberPaths, KeepEveryByteAndShowEachNameAfterItsArchive) {
    MemberName member;
    member.chain = {std::string("in\0ner!/x\xff", 10), "deep.txt"};
    member.hasOffset = true;
    member.offset = 0x123456789;
    member.method = 8;
    member.encrypted = true;
    const std::string path = memberPath("a!/b.zip", member);
    EXPECT_TRUE(isMemberPath(path));
    EXPECT_FALSE(isMemberPath("a!/b.zip"));
    EXPECT_EQ("a!/b.zip", outerPathOf(path));
    const MemberName back = memberNameOf(path);
    EXPECT_EQ(member.chain, back.chain);
    EXPECT_TRUE(back.hasOffset);
    EXPECT_EQ(member.offset, back.offset);
    EXPECT_EQ(8, back.method);
    EXPECT_TRUE(back.encrypted);
    EXPECT_FALSE(back.hasUnpackedSize);
    EXPECT_TRUE(memberNameOf("plain/file").chain.empty());
    for (const bool marked : {false, true}) {
        markMemberSeparators(marked);
        std::string shown;
        appendShownPath(shown, path);
        // Every "!/" shown parts two names; the NUL and 0xFF show as "?".
        EXPECT_EQ("a?/b.zip!/in?ner?/x?!/deep.txt", shown);
        shown.clear();
        appendShownPath(shown, "dir!/file");
        EXPECT_EQ(marked ? "dir?/file" : "dir!/file", shown);
        EXPECT_EQ(!marked, isShownPathAsItIs("dir!/file"));
    }
    markMemberSeparators(false);
}

}  // namespace
