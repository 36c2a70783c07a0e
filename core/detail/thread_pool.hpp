// The one way the core runs independent items on worker threads: batch fits,
// rate distributions of many curves, the sampled-data transform's frequencies.
//
// T = min(workers, n) new threads take contiguous chunks of items from a
// shared counter, in order. Schedule::contiguous gives each worker one chunk
// of ceil(n/T) items (what the transform's callers have always seen: which
// items run after a failure depends only on the worker count);
// Schedule::balanced hands out small chunks until none is left, so a worker
// slowed by the rest of the machine simply takes fewer of them and the run
// ends when the work does rather than when the unluckiest fixed share does.
// Every item is computed by
// the same function from its own input only, so each item's result is the same
// bits whatever the worker count and whichever thread ran it. Workers share
// three atomics: the next chunk, a progress counter the caller may read at any
// time and a cancel flag that stops every worker before its next item. The
// caller starts the workers, may wait in slices (to look after signals and
// progress), then joins.
//
// Items should report trouble in their own results. An exception that escapes
// an item ends that worker's run; join() rethrows the one of the lowest item
// index among the items that failed. Whether the other workers go on is the
// caller's choice (OnError): a batch of fits stops them all, the transform
// lets them finish, as its callers have always seen.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/detail/cancel.hpp"

namespace quorvane::detail {

// The platform's hardware concurrency, or 1 when it reports none.
inline unsigned hardware_workers() {
    const unsigned reported = std::thread::hardware_concurrency();
    return reported == 0 ? 1u : reported;
}

struct WorkControl {
    std::atomic<std::size_t> done{0};  // items finished (in any order)
    std::atomic<bool> cancel{false};   // set by anyone: workers stop before their next item
};

enum class OnError {
    cancel_all,     // an escaped exception cancels every worker
    finish_others,  // only the failing worker stops; the others run to the end
};

enum class Schedule {
    contiguous,  // one chunk of ceil(n/T) items per worker
    balanced,    // about sixteen chunks per worker, taken as workers come free
};

// Runs item(i) for i in [0, n) on `workers` threads (0 is treated as 1, and
// never more threads than items).
class WorkRun {
public:
    WorkRun(std::size_t n, unsigned workers, WorkControl& control, std::function<void(std::size_t)> item,
            OnError on_error = OnError::cancel_all, Schedule schedule = Schedule::contiguous)
        : control_(control),
          item_(std::move(item)),
          on_error_(on_error),
          schedule_(schedule),
          inherited_(current_cancel_flag()) {
        const std::size_t T = std::max<std::size_t>(1, std::min<std::size_t>(workers == 0 ? 1 : workers, n));
        // Balanced: about sixteen chunks per worker, small enough to even out
        // a slowed worker, large enough that the shared counter is touched
        // rarely.
        n_ = n;
        chunk_ = schedule == Schedule::balanced ? std::clamp<std::size_t>(n / (16 * T), 1, 256)
                                                : (n == 0 ? 1 : (n + T - 1) / T);
        threads_.reserve(T);
        for (std::size_t w = 0; w < T && w * chunk_ < n; ++w) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++running_;
            }
            try {
                threads_.emplace_back([this] { work(); });
            } catch (...) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    --running_;
                }
                control_.cancel = true;
                join_threads();
                throw;
            }
        }
    }

    WorkRun(const WorkRun&) = delete;
    WorkRun& operator=(const WorkRun&) = delete;
    ~WorkRun() {
        control_.cancel = true;
        join_threads();
    }

    // Waits at most `slice` for all workers to end; true when they have.
    bool wait_for(std::chrono::milliseconds slice) {
        std::unique_lock<std::mutex> lock(mutex_);
        return ended_.wait_for(lock, slice, [this] { return running_ == 0; });
    }

    // Joins every worker; rethrows the exception of the lowest item index, if any.
    void join() {
        join_threads();
        if (error_) std::rethrow_exception(error_);
    }

private:
    void work() {
        // The items poll the flag of the thread that started the run (if it
        // installed one), as they would had they run on that thread.
        const CancelScope scope(inherited_);
        bool failed = false;
        while (!failed && !control_.cancel.load(std::memory_order_relaxed)) {
            const std::size_t lo = next_.fetch_add(chunk_, std::memory_order_relaxed);
            if (lo >= n_) break;
            const std::size_t hi = std::min(n_, lo + chunk_);
            for (std::size_t i = lo; i < hi && !control_.cancel.load(std::memory_order_relaxed); ++i) {
                try {
                    item_(i);
                } catch (...) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (i < error_index_) {
                        error_index_ = i;
                        error_ = std::current_exception();
                    }
                    if (on_error_ == OnError::cancel_all) control_.cancel = true;
                    control_.done.fetch_add(1, std::memory_order_relaxed);
                    failed = true;  // this worker takes no more items
                    break;
                }
                control_.done.fetch_add(1, std::memory_order_relaxed);
            }
            if (schedule_ == Schedule::contiguous) break;  // one chunk per worker
        }
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        ended_.notify_all();
    }

    void join_threads() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

    WorkControl& control_;
    std::function<void(std::size_t)> item_;
    OnError on_error_;
    Schedule schedule_;
    const CancelFlag* inherited_;
    std::size_t n_ = 0, chunk_ = 1;
    std::atomic<std::size_t> next_{0};  // first item of the next chunk to take
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t running_ = 0;
    std::size_t error_index_ = std::numeric_limits<std::size_t>::max();
    std::exception_ptr error_;
};

// Runs every item and returns when all workers ended (rethrowing as join() does).
inline void run_parallel(std::size_t n, unsigned workers, WorkControl& control, std::function<void(std::size_t)> item,
                         OnError on_error = OnError::cancel_all, Schedule schedule = Schedule::contiguous) {
    WorkRun run(n, workers, control, std::move(item), on_error, schedule);
    run.join();
}

}  // namespace quorvane::detail
