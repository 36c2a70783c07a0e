#include "core/distribution/rate_distribution.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/detail/thread_pool.hpp"
#include "core/distribution/detail/cancel.hpp"
#include "core/distribution/detail/nnls.hpp"

namespace quorvane {

namespace {

using linalg::Matrix;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Singular values below this fraction of the largest are dropped. The Gram
// route to the singular vectors is accurate to about ε·s_max²/s² in a vector,
// 1e-4 at the cut; components that small carry information only when the
// signal-to-noise ratio exceeds ~1e5.
constexpr double kKeep = 1e-6;

// The L-curve's corner counts as clear when the curvature of
// (ln‖residual‖, ln‖L·f‖) there exceeds this: a corner turning through a
// right angle over a decade of α has a curvature of order one; a curve that
// only sags (pure noise, where both norms change together) stays near zero.
constexpr double kCornerCurvature = 0.1;

[[noreturn]] void fail(const std::string& what) {
    throw std::invalid_argument("rate_distribution: " + what);
}

// The common spacing of `times` if they are uniformly spaced (every step
// within a few ulps of the span of the mean step), else 0. Uniform sampling
// gives the kernel and its Gram matrix in closed form.
double uniform_step(const std::vector<double>& times) {
    const std::size_t n = times.size();
    const double span = times[n - 1] - times[0];
    if (!(span > 0.0) || !std::isfinite(span)) return 0.0;
    const double step = span / static_cast<double>(n - 1);
    const double tol = 16.0 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(times[0]), times[n - 1]);
    if (!(step > 1e3 * tol)) return 0.0;
    for (std::size_t i = 1; i < n; ++i)
        if (!(std::fabs(times[i] - times[i - 1] - step) <= tol)) return 0.0;
    return step;
}

// Σ_{i<n} exp(−s·(t0 + i·h)) = exp(−s·t0)·(1 − e^{−s·n·h})/(1 − e^{−s·h}), with
// both differences by expm1: accurate to a few ulps however small s·h is.
double geometric_sum(double s, double t0, double h, std::size_t n) {
    const double den = std::expm1(-s * h);
    const double ratio = den != 0.0 ? std::expm1(-s * h * static_cast<double>(n)) / den : static_cast<double>(n);
    return t0 > 0.0 ? std::exp(-s * t0) * ratio : ratio;
}

// Below this a kernel entry is stored as zero: it can change no sum that
// matters, and multiplying on through subnormals would be slow.
constexpr double kTiny = 1e-290;

// Row i of the kernel exp(−k_j·t_i) by powers of q_j = exp(−k_j·h) from the
// row before, recomputed from exp every kAnchor rows so that the rounding
// of the products (one ulp each) stays below ~kAnchor ulps.
constexpr std::size_t kAnchor = 64;

// The curve reduced to the compressed space.
struct Reduced {
    std::vector<double> yt;  // ỹ = Uᵀ·W·y (offset-projected)
    std::vector<double> c;   // V·diag(s)·ỹ, the cross product with the compressed kernel
    double outside = 0.0;    // ‖W·y‖² − ‖ỹ‖²: what no distribution can fit
    double wy = 0.0;         // Σ w_i²·y_i (for the offset's value)
    int y_exponent = 0;      // y was divided by 2^y_exponent (its largest |value| is in [1, 2))
};

Reduced reduce(const CompressedKernel& k, const double* y) {
    const std::size_t n = k.n_samples, r = k.rank();
    // The problem is scale-free in y (f and the offset scale with it, χ² with
    // its square), so y is brought to order one by a power of two: exact, and
    // no square overflows or underflows however large or small y is.
    double ymax = 0.0;
    for (std::size_t i = 0; i < n; ++i) ymax = std::max(ymax, std::fabs(y[i]));
    const int ye = ymax > 0.0 && std::isfinite(ymax) ? std::ilogb(ymax) : 0;
    std::vector<double> yw(n);
    double wy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        yw[i] = k.weights[i] * std::ldexp(y[i], -ye);
        wy += k.weights[i] * yw[i];
    }
    if (k.offset) {
        const double mean = wy / k.weight_sum;
        for (std::size_t i = 0; i < n; ++i) yw[i] -= k.weights[i] * mean;
    }
    Reduced out;
    out.wy = wy;
    out.y_exponent = ye;
    // ỹ = Uᵀ·W·y with U = Q·Z and Q = (WK)[:, piv]·L11⁻ᵀ, applied from the
    // right: (WK)[:, piv]ᵀ·W·y first (N·r0 products), then the small
    // triangular solve and rotation. U itself is never formed.
    const std::size_t r0 = k.pivot_factor.rows;
    std::vector<double> b(r0, 0.0);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = yw[i];
        total += v * v;
        const double* col = &k.pivot_columns.data[i * r0];
        for (std::size_t a = 0; a < r0; ++a) b[a] += col[a] * v;
    }
    for (std::size_t a = 0; a < r0; ++a) {
        double v = b[a];
        for (std::size_t c = 0; c < a; ++c) v -= k.pivot_factor(a, c) * b[c];
        b[a] = v / k.pivot_factor(a, a);
    }
    out.yt.assign(r, 0.0);
    for (std::size_t c = 0; c < r0; ++c)
        for (std::size_t a = 0; a < r; ++a) out.yt[a] += k.rotation(c, a) * b[c];
    double inside = 0.0;
    for (double v : out.yt) inside += v * v;
    // An overflow must stay visible: max(0, NaN) would hide one.
    out.outside = std::isfinite(total) && std::isfinite(inside) ? std::max(0.0, total - inside) : total + inside;
    out.c.assign(k.n_rates, 0.0);
    for (std::size_t j = 0; j < k.n_rates; ++j) {
        double s = 0.0;
        for (std::size_t a = 0; a < r; ++a) s += k.right(j, a) * k.singular[a] * out.yt[a];
        out.c[j] = s;
    }
    return out;
}

// One solve at one α, with what choosing α needs.
struct Evaluation {
    double alpha = 0.0;
    detail::NnlsResult nnls;
    double chi2 = 0.0;
    double norm = 0.0;
    double dof = 0.0;
    double gcv = 0.0;
};

// ‖L·f‖ for a difference penalty.
double penalty_norm(Penalty p, const std::vector<double>& f) {
    double s = 0.0;
    for (std::size_t j = 0; j + 1 < f.size(); ++j) {
        double d = 0.0;
        if (p == Penalty::FirstDifference) {
            d = f[j + 1] - f[j];
        } else {
            if (j + 2 >= f.size()) break;
            d = f[j] - 2.0 * f[j + 1] + f[j + 2];
        }
        s += d * d;
    }
    return std::sqrt(s);
}

Evaluation evaluate(const CompressedKernel& k, const Reduced& red, double alpha, const std::vector<std::size_t>& warm,
                    const std::atomic<bool>* cancel) {
    detail::check_cancel(cancel);
    Evaluation e;
    e.alpha = alpha;
    const bool identity = k.penalty == Penalty::Identity;
    const double ridge = identity ? std::max(alpha, k.alpha_floor) : k.alpha_floor;
    if (identity) {
        e.nnls = detail::nnls_cross_products(k.gram, red.c, ridge, warm, 0, &k.factor, cancel);
    } else {
        // G + α·P is no longer a low-rank matrix plus a multiple of I, so the
        // passive blocks are solved as they are; the floor (far below every
        // kept s²) keeps them definite along P's null space.
        Matrix h = k.gram;
        for (std::size_t i = 0; i < h.data.size(); ++i) h.data[i] += alpha * k.penalty_gram.data[i];
        e.nnls = detail::nnls_cross_products(h, red.c, ridge, warm, 0, nullptr, cancel);
    }
    const std::vector<double>& f = e.nnls.x;
    const std::size_t r = k.rank();
    double inside = 0.0;
    for (std::size_t a = 0; a < r; ++a) {
        double s = 0.0;
        for (std::size_t j = 0; j < k.n_rates; ++j) s += k.right(j, a) * f[j];
        const double d = red.yt[a] - k.singular[a] * s;
        inside += d * d;
    }
    e.chi2 = red.outside + inside;
    if (identity) {
        double nf = 0.0;
        for (double v : f) nf += v * v;
        e.norm = std::sqrt(nf);
    } else {
        e.norm = penalty_norm(k.penalty, f);
    }
    // Effective parameters: the trace of the Tikhonov influence matrix in the
    // compressed space, Σ s²/(s² + α). The trace restricted to the passive set
    // (the exact local derivative of the non-negative fit) barely changes once
    // α is small, which leaves GCV flat there and its minimum at the mercy of
    // the noise: spiky, under-regularised distributions.
    double dof = 0.0;
    if (identity) {
        for (double sv : k.singular) dof += sv * sv / (sv * sv + ridge);
    } else {
        // tr((G + α·P + floor·I)⁻¹G) from the generalised eigenvalues of
        // (P, G + floor·I): each eigenvector's data share e_a is damped by
        // α·λ_a/(1 + α·λ_a); P's null space is never damped.
        dof = k.data_trace;
        for (std::size_t a = 0; a < k.gen_values.size(); ++a) {
            const double al = alpha * k.gen_values[a];
            dof -= k.gen_data[a] * al / (1.0 + al);
        }
    }
    if (k.offset) dof += 1.0;
    e.dof = dof;
    const double n = static_cast<double>(k.n_samples);
    const double free = n - dof;
    e.gcv = free > 0.0 ? n * e.chi2 / (free * free) : std::numeric_limits<double>::infinity();
    return e;
}

DistributionSolution finish(const CompressedKernel& k, const Reduced& red, const Evaluation& e, int iterations,
                            int evaluations, DistributionStatus verdict = DistributionStatus::Converged) {
    DistributionSolution s;
    s.distribution = e.nnls.x;
    for (double& v : s.distribution) v = std::ldexp(v, red.y_exponent);
    s.alpha = k.user_alpha(e.alpha);
    s.chi2 = k.user_chi2(e.chi2, red.y_exponent);
    s.dof = e.dof;
    s.gcv = k.user_chi2(e.gcv, red.y_exponent);
    s.nnls_iterations = iterations;
    s.alpha_evaluations = evaluations;
    s.rank = k.rank();
    switch (e.nnls.status) {
        case detail::NnlsStatus::Converged:
            s.status = verdict;
            break;
        case detail::NnlsStatus::IterationLimit:
            s.status = DistributionStatus::IterationLimit;
            break;
        case detail::NnlsStatus::Breakdown:
            s.status = DistributionStatus::Breakdown;
            break;
    }
    if (k.offset) {
        double coupled = 0.0;
        for (std::size_t j = 0; j < k.n_rates; ++j) coupled += k.offset_coupling[j] * e.nnls.x[j];
        s.offset = std::ldexp((red.wy - coupled) / k.weight_sum, red.y_exponent);
    }
    return s;
}

DistributionSolution solve_reduced(const CompressedKernel& k, const Reduced& red, const DistributionSettings& st) {
    // Finite y can still overflow once weighted and squared (|y|/σ > ~1e154).
    bool finite = std::isfinite(red.outside) && std::isfinite(red.wy);
    for (double v : red.c) finite = finite && std::isfinite(v);
    if (!finite) fail("y/sigma is too large: the weighted problem overflows");
    if (st.rule == AlphaRule::Fixed) {
        Evaluation e = evaluate(k, red, k.internal_alpha(st.alpha), {}, st.cancel);
        return finish(k, red, e, e.nnls.iterations, 1);
    }
    // The scan runs from strong to weak regularisation, each solve starting
    // from the previous passive set: neighbouring α share most of it.
    const double smax = k.singular.empty() ? 0.0 : k.singular.front();
    const double smin = k.singular.empty() ? 0.0 : k.singular.back();
    // From α = s_max² (under one effective parameter left) down to a tenth of
    // the smallest kept s², below which α no longer changes anything.
    double hi = smax * smax;
    double lo = std::max(0.1 * smin * smin, k.alpha_floor);
    if (k.penalty != Penalty::Identity) {
        // The same bracket in the generalised eigenvalues: α·λ_a = 1 damps
        // eigenvector a by half, so from the least damped of the components
        // the data determine (e_a > 1/2) being half damped down to a tenth of
        // where the most damped one is.
        double lmin = std::numeric_limits<double>::infinity(), lmax = 0.0;
        for (std::size_t a = 0; a < k.gen_values.size(); ++a)
            if (k.gen_data[a] > 0.5 && k.gen_values[a] > 0.0) {
                lmin = std::min(lmin, k.gen_values[a]);
                lmax = std::max(lmax, k.gen_values[a]);
            }
        if (lmax > 0.0 && std::isfinite(1.0 / lmin) && 0.1 / lmax > 0.0) {
            hi = 1.0 / lmin;
            lo = std::min(0.1 / lmax, 0.01 * hi);
        }
    }
    const int per_decade =
        std::max(1, st.rule == AlphaRule::LCurve ? st.lcurve_points_per_decade : st.gcv_points_per_decade);
    const int count = std::max(3, static_cast<int>(std::ceil(std::log10(hi / lo) * per_decade)) + 1);
    const double step = std::log(hi / lo) / (count - 1);

    std::vector<Evaluation> grid;
    grid.reserve(static_cast<std::size_t>(count));
    int iterations = 0;
    // At the strongest regularisation nearly every rate is positive: starting
    // with all of them passive and dropping the negative ones takes a few
    // solves, where building the set one index at a time would take ~n.
    std::vector<std::size_t> warm(k.n_rates);
    for (std::size_t j = 0; j < k.n_rates; ++j) warm[j] = j;
    for (int i = 0; i < count; ++i) {
        const double alpha = std::exp(std::log(hi) - step * i);
        grid.push_back(evaluate(k, red, alpha, warm, st.cancel));
        warm = grid.back().nnls.passive;
        iterations += grid.back().nnls.iterations;
    }
    int evaluations = count;

    std::vector<double> curvature(grid.size(), kNaN);
    if (st.rule == AlphaRule::LCurve) {
        // ρ = ln‖residual‖, η = ln‖f‖ as functions of ln α; the corner is
        // where the curve (ρ, η) bends most.
        for (std::size_t i = 1; i + 1 < grid.size(); ++i) {
            const Evaluation &a = grid[i - 1], &b = grid[i], &c = grid[i + 1];
            if (!(a.norm > 0 && b.norm > 0 && c.norm > 0 && a.chi2 > 0 && b.chi2 > 0 && c.chi2 > 0)) continue;
            const double ra = 0.5 * std::log(a.chi2), rb = 0.5 * std::log(b.chi2), rc = 0.5 * std::log(c.chi2);
            const double ea = std::log(a.norm), eb = std::log(b.norm), ec = std::log(c.norm);
            // α decreases along the grid: x = −ln α increases by `step`.
            const double r1 = (rc - ra) / (2 * step), r2 = (rc - 2 * rb + ra) / (step * step);
            const double e1 = (ec - ea) / (2 * step), e2 = (ec - 2 * eb + ea) / (step * step);
            const double speed = r1 * r1 + e1 * e1;
            // Signed so that the corner, where the curve turns from steep
            // (norm growing at no gain in fit) to flat, is a maximum.
            if (speed > 0.0) curvature[i] = (r2 * e1 - r1 * e2) / std::pow(speed, 1.5);
        }
    }

    std::size_t best = 0;
    DistributionStatus verdict = DistributionStatus::Converged;
    if (st.rule == AlphaRule::LCurve) {
        bool found = false;
        std::size_t first = grid.size(), last = 0;
        for (std::size_t i = 0; i < grid.size(); ++i)
            if (std::isfinite(curvature[i])) {
                first = std::min(first, i);
                last = i;
                if (!found || curvature[i] > curvature[best]) {
                    best = i;
                    found = true;
                }
            }
        if (!found || !(curvature[best] > kCornerCurvature)) {
            verdict = DistributionStatus::NoClearCorner;
        } else if (best == first || best == last) {
            verdict = DistributionStatus::AlphaAtScanEnd;  // the bend may lie beyond the scan
        }
        if (!found) {  // no bend at all (no signal): the GCV choice instead
            for (std::size_t i = 1; i < grid.size(); ++i)
                if (grid[i].gcv < grid[best].gcv) best = i;
        }
    } else {
        for (std::size_t i = 1; i < grid.size(); ++i)
            if (grid[i].gcv < grid[best].gcv) best = i;  // ties keep the larger α
        // A minimum at the strongest end: nothing in the data stands above
        // the noise; at the weakest: the noise is below what the kept
        // singular values resolve. Either way GCV has not bracketed α.
        if (best == 0 || best + 1 == grid.size()) verdict = DistributionStatus::AlphaAtScanEnd;
    }

    Evaluation chosen = grid[best];
    if (st.rule == AlphaRule::Gcv && st.refine_steps > 0) {
        // Golden-section search in ln α between the best point's neighbours.
        double a = std::log(grid[best > 0 ? best - 1 : best].alpha);
        double b = std::log(grid[best + 1 < grid.size() ? best + 1 : best].alpha);
        const double g = 0.5 * (std::sqrt(5.0) - 1.0);
        std::vector<std::size_t> start = chosen.nnls.passive;
        double x1 = b + g * (a - b), x2 = a + g * (b - a);
        Evaluation e1 = evaluate(k, red, std::exp(x1), start, st.cancel);
        Evaluation e2 = evaluate(k, red, std::exp(x2), start, st.cancel);
        iterations += e1.nnls.iterations + e2.nnls.iterations;
        evaluations += 2;
        for (int s = 2; s < st.refine_steps; ++s) {
            if (e1.gcv <= e2.gcv) {
                b = x2;
                x2 = x1;
                e2 = std::move(e1);
                x1 = b + g * (a - b);
                e1 = evaluate(k, red, std::exp(x1), e2.nnls.passive, st.cancel);
                iterations += e1.nnls.iterations;
            } else {
                a = x1;
                x1 = x2;
                e1 = std::move(e2);
                x2 = a + g * (b - a);
                e2 = evaluate(k, red, std::exp(x2), e1.nnls.passive, st.cancel);
                iterations += e2.nnls.iterations;
            }
            ++evaluations;
        }
        if (e1.gcv < chosen.gcv) chosen = e1;
        if (e2.gcv < chosen.gcv) chosen = e2;
    }

    DistributionSolution s = finish(k, red, chosen, iterations, evaluations, verdict);
    if (st.keep_scan) {
        for (std::size_t i = 0; i < grid.size(); ++i) {
            s.scan.alpha.push_back(k.user_alpha(grid[i].alpha));
            s.scan.chi2.push_back(k.user_chi2(grid[i].chi2, red.y_exponent));
            s.scan.norm.push_back(std::ldexp(grid[i].norm, red.y_exponent));
            s.scan.gcv.push_back(k.user_chi2(grid[i].gcv, red.y_exponent));
        }
        s.scan.curvature = curvature;
    }
    return s;
}

void check_settings(const DistributionSettings& st) {
    if (st.rule == AlphaRule::Fixed && !(st.alpha >= 0.0 && std::isfinite(st.alpha)))
        fail("alpha must be finite and >= 0, got " + std::to_string(st.alpha));
}

DistributionSolution non_finite(std::size_t n_rates) {
    DistributionSolution s;
    s.distribution.assign(n_rates, kNaN);
    s.offset = s.alpha = s.chi2 = s.dof = s.gcv = kNaN;
    s.status = DistributionStatus::NonFinite;
    return s;
}

// L (rows × m) of a difference penalty, row by row.
Matrix difference_operator(Penalty p, std::size_t m) {
    const std::size_t order = p == Penalty::FirstDifference ? 1 : 2;
    Matrix l(m - order, m);
    for (std::size_t i = 0; i + order < m; ++i) {
        if (order == 1) {
            l(i, i) = -1.0;
            l(i, i + 1) = 1.0;
        } else {
            l(i, i) = 1.0;
            l(i, i + 1) = -2.0;
            l(i, i + 2) = 1.0;
        }
    }
    return l;
}

// Solves C·x = b in place for C lower triangular (row-major m × m).
void forward_solve(const std::vector<double>& c, std::size_t m, double* b, std::size_t stride) {
    for (std::size_t i = 0; i < m; ++i) {
        double v = b[i * stride];
        for (std::size_t j = 0; j < i; ++j) v -= c[i * m + j] * b[j * stride];
        b[i * stride] = v / c[i * m + i];
    }
}

// P = LᵀL, and what the effective number of parameters needs at any α:
// with B = G + floor·I = C·Cᵀ and X = C⁻¹·Lᵀ = U·diag(√λ)·Wᵀ,
//     tr((B + α·P)⁻¹·G) = ‖Y‖²_F − Σ_a e_a·α·λ_a/(1 + α·λ_a),
// Y = C⁻¹·V·diag(s) and e_a = ‖Yᵀ·u_a‖², since B + α·P = C·(I + α·X·Xᵀ)·Cᵀ
// and C⁻¹·G·C⁻ᵀ = Y·Yᵀ. One factorisation and one SVD per kernel; each α
// then costs O(n_rates).
void prepare_penalty(CompressedKernel& k, Penalty p, const std::atomic<bool>* cancel) {
    const std::size_t m = k.n_rates, r = k.rank();
    k.penalty = p;
    const Matrix l = difference_operator(p, m);
    const std::size_t q = l.rows;
    k.penalty_gram = Matrix(m, m);
    for (std::size_t i = 0; i < q; ++i)
        for (std::size_t a = i; a < std::min(m, i + 3); ++a)
            for (std::size_t b = i; b < std::min(m, i + 3); ++b) k.penalty_gram(a, b) += l(i, a) * l(i, b);
    detail::check_cancel(cancel);
    std::vector<double> c(k.gram.data);
    for (std::size_t j = 0; j < m; ++j) c[j * m + j] += k.alpha_floor;
    if (!linalg::cholesky_in_place(c, m)) fail("the kernel's Gram matrix is not positive definite");
    detail::check_cancel(cancel);
    Matrix x(m, q);  // C⁻¹·Lᵀ, column by column
    for (std::size_t i = 0; i < q; ++i) {
        if (i % 16 == 0) detail::check_cancel(cancel);
        for (std::size_t j = 0; j < m; ++j) x(j, i) = l(i, j);
        forward_solve(c, m, &x.data[i], q);
    }
    Matrix y(m, r);  // C⁻¹·V·diag(s)
    for (std::size_t a = 0; a < r; ++a) {
        for (std::size_t j = 0; j < m; ++j) y(j, a) = k.right(j, a) * k.singular[a];
        forward_solve(c, m, &y.data[a], r);
    }
    detail::check_cancel(cancel);
    const linalg::JacobiSvd svd = linalg::jacobi_svd(x, 60, cancel);
    if (svd.stopped) throw detail::Cancelled();
    k.data_trace = 0.0;
    for (double v : y.data) k.data_trace += v * v;
    k.gen_values.assign(q, 0.0);
    k.gen_data.assign(q, 0.0);
    for (std::size_t a = 0; a < q; ++a) {
        k.gen_values[a] = svd.singular[a] * svd.singular[a];
        double e = 0.0;
        for (std::size_t b = 0; b < r; ++b) {
            double s = 0.0;
            for (std::size_t j = 0; j < m; ++j) s += y(j, b) * svd.left(j, a);
            e += s * s;
        }
        k.gen_data[a] = std::min(1.0, e);
    }
}

// Draws for the bootstrap: splitmix64, a counter-based generator whose
// stream for resample b is fixed by (seed, b) alone.
struct Draws {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n) from the top 53 bits (bias below n·2^-53).
    std::size_t index(std::size_t n) {
        const double u = static_cast<double>(next() >> 11) * 0x1.0p-53;
        return std::min(n - 1, static_cast<std::size_t>(u * static_cast<double>(n)));
    }
};

}  // namespace

double distribution_memory(std::size_t n_samples, std::size_t n_rates) {
    const double n = static_cast<double>(n_samples), m = static_cast<double>(n_rates);
    return 8.0 * (3.0 * n * m + 12.0 * m * m);
}

double distribution_memory_limit() {
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && size > 0) return 0.5 * static_cast<double>(pages) * static_cast<double>(size);
    return 16.0 * 1024.0 * 1024.0 * 1024.0;
}

CompressedKernel compress_kernel(const std::vector<double>& times, const std::vector<double>& rates,
                                 const std::vector<double>& sigma, bool offset, Penalty penalty,
                                 const std::atomic<bool>* cancel) {
    const std::size_t n = times.size(), m = rates.size();
    if (n < 4) fail("need at least 4 samples, got " + std::to_string(n));
    if (m < 1) fail("the rate grid is empty");
    const std::size_t order = penalty == Penalty::FirstDifference ? 1 : penalty == Penalty::SecondDifference ? 2 : 0;
    if (m <= order)
        fail("a difference penalty of order " + std::to_string(order) + " needs at least " + std::to_string(order + 1) +
             " rates, got " + std::to_string(m));
    {
        const double need = distribution_memory(n, m), limit = distribution_memory_limit();
        if (need > limit) {
            char text[160];
            std::snprintf(text, sizeof text, "%.3g GB of working memory, over the limit of %.3g GB", need / 1e9,
                          limit / 1e9);
            fail("n_rates = " + std::to_string(m) + " with " + std::to_string(n) + " samples would need " + text +
                 " (half the physical memory); use fewer rates (a few hundred resolve all the kernel can tell)");
        }
    }
    if (!(sigma.empty() || sigma.size() == 1 || sigma.size() == n))
        fail("sigma must have one value or one per sample, got " + std::to_string(sigma.size()));
    for (double t : times)
        if (!(t >= 0.0) || !std::isfinite(t)) fail("times must be finite and >= 0");
    for (double k : rates)
        if (!(k > 0.0) || !std::isfinite(k)) fail("rates must be positive and finite");
    for (double s : sigma)
        if (!(s > 0.0) || !std::isfinite(s)) fail("sigma must be positive and finite");

    CompressedKernel k;
    k.n_samples = n;
    k.n_rates = m;
    k.offset = offset;
    k.times = times;
    k.rates = rates;
    // Only the ratios of the σ_i shape the problem; their common scale only
    // rescales α and χ². The weights are kept in (0, 1] by a power of two
    // (exact), so no σ, however small or large, overflows the kernel.
    double smin = 1.0;
    if (!sigma.empty()) smin = *std::min_element(sigma.begin(), sigma.end());
    k.sigma_exponent = sigma.empty() ? 0 : std::ilogb(smin);
    k.weights.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        k.weights[i] = sigma.empty() ? 1.0 : 1.0 / std::ldexp(sigma[sigma.size() == 1 ? 0 : i], -k.sigma_exponent);

    // Uniform times with one σ for all (and no offset to project out): the
    // kernel by powers along each row, and the Gram matrix, its diagonal and
    // the offset coupling as geometric sums, with no N-long dot products.
    // (σ given once per sample but all equal counts as one σ: the weights are
    // then the same bits.)
    const bool one_weight =
        std::all_of(k.weights.begin(), k.weights.end(), [&](double w) { return w == k.weights[0]; });
    const double h = !offset && one_weight ? uniform_step(times) : 0.0;
    const bool uniform = h > 0.0 && std::isfinite(2.0 * *std::max_element(rates.begin(), rates.end()) * times.back());

    // The weighted kernel column by column (one rate per row of `wk`), so that
    // Gram entries are contiguous dot products.
    k.kernel = Matrix(n, m);
    // The fast route never needs it: its products come in closed form and
    // the rows of Q read the kernel itself.
    Matrix wk(uniform ? 0 : m, uniform ? 0 : n);
    if (uniform) {
        std::vector<double> q(m);
        for (std::size_t j = 0; j < m; ++j) q[j] = std::exp(-rates[j] * h);
        for (std::size_t i = 0; i < n; ++i) {
            double* row = &k.kernel.data[i * m];
            if (i % 4096 == 0) detail::check_cancel(cancel);
            if (i % kAnchor == 0) {
                for (std::size_t j = 0; j < m; ++j) {
                    const double e = std::exp(-rates[j] * times[i]);
                    row[j] = e < kTiny ? 0.0 : e;
                }
            } else {
                const double* prev = row - m;
                for (std::size_t j = 0; j < m; ++j) {
                    const double e = prev[j] * q[j];
                    row[j] = e < kTiny ? 0.0 : e;
                }
            }
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 4096 == 0) detail::check_cancel(cancel);
            for (std::size_t j = 0; j < m; ++j) {
                const double e = std::exp(-rates[j] * times[i]);
                k.kernel(i, j) = e;
                wk(j, i) = k.weights[i] * e;
            }
        }
    }
    k.weight_sum = linalg::dot(k.weights.data(), k.weights.data(), n);
    k.offset_coupling.assign(m, 0.0);
    const double w2 = k.weights[0] * k.weights[0];
    for (std::size_t j = 0; j < m; ++j)
        k.offset_coupling[j] =
            uniform ? w2 * geometric_sum(rates[j], times[0], h, n) : linalg::dot(k.weights.data(), &wk.data[j * n], n);
    if (offset) {
        // Project the weighted constant out of the kernel: the offset is then
        // fitted exactly for every f and drops out of the problem.
        for (std::size_t j = 0; j < m; ++j) {
            const double share = k.offset_coupling[j] / k.weight_sum;
            for (std::size_t i = 0; i < n; ++i) wk(j, i) -= k.weights[i] * share;
        }
    }

    // Pivoted Cholesky of the Gram matrix G = (WK)ᵀ(WK), forming only the
    // columns it pivots on: G ≈ F·Fᵀ with F of n_rates × r, r the numerical
    // rank (20-40), for r·N·M products instead of N·M²/2. It is the
    // column-pivoted QR of WK in disguise: WK[:, piv] = Q·L11ᵀ.
    std::vector<double> diag(m);
    for (std::size_t j = 0; j < m; ++j) {
        diag[j] = uniform ? w2 * geometric_sum(2.0 * rates[j], times[0], h, n)
                          : linalg::dot(&wk.data[j * n], &wk.data[j * n], n);
        if (!std::isfinite(diag[j])) fail("sigma is too small: the weighted kernel overflows");
    }
    const linalg::PivotedCholesky pc = linalg::pivoted_cholesky(
        diag,
        [&](std::size_t p, std::vector<double>& col) {
            detail::check_cancel(cancel);
            if (uniform) {
                for (std::size_t j = 0; j < m; ++j) col[j] = w2 * geometric_sum(rates[j] + rates[p], times[0], h, n);
                return;
            }
            const double* wp = &wk.data[p * n];
            for (std::size_t j = 0; j < m; ++j) col[j] = linalg::dot(&wk.data[j * n], wp, n);
        },
        0.1 * kKeep, m);
    // A kernel that underflows everywhere: most often times on an absolute
    // clock, where the areas at t = 0 that the distribution describes lie
    // beyond the range of double. Say where the times start and what to do.
    const auto zero_kernel = [&]() {
        std::ostringstream why;
        why << "the kernel e^(-k t) is numerically zero at these times and rates (the first sample is at t = "
            << times.front() << ", the slowest rate " << *std::min_element(rates.begin(), rates.end())
            << "); measure t from the start of the decay (t - t[0]), or give rates that these times resolve";
        fail(why.str());
    };
    const std::size_t r0 = pc.pivots.size();
    if (r0 == 0) zero_kernel();

    // F = V·diag(s)·Zᵀ: V and s are the right singular vectors and singular
    // values of WK, and WK ≈ (Q·Z)·diag(s)·Vᵀ, so U = Q·Z.
    const linalg::JacobiSvd svd = linalg::jacobi_svd(pc.factor);
    std::size_t rank = 0;
    const double smax = svd.singular.front();
    while (rank < r0 && svd.singular[rank] > kKeep * smax) ++rank;
    if (rank == 0) zero_kernel();
    k.singular.assign(svd.singular.begin(), svd.singular.begin() + static_cast<std::ptrdiff_t>(rank));
    k.right = Matrix(m, rank);
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t a = 0; a < rank; ++a) k.right(j, a) = svd.left(j, a);

    // What reduce() needs to apply Uᵀ = Zᵀ·L11⁻¹·(WK)[:, piv]ᵀ (L11 = F[piv, :],
    // lower triangular): the pivot columns of WK row by row, L11 and Z.
    k.pivot_columns = Matrix(n, r0);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 4096 == 0) detail::check_cancel(cancel);
        double* row = &k.pivot_columns.data[i * r0];
        for (std::size_t a = 0; a < r0; ++a)
            row[a] = uniform ? k.weights[0] * k.kernel(i, pc.pivots[a]) : wk(pc.pivots[a], i);
    }
    k.pivot_factor = Matrix(r0, r0);
    for (std::size_t a = 0; a < r0; ++a)
        for (std::size_t c = 0; c <= a; ++c) k.pivot_factor(a, c) = pc.factor(pc.pivots[a], c);
    k.rotation = Matrix(r0, rank);
    for (std::size_t c = 0; c < r0; ++c)
        for (std::size_t a = 0; a < rank; ++a) k.rotation(c, a) = svd.right(c, a);
    k.factor = Matrix(rank, m);
    for (std::size_t a = 0; a < rank; ++a)
        for (std::size_t j = 0; j < m; ++j) k.factor(a, j) = k.singular[a] * k.right(j, a);
    k.gram = Matrix(m, m);
    for (std::size_t a = 0; a < m; ++a)
        for (std::size_t b = 0; b < m; ++b) {
            double s = 0.0;
            for (std::size_t c = 0; c < rank; ++c) s += k.right(a, c) * k.singular[c] * k.singular[c] * k.right(b, c);
            k.gram(a, b) = s;
        }
    // Far below every kept s² (≥ 1e-12·s_max²): changes nothing a kept
    // component decides, but keeps each passive block definite at α = 0.
    k.alpha_floor = 1e-14 * smax * smax;
    if (penalty != Penalty::Identity) prepare_penalty(k, penalty, cancel);
    return k;
}

DistributionSolution solve_distribution(const CompressedKernel& kernel, const std::vector<double>& y,
                                        const DistributionSettings& settings) {
    check_settings(settings);
    if (y.size() != kernel.n_samples)
        fail("y has " + std::to_string(y.size()) + " values for " + std::to_string(kernel.n_samples) + " times");
    for (double v : y)
        if (!std::isfinite(v)) fail("y must be finite");
    DistributionSolution s = solve_reduced(kernel, reduce(kernel, y.data()), settings);
    // The reduced χ² leaves out what the dropped singular values (< 1e-6·s_max)
    // contribute to the model; one pass over the samples gives the model's own.
    s.model = distribution_model(kernel, s.distribution, s.offset);
    const std::vector<double>& model = s.model;
    double chi2 = 0.0;
    const int s_exp = [&] {
        double m = 0.0;
        for (std::size_t i = 0; i < y.size(); ++i) m = std::max(m, std::fabs(y[i] - model[i]));
        return m > 0.0 && std::isfinite(m) ? std::ilogb(m) : 0;
    }();
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double d = kernel.weights[i] * std::ldexp(y[i] - model[i], -s_exp);
        chi2 += d * d;
    }
    // Infinite only if Σ((y − model)/σ)² itself exceeds the double range.
    s.chi2 = kernel.user_chi2(chi2, s_exp);
    return s;
}

std::vector<DistributionSolution> solve_distributions(const CompressedKernel& kernel, const std::vector<double>& y,
                                                      std::size_t n_curves, const DistributionSettings& settings,
                                                      unsigned workers) {
    check_settings(settings);
    const std::size_t n = kernel.n_samples;
    if (y.size() != n_curves * n) fail("y must hold n_curves rows of one value per time");
    DistributionSettings st = settings;
    st.keep_scan = false;
    std::vector<DistributionSolution> out(n_curves);
    // Each curve from its own row only, so the result is the same bits for
    // any worker count; a curve that cannot be solved gets NaN, not an error.
    const auto solve_curve = [&](std::size_t c) {
        detail::check_cancel(settings.cancel);
        const double* row = &y[c * n];
        bool finite = true;
        for (std::size_t i = 0; i < n; ++i) finite = finite && std::isfinite(row[i]);
        if (!finite) {
            out[c] = non_finite(kernel.n_rates);
            return;
        }
        try {
            out[c] = solve_reduced(kernel, reduce(kernel, row), st);
        } catch (const std::invalid_argument&) {  // overflow: this curve only
            out[c] = non_finite(kernel.n_rates);
        }
    };
    detail::WorkControl control;
    detail::run_parallel(n_curves, workers == 0 ? std::max(1u, std::thread::hardware_concurrency()) : workers, control,
                         solve_curve);
    return out;
}

BootstrapResult bootstrap_distribution(const CompressedKernel& kernel, const std::vector<double>& y,
                                       const DistributionSolution& fit, const DistributionSettings& settings,
                                       std::size_t n_boot, std::uint64_t seed, unsigned workers) {
    const std::size_t n = kernel.n_samples, m = kernel.n_rates;
    if (y.size() != n) fail("y has " + std::to_string(y.size()) + " values for " + std::to_string(n) + " times");
    for (double v : y)
        if (!std::isfinite(v)) fail("y must be finite");
    for (double v : fit.distribution)
        if (!std::isfinite(v)) fail("the distribution to resample is not finite");
    const std::vector<double> model =
        fit.model.size() == n ? fit.model : distribution_model(kernel, fit.distribution, fit.offset);
    // Weighted residuals, centred (the bootstrap draws noise, not a bias) and
    // inflated for the dof parameters the fit spent on them. They are in the
    // kernel's scaled weights: y* = model + e*/w undoes the same scale.
    std::vector<double> e(n);
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        e[i] = kernel.weights[i] * (y[i] - model[i]);
        mean += e[i];
    }
    mean /= static_cast<double>(n);
    const double free = std::max(1.0, static_cast<double>(n) - fit.dof);
    const double inflate = std::sqrt(static_cast<double>(n) / free);
    for (double& v : e) v = (v - mean) * inflate;
    DistributionSettings st = settings;
    st.keep_scan = false;
    if (st.rule == AlphaRule::Fixed) st.alpha = fit.alpha;
    check_settings(st);

    BootstrapResult out;
    out.distributions = Matrix(n_boot, m, kNaN);
    out.alpha.assign(n_boot, kNaN);
    out.status.assign(n_boot, DistributionStatus::NonFinite);
    const auto resample = [&](std::size_t b) {
        detail::check_cancel(settings.cancel);
        Draws draws{seed ^ (0xD1B54A32D192ED03ULL * (static_cast<std::uint64_t>(b) + 1))};
        std::vector<double> ys(n);
        for (std::size_t i = 0; i < n; ++i) ys[i] = model[i] + e[draws.index(n)] / kernel.weights[i];
        try {
            const DistributionSolution s = solve_reduced(kernel, reduce(kernel, ys.data()), st);
            std::copy(s.distribution.begin(), s.distribution.end(), &out.distributions.data[b * m]);
            out.alpha[b] = s.alpha;
            out.status[b] = s.status;
        } catch (const std::invalid_argument&) {  // an overflowing resample: NaN row
        }
    };
    detail::WorkControl control;
    detail::run_parallel(n_boot, workers == 0 ? std::max(1u, std::thread::hardware_concurrency()) : workers, control,
                         resample);
    return out;
}

std::vector<double> distribution_model(const CompressedKernel& kernel, const std::vector<double>& distribution,
                                       double offset) {
    if (distribution.size() != kernel.n_rates) fail("the distribution must have one value per grid rate");
    std::vector<double> model(kernel.n_samples, offset);
    for (std::size_t i = 0; i < kernel.n_samples; ++i) {
        double s = offset;
        for (std::size_t j = 0; j < kernel.n_rates; ++j) s += kernel.kernel(i, j) * distribution[j];
        model[i] = s;
    }
    return model;
}

}  // namespace quorvane
