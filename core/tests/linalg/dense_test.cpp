#include "core/linalg/dense.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace d = quorvane::linalg;

namespace {

// Q of the QR factorisation of a random m × k matrix (Gram-Schmidt twice).
d::Matrix random_orthonormal(std::size_t m, std::size_t k, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    d::Matrix q(m, k);
    for (std::size_t j = 0; j < k; ++j) {
        std::vector<double> v(m);
        for (double& x : v) x = u(gen);
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t p = 0; p < j; ++p) {
                double s = 0.0;
                for (std::size_t i = 0; i < m; ++i) s += q(i, p) * v[i];
                for (std::size_t i = 0; i < m; ++i) v[i] -= s * q(i, p);
            }
        double nrm = 0.0;
        for (double x : v) nrm += x * x;
        nrm = std::sqrt(nrm);
        for (std::size_t i = 0; i < m; ++i) q(i, j) = v[i] / nrm;
    }
    return q;
}

// U·diag(s)·Wᵀ with random orthonormal U (m × k) and W (k × k).
d::Matrix with_singular_values(std::size_t m, const std::vector<double>& s, unsigned seed) {
    const std::size_t k = s.size();
    const d::Matrix u = random_orthonormal(m, k, seed), w = random_orthonormal(k, k, seed + 1);
    d::Matrix a(m, k);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < k; ++j)
            for (std::size_t p = 0; p < k; ++p) a(i, j) += u(i, p) * s[p] * w(j, p);
    return a;
}

d::Matrix gram(const d::Matrix& a) {
    d::Matrix g(a.cols, a.cols);
    for (std::size_t i = 0; i < a.cols; ++i)
        for (std::size_t j = 0; j < a.cols; ++j)
            for (std::size_t r = 0; r < a.rows; ++r) g(i, j) += a(r, i) * a(r, j);
    return g;
}

}  // namespace

TEST(DistributionDense, CholeskySolvesAndTracesTheInverse) {
    // [[4, 2], [2, 3]]: inverse [[3, -2], [-2, 4]]/8, trace 7/8.
    std::vector<double> a = {4.0, 2.0, 2.0, 3.0};
    ASSERT_TRUE(d::cholesky_in_place(a, 2));
    std::vector<double> b = {1.0, 2.0};
    d::cholesky_solve(a, 2, b);
    EXPECT_NEAR(b[0], -1.0 / 8.0, 1e-15);
    EXPECT_NEAR(b[1], 6.0 / 8.0, 1e-15);
    EXPECT_NEAR(d::cholesky_inverse_trace(a, 2), 7.0 / 8.0, 1e-15);
}

TEST(DistributionDense, CholeskyRefusesBlocksThatAreNotPositiveDefinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const std::vector<double>& block : std::vector<std::vector<double>>{
             {1.0, 2.0, 2.0, 1.0}, {0.0, 0.0, 0.0, 1.0}, {nan, 0.0, 0.0, 1.0}, {1.0, nan, nan, 1.0}}) {
        std::vector<double> a = block;
        EXPECT_FALSE(d::cholesky_in_place(a, 2)) << block[0] << " " << block[1] << " " << block[3];
    }
}

TEST(DistributionDense, PivotedCholeskyFindsTheRankAndReproducesTheGramMatrix) {
    // G = AᵀA for A of 30 × 8 with singular values 5, 1, 1e-2 and five zeros.
    const d::Matrix a = with_singular_values(30, {5.0, 1.0, 1e-2, 0, 0, 0, 0, 0}, 3);
    const d::Matrix g = gram(a);
    const d::PivotedCholesky pc = d::pivoted_cholesky(g, 1e-6, 8);
    ASSERT_EQ(pc.factor.cols, 3u);
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t j = 0; j < 8; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < 3; ++k) s += pc.factor(i, k) * pc.factor(j, k);
            EXPECT_NEAR(s, g(i, j), 1e-12 * 25.0);
        }
    // The factor is lower triangular in pivot order.
    for (std::size_t a_ = 0; a_ < 3; ++a_)
        for (std::size_t b = a_ + 1; b < 3; ++b) EXPECT_EQ(pc.factor(pc.pivots[a_], b), 0.0);
    // max_rank caps the factor.
    EXPECT_EQ(d::pivoted_cholesky(g, 1e-6, 2).factor.cols, 2u);
}

TEST(DistributionDense, JacobiSvdRecoversSingularValuesAndVectors) {
    const std::vector<double> s = {3.0, 1.0, 1e-3, 1e-6, 0.0};
    const d::Matrix a = with_singular_values(12, s, 11);
    const d::JacobiSvd svd = d::jacobi_svd(a);
    ASSERT_TRUE(svd.converged);
    ASSERT_EQ(svd.singular.size(), s.size());
    for (std::size_t j = 0; j < s.size(); ++j) EXPECT_NEAR(svd.singular[j], s[j], 1e-14 * 3.0) << j;
    // A = U·diag(s)·Wᵀ, U's nonzero columns and W orthonormal.
    for (std::size_t i = 0; i < a.rows; ++i)
        for (std::size_t j = 0; j < a.cols; ++j) {
            double v = 0.0;
            for (std::size_t p = 0; p < s.size(); ++p) v += svd.left(i, p) * svd.singular[p] * svd.right(j, p);
            EXPECT_NEAR(v, a(i, j), 1e-14 * 3.0);
        }
    for (std::size_t p = 0; p < s.size(); ++p)
        for (std::size_t q = 0; q < s.size(); ++q) {
            double uu = 0.0, ww = 0.0;
            for (std::size_t i = 0; i < a.rows; ++i) uu += svd.left(i, p) * svd.left(i, q);
            for (std::size_t i = 0; i < a.cols; ++i) ww += svd.right(i, p) * svd.right(i, q);
            if (p < 4 && q < 4) {
                EXPECT_NEAR(uu, p == q ? 1.0 : 0.0, 1e-9);
            }
            EXPECT_NEAR(ww, p == q ? 1.0 : 0.0, 1e-13);
        }
}

TEST(DistributionDense, DotAgreesWithThePlainSumAtEveryRemainder) {
    for (std::size_t n = 0; n < 10; ++n) {
        std::vector<double> a(n), b(n);
        double plain = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = 1.0 + static_cast<double>(i);
            b[i] = 0.5 - static_cast<double>(i);
            plain += a[i] * b[i];
        }
        EXPECT_EQ(d::dot(a.data(), b.data(), n), plain) << n;  // small integers: exact either way
    }
}
