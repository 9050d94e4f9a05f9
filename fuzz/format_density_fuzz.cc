// formatDensity on any double (eight input bytes taken as one, or a text read
// by parseReal): always 7 bytes, digits and a point with a "-" in front only
// for a negative value, the three words for the non-finite values, and for a
// finite value the first 7 bytes of the C library's "%.10f".
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/command_line.h"
#include "fuzz/require.h"
#include "report/report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    double value = 0.0;
    if (size == sizeof value) {
        std::memcpy(&value, data, sizeof value);
    } else {
        value = parseReal(std::string(reinterpret_cast<const char*>(data), size));
    }
    const std::string text = formatDensity(value);
    require(text.size() == 7, "always 7 bytes");
    if (std::isnan(value)) {
        require(text == "NaN0000", "NaN padded with 0");
        return 0;
    }
    if (std::isinf(value)) {
        require(text == (value > 0 ? "+Infini" : "-Infini"), "infinity cut to 7");
        return 0;
    }
    require((text[0] == '-') == (value < 0), "a minus exactly for a negative value");
    require(text.find_first_not_of("0123456789.", text[0] == '-' ? 1 : 0) == std::string::npos,
            "digits and a point");
    require(text.find('.') == text.rfind('.'), "at most one point");
    if (value >= 0 && value < 999999.0) {
        require(text.find('.') != std::string::npos, "a point below a million");
    }
    // The C library's conversion, cut to 7: formatDensity does without it
    // where it can, and must give the same bytes.
    char library[400];
    std::snprintf(library, sizeof library, "%.10f", value == 0.0 ? 0.0 : value);
    require(text == std::string(library, 7), "the bytes of \"%.10f\" cut to 7");
    return 0;
}
