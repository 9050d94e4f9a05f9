/*
 * Checks the HTML report by its output: how a text is written into the page's data, how a block's
 * CHI becomes a level character, and what a whole composed page holds. The page tests build a
 * ResultList from made-up measurements, sort it where the order matters, and collect the
 * composer's pieces into one string. They then cut the JSON out of its script element and search
 * it for exact fragments, so key order, number format and spacing inside a fragment are all pinned
 * down: a change to any of them has to be made here too.
 */
#include "report/html_writer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "density/file_class.h"
#include "density/profile.h"
#include "settings/measurement.h"

namespace {

// ---- texts in the page's data ---------------------------------------------

struct TextCase {
    const char* label;
    // A std::string and not a char pointer, because one case holds a zero byte in its middle.
    std::string text;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextCase. Failures then show the label instead of a dump of the struct.
void PrintTo(const TextCase& c, std::ostream* out) { *out << c.label; }

class PageText : public ::testing::TestWithParam<TextCase> {};

TEST_P(PageText, IsJsonThatCannotEndItsElement) {
    std::string out;
    appendPageText(out, GetParam().text);
    EXPECT_EQ(out, GetParam().expected);
}

// Valid UTF-8 has to come out as a JSON string, anything else as base64 of the raw bytes: 61 FF
// gives "Yf8=". The control bytes are built with an explicit length of 7, as the zero byte would
// otherwise end the text. The separator case is split into two literals because a hex escape takes
// in as many hex digits as follow, and the "b" would become part of it.
const TextCase TEXT_CASES[] = {
    {"plain", "dir/a.exe", "\"dir/a.exe\""},
    {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"control bytes", std::string("a\nb\0c\x1b\x7f", 7), "\"a\\u000ab\\u0000c\\u001b\\u007f\""},
    {"markup", "</script><img src=x onerror=alert(1)>&amp;",
     "\"\\u003c/script\\u003e\\u003cimg src=x onerror=alert(1)\\u003e\\u0026amp;\""},
    {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "\"a\\u2028b\\u2029\""},
    {"other UTF-8 stays", "\xC3\xA9t\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80", "\"\xC3\xA9t\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80\""},
    {"invalid byte", "a\xFF", "{\"bytes\":\"Yf8=\"}"},
    {"overlong slash", "\xC0\xAF", "{\"bytes\":\"wK8=\"}"},
    {"encoded surrogate", "\xED\xA0\x80", "{\"bytes\":\"7aCA\"}"},
    {"cut sequence", "ab\xE2\x80", "{\"bytes\":\"YWLigA==\"}"},
};

// Runs the test body once per row. The generated test names carry the row's index and not its
// label, so a row put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Texts, PageText, ::testing::ValuesIn(TEXT_CASES));

// ---- profile levels ---------------------------------------------------------

TEST(ProfileLevel, PlacesRandomNearSixteenAndClampsTheEnds) {
    EXPECT_EQ(profileLevel(1.0), 'Q');     // 16: uniformly random bytes
    // The logarithm of 0 is minus infinity and that of a negative number is not a number, yet both
    // this and the next value must end at level 0.
    EXPECT_EQ(profileLevel(0.0), 'A');     // an even spread
    EXPECT_EQ(profileLevel(-1.0), 'A');
    // log2 of 4080 is about 11.99, so the formula gives about 64.48 and a floor of 64, one past
    // the last level; the clamp brings it to 63.
    EXPECT_EQ(profileLevel(4080.0), '_');  // one byte value in 4 KiB
    EXPECT_EQ(profileLevel(2.0), 'U');     // 20
}

// ---- the page -----------------------------------------------------------------

std::string composed(const ResultList& list, const Settings& settings,
                     const std::vector<ToldProblem>& problems = {},
                     const std::vector<Change>* changes = nullptr) {
    std::string page;
    composeHtmlPage(list, settings, problems, [&](std::string_view piece) {
        page += piece;
        // The sink's contract allows white space between pieces, so a line break is put there on
        // purpose: a piece that ended inside a name or a number would be visibly damaged. It also
        // means that a fragment searched for below is found only if it lies within one piece.
        page += "\r\n";
    }, changes);
    return page;
}

// Ends the data at the first closing script tag after the opening one, as a browser would, so a
// name that leaked such a tag would cut the data short here too. Gives an empty string when either
// tag is not found.
std::string dataOf(const std::string& page) {
    const std::string open = "<script type=\"application/json\" id=\"varnock-data\">";
    const std::size_t start = page.find(open);
    const std::size_t end = page.find("</script>", start);
    if (start == std::string::npos || end == std::string::npos) return "";
    return page.substr(start + open.size(), end - start - open.size());
}

Measurement measured(double abs, double chi, std::uint64_t size, double p = 0.5) {
    Measurement measurement;
    measurement.abs = abs;
    measurement.chi = chi;
    measurement.size = size;
    measurement.p = p;
    return measurement;
}

// The figures keep their defaults; the page must show null for them and not those values.
Measurement withStatus(MeasureStatus status) {
    Measurement measurement;
    measurement.status = status;
    return measurement;
}

TEST(HtmlPage, ListsTheFilesOfTheTextReportInItsOrder) {
    ResultList list;
    // The class and the container beside the verdict.
    ContainerFacts gzip;
    gzip.name = "gzip";
    gzip.valid = true;
    Measurement compressed = measured(0.5, 3.0, 4096, 0.0001);
    compressed.fileClass = FileClass::COMPRESSED;
    // Held by address, so `gzip` has to outlive the pages composed below.
    compressed.container = &gzip;
    Measurement unexplained = measured(0.25, 7.5, 2000);
    unexplained.fileClass = FileClass::UNEXPLAINED;
    Measurement small = measured(1.5, 0.125, 100);
    small.fileClass = FileClass::STRUCTURED;
    appendResult(list, "t/b.bin", compressed);
    appendResult(list, "t/sub/a.bin", unexplained);
    appendResult(list, "t/empty", withStatus(MeasureStatus::EMPTY));
    appendResult(list, "t/locked", withStatus(MeasureStatus::ERROR));
    appendResult(list, "t/small", small);
    Settings settings;
    settings.target = "t";
    sortByDensity(list, settings.mode);
    const std::string data = dataOf(composed(list, settings));
    // By ABS the order is a.bin (0.25), b.bin (0.5), small (1.5). Directories are numbered as the
    // sorted files first name them, so "t/sub/" is 0 although it was appended second. Each column
    // has one place per listed file, in the same order.
    EXPECT_NE(data.find("\"dirs\":[\"t/sub/\",\"t/\"],\"dir\":[0,1,1],\"name\":[\"a.bin\",\"b.bin\",\"small\"],"
                        "\"status\":\"ooo\",\"verdict\":\"rs-\",\"class\":\"uzs\",\"container\":[null,\"gzip\",null],"
                        "\"abs\":[0.25,0.5,1.5],\"chi\":[7.5,3,0.125],"
                        "\"size\":[2000,4096,100]}"),
              std::string::npos)
        << data;
    EXPECT_NE(data.find("\"mode\":\"abs\""), std::string::npos);
    // The sum of the three listed sizes: 2000 + 4096 + 100 = 6196. The empty and the unreadable
    // entry count nowhere here.
    EXPECT_NE(data.find("\"summary\":{\"files\":3,\"ok\":3,\"empty\":0,\"errors\":0,\"bytes\":6196}"),
              std::string::npos);

    // -a lists the empty and the unreadable file; -n counts every entry.
    settings.showAll = true;
    // Five entries against a limit of four: the three measured files and the empty one are listed,
    // and the unreadable one falls off the end.
    settings.maxLines = 4;
    const std::string all = dataOf(composed(list, settings));
    EXPECT_NE(all.find("\"status\":\"oooe\",\"verdict\":\"rs--\",\"class\":\"uzs-\","
                      "\"container\":[null,\"gzip\",null,null],\"abs\":[0.25,0.5,1.5,null]"), std::string::npos)
        << all;

    // CHI orders the list by the other measure.
    settings.mode = DensityMode::CHI;
    settings.showAll = false;
    settings.maxLines = 0;
    // Changing the mode does not reorder the list, so it is sorted again. The CHI values (0.125,
    // 3, 7.5) run opposite to the ABS values, which makes a list left in its old order fail.
    sortByDensity(list, settings.mode);
    const std::string chi = dataOf(composed(list, settings));
    EXPECT_NE(chi.find("\"name\":[\"small\",\"b.bin\",\"a.bin\"]"), std::string::npos) << chi;
}

TEST(HtmlPage, DrawsTheProfilesThatWereAskedFor) {
    FileProfile profile;
    profile.blockSize = 4096;
    for (const double chi : {4080.0, 1.0, 1.0, 4080.0}) {
        BlockMeasure block{0.5, chi};
        block.blockClass = chi > 1.0 ? BlockClass::CONSTANT : BlockClass::RANDOM;
        profile.blocks.push_back(block);
    }
    // The regions cover the 16384 bytes without a gap: 4096 + 8192 + 4096. The middle one has
    // fractions with many digits, to show that the page keeps six significant ones (0.81298828125
    // becomes 0.812988).
    profile.regions = {{0, 4096, BlockClass::CONSTANT, 4080.0, 4080.0},
                       {4096, 8192, BlockClass::RANDOM, 0.81298828125, 1.2255859375},
                       {12288, 4096, BlockClass::CONSTANT, 4080.0, 4080.0}};
    profile.format = ExecutableFormat::PE;
    // A section name comes from the measured file, so it must be escaped like a path.
    profile.sections = {{{"</script>", 1024, 2048}, {0.25, 2.5}}};
    profile.hasOverlay = true;
    profile.overlay = {{"overlay", 12288, 4096}, {1.5, 4080.0}};
    profile.withoutOverlay = {0.75, 3.0};
    Measurement withProfile = measured(0.5, 100.0, 16384);
    withProfile.profile = &profile;

    ResultList list;
    appendResult(list, "t/padded.exe", withProfile);
    appendResult(list, "t/plain", measured(1.0, 200.0, 10));
    Settings settings;
    settings.target = "t";
    sortByDensity(list, settings.mode);
    EXPECT_EQ(dataOf(composed(list, settings)).find("profiles"), std::string::npos);  // not asked for

    settings.showProfile = true;
    const std::string data = dataOf(composed(list, settings));
    EXPECT_NE(data.find("\"block_size\":0,"), std::string::npos) << data;
    // The key "0" is the file's place in the sorted list, where padded.exe (0.5) comes before
    // plain (1.0). The closing braces follow directly, so plain, which has no profile, gets no
    // entry. The block size 4096 is the profile's own, while the setting above stays 0.
    EXPECT_NE(data.find("\"profiles\":{\"0\":{\"b\":4096,\"l\":\"_QQ_\",\"k\":\"crrc\","
                        "\"r\":[[0,4096,\"c\",4080,4080],[4096,8192,\"r\",0.812988,1.22559],[12288,4096,\"c\",4080,4080]],"
                        "\"f\":\"pe\",\"s\":[[\"\\u003c/script\\u003e\",1024,2048,0.25,2.5]],"
                        "\"o\":[12288,4096,1.5,4080],\"w\":[0.75,3]}}}"),
              std::string::npos)
        << data;
}

TEST(HtmlPage, NoNameOrReasonCanEndTheDataElement) {
    ResultList list;
    appendResult(list, "t/</script><script>alert(1)</script>", measured(0.5, 1.0, 10));
    appendResult(list, "t/\xFF<b>", measured(0.75, 1.0, 10));
    sortByDensity(list, DensityMode::ABS);
    Settings settings;
    settings.target = "t/<!--";
    const std::vector<ToldProblem> problems = {{"t/<x>/", 0, "</script>", nullptr}};
    const std::string page = composed(list, settings, problems);
    const std::string data = dataOf(page);
    // Stops the test here, as the two searches below would pass on an empty string.
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data.find('<'), std::string::npos) << data;
    EXPECT_EQ(data.find('>'), std::string::npos) << data;
    // The page holds exactly its own two scripts and its own style.
    std::size_t scripts = 0;
    // Counts over the whole page, which also catches a name written outside the data. It covers a
    // gap in the searches above as well: a raw closing tag would end the cut data just before
    // itself and leave no "<" in it, but the script tag after it in the first name would make the
    // count three.
    for (std::size_t at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) {
        ++scripts;
    }
    EXPECT_EQ(scripts, 2u);
}

TEST(HtmlPage, WithNothingListedIsStillAPage) {
    ResultList list;
    Settings settings;
    settings.target = "missing";
    const std::string page = composed(list, settings, {{"missing", 0, "No such file or directory", nullptr}});
    // Searching backwards from position 0 can match only at the very start, so nothing may come
    // before the doctype.
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("</html>"), std::string::npos);
    EXPECT_NE(dataOf(page).find("\"problems\":[[\"missing\",\"No such file or directory\"]],\"dirs\":[],"
                                "\"dir\":[],\"name\":[],\"status\":\"\",\"verdict\":\"\",\"class\":\"\",\"container\":[],\"abs\":[],\"chi\":[],\"size\":[]}"),
              std::string::npos);
}

// The changes since an earlier report come in the data, in order, a rename
// with its earlier path and a name that is not UTF-8 as its bytes, with the
// script that lists them; a page without them holds neither.
TEST(HtmlPage, ListsTheChangesOnlyWhenGivenThem) {
    ResultList list;
    list.keepsDetails = true;
    const ResultEntry& added = appendResult(list, "t/new<b>", measured(0.5, 1.0, 10));
    const ResultEntry& renamed = appendResult(list, "t/now", measured(0.5, 1.0, 10));
    Settings settings;
    settings.target = "t";
    settings.showAll = true;
    CachedFile before, gone;
    before.path = "t/then";
    gone.path = "t/\xff";
    // A new file has no earlier record and a gone one no entry, so one pointer of each is null; a
    // rename needs both, for its new and its old path.
    const std::vector<Change> changes = {{ChangeKind::NEW, nullptr, &added},
                                         {ChangeKind::RENAMED, &before, &renamed},
                                         {ChangeKind::GONE, &gone, nullptr}};
    const std::string plain = composed(list, settings);
    const std::string shown = composed(list, settings, {}, &changes);
    EXPECT_NE(dataOf(shown).find(",\"changes\":[[\"new\",\"t/new\\u003cb\\u003e\"],"
                                 "[\"renamed\",\"t/now\",\"t/then\"],[\"gone\",{\"bytes\":\"dC//\"}]]}"),
              std::string::npos)
        << dataOf(shown);
    EXPECT_NE(shown.find("changes-part"), std::string::npos);
    // Searches the whole page and not just its data, so the script and markup for changes must be
    // left out too.
    EXPECT_EQ(plain.find("changes"), std::string::npos);
    const std::vector<Change> none;
    // An empty list of changes differs from none given: the key is there with an empty array.
    EXPECT_NE(dataOf(composed(list, settings, {}, &none)).find(",\"changes\":[]}"), std::string::npos);
}

}  // namespace
