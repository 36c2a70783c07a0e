// Per-decay fits of an image from one start that all its decays share.
//
// The decays of an image mostly share their lifetimes, and the fit of their
// sum (thousands of times the counts of any one decay) places those rates
// well. Each decay then needs only the last steps from there: a
// maximum-likelihood Levenberg–Marquardt search over its own rates,
// amplitudes and offset, started at the shared rates with the amplitudes of
// the weighted linear fit at them. No rate-grid scan, no Prony estimate, no
// race of starts and no ladder over smaller K: a handful of iterations per
// decay instead of tens. The verdicts are the fitting engine's for a given K
// (converged, iteration cap, degenerate, no decay, failed), by the same rules.
//
// The route covers Poisson counts with a given number of free pure
// exponentials (no fixed rates, per-component boxes, non-negativity or
// oscillations), on plain exponentials or a response's basis. Each decay's
// result depends on its own counts and the shared start only, so it is the
// same bits whatever the number of workers.
#pragma once

#include <cstddef>
#include <vector>

#include "core/batch/fit_many.hpp"
#include "core/fit/basis.hpp"
#include "core/fit/fit.hpp"

namespace quorvane {

// Where each decay of a batch starts its search.
enum class BatchStart {
    per_decay,  // the fitting engine's own starts for every decay (fit_decay of each)
    global,     // the shared start only: a local search per decay
    automatic,  // the shared start where it applies; a decay whose local search does not end
                // ok, and every decay when the route does not apply, gets the per-decay search
};

// Whether the shared-start route fits these options (see above).
bool shared_start_applies(const FitOptions& options);

// The start every decay shares: the fit of the sum of the decays that pass
// the screening (screen_decay), with the batch's options.
struct SharedStart {
    bool usable = false;                   // the summed fit gave finite rates within the bounds
    std::vector<double> rates;             // ascending, in the caller's units of 1/t
    FitStatus status = FitStatus::failed;  // of the summed decay's fit
    std::size_t decays = 0;                // decays in the sum
    std::vector<DecayStatus> screening;    // of every decay (screen_batch_decay), kept for the fits
};

// The screening and the sum run on `workers` threads (0: one); the result
// does not depend on their number.
SharedStart find_shared_start(const BatchInput& in, unsigned workers = 1);

// What the decays' searches share: the working frame (plain exponentials run
// on τ in [0, 1], as the fitting engine runs them), the rate bounds and the
// start in working units. Built once per batch.
struct WarmPlan {
    const Basis* basis = nullptr;  // the working basis (the frame's, or the caller's)
    std::size_t n = 0;
    const std::vector<std::size_t>* order = nullptr;  // caller index of working sample i (null: the same)
    bool ties = false;                                // some samples share a time (their order is by value)
    double origin = 0.0, scale = 1.0;                 // t = origin + scale·τ
    double t_first = 0.0;
    double log_lo = 0.0, log_hi = 0.0;       // working log-rate bounds
    double rate_low = 0.0, rate_high = 0.0;  // the same in the caller's units
    std::vector<double> start_theta;         // working log-rates of the start
    FitOptions options;
    const std::vector<DecayStatus>* screening = nullptr;  // the decays' screening, when already done
};

// A plan for these options and start; false when the route cannot run (then
// plan is left unusable and the batch falls back to the per-decay search).
bool make_warm_plan(const BatchInput& in, const SharedStart& start, WarmPlan& plan);

// Decay y (the caller's sample order) fitted from the plan's start: a whole
// FitResult, as fit_decay would report it for a given K (scores of K = 0 and
// K; fitted values and residuals in the caller's order, unless curves is
// false: a batch keeps neither).
FitResult fit_from_start(const WarmPlan& plan, const double* y, bool curves = true);

// Screens and fits decay i into row i of out from the plan; returns its status.
DecayStatus fit_warm_into(const BatchInput& in, const WarmPlan& plan, std::size_t i, BatchArrays& out);

}  // namespace quorvane
