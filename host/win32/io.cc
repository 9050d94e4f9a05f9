/*
 * Turns the program's UTF-8 texts and paths into the forms Windows calls take, and moves bytes
 * through system handles. systemPath decodes with wideOf, picks an absolute base, cuts it into
 * root and rest with splitAbsolute, and folds the components of both into one list before joining
 * them again. ansiOf tries the whole text first and goes character by character only when
 * something did not fit. Nothing is kept between calls, but the path helpers pass views around, so
 * the strings behind them must outlive the folding.
 */
#include "host/win32/io.h"

#include <windows.h>

#include <algorithm>
#include <vector>


namespace {

constexpr wchar_t REPLACEMENT = 0xFFFD;

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the sequence at text[at], surrogates included; answers its length
// in bytes, 0 when no valid sequence starts there.
std::size_t decodeOne(std::string_view text, std::size_t at, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    // `at` must lie inside the text, since the lead byte is read without a check. On an answer of
    // 0, `code` may hold a half-built value that callers must not use.
    const std::size_t left = text.size() - at;
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t smallest = 0;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII, and 0x80
    // to 0xBF because they are continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    // This comes before the loop so that a sequence cut short at the end of the text is never read
    // past its last byte.
    if (left < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (!isContinuation(byte(i))) return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // Catches what the lead byte alone does not show: E0 80 AF decodes to 0x2F, below 0x800, and
    // F4 90 80 80 to 0x110000.
    if (code < smallest || code > 0x10FFFF) return 0;
    return length;
}

// Surrogates are not refused: 0xD800 falls into the three-byte branch and becomes ED A0 80, the
// form decodeOne accepts.
void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

bool hasDrive(std::wstring_view text) {
    return text.size() >= 2 && isDriveLetter(text[0]) && text[1] == L':';
}

std::wstring currentDirectory() {
    // GetCurrentDirectoryW answers the length without the null when the text fits and the needed
    // size with the null when it does not, so `length < buffer.size()` tells the two apart. It is
    // a loop because the directory may change to a longer one between two calls.
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length == 0) return L".";
        if (length < buffer.size()) return std::wstring(buffer.data(), length);
        buffer.resize(length + 1);
    }
}

// The current directory of drive `letter` ("C:" alone is safe to hand to
// GetFullPathNameW: it holds no name that could be read as a device).
std::wstring currentDirectoryOfDrive(wchar_t letter) {
    const wchar_t drive[] = {letter, L':', 0};
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        DWORD length = GetFullPathNameW(drive, static_cast<DWORD>(buffer.size()), buffer.data(),
                                        nullptr);
        // If the system gives no answer, the root of the drive serves as its current directory.
        if (length == 0) return std::wstring(drive) + L"\\";
        if (length < buffer.size()) return std::wstring(buffer.data(), length);
        buffer.resize(length + 1);
    }
}

// An absolute path cut into its root ("\\?\C:" or "\\?\UNC\server\share")
// and the rest behind it.
struct RootAndRest {
    // The root is a string of its own, while `rest` is a view into the text that was split and is
    // valid only as long as that text.
    std::wstring root;
    std::wstring_view rest;
};

// Answers text.size() when no separator follows, so callers that step over the separator can land
// one past the end and must allow for it.
std::size_t nextSeparator(std::wstring_view text, std::size_t from) {
    while (from < text.size() && !isSeparator(text[from])) ++from;
    return from;
}

RootAndRest uncRoot(std::wstring_view text, std::size_t serverStart) {
    const std::size_t serverEnd = nextSeparator(text, serverStart);
    // For "\\server" alone, serverEnd + 1 would lie past the end and substr would throw. The limit
    // leaves an empty share instead, and the root then ends with the server.
    const std::size_t shareStart = std::min(serverEnd + 1, text.size());
    const std::size_t shareEnd = nextSeparator(text, shareStart);
    std::wstring root = L"\\\\?\\UNC\\";
    root += text.substr(serverStart, serverEnd - serverStart);
    if (shareEnd > shareStart) {
        root += L'\\';
        root += text.substr(shareStart, shareEnd - shareStart);
    }
    return {root, text.substr(shareEnd)};
}

// `text` is absolute: "C:\...", "\\server\share\..." or either with the
// "\\?\" prefix.
RootAndRest splitAbsolute(std::wstring_view text) {
    // The longer prefix has to be tested first, because it also begins with "\\?\". The 8 skips
    // "\\?\UNC\", the 2 further down skips the plain "\\".
    if (text.starts_with(L"\\\\?\\UNC\\")) return uncRoot(text, 8);
    if (text.starts_with(L"\\\\?\\")) text.remove_prefix(4);
    if (hasDrive(text)) return {L"\\\\?\\" + std::wstring(text.substr(0, 2)), text.substr(2)};
    if (text.size() >= 2 && isSeparator(text[0]) && isSeparator(text[1])) {
        return uncRoot(text, 2);
    }
    return {L"\\\\?\\" + std::wstring(text), {}};
}

// Adds the components of `rest` to `components`, folding "." and "..".
void foldInto(std::vector<std::wstring_view>& components, std::wstring_view rest) {
    std::size_t start = 0;
    while (start < rest.size()) {
        const std::size_t end = nextSeparator(rest, start);
        std::wstring_view component = rest.substr(start, end - start);
        if (component == L"..") {
            // A ".." with nothing before it is dropped, so a path never climbs above its root.
            if (!components.empty()) components.pop_back();
        } else if (!component.empty() && component != L".") {
            components.push_back(component);
        }
        start = end + 1;
    }
}

}  // namespace

std::wstring wideOf(std::string_view text) {
    std::wstring wide;
    // The bytes are an upper limit for the units: one to three bytes give one unit, four bytes
    // give two.
    wide.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t code = 0;
        const std::size_t length = decodeOne(text, at, code);
        if (length == 0) {
            wide.push_back(REPLACEMENT);
            // Only one byte is skipped, so a valid character right after a bad byte survives: C3
            // 41 becomes U+FFFD and "A".
            ++at;
            continue;
        }
        at += length;
        if (code >= 0x10000) {
            // For U+1F600 this leaves 0xF600, whose upper ten bits 0x3D give 0xD83D and whose
            // lower ten bits 0x200 give 0xDE00.
            code -= 0x10000;
            wide.push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
            wide.push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
        } else {
            wide.push_back(static_cast<wchar_t>(code));
        }
    }
    return wide;
}

std::string utf8Of(const wchar_t* text, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const char32_t unit = static_cast<char16_t>(text[i]);
        // Only a high surrogate directly followed by a low one is joined. Any other surrogate
        // falls through and is encoded alone, which lets wideOf restore it.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length) {
            const char32_t next = static_cast<char16_t>(text[i + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        appendUtf8(out, unit);
    }
    return out;
}

std::string utf8Of(const std::wstring& text) { return utf8Of(text.data(), text.size()); }

std::wstring systemPath(std::string_view path) {
    std::wstring text = wideOf(path);
    // Tested before any change to the text, since a path that has the prefix must pass through
    // with its "/" and ".." untouched.
    if (text.starts_with(L"\\\\?\\")) return text;
    // Behind the prefix Windows no longer turns "/" into "\", so it has to be done here.
    for (wchar_t& c : text) {
        if (c == L'/') c = L'\\';
    }
    // `base` gets an absolute path and `rest` what is still to be put behind it. For a path that
    // is already absolute, `base` takes all of it and `rest` is emptied, or its components would
    // appear twice.
    std::wstring base;
    std::wstring_view rest = text;
    if (text.size() >= 2 && isSeparator(text[0]) && isSeparator(text[1])) {
        base = text;
        rest = {};
    } else if (hasDrive(text) && text.size() >= 3 && isSeparator(text[2])) {
        base = text;
        rest = {};
    } else if (hasDrive(text)) {
        base = currentDirectoryOfDrive(text[0]);
        rest.remove_prefix(2);
    } else if (!text.empty() && isSeparator(text[0])) {
        // Only the root is taken, as it owns its text; the `rest` of this split would point into
        // the temporary directory string.
        base = splitAbsolute(currentDirectory()).root;
    } else {
        base = currentDirectory();
    }
    RootAndRest absolute = splitAbsolute(base);
    std::vector<std::wstring_view> components;
    // The base goes in first so that ".." in `rest` can remove its components: "..\x" in C:\work
    // collects "work", drops it, adds "x" and ends as "\\?\C:\x".
    foldInto(components, absolute.rest);
    foldInto(components, rest);
    std::wstring result = absolute.root;
    for (std::wstring_view component : components) {
        result += L'\\';
        result += component;
    }
    const bool endsInSeparator = !text.empty() && isSeparator(text.back());
    // A root without components needs the separator to name the root directory: "\\?\C:\", not
    // "\\?\C:". One condition for both cases keeps it from being added twice.
    if (components.empty() || endsInSeparator) result += L'\\';
    return result;
}

namespace {

// One call of WideCharToMultiByte for the code page; `fellBack` tells
// whether a character had no form of its own in it.
std::string convertToAnsi(UINT codePage, const wchar_t* text, int length, bool& fellBack) {
    // The UTF-8 code page takes neither the flag nor a default character.
    const bool utf8 = codePage == CP_UTF8;
    // Without this flag the system may choose a similar letter, such as "I" for U+0130, and would
    // not report it as missing.
    const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL usedFallback = FALSE;
    // With no output buffer the call only answers the size needed; the second call below does the
    // conversion.
    int needed = WideCharToMultiByte(codePage, flags, text, length, nullptr, 0,
                                     utf8 ? nullptr : "?", utf8 ? nullptr : &usedFallback);
    fellBack = usedFallback || needed <= 0;
    if (needed <= 0) return "?";
    std::string out(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(codePage, flags, text, length, out.data(), needed, utf8 ? nullptr : "?",
                        utf8 ? nullptr : &usedFallback);
    return out;
}

bool startsPair(const std::wstring& text, std::size_t at) {
    return text[at] >= 0xD800 && text[at] <= 0xDBFF && at + 1 < text.size() &&
           text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF;
}

}  // namespace

std::string ansiOf(const std::wstring& text) {
    // WideCharToMultiByte refuses a length of 0, which would turn an empty text into "?".
    if (text.empty()) return {};
    const UINT codePage = GetACP();
    bool fellBack = false;
    std::string whole = convertToAnsi(codePage, text.data(), static_cast<int>(text.size()), fellBack);
    if (!fellBack) return whole;
    // One "?" for each character the code page lacks, also for one made of
    // a surrogate pair, which the whole conversion would show as two.
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const int units = startsPair(text, at) ? 2 : 1;
        std::string character = convertToAnsi(codePage, text.data() + at, units, fellBack);
        out += fellBack ? "?" : character;
        at += static_cast<std::size_t>(units);
    }
    return out;
}

int writeFully(void* handle, const void* bytes, std::size_t count) {
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        // WriteFile counts in a DWORD, so a larger size would be cut off by the cast. Steps of at
        // most 1 GiB avoid that.
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle, next, step, &written, nullptr)) {
            return static_cast<int>(GetLastError());
        }
        // A call that succeeds without writing anything would otherwise repeat forever.
        if (written == 0) return ERROR_WRITE_FAULT;
        next += written;
        count -= written;
    }
    return 0;
}

std::size_t readOnce(void* handle, std::uint64_t offset, void* destination, std::size_t count,
                     int& error) {
    const DWORD step = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
    OVERLAPPED at{};
    // The 64-bit offset is handed over in two halves: 0x100000005 becomes Offset 5 and OffsetHigh
    // 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (ReadFile(handle, destination, step, &got, &at)) return got;
    const DWORD failure = GetLastError();
    // A positioned read at or past the end fails with ERROR_HANDLE_EOF, which counts as 0 bytes
    // here. As `error` is then left alone, a caller must clear it first to tell the end from a
    // failure.
    if (failure != ERROR_HANDLE_EOF) error = static_cast<int>(failure);
    return 0;
}
