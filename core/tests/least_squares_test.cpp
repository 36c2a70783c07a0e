/*
 * Tests the least-squares helpers in three groups. The first is solve_linear_system: exact small
 * cases pin down its pivot choice and how it skips tiny pivots, and random systems, NaN input and
 * short inputs follow. The second is fit_amplitudes, which must recover exponential amplitudes and
 * handle degenerate or oversized input. The third is detail::VaryingRateFit: after fix, its rss
 * and amplitudes for each candidate rate must equal, bit for bit, a fresh fit with that rate
 * swapped in.
 */
#include "core/least_squares.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/detail/joint_fit.hpp"

#include "core/tests/support.hpp"

namespace qv = quorvane;
using quorvane::testing::exp_sum;
using quorvane::testing::linspace;

namespace {

// Expected solutions are compared with exact equality, so each x must be exactly what the
// elimination produces. The name field becomes the gtest parameter name.
struct SolveCase {
    const char* name;
    qv::Matrix a;
    std::vector<double> b;
    std::vector<double> x;
};

class solve_exact : public ::testing::TestWithParam<SolveCase> {};

// Straightforward residual of a fresh fit, for comparison with the reusable fit.
double naive_rss(const std::vector<double>& rates, const std::vector<double>& t, const std::vector<double>& y) {
    const std::vector<double> a = qv::fit_amplitudes(rates, t, y);
    double rss = 0.0;
    for (std::size_t n = 0; n < t.size(); ++n) {
        double model = 0.0;
        // The varying-rate test compares against this value with exact equality. Changing the
        // summation order or the fused multiply-add changes the bits that test must match.
        for (std::size_t k = 0; k < rates.size(); ++k) model = std::fma(a[k], std::exp((-rates[k]) * t[n]), model);
        const double d = model - y[n];
        rss += d * d;
    }
    return rss;
}

}  // namespace

TEST_P(solve_exact, gives_expected_solution) {
    const SolveCase& c = GetParam();
    // Vector equality is exact: no tolerance is applied.
    EXPECT_EQ(qv::solve_linear_system(c.a, c.b), c.x);
}

// Singular case traced: column 0 keeps row 0 and eliminating it zeroes row 1 and its b entry. The
// zero pivot in column 1 is then skipped, leaving x[1] = 0, and back-substitution gives x[0] = 2 -
// 1*0 = 2.
INSTANTIATE_TEST_SUITE_P(
    least_squares, solve_exact,
    ::testing::Values(SolveCase{"empty", {}, {}, {}}, SolveCase{"one_by_one", {{2.0}}, {4.0}, {2.0}},
                      SolveCase{"needs_row_exchange", {{0.0, 1.0}, {1.0, 0.0}}, {3.0, 5.0}, {5.0, 3.0}},
                      // Pivot below 1e-15: the column is skipped, the right-hand entry returned unscaled.
                      SolveCase{"tiny_pivot_skipped", {{1e-16}}, {7.0}, {7.0}},
                      SolveCase{"singular_first_takes_all", {{1.0, 1.0}, {1.0, 1.0}}, {2.0, 2.0}, {2.0, 0.0}},
                      // Equal pivot magnitudes: row 0 stays (an exchange would give [-3, 4]).
                      SolveCase{"equal_pivots_keep_upper_row", {{1.0, 1.0}, {-1.0, -1.0}}, {1.0, 3.0}, {1.0, 4.0}},
                      // A strictly larger magnitude further down is taken (no exchange would give [3, 10]).
                      SolveCase{"strictly_larger_pivot_taken", {{1.0, 1.0}, {-2.0, -2.0}}, {3.0, 4.0}, {-2.0, 5.0}},
                      // Only the first n entries of each row and of b are read.
                      SolveCase{"extra_entries_ignored", {{2.0, 99.0}}, {6.0, 123.0}, {3.0}}),
    [](const ::testing::TestParamInfo<SolveCase>& info) { return std::string(info.param.name); });

TEST(least_squares, solves_random_well_conditioned_systems) {
    std::mt19937 gen(12345);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int trial = 0; trial < 20; ++trial) {
        // Sizes cycle through 1 to 6, so 20 trials give sizes 1 and 2 four runs each and the rest
        // three.
        const std::size_t n = 1 + static_cast<std::size_t>(trial % 6);
        qv::Matrix a(n, std::vector<double>(n));
        std::vector<double> x_true(n);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) a[i][j] = u(gen);
            // The large diagonal keeps the random matrix well away from singular, which is what
            // allows the tight 1e-13 tolerance.
            a[i][i] += 4.0;  // diagonally dominant
            x_true[i] = u(gen);
        }
        std::vector<double> b(n, 0.0);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) b[i] += a[i][j] * x_true[j];
        const std::vector<double> x = qv::solve_linear_system(a, b);
        ASSERT_EQ(x.size(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], x_true[i], 1e-13);
    }
}

// Only the shape and NaN-ness of the result are required; the solver must not throw or stop on
// NaN.
TEST(least_squares, nan_propagates_without_aborting) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> x = qv::solve_linear_system({{nan, 1.0}, {1.0, 1.0}}, {1.0, 2.0});
    ASSERT_EQ(x.size(), 2u);
    EXPECT_TRUE(std::isnan(x[0]));
    EXPECT_TRUE(std::isnan(x[1]));
}

// The three calls pass, in turn, a b shorter than the matrix, a row shorter than n, and a y
// shorter than t.
TEST(least_squares, rejects_short_inputs) {
    EXPECT_THROW(qv::solve_linear_system({{1.0, 0.0}, {0.0, 1.0}}, {1.0}), std::invalid_argument);
    EXPECT_THROW(qv::solve_linear_system({{1.0, 0.0}, {0.0}}, {1.0, 2.0}), std::invalid_argument);
    EXPECT_THROW(qv::fit_amplitudes({0.5}, {0.0, 1.0}, {1.0}), std::invalid_argument);
}

TEST(least_squares, fit_recovers_single_exponential) {
    const std::vector<double> t = linspace(0.0, 5.0, 40);
    const std::vector<double> a = qv::fit_amplitudes({0.5}, t, exp_sum(t, {3.0}, {0.5}));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_NEAR(a[0], 3.0, 1e-14);
}

TEST(least_squares, fit_recovers_two_exponentials) {
    const std::vector<double> t = linspace(0.05, 8.0, 60);
    const std::vector<double> a = qv::fit_amplitudes({2.0, 0.3}, t, exp_sum(t, {1.5, -0.75}, {2.0, 0.3}));
    EXPECT_NEAR(a[0], 1.5, 1e-11);
    EXPECT_NEAR(a[1], -0.75, 1e-11);
}

// With no rates the result is empty even when samples are present.
TEST(least_squares, fit_degenerate_inputs) {
    EXPECT_TRUE(qv::fit_amplitudes({}, {1.0, 2.0}, {1.0, 2.0}).empty());
    // No samples: a zero system, every column skipped.
    EXPECT_EQ(qv::fit_amplitudes({0.5, 1.0}, {}, {}), (std::vector<double>{0.0, 0.0}));
}

// Appending 1e300 and NaN would change any sum that read them, so an identical result proves that
// only t.size() values of y are used.
TEST(least_squares, fit_reads_only_first_n_values_of_y) {
    const std::vector<double> t = linspace(0.0, 3.0, 10);
    std::vector<double> y = exp_sum(t, {2.0}, {0.8});
    const std::vector<double> a = qv::fit_amplitudes({0.8, 0.1}, t, y);
    y.push_back(1e300);
    y.push_back(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(qv::fit_amplitudes({0.8, 0.1}, t, y), a);
}

// Duplicate rates make two identical columns. The first column takes the whole amplitude and
// equals the single-rate fit exactly, while the second stays within 1e-14 of zero relative to it.
TEST(least_squares, identical_rates_give_first_the_whole_amplitude) {
    const std::vector<double> t = linspace(0.0, 4.0, 25);
    const std::vector<double> y = exp_sum(t, {3.0, 1.0}, {0.5, 2.0});
    const std::vector<double> single = qv::fit_amplitudes({0.5}, t, y);
    const std::vector<double> twin = qv::fit_amplitudes({0.5, 0.5}, t, y);
    EXPECT_EQ(twin[0], single[0]);
    EXPECT_LE(std::fabs(twin[1]), 1e-14 * std::fabs(twin[0]));
}

// With t at least 1, exp(-1e4 * t) underflows to zero, so that column is all zeros. Its pivot is
// skipped, giving amplitude 0, and the other amplitude matches the single-rate fit exactly.
TEST(least_squares, underflowing_column_gets_zero_amplitude) {
    const std::vector<double> t = linspace(1.0, 10.0, 20);
    const std::vector<double> y = exp_sum(t, {3.0}, {0.7});
    const std::vector<double> single = qv::fit_amplitudes({0.9}, t, y);
    const std::vector<double> with_dead = qv::fit_amplitudes({0.9, 1e4}, t, y);
    EXPECT_EQ(with_dead[0], single[0]);
    EXPECT_EQ(with_dead[1], 0.0);
}

// Noise keeps the fit inexact. The rate sets include duplicate rates, candidates equal to other
// fixed rates, and an underflowing rate of 1e4. fix is called once per base and index j, then rss
// is called for each candidate. amplitudes() is read after each rss call and must match the fresh
// fit for that same candidate.
TEST(least_squares, varying_rate_fit_matches_fresh_fit_bit_for_bit) {
    const std::vector<double> t = linspace(0.1, 6.0, 37);
    std::vector<double> y = exp_sum(t, {2.0, -0.5, 1.0}, {1.7, 0.4, 0.05});
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0.0, 1e-3);
    for (double& v : y) v += noise(gen);
    const std::vector<std::vector<double>> rate_sets{
        {0.9}, {1.0, 0.2}, {3.0, 0.3, 0.04}, {0.5, 0.5, 2.0}, {1e4, 0.4, 1.1, 0.02}};
    qv::detail::VaryingRateFit fit(t, y);
    for (const std::vector<double>& base : rate_sets) {
        for (std::size_t j = 0; j < base.size(); ++j) {
            fit.fix(base, j);
            for (double rate : {0.01, 0.4, 0.5, 1.3, 7.0, 1e4}) {
                std::vector<double> rates = base;
                rates[j] = rate;
                EXPECT_EQ(fit.rss(rate), naive_rss(rates, t, y)) << "j=" << j << " rate=" << rate;
                EXPECT_EQ(fit.amplitudes(), qv::fit_amplitudes(rates, t, y));
            }
        }
    }
}
