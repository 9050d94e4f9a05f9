// toStarForm on any list: framed by "*", two bytes longer, no "," left, no
// capital left, and every other byte in its place.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/command_line.h"
#include "fuzz/require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view list(reinterpret_cast<const char*>(data), size);
    const std::string star = toStarForm(list);
    require(star.size() == size + 2, "two bytes longer");
    require(star.front() == '*' && star.back() == '*', "begins and ends with *");
    require(star.find(',') == std::string::npos, "no comma left");
    for (std::size_t i = 0; i < size; ++i) {
        const char in = list[i];
        const char out = star[i + 1];
        if (in == ',') require(out == '*', "a comma becomes *");
        else if (in >= 'A' && in <= 'Z') require(out == in - 'A' + 'a', "a capital is lowered");
        else require(out == in, "every other byte stays");
    }
    return 0;
}
