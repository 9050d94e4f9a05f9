/*
 * Lower-cases text, reads and prints real numbers and words the system's errors, leaning on the C
 * library and passing text through byte for byte where a UTF-8 form is asked for.
 */
#include "host/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/failure.h"

std::string lowerCase(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        // Letters of ASCII alone change: the bytes of a multibyte UTF-8 character lie above 127
        // and stay as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

double textToReal(const std::string& text) { return std::atof(text.c_str()); }

// Answers the length of the full number, even where capacity cut it short.
int formatTenDecimals(double value, char* out, std::size_t capacity) {
    return std::snprintf(out, capacity, "%.10f", value);
}

std::string systemErrorText(int error) {
    if (error == FAILURE_NOT_REGULAR) return "Not a regular file or directory";
    if (error == FAILURE_OUT_OF_HANDLES) return std::strerror(EMFILE);
    if (error == FAILURE_IS_DIRECTORY) return std::strerror(EISDIR);
    if (error == FAILURE_OUT_OF_MEMORY) return std::strerror(ENOMEM);
    if (error == FAILURE_NOT_REOPENED) return "Cannot open the directory again";
    return std::strerror(error);
}

std::string systemErrorTextUtf8(int error) { return systemErrorText(error); }

void appendShownText(std::string& out, std::string_view text) { out.append(text); }
