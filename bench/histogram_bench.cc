// Throughput of the byte histogram on the kinds of content that decide its
// speed: random bytes (every table busy), text (a few hot values) and zero
// bytes (one value throughout: the run check). The plain per-byte double loop
// runs beside it for scale.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "density/density.h"
#include "density/histogram.h"

namespace {

constexpr std::size_t CONTENT_BYTES = 1 << 20;

std::vector<unsigned char> randomContent() {
    std::mt19937_64 generator(1);
    std::vector<unsigned char> bytes(CONTENT_BYTES);
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(generator());
    return bytes;
}

std::vector<unsigned char> textContent() {
    static const char* const words[] = {"static", "const", "int", "value", "=", "0;", "\n",
                                        "the", "return", "if", "(", ")", "{", "}", "struct"};
    std::mt19937 generator(2);
    std::vector<unsigned char> bytes;
    while (bytes.size() < CONTENT_BYTES) {
        for (const char* c = words[generator() % std::size(words)]; *c; ++c) bytes.push_back(*c);
        bytes.push_back(' ');
    }
    bytes.resize(CONTENT_BYTES);
    return bytes;
}

std::vector<unsigned char> zeroContent() { return std::vector<unsigned char>(CONTENT_BYTES, 0); }

// One file's worth: the content in read chunks, then the counts as doubles.
void countLikeAFile(benchmark::State& state, const std::vector<unsigned char>& bytes) {
    double counts[256];
    for (auto _ : state) {
        ByteHistogram histogram;
        clearHistogram(histogram);
        for (std::size_t offset = 0; offset < bytes.size(); offset += READ_CHUNK_SIZE) {
            const std::size_t chunk = std::min(READ_CHUNK_SIZE, bytes.size() - offset);
            countBytes(histogram, bytes.data() + offset, chunk);
        }
        histogramCounts(histogram, counts);
        benchmark::DoNotOptimize(counts);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void countOneByOne(benchmark::State& state, const std::vector<unsigned char>& bytes) {
    double counts[256];
    for (auto _ : state) {
        for (double& count : counts) count = 0.0;
        for (unsigned char byte : bytes) counts[byte] += 1.0;
        benchmark::DoNotOptimize(counts);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_Histogram_Random(benchmark::State& state) { countLikeAFile(state, randomContent()); }
void BM_Histogram_Text(benchmark::State& state) { countLikeAFile(state, textContent()); }
void BM_Histogram_Zero(benchmark::State& state) { countLikeAFile(state, zeroContent()); }
void BM_PlainDoubleLoop_Random(benchmark::State& state) { countOneByOne(state, randomContent()); }
void BM_PlainDoubleLoop_Text(benchmark::State& state) { countOneByOne(state, textContent()); }
void BM_PlainDoubleLoop_Zero(benchmark::State& state) { countOneByOne(state, zeroContent()); }

BENCHMARK(BM_Histogram_Random);
BENCHMARK(BM_Histogram_Text);
BENCHMARK(BM_Histogram_Zero);
BENCHMARK(BM_PlainDoubleLoop_Random);
BENCHMARK(BM_PlainDoubleLoop_Text);
BENCHMARK(BM_PlainDoubleLoop_Zero);

}  // namespace
