// The order-selection criterion's score (see FitCriterion), shared by the
// single fit and the batch's shared-start search so that both judge a K, and
// a K against no decay, by the same numbers.
#pragma once

#include <cmath>
#include <limits>

#include "core/fit/fit.hpp"

namespace quorvane::fit_detail {

// The score of a model with p parameters on n samples from its −2 ln L;
// plain_bic drops the small-sample term (for a K that leaves no room for it).
inline double criterion_score(double m2ll, double p, double n, FitCriterion criterion, bool plain_bic) {
    if (plain_bic) return m2ll + p * std::log(n);
    // The small-sample term of AICc, in both criteria (half of it in BIC, whose
    // ln n penalty already exceeds AIC's 2 from n = 8): BIC alone lets a short
    // curve buy a third component with its last few degrees of freedom, while
    // the whole term would make six points pay ~40 for a second component.
    const double denom = n - p - 1.0;
    if (!(denom > 0.0)) return std::numeric_limits<double>::infinity();
    const double correction = 2.0 * p * (p + 1.0) / denom;
    if (criterion == FitCriterion::bic) return m2ll + p * std::log(n) + 0.5 * correction;
    return m2ll + 2.0 * p + correction;
}

}  // namespace quorvane::fit_detail
