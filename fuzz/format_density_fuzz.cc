// formatDensity on any double (eight input bytes taken as one, or a text read
// by parseReal): always 7 bytes, digits and a point with a "-" in front only
// for a negative value, the three words for the non-finite values.
#include <cmath>
#include <cstddef>
#include <cstdint>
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
    return 0;
}
