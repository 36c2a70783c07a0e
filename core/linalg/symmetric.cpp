#include "core/linalg/symmetric.hpp"

#include <cmath>
#include <limits>

namespace quorvane::linalg {

bool cholesky(double* a, std::size_t m) {
    for (std::size_t j = 0; j < m; ++j) {
        double d = a[j * m + j];
        for (std::size_t k = 0; k < j; ++k) d -= a[j * m + k] * a[j * m + k];
        if (!(d > 0.0) || !std::isfinite(d)) return false;
        const double ljj = std::sqrt(d);
        a[j * m + j] = ljj;
        for (std::size_t i = j + 1; i < m; ++i) {
            double s = a[i * m + j];
            for (std::size_t k = 0; k < j; ++k) s -= a[i * m + k] * a[j * m + k];
            a[i * m + j] = s / ljj;
        }
    }
    return true;
}

void cholesky_solve(const double* l, std::size_t m, double* b) {
    for (std::size_t i = 0; i < m; ++i) {
        double s = b[i];
        for (std::size_t k = 0; k < i; ++k) s -= l[i * m + k] * b[k];
        b[i] = s / l[i * m + i];
    }
    for (std::size_t ii = m; ii-- > 0;) {
        double s = b[ii];
        for (std::size_t k = ii + 1; k < m; ++k) s -= l[k * m + ii] * b[k];
        b[ii] = s / l[ii * m + ii];
    }
}

bool spd_inverse(const double* a, std::size_t m, double* inv, double* work) {
    for (std::size_t i = 0; i < m * m; ++i) work[i] = a[i];
    if (!cholesky(work, m)) {
        for (std::size_t i = 0; i < m * m; ++i) inv[i] = std::numeric_limits<double>::quiet_NaN();
        return false;
    }
    for (std::size_t j = 0; j < m; ++j) {
        // Column j of the inverse: solve with e_j, written into row j (symmetric).
        double* col = inv + j * m;
        for (std::size_t i = 0; i < m; ++i) col[i] = i == j ? 1.0 : 0.0;
        cholesky_solve(work, m, col);
    }
    // Symmetrise against rounding so that the covariance reported is exactly symmetric.
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = i + 1; j < m; ++j) {
            const double s = 0.5 * (inv[i * m + j] + inv[j * m + i]);
            inv[i * m + j] = s;
            inv[j * m + i] = s;
        }
    return true;
}

}  // namespace quorvane::linalg
