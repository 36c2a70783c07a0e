#include "core/linalg/qr.hpp"

#include <cmath>

namespace quorvane::linalg {

namespace {

double column_norm(const double* v, std::size_t len) {
    // Plain sum of squares first (the common case, and the fast one); only if it
    // overflowed or underflowed, the scaled form that is safe for any finite column.
    double plain = 0.0;
    for (std::size_t i = 0; i < len; ++i) plain += v[i] * v[i];
    if (plain > 1e-290 && plain < 1e290) return std::sqrt(plain);
    if (plain == 0.0) return 0.0;
    if (!(plain == plain)) return plain;  // NaN propagates to the caller's rank test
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

    // Remaining column norms are downdated after each step (‖a_j‖² − r_kj²) and
    // recomputed exactly when cancellation has eaten most of their digits.
    double exact[64];
    const bool track = m <= 64;
    for (std::size_t j = 0; j < m && track; ++j) exact[j] = work[j];
    int rank = 0;
    for (std::size_t k = 0; k < m && k < n; ++k) {
        std::size_t best = k;
        double best_norm = -1.0;
        for (std::size_t j = k; j < m; ++j) {
            if (!track) work[j] = column_norm(a + j * n + k, n - k);
            const double nj = work[j];
            if (nj > best_norm) {
                best_norm = nj;
                best = j;
            }
        }
        if (track && best != k) {
            const double e = exact[k];
            exact[k] = exact[best];
            exact[best] = e;
        }
        if (best != k) {
            const double w = work[k];
            work[k] = work[best];
            work[best] = w;
        }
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
        // Householder reflector H = I − τ v vᵀ mapping a(k:n, k) onto −sign(a_kk)‖·‖ e_1,
        // with the pivot column's norm computed exactly (the downdated one only ranks).
        double* col = a + k * n;
        best_norm = column_norm(col + k, n - k);
        if (!(best_norm > floor)) break;  // the rest is numerically dependent (or NaN)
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
            if (track) {
                const double ratio = cj[k] / (work[j] > 0.0 ? work[j] : 1.0);
                double left = 1.0 - ratio * ratio;
                left = left > 0.0 ? left : 0.0;
                const double rel = work[j] / (exact[j] > 0.0 ? exact[j] : 1.0);
                if (left * rel * rel <= 1e-4) {
                    work[j] = column_norm(cj + k + 1, n - k - 1);
                    exact[j] = work[j];
                } else {
                    work[j] *= std::sqrt(left);
                }
            }
        }
        ++rank;
    }
    return rank;
}

namespace {

// b ← (I − τ_k v vᵀ) b for the k-th stored reflector, v = (1, a[k+1..n) of column k).
inline void apply_reflector(const double* a, std::size_t n, std::size_t k, const double* tau, double* b) {
    const double* v = a + k * n;
    double s = b[k];
    for (std::size_t i = k + 1; i < n; ++i) s += v[i] * b[i];
    s *= tau[k];
    b[k] -= s;
    for (std::size_t i = k + 1; i < n; ++i) b[i] -= s * v[i];
}

}  // namespace

void qr_apply_qt(const double* a, std::size_t n, int rank, const double* tau, double* b) {
    for (int kk = 0; kk < rank; ++kk) {
        apply_reflector(a, n, static_cast<std::size_t>(kk), tau, b);
    }
}

void qr_apply_q(const double* a, std::size_t n, int rank, const double* tau, double* b) {
    for (int kk = rank - 1; kk >= 0; --kk) {
        apply_reflector(a, n, static_cast<std::size_t>(kk), tau, b);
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
