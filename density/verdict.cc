#include "density/verdict.h"

#include <cmath>

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/gamma.hpp>

namespace {

constexpr double DEGREES_OF_FREEDOM = 255.0;
constexpr double STRUCTURED_BELOW = 0.001;
constexpr double UNIFORM_ABOVE = 0.999;

// Errors come back as values (NaN, 0 or 1), never as exceptions.
using QuietPolicy = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::ignore_error>,
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::underflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::evaluation_error<boost::math::policies::ignore_error>,
    boost::math::policies::promote_double<false>>;

}  // namespace

double randomTailProbability(double chi) {
    if (std::isnan(chi)) return chi;
    const double statistic = 256.0 * chi;
    if (statistic <= 0.0) return 1.0;
    if (std::isinf(statistic)) return 0.0;
    return boost::math::gamma_q(DEGREES_OF_FREEDOM / 2.0, statistic / 2.0, QuietPolicy());
}

Verdict verdictOf(double p, std::uint64_t length) {
    if (length < VERDICT_FROM_LENGTH || std::isnan(p)) return Verdict::NONE;
    if (p < STRUCTURED_BELOW) return Verdict::STRUCTURED;
    if (p > UNIFORM_ABOVE) return Verdict::UNIFORM;
    return Verdict::RANDOM;
}

std::string_view verdictName(Verdict verdict) {
    switch (verdict) {
    case Verdict::RANDOM: return "random";
    case Verdict::UNIFORM: return "uniform";
    case Verdict::STRUCTURED: return "structured";
    case Verdict::NONE: break;
    }
    return {};
}
