// Householder QR of a small tall matrix (n × p, column-major, p ≤ a few), for
// the linear sub-problems of the global fit: amplitudes and offset for given
// rates. QR rather than normal equations because the exponential columns of
// close rates are nearly parallel, and squaring their condition number would
// cost half the digits.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace quorvane::detail {

class SmallQR {
public:
    // Factorises a (n × p, column-major, overwritten). False when a column is
    // (numerically) dependent on the previous ones or anything is non-finite.
    bool factor(double* a, std::size_t n, std::size_t p) {
        a_ = a;
        n_ = n;
        p_ = p;
        beta_.assign(p, 0.0);
        diag_.resize(p);
        double largest = 0.0;
        for (std::size_t k = 0; k < p; ++k) {
            double* col = a + k * n;
            double norm2 = 0.0;
            for (std::size_t i = k; i < n; ++i) norm2 += col[i] * col[i];
            const double norm = std::sqrt(norm2);
            if (!std::isfinite(norm)) return false;
            largest = std::fmax(largest, norm);
            if (!(norm > 1e-13 * largest) || norm == 0.0) return false;
            const double alpha = col[k] > 0.0 ? -norm : norm;
            const double v0 = col[k] - alpha;
            // v = (v0, col[k+1..]); beta = 2 / vᵀv
            const double vtv = v0 * v0 + (norm2 - col[k] * col[k]);
            col[k] = v0;
            beta_[k] = vtv > 0.0 ? 2.0 / vtv : 0.0;
            for (std::size_t j = k + 1; j < p; ++j) reflect(col, beta_[k], k, n, a + j * n);
            diag_[k] = alpha;
        }
        return true;
    }

    // b ← Qᵀ b (length n).
    void apply_qt(double* b) const {
        for (std::size_t k = 0; k < p_; ++k) reflect(a_ + k * n_, beta_[k], k, n_, b);
    }

    // b ← Q b (length n): back from the rotated frame.
    void apply_q(double* b) const {
        for (std::size_t k = p_; k-- > 0;) reflect(a_ + k * n_, beta_[k], k, n_, b);
    }

    // x ← R⁻¹ x (first p entries).
    void solve_r(double* x) const {
        for (std::size_t k = p_; k-- > 0;) {
            double s = x[k];
            for (std::size_t j = k + 1; j < p_; ++j) s -= r(k, j) * x[j];
            x[k] = s / diag_[k];
        }
    }

    // x ← R⁻ᵀ x (first p entries).
    void solve_rt(double* x) const {
        for (std::size_t k = 0; k < p_; ++k) {
            double s = x[k];
            for (std::size_t j = 0; j < k; ++j) s -= r(j, k) * x[j];
            x[k] = s / diag_[k];
        }
    }

    // (RᵀR)⁻¹ = R⁻¹R⁻ᵀ, p × p row-major.
    std::vector<double> inverse_gram() const {
        std::vector<double> out(p_ * p_, 0.0), e(p_);
        for (std::size_t c = 0; c < p_; ++c) {
            for (std::size_t k = 0; k < p_; ++k) e[k] = k == c ? 1.0 : 0.0;
            solve_rt(e.data());
            solve_r(e.data());
            for (std::size_t k = 0; k < p_; ++k) out[k * p_ + c] = e[k];
        }
        return out;
    }

private:
    double r(std::size_t i, std::size_t j) const { return i == j ? diag_[i] : a_[j * n_ + i]; }

    // b ← (I − β v vᵀ) b on rows k..n, v the k-th reflector (column k from row k).
    static void reflect(const double* v, double beta, std::size_t k, std::size_t n, double* b) {
        double s = 0.0;
        for (std::size_t i = k; i < n; ++i) s += v[i] * b[i];
        s *= beta;
        for (std::size_t i = k; i < n; ++i) b[i] -= s * v[i];
    }

    double* a_ = nullptr;
    std::size_t n_ = 0, p_ = 0;
    std::vector<double> beta_, diag_;
};

}  // namespace quorvane::detail
