// Σ a_i b_i c_i with the same four fixed partial sums as linalg::dot, so the
// order of the additions (and the bits) is the same on every run and thread.
#pragma once

#include <cstddef>

namespace quorvane::fit_detail {

inline double dot3(const double* a, const double* b, const double* c, std::size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i] * c[i];
        s1 += a[i + 1] * b[i + 1] * c[i + 1];
        s2 += a[i + 2] * b[i + 2] * c[i + 2];
        s3 += a[i + 3] * b[i + 3] * c[i + 3];
    }
    for (; i < n; ++i) s0 += a[i] * b[i] * c[i];
    return (s0 + s1) + (s2 + s3);
}

}  // namespace quorvane::fit_detail
