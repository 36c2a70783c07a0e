#include "core/batch/warm_start.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/batch/images.hpp"
#include "core/tests/support.hpp"

namespace quorvane {
namespace {

using testing::same_bits;

// Photon-count decays of two lifetimes that vary a little from pixel to
// pixel; decay 3 has a NaN, decay 7 is all zero.
testing::CountImage make_image() {
    testing::CountImageSettings draw;
    draw.n = 96;
    draw.count = 12;
    draw.seed = 17;
    draw.a1 = 200.0;
    draw.l1 = 0.5;
    draw.a2 = 600.0;
    draw.l2 = 4.0;
    draw.spread = 0.15;
    testing::CountImage im = testing::count_image(draw);
    im.Y[3 * im.n + 11] = std::nan("");
    for (std::size_t i = 0; i < im.n; ++i) im.Y[7 * im.n + i] = 0.0;
    return im;
}

BatchInput poisson_input(const testing::CountImage& im, const Basis& basis) {
    return testing::two_components(basis, im.Y.data(), im.count, NoiseModel::poisson);
}

TEST(BatchWarmStart, RecoversExactRatesFromAStartThirtyPercentOff) {
    // Noise-free counts (the likelihood needs no integers): the optimum is the
    // truth, and the search must reach it from a start well away from it.
    const std::vector<double> t = testing::linspace(0.0, 12.0, 128);
    const std::vector<double> y = testing::exp_sum(t, {300.0, 900.0}, {0.35, 2.5});
    ExponentialBasis basis(t.data(), t.size());
    BatchInput in = testing::two_components(basis, y.data(), 1, NoiseModel::poisson);
    SharedStart start;
    start.usable = true;
    start.rates = {0.35 * 1.3, 2.5 * 0.7};
    WarmPlan plan;
    ASSERT_TRUE(make_warm_plan(in, start, plan));
    const FitResult r = fit_from_start(plan, y.data());
    ASSERT_EQ(r.status, FitStatus::converged) << r.message;
    ASSERT_EQ(r.rates.size(), 2u);
    EXPECT_NEAR(r.rates[0], 0.35, 1e-7 * 0.35);
    EXPECT_NEAR(r.rates[1], 2.5, 1e-7 * 2.5);
    EXPECT_NEAR(r.amplitudes[0], 300.0, 1e-6 * 300.0);
    EXPECT_NEAR(r.amplitudes[1], 900.0, 1e-6 * 900.0);
    EXPECT_LT(r.deviance, 1e-9);
    EXPECT_LE(r.iterations, 20);
    ASSERT_EQ(r.fitted.size(), t.size());
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(r.fitted[i], y[i], 1e-7 * y[0]);

    // One iteration from there cannot meet the optimality conditions: the
    // search must report its cap, not convergence.
    in.options.max_iterations = 1;
    ASSERT_TRUE(make_warm_plan(in, start, plan));
    const FitResult capped = fit_from_start(plan, y.data());
    ASSERT_EQ(capped.status, FitStatus::max_iterations) << capped.message;
    EXPECT_NE(capped.message.find("iteration limit"), std::string::npos) << capped.message;
    EXPECT_GT(capped.deviance, 1e-6);  // indeed short of the optimum (0 for these counts)
}

TEST(BatchWarmStart, RowsAreTheSingleDecayFitsWhateverTheWorkerCount) {
    const testing::CountImage im = make_image();
    ExponentialBasis basis(im.t.data(), im.n);
    const BatchInput in = poisson_input(im, basis);
    const BatchArrays one = fit_many_decays(in, BatchStart::global, 1);
    const BatchArrays three = fit_many_decays(in, BatchStart::global, 3);
    ASSERT_EQ(one.start_rates.size(), 2u);
    const SharedStart start = find_shared_start(in);
    ASSERT_TRUE(start.usable);
    EXPECT_EQ(start.decays, im.count - 2);  // the NaN and the all-zero decays are not summed
    WarmPlan plan;
    ASSERT_TRUE(make_warm_plan(in, start, plan));
    for (std::size_t d = 0; d < im.count; ++d) {
        EXPECT_EQ(one.status[d], three.status[d]);
        EXPECT_EQ(one.iterations[d], three.iterations[d]);
        EXPECT_TRUE(same_bits(one.chi2[d], three.chi2[d]));
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_TRUE(same_bits(one.rates[d * 2 + k], three.rates[d * 2 + k]));
            EXPECT_TRUE(same_bits(one.amplitudes_err[d * 2 + k], three.amplitudes_err[d * 2 + k]));
        }
        if (d == 3 || d == 7) continue;
        const FitResult alone = fit_from_start(plan, im.Y.data() + d * im.n);
        ASSERT_EQ(one.status[d], static_cast<int>(to_decay_status(alone.status))) << d;
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_TRUE(same_bits(one.rates[d * 2 + k], alone.rates[k])) << d;
            EXPECT_TRUE(same_bits(one.rates_err[d * 2 + k], alone.rates_err[k])) << d;
        }
        EXPECT_TRUE(same_bits(one.chi2[d], alone.chi2));
        EXPECT_LT(alone.iterations, 15) << d;
    }
    EXPECT_EQ(one.status[3], static_cast<int>(DecayStatus::invalid_data));
    EXPECT_EQ(one.status[7], static_cast<int>(DecayStatus::too_few_counts));
    EXPECT_TRUE(std::isnan(one.rates[3 * 2]) && std::isnan(one.rates[7 * 2 + 1]));
}

TEST(BatchWarmStart, SharedStartDoesNotDependOnTheWorkerCount) {
    // More rows than one block of the parallel sum: the blocks' order is fixed.
    const testing::CountImage im = make_image();
    std::vector<double> Y;
    for (int copy = 0; copy < 110; ++copy) Y.insert(Y.end(), im.Y.begin(), im.Y.end());
    ExponentialBasis basis(im.t.data(), im.n);
    BatchInput in = poisson_input(im, basis);
    in.Y = Y.data();
    in.n_decays = 110 * im.count;
    const SharedStart one = find_shared_start(in, 1);
    ASSERT_TRUE(one.usable);
    EXPECT_EQ(one.decays, 110 * (im.count - 2));
    for (unsigned workers : {2u, 3u}) {
        const SharedStart other = find_shared_start(in, workers);
        ASSERT_EQ(other.rates.size(), 2u);
        EXPECT_TRUE(same_bits(one.rates[0], other.rates[0]) && same_bits(one.rates[1], other.rates[1]));
        EXPECT_EQ(other.screening, one.screening);
    }
}

TEST(BatchWarmStart, AThreadsBuffersFollowTheModelSize) {
    // One component with an offset and two without have the same number of
    // linear columns: the second fit on the same thread must not reuse buffers
    // sized for the first.
    const testing::CountImage im = make_image();
    ExponentialBasis basis(im.t.data(), im.n);
    BatchInput two = poisson_input(im, basis);
    BatchInput one = two;
    one.options.n_components = 1;
    one.options.offset = true;
    SharedStart s1, s2;
    s1.usable = s2.usable = true;
    s1.rates = {1.0};
    s2.rates = {0.5, 4.0};
    WarmPlan p1, p2;
    ASSERT_TRUE(make_warm_plan(one, s1, p1));
    ASSERT_TRUE(make_warm_plan(two, s2, p2));
    FitResult fresh;
    std::thread([&] { fresh = fit_from_start(p2, im.Y.data()); }).join();
    (void)fit_from_start(p1, im.Y.data());
    const FitResult again = fit_from_start(p2, im.Y.data());
    ASSERT_EQ(again.rates.size(), 2u);
    EXPECT_TRUE(same_bits(again.rates[0], fresh.rates[0]) && same_bits(again.rates[1], fresh.rates[1]));
    EXPECT_TRUE(same_bits(again.chi2, fresh.chi2));
}

TEST(BatchWarmStart, OptionsOutsideTheRouteTakeThePerDecaySearch) {
    const testing::CountImage im = make_image();
    ExponentialBasis basis(im.t.data(), im.n);
    BatchInput in = poisson_input(im, basis);
    in.options.n_components = 0;  // K chosen per decay: no shared start
    EXPECT_FALSE(shared_start_applies(in.options));
    const BatchArrays warm = fit_many_decays(in, BatchStart::automatic, 2);
    const BatchArrays each = fit_many_decays(in, 2);
    EXPECT_TRUE(warm.start_rates.empty());
    for (std::size_t d = 0; d < im.count; ++d) {
        EXPECT_EQ(warm.status[d], each.status[d]);
        EXPECT_TRUE(same_bits(warm.rates[d * warm.width], each.rates[d * each.width]));
    }
}

}  // namespace
}  // namespace quorvane
