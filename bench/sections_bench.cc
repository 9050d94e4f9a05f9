// What a file of 1,024 nested sections costs beside a plain file of its size
// (128 KiB of random bytes), measured from a real file as a worker measures
// it: with --profile (the text report, which shows no sections) and with
// --profile --json (the records, which show every section).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "density/density.h"
#include "density/profile.h"
#include "density/testdata/hostile_executables.h"

namespace {

std::string written(const std::string& name, const std::string& bytes) {
    const std::string path = "/tmp/varnock-sections-bench-" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

void measureRepeatedly(benchmark::State& state, const std::string& bytes, bool records) {
    const std::string path = written(std::to_string(state.range(0)) + (records ? "j" : "t"), bytes);
    // As the records measure, or the text report.
    const MeasureOptions options{.threads = 1, .withVerdict = records,
                                 .withSections = records, .withTails = records};
    std::vector<unsigned char> readBuffer(READ_CHUNK_SIZE);
    for (auto _ : state) {
        FileProfile profile;
        benchmark::DoNotOptimize(measureFile(fileAtPath(path), options, readBuffer.data(), &profile));
    }
    std::remove(path.c_str());
}

std::string content(int kind) {
    switch (kind) {
    case 0: return hostile::plainFile(1);
    case 1: return hostile::nestedPe(0, 0);
    default: return hostile::nestedPe(2, 16);
    }
}

// range(0): 0 the plain file, 1 the nested sections, 2 those with entries moved.
void BM_Profile_Text(benchmark::State& state) {
    measureRepeatedly(state, content(static_cast<int>(state.range(0))), false);
}
void BM_Profile_Records(benchmark::State& state) {
    measureRepeatedly(state, content(static_cast<int>(state.range(0))), true);
}

BENCHMARK(BM_Profile_Text)->Arg(0)->Arg(1)->Arg(2)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Profile_Records)->Arg(0)->Arg(1)->Arg(2)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
