// A slow, obvious way to count and to compute the density, for the tests to
// hold the real code against. Kept in a translation unit of its own, so the
// compiler cannot fold it together with the code under test.
#pragma once

#include <string_view>

#include "settings/settings.h"

// counts[b] += 1.0 for every byte b, one byte after the other.
void referenceCounts(std::string_view bytes, double counts[256]);

// The density from 256 counts of a file of `length` bytes: the 256 terms
// summed in ascending byte order, every step rounded to double.
double referenceDensityOfCounts(const double counts[256], double length, DensityMode mode);

// The density of `bytes` from its own per-byte counts, for a file of
// `length` bytes.
double referenceDensity(std::string_view bytes, double length, DensityMode mode);
// ... for a file of exactly these bytes.
double referenceDensity(std::string_view bytes, DensityMode mode);
