/*
 * Reads JSON records back, in two ways that share one cursor, the JsonReader, and its string and
 * number rules. readJson builds a JsonValue tree and allows white space between tokens; readRecord
 * and readRecords work on top of it. readFileRecordData goes straight from the text into a
 * measurement without a tree: readRecordFrame comes before it and endRecordFrame after it. A
 * failing step returns false, and the reader keeps the first problem and its place, so callers
 * only pass the false on.
 */
#include "report/record_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include "density/file_class.h"
#include "density/unpack.h"
#include "host/failure.h"
#include "host/files.h"
#include "report/utf8.h"
#include "settings/member_name.h"

namespace {

// A record nests an object in an object in an object at most (a profile's
// blocks); anything far deeper is no record.
constexpr int DEEPEST = 32;

constexpr std::string_view NOT_A_RECORD = "the line is not a record of varnock's";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a code up to 0x10FFFF that is no surrogate, which readEscape sees to. U+20AC takes three
// bytes: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, that is E2 82 AC.
void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool readHex4(JsonReader& reader, char32_t& code) {
    // The length is tested once for all four digits, so the loop can read without looking at the
    // end.
    if (reader.end - reader.at < 4) return jsonFail(reader, "a string is cut short");
    code = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hexValue(*reader.at);
        if (digit < 0) return jsonFail(reader, "a string holds a bad escape");
        // The reader moves on only after a good digit, so a problem is placed at the bad one.
        ++reader.at;
        code = code << 4 | static_cast<char32_t>(digit);
    }
    return true;
}

// The escape after a backslash, its character appended to `out`.
bool readEscape(JsonReader& reader, std::string& out) {
    if (reader.at == reader.end) return jsonFail(reader, "a string is not closed");
    switch (*reader.at++) {
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': break;
        // The switch has already stepped past the character; stepping back places the problem on
        // it.
        default: --reader.at; return jsonFail(reader, "a string holds a bad escape");
    }
    char32_t code = 0;
    if (!readHex4(reader, code)) return false;
    if (code >= 0xD800 && code < 0xDC00) {
        char32_t low = 0;
        // A character above U+FFFF is escaped as a high and a low surrogate, and the second must
        // follow at once. If readHex4 has already noted a problem, jsonFail keeps that one.
        if (!jsonTake(reader, '\\') || !jsonTake(reader, 'u') || !readHex4(reader, low) ||
            low < 0xDC00 || low >= 0xE000) {
            return jsonFail(reader, "a string holds a lone surrogate");
        }
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    } else if (code >= 0xDC00 && code < 0xE000) {
        return jsonFail(reader, "a string holds a lone surrogate");
    }
    appendUtf8(out, code);
    return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the number at the reader: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool numberEnd(JsonReader& reader, const char*& end) {
    // Works on a copy of the position, so the reader stays at the number's first character: the
    // caller needs it there to convert the number, and a problem is placed there.
    const char* at = reader.at;
    const auto digits = [&] {
        const char* first = at;
        while (at < reader.end && isDigit(*at)) ++at;
        return at > first;
    };
    if (at < reader.end && *at == '-') ++at;
    if (at < reader.end && *at == '0') {
        ++at;
    } else if (!digits()) {
        return jsonFail(reader, "bad number");
    }
    // The comma steps past the point before digits are asked for, so "1." is refused.
    if (at < reader.end && *at == '.' && (++at, !digits())) return jsonFail(reader, "bad number");
    if (at < reader.end && (*at == 'e' || *at == 'E')) {
        ++at;
        if (at < reader.end && (*at == '+' || *at == '-')) ++at;
        if (!digits()) return jsonFail(reader, "bad number");
    }
    if (at < reader.end && isDigit(*at)) return jsonFail(reader, "bad number");  // 01
    end = at;
    return true;
}

template <typename Number>
bool readNumberAs(JsonReader& reader, Number& value, std::string_view problem) {
    // The grammar is checked first because from_chars has other rules than JSON: it would take
    // "01", for one. It must then use up exactly the same characters. For a whole number, "1.5"
    // passes the grammar, but the conversion stops at the point and the number is refused, as is
    // one too large for the type. The reader moves only on success.
    const char* end = nullptr;
    if (!numberEnd(reader, end)) return false;
    const auto read = std::from_chars(reader.at, end, value);
    if (read.ec != std::errc{} || read.ptr != end) return jsonFail(reader, problem);
    reader.at = end;
    return true;
}

bool decodeBase64(std::string_view text, std::string& out) {
    // Appends to `out` and does not clear it; after a refusal the bytes of the groups before may
    // be left there. An empty text is valid and adds nothing.
    if (text.size() % 4 != 0) return false;
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Only the last group may be padded. "TWE=" has pad 1: its values 19, 22, 4 and 0 make the
        // group 0x4D6100, of which the two bytes "Ma" are kept. In "TW=E" pad is 1 too, but the
        // "=" in third place is then looked up as a digit and refused.
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        unsigned group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const int v = j >= 4 - static_cast<std::size_t>(pad) ? 0 : value(text[i + j]);
            if (v < 0) return false;
            group = group << 6 | static_cast<unsigned>(v);
        }
        out += static_cast<char>(group >> 16);
        if (pad < 2) out += static_cast<char>((group >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(group & 0xFF);
    }
    return true;
}

// ---- Whole values, white space allowed between their tokens ----

void skipSpace(JsonReader& reader) {
    while (reader.at < reader.end &&
           (*reader.at == ' ' || *reader.at == '\t' || *reader.at == '\n' || *reader.at == '\r')) {
        ++reader.at;
    }
}

// Declared ahead because arrays and objects hold values, and a value may be either of them.
bool takeValue(JsonReader& reader, JsonValue& value, int depth);

bool takeArray(JsonReader& reader, JsonValue& value, int depth) {
    ++reader.at;
    value.kind = JsonValue::Kind::ARRAY;
    skipSpace(reader);
    // The empty array is settled before the loop. Inside it, a value must follow each comma, so
    // "[1,]" fails.
    if (jsonTake(reader, ']')) return true;
    for (;;) {
        // The item is filled in place. The reference stays good during the nested call, which
        // grows the new item's own vectors and not this one.
        value.items.emplace_back();
        if (!takeValue(reader, value.items.back(), depth + 1)) return false;
        skipSpace(reader);
        if (jsonTake(reader, ']')) return true;
        if (!jsonExpect(reader, ',')) return false;
    }
}

bool takeObject(JsonReader& reader, JsonValue& value, int depth) {
    ++reader.at;
    value.kind = JsonValue::Kind::OBJECT;
    skipSpace(reader);
    if (jsonTake(reader, '}')) return true;
    for (;;) {
        skipSpace(reader);
        // Members keep the order of the text, and a repeated key is stored again rather than
        // replaced.
        value.members.emplace_back();
        if (!readJsonString(reader, value.members.back().first)) return false;
        skipSpace(reader);
        if (!jsonExpect(reader, ':')) return false;
        if (!takeValue(reader, value.members.back().second, depth + 1)) return false;
        skipSpace(reader);
        if (jsonTake(reader, '}')) return true;
        if (!jsonExpect(reader, ',')) return false;
    }
}

bool takeValue(JsonReader& reader, JsonValue& value, int depth) {
    // The outermost value has depth 0. The limit bounds the recursion, and with it the stack that
    // a long run of "[" could use up.
    if (depth > DEEPEST) return jsonFail(reader, "the line nests too deep");
    skipSpace(reader);
    if (reader.at == reader.end) return jsonFail(reader, "the line is cut short");
    value = JsonValue{};
    switch (*reader.at) {
        case '{': return takeObject(reader, value, depth);
        case '[': return takeArray(reader, value, depth);
        case '"': value.kind = JsonValue::Kind::STRING; return readJsonString(reader, value.text);
        case 't':
        case 'f': value.kind = JsonValue::Kind::BOOLEAN; return readJsonBoolean(reader, value.boolean);
        // A null needs no kind set: the value stays as JsonValue{} made it.
        case 'n': return readJsonWord(reader, "null");
        default: {
            value.kind = JsonValue::Kind::NUMBER;
            const char* end = nullptr;
            if (!numberEnd(reader, end)) return false;
            // The number is kept as text and converted only by countOf, signedCountOf or doubleOf.
            // Through a double, a count such as 9007199254740993 would lose its last digit.
            value.text.assign(reader.at, end);
            reader.at = end;
            return true;
        }
    }
}

}  // namespace

// The reader points into `text` and copies nothing, so the text must outlive it.
JsonReader jsonReaderOf(std::string_view text) {
    return JsonReader{text.data(), text.data(), text.data() + text.size(), {}, nullptr};
}

bool jsonFail(JsonReader& reader, std::string_view problem) {
    // The innermost step fails first and knows best what is wrong; the vaguer problems its callers
    // add on the way out are dropped. The result is false every time, so that a caller can fail
    // and return in one expression.
    if (reader.problem.empty()) {
        reader.problem = problem;
        reader.failedAt = reader.at;
    }
    return false;
}

std::string jsonProblemAt(const JsonReader& reader) {
    const char* at = reader.failedAt ? reader.failedAt : reader.at;
    // Bytes are counted from 1: a problem at the very first character is "at byte 1".
    return std::string(reader.problem) + " at byte " + std::to_string(at - reader.start + 1);
}

// A character that does not match is no problem here, so this serves to try one of several ways
// on; jsonExpect is for a character that must come.
bool jsonTake(JsonReader& reader, char c) {
    if (reader.at < reader.end && *reader.at == c) {
        ++reader.at;
        return true;
    }
    return false;
}

bool jsonExpect(JsonReader& reader, char c) {
    return jsonTake(reader, c) || jsonFail(reader, NOT_A_RECORD);
}

bool jsonAtNull(const JsonReader& reader) { return reader.at < reader.end && *reader.at == 'n'; }

bool readJsonWord(JsonReader& reader, std::string_view word) {
    // The length goes first, so that memcmp does not read past the end of the text. What follows
    // the word is not looked at: in "nullx" the x is left for the next step to refuse.
    if (static_cast<std::size_t>(reader.end - reader.at) < word.size() ||
        std::memcmp(reader.at, word.data(), word.size()) != 0) {
        return jsonFail(reader, NOT_A_RECORD);
    }
    reader.at += word.size();
    return true;
}

bool readJsonString(JsonReader& reader, std::string& out) {
    if (!jsonExpect(reader, '"')) return false;
    // The string is appended to `out`, which may hold text already, so the UTF-8 check at the end
    // must begin where this string begins.
    const std::size_t first = out.size();
    for (;;) {
        const char* run = reader.at;
        // Plain characters are passed over and appended as one run; a quote, a backslash, a
        // control character or the end of the text stops it.
        while (reader.at < reader.end && *reader.at != '"' && *reader.at != '\\' &&
               static_cast<unsigned char>(*reader.at) >= 0x20) {
            ++reader.at;
        }
        out.append(run, static_cast<std::size_t>(reader.at - run));
        if (reader.at == reader.end) return jsonFail(reader, "a string is not closed");
        const char c = *reader.at++;
        if (c == '"') break;
        if (c != '\\') {
            --reader.at;
            return jsonFail(reader, "a string holds a control character");
        }
        if (!readEscape(reader, out)) return false;
    }
    // Bytes of 0x80 and above were copied unlooked at, so the string is checked as a whole once it
    // is closed.
    return isWellFormedUtf8(std::string_view(out).substr(first)) ||
           jsonFail(reader, "a string is not UTF-8");
}

bool readJsonDouble(JsonReader& reader, double& value) {
    return readNumberAs(reader, value, "bad number");
}

// Takes only digits that fit in 64 bits: "-1", "1.0" and 18446744073709551616 are all refused.
bool readJsonCount(JsonReader& reader, std::uint64_t& value) {
    return readNumberAs(reader, value, "a whole number does not read");
}

bool readJsonSigned(JsonReader& reader, std::int64_t& value) {
    return readNumberAs(reader, value, "a whole number does not read");
}

bool readJsonBoolean(JsonReader& reader, bool& value) {
    // Anything that does not begin with "t" is taken for false at first; the word is then compared
    // in full, so only "true" and "false" pass.
    value = reader.at < reader.end && *reader.at == 't';
    return readJsonWord(reader, value ? "true" : "false");
}

// Checks what it passes over: a malformed value fails even though nobody wants it. Unlike
// takeValue it skips no white space, so a space between tokens is refused.
bool skipJsonValue(JsonReader& reader, int depth) {
    if (depth > DEEPEST) return jsonFail(reader, "the line nests too deep");
    if (reader.at == reader.end) return jsonFail(reader, "the line is cut short");
    const char c = *reader.at;
    if (c == '"') {
        std::string ignored;
        return readJsonString(reader, ignored);
    }
    if (c == '{' || c == '[') {
        const char close = c == '{' ? '}' : ']';
        ++reader.at;
        if (jsonTake(reader, close)) return true;
        std::string key;
        for (;;) {
            if (c == '{') {
                // readJsonString appends, so the key before has to be cleared.
                key.clear();
                if (!readJsonString(reader, key) || !jsonExpect(reader, ':')) return false;
            }
            if (!skipJsonValue(reader, depth + 1)) return false;
            if (jsonTake(reader, close)) return true;
            if (!jsonExpect(reader, ',')) return false;
        }
    }
    if (c == 't') return readJsonWord(reader, "true");
    if (c == 'f') return readJsonWord(reader, "false");
    if (c == 'n') return readJsonWord(reader, "null");
    double ignored = 0.0;
    return readJsonDouble(reader, ignored);
}

// A key of plain ASCII without escapes is returned as a view into the line, without a copy. Any
// other goes through readJsonString into `spare`, and the view then points there. The key is
// therefore good only while both the line and `spare` stay unchanged.
bool readJsonKey(JsonReader& reader, std::string& spare, std::string_view& key) {
    if (reader.at < reader.end && *reader.at == '"') {
        const char* first = reader.at + 1;
        // The reader does not move during this scan, so giving up lets readJsonString begin again
        // at the opening quote.
        for (const char* at = first; at < reader.end && *at != '\\'; ++at) {
            const auto c = static_cast<unsigned char>(*at);
            if (c == '"') {
                key = std::string_view(first, static_cast<std::size_t>(at - first));
                reader.at = at + 1;
                return true;
            }
            if (c < 0x20 || c >= 0x80) break;  // read in full, to be checked
        }
    }
    spare.clear();
    if (!readJsonString(reader, spare)) return false;
    key = spare;
    return true;
}

// A path comes as "text", or as "bytes" in base64 when its name is no valid UTF-8 string for JSON.
// Either is appended to `out`, other keys are skipped, and an object with neither is refused.
bool readJsonPath(JsonReader& reader, std::string& out) {
    bool given = false;
    const bool read = readJsonObject(reader, [&](std::string_view key) {
        if (key == "text") {
            given = true;
            return readJsonString(reader, out);
        }
        if (key == "bytes") {
            given = true;
            std::string text;
            if (!readJsonString(reader, text)) return false;
            return decodeBase64(text, out) || jsonFail(reader, "a name's base64 does not read");
        }
        return skipJsonValue(reader);
    });
    return read && (given || jsonFail(reader, "a path holds no name"));
}

const JsonValue* JsonValue::find(std::string_view key) const {
    // The first of several equal keys wins. The pointer returned leads into this value and lasts
    // only as long as its members are left alone.
    for (const auto& [name, value] : members) {
        if (name == key) return &value;
    }
    return nullptr;
}

bool readJson(std::string_view text, JsonValue& value, std::string& why) {
    JsonReader reader = jsonReaderOf(text);
    bool read = takeValue(reader, value, 0);
    if (read) {
        skipSpace(reader);
        // White space may follow the value and nothing else: "{} {}" is refused at the second
        // brace.
        read = reader.at == reader.end || jsonFail(reader, "more after the value");
    }
    if (!read) why = jsonProblemAt(reader);
    return read;
}

// The whole text of the number must convert, so "1e3" and "2.0" are no counts. Use `count` only
// after true: it may have been written before a refusal.
bool countOf(const JsonValue& value, std::uint64_t& count) {
    if (value.kind != JsonValue::Kind::NUMBER) return false;
    const char* end = value.text.data() + value.text.size();
    const auto read = std::from_chars(value.text.data(), end, count);
    return read.ec == std::errc{} && read.ptr == end;
}

bool signedCountOf(const JsonValue& value, std::int64_t& count) {
    if (value.kind != JsonValue::Kind::NUMBER) return false;
    const char* end = value.text.data() + value.text.size();
    const auto read = std::from_chars(value.text.data(), end, count);
    return read.ec == std::errc{} && read.ptr == end;
}

bool doubleOf(const JsonValue& value, double& number) {
    if (value.kind != JsonValue::Kind::NUMBER) return false;
    const char* end = value.text.data() + value.text.size();
    const auto read = std::from_chars(value.text.data(), end, number);
    return read.ec == std::errc{} && read.ptr == end;
}

bool pathOf(const JsonValue& value, std::string& path) {
    // Stricter than readJsonPath: the object must hold its one key and no other. `path` is
    // replaced here, not added to.
    if (value.kind != JsonValue::Kind::OBJECT || value.members.size() != 1) return false;
    const auto& [key, inner] = value.members[0];
    if (inner.kind != JsonValue::Kind::STRING) return false;
    if (key == "text") {
        path = inner.text;
        return true;
    }
    // decodeBase64 appends, so an old path must go first.
    path.clear();
    return key == "bytes" && decodeBase64(inner.text, path);
}

bool readRecord(std::string_view line, Record& record, std::string& why) {
    JsonValue value;
    if (!readJson(line, value, why)) return false;
    const JsonValue* type = value.find("type");
    const JsonValue* data = value.find("data");
    // Two members in all, with both names found, means that there is no third key and neither is
    // repeated; their order is free.
    if (value.members.size() != 2 || !type || type->kind != JsonValue::Kind::STRING || !data ||
        data->kind != JsonValue::Kind::OBJECT) {
        why = "not a record ({\"type\":...,\"data\":{...}})";
        return false;
    }
    record.type = type->text;
    record.data = *data;
    return true;
}

RecordsRead readRecords(std::string_view bytes) {
    RecordsRead read;
    std::uint64_t number = 0;
    // Lines are counted from 1. Reading stops at the first bad line, with its number in `badLine`
    // and the records before it still in `records`. Empty input gives no record and no problem,
    // but an empty line is a bad one.
    for (std::size_t at = 0; at < bytes.size();) {
        ++number;
        const std::size_t end = bytes.find('\n', at);
        // A last line without its line end may have been cut off in writing, so it is refused even
        // if it would parse.
        if (end == std::string_view::npos) {
            read.badLine = number;
            read.why = "the line is cut short (no line end)";
            return read;
        }
        Record record;
        if (!readRecord(bytes.substr(at, end - at), record, read.why)) {
            read.badLine = number;
            return read;
        }
        read.records.push_back(std::move(record));
        at = end + 1;
    }
    return read;
}

bool readWholeFile(std::string_view name, std::string& bytes, int& failure) {
    FileHandle file = openForReading(name);
    if (file == NO_FILE) {
        failure = lastFailure();
        return false;
    }
    bytes.clear();
    unsigned char chunk[FILE_BUFFER_SIZE * 16];
    // A read of 0 bytes ends the loop both at the end of the file and on a failure; readFailure
    // tells the two apart.
    for (std::size_t got; (got = readChunk(file, chunk, sizeof chunk)) > 0;) {
        bytes.append(reinterpret_cast<const char*>(chunk), got);
    }
    // Asked before the file is closed, as it needs the open handle. On a failure `bytes` still
    // holds what was read until then.
    failure = readFailure(file);
    closeFile(file);
    return failure == 0;
}

bool readRecordFrame(JsonReader& reader, std::string& type) {
    type.clear();
    // The frame is compared as fixed text, so "type" must come before "data" and no space may
    // stand between. The reader is left at the first character of the data.
    return (readJsonWord(reader, "{\"type\":") && readJsonString(reader, type) &&
            readJsonWord(reader, ",\"data\":")) ||
           jsonFail(reader, NOT_A_RECORD);
}

bool endRecordFrame(JsonReader& reader) {
    // If the brace is missing, jsonExpect has noted its own problem and that one stays; the text
    // here is for characters after the brace.
    return (jsonExpect(reader, '}') && reader.at == reader.end) ||
           jsonFail(reader, "the line goes on after its record");
}

namespace {

bool readStatus(JsonReader& reader, MeasureStatus& status) {
    std::string word;
    if (!readJsonString(reader, word)) return false;
    if (word == "ok") status = MeasureStatus::OK;
    else if (word == "empty") status = MeasureStatus::EMPTY;
    else if (word == "error") status = MeasureStatus::ERROR;
    else if (word == "limit") status = MeasureStatus::LIMIT;
    else if (word == "encrypted") status = MeasureStatus::ENCRYPTED;
    else return jsonFail(reader, "a file record holds an unknown status");
    return true;
}

// A number or null; `given` tells which.
template <typename Number>
bool readMaybe(JsonReader& reader, Number& value, bool& given,
               bool (*readNumber)(JsonReader&, Number&)) {
    // On null, `value` keeps what it held, so the caller's default stands.
    given = !jsonAtNull(reader);
    return given ? readNumber(reader, value) : readJsonWord(reader, "null");
}

bool readSignature(JsonReader& reader, Signature& signature) {
    // Three states from one field: null means that the signature was not read, true an executable,
    // false anything else.
    if (jsonAtNull(reader)) {
        signature = Signature::NOT_READ;
        return readJsonWord(reader, "null");
    }
    bool executable = false;
    if (!readJsonBoolean(reader, executable)) return false;
    signature = executable ? Signature::EXECUTABLE : Signature::OTHER;
    return true;
}

// The budget a limit record's error names ("not unpacked: the budget of
// TEXT ran out"), NONE for another text.
UnpackLimit limitOfText(std::string_view error) {
    // The error text is compared whole, so it must stay word for word what the record's writer
    // puts there; any other wording gives NONE.
    for (const UnpackLimit limit :
         {UnpackLimit::BYTES, UnpackLimit::RATIO, UnpackLimit::MEMBERS, UnpackLimit::DEPTH}) {
        if (error == std::string("not unpacked: the budget of ") + limitText(limit) + " ran out") return limit;
    }
    return UnpackLimit::NONE;
}

// What a file record held, for the checks once it is read.
struct FieldsSeen {
    // The flags say that a key was met, the Null ones that its value was null. Which of these are
    // right depends on the status, and "status" may come after the other fields, so lackingField
    // judges them at the end.
    bool seq = false, path = false, size = false, sizeNull = false, status = false;
    int measures = 0, nullMeasures = 0;
    bool identity = false, identityNull = false, mz = false, error = false;
    int identityParts = 0;
    std::uint64_t identitySize = 0;
    // A member's record (--members): the chain of its archives and the
    // member's place, method and sizes.
    bool member = false, memberWhole = true, encrypted = false;
    MemberName memberName;
};

// "container": null or {"name","valid","problem": null or
// {"offset","text"},"encrypted"}, kept for the run.
bool readContainer(JsonReader& reader, Measurement& m) {
    if (jsonAtNull(reader)) return readJsonWord(reader, "null");
    std::string name, problemText;
    bool valid = false, encrypted = false, hasProblem = false;
    std::uint64_t problemOffset = 0;
    const bool read = readJsonObject(reader, [&](std::string_view key) {
        if (key == "name") return readJsonString(reader, name);
        if (key == "valid") return readJsonBoolean(reader, valid);
        if (key == "encrypted") return readJsonBoolean(reader, encrypted);
        if (key == "problem") {
            if (jsonAtNull(reader)) return readJsonWord(reader, "null");
            hasProblem = true;
            return readJsonObject(reader, [&](std::string_view part) {
                if (part == "offset") return readJsonCount(reader, problemOffset);
                if (part == "text") return readJsonString(reader, problemText);
                return skipJsonValue(reader);
            });
        }
        return skipJsonValue(reader);
    });
    // Without a name there are no facts to keep, and the measurement's container stays as it was.
    if (read && !name.empty()) {
        m.container = keepContainerFactsRead(name, valid, encrypted, hasProblem, problemOffset, problemText);
    }
    return read;
}

// A nullable count of a member's record.
bool readMemberCount(JsonReader& reader, bool& has, std::uint64_t& count) {
    has = !jsonAtNull(reader);
    return has ? readJsonCount(reader, count) : readJsonWord(reader, "null");
}

// "member": null, or the paths of the archives that hold it, outermost
// first.
bool readMemberChain(JsonReader& reader, FieldsSeen& seen) {
    if (jsonAtNull(reader)) return readJsonWord(reader, "null");
    seen.member = true;
    if (!jsonExpect(reader, '[')) return false;
    // An empty list names no archive, so it cannot be a member's. It is only marked here, and the
    // true lets reading go on; lackingField refuses the record later.
    if (jsonTake(reader, ']')) return seen.memberWhole = false, true;
    for (;;) {
        if (!readJsonPath(reader, seen.memberName.chain.emplace_back())) return false;
        if (jsonTake(reader, ']')) return true;
        if (!jsonExpect(reader, ',')) return false;
    }
}

// {"device","inode","size","mtime_ns","ctime_ns","settled"} or null.
bool readIdentity(JsonReader& reader, FileRecordRead& file, FieldsSeen& seen) {
    seen.identity = true;
    if (jsonAtNull(reader)) return seen.identityNull = true, readJsonWord(reader, "null");
    Measurement& m = file.measurement;
    return readJsonObject(reader, [&](std::string_view key) {
        // Counts the five parts that an identity must have. A key that is none of them passes the
        // returns above and has its count taken back, so "settled" may be missing, and all six
        // keys together still give 5.
        ++seen.identityParts;
        if (key == "device") return readJsonCount(reader, m.device);
        if (key == "inode") return readJsonCount(reader, m.inode);
        if (key == "size") return readJsonCount(reader, seen.identitySize);
        if (key == "mtime_ns") return readJsonSigned(reader, m.modifiedNs);
        if (key == "ctime_ns") return readJsonSigned(reader, m.changedNs);
        --seen.identityParts;
        if (key == "settled") return readJsonBoolean(reader, file.settled);
        return skipJsonValue(reader);
    });
}

// The first field the record lacks or holds of a kind its status does not
// allow; empty when it is whole.
std::string_view lackingField(const FileRecordRead& file, const FieldsSeen& seen) {
    const MeasureStatus status = file.measurement.status;
    // An encrypted member has the figures of its raw bytes where they were
    // read, or none.
    const bool measured = status == MeasureStatus::OK ||
                          (status == MeasureStatus::ENCRYPTED && seen.nullMeasures == 0);
    const bool failed = status == MeasureStatus::ERROR;
    const bool limited = status == MeasureStatus::LIMIT;
    if (!seen.seq) return "the file record has no valid \"seq\"";
    if (!seen.path) return "the file record has no valid \"path\"";
    // A limit or encryption can only befall a member of an archive, so these two statuses need the
    // "member" field.
    if (!seen.status || ((limited || status == MeasureStatus::ENCRYPTED) && !seen.member)) {
        return "the file record has no valid \"status\"";
    }
    // The size must be null for an error or a limit and must be a number for the other statuses; a
    // wrong pairing is refused both ways.
    if (!seen.size || seen.sizeNull != (failed || limited)) return "the file record has no valid \"size\"";
    if (seen.measures != 4 || seen.nullMeasures != (measured ? 0 : 4)) {
        return "the file record has no valid \"abs\", \"chi\", \"entropy\" or \"p\"";
    }
    if (!seen.identity || (!seen.identityNull && seen.identityParts != 5)) {
        return "the file record has no valid \"identity\"";
    }
    if (!seen.mz) return "the file record has no valid \"mz\"";
    if ((failed || limited) && !seen.error) return "the file record has no valid \"error\"";
    // A method of null was stored as -1 and passes; one above 0xFFFF was stored as 0x10000 and is
    // refused here.
    if (seen.member && (!seen.memberWhole || !seen.encrypted || seen.memberName.method > 0xFFFF)) {
        return "the file record has no valid \"member\"";
    }
    return {};
}

}  // namespace

bool readFileRecordData(JsonReader& reader, std::string& path, FileRecordRead& file,
                        bool keepsContainer) {
    // `file` is reset, but `path` is appended to, so a caller can gather many paths in one string.
    // After a failure `path` may hold part of a name beyond its old length.
    file = FileRecordRead{};
    const std::size_t pathAt = path.size();
    Measurement& m = file.measurement;
    FieldsSeen seen;
    const auto measure = [&](double& value) {
        bool given = false;
        // Every figure is counted, null or not, so that lackingField can ask for four in all and
        // for none or four nulls.
        ++seen.measures;
        if (!readMaybe(reader, value, given, readJsonDouble)) return false;
        seen.nullMeasures += !given;
        return true;
    };
    const bool read = readJsonObject(reader, [&](std::string_view key) {
        if (key == "seq") {
            bool given = false;
            seen.seq = true;
            return readMaybe(reader, m.seq, given, readJsonCount);
        }
        if (key == "path") return seen.path = true, readJsonPath(reader, path);
        if (key == "size") {
            bool given = false;
            seen.size = true;
            if (!readMaybe(reader, m.size, given, readJsonCount)) return false;
            seen.sizeNull = !given;
            return true;
        }
        if (key == "status") return seen.status = true, readStatus(reader, m.status);
        if (key == "abs") return measure(m.abs);
        if (key == "chi") return measure(m.chi);
        if (key == "entropy") return measure(m.entropy);
        if (key == "p") return measure(m.p);
        if (key == "mz") return seen.mz = true, readSignature(reader, m.signature);
        if (key == "identity") return readIdentity(reader, file, seen);
        if (key == "member") return readMemberChain(reader, seen);
        // The class and what goes with it stand in as they were.
        if (key == "bits") {
            bool given = false;
            return readMaybe(reader, m.bits, given, readJsonDouble);
        }
        if (key == "class") {
            if (jsonAtNull(reader)) return readJsonWord(reader, "null");
            std::string word;
            if (!readJsonString(reader, word)) return false;
            m.fileClass = fileClassNamed(word);
            return true;
        }
        // When the container is not wanted, the key falls through to skipJsonValue below.
        if (key == "container" && keepsContainer) return readContainer(reader, m);
        if (key == "offset") {
            return readMemberCount(reader, seen.memberName.hasOffset, seen.memberName.offset);
        }
        if (key == "unpacked_size") {
            return readMemberCount(reader, seen.memberName.hasUnpackedSize,
                                   seen.memberName.unpackedSize);
        }
        if (key == "method") {
            bool has = false;
            std::uint64_t method = 0;
            if (!readMemberCount(reader, has, method)) return false;
            // Capped before the cast to int, since a huge number could otherwise turn into a valid
            // one: 4294967304 would typically become 8. Capped, it is 0x10000, which lackingField
            // refuses.
            seen.memberName.method = has ? static_cast<int>(std::min<std::uint64_t>(method, 0x10000)) : -1;
            return true;
        }
        if (key == "encrypted") {
            seen.encrypted = true;
            return readJsonBoolean(reader, seen.memberName.encrypted);
        }
        if (key == "error") {
            // A null error does not count as seen, so a failed or limited record that has one is
            // refused.
            if (jsonAtNull(reader)) return readJsonWord(reader, "null");
            return seen.error = true, readJsonString(reader, file.errorText);
        }
        return skipJsonValue(reader);
    });
    if (!read) return false;
    if (const std::string_view lacking = lackingField(file, seen); !lacking.empty()) {
        return jsonFail(reader, lacking);
    }
    // The budget that ran out is kept as a number in `failure`. This must come before errorText is
    // cleared below.
    if (m.status == MeasureStatus::LIMIT) m.failure = static_cast<int>(limitOfText(file.errorText));
    if (m.status == MeasureStatus::ENCRYPTED) seen.memberName.rawFigures = seen.nullMeasures == 0;
    if (seen.member) {
        // The keys come in any order, so the member's path can be put together only now. What was
        // read as "path" is the outermost archive's; it is copied, cut off `path`, and put back
        // joined with the member's name. Text before `pathAt` is the caller's and is not touched.
        const std::string outer = path.substr(pathAt);
        path.resize(pathAt);
        path += memberPath(outer, seen.memberName);
    }
    // The size beside the identity is the record's own size.
    m.hasIdentity = !seen.identityNull && seen.identitySize == m.size;
    if (m.status != MeasureStatus::ERROR) file.errorText.clear();
    return true;
}
