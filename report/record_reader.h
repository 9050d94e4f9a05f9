// Reading back the JSON Lines records this program writes (--json): a small
// JSON reader of the program's own, the records of a report file one line at
// a time with the number of the line that did not read, and a file record
// back into the measurement it was written from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/measurement.h"

// ---- One line of JSON, read token by token ----
//
// The records are the program's own: no white space between tokens, keys in
// a fixed order. The reader is strict about the syntax (numbers of JSON's
// form, strings without raw control characters, escapes that pair, UTF-8)
// and lets its caller pass over keys it does not know (a later version may
// add some). On the first problem it keeps what went wrong and where.
struct JsonReader {
    const char* start;
    const char* at;
    const char* end;
    std::string_view problem;  // empty while the line reads well
    const char* failedAt = nullptr;
};

JsonReader jsonReaderOf(std::string_view text);
// Keeps the first problem; always false.
bool jsonFail(JsonReader& reader, std::string_view problem);
// The problem and where it is: "WHAT at byte N" (N from 1).
std::string jsonProblemAt(const JsonReader& reader);
bool jsonTake(JsonReader& reader, char c);
// `c`, else the line is no record of the program's.
bool jsonExpect(JsonReader& reader, char c);
bool jsonAtNull(const JsonReader& reader);
bool readJsonWord(JsonReader& reader, std::string_view word);
// A string, its bytes (escapes resolved) appended to `out`.
bool readJsonString(JsonReader& reader, std::string& out);
// A number of JSON's form; as a double, a count (fits 64 bits, no sign, no
// fraction) or a signed count.
bool readJsonDouble(JsonReader& reader, double& value);
bool readJsonCount(JsonReader& reader, std::uint64_t& value);
bool readJsonSigned(JsonReader& reader, std::int64_t& value);
bool readJsonBoolean(JsonReader& reader, bool& value);
// Any value, passed over; nesting is bounded so that no line can run the
// stack out.
bool skipJsonValue(JsonReader& reader, int depth = 0);
// A key: its bytes where they need no escape (every key of the program's
// own), else read into `spare`.
bool readJsonKey(JsonReader& reader, std::string& spare, std::string_view& key);
// A path object: {"text":"..."} or {"bytes":"<base64>"}, its bytes
// appended to `out`.
bool readJsonPath(JsonReader& reader, std::string& out);

// The members of an object, each key handed to `member`, which reads its
// value (or skips it) and answers false on a problem.
template <typename Member>
bool readJsonObject(JsonReader& reader, Member member) {
    if (!jsonExpect(reader, '{')) return false;
    if (jsonTake(reader, '}')) return true;
    std::string spare;
    std::string_view key;
    for (;;) {
        if (!readJsonKey(reader, spare, key) || !jsonExpect(reader, ':')) return false;
        if (!member(key)) return false;
        if (jsonTake(reader, '}')) return true;
        if (!jsonExpect(reader, ',')) return false;
    }
}

// ---- Whole values ----

// One JSON value. A number keeps its text, so that it reads back exactly as
// the kind its reader wants (a count, a place, a double in its shortest form).
struct JsonMember;

struct JsonValue {
    enum class Kind : unsigned char { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT };
    Kind kind = Kind::NUL;
    bool boolean = false;
    std::string text;  // NUMBER: its text; STRING: its bytes (UTF-8)
    std::vector<JsonValue> items;                            // ARRAY
    std::vector<JsonMember> members;  // OBJECT, in order

    // The member `key` of an object; null when there is none (or this is no
    // object).
    const JsonValue* find(std::string_view key) const;
    bool isNull() const { return kind == Kind::NUL; }
};

// One member of an object: a struct of its own, as a pair of a type not yet
// complete is not allowed.
struct JsonMember {
    std::string first;
    JsonValue second;
};

// Reads one whole JSON text (white space around it allowed). False, with
// what went wrong in `why`, for anything that is not JSON: a text cut short,
// a stray character, a string with a raw control character or a bad escape,
// a number of a form JSON does not allow, more than one value, or values
// nested deeper than a record ever is.
bool readJson(std::string_view text, JsonValue& value, std::string& why);

// The value as a count (digits only, fits 64 bits), a signed count, a double
// (the shortest form the writer used reads back to the same double), or a
// path object ({"text":...} or {"bytes":<base64>}) as its bytes. False when
// it is not one.
bool countOf(const JsonValue& value, std::uint64_t& count);
bool signedCountOf(const JsonValue& value, std::int64_t& count);
bool doubleOf(const JsonValue& value, double& number);
bool pathOf(const JsonValue& value, std::string& path);

// One record: {"type":T,"data":{...}}.
struct Record {
    std::string type;
    JsonValue data;
};

// Reads `line` (one line of a report, without its LF) as a record. False,
// with `why`, when it is not JSON or not of the record's form.
bool readRecord(std::string_view line, Record& record, std::string& why);

// The records of a whole report, in order, each with its line number (1 the
// first). A report ends with its LF: bytes after the last LF are a line cut
// short.
struct RecordsRead {
    std::vector<Record> records;
    // Where reading stopped: 0 when every line read, else the number of the
    // line that did not, with why.
    std::uint64_t badLine = 0;
    std::string why;
};
RecordsRead readRecords(std::string_view bytes);

// The file that `name` names, every byte, through the host. False, with
// the host's failure in `failure`, when it cannot be opened or read.
bool readWholeFile(std::string_view name, std::string& bytes, int& failure);

// {"type":"T","data": : the record's type into `type`, the reader left at
// its data's object.
bool readRecordFrame(JsonReader& reader, std::string& type);
// The record's closing brace, and nothing after it.
bool endRecordFrame(JsonReader& reader);

// A file record's data as read back: the measurement it was written from
// (its seq and identity included), whether its times were settled when it
// was measured, and the error text of a file that could not be read.
struct FileRecordRead {
    Measurement measurement;
    bool settled = false;
    std::string errorText;
};

// Reads the data object of a file record at `reader`, its path's bytes
// appended to `path`. Every field the writer writes must be there, of its
// kind (a measure null exactly when the file was not measured); keys it does
// not know are passed over. An identity whose size is not the record's is
// taken as none. The facts of a file's container are kept with
// `keepsContainer` (else they stay in the record's line).
bool readFileRecordData(JsonReader& reader, std::string& path, FileRecordRead& file,
                        bool keepsContainer = false);
