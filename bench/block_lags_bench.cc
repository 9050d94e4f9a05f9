// What the bit lags of the block test cost a profiled read: the spans of
// 8 MiB of random bytes counted in deliveries of READ_CHUNK_SIZE, with the
// lags counted (as the profile does) and without (their blocks left out).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "density/density.h"
#include "density/histogram.h"
#include "density/profile.h"

namespace {

const std::vector<unsigned char>& randomBytes() {
    static const std::vector<unsigned char> bytes = [] {
        std::mt19937_64 generator(7);
        std::vector<unsigned char> made(8 << 20);
        for (unsigned char& byte : made) byte = static_cast<unsigned char>(generator());
        return made;
    }();
    return bytes;
}

// range(0): 1 with the lags, 0 without.
void BM_CountSpans(benchmark::State& state) {
    const std::vector<unsigned char>& bytes = randomBytes();
    const bool withLags = state.range(0) != 0;
    ByteHistogram scratch;
    for (auto _ : state) {
        SpanCounts spans;
        planSpans(spans, bytes.size(), 4096, ExecutableLayout{});
        if (!withLags) spans.blockLags.clear();
        clearHistogram(scratch);
        for (std::size_t at = 0; at < bytes.size(); at += READ_CHUNK_SIZE) {
            const std::size_t count = std::min<std::size_t>(READ_CHUNK_SIZE, bytes.size() - at);
            countSpans(spans, scratch, at, bytes.data() + at, count, 0, bytes.size());
        }
        benchmark::DoNotOptimize(spans.counts.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_CountSpans)->Arg(0)->Arg(1);

}  // namespace
