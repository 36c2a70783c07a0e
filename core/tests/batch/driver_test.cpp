#include "core/batch/driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/batch/status.hpp"

namespace quorvane {
namespace {

// An item whose cost and result depend on its index only.
double busy_item(std::size_t i) {
    double s = 0.0;
    for (std::size_t k = 0; k < 200 + 37 * (i % 11); ++k) s += std::sin(0.001 * (i + 1) * k);
    return s;
}

TEST(BatchDriver, ResultsDoNotDependOnTheWorkerCount) {
    const std::size_t n = 103;  // not a multiple of any worker count below
    std::vector<double> reference(n);
    for (std::size_t i = 0; i < n; ++i) reference[i] = busy_item(i);
    for (unsigned workers : {0u, 1u, 2u, 3u, 8u, 200u}) {
        std::vector<double> out(n, std::nan(""));
        BatchControl control;
        run_batch(n, workers, control, [&](std::size_t i) { out[i] = busy_item(i); });
        EXPECT_EQ(control.done.load(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], reference[i]) << workers << " workers, item " << i;
    }
}

TEST(BatchDriver, EmptyBatchRunsNothing) {
    BatchControl control;
    run_batch(0, 4, control, [](std::size_t) { FAIL(); });
    EXPECT_EQ(control.done.load(), 0u);
}

TEST(BatchDriver, CancelStopsWorkersBeforeTheirNextItem) {
    const std::size_t n = 100000;
    BatchControl control;
    std::atomic<std::size_t> ran{0};
    BatchRun run(n, 2, control, [&](std::size_t) {
        ran.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    while (control.done.load() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    control.cancel = true;
    while (!run.wait_for(std::chrono::milliseconds(50))) {
    }
    run.join();
    EXPECT_LT(ran.load(), n / 10);
    EXPECT_EQ(ran.load(), control.done.load());
}

TEST(BatchDriver, AnEscapedExceptionIsRethrownAfterAllWorkersEnded) {
    BatchControl control;
    std::atomic<int> seen{0};
    EXPECT_THROW(run_batch(50, 3, control,
                           [&](std::size_t i) {
                               seen.fetch_add(1);
                               if (i == 20) throw std::runtime_error("item 20");
                           }),
                 std::runtime_error);
    EXPECT_TRUE(control.cancel.load());
}

struct ScreenCase {
    std::vector<double> y;
    bool counts;
    DecayStatus expected;
};

TEST(BatchStatus, ScreeningNamesTheProblem) {
    const double nan = std::nan(""), inf = INFINITY;
    const std::vector<ScreenCase> cases = {
        {{5, 3, 2, 1, 1, 0}, false, DecayStatus::ok},
        {{5, 3, 2, 1, 1, 0}, true, DecayStatus::too_few_counts},  // 12 counts for 3 parameters
        {{50, 30, 20, 10, 1, 0}, true, DecayStatus::ok},
        {{5, nan, 2, 1, 1, 0}, false, DecayStatus::invalid_data},
        {{5, 3, inf, 1, 1, 0}, true, DecayStatus::invalid_data},
        {{5, 3, -1, 1, 1, 0}, true, DecayStatus::invalid_data},
        {{5, 3, -1, 1, 1, 0}, false, DecayStatus::ok},  // least squares: negative values are data
        {{0, 0, 0, 0, 0, 0}, false, DecayStatus::too_few_counts},
        {{0, 0, 0, 0, 0, 0}, true, DecayStatus::too_few_counts},
    };
    for (const auto& c : cases)
        EXPECT_EQ(screen_decay(c.y.data(), c.y.size(), c.counts, 3), c.expected)
            << to_string(c.expected) << " counts=" << c.counts;
    // fewer samples than parameters + 1
    const std::vector<double> short_y{9, 9, 9};
    EXPECT_EQ(screen_decay(short_y.data(), 3, false, 3), DecayStatus::too_few_counts);
}

}  // namespace
}  // namespace quorvane
