// The Windows host's own steps: the system path built for what the user
// typed, the UTF-8 and code-page conversions, the numbers' text and the
// console's control handler.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "host/win32/console.h"
#include "host/console.h"
#include "host/directories.h"
#include "host/failure.h"
#include "host/files.h"
#include "host/win32/io.h"
#include "host/text.h"

namespace {

// The call returns the length without the terminating null, which sizes the string. Were the
// buffer too small it would return the size needed instead, so the 32768 characters matter.
std::wstring currentDirectory() {
    wchar_t text[32768];
    return std::wstring(text, GetCurrentDirectoryW(32768, text));
}

// The current directory with the "\\?\" prefix and without a separator at
// the end.
std::wstring here() {
    std::wstring directory = currentDirectory();
    // The root of a drive comes back as "C:\"; its separator, left in place, would double the one
    // that expectations such as L"\\a.bin" append.
    if (directory.back() == L'\\') directory.pop_back();
    return L"\\\\?\\" + directory;
}

// The folding is checked as pure text: none of the names has to exist, and ".." stops at the root
// of a drive or a share, so "C:\..\.." still ends in "C:\". A path typed with "\\?\" keeps even
// its "..".
TEST(SystemPath, IsWholeFoldedAndPrefixed) {
    struct Case {
        const char* typed;
        std::wstring system;
    };
    const Case cases[] = {
        {"a.bin", here() + L"\\a.bin"},
        {"sub/a.bin", here() + L"\\sub\\a.bin"},
        {"sub\\a.bin", here() + L"\\sub\\a.bin"},
        {".\\sub\\..\\a.bin", here() + L"\\a.bin"},
        {"sub//a.bin", here() + L"\\sub\\a.bin"},
        {"sub\\", here() + L"\\sub\\"},
        {"", here()},
        // Device names, trailing dots and blanks are names like any other.
        {"aux.txt", here() + L"\\aux.txt"},
        {"nul", here() + L"\\nul"},
        {"name.", here() + L"\\name."},
        {"name ", here() + L"\\name "},
        {"C:\\data\\x.bin", L"\\\\?\\C:\\data\\x.bin"},
        {"c:/data/../x.bin", L"\\\\?\\c:\\x.bin"},
        {"C:\\", L"\\\\?\\C:\\"},
        {"C:\\..\\..", L"\\\\?\\C:\\"},
        {"C:\\data\\\\", L"\\\\?\\C:\\data\\"},
        {"\\\\server\\share\\dir\\x.bin", L"\\\\?\\UNC\\server\\share\\dir\\x.bin"},
        {"//server/share/../x.bin", L"\\\\?\\UNC\\server\\share\\x.bin"},
        {"\\\\?\\C:\\as\\typed\\..", L"\\\\?\\C:\\as\\typed\\.."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(systemPath(c.typed), c.system);
    }
}

TEST(SystemPath, RootedPathsStayOnTheCurrentDrive) {
    // The first two characters are taken for a drive such as "C:", so the current directory must
    // lie on a drive letter and not on a network share.
    const std::wstring drive = currentDirectory().substr(0, 2);
    EXPECT_EQ(systemPath("\\x.bin"), L"\\\\?\\" + drive + L"\\x.bin");
    EXPECT_EQ(systemPath("/"), L"\\\\?\\" + drive + L"\\");
    // "C:x.bin" has no separator after the colon: it is relative to the current directory of that
    // drive, hence here() and not the root.
    EXPECT_EQ(systemPath(utf8Of(drive) + "x.bin"), here() + L"\\x.bin");
}

TEST(Utf8, EveryUnitSequenceRoundTrips) {
    const std::wstring texts[] = {
        L"plain",
        L"\u0130dot.txt",
        L"\u0444\u0430\u0439\u043B",
        std::wstring{0xD83D, 0xDE00},           // a pair: one 4-byte character
        std::wstring{L'a', 0xD800, L'b'},       // an unpaired high surrogate
        std::wstring{0xDC00},                   // an unpaired low surrogate
        std::wstring{0xDBFF, 0xDBFF, 0xDFFF},   // unpaired, then a pair
    };
    // In the last text the first 0xDBFF is followed by another high surrogate, so it must be
    // encoded alone while the next two units still join into one character.
    for (const std::wstring& text : texts) {
        const std::string utf8 = utf8Of(text);
        EXPECT_EQ(wideOf(utf8), text) << utf8;
    }
    // A round trip would also hold for some other reversible encoding, so the bytes are pinned
    // too: 0xD83D, 0xDE00 is U+1F600 in four bytes, and the lone 0xD800 keeps its 3-byte form.
    EXPECT_EQ(utf8Of(std::wstring{0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8Of(std::wstring{0xD800}), "\xED\xA0\x80");
}

TEST(Utf8, BytesThatStartNoSequenceBecomeReplacementCharacters) {
    // The literal is split because a hex escape runs on through the hex digits after it: "\xFFb"
    // would be read as one number.
    EXPECT_EQ(wideOf("a\xFF" "b"), (std::wstring{L'a', 0xFFFD, L'b'}));
    EXPECT_EQ(wideOf("\xC3"), std::wstring{0xFFFD});                  // cut short
    // 0xC0 starts no valid sequence and 0xAF is a continuation byte with nothing before it, so
    // each becomes its own replacement.
    EXPECT_EQ(wideOf("\xC0\xAF"), (std::wstring{0xFFFD, 0xFFFD}));    // overlong "/"
    EXPECT_EQ(wideOf("\xF4\x90\x80\x80").front(), 0xFFFD);            // past U+10FFFF
}

// A skip in SetUp also keeps the test body from running. Expected bytes such as 0xE9 for é hold
// for code page 1252 but not for every other.
class CodePage1252 : public testing::Test {
protected:
    void SetUp() override {
        if (GetACP() != 1252) GTEST_SKIP() << "the cases are written for code page 1252";
    }
};

TEST_F(CodePage1252, ShownTextHasAQuestionMarkForEveryCharacterItCannotHold) {
    struct Case {
        const char* utf8;
        const char* shown;
    };
    const Case cases[] = {
        {"plain.txt", "plain.txt"},
        {"caf\xC3\xA9.txt", "caf\xE9.txt"},
        {"\xC4\xB0" "dot.txt", "?dot.txt"},                          // no best-fit "I"
        {"\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.bin", "????.bin"},
        {"\xF0\x9F\x98\x80", "?"},                                   // one character
        {"\xED\xA0\x80", "?"},                                       // unpaired surrogate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        std::string shown = "kept:";
        appendShownText(shown, c.utf8);
        EXPECT_EQ(shown, std::string("kept:") + c.shown);
    }
}

TEST(LowerCase, LowersEveryCharacterNotOnlyAscii) {
    EXPECT_EQ(lowerCase("DLL,Exe"), "dll,exe");
    EXPECT_EQ(lowerCase("\xC3\x89XE"), "\xC3\xA9xe");                      // ÉXE
    EXPECT_EQ(lowerCase("\xD0\xA4\xD0\x90\xD0\x99\xD0\x9B"),             // ФАЙЛ
              "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB");
}

TEST(Numbers, TenDecimalsAsTheCLibraryOfLinuxWritesThem) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1.9921875, "1.9921875000"},
        {0.1, "0.1000000000"},
        {996.09375, "996.0937500000"},
        {88888888.0, "88888888.0000000000"},
        {1e20, "100000000000000000000.0000000000"},
        {0.00000000005, "0.0000000001"},
        {-0.0, "-0.0000000000"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char text[64];
        EXPECT_EQ(formatTenDecimals(c.value, text, sizeof text), static_cast<int>(strlen(c.text)));
        EXPECT_STREQ(text, c.text);
    }
    char shortText[8];
    // The whole text, "99609.3750000000", has 5 + 1 + 10 = 16 characters, and that is returned
    // although only 7 and the null fit in the 8 bytes. The text is cut, not rounded.
    EXPECT_EQ(formatTenDecimals(99609.375, shortText, sizeof shortText), 16);
    EXPECT_STREQ(shortText, "99609.3");
}

// Reading skips leading blanks, stops at the first character that cannot continue the number, as
// the "x" after 1e3, and gives 0 where there is none. The values are compared exactly, so the
// last, just below the smallest normal double, must not be flushed to zero or rounded up.
TEST(Numbers, RealsAreReadAsTheCLibraryOfLinuxReadsThem) {
    EXPECT_EQ(textToReal("0.05"), 0.05);
    EXPECT_EQ(textToReal(" \t1e3x"), 1000.0);
    EXPECT_EQ(textToReal("0x10"), 16.0);
    EXPECT_EQ(textToReal("abc"), 0.0);
    EXPECT_EQ(textToReal("inf"), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(textToReal("nan")));
    EXPECT_EQ(textToReal("2.2250738585072011e-308"), 2.2250738585072011e-308);
}

TEST(ErrorText, IsTheSystemsTextOnOneLine) {
    const int reasons[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, FAILURE_OUT_OF_HANDLES,
                           FAILURE_NOT_REGULAR, FAILURE_IS_DIRECTORY, FAILURE_STANDARD_OUTPUT,
                           FAILURE_OUT_OF_MEMORY, FAILURE_NOT_REOPENED};
    for (int reason : reasons) {
        SCOPED_TRACE(reason);
        const std::string text = systemErrorText(reason);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    }
    EXPECT_NE(systemErrorText(ERROR_FILE_NOT_FOUND), systemErrorText(ERROR_ACCESS_DENIED));
}

// Drive forms go to GetDriveTypeW, whatever the rest of the host does with
// other names.
TEST(FileSize, DriveLettersAnswerForTheDrive) {
    wchar_t missing = 0;
    const DWORD drives = GetLogicalDrives();
    for (wchar_t letter = L'Q'; letter <= L'Y' && !missing; ++letter) {
        // Bit 0 stands for A, so Q is bit 16; a clear bit means the letter is free, and setting
        // `missing` ends the loop.
        if (!(drives & (1u << (letter - L'A')))) missing = letter;
    }
    ASSERT_NE(missing, 0) << "every drive letter is taken";
    const std::string absent(1, static_cast<char>(missing));
    struct Case {
        std::string name;
        std::int64_t size;
    };
    const Case cases[] = {
        {"C:", SIZE_DIRECTORY},       {"C:\\", SIZE_DIRECTORY}, {"c:/", SIZE_DIRECTORY},
        {absent + ":", SIZE_NOT_FOUND}, {absent + ":\\", SIZE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fileSize(c.name), c.size);
    }
}

// Wine answers the volume serial 0 for the directories of /proc, where the
// identity comes from the final path instead; it must still tell two
// directories apart and know one directory again.
TEST(DirectoryIdentity, HoldsWhereTheVolumeHasNoSerial) {
    if (fileSize("Z:\\proc\\self") != SIZE_DIRECTORY) GTEST_SKIP() << "no /proc under Z:";
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
    // this lambda returns the id. The id starts zeroed, so a failed query still leaves a defined
    // value to compare.
    auto identityOf = [](const std::string& path) {
        DirectoryId id{};
        DirHandle directory = openDirectory(path);
        EXPECT_NE(directory, NO_DIRECTORY) << path;
        EXPECT_TRUE(directoryIdentity(directory, id)) << path;
        closeDirectory(directory);
        return id;
    };
    const DirectoryId self = identityOf("Z:\\proc\\self\\fd");
    EXPECT_EQ(identityOf("Z:\\proc\\self\\fd\\"), self);
    EXPECT_FALSE(identityOf("Z:\\proc\\self\\fdinfo") == self);
    // The roots of /proc, /sys and /dev share the inode number 1.
    EXPECT_FALSE(identityOf("Z:\\proc") == identityOf("Z:\\sys"));
    EXPECT_FALSE(identityOf("Z:\\proc") == identityOf("Z:\\dev"));
}

int cleanups = 0;
int interruptCleanups = 0;
void countCleanup() { ++cleanups; }
void countInterruptCleanup() { ++interruptCleanups; }

// consoleControl is called directly, so no real event has to be raised; the counts are read
// straight after it, so the clean-up must have run before it returns.
TEST(ConsoleControl, CloseLogOffAndShutDownCleanUpInterruptsDiscardEveryEventEndsTheProcess) {
    openConsole(countCleanup, countInterruptCleanup);
    struct Case {
        DWORD event;
        int cleanups;
        int interruptCleanups;
    };
    const Case cases[] = {{CTRL_CLOSE_EVENT, 1, 0}, {CTRL_LOGOFF_EVENT, 1, 0},
                          {CTRL_SHUTDOWN_EVENT, 1, 0}, {CTRL_C_EVENT, 0, 1},
                          {CTRL_BREAK_EVENT, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        cleanups = interruptCleanups = 0;
        // FALSE passes the event on to the next handler, in the end the system's own, which ends
        // the process.
        EXPECT_EQ(consoleControl(c.event), FALSE);
        EXPECT_EQ(cleanups, c.cleanups);
        EXPECT_EQ(interruptCleanups, c.interruptCleanups);
    }
    closeConsole();
}

}  // namespace
