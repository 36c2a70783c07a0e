// Dense Householder QR with column pivoting for the small, tall least-squares
// problems of the fitting engines (n samples × a handful of columns).
//
// Storage is column-major with leading dimension n. Nothing allocates: the
// caller owns every buffer, so a solver can keep one workspace for a whole fit.
#pragma once

#include <cstddef>

namespace quorvane::linalg {

// Factor A (n × m, column-major, n >= m) in place: A P = Q R. On return the
// upper triangle holds R, the part below the diagonal the Householder vectors
// (with implicit unit leading entries), tau their scalars, perm the column
// order (perm[j] = original index of column j). Columns whose remaining norm
// falls below rtol × the largest column norm are not reduced: the returned
// rank counts the reduced ones. work needs m doubles.
int qr_factor(double* a, std::size_t n, std::size_t m, double* tau, int* perm, double* work, double rtol = 1e-12);

// b := Qᵀ b, using the first `rank` reflectors of a factored A.
void qr_apply_qt(const double* a, std::size_t n, int rank, const double* tau, double* b);

// b := Q b (the inverse of qr_apply_qt).
void qr_apply_q(const double* a, std::size_t n, int rank, const double* tau, double* b);

// Least-squares solution x (m values, original column order) of A x ≈ b for a
// factored A, given qtb = Qᵀ b. Columns beyond the rank get x = 0 (the basic
// solution), which is how a degenerate basis drops out of a fit.
void qr_solve(const double* a, std::size_t n, std::size_t m, int rank, const int* perm, const double* qtb, double* x);

}  // namespace quorvane::linalg
