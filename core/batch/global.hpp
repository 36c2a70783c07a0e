// Global analysis: one set of decay rates shared by many decays, with
// amplitudes (and an offset) of their own, fitted jointly. It runs on the
// numerics of the single-curve fit (core/fit/detail): for given rates every
// decay's amplitudes come from the same variable projection (least squares)
// or the same likelihood (Poisson counts, amplitudes by Levenberg–Marquardt
// on the Poisson likelihood at the fixed rates), and the search over the K
// shared log-rates is the same Levenberg–Marquardt loop, on the sum over decays
// of their objectives, gradients and curvature matrices. The curvature of a
// decay with respect to the rates is the Schur complement of its information
// matrix (the amplitudes profiled out), so its inverse is also the shared
// rates' covariance. One evaluation costs O(decays × samples).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/batch/status.hpp"
#include "core/detail/thread_pool.hpp"
#include "core/fit/basis.hpp"
#include "core/fit/response.hpp"

namespace quorvane {

struct GlobalOptions {
    int n_components = 2;
    bool counts = false;              // Poisson maximum likelihood (else least squares)
    bool offset = false;              // a constant baseline per decay
    double rate_low = 0.0;            // <= 0: 0.1 / span of t
    double rate_high = 0.0;           // <= 0: 5 / smallest spacing of t
    std::vector<double> start_rates;  // empty: the rates of a fit of the summed decay
    int max_iterations = 200;
    double tolerance = 1e-13;  // relative change of the objective that ends the search
    unsigned workers = 1;
};

struct GlobalResult {
    DecayStatus status = DecayStatus::failed;  // of the joint fit
    std::string message;
    int iterations = 0;
    int evaluations = 0;
    int n_decays_fitted = 0;
    std::vector<double> rates, rates_err;  // K, ascending
    std::vector<double> rate_covariance;   // K × K, row-major
    double objective = 0.0;                // Σ χ² (or deviance) over the fitted decays
    int dof = 0;
    double sigma_scale = 1.0;  // reduced χ² when σ was unknown
    // Per decay (N): status, and K amplitudes (at t = 0), offset, χ² and
    // deviance (NaN unless fitted).
    std::vector<DecayStatus> decay_status;
    std::vector<double> amplitudes, amplitudes_err;  // N × K, row-major
    std::vector<double> offset, offset_err;          // N
    std::vector<double> chi2;                        // N: χ² of each decay (Pearson's for counts)
    std::vector<double> deviance;                    // N: Poisson deviance (0 for least squares)
    int decay_dof = 0;                               // samples − (K + offset) per decay
    int rates_at_bound = 0;                          // shared rates that ended on the rate range's ends
};

// Y: n_decays × n, row-major, at the samples of `basis` (exponentials, or
// exponentials seen through a response). sigma: empty, one value, or n values
// (shared by all decays; ignored for counts). control: may be null; its cancel
// flag stops the search (status cancelled) and done counts the search's
// evaluations. Throws std::invalid_argument for options out of range.
GlobalResult fit_global(const Basis& basis, const double* Y, std::size_t n_decays, const double* sigma,
                        std::size_t n_sigma, const GlobalOptions& options, detail::WorkControl* control);

// The delay of an instrument response that fits y (one decay of n bins at
// times t, usually the sum of many: the delay belongs to the instrument, not
// to a pixel) best: the objective of the global fit of `options` (one decay,
// one worker) scanned over ±3 bins in steps of half a bin, then refined by
// golden section to 1e-6 bin around the best step. Every fit after the first
// successful one starts from that one's rates, so the objective is a smooth
// function of the delay. response.shift is ignored. control: may be null; its
// cancel flag ends the search early (the value returned then means nothing).
double estimate_response_shift(const double* t, std::size_t n, const double* y, const double* sigma,
                               std::size_t n_sigma, const InstrumentResponse& response, const GlobalOptions& options,
                               detail::WorkControl* control = nullptr);

}  // namespace quorvane
