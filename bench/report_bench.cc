// The serial tail of a run on its own: sorting a large result list and
// writing its report, to the standard output and to an -o file. The list is
// built like a walk of bench/fixtures/tree1m (paths DIR/aXX/bYY/fZZZ.dat in
// walk order, densities spread like measured ones, some of them equal, a few
// empty and unreadable files), so that the sort and the lines cost what they
// cost on a real million-file run.
//
// Usage: report_bench [FILES] [ROUNDS] [OUTPUT-FILE]   > /dev/null
// REPORT_BENCH_WORKERS=N sorts and makes the lines and the JSON records on up
// to N threads (default: one per processor, as a run without -j).
// The timings go to the standard error; the report to the standard output
// (redirect it) and to OUTPUT-FILE (default report_bench.out, removed after).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "report/shown_as.h"
#include "host/console.h"
#include "host/files.h"
#include "host/processors.h"
#include "report/report.h"
#include "report/results.h"

namespace {

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void fill(ResultList& list, long files) {
    std::mt19937_64 generator(13);
    std::uniform_real_distribution<double> spread(0.0, 2.0);
    char path[64];
    for (long i = 0; i < files; ++i) {
        const long leaf = i / 100;
        std::snprintf(path, sizeof path, "bench/fixtures/tree1m/a%02ld/b%02ld/f%03ld.dat",
                      leaf / 100, leaf % 100, i % 100);
        const unsigned kind = generator() % 100;
        double density = spread(generator);
        if (kind < 1) density = EMPTY_STAND_IN;
        else if (kind < 2) density = ERROR_STAND_IN;
        else if (kind < 12) density = 0.5;  // many equal densities: stability matters
        Measurement measurement = shownAs(density);
        if (measurement.status == MeasureStatus::OK) {
            // Every number of a record, as a measurement for the records has them.
            measurement.size = 200 + generator() % 1000000;
            measurement.chi = measurement.abs * 1.37;
            measurement.entropy = 8.0 - measurement.abs;
            measurement.p = measurement.abs / 2.0;
        }
        appendResult(list, path, measurement);
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const long files = argc > 1 ? std::atol(argv[1]) : 1000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string outputFile = argc > 3 ? argv[3] : "report_bench.out";
    openConsole(nullptr);
    const char* workersText = std::getenv("REPORT_BENCH_WORKERS");
    const int workers = workersText ? std::atoi(workersText) : 0;
    std::vector<double> sortTimes, consoleTimes, fileTimes, recordTimes;
    for (int round = 0; round < rounds; ++round) {
        ResultList list;
        // As a run does: the keys are made while the results come in.
        keepSortKeys(list, DensityMode::ABS);
        fill(list, files);
        auto start = std::chrono::steady_clock::now();
        const int threads = workers > 0 ? workers : availableProcessors();
        sortByDensity(list, DensityMode::ABS, threads);
        sortTimes.push_back(seconds(start));

        Settings settings;
        Problems problems;
        settings.dataOnly = true;
        settings.showAll = true;
        start = std::chrono::steady_clock::now();
        writeReport(list, settings, problems, threads);
        consoleTimes.push_back(seconds(start));

        settings.outputFile = outputFile;
        start = std::chrono::steady_clock::now();
        writeReport(list, settings, problems, threads);
        fileTimes.push_back(seconds(start));

        settings.outputFile.clear();
        settings.form = ReportForm::JSON;
        start = std::chrono::steady_clock::now();
        writeReport(list, settings, problems, threads);
        recordTimes.push_back(seconds(start));
    }
    std::remove(outputFile.c_str());
    std::fprintf(stderr,
                 "%ld entries, median of %d: sort %.1f ms, report to the standard output "
                 "%.1f ms, report to a file %.1f ms, JSON records to the standard output "
                 "%.1f ms\n",
                 files, rounds, median(sortTimes) * 1e3, median(consoleTimes) * 1e3,
                 median(fileTimes) * 1e3, median(recordTimes) * 1e3);
    closeConsole();
    return 0;
}
