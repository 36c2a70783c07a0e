// Inner products with four independent partial sums: under -ffp-contract=off
// and without reassociation the compiler keeps a single sum strictly serial,
// while four fixed lanes pipeline (and pack) and still give the same bits on
// every run and thread, since the order of the additions is fixed.
#pragma once

#include <cstddef>

namespace quorvane::linalg {

inline double dot(const double* a, const double* b, std::size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

}  // namespace quorvane::linalg
