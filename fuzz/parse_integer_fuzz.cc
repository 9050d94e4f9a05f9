// parseInteger on any text: no undefined behaviour (the sanitizers watch the
// wrap-around), blanks in front and junk behind change nothing, a "-" in
// front negates modulo 2^64, and plain numbers read as the C library reads them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/command_line.h"
#include "fuzz/require.h"

namespace {

bool allDigits(std::string_view text, std::string_view digits) {
    return !text.empty() && text.find_first_not_of(digits) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::int64_t value = parseInteger(text);
    require(parseInteger(" \t" + text) == value, "leading blanks and tabs are skipped");
    require(parseInteger(text + "z") == value, "reading stops at a character that fits no base");
    if (text.empty() || std::string_view(" \t+-").find(text[0]) == std::string_view::npos) {
        const std::uint64_t negated = 0 - static_cast<std::uint64_t>(value);
        require(parseInteger("-" + text) == static_cast<std::int64_t>(negated),
                "a minus negates modulo 2^64");
    }
    if (size <= 18 && allDigits(text, "0123456789")) {
        require(value == std::strtoll(text.c_str(), nullptr, 10), "decimal");
    }
    if (size >= 2 && size <= 16 && text[0] == '$' &&
        allDigits(text.substr(1), "0123456789abcdefABCDEF")) {
        require(value == std::strtoll(text.c_str() + 1, nullptr, 16), "hexadecimal");
    }
    if (size >= 2 && size <= 63 && text[0] == '%' && allDigits(text.substr(1), "01")) {
        require(value == std::strtoll(text.c_str() + 1, nullptr, 2), "binary");
    }
    return 0;
}
