#include "core/fit/detail/verdict.hpp"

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

}  // namespace quorvane::fit_detail
