#include "report/record_reader.h"

#include <charconv>
#include <cstring>
#include <system_error>

#include "density/file_class.h"
#include "host/failure.h"
#include "host/files.h"
#include "report/utf8.h"
#include "settings/member_name.h"

namespace {

// A record nests an object in an object in an object at most (a profile's
// blocks); anything far deeper is no record.
constexpr int DEEPEST = 32;

struct Reading {
    std::string_view text;
    std::size_t at = 0;
    std::string& why;
};

bool fail(Reading& reading, const char* what) {
    reading.why = what;
    reading.why += " at byte ";
    reading.why += std::to_string(reading.at + 1);
    return false;
}

void skipSpace(Reading& reading) {
    while (reading.at < reading.text.size()) {
        const char c = reading.text[reading.at];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        ++reading.at;
    }
}

bool atEndOf(const Reading& reading) { return reading.at >= reading.text.size(); }

bool takeWord(Reading& reading, std::string_view word) {
    if (reading.text.substr(reading.at, word.size()) != word) return fail(reading, "unknown word");
    reading.at += word.size();
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool takeHex4(Reading& reading, char32_t& code) {
    if (reading.at + 4 > reading.text.size()) return fail(reading, "escape cut short");
    code = 0;
    for (int i = 0; i < 4; ++i) {
        const int value = hexValue(reading.text[reading.at++]);
        if (value < 0) return fail(reading, "bad \\u escape");
        code = code << 4 | static_cast<char32_t>(value);
    }
    return true;
}

void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool takeEscape(Reading& reading, std::string& out) {
    if (atEndOf(reading)) return fail(reading, "string cut short");
    const char c = reading.text[reading.at++];
    switch (c) {
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': break;
        default: return fail(reading, "bad escape");
    }
    char32_t code = 0;
    if (!takeHex4(reading, code)) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
        char32_t low = 0;
        if (reading.text.substr(reading.at, 2) != "\\u") return fail(reading, "lone surrogate");
        reading.at += 2;
        if (!takeHex4(reading, low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail(reading, "lone surrogate");
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
        return fail(reading, "lone surrogate");
    }
    appendUtf8(out, code);
    return true;
}

bool takeString(Reading& reading, std::string& out) {
    ++reading.at;  // the opening quote
    out.clear();
    while (true) {
        const std::size_t start = reading.at;
        while (reading.at < reading.text.size()) {
            const auto c = static_cast<unsigned char>(reading.text[reading.at]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++reading.at;
        }
        out.append(reading.text.substr(start, reading.at - start));
        if (atEndOf(reading)) return fail(reading, "string cut short");
        const char c = reading.text[reading.at];
        if (c == '"') {
            ++reading.at;
            break;
        }
        if (c != '\\') return fail(reading, "control character in a string");
        ++reading.at;
        if (!takeEscape(reading, out)) return false;
    }
    if (!isWellFormedUtf8(out)) return fail(reading, "string not UTF-8");
    return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool takeNumber(Reading& reading, std::string& out) {
    const std::string_view text = reading.text;
    std::size_t at = reading.at;
    if (at < text.size() && text[at] == '-') ++at;
    if (at >= text.size() || !isDigit(text[at])) return fail(reading, "bad number");
    if (text[at] == '0') {
        ++at;
    } else {
        while (at < text.size() && isDigit(text[at])) ++at;
    }
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (at >= text.size() || !isDigit(text[at])) return fail(reading, "bad number");
        while (at < text.size() && isDigit(text[at])) ++at;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (at >= text.size() || !isDigit(text[at])) return fail(reading, "bad number");
        while (at < text.size() && isDigit(text[at])) ++at;
    }
    out.assign(text.substr(reading.at, at - reading.at));
    reading.at = at;
    return true;
}

bool takeValue(Reading& reading, JsonValue& value, int depth);

bool takeArray(Reading& reading, JsonValue& value, int depth) {
    ++reading.at;
    value.kind = JsonValue::Kind::ARRAY;
    skipSpace(reading);
    if (!atEndOf(reading) && reading.text[reading.at] == ']') {
        ++reading.at;
        return true;
    }
    while (true) {
        value.items.emplace_back();
        if (!takeValue(reading, value.items.back(), depth + 1)) return false;
        skipSpace(reading);
        if (atEndOf(reading)) return fail(reading, "array cut short");
        const char c = reading.text[reading.at++];
        if (c == ']') return true;
        if (c != ',') return fail(reading, "expected , or ]");
    }
}

bool takeObject(Reading& reading, JsonValue& value, int depth) {
    ++reading.at;
    value.kind = JsonValue::Kind::OBJECT;
    skipSpace(reading);
    if (!atEndOf(reading) && reading.text[reading.at] == '}') {
        ++reading.at;
        return true;
    }
    while (true) {
        skipSpace(reading);
        if (atEndOf(reading) || reading.text[reading.at] != '"') return fail(reading, "expected a key");
        value.members.emplace_back();
        if (!takeString(reading, value.members.back().first)) return false;
        skipSpace(reading);
        if (atEndOf(reading) || reading.text[reading.at] != ':') return fail(reading, "expected :");
        ++reading.at;
        if (!takeValue(reading, value.members.back().second, depth + 1)) return false;
        skipSpace(reading);
        if (atEndOf(reading)) return fail(reading, "object cut short");
        const char c = reading.text[reading.at++];
        if (c == '}') return true;
        if (c != ',') return fail(reading, "expected , or }");
    }
}

bool takeValue(Reading& reading, JsonValue& value, int depth) {
    if (depth > DEEPEST) return fail(reading, "nested too deep");
    skipSpace(reading);
    if (atEndOf(reading)) return fail(reading, "value missing");
    value = JsonValue{};
    switch (reading.text[reading.at]) {
        case '{': return takeObject(reading, value, depth);
        case '[': return takeArray(reading, value, depth);
        case '"': value.kind = JsonValue::Kind::STRING; return takeString(reading, value.text);
        case 't': value.kind = JsonValue::Kind::BOOLEAN; value.boolean = true; return takeWord(reading, "true");
        case 'f': value.kind = JsonValue::Kind::BOOLEAN; return takeWord(reading, "false");
        case 'n': return takeWord(reading, "null");
        default: value.kind = JsonValue::Kind::NUMBER; return takeNumber(reading, value.text);
    }
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 with its padding, as the writer makes it.
bool fromBase64(std::string_view text, std::string& bytes) {
    if (text.size() % 4 != 0) return false;
    bytes.clear();
    unsigned bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=') {
            if (i + 2 < text.size() || (i + 1 < text.size() && text[i + 1] != '=')) return false;
            break;
        }
        const int value = base64Value(text[i]);
        if (value < 0) return false;
        bits = (bits << 6 | static_cast<unsigned>(value)) & 0xFFFFFF;
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return true;
}

bool missing(std::string& why, std::string_view key) {
    why = "the file record has no valid \"";
    why += key;
    why += "\"";
    return false;
}

// A measure that is a number for a measured file and null otherwise.
bool measureOf(const JsonValue& data, std::string_view key, bool measured, double& number,
               std::string& why) {
    const JsonValue* value = data.find(key);
    if (!value) return missing(why, key);
    if (!measured) return value->isNull() || missing(why, key);
    return doubleOf(*value, number) || missing(why, key);
}

bool identityOf(const JsonValue& identity, Measurement& measurement) {
    const JsonValue* device = identity.find("device");
    const JsonValue* inode = identity.find("inode");
    const JsonValue* modified = identity.find("mtime_ns");
    const JsonValue* changed = identity.find("ctime_ns");
    if (!device || !inode || !modified || !changed) return false;
    measurement.hasIdentity = true;
    return countOf(*device, measurement.device) && countOf(*inode, measurement.inode) &&
           signedCountOf(*modified, measurement.modifiedNs) &&
           signedCountOf(*changed, measurement.changedNs);
}

}  // namespace

const JsonValue* JsonValue::find(std::string_view key) const {
    for (const auto& [name, value] : members) {
        if (name == key) return &value;
    }
    return nullptr;
}

bool readJson(std::string_view text, JsonValue& value, std::string& why) {
    Reading reading{text, 0, why};
    if (!takeValue(reading, value, 0)) return false;
    skipSpace(reading);
    if (!atEndOf(reading)) return fail(reading, "more after the value");
    return true;
}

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
    if (value.kind != JsonValue::Kind::OBJECT || value.members.size() != 1) return false;
    const auto& [key, inner] = value.members[0];
    if (inner.kind != JsonValue::Kind::STRING) return false;
    if (key == "text") {
        path = inner.text;
        return true;
    }
    return key == "bytes" && fromBase64(inner.text, path);
}

// A member's record (--members): its archive's `path` becomes the member's
// path (settings/member_name.h), from "member", "offset", "method",
// "encrypted" and "unpacked_size".
bool memberOf(const JsonValue& data, const JsonValue& chain, std::string& path) {
    if (chain.kind != JsonValue::Kind::ARRAY || chain.items.empty()) return false;
    MemberName member;
    for (const JsonValue& item : chain.items) {
        if (!pathOf(item, member.chain.emplace_back())) return false;
    }
    const auto optionalCount = [&](const char* key, bool& has, std::uint64_t& count) {
        const JsonValue* value = data.find(key);
        if (!value) return false;
        has = !value->isNull();
        return !has || countOf(*value, count);
    };
    bool hasMethod = false;
    std::uint64_t method = 0;
    if (!optionalCount("offset", member.hasOffset, member.offset) ||
        !optionalCount("method", hasMethod, method) || method > 0xFFFF ||
        !optionalCount("unpacked_size", member.hasUnpackedSize, member.unpackedSize)) {
        return false;
    }
    member.method = hasMethod ? static_cast<int>(method) : -1;
    const JsonValue* encrypted = data.find("encrypted");
    if (!encrypted || encrypted->kind != JsonValue::Kind::BOOLEAN) return false;
    member.encrypted = encrypted->boolean;
    path = memberPath(path, member);
    return true;
}

bool readRecord(std::string_view line, Record& record, std::string& why) {
    JsonValue value;
    if (!readJson(line, value, why)) return false;
    const JsonValue* type = value.find("type");
    const JsonValue* data = value.find("data");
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
    for (std::size_t at = 0; at < bytes.size();) {
        ++number;
        const std::size_t end = bytes.find('\n', at);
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
    for (std::size_t got; (got = readChunk(file, chunk, sizeof chunk)) > 0;) {
        bytes.append(reinterpret_cast<const char*>(chunk), got);
    }
    failure = readFailure(file);
    closeFile(file);
    return failure == 0;
}

bool measurementOfRecord(const JsonValue& data, std::string& path, Measurement& measurement,
                         std::string& errorText, std::string& why) {
    measurement = Measurement{};
    errorText.clear();
    const JsonValue* seq = data.find("seq");
    if (!seq) return missing(why, "seq");
    if (!seq->isNull() && !countOf(*seq, measurement.seq)) return missing(why, "seq");
    const JsonValue* pathValue = data.find("path");
    if (!pathValue || !pathOf(*pathValue, path)) return missing(why, "path");
    if (const JsonValue* member = data.find("member"); member && !memberOf(data, *member, path)) {
        return missing(why, "member");
    }
    const JsonValue* status = data.find("status");
    if (!status || status->kind != JsonValue::Kind::STRING) return missing(why, "status");
    if (status->text == "ok") {
        measurement.status = MeasureStatus::OK;
    } else if (status->text == "empty") {
        measurement.status = MeasureStatus::EMPTY;
    } else if (status->text == "error") {
        measurement.status = MeasureStatus::ERROR;
    } else {
        return missing(why, "status");
    }
    const bool measured = measurement.status == MeasureStatus::OK;
    const bool failed = measurement.status == MeasureStatus::ERROR;
    const JsonValue* size = data.find("size");
    if (!size || (failed ? !size->isNull() : !countOf(*size, measurement.size))) {
        return missing(why, "size");
    }
    if (!measureOf(data, "abs", measured, measurement.abs, why) ||
        !measureOf(data, "chi", measured, measurement.chi, why) ||
        !measureOf(data, "entropy", measured, measurement.entropy, why) ||
        !measureOf(data, "p", measured, measurement.p, why)) {
        return false;
    }
    // The class and the share of one bits, which --rank class and the page
    // read back (the container stays in the record's line).
    if (const JsonValue* fileClass = data.find("class"); fileClass && fileClass->kind == JsonValue::Kind::STRING) {
        measurement.fileClass = fileClassNamed(fileClass->text);
    }
    if (const JsonValue* bits = data.find("bits"); bits && bits->kind == JsonValue::Kind::NUMBER) {
        doubleOf(*bits, measurement.bits);
    }
    const JsonValue* identity = data.find("identity");
    if (!identity || (!identity->isNull() && !identityOf(*identity, measurement))) {
        return missing(why, "identity");
    }
    const JsonValue* mz = data.find("mz");
    if (!mz) return missing(why, "mz");
    if (mz->kind == JsonValue::Kind::BOOLEAN) {
        measurement.signature = mz->boolean ? Signature::EXECUTABLE : Signature::OTHER;
    } else if (!mz->isNull()) {
        return missing(why, "mz");
    }
    if (failed) {
        const JsonValue* error = data.find("error");
        if (!error || error->kind != JsonValue::Kind::STRING) return missing(why, "error");
        errorText = error->text;
    }
    return true;
}
