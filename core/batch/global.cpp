#include "core/batch/global.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/fit/detail/covariance.hpp"
#include "core/fit/detail/levenberg_marquardt.hpp"
#include "core/fit/detail/likelihood.hpp"
#include "core/fit/detail/model.hpp"
#include "core/fit/detail/projection.hpp"
#include "core/fit/detail/verdict.hpp"
#include "core/fit/fit.hpp"
#include "core/fit/limits.hpp"
#include "core/fit/response_basis.hpp"
#include "core/linalg/symmetric.hpp"

namespace quorvane {

namespace {

using namespace fit_detail;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The basis columns at the shared rates, evaluated once per evaluation of the
// whole batch and read by every decay's projection (which asks for them by
// rate: fill_basis forms each rate as exp(θ_k), exactly as set() does).
class SharedColumns final : public Basis {
public:
    explicit SharedColumns(const Basis& base) : base_(base), n_(base.size()) {}
    std::size_t size() const override { return n_; }
    const double* times() const override { return base_.times(); }
    double reference_time() const override { return base_.reference_time(); }
    void constant(double* col) const override { base_.constant(col); }

    void set(const double* theta, std::size_t K) {
        rates_.resize(K);
        cols_.resize(K * n_);
        dcols_.resize(K * n_);
        for (std::size_t k = 0; k < K; ++k) {
            rates_[k] = std::exp(theta[k]);
            base_.exponential(rates_[k], cols_.data() + k * n_, dcols_.data() + k * n_);
        }
    }

    void exponential(double rate, double* col, double* dcol) const override {
        for (std::size_t k = 0; k < rates_.size(); ++k)
            if (rates_[k] == rate) {
                std::copy(cols_.begin() + k * n_, cols_.begin() + (k + 1) * n_, col);
                if (dcol != nullptr) std::copy(dcols_.begin() + k * n_, dcols_.begin() + (k + 1) * n_, dcol);
                return;
            }
        base_.exponential(rate, col, dcol);
    }

private:
    const Basis& base_;
    std::size_t n_;
    std::vector<double> rates_, cols_, dcols_;
};

// What every decay shares.
struct Problem {
    const Basis* basis = nullptr;
    const double* Y = nullptr;
    std::size_t n = 0;
    const double* w = nullptr;  // 1/σ per sample, or null
    bool counts = false;
    Structure s;
    std::size_t K = 0, m = 0, q = 0;  // rates, linear coefficients, all parameters
};

// One worker thread's buffers, sized for the problem at hand.
Workspace& workspace(const Problem& pb) {
    thread_local Workspace ws;
    if (ws.n != pb.n || ws.phi.size() < pb.n * pb.m || ws.dphi.size() < pb.n * pb.K || ws.jac.size() < pb.n * pb.q)
        ws.reserve(pb.n, pb.m, pb.K, pb.q);
    return ws;
}

// One decay at the shared log-rates: its coefficients c and, with the
// coefficients profiled out, its objective (half χ² or half the deviance) and
// the gradient and curvature matrix over the log-rates.
struct DecayFit {
    bool ok = false;
    double f = kInf;
    std::vector<double> c, g, h;  // m, K, K × K
    std::vector<double> info;     // q × q: the information matrix over [θ, c] (final pass only)
};

// g_θ − H_θc H_cc⁻¹ g_c and H_θθ − H_θc H_cc⁻¹ H_cθ from the joint gradient and
// information (q × q over [θ (p), c]). H_cc is equilibrated before Cholesky:
// amplitudes of counts and an offset differ by orders of magnitude.
bool profile_out_coefficients(const std::vector<double>& gx, const std::vector<double>& hx, std::size_t p,
                              std::size_t q, double* g, double* h) {
    const std::size_t m = q - p;
    std::vector<double> d(m), a(m * m), rhs(m * (p + 1));
    for (std::size_t i = 0; i < m; ++i) {
        const double hii = hx[(p + i) * q + p + i];
        if (!(hii > 0.0) || !std::isfinite(hii)) return false;
        d[i] = 1.0 / std::sqrt(hii);
    }
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < m; ++j) a[i * m + j] = hx[(p + i) * q + p + j] * d[i] * d[j];
    if (!linalg::cholesky(a.data(), m)) return false;
    // Columns: H_cθ_k for each k, then g_c; solved in the equilibrated frame.
    for (std::size_t k = 0; k <= p; ++k) {
        double* col = rhs.data() + k * m;
        for (std::size_t i = 0; i < m; ++i) col[i] = (k < p ? hx[(p + i) * q + k] : gx[p + i]) * d[i];
        linalg::cholesky_solve(a.data(), m, col);
        for (std::size_t i = 0; i < m; ++i) col[i] *= d[i];
    }
    for (std::size_t k = 0; k < p; ++k) {
        double gk = gx[k];
        for (std::size_t i = 0; i < m; ++i) gk -= hx[k * q + p + i] * rhs[p * m + i];
        g[k] = gk;
        for (std::size_t l = 0; l < p; ++l) {
            double hkl = hx[k * q + l];
            for (std::size_t i = 0; i < m; ++i) hkl -= hx[k * q + p + i] * rhs[l * m + i];
            h[k * p + l] = hkl;
        }
    }
    for (std::size_t k = 0; k < p; ++k)  // symmetric to rounding; made exactly so
        for (std::size_t l = 0; l < k; ++l) h[k * p + l] = h[l * p + k] = 0.5 * (h[k * p + l] + h[l * p + k]);
    return true;
}

// The Poisson maximum-likelihood coefficients at fixed rates: least squares
// with weights 1/√max(y, 1) to start (as single fits start), lifted into the
// feasible region if that model is negative somewhere, then Levenberg–Marquardt
// on the likelihood over c alone.
bool poisson_coefficients(const Problem& pb, const double* y, const double* theta, Workspace& ws, double* c) {
    std::vector<double> sw(pb.n);
    for (std::size_t i = 0; i < pb.n; ++i) sw[i] = 1.0 / std::sqrt(std::max(y[i], 1.0));
    const Data start{pb.basis, y, sw.data(), nullptr, pb.n};
    project(start, pb.s, theta, ws, c, nullptr, nullptr);
    const Data d{pb.basis, y, nullptr, nullptr, pb.n};
    JointObjective joint(d, pb.s, ws, true);
    LinearPartObjective linear(joint, theta, pb.K, pb.m);
    if (!std::isfinite(linear.evaluate(c, nullptr, nullptr))) {
        double mean = 0.0;
        for (std::size_t i = 0; i < pb.n; ++i) mean += y[i];
        mean /= static_cast<double>(pb.n);
        bool ok = false;
        std::vector<double> c0(c, c + pb.m);
        for (int attempt = 0; attempt < 4 && !ok; ++attempt) {
            for (std::size_t j = 0; j < pb.m; ++j) c[j] = std::fabs(c0[j]);
            if (pb.s.offset)
                c[pb.m - 1] = std::max(c0[pb.m - 1], 0.0) + 1e-3 * std::max(mean, 1e-3) * std::pow(10.0, attempt);
            ok = std::isfinite(linear.evaluate(c, nullptr, nullptr));
        }
        if (!ok) return false;
    }
    const LmOutcome out = levenberg_marquardt(linear, c, nullptr, nullptr, 100, 1e-13);
    return std::isfinite(out.f);
}

// Decay y at θ. With `final` set, also keeps the joint information matrix (for
// the covariances) and leaves the model μ in ws.mu.
void fit_decay_at(const Problem& pb, const double* y, const double* theta, bool final, DecayFit& out) {
    Workspace& ws = workspace(pb);
    out.ok = false;
    out.f = kInf;
    out.c.assign(pb.m, 0.0);
    out.g.assign(pb.K, 0.0);
    out.h.assign(pb.K * pb.K, 0.0);
    const Data d{pb.basis, y, pb.w, nullptr, pb.n};
    if (!pb.counts && !final) {
        out.f = project(d, pb.s, theta, ws, out.c.data(), out.g.data(), out.h.data());
        out.ok = std::isfinite(out.f);
        return;
    }
    if (pb.counts) {
        if (!poisson_coefficients(pb, y, theta, ws, out.c.data())) return;
    } else {
        project(d, pb.s, theta, ws, out.c.data(), nullptr, nullptr);
    }
    std::vector<double> x(pb.q), gx(pb.q), hx(pb.q * pb.q);
    std::copy(theta, theta + pb.K, x.begin());
    std::copy(out.c.begin(), out.c.end(), x.begin() + static_cast<std::ptrdiff_t>(pb.K));
    JointObjective joint(d, pb.s, ws, pb.counts);
    const double f = joint.evaluate(x.data(), gx.data(), hx.data());
    if (!std::isfinite(f)) return;
    if (!profile_out_coefficients(gx, hx, pb.K, pb.q, out.g.data(), out.h.data())) return;
    out.f = f;
    if (final) out.info = std::move(hx);
    out.ok = true;
}

// All fittable decays at θ: the summed objective, gradient and curvature
// (summed in decay order, so the bits do not depend on the worker count).
class GlobalObjective final : public Objective {
public:
    GlobalObjective(const Problem& pb, SharedColumns& cols, const std::vector<std::size_t>& rows, unsigned workers,
                    detail::WorkControl* control)
        : pb_(pb), cols_(cols), rows_(rows), workers_(workers), control_(control), fits_(rows.size()) {}

    std::size_t dimension() const override { return pb_.K; }

    double evaluate(const double* theta, double* g, double* h) override {
        ++evaluations;
        if (cancelled()) return kInf;
        cols_.set(theta, pb_.K);
        detail::WorkControl local;
        detail::run_parallel(rows_.size(), workers_, local, [&](std::size_t j) {
            // One evaluation over many decays can take seconds: a cancel ends it
            // early (the evaluation then fails, and the search stops).
            if (cancelled()) {
                fits_[j].ok = false;
                return;
            }
            fit_decay_at(pb_, pb_.Y + rows_[j] * pb_.n, theta, false, fits_[j]);
        });
        if (control_ != nullptr) control_->done.fetch_add(1, std::memory_order_relaxed);
        const std::size_t K = pb_.K;
        double f = 0.0;
        if (g != nullptr) std::fill(g, g + K, 0.0);
        if (h != nullptr) std::fill(h, h + K * K, 0.0);
        for (const DecayFit& fit : fits_) {
            if (!fit.ok) return kInf;
            f += fit.f;
            if (g != nullptr)
                for (std::size_t k = 0; k < K; ++k) g[k] += fit.g[k];
            if (h != nullptr)
                for (std::size_t k = 0; k < K * K; ++k) h[k] += fit.h[k];
        }
        return f;
    }

    bool cancelled() const { return control_ != nullptr && control_->cancel.load(std::memory_order_relaxed); }

    int evaluations = 0;

private:
    const Problem& pb_;
    SharedColumns& cols_;
    const std::vector<std::size_t>& rows_;
    unsigned workers_;
    detail::WorkControl* control_;
    std::vector<DecayFit> fits_;
};

[[noreturn]] void fail_options(const std::string& what) {
    throw std::invalid_argument("fit_global: " + what);
}

}  // namespace

GlobalResult fit_global(const Basis& basis, const double* Y, std::size_t n_decays, const double* sigma,
                        std::size_t n_sigma, const GlobalOptions& options, detail::WorkControl* control) {
    const std::size_t n = basis.size();
    if (options.n_components < 1 || options.n_components > kMaxComponents)
        fail_options("n_components must be in 1.." + std::to_string(kMaxComponents));
    if (n_sigma != 0 && n_sigma != 1 && n_sigma != n) fail_options("sigma must have 0, 1 or n values");
    if (n < min_samples(static_cast<std::size_t>(options.n_components), false, options.offset))
        fail_options("fewer samples than parameters + 1");

    // Where the per-decay amplitudes refer: the basis's reference time, in the
    // caller's units (the global fit runs unscaled), and the first sample.
    fit_detail::Frame frame;
    frame.t_ref = basis.reference_time();
    frame.t_first = n > 0 ? *std::min_element(basis.times(), basis.times() + n) : 0.0;

    Problem pb;
    pb.n = n;
    pb.Y = Y;
    pb.counts = options.counts;
    pb.K = static_cast<std::size_t>(options.n_components);
    pb.s.oscillating.assign(pb.K, 0);
    pb.s.offset = options.offset;
    pb.m = pb.s.n_columns();
    pb.q = pb.s.n_parameters();
    std::vector<double> w;
    const bool sigma_known = !options.counts && n_sigma > 0;
    if (sigma_known) {
        w.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double sg = sigma[n_sigma == 1 ? 0 : i];
            if (!(sg > 0.0) || !std::isfinite(sg)) fail_options("sigma must be finite and > 0");
            w[i] = 1.0 / sg;
        }
        pb.w = w.data();
    }

    double lo = options.rate_low, hi = options.rate_high, dlo = 0.0, dhi = 0.0;
    default_rate_bounds(basis.times(), n, dlo, dhi);
    if (!(lo > 0.0)) lo = dlo;
    if (!(hi > 0.0)) hi = dhi;
    if (!(lo > 0.0) || !(hi > lo) || !std::isfinite(hi)) fail_options("rate bounds must satisfy 0 < low < high");
    const double llo = std::log(lo), lhi = std::log(hi);

    GlobalResult res;
    const std::size_t K = pb.K, m = pb.m;
    res.decay_status.assign(n_decays, DecayStatus::ok);
    res.amplitudes.assign(n_decays * K, kNaN);
    res.amplitudes_err.assign(n_decays * K, kNaN);
    res.offset.assign(n_decays, kNaN);
    res.offset_err.assign(n_decays, kNaN);
    res.chi2.assign(n_decays, kNaN);
    res.deviance.assign(n_decays, kNaN);
    res.rates.assign(K, kNaN);
    res.rates_err.assign(K, kNaN);
    res.rate_covariance.assign(K * K, kNaN);
    res.decay_dof = static_cast<int>(n) - static_cast<int>(m);

    std::vector<std::size_t> rows;
    for (std::size_t d = 0; d < n_decays; ++d) {
        res.decay_status[d] = screen_decay(Y + d * n, n, options.counts, static_cast<int>(m));
        if (res.decay_status[d] == DecayStatus::ok) rows.push_back(d);
    }
    res.n_decays_fitted = static_cast<int>(rows.size());
    if (rows.empty()) {
        res.status = DecayStatus::too_few_counts;
        res.message = "no decay can be fitted";
        return res;
    }

    std::vector<double> theta;
    if (!options.start_rates.empty()) {
        if (options.start_rates.size() != K) fail_options("start_rates must have n_components values");
        for (double r : options.start_rates) {
            if (!(r > 0.0) || !std::isfinite(r)) fail_options("start rates must be finite and > 0");
            theta.push_back(std::clamp(std::log(r), llo, lhi));
        }
    } else {
        // The start: the rates of the single-curve fit of the summed decay
        // (many counts, so well determined), or spread over the bounds if
        // that fit finds none.
        std::vector<double> sum(n, 0.0);
        for (std::size_t d : rows)
            for (std::size_t i = 0; i < n; ++i) sum[i] += Y[d * n + i];
        FitOptions fo;
        fo.n_components = options.n_components;
        fo.noise = options.counts ? NoiseModel::poisson : NoiseModel::gaussian;
        fo.offset = options.offset;
        fo.rate_low = lo;
        fo.rate_high = hi;
        const FitResult start = fit_decay(basis, sum.data(), nullptr, 0, fo);
        for (std::size_t k = 0; k < K; ++k) {
            const double r = k < start.rates.size() ? start.rates[k] : kNaN;
            theta.push_back(r > 0.0 && std::isfinite(r) ? std::clamp(std::log(r), llo, lhi)
                                                        : llo + (lhi - llo) * (static_cast<double>(k) + 0.5) / K);
        }
    }

    SharedColumns cols(basis);
    pb.basis = &cols;
    GlobalObjective objective(pb, cols, rows, std::max(1u, options.workers), control);
    const std::vector<double> bounds_lo(K, llo), bounds_hi(K, lhi);
    const LmOutcome lm = levenberg_marquardt(objective, theta.data(), bounds_lo.data(), bounds_hi.data(),
                                             options.max_iterations, options.tolerance);
    res.iterations = lm.iterations;
    res.evaluations = objective.evaluations;
    if (objective.cancelled() || !std::isfinite(lm.f)) {
        res.status = objective.cancelled() ? DecayStatus::cancelled : DecayStatus::failed;
        res.message = objective.cancelled() ? "cancelled" : "no finite objective at the start";
        for (std::size_t d : rows) res.decay_status[d] = res.status;
        return res;
    }
    res.status = lm.converged ? DecayStatus::ok : DecayStatus::not_converged;
    std::sort(theta.begin(), theta.end());

    // The final pass at the sorted rates: every decay's coefficients and
    // information matrix, and from their sum the rates' covariance.
    cols.set(theta.data(), K);
    std::vector<DecayFit> fits(rows.size());
    std::vector<double> chi2(rows.size(), 0.0), dev(rows.size(), 0.0);
    detail::WorkControl local;
    detail::run_parallel(rows.size(), std::max(1u, options.workers), local, [&](std::size_t j) {
        const double* y = Y + rows[j] * n;
        fit_decay_at(pb, y, theta.data(), true, fits[j]);
        if (!fits[j].ok) return;
        const double* mu = workspace(pb).mu.data();
        for (std::size_t i = 0; i < n; ++i) {
            const double e = y[i] - mu[i];
            if (options.counts) {
                if (mu[i] > 0.0) chi2[j] += e * e / mu[i];
                dev[j] += 2.0 * poisson_deviance_term(y[i], mu[i]);
            } else {
                const double wi = pb.w != nullptr ? pb.w[i] : 1.0;
                chi2[j] += e * e * wi * wi;
            }
        }
    });
    std::vector<double> info(K * K, 0.0);
    double total = 0.0;
    for (std::size_t j = 0; j < rows.size(); ++j) {
        if (!fits[j].ok) {
            res.status = DecayStatus::failed;
            res.message = "the final evaluation failed";
            for (std::size_t d : rows) res.decay_status[d] = DecayStatus::failed;
            return res;
        }
        total += 2.0 * fits[j].f;
        for (std::size_t k = 0; k < K * K; ++k) info[k] += fits[j].h[k];
    }
    res.objective = total;
    res.dof = static_cast<int>(rows.size()) * res.decay_dof - static_cast<int>(K);
    res.sigma_scale = (options.counts || sigma_known || res.dof <= 0) ? 1.0 : total / res.dof;
    std::vector<double> cov_theta;
    invert_information(info, K, res.sigma_scale, cov_theta);  // NaN when singular: the errors say so
    for (std::size_t k = 0; k < K; ++k) {
        res.rates[k] = std::exp(theta[k]);
        for (std::size_t l = 0; l < K; ++l)
            res.rate_covariance[k * K + l] = cov_theta[k * K + l] * std::exp(theta[k]) * std::exp(theta[l]);
        res.rates_err[k] = std::sqrt(res.rate_covariance[k * K + k]);
        if (fit_detail::at_rate_range_end(lo, hi, res.rates[k])) ++res.rates_at_bound;
    }

    // Each decay's coefficients: their own covariance at the fitted rates plus
    // what the rates' uncertainty carries over (through ∂c/∂θ = −H_cc⁻¹ H_cθ),
    // and from the joint covariance the amplitudes at t = 0 with their errors.
    const std::size_t q = pb.q;
    const DecayStatus each = res.status;
    for (std::size_t j = 0; j < rows.size(); ++j) {
        const std::size_t d = rows[j];
        const std::vector<double>& hx = fits[j].info;
        std::vector<double> hcc(m * m), hcc_inv;
        for (std::size_t a = 0; a < m; ++a)
            for (std::size_t b = 0; b < m; ++b) hcc[a * m + b] = hx[(K + a) * q + K + b];
        invert_information(hcc, m, 1.0, hcc_inv);
        std::vector<double> sens(m * K, 0.0);  // ∂c/∂θ
        for (std::size_t a = 0; a < m; ++a)
            for (std::size_t k = 0; k < K; ++k) {
                double v = 0.0;
                for (std::size_t b = 0; b < m; ++b) v -= hcc_inv[a * m + b] * hx[(K + b) * q + k];
                sens[a * K + k] = v;
            }
        std::vector<double> cov(q * q, 0.0);
        for (std::size_t k = 0; k < K; ++k)
            for (std::size_t l = 0; l < K; ++l) cov[k * q + l] = cov_theta[k * K + l];
        for (std::size_t a = 0; a < m; ++a) {
            for (std::size_t k = 0; k < K; ++k) {
                double v = 0.0;
                for (std::size_t l = 0; l < K; ++l) v += sens[a * K + l] * cov_theta[l * K + k];
                cov[(K + a) * q + k] = cov[k * q + K + a] = v;
            }
            for (std::size_t b = 0; b < m; ++b) {
                double v = res.sigma_scale * hcc_inv[a * m + b];
                for (std::size_t k = 0; k < K; ++k)
                    for (std::size_t l = 0; l < K; ++l) v += sens[a * K + k] * cov_theta[k * K + l] * sens[b * K + l];
                cov[(K + a) * q + K + b] = v;
            }
        }
        FitResult r;
        external_parameters(pb.s, theta.data(), fits[j].c.data(), cov, frame, r);
        res.decay_status[d] = each;
        for (std::size_t k = 0; k < K; ++k) {
            res.amplitudes[d * K + k] = r.amplitudes[k];
            res.amplitudes_err[d * K + k] = r.amplitudes_err[k];
        }
        res.offset[d] = r.offset;
        res.offset_err[d] = r.offset_err;
        res.chi2[d] = chi2[j];
        res.deviance[d] = dev[j];
    }
    res.message = res.status == DecayStatus::ok ? "converged" : "iteration cap reached";
    return res;
}

double estimate_response_shift(const double* t, std::size_t n, const double* y, const double* sigma,
                               std::size_t n_sigma, const InstrumentResponse& response, const GlobalOptions& options,
                               detail::WorkControl* control) {
    GlobalOptions o = options;
    o.workers = 1;
    InstrumentResponse shifted = response;
    bool have_start = !o.start_rates.empty();
    auto objective = [&](double shift) {
        if (control != nullptr && control->cancel.load(std::memory_order_relaxed)) return kInf;
        shifted.shift = shift;
        const ResponseBasis basis(t, n, prepare_response(shifted, n));
        const GlobalResult r = fit_global(basis, y, 1, sigma, n_sigma, o, control);
        const bool ok =
            (r.status == DecayStatus::ok || r.status == DecayStatus::not_converged) && std::isfinite(r.objective);
        if (ok && !have_start) {
            o.start_rates = r.rates;
            have_start = true;
        }
        return ok ? r.objective : kInf;
    };
    const double dt = response.bin_width;
    constexpr int kSteps = 13;  // −3 … 3 bins in halves
    double grid[kSteps], values[kSteps];
    for (int i = 0; i < kSteps; ++i) grid[i] = i == kSteps - 1 ? 3.0 * dt : -3.0 * dt + i * (6.0 * dt / (kSteps - 1));
    int best = 0;
    for (int i = 0; i < kSteps; ++i) {
        values[i] = objective(grid[i]);
        if (values[i] < values[best]) best = i;
    }
    double lo = grid[std::max(best - 1, 0)], hi = grid[std::min(best + 1, kSteps - 1)];
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    double a = lo + (1.0 - g) * (hi - lo), b = lo + g * (hi - lo);
    double fa = objective(a), fb = objective(b);
    for (int it = 0; it < 30 && !(hi - lo < 1e-6 * dt); ++it) {
        if (fa <= fb) {
            hi = b;
            b = a;
            fb = fa;
            a = lo + (1.0 - g) * (hi - lo);
            fa = objective(a);
        } else {
            lo = a;
            a = b;
            fa = fb;
            b = lo + g * (hi - lo);
            fb = objective(b);
        }
    }
    return 0.5 * (lo + hi);
}

}  // namespace quorvane
