// The size-free reading of a file's counts: how likely uniformly random bytes
// are to spread as unevenly, and how much information a byte carries.
#pragma once

// The probability that a chi-square variable with 255 degrees of freedom is
// at least `statistic` (the upper tail, Q(255/2, statistic/2)); 1 for a
// statistic of 0 or below. For the counts of n bytes, the statistic is
// Pearson's: the sum over the 256 byte values of (count - n/256)^2 / (n/256),
// which is 256 x the CHI density.
double chiSquareUpperTail(double statistic);

// The Shannon entropy of the byte values with these counts, in bits per byte
// (0 to 8); 0 when every count is 0.
double entropyOfCounts(const double counts[256]);
