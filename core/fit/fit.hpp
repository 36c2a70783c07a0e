// Fitting of exponential sums by separable least squares and maximum likelihood.
//
// y(t) ≈ Σ_k A_k e^{-λ_k t} cos(ω_k t + φ_k) [+ offset], with K chosen or given.
// The amplitudes (and the offset) enter linearly: for given rates they are the
// solution of a linear least-squares problem, so the nonlinear search runs over
// the log-rates (and frequencies) only (variable projection). Poisson counts are
// then refined by maximum likelihood over all parameters (Fisher scoring).
//
// Everything here is reentrant: fit_decay touches no global state and may run in
// as many threads at once as the caller likes; the same input gives the same bits.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/fit/basis.hpp"

namespace quorvane {

enum class NoiseModel { gaussian, poisson };

// Order selection. With a known σ (or Poisson counts) the scores use −2 ln L
// (χ² or the deviance); with an unknown σ they use n ln(rss/n), with the rss
// floored at what rounding leaves on the data (exact data do not reward extra
// components for digits beyond double precision). Penalties for p parameters
// and n samples: bic p ln n + p(p+1)/(n−p−1), the Bayesian criterion with half
// the small-sample term of AICc added so that short curves do not buy
// components with their last degrees of freedom; aicc 2p + 2p(p+1)/(n−p−1).
// Automatic K also keeps at least two residual degrees of freedom.
enum class FitCriterion { bic, aicc };

enum class FitStatus {
    converged,       // the optimality conditions hold to what double precision resolves
    max_iterations,  // the iteration cap was reached; the best point so far is returned
    degenerate,      // the best model has merged rates or amplitudes indistinguishable from zero
    failed,          // no start gave a finite objective
    invalid_input,   // lengths, non-finite values, σ <= 0, too few samples, ...
    no_decay,        // no component is distinguishable from the noise: no decay (K = 0) scores as well
};

const char* to_string(FitStatus s);

struct FitOptions {
    int n_components = 0;  // 0: choose K in 0..max_components by the criterion (0: no decay)
    int max_components = 4;
    NoiseModel noise = NoiseModel::gaussian;
    bool offset = false;        // fit a constant baseline
    bool oscillations = false;  // components may be damped cosines
    double rate_low = 0.0;      // <= 0: 0.1 / span of t
    double rate_high = 0.0;     // <= 0: 5 / smallest positive spacing of t
    FitCriterion criterion = FitCriterion::bic;
    int max_iterations = 100;  // per local search
    double tolerance = 1e-9;   // relative change of the objective that ends a search
    // Rates within this factor of each other (|ln λ_i − ln λ_j| below its log)
    // count as merged; an amplitude below this many standard errors counts as zero.
    double merge_ratio = 1.02;
    double zero_amplitude_z = 1.0;
    // What the caller knows, in units of 1/t. Each fixed rate is one pure
    // exponential held at that rate (counted in n_components; its rate has no
    // error and no parameter name). The boxes, one per free component in
    // ascending order, replace rate_low/rate_high for a fixed n_components.
    // start_rates (one per free component) seed one more search, whose result
    // is kept only when it ends lower than the automatic starts.
    std::vector<double> fixed_rates;
    std::vector<double> component_rate_low, component_rate_high;
    std::vector<double> start_rates;
    // Every amplitude >= 0 (the offset stays free): the linear step is then a
    // non-negative least-squares problem.
    bool nonnegative = false;
    // Threads for one long fit (more than 65 536 samples, worked in blocks;
    // shorter ones run on the calling thread); 0 takes the hardware's count.
    // The result is the same bits for any count. One by default: a batch's
    // items already run on its workers.
    int workers = 1;
};

// Score of one K that was tried.
struct FitScore {
    int n_components = 0;
    double score = 0.0;       // the criterion; +inf when the fit failed
    double objective = 0.0;   // rss (Gaussian) or deviance (Poisson)
    bool degenerate = false;  // merged rates or zero amplitudes at this K
};

struct FitResult {
    FitStatus status = FitStatus::failed;
    std::string message;
    int iterations = 0;   // over all local searches of all K
    int evaluations = 0;  // model evaluations over all of them
    int n_components = 0;
    // Per component, ordered by rate ascending. Frequencies and phases are zero
    // for pure exponentials. Amplitudes refer to t = 0; amplitudes_first to the
    // first sample t_first (the same for any origin of t, and finite wherever
    // the data are).
    std::vector<double> rates, rates_err;
    std::vector<double> amplitudes, amplitudes_err;
    std::vector<double> amplitudes_first, amplitudes_first_err;
    double t_first = 0.0;
    std::vector<double> frequencies, frequencies_err;
    std::vector<double> phases, phases_err;
    double offset = 0.0, offset_err = 0.0;
    // Covariance (row-major, n_par × n_par) of the parameters named in
    // parameter_names, in that order: rate_k, amplitude_k[, frequency_k, phase_k]
    // per component, then offset.
    std::vector<std::string> parameter_names;
    std::vector<double> covariance;  // also empty, or the offset alone, when no component is fitted
    double rss = 0.0;                // Σ (y − model)² unweighted
    double chi2 = 0.0;         // Σ ((y − model)/σ)² (Gaussian; rss when σ unknown), Pearson's Σ (y − μ)²/μ (Poisson)
    double deviance = 0.0;     // Poisson deviance 2 Σ [y ln(y/μ) − (y − μ)]; 0 for Gaussian fits
    int dof = 0;               // samples − parameters
    double sigma_scale = 1.0;  // reduced χ² when σ was estimated, else 1
    bool sigma_known = false;
    double rate_low = 0.0, rate_high = 0.0;  // the rate bounds used
    std::vector<FitScore> scores;            // one per K tried
    std::vector<double> residuals;           // y − model at the samples
    std::vector<double> fitted;              // model at the samples
    std::vector<std::string> warnings;       // degeneracies found on the way, bound hits
    int rates_at_bound = 0;                  // free rates that ended on a bound (each also in warnings)
};

// Fit y(t). sigma: empty (unknown), one value (scalar), or one per sample.
// t in any order and spacing. Never throws on bad data: status invalid_input
// with a message instead, so that a batch of pixels keeps going.
FitResult fit_decay(const double* t, const double* y, const double* sigma, std::size_t n, std::size_t n_sigma,
                    const FitOptions& options);
FitResult fit_decay(const std::vector<double>& t, const std::vector<double>& y, const std::vector<double>& sigma,
                    const FitOptions& options);

// The same with a caller-supplied basis (e.g. exponentials convolved with an
// instrument response): the basis is evaluated at its own sample times, which
// must be the n samples of y. Oscillations are fitted only if the basis
// supports them. shared_basis: other fits run on the same basis (the decays
// of a batch), which then keeps what they all need (the start scan's grid
// columns) for all of them; false frees a single fit from holding it.
FitResult fit_decay(const Basis& basis, const double* y, const double* sigma, std::size_t n_sigma,
                    const FitOptions& options, bool shared_basis = true);

// The default rate bounds that follow from the sampling: (0.1/span, 5/min spacing).
void default_rate_bounds(const double* t, std::size_t n, double& low, double& high);

}  // namespace quorvane
