// profile_intervals at the core's interface: the guard that redoes a side
// from fits from scratch when the warm path missed a lower branch, the cost
// of a profile without free rates, and the requests it refuses. (The
// intervals' values are checked against independent profiles in Python.)
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/fit/fit.hpp"
#include "core/fit/profile.hpp"
#include "core/tests/support.hpp"

namespace {

using quorvane::fit_decay;
using quorvane::FitOptions;
using quorvane::FitResult;
using quorvane::ProfileParameter;
using quorvane::ProfileProblem;
using quorvane::ProfileRequest;
using quorvane::ScratchFit;
using quorvane::testing::exp_sum;
using quorvane::testing::linspace;

// A noisy two-exponential decay fitted with K components, as a profile problem.
ProfileProblem problem_of(int K) {
    ProfileProblem p;
    p.t = linspace(0.0, 8.0, 80);
    p.y = exp_sum(p.t, {1.5, 1.0}, {0.5, 2.5});
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0.0, 0.02);
    for (double& v : p.y) v += noise(gen) + 0.1;
    p.options.n_components = K;
    p.options.offset = true;
    const FitResult r = fit_decay(p.t, p.y, {}, p.options);
    p.rates = r.rates;
    p.amplitudes = r.amplitudes;
    p.amplitudes_first = r.amplitudes_first;
    p.offset = r.offset;
    p.objective = r.chi2;
    p.cutoff = r.chi2 * (1.0 + 4.0 / r.dof);
    return p;
}

ScratchFit honest(const ProfileProblem& p) {
    return [&p](const FitOptions& o) { return fit_decay(p.t, p.y, {}, o); };
}

TEST(Profile, GuardRedoesASideFromScratchWhenAFitFromScratchEndsLower) {
    const ProfileProblem p = problem_of(2);
    const double gap = p.cutoff - p.objective;
    const double lam = p.rates[0];
    // A fit from scratch that finds a branch lower by half the gap above the
    // estimate, which the warm path (the honest optimum) cannot reach.
    const ScratchFit lower = [&p, gap, lam](const FitOptions& o) {
        FitResult r = fit_decay(p.t, p.y, {}, o);
        if (o.fixed_rates.back() > lam) r.chi2 -= 0.5 * gap;
        return r;
    };
    const std::vector<ProfileRequest> rq{{ProfileParameter::rate, 0, 0.0}};
    const auto plain = quorvane::profile_intervals(p, rq, honest(p)).intervals[0];
    const auto guarded = quorvane::profile_intervals(p, rq, lower).intervals[0];
    EXPECT_FALSE(plain.rescued);
    EXPECT_TRUE(guarded.rescued);
    EXPECT_EQ(guarded.lower, plain.lower);  // the side below the estimate is untouched
    EXPECT_GT(guarded.upper, plain.upper);
    // The upper end is the crossing of the lower branch, as fits from scratch see it.
    FitOptions o = p.options;
    o.fixed_rates = {guarded.upper};
    EXPECT_NEAR(lower(o).chi2, p.cutoff, 1e-6 * gap);
    // And the plain end is the crossing of the honest profile.
    o.fixed_rates = {plain.upper};
    EXPECT_NEAR(honest(p)(o).chi2, p.cutoff, 1e-6 * gap);
}

TEST(Profile, NoFreeRateLeftNeedsNoFitFromScratch) {
    // One component held leaves a linear problem with one optimum: no guard.
    const ProfileProblem p = problem_of(1);
    const auto iv = quorvane::profile_intervals(p, {{ProfileParameter::rate, 0, 0.0}}, honest(p)).intervals[0];
    EXPECT_EQ(iv.scratch_fits, 0);
    EXPECT_GT(iv.points, 0);
    EXPECT_LT(iv.lower, p.rates[0]);
    EXPECT_GT(iv.upper, p.rates[0]);
}

TEST(Profile, RefusesRequestsItCannotAnswer) {
    ProfileProblem p = problem_of(2);
    const ScratchFit s = honest(p);
    EXPECT_THROW(quorvane::profile_intervals(p, {{ProfileParameter::rate, 2, 0.0}}, s), std::invalid_argument);
    EXPECT_THROW(quorvane::profile_intervals(p, {{ProfileParameter::amplitude, -1, 0.0}}, s), std::invalid_argument);
    p.scratch_only = true;
    EXPECT_THROW(quorvane::profile_intervals(p, {{ProfileParameter::offset, 0, 0.0}}, s), std::invalid_argument);
    p.scratch_only = false;
    p.options.offset = false;
    EXPECT_THROW(quorvane::profile_intervals(p, {{ProfileParameter::offset, 0, 0.0}}, s), std::invalid_argument);
}

}  // namespace
