// Per-decay fits of many decays: the fitting engine's fit_decay on every decay,
// on worker threads, written into flat arrays (one row per decay, a column per
// component, NaN-padded), with per-decay statuses. Each decay's row is the same
// bits as fit_decay of that decay alone, whatever the worker count; a decay
// that cannot be fitted gets its status and NaNs and costs its neighbours
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/batch/status.hpp"
#include "core/detail/thread_pool.hpp"
#include "core/fit/basis.hpp"
#include "core/fit/fit.hpp"

namespace quorvane {

struct BatchArrays {
    std::size_t n_decays = 0, width = 0;  // width: the most components a decay may have
    std::vector<std::int32_t> status, n_components, iterations, dof;
    // Free rates of the decay's fit that ended on a bound: the bound, not the
    // samples, placed them (fit warns of each; a batch counts them).
    std::vector<std::int32_t> rates_at_bound;
    std::vector<double> rates, rates_err, amplitudes, amplitudes_err;  // n_decays × width, row-major
    std::vector<double> frequencies, phases;                           // n_decays × width
    std::vector<double> offset, offset_err, chi2;                      // n_decays
    // The rates every decay started from when the batch shared one start
    // (see warm_start.hpp), ascending; empty when each decay had its own.
    std::vector<double> start_rates;
};

BatchArrays allocate_batch(std::size_t n_decays, std::size_t width);

// Row i back to its state before any fit (status cancelled, NaN values).
void clear_row(std::size_t i, BatchArrays& a);

// What every decay shares. basis: the samples' basis (exponentials, or a
// response's); sigma: 0, 1 or n values.
struct BatchInput {
    const Basis* basis = nullptr;
    const double* Y = nullptr;  // n_decays × n, row-major
    std::size_t n_decays = 0;
    const double* sigma = nullptr;
    std::size_t n_sigma = 0;
    FitOptions options;
};

// The width the options call for: n_components, or max_components.
std::size_t batch_width(const FitOptions& options);

// The screening of decay i before any fit: ok, or the status it gets.
DecayStatus screen_batch_decay(const BatchInput& in, std::size_t i);

// Screens and fits decay i into row i of out (never throws for bad data).
void fit_one_into(const BatchInput& in, std::size_t i, BatchArrays& out);

// Row i of out from a decay's fit; returns the decay's status.
DecayStatus write_fit_row(const FitResult& r, std::size_t i, BatchArrays& out);

DecayStatus to_decay_status(FitStatus s);

enum class BatchStart;

// All decays on `workers` threads (0: one), under control (may be null),
// each from its own starts (fit_decay of each).
BatchArrays fit_many_decays(const BatchInput& in, unsigned workers, detail::WorkControl* control = nullptr);

// The same with the start the batch asks for (see warm_start.hpp).
BatchArrays fit_many_decays(const BatchInput& in, BatchStart start, unsigned workers,
                            detail::WorkControl* control = nullptr);

}  // namespace quorvane
