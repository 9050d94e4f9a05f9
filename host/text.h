// The platform's text conversions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The platform's lower-casing of a byte string. The capitals A to Z always
// become a to z; on POSIX every other byte stays as it is; on Windows the
// UTF-8 text is lower-cased as the system lower-cases its characters.
std::string lowerCase(std::string_view text);

// The C library's atof of `text`.
double textToReal(const std::string& text);

// Writes `value` as "%.10f" into `out` (capacity bytes, terminated) and answers
// the length of the full conversion.
int formatTenDecimals(double value, char* out, std::size_t capacity);

// The system's text for an error number or a FAILURE_* reason of
// host/failure.h, in the form it is shown (see appendShownText).
std::string systemErrorText(int error);

// The same text in UTF-8, whatever the platform shows (for the JSON records).
std::string systemErrorTextUtf8(int error);

// Appends `text` as the user is shown it, on the console, in the report file
// and in error lines. On POSIX the bytes stay as they are. On Windows the
// program's texts are UTF-8 and are shown in the ANSI code page, every
// character the code page cannot hold written as "?" (never a look-alike);
// for an ASCII text the bytes stay as they are there too.
void appendShownText(std::string& out, std::string_view text);
