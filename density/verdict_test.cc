#include "density/verdict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "density/density.h"

namespace {

// Q(a, x), the regularised upper incomplete gamma function, the textbook way
// in long double: the series of P(a, x) below x = a + 1, the continued
// fraction of Q (modified Lentz) above. Independent of the code under test.
long double independentUpperGamma(long double a, long double x) {
    if (x <= 0) return 1.0L;
    const long double logPrefix = -x + a * std::log(x) - std::lgamma(a);
    if (x < a + 1) {
        long double term = 1.0L / a;
        long double sum = term;
        for (int n = 1; n < 100000; ++n) {
            term *= x / (a + n);
            sum += term;
            if (std::fabs(term) < std::fabs(sum) * 1e-21L) break;
        }
        return 1.0L - sum * std::exp(logPrefix);
    }
    const long double tiny = 1e-4000L;
    long double b = x + 1 - a;
    long double c = 1 / tiny;
    long double d = 1 / b;
    long double h = d;
    for (int i = 1; i < 100000; ++i) {
        const long double an = -i * (i - a);
        b += 2;
        d = an * d + b;
        if (std::fabs(d) < tiny) d = tiny;
        c = b + an / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1 / d;
        const long double step = d * c;
        h *= step;
        if (std::fabs(step - 1) < 1e-21L) break;
    }
    return std::exp(logPrefix) * h;
}

// Pearson's statistic of the counts, in long double.
long double pearson(const std::vector<double>& counts) {
    long double total = 0;
    for (double count : counts) total += count;
    const long double expected = total / 256;
    long double sum = 0;
    for (double count : counts) sum += (count - expected) * (count - expected) / expected;
    return sum;
}

// Counts of `bytes` bytes whose statistic is near `target`: an even spread
// moved by a fixed zero-sum pattern, scaled, rounded to whole counts (the
// last one takes what is left).
std::vector<double> countsNear(double bytes, double target) {
    std::vector<double> pattern(256);
    double squares = 0;
    for (int v = 0; v < 256; ++v) {
        pattern[v] = std::sin(v * 2.399963) + ((v * 37) % 11 - 5) / 7.0;
    }
    double mean = 0;
    for (double z : pattern) mean += z / 256;
    for (double& z : pattern) squares += (z - mean) * (z - mean);
    const double expected = bytes / 256;
    const double scale = std::sqrt(target * expected / squares);
    std::vector<double> counts(256);
    double used = 0;
    for (int v = 0; v < 255; ++v) {
        counts[v] = std::max(0.0, std::round(expected + scale * (pattern[v] - mean)));
        used += counts[v];
    }
    counts[255] = std::max(0.0, bytes - used);
    return counts;
}

TEST(ChiSquareTail, AgreesWithAnIndependentComputationOnSizesAndCounts) {
    const double sizes[] = {1280, 4096, 65536, 1 << 20, 1 << 30, 1e12};
    // Statistics from far too even to far too uneven: p from 1 to 0.
    const double statistics[] = {0, 120, 180, 200, 230, 255, 270, 300, 330, 400, 600, 5000};
    for (double size : sizes) {
        for (double statistic : statistics) {
            const std::vector<double> counts = countsNear(size, statistic);
            double length = 0;
            for (double count : counts) length += count;
            SCOPED_TRACE(testing::Message() << "size " << length << ", statistic " << statistic);
            const Measurement measurement = measureCounts(counts.data(), length, true);
            const long double expected = independentUpperGamma(127.5L, pearson(counts) / 2);
            EXPECT_NEAR(static_cast<double>(expected), measurement.p, 1e-9);
        }
    }
    // Every count in one byte value, and the whole even spread.
    std::vector<double> single(256, 0.0);
    single[65] = 5000;
    EXPECT_EQ(0.0, measureCounts(single.data(), 5000, true).p);
    std::vector<double> even(256, 40.0);
    EXPECT_EQ(1.0, measureCounts(even.data(), 10240, true).p);
}

TEST(ChiSquareTail, KnownPoints) {
    // The median of chi-square with 255 degrees of freedom lies just below 255;
    // the 0.1 % points bound the "random" verdict.
    EXPECT_NEAR(0.5, chiSquareUpperTail(254.33), 1e-3);
    EXPECT_NEAR(0.001, chiSquareUpperTail(330.52), 1e-4);
    EXPECT_NEAR(0.999, chiSquareUpperTail(190.87), 1e-4);
    EXPECT_EQ(1.0, chiSquareUpperTail(0.0));
    EXPECT_EQ(0.0, chiSquareUpperTail(1e9));
}

long double independentEntropy(const std::vector<double>& counts) {
    long double total = 0;
    for (double count : counts) total += count;
    long double entropy = 0;
    for (double count : counts) {
        if (count > 0) entropy -= count / total * std::log2(count / total);
    }
    return entropy;
}

TEST(Entropy, BitsPerByteOfTheCounts) {
    struct Case {
        const char* name;
        std::vector<double> counts;
        double expected;
    };
    std::vector<double> one(256, 0.0), two(256, 0.0), even(256, 3.0), evenLarge(256, 1e6);
    one[7] = 10;
    two[1] = two[200] = 5000;
    const Case cases[] = {
        {"one value", one, 0.0},
        {"two values, equal", two, 1.0},
        {"every value, equal", even, 8.0},
        {"every value, equal, large counts", evenLarge, 8.0},
        {"nothing", std::vector<double>(256, 0.0), 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(c.expected, entropyOfCounts(c.counts.data()), 1e-12);
    }
    // Small counts from the table and large ones computed, side by side.
    for (double size : {3000.0, 1e6, 1e10}) {
        const std::vector<double> counts = countsNear(size, 50000);
        SCOPED_TRACE(size);
        EXPECT_NEAR(static_cast<double>(independentEntropy(counts)),
                    entropyOfCounts(counts.data()), 1e-12);
    }
}

TEST(Verdict, FollowsPAndNeedsEnoughBytes) {
    struct Case {
        const char* name;
        MeasureStatus status;
        std::uint64_t size;
        double p;
        Verdict expected;
    };
    const Case cases[] = {
        {"too short", MeasureStatus::OK, 1279, 0.5, Verdict::NONE},
        {"just long enough", MeasureStatus::OK, 1280, 0.5, Verdict::RANDOM},
        {"structured", MeasureStatus::OK, 5000, 0.0009, Verdict::STRUCTURED},
        {"at 0.001", MeasureStatus::OK, 5000, 0.001, Verdict::RANDOM},
        {"at 0.999", MeasureStatus::OK, 5000, 0.999, Verdict::RANDOM},
        {"uniform", MeasureStatus::OK, 5000, 0.9991, Verdict::UNIFORM},
        {"empty", MeasureStatus::EMPTY, 0, 0.0, Verdict::NONE},
        {"error", MeasureStatus::ERROR, 0, 0.0, Verdict::NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Measurement measurement;
        measurement.status = c.status;
        measurement.size = c.size;
        measurement.p = c.p;
        EXPECT_EQ(c.expected, verdictOf(measurement));
    }
}

}  // namespace
