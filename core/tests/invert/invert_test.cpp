// Complex-plane inversion: the quotient-difference kernel against the power
// series it must reproduce, both methods on closed-form pairs, and what
// happens with NaN from F, degenerate series and bad input.
#include "core/invert/invert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/invert/detail/common.hpp"
#include "core/invert/detail/continued_fraction.hpp"
#include "core/tests/support.hpp"

namespace qv = quorvane;
using C = std::complex<double>;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> times(double lo, double hi, int n) {
    std::vector<double> t(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) t[static_cast<std::size_t>(i)] = lo * std::pow(hi / lo, i / (n - 1.0));
    return t;
}

struct Pair {
    const char* name;
    qv::ComplexFunction F;
    double (*f)(double);
    double tol;   // relative where |f| ≥ 1e-3 of max|f| over t ∈ [0.1, 20], absolute below
    bool smooth;  // singularities on (-inf, 0] only: Talbot applies
};

// Relative error where |f| ≥ 1e-3·max|f|, absolute below.
double worst_error(const Pair& p, const std::vector<double>& t, const std::vector<double>& got) {
    double top = 0.0;
    for (const double ti : t) top = std::max(top, std::abs(p.f(ti)));
    double worst = 0.0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double exact = p.f(t[i]);
        const double err = std::abs(got[i] - exact);
        worst = std::max(worst, std::abs(exact) >= 1e-3 * top ? err / std::abs(exact) : err);
    }
    return worst;
}

// The accuracy classes. The roundoff of F's values, amplified by e^{γt} ≈ 1800
// at T = 2t, limits poles and branch points on the real axis to 1e-11-4e-11
// at 1e-3 of the peak (the exact figure moves with the last bits of F: 1.6e-11
// with Python's complex division, 3.4e-11 with std::complex's), hence 5e-11
// here; oscillations and delays lose more.
const Pair kPairs[] = {
    {"exp", [](C s) { return 1.0 / (s + 1.0); }, [](double t) { return std::exp(-t); }, 5e-11, true},
    {"ramp", [](C s) { return 1.0 / (s * s); }, [](double t) { return t; }, 5e-11, true},
    {"inverse_sqrt", [](C s) { return 1.0 / std::sqrt(s); },
     [](double t) { return 1.0 / std::sqrt(3.141592653589793 * t); }, 5e-11, true},
    {"log", [](C s) { return std::log(s) / s; }, [](double t) { return -0.5772156649015329 - std::log(t); }, 5e-11,
     true},
    {"sin", [](C s) { return 1.0 / (s * s + 1.0); }, [](double t) { return std::sin(t); }, 5e-10, false},
    {"damped", [](C s) { return 2.0 / ((s + 0.5) * (s + 0.5) + 4.0); },
     [](double t) { return std::exp(-0.5 * t) * std::sin(2.0 * t); }, 1e-8, false},
};

class InvertPairs : public ::testing::TestWithParam<Pair> {};

TEST_P(InvertPairs, adaptive_de_hoog_meets_the_class_accuracy) {
    const Pair& p = GetParam();
    const std::vector<double> t = times(0.1, 20.0, 40);
    const qv::InvertOutcome out = qv::invert_dehoog(p.F, t, qv::DehoogOptions{});
    EXPECT_LE(worst_error(p, t, out.f), p.tol) << p.name;
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_NE(out.status[i], qv::InvertStatus::nonfinite) << t[i];
}

TEST_P(InvertPairs, shared_tables_meet_the_class_accuracy_with_fewer_calls) {
    const Pair& p = GetParam();
    const std::vector<double> t = times(0.1, 20.0, 120);
    qv::DehoogOptions shared;
    shared.share_ratio = std::pow(2.0, 0.25);
    const qv::InvertOutcome out = qv::invert_dehoog(p.F, t, shared);
    EXPECT_LE(worst_error(p, t, out.f), p.tol) << p.name;
    // 120 t over 7.6 octaves in groups of a quarter octave: 31 tables.
    EXPECT_LT(out.calls, 31u * 129u);
}

TEST_P(InvertPairs, talbot_is_accurate_for_smooth_F_only) {
    const Pair& p = GetParam();
    const std::vector<double> t = times(0.1, 20.0, 40);
    const qv::InvertOutcome out = qv::invert_talbot(p.F, t, qv::TalbotOptions{});
    EXPECT_EQ(out.calls, 14u * t.size() + 1);  // 14 per t, one on the real axis
    // The optimised contour with 14 evaluations: the class accuracy (3e-14 to
    // 1e-11 measured, relative above 1e-3 of max|f|).
    if (p.smooth)
        EXPECT_LE(worst_error(p, t, out.f), p.tol) << p.name;
    else
        EXPECT_GT(worst_error(p, t, out.f), 1e-3) << p.name;  // singularities off the axis: wrong, not slow
}

INSTANTIATE_TEST_SUITE_P(invert, InvertPairs, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<Pair>& info) { return std::string(info.param.name); });

}  // namespace

TEST(invert, quotient_difference_fraction_reproduces_the_power_series) {
    // The n-th approximant of the fraction agrees with Σ a_k z^k to order z^n:
    // at z = 1e-2 the two differ by about a_{n+1} z^{n+1} only.
    std::vector<C> a;
    for (int k = 0; k <= 8; ++k) a.push_back(C(1.0 / (k + 2.0), 0.3 * k));
    const std::vector<C> d = qv::detail::qd_coefficients(a);
    const C z(0.01, 0.004);
    for (std::size_t n : {2u, 4u, 8u}) {
        C series(0.0, 0.0), power(1.0, 0.0);
        for (std::size_t k = 0; k <= n; ++k) {
            series += a[k] * power;
            power *= z;
        }
        const qv::detail::Approximants c = qv::detail::approximants(d, n, z, false);
        EXPECT_LT(std::abs(c.last - series), 10.0 * std::abs(power) * 3.0 + 1e-15) << n;
    }
}

// The table computed the textbook way, one complex column at a time with the
// library's division: the reference for the split, four-at-a-time kernel.
std::vector<C> reference_qd(const std::vector<C>& a) {
    const std::size_t n = a.size() - 1, m = n / 2;
    std::vector<C> d(n + 1), q(n), e(n + 1, C(0.0, 0.0));
    d[0] = a[0];
    for (std::size_t i = 0; i < n; ++i) q[i] = a[i + 1] / a[i];
    for (std::size_t r = 1; r <= m; ++r) {
        std::vector<C> e_next(n + 1, C(0.0, 0.0)), q_next(n, C(0.0, 0.0));
        for (std::size_t i = 0; i + 2 * r <= n; ++i) e_next[i] = q[i + 1] - q[i] + e[i + 1];
        d[2 * r - 1] = -q[0];
        d[2 * r] = -e_next[0];
        for (std::size_t i = 0; i + 2 * r < n; ++i) q_next[i] = q[i + 1] * e_next[i + 1] / e_next[i];
        q = q_next;
        e = e_next;
    }
    return d;
}

class QuotientDifferenceScale : public ::testing::TestWithParam<double> {};

TEST_P(QuotientDifferenceScale, gives_the_fraction_of_the_textbook_table) {
    // The Fourier coefficients the inversion builds for 1/(s + 1) at t = 1
    // (M = 24), times a power of two: at 2^±530 the squared moduli leave the
    // double range, so every division takes the scaled fallback, not the fast one.
    const double scale = GetParam();
    const double period = 2.0, shift = -std::log(1e-13) / (2.0 * period);
    std::vector<C> a;
    for (int k = 0; k <= 48; ++k) a.push_back(scale / (C(shift, 3.141592653589793 * k / period) + 1.0));
    a[0] *= 0.5;  // the k = 0 term of the real series counts half
    const std::vector<C> got = qv::detail::qd_coefficients(a);
    const std::vector<C> want = reference_qd(a);
    ASSERT_EQ(got.size(), want.size());
    // The late coefficients are ill-conditioned (two roundings of the same
    // table differ in d_40 by O(1)), but the fraction they form is not: its
    // value is what must agree, to roundoff amplified by a few digits.
    const C z = std::polar(1.0, 3.141592653589793 / period);
    const C value = qv::detail::approximants(got, 48, z, true).last;
    const C expected = qv::detail::approximants(want, 48, z, true).last;
    EXPECT_LE(std::abs(value - expected), 1e-12 * std::abs(expected));
    // And 1/(s + 1) inverts to e^{-1} through it (the factor e^{γt}/T of the series).
    const double f = std::exp(shift) / period * (value / scale).real();
    EXPECT_NEAR(f, std::exp(-1.0), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(invert, QuotientDifferenceScale,
                         ::testing::Values(1.0, std::ldexp(1.0, 530), std::ldexp(1.0, -530)));

TEST(invert, four_tables_at_once_are_the_single_table_bit_for_bit) {
    // Four series of one length side by side in the lanes, of mixed scales:
    // some lanes' divisors leave the range of the one-division quotient (2^±530)
    // while their neighbours' do not, and some series hit a zero divisor
    // (a_k = 0, a degenerate table) that leaves non-finite entries.
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal(0.0, 1.0);
    const double scales[] = {1.0, std::ldexp(1.0, 530), std::ldexp(1.0, -530), 1e-3};
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t size = 3 + 2 * static_cast<std::size_t>(trial % 40);
        std::array<std::vector<C>, 4> a;
        for (std::size_t j = 0; j < 4; ++j) {
            const double scale = scales[(trial + j) % 4];
            for (std::size_t k = 0; k < size; ++k)
                a[j].push_back(scale * C(normal(rng), normal(rng)) / (1.0 + static_cast<double>(k)));
            if (static_cast<std::size_t>(trial % 7) == j) a[j][size / 2] = C(0.0, 0.0);
        }
        std::array<std::vector<C>, 4> got;
        for (std::vector<C>& d : got) d.assign(size, C(7.0, 7.0));
        qv::detail::QdWork work;
        qv::detail::qd_coefficients({a[0].data(), a[1].data(), a[2].data(), a[3].data()}, size,
                                    {got[0].data(), got[1].data(), got[2].data(), got[3].data()}, work);
        for (std::size_t j = 0; j < 4; ++j) {
            const std::vector<C> want = qv::detail::qd_coefficients(a[j]);
            for (std::size_t k = 0; k < size; ++k)
                EXPECT_TRUE(qv::testing::same_bits(got[j][k], want[k])) << trial << " " << j << " " << k;
        }
    }
}

TEST(invert, fractions_in_lanes_are_the_single_point_fraction_bit_for_bit) {
    // Coefficients over many magnitudes, including ones whose |1 + w|² leaves
    // the double range (the lanes then hand back to the scalar path), at
    // lengths from below the second chain's start (n < 8) to past it; up to
    // seven points (a full group of lanes and a partial one), sharing one set
    // of coefficients (the t of one table) or each with its own (a table per t).
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int trial = 0; trial < 400; ++trial) {
        const std::size_t n = 2 + static_cast<std::size_t>(trial % 60);
        const std::size_t count = 1 + static_cast<std::size_t>(trial % 7);
        const bool shared = trial % 2 == 0;
        std::vector<std::vector<C>> d(shared ? 1 : count, std::vector<C>(n + 1));
        for (std::vector<C>& one : d) {
            const double spread = trial % 10 == 0 ? 160.0 : 1.0;
            for (C& x : one) x = C(normal(rng), normal(rng)) * std::pow(10.0, spread * normal(rng));
        }
        std::vector<qv::detail::FractionLane> lanes;
        for (std::size_t p = 0; p < count; ++p)
            lanes.push_back({d[shared ? 0 : p].data(), std::polar(1.0, 3.0 * normal(rng))});
        for (const bool accelerate : {false, true}) {
            std::vector<qv::detail::Approximants> got(count);
            qv::detail::approximants(lanes.data(), count, n, accelerate, got.data());
            for (std::size_t p = 0; p < count; ++p) {
                const qv::detail::Approximants one = qv::detail::approximants(lanes[p].d, n, lanes[p].z, accelerate);
                EXPECT_TRUE(qv::testing::same_bits(got[p].last, one.last)) << trial << " " << p;
                EXPECT_TRUE(qv::testing::same_bits(got[p].far, one.far)) << trial << " " << p;
            }
        }
    }
}

TEST(invert, delayed_step_away_from_the_jump) {
    const std::vector<double> t = {0.2, 0.5, 1.5, 2.0, 5.0, 20.0};
    const qv::InvertOutcome out = qv::invert_dehoog([](C s) { return std::exp(-s) / s; }, t, qv::DehoogOptions{});
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(out.f[i], t[i] > 1.0 ? 1.0 : 0.0, 1e-10) << t[i];
}

TEST(invert, nan_from_F_gives_nan_at_the_affected_t_only) {
    // NaN left of Re s = 0.7: the abscissa γ = 14.97/T of t = 11 and 12 lies
    // there (T = 2t), that of t = 10 does not. Sharing one table (T = 24) would
    // put all three there; the table is split and only t = 11, 12 are lost.
    const qv::ComplexFunction F = [](C s) { return s.real() < 0.7 ? C(kNaN, 0.0) : 1.0 / (s + 1.0); };
    const std::vector<double> t = {10.0, 11.0, 12.0};
    for (const double ratio : {1.0, 1.3}) {
        qv::DehoogOptions options;
        options.share_ratio = ratio;
        const qv::InvertOutcome out = qv::invert_dehoog(F, t, options);
        // e^{-10} lies deep in the decay: the error is absolute, ~1e-13.
        EXPECT_NEAR(out.f[0], std::exp(-10.0), 1e-12) << ratio;
        EXPECT_NE(out.status[0], qv::InvertStatus::nonfinite) << ratio;
        for (std::size_t i : {1u, 2u}) {
            EXPECT_TRUE(std::isnan(out.f[i])) << ratio;
            EXPECT_EQ(out.status[i], qv::InvertStatus::nonfinite) << ratio;
        }
    }
}

TEST(invert, nan_everywhere_ends_with_nan) {
    const qv::ComplexFunction F = [](C) { return C(kNaN, kNaN); };
    const std::vector<double> t = {0.5, 1.0};
    for (const qv::InvertOutcome& out :
         {qv::invert_dehoog(F, t, qv::DehoogOptions{}), qv::invert_talbot(F, t, qv::TalbotOptions{})}) {
        for (std::size_t i = 0; i < t.size(); ++i) {
            EXPECT_TRUE(std::isnan(out.f[i]));
            EXPECT_EQ(out.status[i], qv::InvertStatus::nonfinite);
        }
    }
}

TEST(invert, zero_transform_is_zero_and_degenerate_series_are_reported) {
    const std::vector<double> t = {1.0};
    const qv::InvertOutcome zero = qv::invert_dehoog([](C) { return C(0.0, 0.0); }, t, qv::DehoogOptions{});
    EXPECT_EQ(zero.f[0], 0.0);
    EXPECT_EQ(zero.status[0], qv::InvertStatus::converged);
    // F = 0 except at the real abscissa: the quotients a_1/a_0 = 0 end the
    // fraction after its first term, which cannot be trusted.
    const qv::InvertOutcome degenerate =
        qv::invert_dehoog([](C s) { return s.imag() == 0.0 ? C(1.0, 0.0) : C(0.0, 0.0); }, t, qv::DehoogOptions{});
    EXPECT_TRUE(std::isnan(degenerate.f[0]));
    EXPECT_EQ(degenerate.status[0], qv::InvertStatus::breakdown);
}

TEST(invert, vectorized_stages_give_the_values_of_the_driver) {
    // The staged interface, fed all pending values at once, is what the
    // binding's vectorized route does; it must match the per-call driver.
    const qv::ComplexFunction F = [](C s) { return 1.0 / std::sqrt(s * s + 1.0); };
    const std::vector<double> t = times(0.5, 15.0, 9);
    const qv::InvertOutcome direct = qv::invert_dehoog(F, t, qv::DehoogOptions{});
    qv::DehoogInversion staged(t, qv::DehoogOptions{});
    int rounds = 0;
    while (!staged.done()) {
        std::vector<C> values;
        for (const C& s : staged.pending()) values.push_back(F(s));
        staged.supply(values);
        ++rounds;
    }
    EXPECT_GT(rounds, 1);  // J0 needs a raised order at the larger t
    EXPECT_EQ(staged.outcome().f, direct.f);
    EXPECT_EQ(staged.outcome().calls, direct.calls);
}

TEST(invert, the_side_left_of_zero_shows_poles_right_of_the_contour) {
    // f = e^{-t} sin(2t)/2, poles -1 ± 2i, abscissa -10: the contour of t
    // (γ = -10 + 15/T, T = 2t) passes right of the poles at t = 0.5 and left
    // of them from t = 2 on, where it inverts the transform's other side: 0
    // for t > 0 and -f(t) for t < 0, which the series at -τ gives to its
    // estimate. With the abscissa right of the poles (-0.5), the side left
    // of 0 holds only the aliased copies.
    const qv::ComplexFunction F = [](C s) { return 1.0 / ((s + 1.0) * (s + 1.0) + 4.0); };
    const auto f = [](double t) { return std::exp(-t) * std::sin(2.0 * t) / 2.0; };
    const std::vector<double> t = {0.5, 2.0, 5.0, 10.0};
    qv::DehoogOptions wrong;
    wrong.abscissa = -10.0;
    qv::DehoogInversion left_of_poles(t, wrong);
    qv::detail::drive(left_of_poles, F);
    for (std::size_t i = 1; i <= 2; ++i) {
        // (Near the jump of the series at 0 its estimate can run 20 times
        // below its error: within 1 %.)
        EXPECT_TRUE(left_of_poles.sees_left_side(i)) << t[i];
        const double tau = left_of_poles.left_side_time(i);
        EXPECT_LT(tau, 0.0);
        EXPECT_NEAR(left_of_poles.left_side(i), -f(tau), 1e-2 * std::abs(f(tau))) << t[i];
    }
    // One contour alone cannot tell the aliased copies of f from that side
    // when the abscissa is this far off (e^{-at} f grows as e^{9t}, and its
    // copy at -τ for t = 0.5 is above the bound for one of bounded growth);
    // the verified inversion asks the second evaluation, and flags every t
    // whose contour lies left of one that sees the side (t = 10 here, whose
    // own view is lost in that bound).
    qv::InvertOptions verified;
    verified.abscissa = -10.0;
    const qv::InvertOutcome out = qv::invert(F, t, verified);
    // (At t = 0.5 the contour passes right of the poles, but the copies of
    // so fast a growth reach its value too: 2e-6 off, "unreliable".)
    if (out.status[0] == qv::InvertStatus::converged) {
        EXPECT_NEAR(out.f[0], f(t[0]), 1e-9 * std::abs(f(t[0])));
    }
    for (std::size_t i = 1; i < t.size(); ++i) EXPECT_EQ(out.status[i], qv::InvertStatus::singularity) << t[i];
    qv::DehoogOptions right = wrong;
    right.abscissa = -0.5;
    qv::DehoogInversion right_of_poles(t, right);
    qv::detail::drive(right_of_poles, F);
    for (std::size_t i = 0; i < t.size(); ++i) {
        EXPECT_FALSE(right_of_poles.sees_left_side(i)) << t[i];
        EXPECT_LT(std::abs(right_of_poles.left_side(i)), 1e-12) << t[i];
    }
    // An abscissa of 0 and above does not look (the verified inversion's two
    // contours tell the aliases of a fast-growing f apart there).
    qv::DehoogInversion at_zero(t, qv::DehoogOptions{});
    qv::detail::drive(at_zero, F);
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_FALSE(at_zero.sees_left_side(i));
}

TEST(invert, bad_input_is_refused_with_the_routine_name) {
    const qv::ComplexFunction F = [](C s) { return 1.0 / s; };
    const struct {
        std::vector<double> t;
        double tol;
    } cases[] = {
        {{1.0, 0.0}, 1e-10}, {{-1.0}, 1e-10}, {{kNaN}, 1e-10}, {{std::numeric_limits<double>::infinity()}, 1e-10},
        {{1.0}, 0.0},        {{1.0}, 1.0},    {{1.0}, kNaN}};
    for (const auto& c : cases) {
        qv::DehoogOptions d;
        d.tol = c.tol;
        qv::TalbotOptions tb;
        tb.tol = c.tol;
        try {
            qv::invert_dehoog(F, c.t, d);
            ADD_FAILURE() << "dehoog accepted bad input";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind("invert_dehoog: ", 0), 0u) << e.what();
        }
        try {
            qv::invert_talbot(F, c.t, tb);
            ADD_FAILURE() << "talbot accepted bad input";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind("invert_talbot: ", 0), 0u) << e.what();
        }
    }
    qv::DehoogInversion inv({1.0}, qv::DehoogOptions{});
    EXPECT_THROW(inv.supply({C(1.0, 0.0)}), std::invalid_argument);  // fewer values than abscissae
}

// ---------------------------------------------------------------------------
// The verified inversion

namespace {

struct Verdict {
    const char* name;
    qv::ComplexFunction F;
    double (*f)(double);
    double abscissa;
    double t_max;
    double jump = -1.0;  // a jump of f, where no method converges (excluded ±0.05)
};

// Growth, long oscillation, a delay: with the abscissa each pair inverts; a
// converged value is within 10 tol of f (relative, or absolute below 1e-3 of
// the peak) whatever the method.
const Verdict kVerdicts[] = {
    {"growth", [](C s) { return 1.0 / (s - 2.0); }, [](double t) { return std::exp(2.0 * t); }, 2.0, 10.0},
    {"growing_sine", [](C s) { return 1.0 / ((s - 0.5) * (s - 0.5) + 1.0); },
     [](double t) { return std::exp(0.5 * t) * std::sin(t); }, 0.5, 20.0},
    {"sine_5t", [](C s) { return 5.0 / (s * s + 25.0); }, [](double t) { return std::sin(5.0 * t); }, 0.0, 20.0},
    {"delayed_decay", [](C s) { return std::exp(-2.0 * s) / (s + 1.0); },
     [](double t) { return t > 2.0 ? std::exp(2.0 - t) : 0.0; }, 0.0, 20.0, 2.0},
};

class VerifiedInversion : public ::testing::TestWithParam<std::tuple<Verdict, qv::InvertMethod, bool>> {};

TEST_P(VerifiedInversion, converged_values_are_within_ten_tol) {
    const auto& [v, method, with_abscissa] = GetParam();
    const std::vector<double> t = times(0.1, v.t_max, 30);
    qv::InvertOptions options;
    options.method = method;
    options.abscissa = with_abscissa ? v.abscissa : 0.0;
    const qv::InvertOutcome out = qv::invert(v.F, t, options);
    double top = 0.0;
    for (const double ti : t)
        if (std::abs(ti - v.jump) > 0.05) top = std::max(top, std::abs(v.f(ti)));
    int converged = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (out.status[i] != qv::InvertStatus::converged || std::abs(t[i] - v.jump) < 0.05) continue;
        ++converged;
        const double exact = v.f(t[i]);
        EXPECT_LE(std::abs(out.f[i] - exact), 10.0 * options.tol * std::max(std::abs(exact), 1e-3 * top))
            << v.name << " t = " << t[i];
    }
    // de Hoog (either) with the abscissa inverts every t of these pairs; a
    // growing f without it cannot be inverted at the large t.
    if (with_abscissa && method != qv::InvertMethod::talbot && v.abscissa > 0.0) {
        EXPECT_EQ(converged, static_cast<int>(t.size())) << v.name;
    }
    if (!with_abscissa && v.abscissa > 0.0) {
        EXPECT_LT(converged, static_cast<int>(t.size())) << v.name;
    }
    EXPECT_GT(out.check_calls, 0u);
}

INSTANTIATE_TEST_SUITE_P(invert, VerifiedInversion,
                         ::testing::Combine(::testing::ValuesIn(kVerdicts),
                                            ::testing::Values(qv::InvertMethod::automatic, qv::InvertMethod::dehoog,
                                                              qv::InvertMethod::talbot),
                                            ::testing::Bool()));

}  // namespace

TEST(invert, real_axis_probe_tells_poles_from_zeros) {
    // Left of 0, the abscissa far from F's own scale: the probe samples about
    // 0 too, and there also follows peaks of |F| (a double pole changes no
    // sign) and reports F not real on the axis (a branch cut).
    struct Case {
        qv::ComplexFunction F;
        double abscissa;
        double pole;  // NaN: none right of the abscissa
        double t_min = 1.0, t_max = 10.0;
    } cases[] = {
        {[](C s) { return 1.0 / (s - 3.0); }, 0.0, 3.0},
        {[](C s) { return 1.0 / ((s - 0.7) * (s + 1.0)); }, 0.0, 0.7},
        {[](C s) { return (1.0 - s) / (s * (s + 1.0)); }, 0.0, kNaN},  // 1 - 2e^{-t}: F crosses zero at 1
        {[](C s) { return 1.0 / (s + 1.0); }, 0.0, kNaN},
        {[](C s) { return 1.0 / (s + 1.0); }, -1e6, -1.0},
        {[](C s) { return 1.0 / ((s + 1.0) * (s + 1.0)); }, -1e3, -1.0},
        {[](C s) { return 1.0 / ((s + 1.0) * (s + 1.0)); }, 0.0, kNaN},
        {[](C s) { return (s + 2.0) / ((s + 2.0) * (s + 2.0) + 1.0); }, -1.5, kNaN},  // |F| peaks at -1, smoothly
        {[](C s) { return 1.0 / std::sqrt(s + 1.0); }, -30.0, -1.0},
        // two poles within one step of the samples, a zero between them: the
        // right one is found by the pass after the left one's
        {[](C s) { return 0.79 / (s + 6.94) + 0.55 / (s + 4.99); }, -8.06, -4.99, 0.05, 20.0},
        // a zero between two double poles: their peaks are searched as well
        {[](C s) { return 0.2165 / ((s + 3.28) * (s + 3.28)) - 0.673 / ((s + 7.37) * (s + 7.37)); }, -3987.0, -3.28,
         0.05, 20.0},
    };
    for (const Case& c : cases) {
        qv::RealAxisProbe probe(c.abscissa, c.t_min, c.t_max);
        while (!probe.done()) {
            std::vector<C> values;
            for (const C& s : probe.pending()) values.push_back(c.F(s));
            probe.supply(values);
        }
        if (std::isnan(c.pole)) {
            EXPECT_TRUE(std::isnan(probe.singularity())) << c.abscissa << " " << probe.singularity();
        } else if (c.abscissa < 0.0) {  // an upper bound, close to the pole or at the next sample
            EXPECT_GE(probe.singularity(), c.pole) << c.abscissa;
            EXPECT_LE(probe.singularity(), c.pole + 0.5) << c.abscissa;
        } else {
            EXPECT_NEAR(probe.singularity(), c.pole, 1e-6 * c.pole);
        }
    }
}

TEST(invert, oscillation_reaches_omega_t_of_hundreds) {
    // The head of the series summed directly past the resonance: sin t to
    // t = 200 within 1e-8, all converged.
    const std::vector<double> t = {50.0, 100.0, 150.0, 200.0};
    const qv::InvertOutcome out = qv::invert([](C s) { return 1.0 / (s * s + 1.0); }, t, qv::InvertOptions{});
    for (std::size_t i = 0; i < t.size(); ++i) {
        EXPECT_NEAR(out.f[i], std::sin(t[i]), 1e-8) << t[i];
        EXPECT_EQ(out.status[i], qv::InvertStatus::converged) << t[i];
    }
}

TEST(invert, powers_of_two_scale_the_result_exactly) {
    const std::vector<double> t = times(0.1, 10.0, 9);
    for (const qv::InvertMethod method :
         {qv::InvertMethod::automatic, qv::InvertMethod::dehoog, qv::InvertMethod::talbot}) {
        qv::InvertOptions options;
        options.method = method;
        const qv::InvertOutcome unit = qv::invert([](C s) { return 1.0 / std::sqrt(s + 1.0); }, t, options);
        for (const int e : {-1000, 1000}) {
            const qv::InvertOutcome big =
                qv::invert([e](C s) { return std::ldexp(1.0, e) / std::sqrt(s + 1.0); }, t, options);
            for (std::size_t i = 0; i < t.size(); ++i) {
                EXPECT_EQ(big.f[i], std::ldexp(unit.f[i], e)) << e << " " << t[i];
                EXPECT_EQ(big.status[i], unit.status[i]);
            }
        }
    }
}

TEST(invert, staged_verified_inversion_matches_the_driver) {
    const qv::ComplexFunction F = [](C s) { return std::log(1.0 + 1.0 / s); };
    const std::vector<double> t = times(0.2, 30.0, 25);
    const qv::InvertOutcome direct = qv::invert(F, t, qv::InvertOptions{});
    qv::Inversion staged(t, qv::InvertOptions{});
    while (!staged.done()) {
        std::vector<C> values;
        for (const C& s : staged.pending()) values.push_back(F(s));
        staged.supply(values);
    }
    EXPECT_EQ(staged.outcome().f, direct.f);
    EXPECT_EQ(staged.outcome().calls, direct.calls);
    EXPECT_EQ(staged.outcome().check_calls, direct.check_calls);
}

TEST(invert, verified_inversion_refuses_bad_abscissa) {
    qv::InvertOptions options;
    options.abscissa = std::numeric_limits<double>::infinity();
    EXPECT_THROW(qv::Inversion({1.0}, options), std::invalid_argument);
    options.abscissa = kNaN;
    EXPECT_THROW(qv::Inversion({1.0}, options), std::invalid_argument);
}

// The nested check: a de Hoog run on the doubled period of a finished run
// (same groups, same shift) takes that run's values at its even abscissae.
// Taking them must change nothing but the calls: the result is bit for bit
// that of the same run calling F everywhere, and F is never asked at an
// abscissa the donor already had.
TEST(invert, donated_values_change_the_calls_only) {
    const qv::ComplexFunction F = [](C s) { return 2.0 / ((s + 0.5) * (s + 0.5) + 4.0); };
    for (const std::vector<double>& t : {std::vector<double>{2.0}, times(0.1, 20.0, 60)}) {
        qv::DehoogOptions first;
        first.share_ratio = 2.0;
        qv::DehoogInversion donor(t, first);
        std::vector<C> asked;
        while (!donor.done()) {
            std::vector<C> values;
            for (const C& s : donor.pending()) {
                asked.push_back(s);
                values.push_back(F(s));
            }
            donor.supply(values);
        }
        qv::DehoogOptions nested = first;
        nested.period_factor = 2.0 * first.period_factor;
        nested.alias_exponent = 2.0 * first.alias_exponent;
        const qv::InvertOutcome alone = qv::invert_dehoog(F, t, nested);
        nested.donor = &donor;
        qv::DehoogInversion taking(t, nested);
        while (!taking.done()) {
            std::vector<C> values;
            for (const C& s : taking.pending()) {
                for (const C& before : asked) EXPECT_NE(s, before);
                values.push_back(F(s));
            }
            taking.supply(values);
        }
        EXPECT_EQ(taking.outcome().f, alone.f);
        EXPECT_EQ(taking.outcome().error, alone.error);
        EXPECT_LT(2 * taking.outcome().calls, alone.calls + t.size() * 4);  // about half: the odd abscissae
        // A donor whose period is not an integer fraction of this one's, or
        // an unfinished one, is refused.
        qv::DehoogOptions wrong = nested;
        wrong.period_factor = 2.5 * first.period_factor;
        EXPECT_THROW(qv::DehoogInversion(t, wrong), std::invalid_argument);
        qv::DehoogInversion unfinished(t, first);
        wrong = nested;
        wrong.donor = &unfinished;
        EXPECT_THROW(qv::DehoogInversion(t, wrong), std::invalid_argument);
    }
}
