/*
 * Reads the longer tokens of a JSON line: strings with their escapes, values to be passed over,
 * and path objects. The functions share one Reader, whose `at` moves forward as bytes are
 * consumed; a problem makes them return false, with the message left in the reader. readPath sits
 * on top: readObject hands it each key, and it reads a string, decodes base64 or skips the value.
 * Text is appended as it is read, so a failed read can leave part of it in the caller's string.
 */
#include "report/line_reader.h"

namespace line_reader {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Picks the shortest form by range, lead byte first, then six bits per following byte. U+20AC
// takes the three-byte branch and gives E2 82 AC.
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

bool readHex4(Reader& reader, char32_t& code) {
    // Checked once for all four digits, so the loop can read without testing for the end.
    if (reader.end - reader.at < 4) return fail(reader, "a string is cut short");
    code = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hexValue(*reader.at++);
        if (digit < 0) return fail(reader, "a string holds a bad escape");
        code = code << 4 | static_cast<char32_t>(digit);
    }
    return true;
}

bool decodeBase64(std::string_view text, std::string& out) {
    out.clear();
    // Padding is required, so the length is a multiple of four; empty text passes and gives no
    // bytes.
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
        // Only the last group may be padded; an '=' in an earlier one reaches `value` and is
        // refused.
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        unsigned group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const int v = j >= 4 - static_cast<std::size_t>(pad) ? 0 : value(text[i + j]);
            if (v < 0) return false;
            group = group << 6 | static_cast<unsigned>(v);
        }
        // Four 6-bit values make 24 bits, and each pad drops one byte from the end: "TWE=" gives
        // 0x4D6100, of which 4D 61 ("Ma") is kept.
        out += static_cast<char>(group >> 16);
        if (pad < 2) out += static_cast<char>((group >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(group & 0xFF);
    }
    return true;
}

}  // namespace

// A JSON string appended to `out` (its bytes, escapes resolved).
bool readString(Reader& reader, std::string& out) {
    if (!expect(reader, '"')) return false;
    for (;;) {
        const char* run = reader.at;
        while (reader.at < reader.end && *reader.at != '"' && *reader.at != '\\') ++reader.at;
        // Plain bytes are copied a run at a time, unchanged; the run is empty when an escape comes
        // first.
        out.append(run, static_cast<std::size_t>(reader.at - run));
        if (reader.at == reader.end) return fail(reader, "a string is not closed");
        // Steps over the byte that ended the run: a quote closes the string, otherwise it was a
        // backslash and an escape follows.
        if (*reader.at++ == '"') return true;
        if (reader.at == reader.end) return fail(reader, "a string is not closed");
        const char escaped = *reader.at++;
        switch (escaped) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                char32_t code = 0;
                if (!readHex4(reader, code)) return false;
                // A high surrogate must be followed at once by an escaped low one, and the two
                // make one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                if (code >= 0xD800 && code < 0xDC00) {
                    char32_t low = 0;
                    if (!take(reader, '\\') || !take(reader, 'u') || !readHex4(reader, low) ||
                        low < 0xDC00 || low >= 0xE000) {
                        // `take` records no problem itself, so it is named here; one already set
                        // by readHex4 stays, since `fail` keeps the first.
                        return fail(reader, "a string holds a bad escape");
                    }
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(out, code);
                break;
            }
            default: return fail(reader, "a string holds a bad escape");
        }
    }
}

// Any value, passed over; nesting is bounded so that no line can run the
// stack out.
bool skipValue(Reader& reader, int depth) {
    if (depth > 64) return fail(reader, "the line nests too deep");
    if (reader.at == reader.end) return fail(reader, "the line is cut short");
    const char c = *reader.at;
    if (c == '"') {
        std::string ignored;
        return readString(reader, ignored);
    }
    if (c == '{' || c == '[') {
        const char close = c == '{' ? '}' : ']';
        ++reader.at;
        // Empty containers end here. Inside the loop a comma must be followed by another member,
        // so "[1,]" fails.
        if (take(reader, close)) return true;
        for (;;) {
            if (c == '{') {
                std::string key;
                if (!readString(reader, key) || !expect(reader, ':')) return false;
            }
            if (!skipValue(reader, depth + 1)) return false;
            if (take(reader, close)) return true;
            if (!expect(reader, ',')) return false;
        }
    }
    if (c == 't') return readWord(reader, "true");
    if (c == 'f') return readWord(reader, "false");
    if (c == 'n') return readWord(reader, "null");
    double ignored = 0.0;
    return readNumber(reader, ignored);
}

// A path object: {"text":"..."} or {"bytes":"<base64>"}, its bytes
// appended to `out`.
bool readPath(Reader& reader, std::string& out) {
    // Tells a missing name from an empty one: {"text":""} is accepted, {} is not.
    bool given = false;
    const bool read = readObject(reader, [&](std::string_view key) {
        if (key == "text") {
            given = true;
            return readString(reader, out);
        }
        if (key == "bytes") {
            given = true;
            // Decoded apart from `out`, because decodeBase64 clears its target and would wipe what
            // the caller already had there.
            std::string text, bytes;
            if (!readString(reader, text)) return false;
            if (!decodeBase64(text, bytes)) return fail(reader, "a name's base64 does not read");
            out += bytes;
            return true;
        }
        return skipValue(reader);
    });
    return read && (given || fail(reader, "a path holds no name"));
}

}  // namespace line_reader
