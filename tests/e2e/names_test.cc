// Names made to act on the terminal that shows them: the 8-bit CSI byte,
// C1 controls, bidirectional formatting and Unicode's line and paragraph
// separators in UTF-8, and byte sequences that are no UTF-8 at all. Each is
// shown as "?" for each of its bytes in every text that shows a path, while
// the file itself is found and measured. A Win32 name holds only characters,
// so the Windows program meets the names that are well-formed UTF-8, shown in
// its code page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using namespace e2e;

struct Name {
    std::string bytes;  // as on disk, below "n/"
    std::string shown;  // as every text shows it (on Linux; see shownPath)
    bool utf8 = true;   // well-formed UTF-8, which a Win32 name can hold
};

const std::string ACUTE = "\xc3\xa9", EURO = "\xe2\x82\xac";

const Name NAMES[] = {
    {"csi\x9b" "2K", "csi?2K", false},
    {"c1\xc2\x9b" "2K", "c1??2K"},
    {"bidi\xe2\x80\xae" "exe.txt", "bidi???exe.txt"},
    {"over\xc0\xaf", "over??", false},
    {"surrogate\xed\xa0\x80", "surrogate???", false},
    {"cut\xe2\x82", "cut??", false},
    {"beyond\xf4\x90\x80\x80", "beyond????", false},
    {"fine" + ACUTE + "\xc4\xb0\xe4\xb8\xad\xf0\x9f\x98\x80", "fine" + ACUTE + "\xc4\xb0\xe4\xb8\xad\xf0\x9f\x98\x80"},
    // Longer than 70 bytes: the progress text cuts a character at each end.
    {"abcdefg" + ACUTE + std::string(60, 'm') + EURO + std::string(58, 'z'),
     "abcdefg" + ACUTE + std::string(60, 'm') + EURO + std::string(58, 'z')},
    // Line ends to Unicode-aware readers (U+2028, U+2029, U+0085): in the
    // report as it is, the name would forge lines of its own.
    {"lines\xe2\x80\xa8(0.00001) forged\xe2\x80\xa9(0.00002) too\xc2\x85" "end",
     "lines???" "(0.00001) forged???" "(0.00002) too??end"},
};

// The names of this platform's tree.
bool inTree(const Name& name) { return name.utf8 || !underWine(); }

// "n/" and the name as the program shows the path it built: the Windows
// program shows it with "\" and in code page 1252.
std::string shownPath(const Name& name) { return platformPath("n/") + shownName(name.shown); }

// The 7-character density of a file of `distinct` different bytes, each once.
std::string digitsOf(int distinct) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10f", 2.0 * (1.0 - distinct / 256.0));
    return std::string(text, 7);
}

struct Walked {
    std::string shownPath;  // "n/" and the shown name
    std::string progress;   // the progress text and its wipe
    int distinct;
};

class HostileNames : public testing::Test {
protected:
    void SetUp() override {
        for (std::size_t i = 0; i < std::size(NAMES); ++i) {
            if (!inTree(NAMES[i])) continue;
            tree.file("n/" + NAMES[i].bytes, distinctBytes(static_cast<int>(i) + 1));
        }
        for (const std::string& onDisk : platformOrder(tree.path("n"))) {
            const auto found = std::find_if(std::begin(NAMES), std::end(NAMES),
                                            [&](const Name& name) { return name.bytes == onDisk; });
            ASSERT_NE(found, std::end(NAMES));
            const int distinct = static_cast<int>(found - std::begin(NAMES)) + 1;
            walked.push_back({shownPath(*found), progress(progressTextOf(*found)), distinct});
        }
    }

    // The path whole up to 70 bytes, else its first 10 and last 60 bytes: of
    // the path on Linux, of the shown bytes for the Windows program.
    static std::string progressTextOf(const Name& name) {
        const std::string shown = shownPath(name);
        if (underWine() && shown.size() > 70) {
            return shown.substr(0, 10) + "..." + shown.substr(shown.size() - 60);
        }
        if (underWine()) return shown;
        if (name.bytes.size() + 2 <= 70) return shown;
        return "n/abcdefg?...??" + std::string(58, 'z');  // the one long name
    }

    std::string line(const Walked& file, bool dataOnly) const {
        const std::string digits = digitsOf(file.distinct);
        return (dataOnly ? digits + "|" : "(" + digits + ") | ") + file.shownPath + "\r\n";
    }

    // The entry lines, lowest density (most distinct bytes) first.
    std::string entryLines(bool dataOnly) const {
        std::vector<Walked> sorted = walked;
        std::sort(sorted.begin(), sorted.end(),
                  [](const Walked& a, const Walked& b) { return a.distinct > b.distinct; });
        std::string text;
        for (const Walked& file : sorted) text += line(file, dataOnly);
        return text;
    }

    std::string walkConsole(bool immediate, bool toFile) const {
        std::string text = banner() + calculatingLine();
        for (const Walked& file : walked) {
            text += file.progress;
            if (immediate) text += line(file, false);
        }
        text += header();
        if (!toFile) text += entryLines(false);
        return text + "\r\n";
    }

    TempTree tree;
    std::vector<Walked> walked;  // in walk order
};

TEST_F(HostileNames, AreShownAsQuestionMarksInEveryFormAndMeasuredUnderTheirOwnName) {
    // The single target: the 8-bit CSI byte, or the C1 control in UTF-8 where
    // names are characters. It is shown as typed, with "/".
    const std::size_t target = underWine() ? 1 : 0;
    const Walked single = {"n/" + shownName(NAMES[target].shown), "", static_cast<int>(target) + 1};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string console;
        std::string reportFile;
    };
    const Case cases[] = {
        {"progress, immediate and report lines", {"-p", "5", "n"}, walkConsole(true, false), ""},
        {"report file", {"-o", "out.txt", "n"}, walkConsole(false, true), entryLines(false)},
        {"data only", {"-d", "n"}, entryLines(true), ""},
        {"data only to a report file", {"-d", "-o", "out.txt", "n"}, "", entryLines(true)},
        {"a single-file target", {"n/" + NAMES[target].bytes},
         banner() + calculatingLine() + progress(single.shownPath) + header() + line(single, false) +
             "\r\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        std::filesystem::remove(tree.path("out.txt"), ignored);
        const RunResult result = run(c.args, tree.root);
        EXPECT_BYTES(c.console, result.out);
        EXPECT_BYTES(c.reportFile, tree.read("out.txt"));
        expectCleanExit(result);
    }
}

TEST_F(HostileNames, AreShownAsQuestionMarksInErrorLines) {
    if (underWine()) {
        // No full device there: the report file's directory is missing.
        const RunResult result =
            run({"-d", "-o", "gone\xc2\x9b\xe2\x80\xae/out.txt", "n"}, tree.root);
        EXPECT_BYTES(reportFileProblemLine("gone?????" "/out.txt", NO_SUCH_PATH), result.err);
        EXPECT_EQ(1, result.status);
        return;
    }
    tree.link("full\x9b\xe2\x80\xae" "link", "/dev/full");
    const RunResult result = run({"-d", "-o", "full\x9b\xe2\x80\xae" "link", "n"}, tree.root);
    EXPECT_BYTES("varnock: cannot write the report to full????link: No space left on device\n",
                 result.err);
    EXPECT_EQ(1, result.status);
}

}  // namespace
