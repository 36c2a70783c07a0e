// Mexican-hat continuous wavelet transform of a log-plane signal by direct
// summation, local maxima of |W| on each scale, and their linking into ridges
// from the coarsest scale downwards.
#pragma once

#include <cstddef>
#include <vector>

#include "core/records.hpp"

namespace quorvane {

// W(s_k, x_i) for S scales and N grid points, rows contiguous in one buffer.
struct LogPlaneCwt {
    std::vector<double> scales;        // S scales, log-spaced from scale_min to scale_max
    std::vector<double> coefficients;  // S rows of n_positions values, row-major
    std::size_t n_positions = 0;       // N, the number of grid points
    double max_magnitude = 0.0;        // largest |W| over the matrix; 0 when there is none

    std::size_t n_scales() const { return scales.size(); }
    const double* row(std::size_t k) const { return coefficients.data() + k * n_positions; }
    double at(std::size_t k, std::size_t i) const { return coefficients[k * n_positions + i]; }
};

// A local maximum of |W| on one scale.
struct ScalePeak {
    int position = 0;        // grid index
    double magnitude = 0.0;  // |W| there
};

struct RidgePoint {
    int scale = 0;     // scale index
    int position = 0;  // grid index
};

// A chain of peaks, one per scale, from the last scale towards scale 0.
struct Ridge {
    std::vector<RidgePoint> points;
    double peak_magnitude = 0.0;  // largest |W| along the ridge
    int peak_scale = 0;           // where it was met
    int peak_position = 0;
};

// Mexican hat ψ(u) = exp((-0.5u)u)·(1 - u·u), the last factor one fused multiply-add.
// W(s, x_i) = (Δx / √s) · Σ_l ψ((x_l - x_i)/s) · f~(x_l), untruncated, l ascending.
// Throws std::length_error for a negative cfg.n_scales and std::invalid_argument
// when x_grid and f_tilde differ in length.
LogPlaneCwt log_plane_cwt(const std::vector<double>& x_grid, const std::vector<double>& f_tilde,
                          const DecomposeConfig& cfg);

// Per scale, interior i with |W_i| > |W_{i-1}|, |W_i| >= |W_{i+1}| and
// |W_i| > max_magnitude · ridge_threshold; ascending positions.
std::vector<std::vector<ScalePeak>> find_scale_peaks(const LogPlaneCwt& cwt, double ridge_threshold);

// Ridges started at every peak of the last scale, each continued on the next
// lower scale by the nearest peak within 3 positions; ridges shorter than
// min_ridge_len points are dropped. peaks must hold one list per scale of cwt.
std::vector<Ridge> trace_ridges(const std::vector<std::vector<ScalePeak>>& peaks, const LogPlaneCwt& cwt,
                                int min_ridge_len);

// Angular frequency of a ridge point from the sign changes of W on its scale:
// with h = trunc(2s/Δx) limited to 20 (0 for NaN), the c changes between
// neighbours inside max(p - h, 0) <= j < min(p + h, N) give c·π/(2s) when c >= 2,
// and 0 otherwise. A zero coefficient is no sign change.
double crossing_frequency(const LogPlaneCwt& cwt, int scale, int position, double dx);

}  // namespace quorvane
