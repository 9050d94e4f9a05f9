/*
 * Counts bytes one by one and sums how far the 256 counts lie from an even spread, giving the
 * tests expected values by the plainest route.
 */
#include "density/reference_histogram.h"

#include <cmath>

void referenceCounts(std::string_view bytes, double counts[256]) {
    for (int value = 0; value < 256; ++value) counts[value] = 0.0;
    // Without the cast, bytes from 0x80 up would index before the array where char is signed.
    for (char byte : bytes) counts[static_cast<unsigned char>(byte)] += 1.0;
}

double referenceDensityOfCounts(const double counts[256], double length, DensityMode mode) {
    const double ideal = length / 256.0;
    double sum = 0.0;
    for (int value = 0; value < 256; ++value) {
        const double difference = counts[value] - ideal;
        const double term = mode == DensityMode::ABS ? std::fabs(difference)
                                                     : difference * difference;
        sum = sum + term;
    }
    // For 4096 equal bytes the ideal is 16, so ABS gives (4080 + 255 * 16) / 4096 = 1.9921875.
    return sum / length;
}

double referenceDensity(std::string_view bytes, double length, DensityMode mode) {
    double counts[256];
    referenceCounts(bytes, counts);
    return referenceDensityOfCounts(counts, length, mode);
}

double referenceDensity(std::string_view bytes, DensityMode mode) {
    return referenceDensity(bytes, static_cast<double>(bytes.size()), mode);
}
