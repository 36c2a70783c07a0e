// Small dense linear algebra for the rate-distribution engine: a row-major
// matrix record, Cholesky factorisation of symmetric positive definite blocks,
// a pivoted (rank-revealing) Cholesky of a positive semidefinite Gram matrix,
// and a one-sided Jacobi SVD. Nothing here knows about exponentials; the
// routines are generic so that they can serve other engines.
#pragma once

#include <cstddef>
#include <vector>

namespace quorvane::detail {

// A dense matrix stored row by row.
struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<double> data;

    Matrix() = default;
    Matrix(std::size_t r, std::size_t c, double value = 0.0) : rows(r), cols(c), data(r * c, value) {}
    double& operator()(std::size_t i, std::size_t j) { return data[i * cols + j]; }
    double operator()(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
};

// Factor the n × n symmetric matrix in `a` (row-major, only the lower triangle
// is read) as L·Lᵀ in place, L in the lower triangle. Returns false, leaving
// `a` partly overwritten, when a pivot is not positive and finite.
bool cholesky_in_place(std::vector<double>& a, std::size_t n);

// Solve L·Lᵀ·x = b in place of b with a factor from cholesky_in_place.
void cholesky_solve(const std::vector<double>& l, std::size_t n, std::vector<double>& b);

// trace((L·Lᵀ)⁻¹) = ‖L⁻¹‖²_F from a factor made by cholesky_in_place.
double cholesky_inverse_trace(const std::vector<double>& l, std::size_t n);

// G ≈ F·Fᵀ for a symmetric positive semidefinite G (n × n) with F of n × rank,
// choosing at each step the largest remaining diagonal entry. Stops when that
// entry falls to rel_tol² times the largest initial diagonal entry (singular
// values of a factor below rel_tol of the largest are dropped), or at max_rank.
struct PivotedCholesky {
    Matrix factor;                     // n × rank, rows in G's own order
    std::vector<std::size_t> pivots;   // the chosen diagonal indices, in order
    double largest_diagonal = 0.0;     // max_i G_ii
    double residual_diagonal = 0.0;    // the largest remaining diagonal entry at the stop
};
PivotedCholesky pivoted_cholesky(const Matrix& g, double rel_tol, std::size_t max_rank);

// A = U·diag(s)·Wᵀ for A of m × k (m ≥ 1), by one-sided (Hestenes) Jacobi
// rotations of A's columns. Singular values in decreasing order; a column
// that is numerically zero gives s = 0 and a zero column of U. Plane
// rotations keep the relative accuracy of every singular value that the
// entries of A determine, which a Gram-matrix eigensolver would square away.
struct JacobiSvd {
    std::vector<double> singular;  // k values, decreasing
    Matrix left;                   // U: m × k, orthonormal columns (zero for s = 0)
    int sweeps = 0;                // sweeps made
    bool converged = false;        // false: the sweep cap was reached
};
JacobiSvd jacobi_svd(const Matrix& a, int max_sweeps = 60);

}  // namespace quorvane::detail
