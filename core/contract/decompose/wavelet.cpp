// Direct-sum Mexican-hat wavelet transform on the log-time axis. The sum is
// untruncated and in fixed order; work is saved only by reusing bit-identical
// wavelet values.
#include "core/contract/decompose/wavelet.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "core/contract/detail/counts.hpp"
#include "core/detail/cancel.hpp"

namespace quorvane {

namespace {

// Hardware FMA when the CPU has it; fma is exactly rounded, so every clone
// gives the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define QUORVANE_MULTIVERSION __attribute__((target_clones("default", "arch=x86-64-v3")))
#endif
#endif
#ifndef QUORVANE_MULTIVERSION
#define QUORVANE_MULTIVERSION
#endif

// Mexican hat ψ(u) = exp((-0.5u)u)·(1 - u·u). ψ(-u) equals ψ(u) bit for bit:
// both factors see u only through (-0.5u)u and the exact product u·u.
inline double mexican_hat(double u) {
    return std::exp((-0.5 * u) * u) * std::fma(-u, u, 1.0);
}

// Why the sums below may share work: ψ((x_l - x_i)/s) depends on the pair only
// through the computed difference d = x_l - x_i, and x_i - x_l is exactly -d
// (rounding is symmetric), so one evaluation serves both (i, l) and (l, i). Sweeping i
// upwards and crediting each pair to acc[l] as well hands acc[l] its terms
// l' < l in ascending order before its own row continues with l' >= l, so every
// sum is accumulated in the order of the plain double loop, l ascending.

// Plain symmetric sweep: one exp per unordered pair.
QUORVANE_MULTIVERSION
void accumulate_scale_direct(const double* x, const double* f, std::size_t n, double s, double* acc) {
    for (std::size_t i = 0; i < n; ++i) acc[i] = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (cancel_requested()) return;  // a row is up to n exponentials; see log_plane_cwt
        const double xi = x[i];
        const double fi = f[i];
        double acc_i = std::fma(mexican_hat((xi - xi) / s), fi, acc[i]);
        for (std::size_t l = i + 1; l < n; ++l) {
            const double psi = mexican_hat((x[l] - xi) / s);
            acc_i = std::fma(psi, f[l], acc_i);
            acc[l] = std::fma(psi, fi, acc[l]);
        }
        acc[i] = acc_i;
    }
}

// On a uniform grid x_i = fma(i, step, x0) the differences along one diagonal
// m = l - i take only a handful of distinct values (the rounding of the grid
// points), independent of the scale. Equal differences give bit-identical ψ
// (d1 == d2 means equal bits or ±0, and ψ(±0/s) agree), so ψ is evaluated once
// per distinct difference and scale. Pairs whose difference did not fit the few
// slots of their diagonal (irregular or NaN grids) are evaluated directly.
struct DifferenceTable {
    static constexpr std::size_t kSlots = 8;
    static constexpr std::uint8_t kUntabulated = 0xFF;
    std::vector<double> values;        // diagonal m holds its distinct d at [m·kSlots, m·kSlots + counts[m])
    std::vector<std::uint8_t> counts;  // per diagonal
    std::vector<std::uint8_t> ids;     // per pair (i, l > i), rows i ascending: slot of d, or kUntabulated
};

// Beyond this many grid points the table of pair ids would take too much memory.
constexpr std::size_t kMaxTabulatedPositions = 4096;

DifferenceTable build_difference_table(const double* x, std::size_t n) {
    DifferenceTable table;
    table.values.assign(n * DifferenceTable::kSlots, 0.0);
    table.counts.assign(n, 0);
    table.ids.resize(n * (n - 1) / 2);
    std::uint8_t* id = table.ids.data();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t l = i + 1; l < n; ++l, ++id) {
            const double d = x[l] - x[i];
            const std::size_t m = l - i;
            double* slots = table.values.data() + m * DifferenceTable::kSlots;
            const std::uint8_t count = table.counts[m];
            std::uint8_t j = 0;
            while (j < count && !(slots[j] == d)) ++j;
            if (j == count) {
                if (count == DifferenceTable::kSlots || std::isnan(d)) {
                    *id = DifferenceTable::kUntabulated;
                    continue;
                }
                slots[j] = d;
                table.counts[m] = static_cast<std::uint8_t>(count + 1);
            }
            *id = j;
        }
    }
    return table;
}

// The symmetric sweep with ψ looked up per distinct difference; psi is scratch
// space of n·kSlots doubles. Rows go in blocks of four so that four running
// sums advance together: inside a block the rows first finish their pairs with
// each other in row order, then walk the columns l beyond the block jointly,
// crediting acc[l] from the four rows in row order. The order of every sum is
// unchanged; only independent sums are interleaved.
QUORVANE_MULTIVERSION
void accumulate_scale_tabulated(const double* x, const double* f, std::size_t n, double s, const DifferenceTable& table,
                                double* psi, double* acc) {
    constexpr std::size_t kSlots = DifferenceTable::kSlots;
    constexpr std::uint8_t kUntabulated = DifferenceTable::kUntabulated;
    for (std::size_t m = 1; m < n; ++m) {
        for (std::size_t j = 0; j < table.counts[m]; ++j) {
            psi[m * kSlots + j] = mexican_hat(table.values[m * kSlots + j] / s);
        }
    }
    // ids of row i, indexed by l - i - 1.
    const auto row_ids = [&table, n](std::size_t i) { return table.ids.data() + i * (n - 1) - i * (i - 1) / 2; };
    const auto psi_at = [x, s, psi](std::size_t i, std::size_t l, std::uint8_t id) {
        return id != kUntabulated ? psi[(l - i) * kSlots + id] : mexican_hat((x[l] - x[i]) / s);
    };
    // Row i up to column end - 1, starting from its running sum acc[i].
    const auto sweep_row = [&](std::size_t i, std::size_t end) {
        const std::uint8_t* ids = row_ids(i);
        const double fi = f[i];
        double acc_i = std::fma(mexican_hat((x[i] - x[i]) / s), fi, acc[i]);
        for (std::size_t l = i + 1; l < end; ++l) {
            const double p = psi_at(i, l, ids[l - i - 1]);
            acc_i = std::fma(p, f[l], acc_i);
            acc[l] = std::fma(p, fi, acc[l]);
        }
        return acc_i;
    };

    for (std::size_t i = 0; i < n; ++i) acc[i] = 0.0;
    std::size_t i0 = 0;
    for (; i0 + 4 <= n; i0 += 4) {
        if (cancel_requested()) return;  // four rows of up to n terms each
        const std::size_t end = i0 + 4;
        double a0 = sweep_row(i0, end);
        double a1 = sweep_row(i0 + 1, end);
        double a2 = sweep_row(i0 + 2, end);
        double a3 = sweep_row(i0 + 3, end);
        const std::uint8_t* ids0 = row_ids(i0) + (end - i0 - 1);
        const std::uint8_t* ids1 = row_ids(i0 + 1) + (end - i0 - 2);
        const std::uint8_t* ids2 = row_ids(i0 + 2) + (end - i0 - 3);
        const std::uint8_t* ids3 = row_ids(i0 + 3) + (end - i0 - 4);
        const double f0 = f[i0], f1 = f[i0 + 1], f2 = f[i0 + 2], f3 = f[i0 + 3];
        for (std::size_t l = end; l < n; ++l) {
            const std::size_t k = l - end;
            const double p0 = psi_at(i0, l, ids0[k]);
            const double p1 = psi_at(i0 + 1, l, ids1[k]);
            const double p2 = psi_at(i0 + 2, l, ids2[k]);
            const double p3 = psi_at(i0 + 3, l, ids3[k]);
            const double fl = f[l];
            a0 = std::fma(p0, fl, a0);
            a1 = std::fma(p1, fl, a1);
            a2 = std::fma(p2, fl, a2);
            a3 = std::fma(p3, fl, a3);
            double al = acc[l];
            al = std::fma(p0, f0, al);
            al = std::fma(p1, f1, al);
            al = std::fma(p2, f2, al);
            al = std::fma(p3, f3, al);
            acc[l] = al;
        }
        acc[i0] = a0;
        acc[i0 + 1] = a1;
        acc[i0 + 2] = a2;
        acc[i0 + 3] = a3;
    }
    for (; i0 < n; ++i0) acc[i0] = sweep_row(i0, n);
}

}  // namespace

LogPlaneCwt log_plane_cwt(const std::vector<double>& x_grid, const std::vector<double>& f_tilde,
                          const DecomposeConfig& cfg) {
    // A negative count is a container size out of range; reject it before S - 1 is formed.
    detail::require_container_count(cfg.n_scales);
    if (f_tilde.size() != x_grid.size()) {
        throw std::invalid_argument("log_plane_cwt: x_grid and f_tilde must have the same size");
    }
    if (x_grid.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("log_plane_cwt: grid positions exceed the 32-bit index range");
    }

    const int n_scales = cfg.n_scales;
    const std::size_t n = x_grid.size();
    LogPlaneCwt out;
    out.n_positions = n;

    // s_j = exp(j·(ln s_max - ln s_min)/(S - 1) + ln s_min), in that order of operations.
    out.scales.resize(static_cast<std::size_t>(n_scales));
    const double ln_min = std::log(cfg.scale_min);
    const double ln_span = std::log(cfg.scale_max) - ln_min;
    const double denom = static_cast<double>(n_scales - 1);
    for (int j = 0; j < n_scales; ++j) {
        out.scales[static_cast<std::size_t>(j)] = std::exp(static_cast<double>(j) * ln_span / denom + ln_min);
    }

    out.coefficients.assign(static_cast<std::size_t>(n_scales) * n, 0.0);
    if (n < 2) return out;  // no grid spacing, no coefficient

    const double dx = x_grid[1] - x_grid[0];
    const bool tabulated = n <= kMaxTabulatedPositions && !out.scales.empty();
    DifferenceTable table;
    std::vector<double> psi;
    if (tabulated) {
        table = build_difference_table(x_grid.data(), n);
        psi.resize(n * DifferenceTable::kSlots);
    }
    double max_magnitude = 0.0;
    for (std::size_t k = 0; k < out.scales.size(); ++k) {
        const double s = out.scales[k];
        const double norm = 1.0 / std::sqrt(s);
        double* row = out.coefficients.data() + k * n;
        if (tabulated) {
            accumulate_scale_tabulated(x_grid.data(), f_tilde.data(), n, s, table, psi.data(), row);
        } else {
            accumulate_scale_direct(x_grid.data(), f_tilde.data(), n, s, row);
        }
        // The sweeps leave early once cancelled but do not throw: an exception
        // cannot unwind out of a target_clones function (the process aborts),
        // so the throw is here, outside them.
        poll_cancel();
        for (std::size_t i = 0; i < n; ++i) {
            const double c = (row[i] * norm) * dx;
            row[i] = c;
            if (std::fabs(c) > max_magnitude) max_magnitude = std::fabs(c);
        }
    }
    out.max_magnitude = max_magnitude;
    return out;
}

}  // namespace quorvane
