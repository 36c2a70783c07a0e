// Long decays worked in blocks: the blocked forms must agree with the whole
// ones they replace (which are the reference here), and a fit must give the
// same bits for any number of workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "core/fit/basis.hpp"
#include "core/fit/detail/blocked.hpp"
#include "core/fit/detail/likelihood.hpp"
#include "core/fit/detail/projection.hpp"
#include "core/fit/detail/starts.hpp"
#include "core/fit/fit.hpp"

namespace {

using namespace quorvane;
using namespace quorvane::fit_detail;

std::vector<double> uniform_times(std::size_t n) {
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<double>(i) / static_cast<double>(n - 1);
    return t;
}

std::vector<double> random_times(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> t(n);
    for (double& v : t) v = u(rng);
    std::sort(t.begin(), t.end());
    t.front() = 0.0;
    return t;
}

// Two exponentials and a little noise on t.
std::vector<double> decay(const std::vector<double>& t, double sigma, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    std::vector<double> y(t.size());
    for (std::size_t i = 0; i < t.size(); ++i)
        y[i] = 0.6 * std::exp(-3.0 * t[i]) + 0.4 * std::exp(-40.0 * t[i]) + noise(rng);
    return y;
}

double rel(double a, double b) {
    return std::fabs(a - b) / std::max({std::fabs(a), std::fabs(b), 1e-300});
}

TEST(BlockedBasis, BlocksHoldTheBitsOfTheWholeColumn) {
    for (const bool uniform : {true, false}) {
        const std::size_t n = 20000;
        const ExponentialBasis basis(uniform ? uniform_times(n) : random_times(n, 3));
        std::vector<double> col(n), dcol(n), osc(2 * n), dosc(4 * n);
        basis.exponential(37.0, col.data(), dcol.data());
        basis.oscillation(5.0, 90.0, osc.data(), dosc.data());
        for (const std::size_t first : {std::size_t{0}, std::size_t{64}, std::size_t{100}, std::size_t{8192}}) {
            const std::size_t len = 5000;
            std::vector<double> b(len), db(len), ob(2 * len), dob(4 * len);
            basis.exponential_block(37.0, first, len, b.data(), db.data());
            basis.oscillation_block(5.0, 90.0, first, len, ob.data(), dob.data());
            for (std::size_t i = 0; i < len; ++i) {
                ASSERT_EQ(b[i], col[first + i]) << uniform << " " << first << " " << i;
                ASSERT_EQ(db[i], dcol[first + i]);
                ASSERT_EQ(ob[i], osc[first + i]);
                ASSERT_EQ(ob[len + i], osc[n + first + i]);
                ASSERT_EQ(dob[3 * len + i], dosc[3 * n + first + i]);
            }
        }
    }
}

TEST(BlockedAlgebra, StackedTriangularFactorsReproduceTheGramMatrix) {
    // RᵀR = AᵀA for A = [A₁; A₂; A₃] factored block by block and stacked.
    const std::size_t q = 4, rows = 50;
    std::mt19937_64 rng(7);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<double> all(3 * rows * q);
    for (double& v : all) v = z(rng);
    std::vector<double> r(q * q, 0.0), rb(q * q), work(2 * q * q), block(rows * q);
    for (std::size_t b = 0; b < 3; ++b) {
        for (std::size_t j = 0; j < q; ++j)
            for (std::size_t i = 0; i < rows; ++i) block[j * rows + i] = all[j * 3 * rows + b * rows + i];
        triangular_factor(block.data(), rows, q, rb.data());
        stack_triangular(r.data(), rb.data(), q, work.data());
    }
    for (std::size_t j = 0; j < q; ++j)
        for (std::size_t l = 0; l < q; ++l) {
            double ata = 0.0, rtr = 0.0;
            for (std::size_t i = 0; i < 3 * rows; ++i) ata += all[j * 3 * rows + i] * all[l * 3 * rows + i];
            for (std::size_t i = 0; i < q; ++i) rtr += r[j * q + i] * r[l * q + i];
            EXPECT_NEAR(rtr, ata, 1e-12 * 3 * rows) << j << " " << l;
            if (l < j) {
                EXPECT_EQ(r[l * q + j], 0.0);  // upper triangular (column-major)
            }
        }
}

// The same problem in a whole workspace (the reference) and a blocked one.
struct Pair {
    std::vector<double> t, y, w, wy;
    std::unique_ptr<ExponentialBasis> basis;
    Data d;
    Workspace whole, blocked;
    Pair(std::size_t n, bool weighted, unsigned workers) : t(uniform_times(n)), y(decay(t, 0.01, 11)) {
        basis = std::make_unique<ExponentialBasis>(t.data(), n);
        d.basis = basis.get();
        d.y = y.data();
        d.n = n;
        if (weighted) {
            w.resize(n);
            wy.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                w[i] = 1.0 / (0.01 + 0.02 * t[i]);
                wy[i] = y[i] * w[i];
            }
            d.w = w.data();
            d.wy = wy.data();
        }
        whole.reserve(n, 3, 2, 5);
        reserve_blocks(blocked, n, 3, 2, 5, workers);
    }
};

TEST(BlockedProjection, AgreesWithTheWholeProjection) {
    for (const bool weighted : {false, true}) {
        Pair pr(100000, weighted, 2);
        Structure s;
        s.oscillating = {0, 0};
        s.offset = true;
        const double theta[2] = {std::log(2.5), std::log(30.0)};
        for (const bool qr : {false, true}) {
            double c0[3], c1[3], g0[2], g1[2], h0[4], h1[4];
            const double f0 =
                qr ? project_qr(pr.d, s, theta, pr.whole, c0, g0, h0) : project(pr.d, s, theta, pr.whole, c0, g0, h0);
            const double f1 = qr ? project_qr(pr.d, s, theta, pr.blocked, c1, g1, h1)
                                 : project(pr.d, s, theta, pr.blocked, c1, g1, h1);
            EXPECT_LT(rel(f0, f1), 1e-10) << weighted << qr;
            for (int j = 0; j < 3; ++j) EXPECT_LT(rel(c0[j], c1[j]), 1e-9) << weighted << qr << j;
            for (int k = 0; k < 2; ++k) EXPECT_LT(std::fabs(g0[k] - g1[k]), 1e-7 * std::sqrt(h0[3 * k] * 2 * f0));
            for (int k = 0; k < 4; ++k) EXPECT_LT(rel(h0[k], h1[k]), 1e-7) << weighted << qr << k;
        }
        // The residual scan after the QR projection of one exponential finds the
        // same candidate rates.
        Structure one;
        one.oscillating = {0};
        const double th1[1] = {std::log(3.0)};
        double c[1];
        const std::vector<double> grid = rate_grid(0.1, 5000.0);
        std::vector<double> cols;
        // With weights, also the damped cosines (rate and frequency grid).
        const double omega_max = weighted ? 60.0 : 0.0;
        project_qr(pr.d, one, th1, pr.whole, c, nullptr, nullptr);
        const auto a = scan_new_term(pr.d, pr.whole, grid, grid_columns(*pr.basis, grid, cols), omega_max, 10);
        project_qr(pr.d, one, th1, pr.blocked, c, nullptr, nullptr);
        const auto b = scan_new_term(pr.d, pr.blocked, grid, {}, omega_max, 10);
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(std::any_of(b.begin(), b.end(), [](const NewTerm& x) { return x.oscillating; }), weighted);
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].oscillating, b[i].oscillating);
            EXPECT_EQ(a[i].log_rate, b[i].log_rate);
            EXPECT_EQ(a[i].omega, b[i].omega);
            EXPECT_LT(rel(a[i].gain, b[i].gain), 1e-6);
        }
    }
}

TEST(BlockedProjection, NonNegativeAmplitudesAgreeWithTheWholeActiveSet) {
    // A second rate the data do not need gets a negative amplitude unconstrained;
    // the non-negative solution drops it, in both forms.
    Pair pr(90000, false, 2);
    pr.d.nonnegative = true;
    Structure s;
    s.oscillating = {0, 0, 0};
    const double theta[3] = {std::log(3.0), std::log(40.0), std::log(400.0)};
    pr.whole.reserve(90000, 3, 3, 6);
    reserve_blocks(pr.blocked, 90000, 3, 3, 6, 2);
    double c0[3], c1[3], g0[3], g1[3], h0[9], h1[9];
    const double f0 = project(pr.d, s, theta, pr.whole, c0, g0, h0);
    const double f1 = project(pr.d, s, theta, pr.blocked, c1, g1, h1);
    EXPECT_LT(rel(f0, f1), 1e-10);
    for (int j = 0; j < 3; ++j) {
        EXPECT_GE(c1[j], 0.0);
        EXPECT_EQ(c0[j] == 0.0, c1[j] == 0.0) << j;
        EXPECT_NEAR(c0[j], c1[j], 1e-9) << j;
    }
}

TEST(BlockedLikelihood, AgreesWithTheWholeObjective) {
    for (const bool poisson : {false, true}) {
        Pair pr(70000, false, 3);
        if (poisson)
            for (double& v : pr.y) v = std::round(1000.0 * std::max(v, 0.0)) + 3.0;
        Structure s;
        s.oscillating = {0, 0};
        s.offset = true;
        const double scale = poisson ? 1000.0 : 1.0;
        const double x[5] = {std::log(3.0), std::log(40.0), 0.6 * scale, 0.4 * scale, 3.0 * (poisson ? 1.0 : 0.0)};
        pr.whole.reserve(70000, 3, 2, 5);
        reserve_blocks(pr.blocked, 70000, 3, 2, 5, 3);
        JointObjective a(pr.d, s, pr.whole, poisson), b(pr.d, s, pr.blocked, poisson);
        double g0[5], g1[5], h0[25], h1[25];
        const double f0 = a.evaluate(x, g0, h0), f1 = b.evaluate(x, g1, h1);
        EXPECT_LT(rel(f0, f1), 1e-11) << poisson;
        for (int k = 0; k < 5; ++k) EXPECT_LT(std::fabs(g0[k] - g1[k]), 1e-9 * std::sqrt(h0[6 * k] * std::fabs(f0)));
        for (int k = 0; k < 25; ++k) EXPECT_LT(rel(h0[k], h1[k]), 1e-10) << poisson << k;
    }
}

void expect_same_bits(const FitResult& a, const FitResult& b) {
    ASSERT_EQ(a.status, b.status);
    EXPECT_EQ(a.rates, b.rates);
    EXPECT_EQ(a.amplitudes, b.amplitudes);
    EXPECT_EQ(a.covariance, b.covariance);
    EXPECT_EQ(a.rss, b.rss);
    EXPECT_EQ(a.fitted, b.fitted);
    EXPECT_EQ(a.residuals, b.residuals);
    ASSERT_EQ(a.scores.size(), b.scores.size());
    for (std::size_t k = 0; k < a.scores.size(); ++k) EXPECT_EQ(a.scores[k].score, b.scores[k].score);
    EXPECT_EQ(a.iterations, b.iterations);
}

TEST(BlockedFit, SameBitsForAnyNumberOfWorkersAndTheTruthWithinItsErrors) {
    // Shuffled, unevenly sampled, with an offset: the caller's order and the
    // frame's differ, and the blocks run on the exponential of each sample.
    const std::size_t n = 300000;
    std::vector<double> t = random_times(n, 5);
    std::vector<double> y = decay(t, 0.01, 6);
    for (double& v : y) v += 0.1;
    std::vector<std::size_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), std::mt19937_64(9));
    std::vector<double> ts(n), yy(n);
    for (std::size_t i = 0; i < n; ++i) {
        ts[i] = 2.0 + 10.0 * t[perm[i]];  // rates in units of 1/t: 0.3 and 4
        yy[i] = y[perm[i]];
    }
    FitOptions o;
    o.offset = true;
    o.max_components = 3;
    FitResult runs[3];
    for (int w = 1; w <= 3; ++w) {
        o.workers = w;
        runs[w - 1] = fit_decay(ts, yy, {}, o);
    }
    expect_same_bits(runs[0], runs[1]);
    expect_same_bits(runs[0], runs[2]);
    const FitResult& r = runs[0];
    ASSERT_EQ(r.status, FitStatus::converged) << r.message;
    ASSERT_EQ(r.n_components, 2);
    const double truth[2] = {0.3, 4.0};
    for (int k = 0; k < 2; ++k) EXPECT_LT(std::fabs(r.rates[k] - truth[k]), 5.0 * r.rates_err[k]) << k;
    EXPECT_LT(std::fabs(r.offset - 0.1), 5.0 * r.offset_err);
    // The arrays are the caller's samples: y − fitted, to the rounding of the subtraction.
    for (std::size_t i = 0; i < n; i += 997) EXPECT_NEAR(r.residuals[i], yy[i] - r.fitted[i], 1e-15);
    EXPECT_NEAR(r.rss / static_cast<double>(n), 1e-4, 1e-5);  // σ² = 1e-4
}

}  // namespace
