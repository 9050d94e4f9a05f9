// Well-formed UTF-8, as every writer of names judges it: the JSON and HTML
// records (a name that is not well-formed travels as base64, a stray byte
// in a string as U+FFFD) and the shown paths ("?" for every byte that is not).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// The length (2 to 4) of the well-formed UTF-8 sequence that begins at
// `bytes[0]` (a byte of 0x80 or above), with its code point in `code`; 0 when
// there is none: a byte that cannot lead, a missing or wrong continuation
// byte, an overlong form, an encoded surrogate or a code point above
// U+10FFFF. Inline: the writers call it for every byte that is not ASCII.
inline std::size_t utf8SequenceAt(const unsigned char* bytes, std::size_t available,
                                  char32_t& code) {
    const unsigned char lead = bytes[0];
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // below: overlong
        if (lead == 0xED) high = 0x9F;  // above: surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // below: overlong
        if (lead == 0xF4) high = 0x8F;  // above: beyond U+10FFFF
    } else {
        return 0;
    }
    if (available < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = bytes[i];
        if (next < low || next > high) return 0;
        low = 0x80;
        high = 0xBF;
        code = (code << 6) | (next & 0x3F);
    }
    return length;
}

// The same for the byte at `at` of `text`, when only the length matters.
inline std::size_t utf8SequenceAt(std::string_view text, std::size_t at) {
    char32_t code = 0;
    return utf8SequenceAt(reinterpret_cast<const unsigned char*>(text.data()) + at,
                          text.size() - at, code);
}

// Whether every byte of `text` is ASCII or part of a well-formed sequence.
// Names are nearly always ASCII, which is skipped 8 bytes at a time.
inline bool isWellFormedUtf8(std::string_view text) {
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080u;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.size() - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes + at, sizeof word);
            if ((word & HIGH_BITS) == 0) {
                at += 8;
                continue;
            }
        }
        if (bytes[at] < 0x80) {
            ++at;
            continue;
        }
        char32_t code = 0;
        const std::size_t length = utf8SequenceAt(bytes + at, text.size() - at, code);
        if (length == 0) return false;
        at += length;
    }
    return true;
}
