// The status and message of a finished fit, from what its last steps found.
// The single fit and the batch's shared-start search judge their optimum by
// the same rules and say so in the same words: one place writes both.
#pragma once

#include <string>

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

}  // namespace quorvane::fit_detail
