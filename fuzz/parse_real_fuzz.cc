// parseReal on any text: only "+Infinity" and "NaN" (any letter case) give
// the special values; otherwise the number is the decimal the text begins
// with, so junk behind it changes nothing and no other spelling of infinity,
// NaN or hexadecimal is read.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/command_line.h"
#include "fuzz/require.h"
#include "host/text.h"

namespace {

bool sameValue(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool plainDecimal(const std::string& text) {
    const std::size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0) return false;
    if (digits == std::string::npos) return text.size() <= 30;
    return text[digits] == '.' && text.size() <= 30 &&
           text.find_first_not_of("0123456789", digits + 1) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const double value = parseReal(text);
    const std::string lowered = lowerCase(text);
    const bool special = lowered == "+infinity" || lowered == "nan";
    require(std::isnan(value) == (lowered == "nan"), "NaN only from the word NaN");
    if (std::isinf(value)) {
        require(lowered == "+infinity" || text.find_first_of("0123456789") != std::string::npos,
                "infinity only from +Infinity or a number too large");
    }
    if (!special) require(sameValue(parseReal(text + "x"), value), "junk behind changes nothing");
    if (plainDecimal(text)) {
        require(value == std::strtod(text.c_str(), nullptr), "a plain decimal reads as strtod");
    }
    return 0;
}
