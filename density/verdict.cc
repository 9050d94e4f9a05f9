#include "density/verdict.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/gamma.hpp>

namespace {

constexpr double DEGREES_OF_FREEDOM = 255.0;

// No exception and no errno: a tail too small for a double is 0, as it is.
// Worked in double, not long double: as exact here (within 1e-15 of the
// long double result for these degrees of freedom) and three times faster,
// which a tree of small files feels.
using QuietPolicy = boost::math::policies::policy<
    boost::math::policies::promote_double<false>,
    boost::math::policies::domain_error<boost::math::policies::ignore_error>,
    boost::math::policies::pole_error<boost::math::policies::ignore_error>,
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::underflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::evaluation_error<boost::math::policies::ignore_error>>;

}  // namespace

double chiSquareUpperTail(double statistic) {
    if (!(statistic > 0.0)) return 1.0;
    if (std::isinf(statistic)) return 0.0;
    return boost::math::gamma_q(DEGREES_OF_FREEDOM / 2.0, statistic / 2.0, QuietPolicy());
}

// The entropy is log2(n) - (sum of c log2 c) / n over the counts c of n
// bytes. Most files are small, so c log2 c of the small counts comes from a
// table: a logarithm for each of 256 counts would cost more than the file's
// whole measurement.
constexpr int TABLED_COUNTS = 4096;

const double* countTimesLog2Table() {
    static const std::vector<double> table = [] {
        std::vector<double> values(TABLED_COUNTS, 0.0);
        for (int count = 1; count < TABLED_COUNTS; ++count) {
            values[count] = count * std::log2(static_cast<double>(count));
        }
        return values;
    }();
    return table.data();
}

double entropyOfCounts(const double counts[256]) {
    const double* table = countTimesLog2Table();
    double total = 0.0;
    double weighted = 0.0;  // the sum of c log2 c
    for (int value = 0; value < 256; ++value) {
        const double count = counts[value];
        total += count;
        weighted += count < TABLED_COUNTS ? table[static_cast<int>(count)]
                                          : count * std::log2(count);
    }
    if (total == 0.0) return 0.0;
    // Never below 0 by rounding, where one value fills the file.
    return std::max(0.0, std::log2(total) - weighted / total);
}
