// The lines that show a density and a path, "(0.01234) | a/b": the report's
// lines and the immediate line of -p are made by the one frame here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

// The 7-character text of a density: the first seven characters of its
// "%.10f" form ("+Infinity", "-Infinity" and "NaN" for the non-finite values,
// negative zero as zero), padded with "0" when shorter.
std::string formatDensity(double density);

// Lines are built in one growing byte block, so a line costs no allocation
// once the block has grown to the longest line.
struct LineBlock {
    std::string bytes;
    std::size_t size = 0;

    char* room(std::size_t count) {
        if (bytes.size() - size < count) bytes.resize(std::max(bytes.size() * 2, size + count));
        return bytes.data() + size;
    }
    void put(std::string_view text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        size += text.size();
    }
    std::string_view view(std::size_t from = 0) const { return {bytes.data() + from, size - from}; }
};

// What stands around the density and between it and the path.
struct LineFrame {
    std::string_view open;
    std::string_view close;
    std::string_view separator;
};

// The lines for people, and the bare ones of -d.
inline constexpr LineFrame FRAMED_LINE{"(", ")", " | "};
inline constexpr LineFrame BARE_LINE{"", "", "|"};

// Appends, without a line end: OPEN DENSITY CLOSE AFTER SEPARATOR PATH, the
// density in its 7 characters, `after` what follows it (the sparkline of
// --profile), the path shown as printablePath shows it.
void putDensityLine(LineBlock& block, const LineFrame& frame, double density,
                    std::string_view after, std::string_view path);

// The same with a word in the density's place and nothing around it
// ("**EMPTY**").
void putWordLine(LineBlock& block, const LineFrame& frame, std::string_view word,
                 std::string_view path);
