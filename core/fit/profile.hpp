// Profile confidence intervals of a fit: hold one parameter at θ, minimise the
// objective over the others, and find where that minimum crosses the cutoff.
//
// Each point of a profile is one local search started from the optimum of the
// nearest point already computed, never a start scan: along a profile the
// optimum moves continuously, so a warm start converges in a few steps where
// a fit from scratch would race several starts. A rate is held by variable
// projection (the amplitudes and the offset re-solved for the other rates,
// exactly the problem fit_decay solves with that rate fixed); an amplitude or
// the offset is held by a search over every other parameter with that one
// coefficient fixed. The crossing is found by Brent's method on the signed
// root deviance, which is nearly linear in the parameter.
//
// A warm path follows one branch of optima, and another branch may lie lower
// (the labels of free rates can swap; on short or noisy decays a branch can
// end). Each crossing is therefore checked before it is returned. A rate's by
// a fit from scratch (fit_decay with the rate held): when that ends below the
// cutoff, the side is found again from fits from scratch alone. An
// amplitude's or the offset's by searches from the optimum and from the
// crossing's state with its free rates moved to the ends of their range or
// onto a coarse grid: when one ends inside, the walk goes on outward from
// there. Fits through an instrument response or with oscillations allowed
// profile their rates by fits from scratch only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/fit/fit.hpp"

namespace quorvane {

// A fit and its optimum, as profiled.
struct ProfileProblem {
    std::vector<double> t, y, sigma;  // sigma: empty (unknown), one value, or one per sample
    // The options the fit was made with, n_components set to the fitted K,
    // with every free component's rate box (when there are boxes), no start rates.
    FitOptions options;
    // The optimum, per component in ascending order of rate (fixed ones included).
    std::vector<double> rates, amplitudes;  // amplitudes at t = 0
    std::vector<double> amplitudes_first;   // the same at the first sample (min t)
    double offset = 0.0;
    double objective = 0.0;  // the optimum's rss (σ unknown), χ² (σ known) or deviance (counts)
    double cutoff = 0.0;     // the largest objective inside an interval
    // Only fits from scratch may hold a rate (the data went through an
    // instrument response); amplitudes and the offset are then not profiled.
    bool scratch_only = false;
};

enum class ProfileParameter { rate, amplitude, offset };

// One interval to compute: which parameter, and the first step outward (the
// Wald half-width; <= 0 or not finite when there is none).
struct ProfileRequest {
    ProfileParameter parameter = ProfileParameter::rate;
    int component = 0;
    double step = 0.0;
};

struct ProfileInterval {
    double lower = 0.0, upper = 0.0;  // an end never reached is the domain's: 0 for a rate, ±inf otherwise
    int points = 0;                   // profile points by warm local search
    int scratch_fits = 0;             // fits from scratch (the guard at the crossings, and fallbacks)
    bool rescued = false;             // a guard found a lower branch: a side was redone from scratch
};

struct ProfileResult {
    std::vector<ProfileInterval> intervals;  // one per request, in their order
    std::string message;                     // empty, or why an interval could not be computed
};

// The fit from scratch of the problem's data with the given options (the
// caller supplies the basis: plain exponentials or through a response).
using ScratchFit = std::function<FitResult(const FitOptions&)>;

// The profile intervals of the requested parameters. Invalid requests (a
// component out of range, a fixed component's rate, an amplitude of a fit
// that can only be refitted from scratch) throw std::invalid_argument.
ProfileResult profile_intervals(const ProfileProblem& problem, const std::vector<ProfileRequest>& requests,
                                const ScratchFit& scratch);

// The profile itself (the objective minimised with the parameter held) at
// the given values of one parameter, each point warm-started as the interval
// search does it, walking outward from the estimate on each side: what the
// intervals rest on, for tests and for plots of a profile.
std::vector<double> profile_values(const ProfileProblem& problem, const ProfileRequest& request,
                                   const std::vector<double>& at, const ScratchFit& scratch);

}  // namespace quorvane
