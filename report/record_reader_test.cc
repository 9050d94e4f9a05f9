/*
 * Checks that measurements survive the trip to JSON records and back, and that damaged input is
 * refused at the right place. Single records are read in three steps on one JsonReader: the frame
 * up to its data, the file record's data, then the frame's end. The reader keeps its position and
 * its problem between the steps, so their order matters and a failed step can be explained
 * afterwards. Whole reports go through readRecords, and lone values through readJson and the typed
 * readers such as countOf and pathOf.
 */
#include "report/record_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "report/json.h"
#include "report/results.h"
#include "report/shown_as.h"
#include "report/stand_ins.h"
#include "settings/settings.h"

namespace {

// Appends the measurement to the list first, because the record is made from the list's entry and
// not from the measurement itself. The list is the caller's, so entries pile up in it from one
// call to the next.
std::string fileRecordOf(ResultList& list, std::string_view path, const Measurement& measurement) {
    std::string out;
    JsonLine line{out};
    putFileRecord(line, appendResult(list, path, measurement), Settings{});
    return out;
}

// What the writer wrote reads back to the very measurement, every field the
// record holds: each double to the same bits, a name that is not UTF-8 to
// its bytes.
TEST(RecordReader, AFileRecordReadsBackToTheMeasurementItWasWrittenFrom) {
    Measurement measured;
    measured.size = 70000;
    // This sum is 0.30000000000000004, which needs 17 significant digits: a writer that rounds to
    // fewer reads back as another double.
    measured.abs = 0.1 + 0.2;
    // The smallest positive double, which turns into zero if either side loses subnormal values.
    measured.chi = std::numeric_limits<double>::denorm_min();
    measured.entropy = 7.99731;
    measured.p = 1e-300;
    measured.signature = Signature::EXECUTABLE;
    measured.seq = 12;
    measured.hasIdentity = true;
    // Above both INT64_MAX and 2^53, so a reader that goes through a signed number or a double
    // cannot return it.
    measured.device = UINT64_MAX;
    measured.inode = 5;
    measured.modifiedNs = INT64_MIN;
    // Doubles of this size lie 256 apart, so the final 1 is lost unless the digits are read as an
    // integer.
    measured.changedNs = 1'700'000'000'000'000'001;
    Measurement empty = shownAs(EMPTY_STAND_IN);
    empty.signature = Signature::OTHER;
    empty.seq = 0;
    Measurement unreadable = shownAs(ERROR_STAND_IN);
    unreadable.failure = 13;
    unreadable.seq = NO_SEQ;
    struct Case {
        std::string path;
        Measurement measurement;
        std::string errorText;
    };
    // The first name is not UTF-8; the second is, but holds a quote and a line feed that JSON must
    // escape. The third expects the system's text for failure 13.
    const Case cases[] = {{"a/\xff\xfe name", measured, ""},
                          {"d/\"quoted\"\n\xe2\x82\xac", empty, ""},
                          {"locked", unreadable, "Permission denied"}};
    ResultList list;
    list.keepsDetails = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string line = fileRecordOf(list, c.path, c.measurement);
        // The last byte is the record's line end, which is not part of the JSON value the reader
        // takes.
        JsonReader reader = jsonReaderOf(std::string_view(line).substr(0, line.size() - 1));
        std::string type, path;
        FileRecordRead read;
        ASSERT_TRUE(readRecordFrame(reader, type) && readFileRecordData(reader, path, read) &&
                    endRecordFrame(reader))
            << jsonProblemAt(reader);
        EXPECT_EQ("file", type);
        const Measurement& back = read.measurement;
        const std::string& errorText = read.errorText;
        EXPECT_EQ(c.path, path);
        EXPECT_EQ(c.errorText, errorText);
        Measurement expected = c.measurement;
        expected.failure = 0;  // the record tells the text, not the number
        // The two base parts are compared apart, so a mismatch shows which half of the measurement
        // changed.
        EXPECT_EQ(static_cast<const MeasurementCore&>(expected), static_cast<const MeasurementCore&>(back));
        EXPECT_EQ(static_cast<const MeasurementDetail&>(expected),
                  static_cast<const MeasurementDetail&>(back));
    }
}

TEST(RecordReader, AReportThatDoesNotReadTellsTheLineThatDoesNot) {
    const std::string good = "{\"type\":\"begin\",\"data\":{}}\n";
    struct Case {
        std::string bytes;
        // Counted from 1; 0 means that the whole report reads.
        std::uint64_t badLine;
    };
    // Each bad line follows one or two good ones, so the expected number is 2 or 3. An empty
    // report has no lines and reads, while an empty line within a report is refused. A complete
    // record still fails when its line end is absent.
    const Case cases[] = {
        {good + good, 0},
        {"", 0},
        {good + "{\"type\":\"file\",\"data\":{\"seq\":1", 2},    // cut short, no line end
        {good + "{\"type\":\"file\",\"data\":{}}", 2},            // no line end
        {good + good + "{\"type\":\"x\",\"data\":{}}}\n", 3},     // more after the value
        {good + "{\"type\":\"x\"}\n", 2},                          // no data
        {good + "{\"type\":\"x\",\"data\":{\"a\":01}}\n", 2},       // a number JSON does not allow
        {good + "{\"type\":\"x\",\"data\":{\"a\":\"\t\"}}\n", 2},   // a raw control character
        {good + "{\"type\":\"x\",\"data\":{\"a\":\"\\ud800\"}}\n", 2},  // a lone surrogate
        {good + "{\"type\":\"x\",\"data\":{\"a\":\"\xff\"}}\n", 2},     // not UTF-8
        {good + "\n", 2},
        {good + "{\"type\":\"x\",\"data\":{\"a\":[1,2,]}}\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const RecordsRead read = readRecords(c.bytes);
        EXPECT_EQ(c.badLine, read.badLine) << read.why;
        EXPECT_EQ(c.badLine == 0, read.why.empty()) << read.why;
    }
}

TEST(RecordReader, ValuesReadAsTheKindTheirReaderWants) {
    JsonValue value;
    std::string why;
    // The escapes cover a two-byte character, a surrogate pair and an escaped slash: d83d with
    // de00 joins to U+1F600, the four bytes f0 9f 98 80 expected below.
    ASSERT_TRUE(readJson(" {\"a\":[true,false,null,-0.5e-3,\"\\u00e9\\ud83d\\ude00\\/\"],\"b\":{}} ", value, why))
        << why;
    // Points into `value`, so it must not be used once the loop below reads other text into the
    // same object.
    const JsonValue* a = value.find("a");
    ASSERT_TRUE(a && a->items.size() == 5);
    EXPECT_TRUE(a->items[0].boolean);
    EXPECT_TRUE(a->items[2].isNull());
    double number = 0;
    EXPECT_TRUE(doubleOf(a->items[3], number));
    EXPECT_EQ(-0.5e-3, number);
    EXPECT_EQ("\xc3\xa9\xf0\x9f\x98\x80/", a->items[4].text);
    std::uint64_t count = 0;
    std::int64_t signedCount = 0;
    // All four are valid JSON, so the refusal has to come from countOf: a negative, a fraction,
    // 2^64 (one more than fits) and a string.
    for (const char* text : {"-1", "1.5", "18446744073709551616", "\"1\""}) {
        ASSERT_TRUE(readJson(text, value, why)) << text;
        EXPECT_FALSE(countOf(value, count)) << text;
    }
    // Its magnitude is one more than INT64_MAX, so reading the digits as a signed number and
    // negating afterwards would overflow.
    ASSERT_TRUE(readJson("-9223372036854775808", value, why));
    EXPECT_TRUE(signedCountOf(value, signedCount));
    EXPECT_EQ(INT64_MIN, signedCount);
    std::string path;
    // Refused in turn: base64 short of one padding sign, a character outside the base64 alphabet,
    // text that is not a string, and both forms at once, even though YQ== decodes to the same "a".
    for (const char* text : {"{\"bytes\":\"/w=\"}", "{\"bytes\":\"*w==\"}", "{\"text\":1}",
                             "{\"text\":\"a\",\"bytes\":\"YQ==\"}"}) {
        ASSERT_TRUE(readJson(text, value, why)) << text;
        EXPECT_FALSE(pathOf(value, path)) << text;
    }
}

// One reader serves --merge and --reuse: a record that lacks a field, or
// holds one of the wrong kind for its status, is refused with what is wrong
// and where.
TEST(RecordReader, AFileRecordThatIsNotWholeIsRefusedWithWhatItLacks) {
    const std::string identity =
        "\"identity\":{\"device\":1,\"inode\":2,\"size\":3,\"mtime_ns\":4,\"ctime_ns\":5,\"settled\":true}";
    const std::string measures = "\"abs\":0.5,\"chi\":1,\"entropy\":2,\"p\":0.1";
    const auto record = [&](const std::string& fields) {
        return "{\"type\":\"file\",\"data\":{" + fields + "}}";
    };
    const std::string whole = "\"seq\":0,\"path\":{\"text\":\"a\"},\"size\":3," + identity +
                              ",\"status\":\"ok\"," + measures + ",\"verdict\":null,\"mz\":false";
    struct Case {
        std::string line;
        std::string why;  // empty: it reads
    };
    // Bytes count from 1: the prefix up to data's opening brace takes 23 and "seq": six more, so a
    // bad number there is at byte 30. A malformed value stops the reading where it stands, whereas
    // a lacking or unfitting field is told just past data's closing brace, as with byte 148 for
    // the identity. Changing a shared string above therefore moves these numbers. A field with an
    // unknown name is skipped, nested values included.
    const Case cases[] = {
        {record(whole), ""},
        {record(whole + ",\"later\":[1,{\"x\":null}]"), ""},
        {record("\"path\":{\"text\":\"a\"},\"size\":3," + identity + ",\"status\":\"ok\"," + measures +
                ",\"mz\":false"),
         "the file record has no valid \"seq\" at byte 200"},
        {record("\"seq\":0,\"path\":{\"text\":\"a\"},\"size\":3," + identity +
                ",\"status\":\"empty\"," + measures + ",\"mz\":false"),
         "the file record has no valid \"abs\", \"chi\", \"entropy\" or \"p\" at byte 211"},
        {record("\"seq\":0,\"path\":{\"text\":\"a\"},\"size\":3,\"identity\":{\"device\":1},"
                "\"status\":\"ok\"," + measures + ",\"mz\":false"),
         "the file record has no valid \"identity\" at byte 148"},
        {record("\"seq\":0,\"path\":{\"text\":\"a\"},\"size\":null,\"identity\":null,"
                "\"status\":\"error\",\"abs\":null,\"chi\":null,\"entropy\":null,\"p\":null,\"mz\":null"),
         "the file record has no valid \"error\" at byte 153"},
        {record("\"seq\":-1"), "a whole number does not read at byte 30"},
        {record("\"seq\":01"), "bad number at byte 30"},
        {record("\"seq\":0,\"path\":{\"text\":\"a\tb\"}"), "a string holds a control character at byte 49"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        JsonReader reader = jsonReaderOf(c.line);
        std::string type, path;
        FileRecordRead read;
        // The chain stops at the first step that fails, which leaves the reader holding that
        // step's problem for jsonProblemAt.
        const bool whole = readRecordFrame(reader, type) && readFileRecordData(reader, path, read) &&
                           endRecordFrame(reader);
        EXPECT_EQ(c.why.empty(), whole);
        if (!whole) {
            EXPECT_EQ(c.why, jsonProblemAt(reader));
        }
    }
}

}  // namespace
