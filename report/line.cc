#include "report/line.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "host/text.h"
#include "report/printable.h"

namespace {

constexpr std::size_t DENSITY_TEXT_LENGTH = 7;

constexpr std::uint64_t TEN_DECIMALS = 10000000000u;

// The leading digits of `rounded` (a value times 10^10, with `integerDigits`
// digits before the point) that the first seven characters show: six, or
// seven where the integer part fills them. Each divisor is a constant, which
// the compiler turns into a multiplication.
std::uint64_t leadingDigits(std::uint64_t rounded, int integerDigits) {
    switch (integerDigits) {
        case 1: return rounded / 100000u;
        case 2: return rounded / 1000000u;
        case 3: return rounded / 10000000u;
        case 4: return rounded / 100000000u;
        case 5: return rounded / 1000000000u;
        default: return rounded / TEN_DECIMALS;
    }
}

// The eight decimal digits of `number` (below 10^8) as ASCII, the first in
// the lowest byte: each step splits every group of digits in two at once.
std::uint64_t eightDigits(std::uint64_t number) {
    const std::uint64_t high = (number * 109951163) >> 40;  // number / 10^4
    std::uint64_t groups = high | ((number - high * 10000) << 32);
    const std::uint64_t hundreds = ((groups * 10486) >> 20) & 0x0000007F0000007Fu;
    groups = hundreds | ((groups - hundreds * 100) << 16);
    const std::uint64_t tens = ((groups * 103) >> 10) & 0x000F000F000F000Fu;
    groups = tens | ((groups - tens * 10) << 8);
    return groups + 0x3030303030303030u;
}

// Writes the 7 characters of `leading` (six digits with the point after the
// first `integerDigits` of them, or seven digits and no point).
void putLeadingDigits(std::uint64_t leading, int integerDigits, char* out) {
    if constexpr (std::endian::native == std::endian::little) {
        if (integerDigits == 7) {
            const std::uint64_t digits = eightDigits(leading) >> 8;
            std::memcpy(out, &digits, DENSITY_TEXT_LENGTH);
            return;
        }
        const std::uint64_t digits = eightDigits(leading) >> 16;
        const int pointAt = 8 * integerDigits;
        const std::uint64_t before = digits & ((std::uint64_t{1} << pointAt) - 1);
        const std::uint64_t shown =
            before | (std::uint64_t{'.'} << pointAt) | ((digits - before) << 8);
        std::memcpy(out, &shown, DENSITY_TEXT_LENGTH);
    } else {
        const int shownDigits = integerDigits == 7 ? 7 : 6;
        char digits[8];
        for (int at = shownDigits; at > 0; leading /= 10) {
            digits[--at] = static_cast<char>('0' + leading % 10);
        }
        std::memcpy(out, digits, static_cast<std::size_t>(integerDigits));
        if (integerDigits < 7) {
            out[integerDigits] = '.';
            std::memcpy(out + integerDigits + 1, digits + integerDigits,
                        static_cast<std::size_t>(shownDigits - integerDigits));
        }
    }
}

// The "%.10f" text of `value` (finite, 0 <= value < 1e7) cut to its first 7
// characters, written to `out` without the C library: the bytes are those of
// the conversion, which rounds the exact binary value to ten decimals, a tie
// to even. Answers false, writing nothing, where it does not apply.
bool formatSmallDensity(double value, char* out) {
#ifdef __SIZEOF_INT128__
    if (!(value >= 0.0 && value < 1e7)) return false;
    using Wide = unsigned __int128;
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const auto exponentField = static_cast<int>(bits >> 52);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    int shift = 1074;  // value = mantissa / 2^shift
    if (exponentField != 0) {
        mantissa |= std::uint64_t{1} << 52;
        shift = 1075 - exponentField;  // at least 29 below 1e7
    }
    // Ten decimals: round(mantissa * 10^10 / 2^shift), which is below 2^87.
    const Wide scaled = static_cast<Wide>(mantissa) * TEN_DECIMALS;
    std::uint64_t rounded = 0;
    if (shift < 88) {
        const Wide whole = scaled >> shift;
        const Wide rest = scaled - (whole << shift);
        const Wide half = static_cast<Wide>(1) << (shift - 1);
        rounded = static_cast<std::uint64_t>(whole);
        if (rest > half || (rest == half && (rounded & 1) != 0)) ++rounded;
    }  // else below half of the tenth decimal: it rounds to 0
    // The seven characters are the integer digits, the point and as many
    // decimals as fit: the leading six digits of `rounded`, seven without a
    // point.
    int integerDigits = 1;
    for (std::uint64_t bound = TEN_DECIMALS * 10; integerDigits < 7 && rounded >= bound; bound *= 10) {
        ++integerDigits;
    }
    putLeadingDigits(leadingDigits(rounded, integerDigits), integerDigits, out);
    return true;
#else
    (void)value;
    (void)out;
    return false;
#endif
}
// formatDensity into `out`, 7 bytes.
void formatDensityInto(double density, char* out) {
    if (density == 0.0) density = 0.0;  // negative zero is written as zero
    if (formatSmallDensity(density, out)) return;
    std::string_view text;
    char digits[400];  // "%.10f" of the largest double needs 320
    if (std::isnan(density)) {
        text = "NaN";
    } else if (std::isinf(density)) {
        text = density > 0 ? "+Infinity" : "-Infinity";
    } else {
        const int length = formatTenDecimals(density, digits, sizeof digits);
        text = std::string_view(digits, static_cast<std::size_t>(length));
    }
    const std::size_t kept = std::min(text.size(), DENSITY_TEXT_LENGTH);
    std::memcpy(out, text.data(), kept);
    std::memset(out + kept, '0', DENSITY_TEXT_LENGTH - kept);
}

void putPrintable(LineBlock& block, std::string_view path) {
    if (isShownPathAsItIs(path)) {
        block.put(path);
        return;
    }
    thread_local std::string shown;  // kept, so a line costs no allocation
    shown.clear();
    appendShownPath(shown, path);
    block.put(shown);
}

}  // namespace

std::string formatDensity(double density) {
    std::string text(DENSITY_TEXT_LENGTH, '0');
    formatDensityInto(density, text.data());
    return text;
}

void putDensityLine(LineBlock& block, const LineFrame& frame, double density,
                    std::string_view after, std::string_view path) {
    block.put(frame.open);
    formatDensityInto(density, block.room(DENSITY_TEXT_LENGTH));
    block.size += DENSITY_TEXT_LENGTH;
    block.put(frame.close);
    if (!after.empty()) block.put(after);  // (an empty view may hold no bytes at all)
    block.put(frame.separator);
    putPrintable(block, path);
}

void putWordLine(LineBlock& block, const LineFrame& frame, std::string_view word,
                 std::string_view path) {
    block.put(word);
    block.put(frame.separator);
    putPrintable(block, path);
}
