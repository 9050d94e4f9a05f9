// The platform's text conversions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The platform's lower-casing of a byte string. The capitals A to Z always
// become a to z; on POSIX every other byte stays as it is.
std::string lowerCase(std::string_view text);

// The C library's atof of `text`.
double textToReal(const std::string& text);

// Writes `value` as "%.10f" into `out` (capacity bytes, terminated) and answers
// the length of the full conversion.
int formatTenDecimals(double value, char* out, std::size_t capacity);

// The system's text for an error number or a FAILURE_* reason of
// host/failure.h.
std::string systemErrorText(int error);
