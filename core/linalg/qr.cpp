#include "core/linalg/qr.hpp"

#include <cmath>

namespace quorvane::linalg {

namespace {

double column_norm(const double* v, std::size_t len) {
    // Scaled sum of squares: no overflow or underflow for any finite column.
    double scale = 0.0, ssq = 1.0;
    for (std::size_t i = 0; i < len; ++i) {
        const double x = std::fabs(v[i]);
        if (x == 0.0) continue;
        if (scale < x) {
            ssq = 1.0 + ssq * (scale / x) * (scale / x);
            scale = x;
        } else {
            ssq += (x / scale) * (x / scale);
        }
    }
    return scale * std::sqrt(ssq);
}

}  // namespace

int qr_factor(double* a, std::size_t n, std::size_t m, double* tau, int* perm, double* work, double rtol) {
    for (std::size_t j = 0; j < m; ++j) {
        perm[j] = static_cast<int>(j);
        work[j] = column_norm(a + j * n, n);
        tau[j] = 0.0;
    }
    double largest = 0.0;
    for (std::size_t j = 0; j < m; ++j)
        if (work[j] > largest) largest = work[j];
    if (!(largest > 0.0) || !std::isfinite(largest)) return 0;
    const double floor = rtol * largest;

    int rank = 0;
    for (std::size_t k = 0; k < m && k < n; ++k) {
        // Pivot: the column with the largest remaining norm (recomputed exactly;
        // m is small, so the downdating formulas and their cancellation are not worth it).
        std::size_t best = k;
        double best_norm = -1.0;
        for (std::size_t j = k; j < m; ++j) {
            const double nj = column_norm(a + j * n + k, n - k);
            work[j] = nj;
            if (nj > best_norm) {
                best_norm = nj;
                best = j;
            }
        }
        if (!(best_norm > floor)) break;  // the rest is numerically dependent (or NaN)
        if (best != k) {
            double* ck = a + k * n;
            double* cb = a + best * n;
            for (std::size_t i = 0; i < n; ++i) {
                const double tmp = ck[i];
                ck[i] = cb[i];
                cb[i] = tmp;
            }
            const int p = perm[k];
            perm[k] = perm[best];
            perm[best] = p;
        }
        // Householder reflector H = I − τ v vᵀ mapping a(k:n, k) onto −sign(a_kk)‖·‖ e_1.
        double* col = a + k * n;
        const double alpha = col[k];
        const double beta = alpha >= 0.0 ? -best_norm : best_norm;
        const double v0 = alpha - beta;
        tau[k] = (beta - alpha) / beta;
        for (std::size_t i = k + 1; i < n; ++i) col[i] /= v0;
        col[k] = beta;
        for (std::size_t j = k + 1; j < m; ++j) {
            double* cj = a + j * n;
            double s = cj[k];
            for (std::size_t i = k + 1; i < n; ++i) s += col[i] * cj[i];
            s *= tau[k];
            cj[k] -= s;
            for (std::size_t i = k + 1; i < n; ++i) cj[i] -= s * col[i];
        }
        ++rank;
    }
    return rank;
}

void qr_apply_qt(const double* a, std::size_t n, int rank, const double* tau, double* b) {
    for (int kk = 0; kk < rank; ++kk) {
        const std::size_t k = static_cast<std::size_t>(kk);
        const double* v = a + k * n;
        double s = b[k];
        for (std::size_t i = k + 1; i < n; ++i) s += v[i] * b[i];
        s *= tau[k];
        b[k] -= s;
        for (std::size_t i = k + 1; i < n; ++i) b[i] -= s * v[i];
    }
}

void qr_apply_q(const double* a, std::size_t n, int rank, const double* tau, double* b) {
    for (int kk = rank - 1; kk >= 0; --kk) {
        const std::size_t k = static_cast<std::size_t>(kk);
        const double* v = a + k * n;
        double s = b[k];
        for (std::size_t i = k + 1; i < n; ++i) s += v[i] * b[i];
        s *= tau[k];
        b[k] -= s;
        for (std::size_t i = k + 1; i < n; ++i) b[i] -= s * v[i];
    }
}

void qr_solve(const double* a, std::size_t n, std::size_t m, int rank, const int* perm, const double* qtb, double* x) {
    // Back substitution into x in pivoted order, then scatter; x is used as scratch
    // only through the pivoted positions, so solve into a local order first.
    for (std::size_t j = 0; j < m; ++j) x[j] = 0.0;
    // z (pivoted) stored temporarily in the tail of qtb's copy: m is small, use the stack.
    double z[64];
    const int r = rank < 64 ? rank : 64;
    for (int i = r - 1; i >= 0; --i) {
        const std::size_t ii = static_cast<std::size_t>(i);
        double s = qtb[ii];
        for (int j = i + 1; j < r; ++j) s -= a[static_cast<std::size_t>(j) * n + ii] * z[j];
        z[i] = s / a[ii * n + ii];
    }
    for (int j = 0; j < r; ++j) x[perm[j]] = z[j];
}

}  // namespace quorvane::linalg
