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

// A file record's data back as the path and the measurement it was written
// from (its seq and identity included); the error text of an unreadable file
// in `errorText`. False, with `why`, when a field is missing or of the wrong
// kind.
bool measurementOfRecord(const JsonValue& data, std::string& path, Measurement& measurement,
                         std::string& errorText, std::string& why);
