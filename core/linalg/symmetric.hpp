// Small symmetric positive (semi)definite systems: the normal equations of a
// Levenberg–Marquardt step and the inverse of a Fisher information matrix.
// Row-major m × m, m small (tens at most); nothing allocates except where noted.
#pragma once

#include <cstddef>

namespace quorvane::linalg {

// In-place Cholesky factor L (lower triangle) of a symmetric positive definite
// matrix; false if a pivot is not positive and finite (the matrix is then garbage).
bool cholesky(double* a, std::size_t m);

// Solve L Lᵀ x = b in place for a factor from cholesky().
void cholesky_solve(const double* l, std::size_t m, double* b);

// Inverse of a symmetric positive definite matrix into inv (m × m). work needs
// m*m doubles. False (inv set to NaN) when the matrix is not positive definite.
bool spd_inverse(const double* a, std::size_t m, double* inv, double* work);

}  // namespace quorvane::linalg
