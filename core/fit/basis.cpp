#include "core/fit/basis.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorvane {

void Basis::oscillation(double, double, double*, double*) const {
    throw std::logic_error("Basis::oscillation: this basis has no oscillating terms");
}

void Basis::constant(double* col) const {
    std::fill(col, col + size(), 1.0);
}

ExponentialBasis::ExponentialBasis(const double* t, std::size_t n) : t_(t, t + n), tau_(n) {
    // NaN-safe minimum: comparisons with NaN are false, so a NaN never wins.
    double lo = n ? t[0] : 0.0;
    for (std::size_t i = 1; i < n; ++i)
        if (t[i] < lo) lo = t[i];
    t_ref_ = std::isfinite(lo) ? lo : 0.0;
    for (std::size_t i = 0; i < n; ++i) tau_[i] = t_[i] - t_ref_;
}

void ExponentialBasis::exponential(double rate, double* col, double* dcol) const {
    const std::size_t n = tau_.size();
    for (std::size_t i = 0; i < n; ++i) col[i] = std::exp(-rate * tau_[i]);
    if (dcol)
        for (std::size_t i = 0; i < n; ++i) dcol[i] = -rate * tau_[i] * col[i];
}

void ExponentialBasis::oscillation(double rate, double omega, double* cols, double* dcols) const {
    const std::size_t n = tau_.size();
    double* c = cols;
    double* s = cols + n;
    for (std::size_t i = 0; i < n; ++i) {
        const double e = std::exp(-rate * tau_[i]);
        c[i] = e * std::cos(omega * tau_[i]);
        s[i] = e * std::sin(omega * tau_[i]);
    }
    if (dcols) {
        for (std::size_t i = 0; i < n; ++i) {
            const double lt = -rate * tau_[i];
            dcols[i] = lt * c[i];
            dcols[n + i] = lt * s[i];
            dcols[2 * n + i] = -tau_[i] * s[i];
            dcols[3 * n + i] = tau_[i] * c[i];
        }
    }
}

}  // namespace quorvane
