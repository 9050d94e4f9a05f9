#include "density/verdict.h"

#include <cmath>

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/gamma.hpp>

namespace {

constexpr double DEGREES_OF_FREEDOM = 255.0;

// No exception and no errno: a tail too small for a double is 0, as it is.
using QuietPolicy = boost::math::policies::policy<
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

double entropyOfCounts(const double counts[256]) {
    double total = 0.0;
    for (int value = 0; value < 256; ++value) total += counts[value];
    if (total == 0.0) return 0.0;
    double entropy = 0.0;
    for (int value = 0; value < 256; ++value) {
        if (counts[value] == 0.0) continue;
        const double share = counts[value] / total;
        entropy -= share * std::log2(share);
    }
    return entropy;
}
