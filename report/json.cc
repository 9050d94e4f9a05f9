#include "report/json.h"

#include <charconv>

#include "host/text.h"

namespace {

constexpr int SCHEMA = 1;
constexpr std::string_view HEX = "0123456789abcdef";
constexpr std::string_view BASE64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The length of the well-formed UTF-8 sequence at `at` (no overlong form, no
// surrogate, nothing above U+10FFFF), 0 when there is none.
std::size_t sequenceAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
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
    if (text.size() - at < length) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

void appendEscaped(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    out += "\\u00";
    out += HEX[c >> 4];
    out += HEX[c & 0xF];
}

// A byte that stands for itself inside a JSON string.
bool isPlainAscii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

std::string_view modeWord(DensityMode mode) { return mode == DensityMode::CHI ? "chi" : "abs"; }

}  // namespace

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

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    std::size_t at = 0;
    while (at < text.size()) {
        // Most names are plain ASCII: a run of it goes in one append.
        std::size_t end = at;
        while (end < text.size() && isPlainAscii(static_cast<unsigned char>(text[end]))) ++end;
        out.append(text.data() + at, end - at);
        at = end;
        if (at == text.size()) break;
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            appendEscaped(out, c);
            ++at;
            continue;
        }
        const std::size_t length = sequenceAt(text, at);
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++at;
            continue;
        }
        out.append(text.data() + at, length);
        at += length;
    }
    out += '"';
}

void appendJsonNumber(std::string& out, double value) {
    char digits[32];
    const auto converted = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, converted.ptr);
}

void appendBase64(std::string& out, std::string_view bytes) {
    std::size_t at = 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    for (; at + 3 <= bytes.size(); at += 3) {
        const unsigned group = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
        out += BASE64[group >> 18];
        out += BASE64[(group >> 12) & 0x3F];
        out += BASE64[(group >> 6) & 0x3F];
        out += BASE64[group & 0x3F];
    }
    const std::size_t rest = bytes.size() - at;
    if (rest == 0) return;
    const unsigned group = byte(at) << 16 | (rest == 2 ? byte(at + 1) << 8 : 0);
    out += BASE64[group >> 18];
    out += BASE64[(group >> 12) & 0x3F];
    out += rest == 2 ? BASE64[(group >> 6) & 0x3F] : '=';
    out += '=';
}

void appendPathObject(std::string& out, std::string_view path) {
    if (isWellFormedUtf8(path)) {
        out += "{\"text\":";
        appendJsonString(out, path);
    } else {
        out += "{\"bytes\":\"";
        appendBase64(out, path);
        out += '"';
    }
    out += '}';
}

void openRecord(JsonLine& line, std::string_view type) {
    line.out.append("{\"type\":\"");
    line.out.append(type);
    line.out.append("\",\"data\":{");
    line.firstField = true;
}

void closeRecord(JsonLine& line) { line.out += "}}\n"; }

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
    }
}

void putBeginRecord(JsonLine& line, const Settings& settings) {
    openRecord(line, "begin");
    putString(line, "program", "varnock");
    putString(line, "version", VARNOCK_VERSION);
    putInteger(line, "schema", SCHEMA);
    putString(line, "mode", modeWord(settings.mode));
    putPath(line, "target", settings.target);
    closeRecord(line);
}

void putFileFields(JsonLine& line, const ResultEntry& entry, const Settings& settings) {
    const Measurement& measurement = entry.measurement;
    const bool measured = measurement.status == MeasureStatus::OK;
    putPath(line, "path", entryPath(entry));
    if (measurement.status == MeasureStatus::ERROR) {
        putNull(line, "size");
    } else {
        putInteger(line, "size", measurement.size);
    }
    putString(line, "status", statusWord(measurement.status));
    const auto putMeasure = [&](std::string_view key, double value) {
        if (measured) {
            putNumber(line, key, value);
        } else {
            putNull(line, key);
        }
    };
    putMeasure("abs", measurement.abs);
    putMeasure("chi", measurement.chi);
    putMeasure("entropy", measurement.entropy);
    putMeasure("p", measurement.p);
    if (const std::string_view verdict = verdictWord(verdictOf(measurement)); !verdict.empty()) {
        putString(line, "verdict", verdict);
    } else {
        putNull(line, "verdict");
    }
    putMeasure("density", densityIn(measurement, settings.mode));
    if (measurement.signature == Signature::NOT_READ) {
        putNull(line, "mz");
    } else {
        putBoolean(line, "mz", measurement.signature == Signature::EXECUTABLE);
    }
    if (measurement.status == MeasureStatus::ERROR) {
        putString(line, "error", systemErrorTextUtf8(measurement.failure));
    }
}

void putFileRecord(JsonLine& line, const ResultEntry& entry, const Settings& settings,
                   FileFieldsHook extraFields) {
    openRecord(line, "file");
    putFileFields(line, entry, settings);
    if (extraFields) extraFields(line, entry, settings);
    closeRecord(line);
}

void putErrorRecord(JsonLine& line, std::string_view path, std::string_view reason) {
    openRecord(line, "error");
    putPath(line, "path", path);
    putString(line, "reason", reason);
    closeRecord(line);
}

void putSummaryRecord(JsonLine& line, const RecordTally& tally) {
    openRecord(line, "summary");
    putInteger(line, "files", tally.files);
    putInteger(line, "ok", tally.ok);
    putInteger(line, "empty", tally.empty);
    putInteger(line, "errors", tally.errors);
    putInteger(line, "bytes", tally.bytes);
    closeRecord(line);
}
