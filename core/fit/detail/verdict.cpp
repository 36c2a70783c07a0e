#include "core/fit/detail/verdict.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <sstream>

namespace quorvane::fit_detail {

FitVerdict judge_fit(const FitEvidence& e) {
    FitVerdict v;
    if (!e.information_inverted) {
        v.status = FitStatus::degenerate;
        v.message =
            "the information matrix is singular: the components are not separately determined; fewer components "
            "or narrower rate_bounds may fit as well";
    } else if (e.degenerate) {
        v.status = FitStatus::degenerate;
        v.message = e.degeneracy;
    } else {
        v.status = e.converged ? FitStatus::converged : FitStatus::max_iterations;
        v.message = e.converged ? "converged"
                                : "stopped at the iteration limit before the optimality conditions held: the "
                                  "best point so far is returned";
    }
    return v;
}

std::string no_decay_message(std::size_t K, double score, double none_score, FitCriterion criterion) {
    std::ostringstream m;
    m << "no decay: the fit with " << K << " component(s) scores " << score << ", no better than no decay ("
      << none_score << ") by the " << (criterion == FitCriterion::bic ? "bic" : "aicc")
      << " criterion, so its components are not distinguishable from the noise; more samples, a longer window or "
         "less noise may resolve them (the fit is returned for inspection)";
    return m.str();
}

bool at_rate_range_end(double low, double high, double rate) {
    return rate >= high * (1.0 - 1e-9) || rate <= low * (1.0 + 1e-9);
}

bool at_rate_range_end(const FitResult& r, double rate) {
    return at_rate_range_end(r.rate_low, r.rate_high, rate);
}

void warn_rate_at_bound(FitResult& r, double rate) {
    std::ostringstream w;
    w << "rate " << rate << " is at a bound of [" << r.rate_low << ", " << r.rate_high << "]";
    r.warnings.push_back(w.str());
    ++r.rates_at_bound;
}

bool degenerate_optimum(const Structure& s, const double* theta, const FitResult& r, const FitOptions& o,
                        std::string& why) {
    const double merge = std::log(std::max(o.merge_ratio, 1.0));
    // The first merged pair in term order, as the indices of their log-rates.
    std::size_t merged_i = 0, merged_j = 0;
    auto first_merged = [&] {
        std::size_t par_i = 0;
        for (std::size_t i = 0; i < s.n_terms(); ++i) {
            std::size_t par_j = par_i + (s.oscillating[i] ? 2 : 1);
            for (std::size_t j = i + 1; j < s.n_terms(); ++j) {
                const bool same_kind = s.oscillating[i] == s.oscillating[j];
                // Frequencies are compared only between two oscillations: a pure
                // exponential has no frequency parameter (and the last one's index
                // would run past theta).
                const bool same_freq =
                    same_kind && (!s.oscillating[i] || std::fabs(theta[par_i + 1] - theta[par_j + 1]) <=
                                                           1e-3 * std::max(1.0, std::fabs(theta[par_i + 1])));
                if (same_kind && same_freq && std::fabs(theta[par_i] - theta[par_j]) < merge) {
                    merged_i = par_i;
                    merged_j = par_j;
                    return true;
                }
                par_j += s.oscillating[j] ? 2 : 1;
            }
            par_i += s.oscillating[i] ? 2 : 1;
        }
        return false;
    };
    // A rate whose standard error exceeds it is not determined by the samples
    // (typically one faster than the spacing, fitting the first point alone).
    auto undetermined = [&](std::size_t k) { return !(r.rates_err[k] < r.rates[k]); };
    // Significance over the sampled window: the amplitude at the first sample,
    // not its extrapolation to t = 0, whose error grows with the distance from
    // the data (and so with where the caller put t = 0).
    auto vanishing = [&](std::size_t k) {
        return !(std::fabs(r.amplitudes_first[k]) > o.zero_amplitude_z * r.amplitudes_first_err[k]);
    };
    const bool merged = first_merged();
    bool bad = merged;
    for (std::size_t k = 0; k < r.rates.size(); ++k) bad = bad || undetermined(k);
    for (std::size_t k = 0; k < r.amplitudes_first.size(); ++k) bad = bad || vanishing(k);
    if (!bad) return false;  // the usual case: no message to write (a batch judges every decay)
    std::ostringstream msg;
    if (merged) msg << "rates merged (" << std::exp(theta[merged_i]) << " and " << std::exp(theta[merged_j]) << ")";
    bool said = merged;
    for (std::size_t k = 0; k < r.rates.size(); ++k)
        if (undetermined(k)) {
            if (said) msg << "; ";
            msg << "the rate " << r.rates[k] << " is not determined by the samples (± " << r.rates_err[k] << ")";
            said = true;
        }
    for (std::size_t k = 0; k < r.amplitudes_first.size(); ++k)
        if (vanishing(k)) {
            if (said) msg << "; ";
            msg << "the component with rate " << r.rates[k] << " has an amplitude indistinguishable from zero ("
                << r.amplitudes_first[k] << " ± " << r.amplitudes_first_err[k]
                << " at the first sample, t = " << r.t_first << ")";
            said = true;
        }
    if (o.n_components > 0)
        msg << ": fewer components, or n_components=None to let the criterion choose, may fit as well";
    why = msg.str();
    return true;
}

}  // namespace quorvane::fit_detail
