// Global analysis: one set of decay rates shared by many decays, with
// amplitudes (and an offset) of their own, fitted jointly by variable
// projection. For given rates the decays' linear problems are independent, so
// one evaluation costs O(decays × samples) and the nonlinear search runs over
// the K shared log-rates only (Levenberg–Marquardt with Kaufman's Jacobian,
// whose normal matrix is also the exact Schur complement that gives the shared
// rates' covariance). Poisson counts are fitted by maximum likelihood: the
// amplitudes of each decay by iteratively reweighted least squares (weights
// 1/model, whose fixed point is the likelihood's), the rates on the deviance.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/batch/driver.hpp"
#include "core/batch/irf.hpp"
#include "core/batch/status.hpp"

namespace quorvane {

struct GlobalOptions {
    int n_components = 2;
    bool counts = false;              // Poisson maximum likelihood (else least squares)
    bool offset = false;              // a constant baseline per decay
    double rate_low = 0.0;            // <= 0: 0.1 / span of t
    double rate_high = 0.0;           // <= 0: 5 / smallest spacing of t
    std::vector<double> start_rates;  // empty: chosen from the summed decay
    int max_iterations = 200;
    double tolerance = 1e-10;  // relative change of the objective that ends the search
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
    // Per decay (N): status, and K amplitudes, offset and χ² (NaN unless fitted).
    std::vector<DecayStatus> decay_status;
    std::vector<double> amplitudes, amplitudes_err;  // N × K, row-major
    std::vector<double> offset, offset_err;          // N
    std::vector<double> chi2;                        // N: χ² of each decay (Pearson's for counts)
    int decay_dof = 0;                               // samples − (K + offset) per decay
};

// Y: n_decays × n, row-major. sigma: empty, one value, or n values (shared by
// all decays; ignored for counts). irf: null, or prepared for n bins (then t
// must be uniform). control: may be null; its cancel flag stops the search
// (status cancelled) and done counts the search's evaluations.
GlobalResult fit_global(const double* t, std::size_t n, const double* Y, std::size_t n_decays, const double* sigma,
                        std::size_t n_sigma, const PreparedResponse* irf, const GlobalOptions& options,
                        BatchControl* control);

}  // namespace quorvane
