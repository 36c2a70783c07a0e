#include "core/detail/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvane::detail {
namespace {

// An item whose cost and result depend on its index only.
double busy_item(std::size_t i) {
    double s = 0.0;
    for (std::size_t k = 0; k < 200 + 37 * (i % 11); ++k) s += std::sin(0.001 * (i + 1) * k);
    return s;
}

TEST(ThreadPool, ResultsDoNotDependOnTheWorkerCount) {
    const std::size_t n = 103;  // not a multiple of any worker count below
    std::vector<double> reference(n);
    for (std::size_t i = 0; i < n; ++i) reference[i] = busy_item(i);
    for (Schedule schedule : {Schedule::contiguous, Schedule::balanced})
        for (unsigned workers : {0u, 1u, 2u, 3u, 8u, 200u}) {
            std::vector<double> out(n, std::nan(""));
            std::vector<int> runs(n, 0);
            WorkControl control;
            run_parallel(
                n, workers, control,
                [&](std::size_t i) {
                    out[i] = busy_item(i);
                    ++runs[i];
                },
                OnError::cancel_all, schedule);
            EXPECT_EQ(control.done.load(), n);
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_EQ(out[i], reference[i]) << workers << " workers, item " << i;
                EXPECT_EQ(runs[i], 1) << "item " << i << " ran " << runs[i] << " times";
            }
        }
}

TEST(ThreadPool, BalancedScheduleLetsAFreeWorkerTakeOverAStalledOnesShare) {
    // The thread that takes item 0 stalls for as long as the whole run should
    // take; with one fixed half per worker the other half of the items would
    // wait for it, with small chunks the free worker runs all of them.
    const std::size_t n = 64;
    WorkControl control;
    std::atomic<std::size_t> ran_while_stalled{0};
    std::atomic<bool> stalled{true};
    run_parallel(
        n, 2, control,
        [&](std::size_t i) {
            if (i == 0) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (control.done.load() < n - 2 && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                stalled = false;
            } else if (stalled) {
                ++ran_while_stalled;
            }
        },
        OnError::cancel_all, Schedule::balanced);
    EXPECT_EQ(control.done.load(), n);
    EXPECT_EQ(ran_while_stalled.load(), n - 2) << "the stalled worker's chunk (items 0, 1) is the only wait";
}

TEST(ThreadPool, EmptyWorkRunsNothing) {
    WorkControl control;
    run_parallel(0, 4, control, [](std::size_t) { FAIL(); });
    EXPECT_EQ(control.done.load(), 0u);
}

TEST(ThreadPool, CancelStopsWorkersBeforeTheirNextItem) {
    const std::size_t n = 100000;
    WorkControl control;
    std::atomic<std::size_t> ran{0};
    WorkRun run(n, 2, control, [&](std::size_t) {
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

TEST(ThreadPool, AnEscapedExceptionIsRethrownAfterAllWorkersEnded) {
    WorkControl control;
    std::atomic<int> seen{0};
    EXPECT_THROW(run_parallel(50, 3, control,
                              [&](std::size_t i) {
                                  seen.fetch_add(1);
                                  if (i == 20) throw std::runtime_error("item 20");
                              }),
                 std::runtime_error);
    EXPECT_TRUE(control.cancel.load());
}

TEST(ThreadPool, TheLowestFailingItemIsReportedWhateverTheTiming) {
    // Two chunks fail; the later one at once, the earlier one only after some
    // work. With the others left to finish, the report is the earlier chunk's
    // failure, and every chunk ran up to its own first failure.
    for (int trial = 0; trial < 20; ++trial) {
        WorkControl control;
        std::atomic<int> ran{0};
        try {
            run_parallel(
                40, 4, control,
                [&](std::size_t i) {
                    ran.fetch_add(1);
                    if (i == 7) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        throw std::runtime_error("item 7");
                    }
                    if (i == 20) throw std::runtime_error("item 20");
                },
                OnError::finish_others);
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "item 7");
        }
        // chunks [0,10) [10,20) [20,30) [30,40): 8 + 10 + 1 + 10 items ran
        EXPECT_EQ(ran.load(), 29);
    }
}

}  // namespace
}  // namespace quorvane::detail
