#include "core/linalg/qr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/linalg/symmetric.hpp"

namespace {

using quorvane::linalg::qr_apply_q;
using quorvane::linalg::qr_apply_qt;
using quorvane::linalg::qr_factor;
using quorvane::linalg::qr_solve;

struct LsqCase {
    std::size_t n, m;
    double scale;  // column scales grow as scale^j: conditioning the pivoting must handle
};

class QrLeastSquares : public ::testing::TestWithParam<LsqCase> {};

// Exact data: A x_true with x_true known; the solution must reproduce x_true
// to rounding whatever the column scaling, and Q must be orthogonal (Q Qᵀ b = b).
TEST_P(QrLeastSquares, RecoversExactSolutionAndQIsOrthogonal) {
    const auto [n, m, scale] = GetParam();
    std::vector<double> a(n * m), x_true(m), b(n, 0.0);
    for (std::size_t j = 0; j < m; ++j) {
        x_true[j] = 1.0 + 0.5 * static_cast<double>(j);
        for (std::size_t i = 0; i < n; ++i)
            a[j * n + i] = std::pow(scale, static_cast<double>(j)) * std::cos(0.37 * (i + 1) * (j + 1) + 0.1 * j);
    }
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = 0; i < n; ++i) b[i] += a[j * n + i] * x_true[j];
    std::vector<double> f(a), tau(m), work(m), x(m), qtb(b);
    std::vector<int> perm(m);
    const int rank = qr_factor(f.data(), n, m, tau.data(), perm.data(), work.data());
    ASSERT_EQ(rank, static_cast<int>(m));
    qr_apply_qt(f.data(), n, rank, tau.data(), qtb.data());
    qr_solve(f.data(), n, m, rank, perm.data(), qtb.data(), x.data());
    // Backward stability bounds the error of x_j by rounding of ‖b‖ over the
    // column's own size: small columns next to large ones get looser digits.
    double bnorm = 0.0;
    for (double v : b) bnorm = std::max(bnorm, std::fabs(v));
    for (std::size_t j = 0; j < m; ++j) {
        const double col = std::pow(scale, static_cast<double>(j));
        EXPECT_NEAR(x[j], x_true[j], 1e-11 * std::max(1.0, bnorm / col)) << j;
    }
    qr_apply_q(f.data(), n, rank, tau.data(), qtb.data());
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(qtb[i], b[i], 1e-13 * static_cast<double>(n) * bnorm) << i;
}

INSTANTIATE_TEST_SUITE_P(Shapes, QrLeastSquares,
                         ::testing::Values(LsqCase{1, 1, 1.0}, LsqCase{5, 3, 1.0}, LsqCase{256, 5, 1.0},
                                           LsqCase{40, 4, 1e-3}, LsqCase{40, 4, 1e3}, LsqCase{9, 9, 1.0}));

// A repeated column: rank m−1, the basic solution puts zero on the dropped
// column, and the residual is still the least-squares one.
TEST(QrRank, DependentColumnIsDroppedNotAmplified) {
    const std::size_t n = 30, m = 3;
    std::vector<double> a(n * m), b(n);
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = std::exp(-0.1 * i);
        a[n + i] = std::exp(-0.1 * i);  // duplicate
        a[2 * n + i] = 1.0;
        b[i] = 2.0 * std::exp(-0.1 * i) + 0.5;
    }
    std::vector<double> tau(m), work(m), x(m);
    std::vector<int> perm(m);
    const int rank = qr_factor(a.data(), n, m, tau.data(), perm.data(), work.data());
    EXPECT_EQ(rank, 2);
    qr_apply_qt(a.data(), n, rank, tau.data(), b.data());
    qr_solve(a.data(), n, m, rank, perm.data(), b.data(), x.data());
    EXPECT_NEAR(x[0] + x[1], 2.0, 1e-12);
    EXPECT_TRUE(x[0] == 0.0 || x[1] == 0.0);
    EXPECT_NEAR(x[2], 0.5, 1e-12);
    for (std::size_t i = 2; i < n; ++i) EXPECT_NEAR(b[i], 0.0, 1e-12);
}

TEST(QrRank, NaNAndZeroMatricesHaveRankZero) {
    std::vector<double> z(6, 0.0), nan(6, std::nan("")), tau(2), work(2);
    std::vector<int> perm(2);
    EXPECT_EQ(qr_factor(z.data(), 3, 2, tau.data(), perm.data(), work.data()), 0);
    EXPECT_EQ(qr_factor(nan.data(), 3, 2, tau.data(), perm.data(), work.data()), 0);
}

TEST(Symmetric, InverseOfHilbertMatrixMatchesClosedForm) {
    // The 4×4 Hilbert matrix has an integer inverse.
    const std::size_t m = 4;
    std::vector<double> h(m * m), inv(m * m), work(m * m);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < m; ++j) h[i * m + j] = 1.0 / static_cast<double>(i + j + 1);
    const double expected[16] = {16,  -120,  240,  -140,  -120, 1200, -2700, 1680,
                                 240, -2700, 6480, -4200, -140, 1680, -4200, 2800};
    ASSERT_TRUE(quorvane::linalg::spd_inverse(h.data(), m, inv.data(), work.data()));
    for (std::size_t i = 0; i < m * m; ++i) EXPECT_NEAR(inv[i], expected[i], 1e-8 * std::fabs(expected[i]));
}

TEST(Symmetric, IndefiniteMatrixIsRefused) {
    std::vector<double> a = {1.0, 2.0, 2.0, 1.0}, inv(4), work(4);
    EXPECT_FALSE(quorvane::linalg::spd_inverse(a.data(), 2, inv.data(), work.data()));
    EXPECT_TRUE(std::isnan(inv[0]));
}

}  // namespace
