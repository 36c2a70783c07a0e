#include "core/batch/fit_many.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/fit/response_basis.hpp"
#include "core/tests/batch/images.hpp"
#include "core/tests/support.hpp"

namespace quorvane {
namespace {

using testing::same_bits;

// Two-lifetime photon-count histograms, and a few decays no fit can use.
testing::CountImage make_pixels() {
    testing::CountImageSettings draw;
    draw.n = 64;
    draw.count = 9;
    draw.dt = 0.2;
    draw.seed = 5;
    testing::CountImage p = testing::count_image(draw);
    p.Y[2 * p.n + 5] = std::nan("");                               // decay 2: a NaN
    p.Y[4 * p.n + 9] = -1.0;                                       // decay 4: a negative count
    for (std::size_t i = 0; i < p.n; ++i) p.Y[6 * p.n + i] = 0.0;  // decay 6: all zero
    return p;
}

// Every pixel, two components, on the given basis.
BatchInput two_component_input(const testing::CountImage& p, const Basis& basis) {
    return testing::two_components(basis, p.Y.data(), p.count);
}

TEST(BatchFitMany, EachRowIsTheSingleFitWhateverTheWorkerCount) {
    const testing::CountImage p = make_pixels();
    ExponentialBasis basis(p.t.data(), p.n);
    BatchInput in = two_component_input(p, basis);
    in.options.noise = NoiseModel::poisson;
    const BatchArrays one = fit_many_decays(in, 1);
    const BatchArrays three = fit_many_decays(in, 3);
    for (std::size_t d = 0; d < p.count; ++d) {
        EXPECT_EQ(one.status[d], three.status[d]);
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_TRUE(same_bits(one.rates[d * 2 + k], three.rates[d * 2 + k]));
            EXPECT_TRUE(same_bits(one.amplitudes_err[d * 2 + k], three.amplitudes_err[d * 2 + k]));
        }
        if (d == 2 || d == 4 || d == 6) continue;
        const FitResult alone = fit_decay(p.t.data(), p.Y.data() + d * p.n, nullptr, p.n, 0, in.options);
        ASSERT_EQ(one.status[d], static_cast<int>(to_decay_status(alone.status))) << d;
        ASSERT_EQ(alone.rates.size(), 2u);
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_TRUE(same_bits(one.rates[d * 2 + k], alone.rates[k])) << d;
            EXPECT_TRUE(same_bits(one.rates_err[d * 2 + k], alone.rates_err[k])) << d;
            EXPECT_TRUE(same_bits(one.amplitudes[d * 2 + k], alone.amplitudes[k])) << d;
        }
        EXPECT_TRUE(same_bits(one.chi2[d], alone.chi2));
    }
    EXPECT_EQ(one.status[2], static_cast<int>(DecayStatus::invalid_data));
    EXPECT_EQ(one.status[4], static_cast<int>(DecayStatus::invalid_data));
    EXPECT_EQ(one.status[6], static_cast<int>(DecayStatus::too_few_counts));
    for (std::size_t d : {2u, 4u, 6u}) {
        EXPECT_TRUE(std::isnan(one.rates[d * 2]) && std::isnan(one.chi2[d]) && std::isnan(one.offset[d]));
        EXPECT_EQ(one.n_components[d], 0);
    }
}

TEST(BatchFitMany, ResponseBasisFitsConvolvedDecays) {
    const std::size_t n = 128;
    const double dt = 0.1;
    std::vector<double> t(n), h(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) t[i] = dt * i;
    for (std::size_t j = 5; j < 14; ++j) h[j] = std::exp(-std::pow((j - 8.0) / 2.0, 2));
    ResponseBasis basis(t.data(), n, prepare_response({h, dt, 0.03, 0.0}, n));
    std::vector<double> a(n), b(n), y(n);
    basis.exponential(0.5, a.data(), nullptr);
    basis.exponential(4.0, b.data(), nullptr);
    for (std::size_t i = 0; i < n; ++i) y[i] = 2.0 * a[i] + 3.0 * b[i];
    BatchInput in = testing::two_components(basis, y.data(), 1);
    const BatchArrays r = fit_many_decays(in, 1);
    ASSERT_EQ(r.status[0], static_cast<int>(DecayStatus::ok));
    EXPECT_NEAR(r.rates[0], 0.5, 1e-6);
    EXPECT_NEAR(r.rates[1], 4.0, 1e-5);
    EXPECT_NEAR(r.amplitudes[0], 2.0, 1e-5);
    EXPECT_NEAR(r.amplitudes[1], 3.0, 1e-5);
}

TEST(BatchFitMany, CancelledBeforeStartLeavesEveryDecayCancelled) {
    const testing::CountImage p = make_pixels();
    ExponentialBasis basis(p.t.data(), p.n);
    const BatchInput in = two_component_input(p, basis);
    detail::WorkControl control;
    control.cancel = true;
    const BatchArrays r = fit_many_decays(in, 2, &control);
    for (std::size_t d = 0; d < p.count; ++d) EXPECT_EQ(r.status[d], static_cast<int>(DecayStatus::cancelled));
}

// Least-squares data without a decay (all zero, or pure noise) are fitted as
// fit fits them, and get its verdict: "no decay", no components, the same bits.
TEST(BatchFitMany, NoDecayRowsGetTheVerdictOfFit) {
    const std::size_t n = 40;
    std::vector<double> t(n), Y(3 * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        t[i] = 0.2 * static_cast<double>(i);
        Y[n + i] = std::sin(7.3 * static_cast<double>(i) * static_cast<double>(i));  // noise-like
        Y[2 * n + i] = std::exp(-0.7 * t[i]) + 1e-3 * std::sin(3.1 * static_cast<double>(i));
    }
    ExponentialBasis basis(t.data(), n);
    BatchInput in;
    in.basis = &basis;
    in.Y = Y.data();
    in.n_decays = 3;
    in.options.offset = true;
    const BatchArrays out = fit_many_decays(in, 2);
    const DecayStatus expected[] = {DecayStatus::no_decay, DecayStatus::no_decay, DecayStatus::ok};
    for (std::size_t d = 0; d < 3; ++d) {
        const FitResult alone = fit_decay(t.data(), Y.data() + d * n, nullptr, n, 0, in.options);
        EXPECT_EQ(out.status[d], static_cast<int>(expected[d])) << d << ": " << alone.message;
        EXPECT_EQ(out.n_components[d], alone.n_components) << d;
        EXPECT_TRUE(same_bits(out.offset[d], alone.offset)) << d;
        EXPECT_TRUE(same_bits(out.chi2[d], alone.chi2)) << d;
    }
    EXPECT_EQ(out.n_components[0], 0);
    EXPECT_TRUE(std::isnan(out.rates[0]));
    EXPECT_STREQ(to_string(DecayStatus::no_decay), "no decay");
}

}  // namespace
}  // namespace quorvane
