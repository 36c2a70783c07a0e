#include "core/batch/warm_start.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <utility>

#include "core/batch/detail/vector_log.hpp"
#include "core/detail/cancel.hpp"
#include "core/fit/detail/covariance.hpp"
#include "core/fit/detail/criterion.hpp"
#include "core/fit/detail/levenberg_marquardt.hpp"
#include "core/fit/detail/model.hpp"
#include "core/fit/detail/projection.hpp"
#include "core/fit/detail/verdict.hpp"
#include "core/fit/limits.hpp"
#include "core/linalg/dot.hpp"

namespace quorvane {

namespace {

using namespace fit_detail;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The buffers of one worker's searches, kept across its decays: a decay
// allocates nothing for its search (the result record still does).
struct Scratch {
    Workspace ws;
    std::size_t n = 0, terms = 0, columns = 0;  // the sizes the buffers hold (one batch's)
    std::vector<double> y, w_start, wy_start, x, lo, hi, g, h, c_try;
    std::vector<double> phi, dphi, mu, e, v, ratio, logs, jac, wjac;  // the likelihood's (PixelObjective)
    // The lowest point PixelObjective evaluated with derivatives, and what it found there.
    std::vector<double> best_x, best_g, best_h, best_mu;
    double best_f = 0.0;
    void prepare(std::size_t n_samples, std::size_t K, bool offset) {
        const std::size_t m = K + (offset ? 1 : 0);
        if (n == n_samples && terms == K && columns == m) return;
        ws.reserve(n_samples, m, K, K + m);
        n = n_samples;
        terms = K;
        columns = m;
        phi.resize(n * K);
        dphi.resize(n * K);
        mu.resize(n);
        e.resize(n);
        v.resize(n);
        ratio.resize(n);
        logs.resize(n);
        jac.resize(n * (K + m));
        wjac.resize(n * (K + m));
        best_x.resize(K + m);
        best_g.resize(K + m);
        best_h.resize((K + m) * (K + m));
        best_mu.resize(n);
        y.resize(n);
        w_start.resize(n);
        wy_start.resize(n);
        x.resize(K + m);
        lo.resize(K + m);
        hi.resize(K + m);
        g.resize(K + m);
        h.resize((K + m) * (K + m));
        c_try.resize(m);
    }
};

// Half the Poisson deviance of K pure exponentials (and an offset) over
// x = [ln λ_1..K, a_1..K, offset], with its gradient and Fisher information:
// the engine's JointObjective for this one structure, in fewer passes over
// the samples (no copies of the basis, one division per sample, the
// information as inner products of the Jacobian's columns with their
// curvature-weighted copies). Its own bits, the same on every run and thread.
class PixelObjective final : public Objective {
public:
    PixelObjective(const Basis& basis, const double* y, std::size_t n, std::size_t K, bool offset, Scratch& sc)
        : basis_(basis), y_(y), n_(n), K_(K), offset_(offset), sc_(sc) {
        sc_.best_f = kInf;
    }
    std::size_t dimension() const override { return 2 * K_ + (offset_ ? 1 : 0); }
    double evaluate(const double* x, double* g, double* h) override;
    // g and h (and the model in sc.best_mu) at x when x is the lowest point
    // evaluated with derivatives: the search accepts only decreases, so that
    // is where it ends. False: evaluate.
    bool recall(const double* x, double* g, double* h) const {
        const std::size_t q = dimension();
        if (!std::isfinite(sc_.best_f) || !std::equal(x, x + q, sc_.best_x.begin())) return false;
        std::copy(sc_.best_g.begin(), sc_.best_g.begin() + static_cast<std::ptrdiff_t>(q), g);
        std::copy(sc_.best_h.begin(), sc_.best_h.begin() + static_cast<std::ptrdiff_t>(q * q), h);
        return true;
    }

private:
    const Basis& basis_;
    const double* y_;
    std::size_t n_, K_;
    bool offset_;
    Scratch& sc_;
};

double PixelObjective::evaluate(const double* x, double* g, double* h) {
    poll_cancel();  // a long decay's evaluation can take a good part of a second
    const std::size_t n = n_, K = K_, q = dimension();
    const bool derivs = g != nullptr && h != nullptr;
    double* phi = sc_.phi.data();
    double* dphi = sc_.dphi.data();
    double* mu = sc_.mu.data();
    for (std::size_t k = 0; k < K; ++k)
        basis_.exponential(std::exp(x[k]), phi + k * n, derivs ? dphi + k * n : nullptr);
    const double base = offset_ ? x[2 * K] : 0.0;
    for (std::size_t i = 0; i < n; ++i) mu[i] = base;
    for (std::size_t k = 0; k < K; ++k) {
        const double a = x[K + k];
        const double* pk = phi + k * n;
        for (std::size_t i = 0; i < n; ++i) mu[i] += a * pk[i];
    }
    double mu_max = 0.0;
    for (std::size_t i = 0; i < n; ++i) mu_max = std::max(mu_max, mu[i]);
    const double floor = mu_max > 0.0 ? 1e-12 * mu_max : 1e-300;
    // The model must be positive where there are counts (and not negative
    // where there are none): elsewhere the likelihood is zero.
    bool feasible = true;
    for (std::size_t i = 0; i < n; ++i) {
        const double yi = y_[i], mi = mu[i];
        feasible = feasible & ((mi > 0.0) | ((mi == 0.0) & (yi == 0.0)));
    }
    if (!feasible) return kInf;
    // Per sample: 1/μ (floored, for the curvature), y/μ and the factor
    // ∂f/∂μ = 1 − y/μ, in passes the compiler packs into vector lanes; then
    // the logs of y/μ all at once (vector_log.hpp).
    double* e = sc_.e.data();
    double* v = sc_.v.data();
    double* ratio = sc_.ratio.data();
    double* logs = sc_.logs.data();
    for (std::size_t i = 0; i < n; ++i) {
        const double inv = 1.0 / std::max(mu[i], floor);
        const double r = y_[i] * inv;
        ratio[i] = r;
        e[i] = 1.0 - r;
        v[i] = inv;
    }
    batch_detail::log_many(ratio, logs, n);
    // Half the deviance, y ln(y/μ) − (y − μ) or μ where y = 0, summed in four
    // fixed lanes. A model below the floor or a ratio outside the normal
    // range takes the C library's log of y/μ itself.
    double s4[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
        const double yi = y_[i], mi = mu[i];
        double term = mi;
        if (yi > 0.0) {
            const double li = mi >= floor && batch_detail::log_many_covers(ratio[i]) ? logs[i] : std::log(yi / mi);
            term = yi * li - (yi - mi);
        }
        s4[i & 3] += term;
    }
    const double f = (s4[0] + s4[1]) + (s4[2] + s4[3]);
    if (!std::isfinite(f)) return kInf;
    if (!derivs) return f;
    // Jacobian columns ∂μ/∂x: a_k ∂φ_k/∂ln λ_k, φ_k, 1.
    double* jac = sc_.jac.data();
    double* wjac = sc_.wjac.data();
    for (std::size_t k = 0; k < K; ++k) {
        const double a = x[K + k];
        const double* d = dphi + k * n;
        double* jk = jac + k * n;
        for (std::size_t i = 0; i < n; ++i) jk[i] = a * d[i];
    }
    std::copy(phi, phi + K * n, jac + K * n);
    if (offset_) std::fill(jac + 2 * K * n, jac + (2 * K + 1) * n, 1.0);
    for (std::size_t k = 0; k < q; ++k) {
        const double* jk = jac + k * n;
        double* wk = wjac + k * n;
        for (std::size_t i = 0; i < n; ++i) wk[i] = v[i] * jk[i];
        g[k] = linalg::dot(e, jk, n);
    }
    for (std::size_t k = 0; k < q; ++k)
        for (std::size_t l = 0; l <= k; ++l) {
            const double hk = linalg::dot(jac + k * n, wjac + l * n, n);
            h[k * q + l] = hk;
            h[l * q + k] = hk;
        }
    if (f < sc_.best_f) {
        sc_.best_f = f;
        std::copy(x, x + q, sc_.best_x.begin());
        std::copy(g, g + q, sc_.best_g.begin());
        std::copy(h, h + q * q, sc_.best_h.begin());
        std::copy(mu, mu + n, sc_.best_mu.begin());
    }
    return f;
}

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// The engine's criterion for Poisson counts (−2 ln L is twice the objective,
// half the deviance): see FitCriterion. plain: the BIC without its
// small-sample term, for a K that leaves no room for it.
double poisson_score(double objective, std::size_t p, std::size_t n, FitCriterion criterion, bool plain) {
    return criterion_score(2.0 * objective, static_cast<double>(p), static_cast<double>(n), criterion, plain);
}

// No decay: the offset alone at its likelihood value (the mean count), or
// nothing (then any count makes it impossible). ratio and logs: n values of
// scratch for the logs, taken all at once.
double no_decay_objective(const double* y, std::size_t n, bool offset, double* ratio, double* logs) {
    double total = 0.0;
    bool counts = false;
    for (std::size_t i = 0; i < n; ++i) {
        total += y[i];
        counts = counts || y[i] > 0.0;
    }
    if (!offset) return counts ? kInf : 0.0;
    const double mu = total / static_cast<double>(n);
    if (!(mu > 0.0)) return counts ? kInf : 0.0;
    const double inv = 1.0 / mu;
    for (std::size_t i = 0; i < n; ++i) ratio[i] = y[i] * inv;
    batch_detail::log_many(ratio, logs, n);
    double f = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (y[i] > 0.0) {
            const double li = batch_detail::log_many_covers(ratio[i]) ? logs[i] : std::log(y[i] / mu);
            f += y[i] * li - (y[i] - mu);
        } else {
            f += mu;
        }
    }
    return f;
}

}  // namespace

bool shared_start_applies(const FitOptions& o) {
    return o.noise == NoiseModel::poisson && o.n_components > 0 && !o.oscillations && o.fixed_rates.empty() &&
           o.component_rate_low.empty() && o.component_rate_high.empty() && !o.nonnegative;
}

SharedStart find_shared_start(const BatchInput& in, unsigned workers) {
    SharedStart s;
    s.screening.resize(in.n_decays);
    const std::size_t n = in.basis->size();
    // Screened and summed on the workers in blocks of a fixed number of rows,
    // each block in row order, then the blocks' sums in block order: the
    // start, and so every decay's result, does not depend on the number of
    // workers, and the pass over the whole image is not left to one core.
    constexpr std::size_t kRows = 512;
    const std::size_t blocks = (in.n_decays + kRows - 1) / kRows;
    std::vector<double> partial(blocks * n, 0.0);
    std::vector<std::size_t> summed(blocks, 0);
    detail::WorkControl control;  // cancellation reaches the blocks through poll_cancel
    detail::run_parallel(blocks, workers, control, [&](std::size_t b) {
        poll_cancel();
        double* acc = partial.data() + b * n;
        for (std::size_t i = b * kRows; i < std::min(in.n_decays, (b + 1) * kRows); ++i) {
            s.screening[i] = screen_batch_decay(in, i);
            if (s.screening[i] != DecayStatus::ok) continue;
            const double* y = in.Y + i * n;
            for (std::size_t j = 0; j < n; ++j) acc[j] += y[j];
            ++summed[b];
        }
    });
    std::vector<double> sum(n, 0.0);
    for (std::size_t b = 0; b < blocks; ++b) {
        s.decays += summed[b];
        for (std::size_t j = 0; j < n; ++j) sum[j] += partial[b * n + j];
    }
    if (s.decays == 0) return s;
    FitOptions o = in.options;
    o.start_rates.clear();
    const FitResult r = fit_decay(*in.basis, sum.data(), in.sigma, in.n_sigma, o);
    s.status = r.status;
    if (r.status == FitStatus::failed || r.status == FitStatus::invalid_input) return s;
    if (r.rates.size() != static_cast<std::size_t>(o.n_components)) return s;
    for (double v : r.rates)
        if (!(v > 0.0) || !std::isfinite(v)) return s;
    s.rates = r.rates;
    std::sort(s.rates.begin(), s.rates.end());
    s.usable = true;
    return s;
}

bool make_warm_plan(const BatchInput& in, const SharedStart& start, WarmPlan& plan) {
    plan = WarmPlan();
    if (!start.usable || !shared_start_applies(in.options)) return false;
    const Basis& caller = *in.basis;
    const std::size_t n = caller.size();
    plan.options = in.options;
    plan.n = n;
    if (start.screening.size() == in.n_decays) plan.screening = &start.screening;
    const auto* exponential = dynamic_cast<const ExponentialBasis*>(&caller);
    const SampleFrame* frame = exponential ? exponential->frame() : nullptr;
    if (exponential && !frame) return false;
    const double* t = caller.times();
    if (frame) {
        // Plain exponentials run on τ = (t − min t)/span in ascending order, as
        // the fitting engine runs them, so that the units and origin of t
        // change only the reported numbers.
        plan.basis = frame->basis;
        // An empty order means the caller's times are already ascending.
        plan.order = frame->order.empty() ? nullptr : &frame->order;
        plan.origin = frame->origin;
        plan.scale = frame->scale;
        const auto at = [&](std::size_t i) { return plan.order ? t[(*plan.order)[i]] : t[i]; };
        for (std::size_t i = 1; i < n; ++i)
            if (at(i) == at(i - 1)) plan.ties = true;
        plan.t_first = frame->origin;
    } else {
        plan.basis = &caller;
        double lo = kInf;
        for (std::size_t i = 0; i < n; ++i) lo = std::min(lo, t[i]);
        plan.t_first = lo;
    }
    double dlo = 0.0, dhi = 0.0;
    default_rate_bounds(plan.basis->times(), n, dlo, dhi);
    const double lo = in.options.rate_low > 0.0 ? in.options.rate_low * plan.scale : dlo;
    const double hi = in.options.rate_high > 0.0 ? in.options.rate_high * plan.scale : dhi;
    if (!(lo > 0.0) || !(hi > lo) || !std::isfinite(hi)) return false;
    plan.log_lo = std::log(lo);
    plan.log_hi = std::log(hi);
    double clo = 0.0, chi = 0.0;
    default_rate_bounds(t, n, clo, chi);
    plan.rate_low = in.options.rate_low > 0.0 ? in.options.rate_low : clo;
    plan.rate_high = in.options.rate_high > 0.0 ? in.options.rate_high : chi;
    for (double r : start.rates)
        plan.start_theta.push_back(std::clamp(std::log(r * plan.scale), plan.log_lo, plan.log_hi));
    std::sort(plan.start_theta.begin(), plan.start_theta.end());
    return n >= model_parameters(plan.start_theta.size(), false, in.options.offset) + 1;
}

FitResult fit_from_start(const WarmPlan& plan, const double* y_caller, bool curves) {
    FitResult r;
    r.rate_low = plan.rate_low;
    r.rate_high = plan.rate_high;
    r.t_first = plan.t_first;
    r.sigma_known = true;
    const std::size_t n = plan.n;
    const FitOptions& o = plan.options;
    const std::size_t K = plan.start_theta.size();
    const bool offset = o.offset;
    Scratch& sc = scratch();
    sc.prepare(n, K, offset);
    // Counts only (the batch screens them; a lone caller may not have).
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(y_caller[i]) || y_caller[i] < 0.0) {
            r.status = FitStatus::invalid_input;
            r.message = "fit_decay: y holds a non-finite value or a negative count";
            return r;
        }
    // The working order: ascending time, and by value within a tie (so that
    // any order of the input gives the same problem).
    double* y = sc.y.data();
    std::vector<std::size_t> tie_order;
    const std::vector<std::size_t>* order = plan.order;
    if (plan.ties) {  // only a frame (plain exponentials) sets ties
        if (order) {
            tie_order = *order;
        } else {
            tie_order.resize(n);
            for (std::size_t i = 0; i < n; ++i) tie_order[i] = i;
        }
        const double* tau = plan.basis->times();
        for (std::size_t a = 0; a < n;) {
            std::size_t b = a + 1;
            while (b < n && tau[b] == tau[a]) ++b;
            std::sort(tie_order.begin() + static_cast<std::ptrdiff_t>(a),
                      tie_order.begin() + static_cast<std::ptrdiff_t>(b), [&](std::size_t i, std::size_t j) {
                          return y_caller[i] != y_caller[j] ? y_caller[i] < y_caller[j] : i < j;
                      });
            a = b;
        }
        order = &tie_order;
    }
    if (order)
        for (std::size_t i = 0; i < n; ++i) y[i] = y_caller[(*order)[i]];
    else
        std::copy(y_caller, y_caller + n, y);

    Structure s;
    s.oscillating.assign(K, 0);
    s.offset = offset;
    const std::size_t p = K, m = s.n_columns(), q = p + m;
    double* x = sc.x.data();
    std::copy(plan.start_theta.begin(), plan.start_theta.end(), x);
    for (std::size_t k = 0; k < q; ++k) {
        sc.lo[k] = k < p ? plan.log_lo : -kInf;
        sc.hi[k] = k < p ? plan.log_hi : kInf;
    }
    // The amplitudes at the start: least squares with the engine's starting
    // weights 1/√max(y, 1), which the likelihood then refines.
    for (std::size_t i = 0; i < n; ++i) {
        sc.w_start[i] = 1.0 / std::sqrt(std::max(y[i], 1.0));
        sc.wy_start[i] = y[i] * sc.w_start[i];
    }
    Data ds;
    ds.basis = plan.basis;
    ds.y = y;
    ds.n = n;
    ds.w = sc.w_start.data();
    ds.wy = sc.wy_start.data();
    const double f_start = project_qr(ds, s, x, sc.ws, x + p, nullptr, nullptr);
    PixelObjective obj(*plan.basis, y, n, K, offset, sc);
    const double none_f = no_decay_objective(y, n, offset, sc.ratio.data(), sc.logs.data());
    const double none_score = poisson_score(none_f, offset ? 1 : 0, n, o.criterion, false);
    r.scores.push_back(FitScore{0, none_score, 2.0 * none_f, false});
    auto failed = [&](const char* why) {
        r.status = FitStatus::failed;
        r.message = std::string(why) + " for " + std::to_string(K) + " component(s)";
        r.scores.push_back(FitScore{static_cast<int>(K), kInf, kInf, true});
        return r;
    };
    if (!std::isfinite(f_start)) return failed("the shared start's amplitudes are not finite");
    LmOutcome out = levenberg_marquardt(obj, x, sc.lo.data(), sc.hi.data(), o.max_iterations, o.tolerance);
    if (!std::isfinite(out.f)) {
        // The search refused its very start: the least-squares amplitudes put
        // the model below zero somewhere (late bins with no counts). Lifted as
        // the engine lifts them, through the offset when there is one, else by
        // taking the amplitudes' magnitudes, and searched again from there.
        double mean = 0.0;
        for (std::size_t i = 0; i < n; ++i) mean += y[i];
        mean /= static_cast<double>(n);
        std::copy(x + p, x + q, sc.c_try.begin());
        bool feasible = false;
        for (int attempt = 0; attempt < 4 && !feasible; ++attempt) {
            std::copy(sc.c_try.begin(), sc.c_try.end(), x + p);
            if (offset)
                x[q - 1] = std::max(x[q - 1], 0.0) + 1e-3 * std::max(mean, 1e-3) * std::pow(10.0, attempt);
            else
                for (std::size_t k = p; k < q; ++k) x[k] = std::fabs(x[k]);
            feasible = std::isfinite(obj.evaluate(x, nullptr, nullptr));
        }
        if (!feasible) return failed("the likelihood of the counts is not finite at the shared start");
        const int spent = out.evaluations;
        out = levenberg_marquardt(obj, x, sc.lo.data(), sc.hi.data(), o.max_iterations, o.tolerance);
        out.evaluations += spent;
        if (!std::isfinite(out.f)) return failed("the likelihood of the counts is not finite at the shared start");
    }
    r.iterations = out.iterations;
    r.evaluations = out.evaluations + 1;

    // The statistics and the information matrix at the optimum.
    // The search evaluated them at its last accepted point, which is where it
    // ends: taken from there rather than evaluated again.
    double* g = sc.g.data();
    double* h = sc.h.data();
    const double* mu = sc.best_mu.data();
    if (!obj.recall(x, g, h)) {
        obj.evaluate(x, g, h);
        mu = sc.mu.data();
        ++r.evaluations;
    }
    if (curves) {
        r.fitted.resize(n);
        r.residuals.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t ci = order ? (*order)[i] : i;
            r.fitted[ci] = mu[i];
            r.residuals[ci] = y[i] - mu[i];
        }
    }
    double rss = 0.0, chi2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double e = y[i] - mu[i];
        rss += e * e;
        if (mu[i] > 0.0) chi2 += e * e / mu[i];
    }
    r.rss = rss;
    r.chi2 = chi2;
    r.deviance = 2.0 * out.f;  // the search's objective is half the deviance
    r.dof = static_cast<int>(n) - static_cast<int>(q);
    std::vector<double> hv(h, h + q * q), cov;
    const bool ok = invert_information(hv, q, 1.0, cov);
    Frame frame;
    frame.t_scale = plan.scale;
    frame.y_scale = 1.0;
    frame.t_ref = plan.origin + plan.scale * plan.basis->reference_time();
    frame.t_first = plan.t_first;
    external_parameters(s, x, x + p, cov, frame, r);
    r.n_components = static_cast<int>(K);
    const double objective = out.f;
    const double score = poisson_score(objective, q, n, o.criterion, false);
    r.scores.push_back(FitScore{static_cast<int>(K), score, 2.0 * objective, false});
    FitEvidence evidence;
    evidence.information_inverted = ok;
    evidence.degenerate = ok && degenerate_optimum(s, x, r, o, evidence.degeneracy);
    evidence.converged = out.converged;
    FitVerdict verdict = judge_fit(evidence);
    r.status = verdict.status;
    r.message = std::move(verdict.message);
    r.scores.back().degenerate = r.status == FitStatus::degenerate;
    for (double rate : r.rates)
        if (at_rate_range_end(r, rate)) warn_rate_at_bound(r, rate);
    // Judged against no decay by the same criterion (the plain BIC when the
    // small-sample term is undefined at this K), as the engine judges a given K.
    double sk = score, s0 = none_score;
    if (!std::isfinite(sk)) {
        sk = poisson_score(objective, q, n, o.criterion, true);
        s0 = poisson_score(none_f, offset ? 1 : 0, n, o.criterion, true);
    }
    if (!(sk < s0)) {
        r.status = FitStatus::no_decay;
        r.message = no_decay_message(K, sk, s0, o.criterion);
    }
    return r;
}

DecayStatus fit_warm_into(const BatchInput& in, const WarmPlan& plan, std::size_t i, BatchArrays& out) {
    const DecayStatus st = plan.screening ? (*plan.screening)[i] : screen_batch_decay(in, i);
    if (st != DecayStatus::ok) {
        out.status[i] = static_cast<std::int32_t>(st);
        return st;
    }
    const FitResult r = fit_from_start(plan, in.Y + i * in.basis->size(), false);
    return write_fit_row(r, i, out);
}

}  // namespace quorvane
