/*
 * Turns texts, numbers and paths into JSON and builds from them the records of a line-by-line
 * report, each an object with a type and its data. Short fields are appended to the line through
 * putKey, while strings, numbers, paths and the file record's own fields go through a Cursor: room
 * for the longest result is made first, bytes are written without checks, and finish cuts off the
 * rest. A record needs openRecord, then its fields, then closeRecord; the line's firstField
 * carries the comma between fields across these calls. The HTML page uses the same number, base64,
 * UTF-8 and tally functions.
 */
#include "report/json.h"

#include <charconv>
#include <cstring>

#include "host/text.h"

namespace {

// Goes into the begin record only. The HTML page's data writes its own schema number in
// appendHeaderFields, so changing this one leaves the page's as it is.
constexpr int SCHEMA = 1;
constexpr std::string_view HEX = "0123456789abcdef";
constexpr std::string_view BASE64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The length of the well-formed UTF-8 sequence at `at` (no overlong form, no
// surrogate, nothing above U+10FFFF), 0 when there is none.
std::size_t sequenceAt(std::string_view text, std::size_t at) {
    // Plain char may be signed, and a byte from 0x80 up would then compare as negative; every byte
    // is read as unsigned. The caller must pass a position inside the text.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // The range allowed for the second byte. Four lead bytes narrow it: after E0 and F0 a lower
    // byte would make an overlong form, after ED a higher one a surrogate (ED A0 80 is U+D800),
    // and after F4 a higher one would pass U+10FFFF. Later bytes always have the full range.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII, as C0 AF does
    // for a slash.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Must come before the bytes are looked at: in "ab" E2 80 the lead asks for three bytes and
    // only two are left.
    if (text.size() - at < length) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

// A byte that stands for itself inside a JSON string.
bool isPlainAscii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Bytes written straight into room made beforehand in the output string:
// a record costs one growth of the string, not one append per piece.
struct Cursor {
    // Points into the string's own buffer, so it holds only until that string next grows or is
    // otherwise changed in size.
    char* at;
};

// Does not check the room that is left. Whoever called makeRoom must have asked for enough for
// everything written until finish.
void put(Cursor& cursor, std::string_view text) {
    std::memcpy(cursor.at, text.data(), text.size());
    cursor.at += text.size();
}

void put(Cursor& cursor, char c) { *cursor.at++ = c; }

// Room for `most` more bytes at the end of `out`; `finish` cuts it back to
// what was written.
Cursor makeRoom(std::string& out, std::size_t most) {
    const std::size_t used = out.size();
    // Growing may move the buffer, so the pointer is taken only afterwards.
    out.resize(used + most);
    return Cursor{out.data() + used};
}

void finish(std::string& out, const Cursor& cursor) {
    // Without this cut the string would keep the unused zero bytes that resize added. Nothing else
    // may be appended to the string between makeRoom and here.
    out.resize(static_cast<std::size_t>(cursor.at - out.data()));
}

// The most bytes a JSON string of `text` takes: every byte as \u00XX.
std::size_t stringRoom(std::string_view text) { return 6 * text.size() + 2; }

void putEscaped(Cursor& cursor, unsigned char c) {
    switch (c) {
        case '"': put(cursor, "\\\""); return;
        case '\\': put(cursor, "\\\\"); return;
        case '\b': put(cursor, "\\b"); return;
        case '\f': put(cursor, "\\f"); return;
        case '\n': put(cursor, "\\n"); return;
        case '\r': put(cursor, "\\r"); return;
        case '\t': put(cursor, "\\t"); return;
        default: break;
    }
    put(cursor, "\\u00");
    put(cursor, HEX[c >> 4]);
    put(cursor, HEX[c & 0xF]);
}

std::string_view modeWord(DensityMode mode) { return mode == DensityMode::CHI ? "chi" : "abs"; }

}  // namespace

// An empty text counts as well formed. The ASCII test repeats the one in sequenceAt to spare the
// call for most bytes.
bool isWellFormedUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const std::size_t length = sequenceAt(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

namespace {

// The result is valid JSON for any input, but not always reversible: a byte that begins no
// well-formed sequence is replaced. Texts that must keep their exact bytes go through
// putPathObject instead.
void putJsonString(Cursor& cursor, std::string_view text) {
    put(cursor, '"');
    std::size_t at = 0;
    while (at < text.size()) {
        // Most names are plain ASCII: a run of it is copied at once.
        std::size_t end = at;
        while (end < text.size() && isPlainAscii(static_cast<unsigned char>(text[end]))) ++end;
        put(cursor, text.substr(at, end - at));
        at = end;
        if (at == text.size()) break;
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            putEscaped(cursor, c);
            ++at;
            continue;
        }
        const std::size_t length = sequenceAt(text, at);
        if (length == 0) {
            // Only one byte is skipped, so the rest of a broken sequence is tried afresh: a cut E2
            // 80 gives two replacement characters. Each takes three bytes, within the six reserved
            // per input byte.
            put(cursor, "\xEF\xBF\xBD");  // U+FFFD
            ++at;
            continue;
        }
        put(cursor, text.substr(at, length));
        at += length;
    }
    put(cursor, '"');
}

// A finite double: at most 24 bytes.
void putJsonNumber(Cursor& cursor, double value) {
    // Writes the shortest form that reads back to the same double. Infinity and NaN would come out
    // as words that JSON does not know, so callers must keep them away, as the page's appendNumber
    // does by writing null.
    cursor.at = std::to_chars(cursor.at, cursor.at + 32, value).ptr;
}

void putJsonInteger(Cursor& cursor, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the limit of 24 is never reached.
    cursor.at = std::to_chars(cursor.at, cursor.at + 24, value).ptr;
}

void putBase64(Cursor& cursor, std::string_view bytes) {
    std::size_t at = 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Three bytes make 24 bits, written as four characters of six bits each.
    for (; at + 3 <= bytes.size(); at += 3) {
        const unsigned group = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
        put(cursor, BASE64[group >> 18]);
        put(cursor, BASE64[(group >> 12) & 0x3F]);
        put(cursor, BASE64[(group >> 6) & 0x3F]);
        put(cursor, BASE64[group & 0x3F]);
    }
    const std::size_t rest = bytes.size() - at;
    if (rest == 0) return;
    // One or two bytes are left; missing ones count as zero bits and the output is padded to four
    // characters. For 61 FF the group is 0x61FF00, giving indices 24, 31 and 60 and then the
    // padding: "Yf8=". A single byte gives two characters and two signs of padding.
    const unsigned group = byte(at) << 16 | (rest == 2 ? byte(at + 1) << 8 : 0);
    put(cursor, BASE64[group >> 18]);
    put(cursor, BASE64[(group >> 12) & 0x3F]);
    put(cursor, rest == 2 ? BASE64[(group >> 6) & 0x3F] : '=');
    put(cursor, '=');
}

// Room for a path object: the larger of its escaped text and its base64.
std::size_t pathRoom(std::string_view path) { return stringRoom(path) + 16; }

void putPathObject(Cursor& cursor, std::string_view path) {
    // The key tells a reader which form follows, so no path loses a byte. Around the content go at
    // most 12 bytes, for the base64 form, which the 16 spare ones of pathRoom cover.
    if (isWellFormedUtf8(path)) {
        put(cursor, "{\"text\":");
        putJsonString(cursor, path);
    } else {
        put(cursor, "{\"bytes\":\"");
        putBase64(cursor, path);
        put(cursor, '"');
    }
    put(cursor, '}');
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    Cursor cursor = makeRoom(out, stringRoom(text));
    putJsonString(cursor, text);
    finish(out, cursor);
}

void appendJsonNumber(std::string& out, double value) {
    // Must be at least the limit that putJsonNumber hands to to_chars.
    Cursor cursor = makeRoom(out, 32);
    putJsonNumber(cursor, value);
    finish(out, cursor);
}

void appendBase64(std::string& out, std::string_view bytes) {
    // This is the exact length, not only a bound: 4 bytes give (4 + 2) / 3 * 4 = 8 characters,
    // padding included.
    Cursor cursor = makeRoom(out, (bytes.size() + 2) / 3 * 4);
    putBase64(cursor, bytes);
    finish(out, cursor);
}

void appendPathObject(std::string& out, std::string_view path) {
    Cursor cursor = makeRoom(out, pathRoom(path));
    putPathObject(cursor, path);
    finish(out, cursor);
}

// Adds to whatever the line already holds. The type, like the keys in putKey, is written without
// escaping, so it must be a plain word.
void openRecord(JsonLine& line, std::string_view type) {
    line.out.append("{\"type\":\"");
    line.out.append(type);
    line.out.append("\",\"data\":{");
    line.firstField = true;
}

// Closes the data object and the record around it. Line breaks inside texts are escaped, so this
// newline is the only one in a record made with these functions.
void closeRecord(JsonLine& line) { line.out += "}}\n"; }

// Every field has to pass through here or handle firstField itself, as putFileFields does;
// otherwise a comma is missing or one too many.
void putKey(JsonLine& line, std::string_view key) {
    line.out.append(line.firstField ? "\"" : ",\"");
    line.firstField = false;
    line.out.append(key);
    line.out.append("\":");
}

void putString(JsonLine& line, std::string_view key, std::string_view text) {
    putKey(line, key);
    appendJsonString(line.out, text);
}

// The value must be finite; putNull is there for a figure that does not exist.
void putNumber(JsonLine& line, std::string_view key, double value) {
    putKey(line, key);
    appendJsonNumber(line.out, value);
}

void putInteger(JsonLine& line, std::string_view key, std::uint64_t value) {
    putKey(line, key);
    char digits[24];
    const auto converted = std::to_chars(digits, digits + sizeof digits, value);
    line.out.append(digits, converted.ptr);
}

void putBoolean(JsonLine& line, std::string_view key, bool value) {
    putKey(line, key);
    line.out += value ? "true" : "false";
}

void putNull(JsonLine& line, std::string_view key) {
    putKey(line, key);
    line.out += "null";
}

void putPath(JsonLine& line, std::string_view key, std::string_view path) {
    putKey(line, key);
    appendPathObject(line.out, path);
}

std::string_view statusWord(MeasureStatus status) {
    switch (status) {
        case MeasureStatus::OK: return "ok";
        case MeasureStatus::EMPTY: return "empty";
        case MeasureStatus::ERROR: return "error";
    }
    return "error";
}

// An empty view stands for "no verdict"; putFileFields turns it into null.
std::string_view verdictWord(Verdict verdict) {
    switch (verdict) {
        case Verdict::STRUCTURED: return "structured";
        case Verdict::UNIFORM: return "uniform";
        case Verdict::RANDOM: return "random";
        case Verdict::NONE: break;
    }
    return {};
}

void countRecord(RecordTally& tally, const Measurement& measurement) {
    ++tally.files;
    // The size is added whatever the status, so the total covers every measurement counted, not
    // only those marked ok.
    tally.bytes += measurement.size;
    switch (measurement.status) {
        case MeasureStatus::OK: ++tally.ok; break;
        case MeasureStatus::EMPTY: ++tally.empty; break;
        case MeasureStatus::ERROR: ++tally.errors; break;
    }
}

void putBeginRecord(JsonLine& line, const Settings& settings) {
    openRecord(line, "begin");
    putString(line, "program", "varnock");
    putString(line, "version", VARNOCK_VERSION);
    putInteger(line, "schema", SCHEMA);
    putString(line, "mode", modeWord(settings.mode));
    // The target is a path and may hold bytes that are not UTF-8, so it is written as a path
    // object and not as a string.
    putPath(line, "target", settings.target);
    closeRecord(line);
}

// The fields of every file record, written in one stretch: there is one per
// listed file, and a tree of small files lists hundreds of thousands.
void putFileFields(JsonLine& line, const ResultEntry& entry, const Settings& settings) {
    const Measurement measurement = measurementOf(entry);
    const bool measured = measurement.status == MeasureStatus::OK;
    const bool failed = measurement.status == MeasureStatus::ERROR;
    const std::string_view path = entryPath(entry);
    // Fetched before the room is made, because its length is part of the room.
    const std::string reason = failed ? systemErrorTextUtf8(measurement.failure) : std::string();
    // Keys and words about 200 bytes, six numbers at most 24 each.
    Cursor cursor = makeRoom(line.out, 400 + pathRoom(path) + stringRoom(reason));
    // These fields are written through the cursor and not through putKey, so the comma and the
    // flag are handled here. Fields that a hook adds later then start with a comma.
    put(cursor, line.firstField ? "\"path\":" : ",\"path\":");
    line.firstField = false;
    putPathObject(cursor, path);
    put(cursor, ",\"size\":");
    if (failed) {
        put(cursor, "null");
    } else {
        putJsonInteger(cursor, measurement.size);
    }
    put(cursor, ",\"status\":\"");
    put(cursor, statusWord(measurement.status));
    put(cursor, '"');
    // The keys come with their comma and quotes. An empty file gets null for each measure just as
    // a failed one does, so a reader never takes an unset figure for a real one.
    const auto putMeasure = [&](std::string_view key, double value) {
        put(cursor, key);
        if (measured) {
            putJsonNumber(cursor, value);
        } else {
            put(cursor, "null");
        }
    };
    putMeasure(",\"abs\":", measurement.abs);
    putMeasure(",\"chi\":", measurement.chi);
    putMeasure(",\"entropy\":", measurement.entropy);
    putMeasure(",\"p\":", measurement.p);
    put(cursor, ",\"verdict\":");
    if (const std::string_view verdict = verdictWord(verdictOf(measurement)); !verdict.empty()) {
        put(cursor, '"');
        put(cursor, verdict);
        put(cursor, '"');
    } else {
        put(cursor, "null");
    }
    // Repeats the measure that the mode selects, so a reader can sort by one key whatever the mode
    // was.
    putMeasure(",\"density\":", densityIn(measurement, settings.mode));
    put(cursor, ",\"mz\":");
    switch (measurement.signature) {
        case Signature::NOT_READ: put(cursor, "null"); break;
        case Signature::EXECUTABLE: put(cursor, "true"); break;
        case Signature::OTHER: put(cursor, "false"); break;
    }
    // Only a failed file has this key; the others leave it out and do not set it to null.
    if (failed) {
        put(cursor, ",\"error\":");
        putJsonString(cursor, reason);
    }
    finish(line.out, cursor);
}

void putFileRecord(JsonLine& line, const ResultEntry& entry, const Settings& settings,
                   FileFieldsHook extraFields) {
    openRecord(line, "file");
    putFileFields(line, entry, settings);
    // Runs after putFileFields has cut the line to its true length, so the hook may append with
    // the put functions. It must leave the data object open, since closeRecord ends it.
    if (extraFields) extraFields(line, entry, settings);
    closeRecord(line);
}

void putErrorRecord(JsonLine& line, std::string_view path, std::string_view reason) {
    openRecord(line, "error");
    putPath(line, "path", path);
    putString(line, "reason", reason);
    closeRecord(line);
}

// Only writes the counts; the tally must already have been through countRecord for each file it is
// to cover.
void putSummaryRecord(JsonLine& line, const RecordTally& tally) {
    openRecord(line, "summary");
    putInteger(line, "files", tally.files);
    putInteger(line, "ok", tally.ok);
    putInteger(line, "empty", tally.empty);
    putInteger(line, "errors", tally.errors);
    putInteger(line, "bytes", tally.bytes);
    closeRecord(line);
}
