// A path object of any bytes: a JSON object of one member, "text" when the
// bytes are well-formed UTF-8 and "bytes" (base64) otherwise, with nothing
// raw below 0x20 in it, that gives back exactly the bytes it was made of.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "report/json.h"
#include "report/utf8.h"

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The bytes of a JSON string body as this writer escapes it; false for an
// escape it never writes.
bool unescape(std::string_view body, std::string& bytes) {
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        require(static_cast<unsigned char>(c) >= 0x20, "no raw control byte");
        require(c != '"', "no raw quote inside the string");
        if (c != '\\') {
            bytes += c;
            continue;
        }
        if (++i == body.size()) return false;
        switch (body[i]) {
            case '"': bytes += '"'; break;
            case '\\': bytes += '\\'; break;
            case 'b': bytes += '\b'; break;
            case 'f': bytes += '\f'; break;
            case 'n': bytes += '\n'; break;
            case 'r': bytes += '\r'; break;
            case 't': bytes += '\t'; break;
            case 'u': {
                if (body.substr(i + 1, 2) != "00" || i + 4 >= body.size()) return false;
                const int high = hexValue(body[i + 3]);
                const int low = hexValue(body[i + 4]);
                if (high < 0 || low < 0) return false;
                bytes += static_cast<char>(high * 16 + low);
                i += 4;
                break;
            }
            default: return false;
        }
    }
    return true;
}

std::string fromBase64(std::string_view text) {
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    require(text.size() % 4 == 0, "base64 in groups of four");
    std::string bytes;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        const std::size_t value = alphabet.find(c);
        require(value != std::string_view::npos, "only the base64 alphabet");
        bits = bits << 6 | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    std::string object;
    appendPathObject(object, path);
    const bool text = isWellFormedUtf8(path);
    const std::string_view open = text ? "{\"text\":\"" : "{\"bytes\":\"";
    require(object.starts_with(open) && object.ends_with("\"}"), "one member, a string");
    const std::string_view body(object.data() + open.size(), object.size() - open.size() - 2);
    std::string back;
    if (text) {
        require(unescape(body, back), "only the escapes JSON has");
    } else {
        back = fromBase64(body);
    }
    require(back == path, "the path object gives back every byte");
    return 0;
}
