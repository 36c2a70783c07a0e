#include "core/distribution/detail/nnls.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace d = quorvane::detail;

namespace {

struct Problem {
    d::Matrix b;  // r × n
    d::Matrix g;  // BᵀB
    std::vector<double> c;
};

// min ‖y − B·x‖² + ρ‖x‖², x ≥ 0, from a random B (r × n) and y.
Problem random_problem(std::size_t r, std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> nd;
    Problem p{d::Matrix(r, n), d::Matrix(n, n), std::vector<double>(n, 0.0)};
    std::vector<double> y(r);
    for (double& v : p.b.data) v = nd(gen);
    for (double& v : y) v = nd(gen);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t a = 0; a < r; ++a) p.g(i, j) += p.b(a, i) * p.b(a, j);
        for (std::size_t a = 0; a < r; ++a) p.c[i] += p.b(a, i) * y[a];
    }
    return p;
}

// The strictly convex problem has one minimiser: the unconstrained minimiser on
// the one passive set that is feasible and meets the optimality conditions.
// Enumerating all 2ⁿ sets finds it without any of the active-set machinery.
std::vector<double> brute_force(const Problem& p, double ridge) {
    const std::size_t n = p.c.size();
    for (unsigned mask = 0; mask < (1u << n); ++mask) {
        std::vector<std::size_t> idx;
        for (std::size_t i = 0; i < n; ++i)
            if (mask & (1u << i)) idx.push_back(i);
        const std::size_t k = idx.size();
        std::vector<double> a(k * k), z(k);
        for (std::size_t i = 0; i < k; ++i) {
            for (std::size_t j = 0; j < k; ++j) a[i * k + j] = p.g(idx[i], idx[j]);
            a[i * k + i] += ridge;
            z[i] = p.c[idx[i]];
        }
        if (!quorvane::linalg::cholesky_in_place(a, k)) continue;
        quorvane::linalg::cholesky_solve(a, k, z);
        std::vector<double> x(n, 0.0);
        bool ok = true;
        for (std::size_t i = 0; i < k; ++i) {
            ok = ok && z[i] > 0.0;
            x[idx[i]] = z[i];
        }
        for (std::size_t i = 0; ok && i < n; ++i) {
            if (mask & (1u << i)) continue;
            double w = p.c[i] - ridge * x[i];
            for (std::size_t j = 0; j < n; ++j) w -= p.g(i, j) * x[j];
            ok = w <= 1e-12;
        }
        if (ok) return x;
    }
    return {};
}

struct NnlsCase {
    std::size_t r, n;
    double ridge;
    unsigned seed;
};

class NnlsAgainstEnumeration : public ::testing::TestWithParam<NnlsCase> {};

}  // namespace

TEST_P(NnlsAgainstEnumeration, FindsTheUniqueMinimiser) {
    const NnlsCase cs = GetParam();
    const Problem p = random_problem(cs.r, cs.n, cs.seed);
    const std::vector<double> want = brute_force(p, cs.ridge);
    ASSERT_EQ(want.size(), cs.n);
    const d::NnlsResult got = d::nnls_cross_products(p.g, p.c, cs.ridge);
    EXPECT_EQ(got.status, d::NnlsStatus::Converged);
    for (std::size_t i = 0; i < cs.n; ++i) EXPECT_NEAR(got.x[i], want[i], 1e-10) << i;
    // Warm starts from the answer, from nothing useful and from everything agree.
    std::vector<std::size_t> all(cs.n);
    for (std::size_t i = 0; i < cs.n; ++i) all[i] = i;
    for (const auto& warm : {got.passive, std::vector<std::size_t>{}, all}) {
        const d::NnlsResult again = d::nnls_cross_products(p.g, p.c, cs.ridge, warm);
        for (std::size_t i = 0; i < cs.n; ++i) EXPECT_NEAR(again.x[i], want[i], 1e-10) << i;
    }
    // With the factor: more passive entries than rows go through r × r solves.
    const d::NnlsResult factored = d::nnls_cross_products(p.g, p.c, cs.ridge, {}, 0, &p.b);
    for (std::size_t i = 0; i < cs.n; ++i) EXPECT_NEAR(factored.x[i], want[i], 1e-9) << i;
}

INSTANTIATE_TEST_SUITE_P(DistributionNnls, NnlsAgainstEnumeration,
                         ::testing::Values(NnlsCase{12, 6, 0.0, 1},  // full column rank, no ridge
                                           NnlsCase{12, 6, 0.5, 2},  // ridge
                                           NnlsCase{3, 9, 1e-2,
                                                    3},  // fewer rows than unknowns: the ridge makes it definite
                                           NnlsCase{3, 9, 30.0, 4},  // strong ridge: broad passive sets, r × r solves
                                           NnlsCase{6, 10, 1.0, 5}));

TEST(DistributionNnls, ZeroRightHandSideGivesZero) {
    const Problem p = random_problem(4, 5, 7);
    const d::NnlsResult got = d::nnls_cross_products(p.g, std::vector<double>(5, 0.0), 1.0);
    for (double v : got.x) EXPECT_EQ(v, 0.0);
    EXPECT_TRUE(got.passive.empty());
}

TEST(DistributionNnls, RefusesBadInput) {
    const Problem p = random_problem(4, 5, 7);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(d::nnls_cross_products(p.g, std::vector<double>(4, 1.0), 1.0), std::invalid_argument);
    EXPECT_THROW(d::nnls_cross_products(p.g, p.c, -1.0), std::invalid_argument);
    EXPECT_THROW(d::nnls_cross_products(p.g, p.c, nan), std::invalid_argument);
    std::vector<double> c = p.c;
    c[2] = nan;
    EXPECT_THROW(d::nnls_cross_products(p.g, c, 1.0), std::invalid_argument);
    const d::Matrix wrong(4, 3);
    EXPECT_THROW(d::nnls_cross_products(p.g, p.c, 1.0, {}, 0, &wrong), std::invalid_argument);
}
