#include "core/fit/fit.hpp"

namespace quorvane {

const char* to_string(FitStatus s) {
    switch (s) {
        case FitStatus::converged:
            return "converged";
        case FitStatus::max_iterations:
            return "max_iterations";
        case FitStatus::degenerate:
            return "degenerate";
        case FitStatus::failed:
            return "failed";
        case FitStatus::invalid_input:
            return "invalid_input";
    }
    return "unknown";
}

FitResult fit_decay(const Basis&, const double*, const double*, std::size_t, const FitOptions&) {
    FitResult r;
    r.status = FitStatus::failed;
    r.message = "fit_decay: not implemented yet";
    return r;
}

FitResult fit_decay(const double* t, const double* y, const double* sigma, std::size_t n, std::size_t n_sigma,
                    const FitOptions& options) {
    ExponentialBasis basis(t, n);
    return fit_decay(basis, y, sigma, n_sigma, options);
}

FitResult fit_decay(const std::vector<double>& t, const std::vector<double>& y, const std::vector<double>& sigma,
                    const FitOptions& options) {
    return fit_decay(t.data(), y.data(), sigma.data(), t.size(), sigma.size(), options);
}

void default_rate_bounds(const double*, std::size_t, double& low, double& high) {
    low = 0.0;
    high = 0.0;
}

}  // namespace quorvane
