// The block test on the files of a labelled corpus (tests/corpus/
// make_corpus.py): each file cut into blocks of one size, its first block
// (the header) and a last short one left out, and the share of blocks that
// the test calls not random, by format, beside what the byte chi-square
// alone calls so at the same 1 % rate on random data. Then the share of
// random and ciphertext blocks flagged at every block size, the test's
// stated rate.
//
// Usage: block_detection CORPUS_DIR [BLOCK_SIZE]    (default 4096)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "density/verdict.h"

namespace {

struct Tally {
    std::uint64_t blocks = 0;
    std::uint64_t byChi = 0;   // the byte chi-square alone at 1 %
    std::uint64_t byTest = 0;  // the block test
};

std::vector<unsigned char> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The chi-square alone at 1 % of random blocks: 0.9 % in its upper tail,
// 0.1 % in its lower one.
bool chiAloneFlags(double statistic) {
    const double p = chiSquareUpperTail(statistic);
    return p < 0.009 || p > 0.999;
}

void tallyBlocks(const std::vector<unsigned char>& bytes, std::size_t size, std::size_t first, Tally& tally) {
    for (std::size_t at = first * size; at + size <= bytes.size(); at += size) {
        std::uint64_t counts[256] = {};
        for (std::size_t i = at; i < at + size; ++i) ++counts[bytes[i]];
        const double ideal = static_cast<double>(size) / 256.0;
        double statistic = 0.0;
        for (const std::uint64_t count : counts) {
            const double distance = static_cast<double>(count) - ideal;
            statistic += distance * distance / ideal;
        }
        BitLags lags;
        addCrossByteAgreements(bytes.data() + at, size, lags);
        const RandomReading reading = readRandomness(statistic, bitCountsOf(counts), size, RandomTest::BLOCK,
                                                     bitLagStatistic(counts, lags, size));
        ++tally.blocks;
        tally.byChi += chiAloneFlags(statistic);
        tally.byTest += reading != RandomReading::RANDOM;
    }
}

double share(std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: block_detection CORPUS_DIR [BLOCK_SIZE]\n");
        return 2;
    }
    const std::string corpus = argv[1];
    const std::size_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4096;
    std::ifstream labels(corpus + "/labels.tsv");
    if (!labels) {
        std::fprintf(stderr, "block_detection: no %s/labels.tsv\n", corpus.c_str());
        return 2;
    }
    std::map<std::string, Tally> byFormat;
    std::vector<std::string> noiseFiles;
    for (std::string line; std::getline(labels, line);) {
        std::istringstream fields(line);
        std::string file, kind, format;
        std::getline(fields, file, '\t');
        std::getline(fields, kind, '\t');
        std::getline(fields, format, '\t');
        const std::string path = corpus + "/" + file;
        if (kind == "random" || kind == "ciphertext") {
            noiseFiles.push_back(path);
            tallyBlocks(readWhole(path), size, 1, byFormat[kind]);
        } else if (kind == "compressed" || kind == "encrypted") {
            tallyBlocks(readWhole(path), size, 1, byFormat[format + (kind == "encrypted" ? " (encrypted)" : "")]);
        }
    }
    std::printf("Blocks of %zu bytes, the first of each file left out: the share flagged as not random\n\n", size);
    std::printf("| format | blocks | byte chi-square alone | chi-square, bits and bit lags |\n|---|---:|---:|---:|\n");
    for (const auto& [format, tally] : byFormat) {
        std::printf("| %s | %llu | %.1f %% | %.1f %% |\n", format.c_str(),
                    static_cast<unsigned long long>(tally.blocks), share(tally.byChi, tally.blocks),
                    share(tally.byTest, tally.blocks));
    }
    std::printf("\nRandom and ciphertext blocks flagged, by block size (the stated rate: 1 %%)\n\n");
    std::printf("| block size | blocks | flagged |\n|---:|---:|---:|\n");
    for (std::size_t blockSize = 256; blockSize <= 65536; blockSize *= 4) {
        Tally tally;
        for (const std::string& path : noiseFiles) tallyBlocks(readWhole(path), blockSize, 0, tally);
        std::printf("| %zu | %llu | %.2f %% |\n", blockSize, static_cast<unsigned long long>(tally.blocks),
                    share(tally.byTest, tally.blocks));
    }
    return 0;
}
