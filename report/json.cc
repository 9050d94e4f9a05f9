#include "report/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <system_error>

#include "density/unpack.h"
#include "density/file_class.h"
#include "density/verdict.h"
#include "host/text.h"
#include "report/utf8.h"
#include "settings/member_name.h"

namespace {

constexpr std::string_view HEX = "0123456789abcdef";
constexpr std::string_view BASE64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A byte that stands for itself inside a JSON string.
bool isPlainAscii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Bytes written straight into room made beforehand in the output string:
// a record costs one growth of the string, not one append per piece. The
// room made for a record is a guess from the sizes of what is to be written.
// Every write is checked against the cursor's end: a put checks its own
// bytes, and a writer of a whole value (a key, a string, base64) checks the
// most it can write, worked out beside it, before it writes it unchecked
// (`raw`). A guess that falls short costs a growth, never a byte beyond the
// string.
struct Cursor {
    std::string& out;
    char* at;
    char* end;  // the end of the room made
};

// Room for `bytes` more at the cursor, by growing the string: what was
// written stays, the cursor moves with it.
[[gnu::noinline]] void grow(Cursor& cursor, std::size_t bytes) {
    const auto used = static_cast<std::size_t>(cursor.at - cursor.out.data());
    cursor.out.resize(std::max(used + bytes, 2 * cursor.out.size()));
    cursor.at = cursor.out.data() + used;
    cursor.end = cursor.out.data() + cursor.out.size();
}

void need(Cursor& cursor, std::size_t bytes) {
    if (static_cast<std::size_t>(cursor.end - cursor.at) < bytes) [[unlikely]] grow(cursor, bytes);
}

// Only inside room that a need() of the same writer made.
void raw(Cursor& cursor, std::string_view text) {
    std::memcpy(cursor.at, text.data(), text.size());
    cursor.at += text.size();
}

void raw(Cursor& cursor, char c) { *cursor.at++ = c; }

void put(Cursor& cursor, std::string_view text) {
    need(cursor, text.size());
    raw(cursor, text);
}

// Room for `most` more bytes at the end of `out`; `finish` cuts it back to
// what was written.
Cursor makeRoom(std::string& out, std::size_t most) {
    const std::size_t used = out.size();
    out.resize(used + most);
    return Cursor{out, out.data() + used, out.data() + used + most};
}

void finish(const Cursor& cursor) {
    cursor.out.resize(static_cast<std::size_t>(cursor.at - cursor.out.data()));
}

// The most bytes a JSON string of `text` takes: every byte as \u00XX.
std::size_t stringRoom(std::string_view text) { return 6 * text.size() + 2; }

// The most bytes of a key and its framing: ,"KEY":
constexpr std::size_t keyRoom(std::string_view key) { return key.size() + 4; }

// The one writer of a key: the comma before every field but the first,
// then "KEY":.
void putKey(Cursor& cursor, bool& firstField, std::string_view key) {
    need(cursor, keyRoom(key));
    // Written through a local pointer: a key is written for every field of
    // every record, and each byte stored through the cursor's own pointer
    // would make the compiler read the cursor back.
    char* at = cursor.at;
    *at = ',';
    at += firstField ? 0 : 1;
    firstField = false;
    *at++ = '"';
    std::memcpy(at, key.data(), key.size());
    at += key.size();
    at[0] = '"';
    at[1] = ':';
    cursor.at = at + 2;
}

// A word of the program's own as a JSON string: it needs no escape.
void putWord(Cursor& cursor, std::string_view word) {
    need(cursor, word.size() + 2);
    raw(cursor, '"');
    raw(cursor, word);
    raw(cursor, '"');
}

// A number's text straight into the room: std::to_chars stops at the
// cursor's end, and a number that does not fit there is written again after
// a growth.
template <typename Number>
void putNumberText(Cursor& cursor, Number value, std::size_t most) {
    need(cursor, most);
    for (;;) {
        const auto written = std::to_chars(cursor.at, cursor.end, value);
        if (written.ec == std::errc{}) {
            cursor.at = written.ptr;
            return;
        }
        grow(cursor, static_cast<std::size_t>(cursor.end - cursor.at) + most);
    }
}

// The longest shortest form of a finite double ("-2.2250738585072014e-308")
// and of a 64-bit count.
constexpr std::size_t NUMBER_ROOM = 24;
constexpr std::size_t INTEGER_ROOM = 20;

void putEscaped(Cursor& cursor, unsigned char c) {
    switch (c) {
        case '"': raw(cursor, "\\\""); return;
        case '\\': raw(cursor, "\\\\"); return;
        case '\b': raw(cursor, "\\b"); return;
        case '\f': raw(cursor, "\\f"); return;
        case '\n': raw(cursor, "\\n"); return;
        case '\r': raw(cursor, "\\r"); return;
        case '\t': raw(cursor, "\\t"); return;
        default: break;
    }
    raw(cursor, "\\u00");
    raw(cursor, HEX[c >> 4]);
    raw(cursor, HEX[c & 0xF]);
}

std::string_view modeWord(DensityMode mode) { return mode == DensityMode::CHI ? "chi" : "abs"; }

}  // namespace

namespace {

// Within room for stringRoom(text).
void rawJsonString(Cursor& cursor, std::string_view text) {
    raw(cursor, '"');
    std::size_t at = 0;
    while (at < text.size()) {
        // Most names are plain ASCII: a run of it is copied at once.
        std::size_t end = at;
        while (end < text.size() && isPlainAscii(static_cast<unsigned char>(text[end]))) ++end;
        raw(cursor, text.substr(at, end - at));
        at = end;
        if (at == text.size()) break;
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            putEscaped(cursor, c);
            ++at;
            continue;
        }
        const std::size_t length = utf8SequenceAt(text, at);
        if (length == 0) {
            raw(cursor, "\xEF\xBF\xBD");  // U+FFFD
            ++at;
            continue;
        }
        raw(cursor, text.substr(at, length));
        at += length;
    }
    raw(cursor, '"');
}

void putJsonString(Cursor& cursor, std::string_view text) {
    need(cursor, stringRoom(text));
    rawJsonString(cursor, text);
}

void putJsonNumber(Cursor& cursor, double value) { putNumberText(cursor, value, NUMBER_ROOM); }

void putJsonInteger(Cursor& cursor, std::uint64_t value) {
    putNumberText(cursor, value, INTEGER_ROOM);
}

std::size_t base64Room(std::string_view bytes) { return (bytes.size() + 2) / 3 * 4; }

// Within room for base64Room(bytes).
void rawBase64(Cursor& cursor, std::string_view bytes) {
    std::size_t at = 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    for (; at + 3 <= bytes.size(); at += 3) {
        const unsigned group = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
        raw(cursor, BASE64[group >> 18]);
        raw(cursor, BASE64[(group >> 12) & 0x3F]);
        raw(cursor, BASE64[(group >> 6) & 0x3F]);
        raw(cursor, BASE64[group & 0x3F]);
    }
    const std::size_t rest = bytes.size() - at;
    if (rest == 0) return;
    const unsigned group = byte(at) << 16 | (rest == 2 ? byte(at + 1) << 8 : 0);
    raw(cursor, BASE64[group >> 18]);
    raw(cursor, BASE64[(group >> 12) & 0x3F]);
    raw(cursor, rest == 2 ? BASE64[(group >> 6) & 0x3F] : '=');
    raw(cursor, '=');
}

void putBase64(Cursor& cursor, std::string_view bytes) {
    need(cursor, base64Room(bytes));
    rawBase64(cursor, bytes);
}

// Room for a path object: the larger of its escaped text and its base64
// (never more than the text's), with the object's frame.
std::size_t pathRoom(std::string_view path) { return stringRoom(path) + 16; }

void putPathObject(Cursor& cursor, std::string_view path) {
    need(cursor, pathRoom(path));
    if (isWellFormedUtf8(path)) {
        raw(cursor, "{\"text\":");
        rawJsonString(cursor, path);
    } else {
        raw(cursor, "{\"bytes\":\"");
        rawBase64(cursor, path);
        raw(cursor, '"');
    }
    raw(cursor, '}');
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    Cursor cursor = makeRoom(out, stringRoom(text));
    putJsonString(cursor, text);
    finish(cursor);
}

void appendJsonNumber(std::string& out, double value) {
    Cursor cursor = makeRoom(out, NUMBER_ROOM);
    putJsonNumber(cursor, value);
    finish(cursor);
}

void appendBase64(std::string& out, std::string_view bytes) {
    Cursor cursor = makeRoom(out, base64Room(bytes));
    putBase64(cursor, bytes);
    finish(cursor);
}

void appendPathObject(std::string& out, std::string_view path) {
    Cursor cursor = makeRoom(out, pathRoom(path));
    putPathObject(cursor, path);
    finish(cursor);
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

void putKey(JsonLine& line, std::string_view key) {
    Cursor cursor = makeRoom(line.out, keyRoom(key));
    putKey(cursor, line.firstField, key);
    finish(cursor);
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
    Cursor cursor = makeRoom(line.out, INTEGER_ROOM);
    putJsonInteger(cursor, value);
    finish(cursor);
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
        case MeasureStatus::LIMIT: return "limit";
        case MeasureStatus::ENCRYPTED: return "encrypted";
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
    tally.bytes += measurement.size;
    switch (measurement.status) {
        case MeasureStatus::OK: ++tally.ok; break;
        case MeasureStatus::EMPTY: ++tally.empty; break;
        case MeasureStatus::ERROR: ++tally.errors; break;
        case MeasureStatus::LIMIT:
        case MeasureStatus::ENCRYPTED: break;
    }
}

namespace {

// A star form, or null when the list is off.
void putSuffixes(JsonLine& line, std::string_view key, const std::string& starForm) {
    if (starForm.empty()) {
        putNull(line, key);
    } else {
        putString(line, key, starForm);
    }
}

// A limit: a number, or the words of an infinite one and of NaN.
void putLimit(JsonLine& line, std::string_view key, double limit) {
    if (std::isfinite(limit)) {
        putNumber(line, key, limit);
    } else {
        putString(line, key, std::isnan(limit) ? "nan" : limit > 0 ? "inf" : "-inf");
    }
}

}  // namespace

void putRecordSettings(JsonLine& line, const Settings& settings) {
    putKey(line, "settings");
    JsonLine inner{line.out};
    line.out += '{';
    putBoolean(inner, "recursive", settings.recursive);
    putSuffixes(inner, "include_suffixes", settings.includeSuffixes);
    putSuffixes(inner, "exclude_suffixes", settings.excludeSuffixes);
    putBoolean(inner, "include_executables", settings.includeExecutables);
    putBoolean(inner, "exclude_executables", settings.excludeExecutables);
    putLimit(inner, "lower_limit", settings.lowerLimit);
    putBoolean(inner, "show_all", settings.showAll);
    putInteger(inner, "max_lines", static_cast<std::uint64_t>(settings.maxLines));
    putBoolean(inner, "profile", settings.profile);
    putBoolean(inner, "show_profile", settings.showProfile);
    putInteger(inner, "profile_block_size", settings.profileBlockSize);
    putString(inner, "rank", settings.rankByBlock ? "block" : settings.rankByClass ? "class" : "file");
    putBoolean(inner, "from_list", !settings.fromList.empty());
    // Only where it is in force, so that the records of every other run stay
    // as they were.
    if (settings.members) putBoolean(inner, "members", true);
    line.out += '}';
}

void putBeginRecord(JsonLine& line, const Settings& settings) {
    openRecord(line, "begin");
    putString(line, "program", "varnock");
    putString(line, "version", VARNOCK_VERSION);
    putInteger(line, "schema", RECORDS_SCHEMA);
    putString(line, "mode", modeWord(settings.mode));
    putPath(line, "target", settings.target);
    putRecordSettings(line, settings);
    putKey(line, "shard");
    if (settings.shardCount == 0) {
        line.out += "null";
    } else {
        line.out += "{\"index\":";
        line.out += std::to_string(settings.shardIndex);
        line.out += ",\"count\":";
        line.out += std::to_string(settings.shardCount);
        line.out += '}';
    }
    // Such a report lists no files: --reuse refuses it.
    if (settings.changesOnly) putBoolean(line, "changes_only", true);
    closeRecord(line);
}

namespace {

// The room guessed for a file record beside its path and its error: its
// keys, and for every other value the most a number takes (null, true,
// false and the quoted words take less). Only a guess, as every write is
// checked: a key added to the record and not here costs a growth.
constexpr std::string_view FILE_KEYS[] = {"seq",     "path",   "size",   "identity", "status",
                                          "abs",     "chi",    "entropy", "p",       "bits",
                                          "bits_p",  "verdict", "class",  "density", "mz",
                                          "error"};
constexpr std::string_view IDENTITY_KEYS[] = {"device",   "inode",    "size",
                                              "mtime_ns", "ctime_ns", "settled"};

constexpr std::size_t identityRoom() {
    std::size_t room = 2 + std::size(IDENTITY_KEYS) * INTEGER_ROOM;
    for (const std::string_view key : IDENTITY_KEYS) room += keyRoom(key);
    return room;
}

constexpr std::size_t fileFieldsRoomBesideTexts() {
    std::size_t room = (std::size(FILE_KEYS) - 3) * NUMBER_ROOM + identityRoom();
    for (const std::string_view key : FILE_KEYS) room += keyRoom(key);
    return room;
}

// A member's fields after its archive's path: "member", the chain of its
// names as path objects, outermost first; "offset" of its bytes in the
// archive (null where the format has none); "method" (the archive's number
// for it, null where none), "encrypted", "unpacked_size" (null where none).
void putMemberFields(Cursor& cursor, bool& first, const MemberName& member) {
    putKey(cursor, first, "member");
    put(cursor, "[");
    for (std::size_t i = 0; i < member.chain.size(); ++i) {
        if (i > 0) put(cursor, ",");
        putPathObject(cursor, member.chain[i]);
    }
    put(cursor, "]");
    putKey(cursor, first, "offset");
    if (member.hasOffset) {
        putJsonInteger(cursor, member.offset);
    } else {
        put(cursor, "null");
    }
    putKey(cursor, first, "method");
    if (member.method >= 0) {
        putJsonInteger(cursor, static_cast<std::uint64_t>(member.method));
    } else {
        put(cursor, "null");
    }
    putKey(cursor, first, "encrypted");
    put(cursor, member.encrypted ? "true" : "false");
    putKey(cursor, first, "unpacked_size");
    if (member.hasUnpackedSize) {
        putJsonInteger(cursor, member.unpackedSize);
    } else {
        put(cursor, "null");
    }
}

// A place in the walk, or null for none.
void putSeq(Cursor& cursor, std::uint64_t seq) {
    if (seq == NO_SEQ) {
        put(cursor, "null");
    } else {
        putJsonInteger(cursor, seq);
    }
}

// A signed count of nanoseconds.
void putJsonTime(Cursor& cursor, std::int64_t value) {
    putNumberText(cursor, value, INTEGER_ROOM);
}

// {"device":D,"inode":I,"size":S,"mtime_ns":M,"ctime_ns":C,"settled":B},
// or null when the measurement holds none. "settled": both times lay more
// than UNSETTLED_NS before the run began (settings/measurement.h), so that a
// later change shows in them.
void putIdentity(Cursor& cursor, const Measurement& measurement, std::int64_t startedNs) {
    if (!measurement.hasIdentity) {
        put(cursor, "null");
        return;
    }
    need(cursor, 1);
    raw(cursor, '{');
    bool first = true;
    putKey(cursor, first, "device");
    putJsonInteger(cursor, measurement.device);
    putKey(cursor, first, "inode");
    putJsonInteger(cursor, measurement.inode);
    putKey(cursor, first, "size");
    putJsonInteger(cursor, measurement.size);
    putKey(cursor, first, "mtime_ns");
    putJsonTime(cursor, measurement.modifiedNs);
    putKey(cursor, first, "ctime_ns");
    putJsonTime(cursor, measurement.changedNs);
    putKey(cursor, first, "settled");
    put(cursor, timesSettled(measurement, startedNs) ? "true" : "false");
    put(cursor, "}");
}

// "container": null, or {"name","valid","problem": null or {"offset","text"},
// "encrypted"}.
void putContainer(JsonLine& line, const ContainerFacts* container) {
    if (!container) {
        putNull(line, "container");
        return;
    }
    putKey(line, "container");
    JsonLine object{line.out};
    line.out += '{';
    putString(object, "name", container->name);
    putBoolean(object, "valid", container->valid);
    if (container->hasProblem) {
        putKey(object, "problem");
        JsonLine problem{line.out};
        line.out += '{';
        putInteger(problem, "offset", container->problemOffset);
        putString(problem, "text", container->problemText);
        line.out += '}';
    } else {
        putNull(object, "problem");
    }
    putBoolean(object, "encrypted", container->encrypted);
    line.out += '}';
}

}  // namespace

// The fields of every file record, written in one stretch: there is one per
// listed file, and a tree of small files lists hundreds of thousands.
void putFileFields(JsonLine& line, const ResultEntry& entry, const Settings& settings) {
    const Measurement measurement = measurementOf(entry);
    const std::string_view path = entryPath(entry);
    // An encrypted member whose raw bytes were read has their figures.
    const bool measured = measurement.status == MeasureStatus::OK ||
                          (measurement.status == MeasureStatus::ENCRYPTED && isMemberPath(path) &&
                           memberNameOf(path).rawFigures);
    const bool failed = measurement.status == MeasureStatus::ERROR;
    // A member that a budget kept unread (--unpack) tells which budget.
    const bool limited = measurement.status == MeasureStatus::LIMIT;
    const bool told = failed || limited;
    const std::string reason =
        limited  ? std::string("not unpacked: the budget of ") +
                      limitText(static_cast<UnpackLimit>(measurement.failure)) + " ran out"
        : failed ? systemErrorTextUtf8(measurement.failure)
                 : std::string();
    Cursor cursor = makeRoom(line.out, fileFieldsRoomBesideTexts() + pathRoom(path) +
                                           stringRoom(reason));
    // A local flag: the compiler then knows every key after the first has
    // its comma.
    bool first = line.firstField;
    putKey(cursor, first, "seq");
    putSeq(cursor, measurement.seq);
    putKey(cursor, first, "path");
    if (isMemberPath(path)) {
        putPathObject(cursor, outerPathOf(path));
        putMemberFields(cursor, first, memberNameOf(path));
    } else {
        putPathObject(cursor, path);
    }
    putKey(cursor, first, "size");
    if (told) {
        put(cursor, "null");
    } else {
        putJsonInteger(cursor, measurement.size);
    }
    putKey(cursor, first, "identity");
    putIdentity(cursor, measurement, settings.startedNs);
    putKey(cursor, first, "status");
    putWord(cursor, statusWord(measurement.status));
    const auto putMeasure = [&](std::string_view key, double value) {
        putKey(cursor, first, key);
        if (measured) {
            putJsonNumber(cursor, value);
        } else {
            put(cursor, "null");
        }
    };
    putMeasure("abs", measurement.abs);
    putMeasure("chi", measurement.chi);
    putMeasure("entropy", measurement.entropy);
    putMeasure("p", measurement.p);
    // The share of one bits and its p: null where the run worked out no
    // classes (a share of 0 is never one of a measured file: it is read as
    // 0 bits of 0 only when nothing was counted).
    const bool withBits = measured && measurement.fileClass != FileClass::NONE;
    putKey(cursor, first, "bits");
    if (withBits) {
        putJsonNumber(cursor, measurement.bits);
    } else {
        put(cursor, "null");
    }
    putKey(cursor, first, "bits_p");
    if (withBits) {
        putJsonNumber(cursor, bitShareTail(measurement.bits, measurement.size));
    } else {
        put(cursor, "null");
    }
    putKey(cursor, first, "verdict");
    if (const std::string_view verdict = verdictWord(verdictOf(measurement)); !verdict.empty()) {
        putWord(cursor, verdict);
    } else {
        put(cursor, "null");
    }
    putKey(cursor, first, "class");
    if (measurement.fileClass != FileClass::NONE) {
        putWord(cursor, fileClassName(measurement.fileClass));
    } else {
        put(cursor, "null");
    }
    putMeasure("density", densityIn(measurement, settings.mode));
    putKey(cursor, first, "mz");
    switch (measurement.signature) {
        case Signature::NOT_READ: put(cursor, "null"); break;
        case Signature::EXECUTABLE: put(cursor, "true"); break;
        case Signature::OTHER: put(cursor, "false"); break;
    }
    if (told) {
        putKey(cursor, first, "error");
        putJsonString(cursor, reason);
    }
    line.firstField = first;
    finish(cursor);
    putContainer(line, measurement.container);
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

void putErrorRecord(JsonLine& line, std::uint64_t seq, std::string_view path,
                    std::string_view reason) {
    openRecord(line, "error");
    if (seq == NO_SEQ) {
        putNull(line, "seq");
    } else {
        putInteger(line, "seq", seq);
    }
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
