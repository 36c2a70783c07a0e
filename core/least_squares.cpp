// Linear least squares for amplitudes at fixed decay rates: normal equations
// of the pure-exponential design matrix, solved by Gauss-Jordan elimination
// with partial pivoting and a fixed 1e-15 pivot threshold.
#include "core/least_squares.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/detail/joint_fit.hpp"

namespace quorvane {

namespace detail {

void gauss_jordan_in_place(std::vector<std::vector<double>>& w, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        // Partial pivoting: the first row of largest magnitude wins.
        std::size_t pivot_row = k;
        double best = std::fabs(w[k][k]);
        for (std::size_t r = k + 1; r < n; ++r) {
            const double mag = std::fabs(w[r][k]);
            if (mag > best) {
                best = mag;
                pivot_row = r;
            }
        }
        // Numerically zero column: leave it alone, its unknown keeps the
        // right-hand entry of its row (identical rates get amplitude 0).
        if (best < 1e-15) continue;
        if (pivot_row != k) std::swap(w[k], w[pivot_row]);

        std::vector<double>& row_k = w[k];
        const double pivot = row_k[k];
        for (std::size_t j = k; j <= n; ++j) row_k[j] = row_k[j] / pivot;

        for (std::size_t r = 0; r < n; ++r) {
            if (r == k) continue;
            std::vector<double>& row_r = w[r];
            const double c = row_r[k];
            for (std::size_t j = k; j <= n; ++j) row_r[j] = std::fma(-c, row_k[j], row_r[j]);
        }
    }
}

double residual_sum_of_squares(const std::vector<double>& phi, const std::vector<double>& a,
                               const std::vector<double>& y, std::size_t n_samples) {
    const std::size_t k_count = a.size();
    double rss = 0.0;
    for (std::size_t n = 0; n < n_samples; ++n) {
        const double* row = phi.data() + n * k_count;
        double model = 0.0;
        for (std::size_t k = 0; k < k_count; ++k) model = std::fma(a[k], row[k], model);
        const double d = model - y[n];
        rss += d * d;
    }
    return rss;
}

VaryingRateFit::VaryingRateFit(const std::vector<double>& t, const std::vector<double>& y)
    : t_(t), y_(y), n_(t.size()) {}

void VaryingRateFit::fix(const std::vector<double>& rates, std::size_t j) {
    k_ = rates.size();
    j_ = j;
    phi_.assign(n_ * k_, 0.0);
    m_fixed_.assign(k_ * k_, 0.0);
    v_fixed_.assign(k_, 0.0);
    row_j_.assign(k_, 0.0);
    a_.assign(k_, 0.0);
    if (w_.size() != k_) w_.assign(k_, std::vector<double>(k_ + 1, 0.0));
    for (std::vector<double>& row : w_) row.resize(k_ + 1);

    for (std::size_t n = 0; n < n_; ++n) {
        double* row = phi_.data() + n * k_;
        for (std::size_t k = 0; k < k_; ++k)
            if (k != j_) row[k] = std::exp((-rates[k]) * t_[n]);
        for (std::size_t k = 0; k < k_; ++k) {
            if (k == j_) continue;
            double* m_row = m_fixed_.data() + k * k_;
            for (std::size_t l = 0; l < k_; ++l)
                if (l != j_) m_row[l] = std::fma(row[k], row[l], m_row[l]);
            v_fixed_[k] = std::fma(row[k], y_[n], v_fixed_[k]);
        }
    }
}

double VaryingRateFit::rss(double rate) {
    // Column j and its normal-equation row; M[j][l] and M[l][j] are the same
    // fused products accumulated in the same order, hence identical.
    for (double& s : row_j_) s = 0.0;
    double v_j = 0.0;
    for (std::size_t n = 0; n < n_; ++n) {
        double* row = phi_.data() + n * k_;
        const double p = std::exp((-rate) * t_[n]);
        row[j_] = p;
        for (std::size_t l = 0; l < k_; ++l) row_j_[l] = std::fma(p, row[l], row_j_[l]);
        v_j = std::fma(p, y_[n], v_j);
    }
    for (std::size_t k = 0; k < k_; ++k) {
        std::vector<double>& w = w_[k];
        if (k == j_) {
            for (std::size_t l = 0; l < k_; ++l) w[l] = row_j_[l];
            w[k_] = v_j;
        } else {
            const double* m_row = m_fixed_.data() + k * k_;
            for (std::size_t l = 0; l < k_; ++l) w[l] = (l == j_) ? row_j_[k] : m_row[l];
            w[k_] = v_fixed_[k];
        }
    }
    gauss_jordan_in_place(w_, k_);
    for (std::size_t k = 0; k < k_; ++k) a_[k] = w_[k][k_];
    return residual_sum_of_squares(phi_, a_, y_, n_);
}

}  // namespace detail

std::vector<double> solve_linear_system(const Matrix& a, const std::vector<double>& b) {
    const std::size_t n = a.size();
    if (n == 0) return {};
    if (b.size() < n)
        throw std::invalid_argument("quorvane::solve_linear_system: b must have at least as many values as A has rows");
    Matrix w(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i].size() < n)
            throw std::invalid_argument("quorvane::solve_linear_system: every row of A must have at least n entries");
        w[i].assign(a[i].begin(), a[i].begin() + static_cast<std::ptrdiff_t>(n));
        w[i].push_back(b[i]);
    }
    detail::gauss_jordan_in_place(w, n);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = w[i][n];
    return x;
}

std::vector<double> fit_amplitudes(const std::vector<double>& rates, const std::vector<double>& t,
                                   const std::vector<double>& y) {
    const std::size_t k_count = rates.size();
    const std::size_t n_samples = t.size();
    if (y.size() < n_samples)
        throw std::invalid_argument("quorvane::fit_amplitudes: y must have at least as many values as t");
    Matrix m(k_count, std::vector<double>(k_count, 0.0));
    std::vector<double> v(k_count, 0.0);
    std::vector<double> phi(k_count);
    // Normal equations (ΦᵀΦ) a = Φᵀy, the full symmetric matrix accumulated
    // sample by sample with fused multiply-adds.
    for (std::size_t n = 0; n < n_samples; ++n) {
        for (std::size_t k = 0; k < k_count; ++k) phi[k] = std::exp((-rates[k]) * t[n]);
        for (std::size_t k = 0; k < k_count; ++k) {
            for (std::size_t j = 0; j < k_count; ++j) m[k][j] = std::fma(phi[k], phi[j], m[k][j]);
            v[k] = std::fma(phi[k], y[n], v[k]);
        }
    }
    return solve_linear_system(m, v);
}

}  // namespace quorvane
