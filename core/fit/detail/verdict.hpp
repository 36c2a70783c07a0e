// The verdict on a finished fit: its status and message, the tests of a
// degenerate optimum, the no-decay judgement's message and the warning of a
// rate on a bound. The single fit and the batch's shared-start search judge
// their optimum by the same rules and say so in the same words: one place
// writes both.
#pragma once

#include <cstddef>
#include <string>

#include "core/fit/detail/model.hpp"
#include "core/fit/fit.hpp"

namespace quorvane::fit_detail {

// What the verdict rests on, in the order it is judged: an information matrix
// that does not invert outranks a degenerate optimum (whose tests read the
// errors that inverse gives), which outranks how the search stopped.
struct FitEvidence {
    bool information_inverted = true;
    bool degenerate = false;
    std::string degeneracy;  // why the optimum is degenerate (read only when it is)
    bool converged = false;  // the search met its optimality conditions
};

struct FitVerdict {
    FitStatus status = FitStatus::converged;
    std::string message;
};

FitVerdict judge_fit(const FitEvidence& e);

// The tests of a degenerate optimum: two terms of a kind whose rates merged
// (oscillations of the same frequency only), a rate not determined by the
// samples, an amplitude at the first sample indistinguishable from zero.
// theta holds the terms' parameters as s lays them out ([ln λ] or [ln λ, ω]
// each); r the external parameters and their errors at that optimum. True,
// and why in the caller's words, when any test fails.
bool degenerate_optimum(const Structure& s, const double* theta, const FitResult& r, const FitOptions& o,
                        std::string& why);

// The message of a given K that scores no better than no decay (score and
// none_score as the caller reports them, by the criterion named).
std::string no_decay_message(std::size_t K, double score, double none_score, FitCriterion criterion);

// A rate on the fit's range [r.rate_low, r.rate_high], to a relative 1e-9:
// the samples did not place it, the bound did.
bool at_rate_range_end(const FitResult& r, double rate);
// The same on a range [low, high] (a joint fit's shared rates).
bool at_rate_range_end(double low, double high, double rate);
// The warning of a rate on a bound, in r.warnings.
void warn_rate_at_bound(FitResult& r, double rate);

}  // namespace quorvane::fit_detail
