// The driver: input checks, rate bounds, the weights of each noise model, the
// search over K with several starts per K, the Poisson refinement, the
// covariance and the checks for degenerate solutions.
#include "core/fit/fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <sstream>
#include <utility>

#include "core/detail/thread_pool.hpp"
#include "core/fit/detail/blocked.hpp"
#include "core/fit/detail/covariance.hpp"
#include "core/fit/detail/criterion.hpp"
#include "core/fit/detail/held.hpp"
#include "core/fit/detail/levenberg_marquardt.hpp"
#include "core/fit/detail/likelihood.hpp"
#include "core/fit/detail/model.hpp"
#include "core/fit/detail/projection.hpp"
#include "core/fit/detail/starts.hpp"
#include "core/fit/detail/verdict.hpp"
#include "core/fit/limits.hpp"

namespace quorvane {

const char* to_string(FitStatus s) {
    switch (s) {
        case FitStatus::converged:
            return "converged";
        case FitStatus::max_iterations:
            return "max_iterations";
        case FitStatus::degenerate:
            return "degenerate";
        case FitStatus::failed:
            return "failed";
        case FitStatus::invalid_input:
            return "invalid_input";
        case FitStatus::no_decay:
            return "no decay";
    }
    return "unknown";
}

void default_rate_bounds(const double* t, std::size_t n, double& low, double& high) {
    low = high = std::numeric_limits<double>::quiet_NaN();
    // Finite times in order (what a fit runs on) are read where they are; any
    // others are copied, cleared of non-finite values (the callers check) and sorted.
    bool in_order = std::is_sorted(t, t + n);
    for (std::size_t i = 0; i < n && in_order; ++i) in_order = std::isfinite(t[i]);
    std::vector<double> copy;
    if (!in_order) {
        copy.assign(t, t + n);
        copy.erase(std::remove_if(copy.begin(), copy.end(), [](double v) { return !std::isfinite(v); }), copy.end());
        std::sort(copy.begin(), copy.end());
    }
    const double* s = in_order ? t : copy.data();
    const std::size_t ns = in_order ? n : copy.size();
    if (ns < 2) return;
    const double span = s[ns - 1] - s[0];
    double dmin = std::numeric_limits<double>::infinity();
    for (std::size_t i = 1; i < ns; ++i) {
        const double d = s[i] - s[i - 1];
        if (d > 0.0 && d < dmin) dmin = d;
    }
    if (!(span > 0.0) || !std::isfinite(dmin)) return;
    low = 0.1 / span;
    high = 5.0 / dmin;
}

namespace {

using namespace fit_detail;

struct Solution {
    Structure s;
    std::vector<double> theta, c;
    double objective = std::numeric_limits<double>::infinity();  // ½ weighted rss, or ½ deviance
    double score = std::numeric_limits<double>::infinity();
    bool converged = false;
    bool valid = false;
    bool abandoned = false;  // searched only until clearly worse than a smaller K
};

// Where the basis's samples sit in the caller's data: time t = origin +
// scale·τ, and caller index order[i] for sample i (null: the same order).
struct Placement {
    double origin = 0.0, scale = 1.0;
    const std::vector<std::size_t>* order = nullptr;
};

class Fitter {
public:
    // shared_basis: other fits may run on the same basis (the decays of a
    // batch), so the columns of the start scan's rate grid are kept with it and
    // evaluated once for all; a basis of one fit has them evaluated as the scan
    // needs them, which holds one column instead of a table of n × grid rates.
    Fitter(const Basis& basis, const double* y, const double* sigma, std::size_t n_sigma, const FitOptions& opt,
           const Placement& place, bool shared_basis)
        : basis_(basis),
          n_(basis.size()),
          y_(y, y + basis.size()),
          opt_(opt),
          place_(place),
          shared_basis_(shared_basis) {
        // A long decay is worked in blocks of samples (detail/blocked.hpp):
        // memory in proportion to the data, and the sums shared by the workers.
        blocked_ = basis.blockwise() && n_ > kWholeSamples;
        sigma_known_ = n_sigma > 0;
        poisson_ = opt.noise == NoiseModel::poisson;
        // Least squares run on y / 2^e with max |y| in [1/2, 1): exact (a power
        // of two), so the answer is the same for y in any units, and neither
        // squares nor sums overflow or underflow from 1e-300 to 1e300. Counts
        // keep their scale: their variance is their value.
        if (!poisson_) {
            double m = 0.0;
            for (std::size_t i = 0; i < n_; ++i)
                if (std::fabs(y_[i]) > m && std::isfinite(y_[i])) m = std::fabs(y_[i]);
            if (m > 0.0) {
                int e = 0;
                std::frexp(m, &e);
                y_scale_ = std::ldexp(1.0, e);
                for (double& v : y_) v /= y_scale_;
            }
        }
        if (n_sigma > 0) {
            w_.resize(n_);
            for (std::size_t i = 0; i < n_; ++i) w_[i] = y_scale_ / sigma[n_sigma == 1 ? 0 : i];
        }
        // What rounding leaves of the data and of the model's evaluation (a few
        // units in the last place of the largest value, per sample, which is
        // what exact data fitted by the true model show): residual sums below
        // it are not evidence for one more component.
        double ymax = 0.0;
        for (double v : y_)
            if (std::isfinite(v)) ymax = std::max(ymax, std::fabs(v));
        const double u = 16.0 * std::numeric_limits<double>::epsilon() * ymax;
        rss_floor_ = std::max(static_cast<double>(n_) * u * u, std::numeric_limits<double>::min());
        if (poisson_) {
            // Starts by least squares with weights 1/√max(y, 1); the likelihood refines.
            ws_start_.resize(n_);
            for (std::size_t i = 0; i < n_; ++i) ws_start_[i] = 1.0 / std::sqrt(std::max(y_[i], 1.0));
        }
        d_.basis = &basis_;
        d_.y = y_.data();
        d_.n = n_;
        d_.nonnegative = opt.nonnegative;
        d_.w = w_.empty() ? nullptr : w_.data();
        if (d_.w) {
            wy_.resize(n_);
            for (std::size_t i = 0; i < n_; ++i) wy_[i] = y_[i] * w_[i];
            d_.wy = wy_.data();
        }
        ds_ = d_;
        if (poisson_) {
            ds_.w = ws_start_.data();
            // (blocks form y·w as they go: the same products, one array less)
            if (!blocked_) {
                wy_start_.resize(n_);
                for (std::size_t i = 0; i < n_; ++i) wy_start_[i] = y_[i] * ws_start_[i];
                ds_.wy = wy_start_.data();
            }
        }
    }

    FitResult run();

private:
    const Basis& basis_;
    std::size_t n_;
    std::vector<double> y_, w_, ws_start_;
    std::vector<double> wy_, wy_start_;  // y·w for each set of weights, fixed for the fit
    FitOptions opt_;
    Placement place_;
    double y_scale_ = 1.0;
    double rss_floor_ = 0.0;
    bool sigma_known_ = false, poisson_ = false;
    bool blocked_ = false;
    bool shared_basis_ = true;
    Data d_, ds_;
    Workspace ws_;
    double log_lo_ = 0.0, log_hi_ = 0.0, omega_max_ = 0.0;
    std::vector<double> grid_, own_grid_cols_;
    // The basis's shared grid columns, or own_grid_cols_ (empty: evaluated by the scan).
    const std::vector<double>* grid_cols_ = nullptr;
    bool uniform_ = false;
    double dt_ = 0.0;
    std::vector<double> y_sorted_;
    const double* prony_y_ = nullptr;  // Prony's samples: y_sorted_, or y_ when that is what it would hold
    std::size_t prony_n_ = 0;
    double dt_prony_ = 0.0;  // the spacing of prony_y_ (a long decay's is every s-th sample)
    int iterations_ = 0, evaluations_ = 0;
    // Fixed rates are the leading (pure exponential) terms of every structure
    // tried, held at their log-rates: they are not parameters.
    std::size_t nf_ = 0;
    std::vector<double> fixed_theta_;
    std::vector<double> box_lo_, box_hi_;  // log-rate box per free component, or empty
    std::vector<double> start_theta_;      // the caller's starting log-rates, or empty

    std::size_t n_params(const Structure& s) const { return s.n_parameters() - nf_; }
    Structure fixed_structure() const {
        Structure s;
        s.offset = opt_.offset;
        s.oscillating.assign(nf_, 0);
        return s;
    }
    // The model with the fixed terms alone (and the offset): the base of the
    // ladder over free components when some rates are fixed.
    Solution fixed_only_solution();
    // Levenberg–Marquardt over the free coordinates of x (the leading nf_ held).
    LmOutcome search(Objective& obj, double* x, const double* lo, const double* hi, int max_iterations,
                     double tolerance) {
        // Boxes and non-negative amplitudes bind inside the range: their active
        // coordinates are held (ordinary bounds keep the plain clamped step).
        const bool hold = !box_lo_.empty() || opt_.nonnegative;
        if (nf_ == 0) return levenberg_marquardt(obj, x, lo, hi, max_iterations, tolerance, hold);
        HeldObjective held(obj, nf_, x);
        return levenberg_marquardt(held, x + nf_, lo + nf_, hi + nf_, max_iterations, tolerance, hold);
    }
    bool boxes_for(const Structure& s) const { return !box_lo_.empty() && s.n_terms() == nf_ + box_lo_.size(); }
    // The criterion; plain_bic drops the small-sample term (for a fixed K that
    // leaves no room for it, compared with no decay).
    double score_of(double objective, const Structure& s, bool plain_bic = false) const;
    // The score as reported: with an unknown σ, in the units of the caller's y.
    double reported_score(double score) const;
    Solution no_decay_solution() const;
    std::size_t caller_index(std::size_t i) const { return place_.order ? (*place_.order)[i] : i; }
    Solution local_fit(const Structure& s, std::vector<double> theta, int max_iterations, double tolerance);
    // Bounds of the nonlinear parameters of s, in their order: each log-rate in
    // [log_lo_, log_hi_], each frequency in [0, omega_max_].
    void nonlinear_bounds(const Structure& s, double* lo, double* hi) const;
    static constexpr int kRaceIterations = 4;
    static constexpr std::size_t kFinalists = 2;
    void candidates_for(std::size_t K, const Solution& prev, double abandon_above, std::size_t finalists,
                        double tolerance, std::vector<Solution>& out);
    // A smaller model that only supplies starts for a fixed K is converged to
    // this relative change: its rates seed the next race, which moves them anyway.
    static constexpr double kStartTolerance = 1e-5;
    // Log-rates this close after the race are taken to lie in one basin.
    static constexpr double kSameBasin = 0.05;
    static bool same_basin(const Structure& sa, const std::vector<double>& ta, const Structure& sb,
                           const std::vector<double>& tb);
    bool polish_poisson(Solution& sol);
    // The last steps to the optimum by QR (see ProjectedObjective).
    void refine(Solution& sol);
    void finish(const Solution& sol, FitResult& r, bool fixed);
    // Blocked: rss, χ² and the deviance at sol (working units), and with
    // `arrays` the fitted values and residuals into it (in the caller's units).
    void statistics_blocked(const Solution& sol, double& rss, double& chi2, double& deviance, FitResult* arrays);
    void arrays_at(const Solution& sol, FitResult& r) {
        if (blocked_) {
            double rss = 0.0, chi2 = 0.0, deviance = 0.0;
            statistics_blocked(sol, rss, chi2, deviance, &r);
            return;
        }
        // μ as finish() had it from the joint objective at (θ, c): the same
        // columns (their values do not depend on whether derivatives are
        // asked for) and the same sum over them, so the same bits.
        fill_basis(basis_, sol.s, sol.theta.data(), ws_, false);
        double* mu = ws_.mu.data();
        model_values(sol.s, ws_, sol.c.data(), mu);
        r.fitted.resize(n_);
        r.residuals.resize(n_);
        for (std::size_t i = 0; i < n_; ++i) {
            r.fitted[caller_index(i)] = mu[i] * y_scale_;
            r.residuals[caller_index(i)] = (y_[i] - mu[i]) * y_scale_;
        }
    }
};

double Fitter::score_of(double objective, const Structure& s, bool plain_bic) const {
    const double n = static_cast<double>(n_);
    const double p = static_cast<double>(n_params(s));
    // −2 ln L up to a constant that does not depend on the model.
    double m2ll;
    if (poisson_ || sigma_known_) {
        m2ll = 2.0 * objective;
    } else {
        const double rss = std::max(2.0 * objective, rss_floor_);
        m2ll = n * std::log(rss / n);
    }
    return criterion_score(m2ll, p, n, opt_.criterion, plain_bic);
}

double Fitter::reported_score(double score) const {
    if (poisson_ || sigma_known_ || !std::isfinite(score)) return score;
    return score + static_cast<double>(n_) * 2.0 * std::log(y_scale_);
}

Solution Fitter::fixed_only_solution() {
    Solution sol;
    sol.s = fixed_structure();
    sol.theta = fixed_theta_;
    sol.c.assign(sol.s.n_columns(), 0.0);
    sol.objective = project_qr(poisson_ ? ds_ : d_, sol.s, sol.theta.data(), ws_, sol.c.data(), nullptr, nullptr);
    sol.valid = std::isfinite(sol.objective);
    sol.converged = true;
    if (sol.valid && poisson_) sol.valid = polish_poisson(sol);
    sol.score = sol.valid ? score_of(sol.objective, sol.s) : std::numeric_limits<double>::infinity();
    return sol;
}

Solution Fitter::no_decay_solution() const {
    // K = 0: the offset alone (its least-squares or likelihood value in closed
    // form), or nothing. Sums run in sample order, which the frame fixes.
    Solution sol;
    sol.s.offset = opt_.offset;
    sol.c.assign(opt_.offset ? 1 : 0, 0.0);
    double f = 0.0;
    if (poisson_) {
        double total = 0.0;
        for (double v : y_) total += v;
        const double mu = opt_.offset ? total / static_cast<double>(n_) : 0.0;
        for (double v : y_) {
            if (v > 0.0)
                f += mu > 0.0 ? v * std::log(v / mu) - (v - mu) : std::numeric_limits<double>::infinity();
            else
                f += mu;
        }
        if (opt_.offset) sol.c[0] = mu;
    } else {
        double mu = 0.0;
        if (opt_.offset) {
            double sw = 0.0, swy = 0.0;
            for (std::size_t i = 0; i < n_; ++i) {
                const double w2 = w_.empty() ? 1.0 : w_[i] * w_[i];
                sw += w2;
                swy += w2 * y_[i];
            }
            mu = swy / sw;
            sol.c[0] = mu;
        }
        for (std::size_t i = 0; i < n_; ++i) {
            const double w2 = w_.empty() ? 1.0 : w_[i] * w_[i];
            const double e = y_[i] - mu;
            f += 0.5 * w2 * e * e;
        }
    }
    sol.objective = f;
    sol.valid = std::isfinite(f);
    sol.converged = true;
    sol.score = sol.valid ? score_of(f, sol.s) : std::numeric_limits<double>::infinity();
    return sol;
}

void Fitter::nonlinear_bounds(const Structure& s, double* lo, double* hi) const {
    std::size_t par = 0;
    const bool boxes = boxes_for(s);
    for (std::size_t j = 0; j < s.n_terms(); ++j) {
        lo[par] = log_lo_;
        hi[par] = log_hi_;
        if (j < nf_) {
            lo[par] = hi[par] = fixed_theta_[j];
        } else if (boxes) {
            lo[par] = box_lo_[j - nf_];
            hi[par] = box_hi_[j - nf_];
        }
        if (s.oscillating[j]) {
            lo[par + 1] = 0.0;
            hi[par + 1] = omega_max_;
            par += 2;
        } else {
            par += 1;
        }
    }
}

Solution Fitter::local_fit(const Structure& s, std::vector<double> theta, int max_iterations, double tolerance) {
    Solution sol;
    sol.s = s;
    const std::size_t p = s.n_nonlinear();
    std::vector<double> lo(p), hi(p);
    nonlinear_bounds(s, lo.data(), hi.data());
    // One box per free component, in ascending order: the free log-rates are
    // matched to the boxes by rank (boxes exclude oscillations).
    if (boxes_for(s)) std::sort(theta.begin() + static_cast<std::ptrdiff_t>(nf_), theta.end());
    sol.c.assign(s.n_columns(), 0.0);
    const Data& d = poisson_ ? ds_ : d_;
    ProjectedObjective obj(d, s, ws_, sol.c.data());
    const LmOutcome out = search(obj, theta.data(), lo.data(), hi.data(), max_iterations, tolerance);
    iterations_ += out.iterations;
    evaluations_ += out.evaluations + 1;
    // The last evaluation may have been a refused trial: project again at the accepted point.
    sol.objective = project(d, s, theta.data(), ws_, sol.c.data(), nullptr, nullptr);
    sol.theta = std::move(theta);
    sol.converged = out.converged;
    sol.valid = std::isfinite(sol.objective);
    if (sol.valid && !poisson_) sol.score = score_of(sol.objective, s);
    if (sol.valid && poisson_) sol.score = score_of(sol.objective, s);  // provisional, refined after polishing
    return sol;
}

void Fitter::candidates_for(std::size_t K, const Solution& prev, double abandon_above, std::size_t finalists,
                            double tolerance, std::vector<Solution>& out) {
    const Data& d = poisson_ ? ds_ : d_;
    auto clampl = [&](double v) { return std::clamp(v, log_lo_, log_hi_); };
    std::vector<std::pair<Structure, std::vector<double>>> starts;

    // The (K−1) solution plus the term that best explains its residual.
    {
        std::vector<double> c(prev.s.n_columns());
        project_qr(d, prev.s, prev.theta.data(), ws_, c.data(), nullptr, nullptr);
        const std::vector<NewTerm> news =
            scan_new_term(d, ws_, grid_, *grid_cols_, opt_.oscillations ? omega_max_ : 0.0, 2);
        for (const NewTerm& nt : news) {
            Structure s = prev.s;
            std::vector<double> th = prev.theta;
            s.oscillating.push_back(nt.oscillating ? 1 : 0);
            th.push_back(nt.log_rate);
            if (nt.oscillating) th.push_back(nt.omega);
            starts.emplace_back(std::move(s), std::move(th));
        }
    }
    // Each exponential of the (K−1) solution split in two: two close rates fitted
    // as one sit between them, and the residual scan alone can miss that.
    {
        std::size_t par = 0;
        for (std::size_t j = 0; j < prev.s.n_terms(); ++j) {
            if (j >= nf_ && !prev.s.oscillating[j]) {
                Structure s = prev.s;
                std::vector<double> th = prev.theta;
                th[par] = clampl(prev.theta[par] + 0.5);
                s.oscillating.push_back(0);
                th.push_back(clampl(prev.theta[par] - 0.5));
                starts.emplace_back(std::move(s), std::move(th));
            }
            par += prev.s.oscillating[j] ? 2 : 1;
        }
    }
    // Nothing in the residual points to any rate (all-zero data): one start
    // mid-grid, so that this K is still fitted and scored against no decay.
    if (starts.empty()) {
        Structure s = prev.s;
        std::vector<double> th = prev.theta;
        s.oscillating.push_back(0);
        th.push_back(0.5 * (log_lo_ + log_hi_));
        starts.emplace_back(std::move(s), std::move(th));
    }
    // Prony's estimate of all K at once, on uniform samples.
    if (uniform_) {
        const std::size_t extra = opt_.offset ? 1 : 0;
        const std::size_t max_order = opt_.oscillations ? 2 * K : K;
        for (std::size_t L = K; L <= max_order; ++L) {
            std::vector<Pole> poles = prony_poles(prony_y_, prony_n_, dt_prony_, L + extra);
            if (poles.empty()) continue;
            if (extra && !poles.empty()) {
                // The baseline is the root nearest z = 1: the slowest (or a growing) one.
                std::size_t drop = 0;
                for (std::size_t i = 0; i < poles.size(); ++i) {
                    const double ri = std::isnan(poles[i].rate) ? -1.0 : poles[i].rate;
                    const double rd = std::isnan(poles[drop].rate) ? -1.0 : poles[drop].rate;
                    if (poles[i].omega == 0.0 && (poles[drop].omega != 0.0 || ri < rd)) drop = i;
                }
                poles.erase(poles.begin() + static_cast<std::ptrdiff_t>(drop));
            }
            Structure s = fixed_structure();
            std::vector<double> th = fixed_theta_;
            for (const Pole& pl : poles) {
                const double lr = std::isnan(pl.rate) ? (pl.rate != pl.rate ? log_lo_ : log_hi_)
                                                      : clampl(std::log(std::max(pl.rate, 1e-300)));
                if (pl.omega > 0.0 && opt_.oscillations) {
                    s.oscillating.push_back(1);
                    th.push_back(lr);
                    th.push_back(std::min(pl.omega, omega_max_));
                } else if (pl.omega > 0.0) {
                    // A complex pair without oscillations allowed: two rates about it.
                    s.oscillating.push_back(0);
                    th.push_back(clampl(lr + 0.4));
                    s.oscillating.push_back(0);
                    th.push_back(clampl(lr - 0.4));
                } else {
                    s.oscillating.push_back(0);
                    th.push_back(lr);
                }
            }
            if (s.n_terms() == K + nf_) starts.emplace_back(std::move(s), std::move(th));
        }
    }
    // A short race: every start gets a few iterations (four rank them as well
    // as five did over the recovery and Poisson tables), then only the most
    // promising two are taken to convergence. Most starts fall into the same
    // basin, and a full search from each would cost several times more.
    // Starts that coincide (the residual scan and Prony often place the same
    // rate) would race along the same path: the first of them is kept.
    {
        std::vector<std::pair<Structure, std::vector<double>>> distinct;
        for (auto& st : starts) {
            bool dup = false;
            for (const auto& kept : distinct)
                if (same_basin(st.first, st.second, kept.first, kept.second)) {
                    dup = true;
                    break;
                }
            if (!dup) distinct.push_back(std::move(st));
        }
        starts.swap(distinct);
    }
    std::vector<Solution> racing;
    // One rate has a single basin once a start has placed it: its race is
    // the objective at the starts alone, and the best one is converged.
    const int race_iterations = K == 1 ? 0 : kRaceIterations;
    for (auto& st : starts) {
        Solution sol = local_fit(st.first, std::move(st.second), race_iterations, opt_.tolerance);
        if (sol.valid) racing.push_back(std::move(sol));
    }
    std::stable_sort(racing.begin(), racing.end(),
                     [](const Solution& a, const Solution& b) { return a.score < b.score; });
    if (!racing.empty() && racing[0].score > abandon_above) {
        // Even the best start is far behind the smaller model after the race: a
        // full search would not close a gap of this size (it is most of another
        // component's penalty), so K is settled as worse without it.
        racing[0].abandoned = true;
        out.push_back(std::move(racing[0]));
        return;
    }
    const Solution leader = racing.empty() ? Solution() : racing[0];
    for (std::size_t i = 0; i < racing.size() && i < finalists; ++i) {
        // A runner-up already in the leader's basin after the race (the same
        // structure, every log-rate within kSameBasin of the leader's once both
        // are sorted) would converge to the same optimum: it is not searched.
        if (i > 0 && same_basin(racing[i].s, racing[i].theta, leader.s, leader.theta)) continue;
        if (racing[i].converged) {
            out.push_back(std::move(racing[i]));
            continue;
        }
        Solution sol = local_fit(racing[i].s, std::move(racing[i].theta), opt_.max_iterations, tolerance);
        if (sol.valid) out.push_back(std::move(sol));
    }
}

bool Fitter::same_basin(const Structure& sa, const std::vector<double>& ta, const Structure& sb,
                        const std::vector<double>& tb) {
    if (sa.oscillating != sb.oscillating || sa.offset != sb.offset || ta.size() != tb.size()) return false;
    for (char o : sa.oscillating)
        if (o) return false;  // rates and frequencies pair up in more than one way: keep both
    std::vector<double> x(ta), y(tb);
    // Finite log-rates (clamped to the bounds), so the ordering is well defined.
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!(std::fabs(x[i] - y[i]) < kSameBasin)) return false;
    return true;
}

void Fitter::refine(Solution& sol) {
    const Structure& s = sol.s;
    const std::size_t p = s.n_nonlinear();
    std::vector<double> lo(p), hi(p), theta(sol.theta), c(s.n_columns(), 0.0);
    nonlinear_bounds(s, lo.data(), hi.data());
    // QR where the normal equations' cond²·ε could reach the residual (data
    // nearly exact: the residual below 1e-8 of the data); else the faster route
    // is as accurate as the data, and only the stopping rule changes.
    double yy = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
        const double v = w_.empty() ? y_[i] : y_[i] * w_[i];
        yy += v * v;
    }
    const bool qr_only = !(2.0 * sol.objective > 1e-16 * yy);
    ProjectedObjective obj(d_, s, ws_, c.data(), qr_only);
    // No tolerance on the change of the objective: the iteration ends when the
    // optimality conditions hold or no step lowers the objective in double.
    const LmOutcome out = search(obj, theta.data(), lo.data(), hi.data(), opt_.max_iterations, 0.0);
    iterations_ += out.iterations;
    evaluations_ += out.evaluations + 1;
    auto value_at = [&](const double* th, double* cc) {
        return qr_only ? project_qr(d_, s, th, ws_, cc, nullptr, nullptr)
                       : project(d_, s, th, ws_, cc, nullptr, nullptr);
    };
    const double f = value_at(theta.data(), c.data());
    if (!(f <= sol.objective) && std::isfinite(sol.objective)) {
        // Never worse than the point it started from (rounding of the two routes).
        sol.objective = value_at(sol.theta.data(), sol.c.data());
    } else {
        sol.theta = std::move(theta);
        sol.c = std::move(c);
        sol.objective = f;
        sol.converged = sol.converged || out.converged;
    }
    sol.valid = std::isfinite(sol.objective);
    sol.score = sol.valid ? score_of(sol.objective, s) : std::numeric_limits<double>::infinity();
}

bool Fitter::polish_poisson(Solution& sol) {
    const Structure& s = sol.s;
    const std::size_t p = s.n_nonlinear();
    const std::size_t q = s.n_parameters();
    std::vector<double> x(q), lo(q, -std::numeric_limits<double>::infinity()),
        hi(q, std::numeric_limits<double>::infinity());
    std::copy(sol.theta.begin(), sol.theta.end(), x.begin());
    std::copy(sol.c.begin(), sol.c.end(), x.begin() + static_cast<std::ptrdiff_t>(p));
    nonlinear_bounds(s, lo.data(), hi.data());
    if (opt_.nonnegative) {
        // The amplitudes of pure exponentials stay >= 0 in the likelihood too.
        std::size_t col = p;
        for (char osc : s.oscillating) {
            if (!osc) lo[col] = 0.0;
            col += osc ? 2 : 1;
        }
    }
    JointObjective obj(d_, s, ws_, true);
    if (!std::isfinite(obj.evaluate(x.data(), nullptr, nullptr))) {
        // The least-squares start puts the model below zero somewhere (late
        // bins with no counts): lift it by a small constant share of the mean,
        // through the offset when there is one, else by scaling the slowest term.
        double mean = 0.0;
        for (double v : y_) mean += v;
        mean /= static_cast<double>(n_);
        bool ok = false;
        for (int attempt = 0; attempt < 4 && !ok; ++attempt) {
            std::vector<double> c(sol.c);
            if (s.offset) {
                c.back() = std::max(c.back(), 0.0) + 1e-3 * std::max(mean, 1e-3) * std::pow(10.0, attempt);
            } else {
                for (double& v : c) v = std::fabs(v);
            }
            std::copy(c.begin(), c.end(), x.begin() + static_cast<std::ptrdiff_t>(p));
            ok = std::isfinite(obj.evaluate(x.data(), nullptr, nullptr));
        }
        if (!ok) return false;
    }
    const LmOutcome out = search(obj, x.data(), lo.data(), hi.data(), opt_.max_iterations, opt_.tolerance);
    iterations_ += out.iterations;
    evaluations_ += out.evaluations;
    if (!std::isfinite(out.f)) return false;
    std::copy(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(p), sol.theta.begin());
    std::copy(x.begin() + static_cast<std::ptrdiff_t>(p), x.end(), sol.c.begin());
    sol.objective = out.f;
    sol.converged = sol.converged && out.converged;
    sol.score = score_of(sol.objective, s);
    return true;
}

void Fitter::finish(const Solution& sol, FitResult& r, bool fixed) {
    (void)fixed;
    const Structure& s = sol.s;
    const std::size_t q = s.n_parameters();
    // Information matrix at the solution over all parameters, with the noise model's weights.
    std::vector<double> x(q), g(q), h(q * q);
    std::copy(sol.theta.begin(), sol.theta.end(), x.begin());
    std::copy(sol.c.begin(), sol.c.end(), x.begin() + static_cast<std::ptrdiff_t>(s.n_nonlinear()));
    JointObjective obj(d_, s, ws_, poisson_);
    obj.evaluate(x.data(), g.data(), h.data());
    const double* mu = ws_.mu.data();
    // Statistics in the working units first (the covariance needs them), then
    // in the caller's: y_scale_ is a power of two, so only overflow or
    // underflow can make them differ.
    const double ys = y_scale_;
    double rss = 0.0, chi2 = 0.0, deviance = 0.0;
    // The fitted values and residuals are formed once, for the result
    // returned (run() does it, arrays_at), not for every K tried: two more
    // arrays of n for each of the results held at once.
    if (blocked_) statistics_blocked(sol, rss, chi2, deviance, nullptr);
    for (std::size_t i = 0; i < n_ && !blocked_; ++i) {
        const double e = y_[i] - mu[i];
        rss += e * e;
        if (poisson_) {
            if (mu[i] > 0.0) chi2 += e * e / mu[i];
            deviance += 2.0 * poisson_deviance_term(y_[i], mu[i]);
        } else {
            const double wi = w_.empty() ? 1.0 : w_[i];
            chi2 += e * e * wi * wi;
        }
    }
    r.dof = static_cast<int>(n_) - static_cast<int>(q - nf_);
    r.sigma_known = sigma_known_ || poisson_;
    const double scale = r.sigma_known ? 1.0 : (r.dof > 0 ? chi2 / r.dof : std::numeric_limits<double>::quiet_NaN());
    r.rss = rss * ys * ys;
    r.chi2 = r.sigma_known ? chi2 : r.rss;
    r.deviance = deviance;
    r.sigma_scale = r.sigma_known ? 1.0 : scale * ys * ys;
    if (rss > 0.0 && !(r.rss >= std::numeric_limits<double>::min() && std::isfinite(r.rss)))
        r.warnings.push_back(
            "the residual sum of squares is beyond the range of double in the units of y (rss, chi2 and the "
            "reduced chi2 read 0 or inf); the parameters and their errors are unaffected: rescale y to read them");
    std::vector<double> cov;
    bool ok = false;
    if (nf_ == 0) {
        ok = invert_information(h, q, scale, cov);
    } else {
        // Fixed rates carry no information to invert: their rows and columns
        // are dropped, and come back as zeros (no error, no correlation).
        const std::size_t qf = q - nf_;
        std::vector<double> hr(qf * qf), cr;
        for (std::size_t i = 0; i < qf; ++i)
            for (std::size_t j = 0; j < qf; ++j) hr[i * qf + j] = h[(i + nf_) * q + j + nf_];
        ok = invert_information(hr, qf, scale, cr);
        cov.assign(q * q, 0.0);
        for (std::size_t i = 0; i < qf; ++i)
            for (std::size_t j = 0; j < qf; ++j) cov[(i + nf_) * q + j + nf_] = cr[i * qf + j];
    }
    Frame frame;
    frame.t_scale = place_.scale;
    frame.y_scale = ys;
    frame.t_ref = place_.origin + place_.scale * basis_.reference_time();
    frame.t_first = r.t_first;
    external_parameters(s, sol.theta.data(), sol.c.data(), cov, frame, r);
    r.n_components = static_cast<int>(s.n_terms());
    std::vector<char> held(r.rates.size(), 0);
    if (nf_ > 0) {
        // The fixed components, found by the rate external_parameters computed
        // for them (the same expression, so the same bits), read the caller's
        // rate exactly and lose their rate from the parameters.
        for (std::size_t j = 0; j < nf_; ++j) {
            const double lam = std::exp(sol.theta[j]) / place_.scale;
            for (std::size_t k = 0; k < r.rates.size(); ++k)
                if (!held[k] && r.rates[k] == lam) {
                    held[k] = 1;
                    r.rates[k] = opt_.fixed_rates[j];
                    r.rates_err[k] = 0.0;
                    break;
                }
        }
        const std::size_t K = r.rates.size(), np = r.parameter_names.size();
        const std::size_t per = K ? (np - (s.offset ? 1 : 0)) / K : 0;
        std::vector<std::size_t> keep;
        for (std::size_t i = 0; i < np; ++i)
            if (!(i < K * per && i % per == 0 && held[i / per])) keep.push_back(i);
        std::vector<std::string> names;
        std::vector<double> c2(keep.size() * keep.size());
        for (std::size_t a = 0; a < keep.size(); ++a) {
            names.push_back(r.parameter_names[keep[a]]);
            for (std::size_t b = 0; b < keep.size(); ++b)
                c2[a * keep.size() + b] = r.covariance[keep[a] * np + keep[b]];
        }
        r.parameter_names = std::move(names);
        r.covariance = std::move(c2);
    }
    FitEvidence evidence;
    evidence.information_inverted = ok;
    evidence.degenerate = ok && degenerate_optimum(s, sol.theta.data(), r, opt_, evidence.degeneracy);
    evidence.converged = sol.converged;
    FitVerdict verdict = judge_fit(evidence);
    r.status = verdict.status;
    r.message = std::move(verdict.message);
    bool overflow = false;
    for (std::size_t k = 0; k < r.amplitudes.size(); ++k)
        overflow = overflow || (std::isfinite(r.amplitudes_first[k]) && !std::isfinite(r.amplitudes[k])) ||
                   (std::isfinite(r.amplitudes_first_err[k]) && !std::isfinite(r.amplitudes_err[k]));
    if (overflow) {
        std::ostringstream w;
        w << "the amplitudes at t = 0 are beyond the range of double (the samples start at t = " << r.t_first
          << "); amplitudes_first gives them at the first sample";
        r.warnings.push_back(w.str());
    }
    auto at_box = [&](double v) {
        if (!boxes_for(s)) return false;
        for (std::size_t b = 0; b < box_lo_.size(); ++b)
            if (std::fabs(v - opt_.component_rate_low[b]) <= 1e-9 * v ||
                std::fabs(v - opt_.component_rate_high[b]) <= 1e-9 * v)
                return true;
        return false;
    };
    for (std::size_t k = 0; k < r.rates.size(); ++k) {
        if (held[k]) continue;
        if (at_rate_range_end(r, r.rates[k]) || at_box(r.rates[k])) warn_rate_at_bound(r, r.rates[k]);
    }
}

void Fitter::statistics_blocked(const Solution& sol, double& rss, double& chi2, double& deviance, FitResult* arrays) {
    BlockedState& st = *ws_.blocked;
    const Structure& s = sol.s;
    const double ys = y_scale_;
    if (arrays) {
        arrays->fitted.resize(n_);
        arrays->residuals.resize(n_);
    }
    st.for_chunks(3, [&](std::size_t first, std::size_t len, BlockScratch& sc, double* acc) {
        fill_basis_block(basis_, s, sol.theta.data(), first, len, sc.phi.data(), nullptr);
        double* mu = sc.mu.data();
        model_values(s, sc.phi.data(), len, sol.c.data(), mu);
        for (std::size_t i = 0; i < len; ++i) {
            const std::size_t k = first + i;
            const double e = y_[k] - mu[i];
            if (arrays) {
                arrays->fitted[caller_index(k)] = mu[i] * ys;
                arrays->residuals[caller_index(k)] = e * ys;
            }
            acc[0] += e * e;
            if (poisson_) {
                if (mu[i] > 0.0) acc[1] += e * e / mu[i];
                acc[2] += 2.0 * poisson_deviance_term(y_[k], mu[i]);
            } else {
                const double wi = w_.empty() ? 1.0 : w_[k];
                acc[1] += e * e * wi * wi;
            }
        }
    });
    double sums[3];
    st.sum(3, sums);
    rss = sums[0];
    chi2 = sums[1];
    deviance = sums[2];
}

FitResult Fitter::run() {
    FitResult r;
    auto invalid = [&](const std::string& m) {
        r.status = FitStatus::invalid_input;
        r.message = "fit_decay: " + m;
        return r;
    };
    const double* t = basis_.times();
    if (n_ < 2) return invalid("need at least 2 samples");
    for (std::size_t i = 0; i < n_; ++i) {
        // The index is written only for the message: a string per sample
        // would cost a long decay half a second, without a poll.
        auto at = [&] { return "[" + std::to_string(caller_index(i)) + "]"; };
        if (!std::isfinite(t[i])) return invalid("t" + at() + " is not finite");
        if (!std::isfinite(y_[i])) return invalid("y" + at() + " is not finite");
        if (poisson_ && y_[i] < 0.0) return invalid("y" + at() + " is a negative count");
        if (!w_.empty() && !(w_[i] > 0.0 && std::isfinite(w_[i])))
            return invalid("sigma" + at() + " must be finite and > 0 (and within 1e300 of y)");
    }
    const std::string limit = std::to_string(kMaxComponents);
    if (opt_.max_components < 1 || opt_.max_components > kMaxComponents)
        return invalid("max_components must be in 1.." + limit);
    if (opt_.n_components < 0 || opt_.n_components > kMaxComponents)
        return invalid("n_components must be in 0.." + limit);
    // The constraints, in the caller's units (the frame's scale takes them to the working ones).
    nf_ = opt_.fixed_rates.size();
    const auto finite_positive = [](double v) { return v > 0.0 && std::isfinite(v); };
    for (std::size_t j = 0; j < nf_; ++j) {
        if (!finite_positive(opt_.fixed_rates[j])) return invalid("fixed_rates must be finite and > 0");
        fixed_theta_.push_back(std::log(opt_.fixed_rates[j] * place_.scale));
    }
    if (opt_.n_components > 0 && static_cast<std::size_t>(opt_.n_components) < nf_)
        return invalid("n_components must be at least the number of fixed_rates");
    const std::size_t n_free_given =
        opt_.n_components > 0 ? static_cast<std::size_t>(opt_.n_components) - nf_ : std::size_t{0};
    const std::size_t nb = opt_.component_rate_low.size();
    if (nb != opt_.component_rate_high.size()) return invalid("rate_bounds: one low and one high per component");
    double box_min = 0.0, box_max = 0.0;
    if (nb > 0) {
        if (opt_.n_components <= 0 || nb != n_free_given)
            return invalid("rate_bounds: one pair per free component needs n_components");
        if (opt_.oscillations) return invalid("rate_bounds: one pair per component excludes oscillations");
        for (std::size_t b = 0; b < nb; ++b) {
            const double bl = opt_.component_rate_low[b], bh = opt_.component_rate_high[b];
            if (!finite_positive(bl) || !(bh > bl) || !std::isfinite(bh))
                return invalid("rate_bounds: each pair needs 0 < low < high");
            if (b > 0 && (bl < opt_.component_rate_low[b - 1] || bh < opt_.component_rate_high[b - 1]))
                return invalid("rate_bounds: pairs must be in ascending order");
            box_lo_.push_back(std::log(bl * place_.scale));
            box_hi_.push_back(std::log(bh * place_.scale));
        }
        box_min = opt_.component_rate_low.front() * place_.scale;
        box_max = opt_.component_rate_high.back() * place_.scale;
    }
    if (!opt_.start_rates.empty()) {
        if (opt_.n_components <= 0 || opt_.start_rates.size() != n_free_given)
            return invalid("start_rates: one rate per free component needs n_components");
        for (double v : opt_.start_rates)
            if (!finite_positive(v)) return invalid("start_rates must be finite and > 0");
    }
    double lo = nb ? box_min : opt_.rate_low, hi = nb ? box_max : opt_.rate_high, dlo = 0.0, dhi = 0.0;
    default_rate_bounds(t, n_, dlo, dhi);
    if (!(lo > 0.0)) lo = dlo;
    if (!(hi > 0.0)) hi = dhi;
    if (!(lo > 0.0) || !(hi > lo) || !std::isfinite(hi)) return invalid("no valid rate bounds (is t constant?)");
    log_lo_ = std::log(lo);
    log_hi_ = std::log(hi);
    for (double v : opt_.start_rates) {
        const double lv = std::log(v * place_.scale);
        start_theta_.push_back(std::isfinite(lv) ? std::clamp(lv, log_lo_, log_hi_) : log_lo_);
    }

    // Sorted copy for spacing and Prony; indices sorted by t (finite values).
    // Times in order (the usual case, and always in a frame) need no sort,
    // which on a long decay would take seconds that no poll can interrupt,
    // nor an index array.
    std::vector<std::size_t> idx;
    const bool in_order = std::is_sorted(t, t + n_);
    if (!in_order) {
        idx.resize(n_);
        std::iota(idx.begin(), idx.end(), 0);
        std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return t[a] < t[b]; });
    }
    auto at = [&](std::size_t i) { return in_order ? i : idx[i]; };
    const double span = t[at(n_ - 1)] - t[at(0)];
    dt_ = span / static_cast<double>(n_ - 1);
    uniform_ = dt_ > 0.0;
    double dmin = std::numeric_limits<double>::infinity();
    for (std::size_t i = 1; i < n_; ++i) {
        const double d = t[at(i)] - t[at(i - 1)];
        if (std::fabs(d - dt_) > 1e-6 * dt_) uniform_ = false;
        if (d > 0.0) dmin = std::min(dmin, d);
    }
    omega_max_ = M_PI / dmin;
    if (uniform_) {
        // Prony's start on a long decay reads every s-th sample (at most
        // kPronySamples of them): its prediction matrix would otherwise be a
        // column per order over every sample, and on a dense grid its roots
        // crowd at z = 1, where they are the least well determined.
        constexpr std::size_t kPronySamples = std::size_t{1} << 14;
        const std::size_t stride = blocked_ ? (n_ + kPronySamples - 1) / kPronySamples : 1;
        if (in_order && stride == 1) {
            prony_y_ = y_.data();  // every sample in order: y itself, not a copy
            prony_n_ = n_;
        } else {
            y_sorted_.resize((n_ + stride - 1) / stride);
            for (std::size_t i = 0; i < y_sorted_.size(); ++i) y_sorted_[i] = y_[at(i * stride)];
            prony_y_ = y_sorted_.data();
            prony_n_ = y_sorted_.size();
        }
        dt_prony_ = dt_ * static_cast<double>(stride);
    }
    // What every result reports, in the caller's units.
    const double lo_ext = lo / place_.scale, hi_ext = hi / place_.scale;
    const double t_first = place_.origin + place_.scale * t[at(0)];
    auto prepared = [&](FitResult& x) {
        x.rate_low = lo_ext;
        x.rate_high = hi_ext;
        x.t_first = t_first;
    };

    const std::size_t per_term = opt_.oscillations ? 4 : 2;
    const std::size_t base = opt_.offset ? 1 : 0;
    // K below counts free components; the fixed ones ride along in every model.
    const bool given_k = opt_.n_components > 0;
    const std::size_t k_fixed = n_free_given;
    std::size_t k_max = given_k ? k_fixed
                                : (static_cast<std::size_t>(opt_.max_components) > nf_
                                       ? static_cast<std::size_t>(opt_.max_components) - nf_
                                       : std::size_t{0});
    // Samples must exceed the parameters: a fixed K needs one residual degree
    // of freedom, an automatic K two (one leaves the noise level to a single
    // number, and the criterion then rewards fitting it away).
    auto fits = [&](std::size_t K, std::size_t spare) {
        return n_ >= model_parameters(K, opt_.oscillations, opt_.offset) + nf_ + spare;
    };
    if (given_k && !fits(k_fixed, 1))
        return invalid("fewer samples than parameters + 1 for " + std::to_string(k_fixed + nf_) + " components");
    if (!fits(given_k && k_fixed == 0 ? 0 : 1, 1))
        return invalid("fewer samples than parameters + 1 for one component");
    if (!given_k)
        while (k_max > 0 && !fits(k_max, 2)) --k_max;

    const std::size_t max_columns = std::max<std::size_t>(k_max, 1) * (opt_.oscillations ? 2 : 1) + base + nf_;
    const std::size_t max_blocks = std::max<std::size_t>(k_max, 1) * (opt_.oscillations ? 4 : 1) + nf_;
    const std::size_t max_params = std::max<std::size_t>(k_max, 1) * per_term + base + 2 * nf_;
    grid_ = rate_grid(lo, hi);
    if (blocked_) {
        // No table of grid columns either: the scan evaluates them block by block.
        const unsigned hw = detail::hardware_workers();
        const unsigned workers = opt_.workers > 0 ? static_cast<unsigned>(opt_.workers) : hw;
        reserve_blocks(ws_, n_, max_columns, max_blocks, max_params, std::min(workers, kMaxWorkers));
        grid_cols_ = &own_grid_cols_;
    } else {
        ws_.reserve_samples(n_, max_columns);
        grid_cols_ = shared_basis_ ? &grid_columns(basis_, grid_, own_grid_cols_) : &own_grid_cols_;
    }

    // No decay (K = 0) is a candidate like any other K: data without a
    // distinguishable component are an answer, not a failure.
    const Solution none = nf_ ? fixed_only_solution() : no_decay_solution();
    FitResult none_r;
    prepared(none_r);
    finish(none, none_r, given_k);
    {
        FitScore fs;
        fs.n_components = 0;
        fs.score = reported_score(none.score);
        fs.objective = 2.0 * none.objective;
        r.scores.push_back(fs);
    }
    const char* criterion = opt_.criterion == FitCriterion::bic ? "bic" : "aicc";
    if (given_k && k_fixed == 0) {
        // Every rate fixed: the linear fit is the answer.
        none_r.scores = std::move(r.scores);
        none_r.iterations = iterations_;
        none_r.evaluations = evaluations_;
        arrays_at(none, none_r);
        return none_r;
    }

    Solution prev;
    prev.s = fixed_structure();
    prev.theta = fixed_theta_;
    prev.objective = 0.0;
    Solution best;
    Solution chosen = none;  // the solution of best_r
    FitResult best_r;
    bool have_best = false;  // a K >= 1 that beats every smaller K
    bool searched = false;   // some K >= 1 gave a finite objective
    std::string failure;
    for (std::size_t K = 1; K <= k_max; ++K) {
        std::vector<Solution> cands;
        // Automatic K: a K whose race ends half a component's penalty behind the
        // best so far is not searched further.
        // (the smallest penalty of a component: two parameters, a rate and an amplitude).
        const double per_component = 2.0 * std::log(static_cast<double>(n_));
        const double abandon =
            !given_k && have_best ? best.score + 0.5 * per_component : std::numeric_limits<double>::infinity();
        // With a fixed K the smaller models are only starting points: one finalist each.
        // One rate has a single basin once the scan has placed it: one finalist too.
        const bool start_only = given_k && K < k_fixed;
        const std::size_t finalists = start_only || K == 1 ? 1 : kFinalists;
        candidates_for(K, prev, abandon, finalists,
                       start_only ? std::max(opt_.tolerance, kStartTolerance) : opt_.tolerance, cands);
        if (cands.empty()) {
            failure = "no start gave a finite objective for " + std::to_string(K) + " component(s)";
            break;
        }
        // Best start by the criterion (structures of one K may differ in their
        // number of parameters when oscillations are allowed); ties by order.
        std::size_t ib = 0;
        for (std::size_t i = 1; i < cands.size(); ++i)
            if (cands[i].score < cands[ib].score) ib = i;
        Solution sol = std::move(cands[ib]);
        if (sol.abandoned) {
            FitScore fs;
            fs.n_components = static_cast<int>(K);
            fs.score = reported_score(sol.score);
            fs.objective = 2.0 * sol.objective;
            r.scores.push_back(fs);
            break;
        }
        const bool reported = !given_k || K == k_fixed;
        if (!reported) {
            prev = std::move(sol);
            continue;
        }
        bool settled = poisson_ ? polish_poisson(sol) : (refine(sol), true);
        if (given_k && !start_theta_.empty()) {
            // The caller's start, searched and settled the same way, replaces the
            // automatic result only when it ends lower: never worse than without it.
            // The same optimum reached from both (equal to rounding) keeps the
            // automatic one, so a start that adds nothing changes no bit.
            Structure ss = fixed_structure();
            ss.oscillating.resize(nf_ + K, 0);
            std::vector<double> th = fixed_theta_;
            th.insert(th.end(), start_theta_.begin(), start_theta_.end());
            Solution alt = local_fit(ss, std::move(th), opt_.max_iterations, opt_.tolerance);
            if (alt.valid && (poisson_ ? polish_poisson(alt) : (refine(alt), true)) && alt.valid &&
                (!settled || alt.objective < sol.objective * (1.0 - 1e-12))) {
                sol = std::move(alt);
                settled = true;
            }
        }
        if (!settled) {
            FitScore fs;
            fs.n_components = static_cast<int>(K);
            fs.score = std::numeric_limits<double>::infinity();
            fs.objective = std::numeric_limits<double>::infinity();
            fs.degenerate = true;
            r.scores.push_back(fs);
            failure = "the likelihood of the counts is not finite at the least-squares solution for " +
                      std::to_string(K) + " component(s)";
            break;
        }
        searched = true;
        FitResult rk;
        prepared(rk);
        finish(sol, rk, given_k);
        FitScore fs;
        fs.n_components = static_cast<int>(K);
        fs.score = reported_score(sol.score);
        fs.objective = 2.0 * sol.objective;
        fs.degenerate = rk.status == FitStatus::degenerate;
        r.scores.push_back(fs);
        if (given_k) {
            // Judged against no decay under the same criterion (the plain BIC when
            // the small-sample term is undefined at this K), not by one amplitude.
            double sk = sol.score, s0 = none.score;
            if (!std::isfinite(sk)) {
                sk = score_of(sol.objective, sol.s, true);
                s0 = score_of(none.objective, none.s, true);
            }
            if (!(sk < s0) && nf_ == 0) {
                rk.status = FitStatus::no_decay;
                rk.message = no_decay_message(K, reported_score(sk), reported_score(s0), opt_.criterion);
            }
            best_r = std::move(rk);
            chosen = sol;
            have_best = true;
            break;
        }
        const double best_score = have_best ? best.score : none.score;
        if (fs.degenerate) {
            r.warnings.push_back("K = " + std::to_string(K) + ": " + rk.message);
            // One component that the data support better than no decay, but
            // not separately from its amplitude or rate: said, not hidden.
            if (K == 1 && sol.score < best_score) {
                best = sol;
                chosen = sol;
                best_r = std::move(rk);
                have_best = true;
            }
            break;  // more components than the data resolve: larger K only splits further
        }
        if (!(sol.score < best_score)) break;  // past the best K: more only adds penalty
        best = sol;
        chosen = sol;
        best_r = std::move(rk);
        have_best = true;
        prev = std::move(sol);
    }
    if (!have_best) {
        best_r = std::move(none_r);
        if (given_k || (!searched && !failure.empty())) {
            best_r.status = FitStatus::failed;
            best_r.message = failure +
                             ": the model cannot be evaluated there; rate_bounds that cover the data's time "
                             "scales, or fewer components, may help (the no-decay fit is returned)";
        } else if (nf_ > 0) {
            // The fixed components alone: their fit's own verdict, and why no free one was added.
            best_r.warnings.push_back("no free component beyond the fixed rates is distinguishable from the noise");
        } else {
            best_r.status = FitStatus::no_decay;
            std::ostringstream m;
            m << "no decay: no component is distinguishable from the noise";
            if (k_max == 0) {
                m << " with " << n_
                  << " samples, which leave fewer than two residual degrees of freedom for one component; "
                     "n_components=1 fits one anyway";
            } else {
                double s1 = std::numeric_limits<double>::infinity();
                for (const FitScore& fs : r.scores)
                    if (fs.n_components == 1) s1 = fs.score;
                m << " (no decay scores " << reported_score(none.score) << ", one component " << s1 << " by the "
                  << criterion << " criterion)";
                m << "; the result is " << (opt_.offset ? "the offset alone" : "zero")
                  << ". A longer window, more samples or less noise may resolve a decay; n_components fits a "
                     "given number anyway";
            }
            best_r.message = m.str();
        }
    }
    best_r.scores = std::move(r.scores);
    for (auto& w : r.warnings) best_r.warnings.insert(best_r.warnings.begin(), w);
    best_r.iterations = iterations_;
    best_r.evaluations = evaluations_;
    arrays_at(chosen, best_r);
    return best_r;
}

}  // namespace

namespace {

// Plain exponentials run in the frame of their samples (τ in [0, 1],
// ascending), whatever the caller's origin, units or order of t. Samples at
// one time are ordered by their values, so that any order of the input gives
// the same problem, bit for bit. t: the caller's times.
FitResult fit_in_frame(const SampleFrame& frame, const double* t, const double* y, const double* sigma, std::size_t n,
                       std::size_t n_sigma, const FitOptions& options, bool shared_basis) {
    auto sig = [&](std::size_t i) { return n_sigma == n ? sigma[i] : 0.0; };
    const std::vector<std::size_t>& given = frame.order;
    auto at = [&](std::size_t i) { return given.empty() ? i : given[i]; };
    bool ties = false;
    for (std::size_t a = 1; a < n && !ties; ++a) ties = t[at(a)] == t[at(a - 1)];
    // A copy of the order only to sort within ties, and of the data only when
    // the order is not the caller's (a long decay is held once).
    std::vector<std::size_t> sorted;
    if (ties) {
        sorted.resize(n);
        for (std::size_t i = 0; i < n; ++i) sorted[i] = at(i);
        for (std::size_t a = 0; a < n;) {
            std::size_t b = a + 1;
            while (b < n && t[sorted[b]] == t[sorted[a]]) ++b;
            if (b - a > 1)
                std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(a),
                          sorted.begin() + static_cast<std::ptrdiff_t>(b), [&](std::size_t i, std::size_t j) {
                              // Total order with NaN last (the fit reports it as invalid input).
                              const bool ni = std::isnan(y[i]), nj = std::isnan(y[j]);
                              if (ni != nj) return nj;
                              if (!ni && y[i] != y[j]) return y[i] < y[j];
                              if (sig(i) != sig(j)) return sig(i) < sig(j);
                              return i < j;
                          });
            a = b;
        }
    }
    const std::vector<std::size_t>& order = ties ? sorted : given;
    bool identity = true;
    for (std::size_t i = 0; i < order.size() && identity; ++i) identity = order[i] == i;
    std::vector<double> ys, ss;
    const double* yp = y;
    const double* sp = sigma;
    if (!identity) {
        ys.resize(n);
        for (std::size_t i = 0; i < n; ++i) ys[i] = y[order[i]];
        yp = ys.data();
        if (n_sigma == n) {
            ss.resize(n);
            for (std::size_t i = 0; i < n; ++i) ss[i] = sigma[order[i]];
            sp = ss.data();
        }
    }
    FitOptions o = options;
    if (o.rate_low > 0.0) o.rate_low *= frame.scale;
    if (o.rate_high > 0.0) o.rate_high *= frame.scale;
    Placement place;
    place.origin = frame.origin;
    place.scale = frame.scale;
    place.order = identity ? nullptr : &order;
    Fitter f(*frame.basis, yp, n_sigma == 0 ? nullptr : sp, n_sigma, o, place, shared_basis);
    FitResult r = f.run();
    if (r.status != FitStatus::invalid_input) {
        // The bounds as the caller gave them, or the defaults of the caller's t
        // (the same numbers up to the rounding of the round trip).
        double dlo = 0.0, dhi = 0.0;
        default_rate_bounds(t, n, dlo, dhi);
        r.rate_low = options.rate_low > 0.0 ? options.rate_low : dlo;
        r.rate_high = options.rate_high > 0.0 ? options.rate_high : dhi;
    }
    return r;
}

}  // namespace

FitResult fit_decay(const Basis& basis, const double* y, const double* sigma, std::size_t n_sigma,
                    const FitOptions& options, bool shared_basis) {
    if (n_sigma != 0 && n_sigma != 1 && n_sigma != basis.size()) {
        FitResult r;
        r.status = FitStatus::invalid_input;
        r.message = "fit_decay: sigma must have 0, 1 or n values";
        return r;
    }
    if (options.noise == NoiseModel::poisson && n_sigma != 0) {
        FitResult r;
        r.status = FitStatus::invalid_input;
        r.message = "fit_decay: sigma is not used with Poisson counts";
        return r;
    }
    const auto* exponential = dynamic_cast<const ExponentialBasis*>(&basis);
    const SampleFrame* frame = exponential ? exponential->frame() : nullptr;
    if (!frame) {
        Fitter f(basis, y, sigma, n_sigma, options, Placement{}, shared_basis);
        return f.run();
    }
    return fit_in_frame(*frame, basis.times(), y, sigma, basis.size(), n_sigma, options, shared_basis);
}

FitResult fit_decay(const double* t, const double* y, const double* sigma, std::size_t n, std::size_t n_sigma,
                    const FitOptions& options) {
    // The frame alone, without a basis on the caller's times (which would
    // hold two more copies of a long decay's times for nothing).
    SampleFrame frame;
    std::unique_ptr<ExponentialBasis> owner;
    const bool checked = n_sigma == 0 || ((n_sigma == 1 || n_sigma == n) && options.noise != NoiseModel::poisson);
    if (checked && ExponentialBasis::make_frame(t, n, frame, owner))
        return fit_in_frame(frame, t, y, sigma, n, n_sigma, options, false);
    ExponentialBasis basis(t, n);
    return fit_decay(basis, y, sigma, n_sigma, options, false);
}

FitResult fit_decay(const std::vector<double>& t, const std::vector<double>& y, const std::vector<double>& sigma,
                    const FitOptions& options) {
    if (t.size() != y.size()) {
        FitResult r;
        r.status = FitStatus::invalid_input;
        r.message = "fit_decay: t and y must have the same length";
        return r;
    }
    return fit_decay(t.data(), y.data(), sigma.data(), t.size(), sigma.size(), options);
}

}  // namespace quorvane
