/*
 * Checks the JSON Lines records from the bottom up: first the string, path and number writers,
 * then a single file record, then whole reports. The lower tests write into a local string and
 * compare its exact bytes, while the JsonReport tests run writeReport and read its lines back from
 * the fake host's console. A second JSON library, nlohmann, parses much of the output, so the
 * writer is not judged by its own idea of JSON. That console is shared state, so it has to be
 * reset before each report whose output is looked at.
 */
#include "report/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "density/file_class.h"
#include "host/fake/fake_host.h"
#include "report/problems.h"
#include "report/report.h"
#include "report/shown_as.h"

namespace {

using nlohmann::json;

std::string jsonString(std::string_view text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

// Each line is parsed by itself, and json::parse throws on a malformed or blank line, which fails
// the calling test. getline drops the LF, so a missing LF at the very end would not show here.
std::vector<json> parsedLines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

TEST(JsonString, EscapesWhatJsonAsksAndMendsBrokenUtf8) {
    struct Case {
        const char* name;
        std::string text;
        std::string written;  // between the quotes
        std::string read;     // what a JSON parser gives back
    };
    // Broken UTF-8 is replaced byte by byte, not once per sequence: the three bytes ed a0 80 give
    // three U+FFFD, and the cut short e2 82 gives two. The control characters need the explicit
    // length 5, because a plain literal would end at its NUL.
    const Case cases[] = {
        {"plain", "dir/a.bin", "dir/a.bin", "dir/a.bin"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c", "a\"b\\c"},
        {"line ends and tab", "a\nb\rc\td", "a\\nb\\rc\\td", "a\nb\rc\td"},
        {"other controls", std::string("\x01\x1b\b\f\0", 5), "\\u0001\\u001b\\b\\f\\u0000",
         std::string("\x01\x1b\b\f\0", 5)},
        {"DEL stays", "a\x7f", "a\x7f", "a\x7f"},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91"},
        {"a stray byte", "a\xff", "a\xef\xbf\xbd", "a\xef\xbf\xbd"},
        {"an overlong form", "\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"an encoded surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"cut short", "x\xe2\x82", "x\xef\xbf\xbd\xef\xbf\xbd", "x\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("\"" + c.written + "\"", jsonString(c.text));
        EXPECT_EQ(c.read, json::parse(jsonString(c.text)).get<std::string>());
    }
}

TEST(PathObject, TextWhenUtf8ElseTheRawBytesInBase64) {
    struct Case {
        std::string path;
        std::string expected;
    };
    // The literals are split after \xff because a hex escape takes in every hex digit that
    // follows, and f is one. Worked through, the bytes ff 66 are the bits 111111 110110 0110,
    // padded to 63, 54 and 24, which base64 writes as /2Y and one "=".
    const Case cases[] = {
        {"d/\xc3\xa9 \"q\"\n", "{\"text\":\"d/\xc3\xa9 \\\"q\\\"\\n\"}"},
        {"", "{\"text\":\"\"}"},
        // The base64 vectors of RFC 4648, each made invalid UTF-8 by a byte.
        {"\xff", "{\"bytes\":\"/w==\"}"},
        {"\xff" "f", "{\"bytes\":\"/2Y=\"}"},
        {"\xff" "fo", "{\"bytes\":\"/2Zv\"}"},
        {"\xff" "foobar", "{\"bytes\":\"/2Zvb2Jhcg==\"}"},
        {"a/b\x80\xfe", "{\"bytes\":\"YS9igP4=\"}"},
    };
    for (const Case& c : cases) {
        std::string out;
        appendPathObject(out, c.path);
        EXPECT_EQ(c.expected, out);
        EXPECT_TRUE(json::accept(out));
    }
}

TEST(JsonNumber, ShortestFormThatReadsBackExactly) {
    // The neighbours of the easy values are the hard ones: nextafter(1.0, 2.0) needs 17
    // significant digits to be told from 1, and 5e-324 is the smallest positive double. EXPECT_EQ
    // compares exactly, with no tolerance.
    const double values[] = {0.0, 1.0, 0.1, 1.9921875, 1e-300, 123456789.125, 0.18503750000000001,
                             std::nextafter(1.0, 2.0), 5e-324};
    for (double value : values) {
        std::string out;
        appendJsonNumber(out, value);
        EXPECT_EQ(value, json::parse(out).get<double>()) << out;
    }
    std::string out;
    // Reading back alone would also pass a longer spelling such as 0.50, so one value is pinned as
    // text.
    appendJsonNumber(out, 0.5);
    EXPECT_EQ("0.5", out);
}

ResultEntry& entryOf(ResultList& list, std::string_view path, const Measurement& measurement) {
    return appendResult(list, path, measurement);
}

std::string fileRecord(const ResultEntry& entry, const Settings& settings,
                       FileFieldsHook hook = nullptr) {
    std::string out;
    // The line only refers to out, so the finished record is in out as soon as putFileRecord
    // returns.
    JsonLine line{out};
    putFileRecord(line, entry, settings, hook);
    return out;
}

TEST(FileRecord, HoldsEveryFieldAndNullsWhereThereIsNoNumber) {
    ResultList list;
    Measurement measured;
    measured.size = 70000;
    measured.abs = 0.04321;
    measured.chi = 1.0123456789;
    measured.entropy = 7.99731;
    measured.p = 0.4;
    measured.signature = Signature::EXECUTABLE;
    measured.bits = 0.5;
    measured.fileClass = FileClass::DAMAGED;
    ContainerFacts zip;
    zip.name = "zip";
    zip.encrypted = true;
    zip.hasProblem = true;
    zip.problemOffset = 30;
    zip.problemText = "a \"local\" header";
    // The measurement keeps the address of zip, so zip has to outlive every use of it.
    measured.container = &zip;
    measured.seq = 7;
    measured.hasIdentity = true;
    measured.device = 2049;
    measured.inode = 131;
    // Nanosecond times of this size are above 2^53, so a trip through a double would lose their
    // last digits; the expected text asks for all nineteen.
    measured.modifiedNs = 1'700'000'000'123'456'789;
    measured.changedNs = 1'700'000'001'000'000'000;
    Measurement unreadable = shownAs(ERROR_STAND_IN);
    unreadable.failure = 13;  // the fake host's texts are the POSIX ones
    // The signature decides what mz is expected to be: null for NOT_READ here, false for OTHER on
    // the empty file below, and true for EXECUTABLE above.
    unreadable.signature = Signature::NOT_READ;
    Measurement empty = shownAs(EMPTY_STAND_IN);
    empty.signature = Signature::OTHER;
    Settings settings;
    // With the mode at CHI the density field must repeat chi, 1.0123456789, and not abs, 0.04321.
    settings.mode = DensityMode::CHI;

    const std::string okText = fileRecord(entryOf(list, "a/ok.bin", measured), settings);
    // Compared as text because a parsed nlohmann object sorts its keys, which would hide a change
    // in the fixed order.
    EXPECT_EQ(
        "{\"type\":\"file\",\"data\":{\"seq\":7,\"path\":{\"text\":\"a/ok.bin\"},\"size\":70000,"
        "\"identity\":{\"device\":2049,\"inode\":131,\"size\":70000,"
        // Times later than the run's start (the fake clock's 0) are not settled.
        "\"mtime_ns\":1700000000123456789,\"ctime_ns\":1700000001000000000,\"settled\":false},"
        "\"status\":\"ok\",\"abs\":0.04321,\"chi\":1.0123456789,\"entropy\":7.99731,\"p\":0.4,"
        "\"bits\":0.5,\"bits_p\":1,\"verdict\":\"random\",\"class\":\"damaged\","
        "\"density\":1.0123456789,\"mz\":true,\"container\":{\"name\":\"zip\",\"valid\":false,"
        "\"problem\":{\"offset\":30,\"text\":\"a \\\"local\\\" header\"},\"encrypted\":true}}}\n",
        okText);

    const json error = json::parse(fileRecord(entryOf(list, "a/locked", unreadable), settings));
    EXPECT_EQ("error", error["data"]["status"]);
    EXPECT_TRUE(error["data"]["size"].is_null());
    // A file that was not read has no place of its own here and no identity.
    EXPECT_TRUE(error["data"]["seq"].is_null());
    EXPECT_TRUE(error["data"]["identity"].is_null());
    for (const char* key : {"abs", "chi", "entropy", "p", "verdict", "density", "mz"}) {
        EXPECT_TRUE(error["data"][key].is_null()) << key;
    }
    EXPECT_EQ("Permission denied", error["data"]["error"]);

    const json none = json::parse(fileRecord(entryOf(list, "a/empty", empty), settings));
    EXPECT_EQ("empty", none["data"]["status"]);
    // An empty file has a known size, 0, where the unreadable one has null.
    EXPECT_EQ(0, none["data"]["size"]);
    EXPECT_FALSE(none["data"]["mz"].get<bool>());
    EXPECT_TRUE(none["data"]["abs"].is_null());
    // The error key is left out for the other statuses, not written as null, so a null check would
    // not do.
    EXPECT_FALSE(none["data"].contains("error"));

    // A writer's own fields go in before the object closes.
    const FileFieldsHook extra = [](JsonLine& line, const ResultEntry&, const Settings&) {
        // The record is still open and already has fields, so putInteger supplies the comma before
        // the key.
        putInteger(line, "blocks", 3);
    };
    EXPECT_EQ(3, json::parse(fileRecord(list.first[0], settings, extra))["data"]["blocks"]);
}

// Every value at its longest: the record is written whole, after what the
// line already holds, however the room for it was reckoned.
TEST(FileRecord, TheLongestValuesAreWrittenWhole) {
    // Counted out: the sign, 17 digits, the point and the five characters of e-308.
    constexpr double LONGEST = -2.2250738585072014e-308;  // 24 bytes, the most a double takes
    Measurement measured;
    measured.size = UINT64_MAX;
    measured.abs = measured.chi = measured.entropy = measured.p = LONGEST;
    measured.signature = Signature::OTHER;
    // The largest seq that is still written as a number; NO_SEQ itself means there is none.
    measured.seq = NO_SEQ - 1;
    measured.hasIdentity = true;
    measured.device = measured.inode = UINT64_MAX;
    measured.modifiedNs = measured.changedNs = INT64_MIN;
    const std::string number = "-2.2250738585072014e-308";
    const std::string longest = "18446744073709551615";
    const std::string earliest = "-9223372036854775808";
    // Each of these bytes becomes six characters, so the 300 byte path is written as 1800.
    const std::string controls(300, '\x01');
    std::string escaped;
    for (int i = 0; i < 300; ++i) escaped += "\\u0001";
    const std::string broken(301, '\xff');  // base64 of 301 bytes: 404
    Settings settings;
    ResultList list;
    for (const std::string& path : {controls, broken}) {
        // The text already there shows that the record is appended and that growing the string
        // keeps what came before.
        std::string out = "earlier\n";
        JsonLine line{out};
        putFileRecord(line, appendResult(list, path, measured), settings);
        // 301 is 100 groups of three and one byte over: each ff ff ff gives four slashes, 400 in
        // all, and the last ff gives /w==.
        const std::string pathObject =
            path == controls ? "{\"text\":\"" + escaped + "\"}"
                             : "{\"bytes\":\"" + std::string(400, '/') + "/w==\"}";
        EXPECT_EQ("earlier\n{\"type\":\"file\",\"data\":{\"seq\":18446744073709551614,\"path\":" +
                      pathObject + ",\"size\":" + longest + ",\"identity\":{\"device\":" +
                      longest + ",\"inode\":" + longest + ",\"size\":" + longest +
                      ",\"mtime_ns\":" + earliest + ",\"ctime_ns\":" + earliest +
                      ",\"settled\":true},\"status\":\"ok\",\"abs\":" + number +
                      ",\"chi\":" + number + ",\"entropy\":" + number + ",\"p\":" + number +
                      ",\"bits\":null,\"bits_p\":null" +
                      ",\"verdict\":\"structured\",\"class\":null,\"density\":" + number +
                      ",\"mz\":false,\"container\":null}}\n",
                  out);
    }
}

// GoogleTest builds a new fixture for each test, so changes to settings and problems do not carry
// over, but the fake host's state would without the reset.
class JsonReport : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        problems.keeping = true;
        settings.form = ReportForm::JSON;
        settings.dataOnly = true;
        settings.target = "t";
    }
    Settings settings;
    Problems problems;
};

TEST_F(JsonReport, BeginErrorsFilesSummaryInTheListedOrder) {
    ResultList list;
    reportProblemText(problems, "t/sub", "cannot be opened");
    appendResult(list, "t/b", shownAs(0.5));
    appendResult(list, "t/e", shownAs(EMPTY_STAND_IN));
    tellFileProblem(problems, "t/x", 13);
    const ResultEntry& unreadable = appendResult(list, "t/x", shownAs(ERROR_STAND_IN));
    keepFileProblem(problems, "t/x", 13, &unreadable);
    appendResult(list, "t/a", shownAs(0.25));
    // Appended as b, e, x, a; the sort is what puts a (0.25) before b (0.5), then the empty file,
    // then the unreadable one.
    sortByDensity(list, settings.mode);

    // Without -a the unreadable file has no file record: its problem is an
    // error record. With -a the file record tells it.
    for (bool showAll : {false, true}) {
        SCOPED_TRACE(showAll);
        fake::reset();
        settings.showAll = showAll;
        writeReport(list, settings, problems);
        const std::vector<json> lines = parsedLines(fake::consoleOutput());
        std::vector<std::string> shape;
        for (const json& line : lines) {
            std::string type = line["type"];
            if (line["data"].contains("path")) type += " " + line["data"]["path"]["text"].get<std::string>();
            shape.push_back(type);
        }
        if (showAll) {
            EXPECT_EQ((std::vector<std::string>{"begin", "error t/sub", "file t/a", "file t/b",
                                                "file t/e", "file t/x", "summary"}),
                      shape);
            // The error on t/sub has no file record and is not counted, so errors is 1 although
            // two problems were reported.
            EXPECT_EQ((json{{"files", 4}, {"ok", 2}, {"empty", 1}, {"errors", 1}, {"bytes", 2}}),
                      lines.back()["data"]);
        } else {
            // The empty file t/e drops out as well without -a, and as it is no problem, no error
            // record takes its place.
            EXPECT_EQ((std::vector<std::string>{"begin", "error t/sub", "error t/x", "file t/a",
                                                "file t/b", "summary"}),
                      shape);
            EXPECT_EQ("Permission denied", lines[2]["data"]["reason"]);
        }
        json begin = lines.front()["data"];
        // What chooses what the records hold travels with them, for a merge.
        EXPECT_EQ(showAll, begin["settings"]["show_all"]);
        EXPECT_EQ(json(nullptr), begin["shard"]);
        // With the two checked or bulky keys gone, the rest is compared as a whole object, so an
        // unexpected extra key such as changes_only fails too.
        begin.erase("settings");
        begin.erase("shard");
        EXPECT_EQ((json{{"program", "varnock"}, {"version", VARNOCK_TEST_VERSION}, {"schema", 2},
                        {"mode", "abs"}, {"target", {{"text", "t"}}}}),
                  begin);
    }
}

TEST_F(JsonReport, TheSameBytesOnOneThreadAndOnMany) {
    ResultList list;
    // The fixed seed gives the same list on every run. Only 1000 densities are possible for 20000
    // entries, so about twenty share each one.
    std::mt19937 generator(3);
    for (int i = 0; i < 20000; ++i) {
        Measurement measurement = shownAs((generator() % 1000) / 999.0);
        measurement.p = (generator() % 1000) / 1000.0;
        measurement.size = 2000 + i;
        appendResult(list, "t/f" + std::to_string(i), measurement);
    }
    sortByDensity(list, settings.mode);
    settings.workers = 1;
    writeReport(list, settings, problems);
    const std::string alone = fake::consoleOutput();
    fake::reset();
    // The list is sorted once and settings stay as they were, so the fourth argument is the only
    // difference between the two reports.
    writeReport(list, settings, problems, 7);
    EXPECT_EQ(alone, fake::consoleOutput());
    // 20000 file records, plus begin and summary; with the limit of 10 below, the same sum gives
    // 12.
    EXPECT_EQ(20002u, parsedLines(alone).size());
    // -n counts entries as the text report does.
    fake::reset();
    settings.maxLines = 10;
    writeReport(list, settings, problems);
    EXPECT_EQ(12u, parsedLines(fake::consoleOutput()).size());
}

TEST_F(JsonReport, AnEmptyListStillHasItsBeginAndSummary) {
    reportProblem(problems, "t", 2);
    writeReport(ResultList{}, settings, problems);
    const std::vector<json> lines = parsedLines(fake::consoleOutput());
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("error", lines[1]["type"]);
    EXPECT_EQ("No such file or directory", lines[1]["data"]["reason"]);
    EXPECT_EQ(0, lines[2]["data"]["files"]);
}

}  // namespace
