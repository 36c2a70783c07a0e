// Start candidates for the local searches, so that no user guess is needed:
// a scan of the residual of the (K−1)-component solution over a log grid of
// rates (and frequencies) for the component that explains most of what is left,
// and, for uniformly spaced samples, Prony's linear prediction, whose roots give
// all K rates (and frequencies) at once.
#pragma once

#include <cstddef>
#include <vector>

#include "core/fit/detail/projection.hpp"

namespace quorvane::fit_detail {

struct NewTerm {
    double log_rate = 0.0;
    double omega = 0.0;
    bool oscillating = false;
    double gain = 0.0;  // decrease of the weighted residual sum of squares
};

// Grid of rates, log-spaced over [low, high], about eight per decade.
std::vector<double> rate_grid(double low, double high);

// The basis columns of the grid rates, unweighted (n × grid.size()): the
// basis's shared copy when it holds this grid, else computed into `own`.
const std::vector<double>& grid_columns(const Basis& basis, const std::vector<double>& grid, std::vector<double>& own);

// After project_qr() at the current solution (ws holds its basis, factored
// weighted basis, rotated data and weighted residual), rank the grid's candidates for one more term by the decrease
// of the residual they would give with the current rates held: the best few
// local maxima over the grid, best first. cols: grid_columns() (unweighted;
// the scan applies d.w itself, so one set of columns serves every decay), or
// empty: each column is then evaluated when its turn comes, by the same call
// that fills the table (the same bits), so that a single fit holds one column
// instead of n × grid.size() values. Oscillating terms are tried over a
// frequency grid up to omega_max when omega_max > 0.
std::vector<NewTerm> scan_new_term(const Data& d, Workspace& ws, const std::vector<double>& grid,
                                   const std::vector<double>& cols, double omega_max, std::size_t keep);

// Prony's linear prediction of order L on uniform samples y_k (k = 0..n−1,
// spacing dt): the L roots of the prediction polynomial as (rate, ω ≥ 0) pairs
// (ω = 0 for real roots; a complex pair is returned once). Roots outside the
// unit disc or at zero are returned with rate NaN for the caller to replace.
struct Pole {
    double rate = 0.0;
    double omega = 0.0;
};
std::vector<Pole> prony_poles(const double* y, std::size_t n, double dt, std::size_t order);

}  // namespace quorvane::fit_detail
