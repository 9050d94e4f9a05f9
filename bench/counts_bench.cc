// The figures of one file from its 256 counts, as a tree of small files
// pays for them once a file: the densities alone (the plain run), the
// densities, the entropy and p, and with classes the bits besides, once in
// passes apart and once in the one pass the measurement makes.
#include <benchmark/benchmark.h>

#include <random>

#include "density/density.h"
#include "density/verdict.h"

namespace {

// The counts of a small file: a few thousand bytes, some values unused.
struct Counts {
    double values[256];
    double length;
};

Counts smallFileCounts() {
    Counts counts{};
    std::mt19937_64 generator(11);
    for (double& count : counts.values) {
        count = generator() % 4 == 0 ? 0.0 : static_cast<double>(generator() % 40);
        counts.length += count;
    }
    return counts;
}

void densitiesAlone(benchmark::State& state) {
    Counts counts = smallFileCounts();
    for (auto _ : state) {
        benchmark::DoNotOptimize(counts.values);
        benchmark::DoNotOptimize(measureCounts(counts.values, counts.length, false));
    }
}

void withVerdict(benchmark::State& state) {
    Counts counts = smallFileCounts();
    for (auto _ : state) {
        benchmark::DoNotOptimize(counts.values);
        benchmark::DoNotOptimize(measureCounts(counts.values, counts.length, true));
    }
}

// What the measurement did before: the entropy's pass and the bits' pass
// after the densities'.
void withBitsInPassesApart(benchmark::State& state) {
    Counts counts = smallFileCounts();
    for (auto _ : state) {
        benchmark::DoNotOptimize(counts.values);
        Measurement measurement = measureCounts(counts.values, counts.length, false);
        measurement.entropy = entropyOfCounts(counts.values);
        measurement.p = chiSquareUpperTail(256.0 * measurement.chi);
        benchmark::DoNotOptimize(measurement);
        benchmark::DoNotOptimize(bitCountsOf(counts.values));
    }
}

void withBitsInOnePass(benchmark::State& state) {
    Counts counts = smallFileCounts();
    for (auto _ : state) {
        benchmark::DoNotOptimize(counts.values);
        BitCounts bits;
        benchmark::DoNotOptimize(measureCountsAndBits(counts.values, counts.length, true, bits));
        benchmark::DoNotOptimize(bits);
    }
}

}  // namespace

BENCHMARK(densitiesAlone);
BENCHMARK(withVerdict);
BENCHMARK(withBitsInPassesApart);
BENCHMARK(withBitsInOnePass);
