// Whether bytes look like uniformly random ones: the chi-square test of
// their 256 counts, which means the same at every length from
// VERDICT_FROM_LENGTH bytes on.
#pragma once

#include <cstdint>
#include <string_view>

// Below this many bytes fewer than 5 are expected per byte value, and the
// chi-square distribution no longer describes the statistic.
constexpr std::uint64_t VERDICT_FROM_LENGTH = 1280;

enum class Verdict { NONE, RANDOM, UNIFORM, STRUCTURED };

// The probability that uniformly random bytes of the same length give a
// chi-square statistic of at least 256 x `chi` (`chi` the CHI density): the
// upper tail of chi-square with 255 degrees of freedom. NaN for NaN.
double randomTailProbability(double chi);

// "structured" below p 0.001, "uniform" above 0.999 (too even for chance),
// "random" between; NONE for fewer than VERDICT_FROM_LENGTH bytes.
Verdict verdictOf(double p, std::uint64_t length);

// "random", "uniform", "structured"; empty for NONE.
std::string_view verdictName(Verdict verdict);
