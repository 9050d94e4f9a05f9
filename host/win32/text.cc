/*
 * Converts text between UTF-8, UTF-16 and the ANSI form, writes numbers with fixed decimals, and
 * turns failure codes into messages. Text that is pure ASCII skips the conversions; the rest goes
 * through wide characters. Both error functions settle the program's own codes first and leave the
 * others to one shared lookup of the system's messages, which differ only in the encoding they
 * return.
 */
#include "host/text.h"

#include <windows.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "host/failure.h"
#include "host/win32/io.h"

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string formattedMessage(int error, bool utf8 = false) {
    wchar_t* message = nullptr;
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                        FORMAT_MESSAGE_ALLOCATE_BUFFER;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer through this argument,
    // hence the cast; the text is copied before LocalFree releases it.
    const DWORD length = FormatMessageW(flags, nullptr, static_cast<DWORD>(error), 0,
                                        reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    if (length == 0 || !message) return "Error " + std::to_string(error);
    std::wstring text(message, length);
    LocalFree(message);
    // System messages usually end in CR LF, which would break a line they are put into.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    return utf8 ? utf8Of(text) : ansiOf(text);
}

}  // namespace

std::string lowerCase(std::string_view text) {
    if (isAscii(text)) {
        std::string lowered(text);
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return lowered;
    }
    std::wstring wide = wideOf(text);
    // Lowers in place by length, so the text needs no terminator.
    CharLowerBuffW(wide.data(), static_cast<DWORD>(wide.size()));
    return utf8Of(wide);
}

// mingw's own strtod, which reads what glibc's does (hexadecimal, "inf",
// "nan") and rounds correctly, unlike msvcrt's.
double textToReal(const std::string& text) { return __mingw_strtod(text.c_str(), nullptr); }

int formatTenDecimals(double value, char* out, std::size_t capacity) {
    // 309 integer digits, a sign, the point and ten decimals at most.
    char full[400];
    const auto converted = std::to_chars(full, full + sizeof full, value, std::chars_format::fixed, 10);
    const std::size_t length = static_cast<std::size_t>(converted.ptr - full);
    if (capacity > 0) {
        // One byte is kept for the terminator, which to_chars doesn't write. For 1.5 and a
        // capacity of 8, out gets "1.50000" and the result is 12, the full length, so a caller can
        // detect the cut.
        const std::size_t kept = std::min(length, capacity - 1);
        std::memcpy(out, full, kept);
        out[kept] = '\0';
    }
    return static_cast<int>(length);
}

std::string systemErrorText(int error) {
    if (error == FAILURE_NOT_REGULAR) return "Not a regular file or directory";
    if (error == FAILURE_OUT_OF_HANDLES) return formattedMessage(ERROR_TOO_MANY_OPEN_FILES);
    if (error == FAILURE_STANDARD_OUTPUT) return "Is the file the standard output writes to";
    if (error == FAILURE_IS_DIRECTORY) return "Is a directory";
    if (error == FAILURE_OUT_OF_MEMORY) return formattedMessage(ERROR_NOT_ENOUGH_MEMORY);
    if (error == FAILURE_NOT_REOPENED) return "Cannot open the directory again";
    return formattedMessage(error);
}

std::string systemErrorTextUtf8(int error) {
    // These two come before the sign test because systemErrorText would return their system
    // messages through ansiOf, not as UTF-8.
    if (error == FAILURE_OUT_OF_HANDLES) return formattedMessage(ERROR_TOO_MANY_OPEN_FILES, true);
    if (error == FAILURE_OUT_OF_MEMORY) return formattedMessage(ERROR_NOT_ENOUGH_MEMORY, true);
    if (error < 0) return systemErrorText(error);  // the program's own, in ASCII
    return formattedMessage(error, true);
}

void appendShownText(std::string& out, std::string_view text) {
    if (isAscii(text)) {
        out.append(text);
        return;
    }
    out += ansiOf(wideOf(text));
}
