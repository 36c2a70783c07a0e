#include "core/fit/profile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/detail/cancel.hpp"
#include "core/fit/detail/held.hpp"
#include "core/fit/detail/levenberg_marquardt.hpp"
#include "core/fit/detail/likelihood.hpp"
#include "core/fit/detail/model.hpp"
#include "core/fit/detail/projection.hpp"

namespace quorvane {

namespace {

using namespace fit_detail;

constexpr double kInf = std::numeric_limits<double>::infinity();
// What a point the model cannot be evaluated at counts as: far outside any
// interval, but finite, so that the root finder's arithmetic stays finite.
constexpr double kOutside = 1e300;

double objective_of(const FitResult& r, bool poisson) {
    const double v = poisson ? r.deviance : r.chi2;
    return std::isfinite(v) ? v : kOutside;
}

// A root of f in [a, b] (fa, fb of opposite signs) by Brent's method.
template <class F>
double brent_root(F&& f, double a, double b, double fa, double fb, double xtol) {
    if (fa == 0.0) return a;
    if (fb == 0.0) return b;
    double c = a, fc = fa, d = b - a, e = d;
    for (int it = 0; it < 200; ++it) {
        if ((fb > 0.0) == (fc > 0.0)) {
            c = a;
            fc = fa;
            d = e = b - a;
        }
        if (std::fabs(fc) < std::fabs(fb)) {
            a = b;
            b = c;
            c = a;
            fa = fb;
            fb = fc;
            fc = fa;
        }
        const double tol = 2.0 * 2.2e-16 * std::fabs(b) + 0.5 * xtol;
        const double m = 0.5 * (c - b);
        if (std::fabs(m) <= tol || fb == 0.0) return b;
        if (std::fabs(e) >= tol && std::fabs(fa) > std::fabs(fb)) {
            const double s = fb / fa;
            double p, q;
            if (a == c) {
                p = 2.0 * m * s;
                q = 1.0 - s;
            } else {
                const double qa = fa / fc, r = fb / fc;
                p = s * (2.0 * m * qa * (qa - r) - (b - a) * (r - 1.0));
                q = (qa - 1.0) * (r - 1.0) * (s - 1.0);
            }
            if (p > 0.0) q = -q;
            p = std::fabs(p);
            if (2.0 * p < std::min(3.0 * m * q - std::fabs(tol * q), std::fabs(e * q))) {
                e = d;
                d = p / q;
            } else {
                d = e = m;
            }
        } else {
            d = e = m;
        }
        a = b;
        fa = fb;
        b += std::fabs(d) > tol ? d : std::copysign(tol, m);
        fb = f(b);
        if (!std::isfinite(fb)) return b;
    }
    return b;
}

// The crossing of the cutoff on one side of est, in the profile's own
// coordinate u (ln λ for a rate, the value itself otherwise); `limit` is the
// end of the domain in u, returned when the profile never reaches the cutoff.
//
// The root is sought on the signed root deviance √(P − P̂) − √(cut − P̂), nearly
// linear in u where the profile is nearly quadratic: the first step (the Wald
// half-width) predicts the crossing, a step 10 % beyond the prediction usually
// brackets it, and Brent's method then needs few points. Steps double while
// the profile stays inside.
//
// The walk starts at `from` (inside, the profile there `at_from`): the
// estimate, or a point found inside after the walk had wrongly crossed.
template <class P>
double outward(P&& profile, double est, double from, double at_from, double step, double direction, double limit,
               double cut, double best, double xtol, bool& reached) {
    reached = false;
    const double target = std::sqrt(std::max(cut - best, 0.0));
    auto h = [&](double u) { return std::sqrt(std::max(profile(u) - best, 0.0)) - target; };
    double inside = from, h_in = std::sqrt(std::max(at_from - best, 0.0)) - target;
    double d = std::fabs(from - est) + step;
    for (int it = 0; it < 80; ++it) {
        const double u = est + direction * d;
        if ((direction > 0.0 && u >= limit) || (direction < 0.0 && u <= limit)) return limit;
        const double h_u = h(u);
        if (h_u == 0.0) {
            reached = true;
            return u;
        }
        if (h_u > 0.0) {
            reached = true;
            return brent_root(h, inside, u, std::min(h_in, 0.0), h_u, xtol);
        }
        const double rise = h_u - h_in, run = u - inside;
        const double ahead = run != 0.0 && rise * run * direction > 0.0 ? -h_u * run / rise : kInf;
        inside = u;
        h_in = h_u;
        // Next: just past the predicted crossing, at most twice as far out as now.
        const double far = std::fabs(u - est);
        d = std::isfinite(ahead) ? std::min(far + 1.1 * std::fabs(ahead), 2.0 * far) : 2.0 * d;
        d = std::max(d, far * (1.0 + 1e-6));  // always outward
        if (!std::isfinite(d)) return limit;
    }
    return limit;
}

// The joint objective over x = [θ, c] with some coordinates held: the leading
// `n_held` ones at their values, and optionally one coefficient that follows
// its term's rate, c_j = a·e^{−λ t_ref} (an amplitude held at t = 0 while the
// column is referred to t_ref), or is constant (the offset). The search sees
// the remaining coordinates z; with x = x(z) linear in z apart from that one
// coefficient, the gradient is Tᵀg and the curvature TᵀHT with T = ∂x/∂z.
class HeldCoefficient final : public Objective {
public:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    HeldCoefficient(Objective& inner, std::size_t n_held, std::size_t coefficient, std::size_t rate_of, double value,
                    double t_ref)
        : inner_(inner), q_(inner.dimension()), jc_(coefficient), it_(rate_of), a_(value), tref_(t_ref) {
        for (std::size_t i = n_held; i < q_; ++i)
            if (i != jc_) free_.push_back(i);
        x_.resize(q_);
        gx_.resize(q_);
        hx_.resize(q_ * q_);
    }
    std::size_t dimension() const override { return free_.size(); }
    // x (q values) must hold the held coordinates before the first evaluation.
    void set_point(const double* x) { std::copy(x, x + q_, x_.begin()); }
    const std::vector<double>& point() const { return x_; }
    double evaluate(const double* z, double* g, double* h) override {
        const std::size_t p = free_.size();
        for (std::size_t a = 0; a < p; ++a) x_[free_[a]] = z[a];
        double dc = 0.0;  // ∂c_j/∂x_it
        if (jc_ != none) {
            if (it_ != none) {
                const double lam = std::exp(x_[it_]);
                x_[jc_] = a_ * std::exp(-lam * tref_);
                dc = -x_[jc_] * lam * tref_;
            } else {
                x_[jc_] = a_;
            }
        }
        const bool derivs = g != nullptr && h != nullptr;
        const double f = inner_.evaluate(x_.data(), derivs ? gx_.data() : nullptr, derivs ? hx_.data() : nullptr);
        if (!derivs) return f;
        const bool chain = jc_ != none && it_ != none && dc != 0.0;
        for (std::size_t a = 0; a < p; ++a) {
            const std::size_t ia = free_[a];
            g[a] = gx_[ia] + (chain && ia == it_ ? dc * gx_[jc_] : 0.0);
            for (std::size_t b = 0; b < p; ++b) {
                const std::size_t ib = free_[b];
                double v = hx_[ia * q_ + ib];
                if (chain) {
                    if (ia == it_) v += dc * hx_[jc_ * q_ + ib];
                    if (ib == it_) v += dc * hx_[ia * q_ + jc_];
                    if (ia == it_ && ib == it_) v += dc * dc * hx_[jc_ * q_ + jc_];
                }
                h[a * p + b] = v;
            }
        }
        return f;
    }
    const std::vector<std::size_t>& free_coordinates() const { return free_; }

private:
    Objective& inner_;
    std::size_t q_, jc_, it_;
    double a_, tref_;
    std::vector<std::size_t> free_;
    std::vector<double> x_, gx_, hx_;
};

// What "on the cutoff" allows, as a share of the cutoff's distance from the
// optimum: the crossing is found to about 1e-7 of it.
constexpr double kOnCutoff = 1e-5;

// A profile point's search ends when a step lowers the objective by less
// than this share of it: the objective is then within ~1e-10 of the cutoff's
// distance from the optimum (a few per cent of the objective at 95 %), far
// below what moves a crossing.
constexpr double kSearchTolerance = 1e-12;

// Points per free rate of the grid of starts tried at an amplitude's or the
// offset's crossing (combinations of them, ascending: six for two rates).
constexpr std::size_t kGridStarts = 4;
// Of those and the moves to the bounds, how many are searched in full.
constexpr std::size_t kSearchedStarts = 4;

// The warm starts of a profile's walk: the points computed so far (the
// parameter's coordinate → [θ, c]), begun again from the optimum's state
// alone on each side of the estimate.
struct Path {
    Path(double estimate, const std::vector<double>& at_optimum) : est(estimate), optimum(&at_optimum) {}

    std::map<double, std::vector<double>> states;
    double est;
    const std::vector<double>* optimum;

    void restart() {
        states.clear();
        states[est] = *optimum;
    }
    // The states to start a point at u from: the nearest on the estimate's side
    // of u first, then the nearest beyond it (the one, when u itself was computed).
    std::vector<const std::vector<double>*> neighbours(double u) const {
        auto it = states.lower_bound(u);
        if (it != states.end() && it->first == u) return {&it->second};
        const std::vector<double>* below = it != states.begin() ? &std::prev(it)->second : nullptr;
        const std::vector<double>* above = it != states.end() ? &it->second : nullptr;
        if (u < est) std::swap(below, above);
        std::vector<const std::vector<double>*> out;
        for (const std::vector<double>* x : {below, above})
            if (x) out.push_back(x);
        return out;
    }
};

// The free terms of a held problem's [θ, c] in ascending order of rate, each
// with its coefficient (per-component boxes are matched to them by rank).
void sort_free_terms(std::vector<double>& x, std::size_t first, std::size_t K) {
    std::vector<std::pair<double, double>> terms;
    for (std::size_t j = first; j < K; ++j) terms.emplace_back(x[j], x[K + j]);
    std::sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t j = first; j < K; ++j) {
        x[j] = terms[j - first].first;
        x[K + j] = terms[j - first].second;
    }
}

// The frame a rate's and a coefficient's profiles are walked in: each side of
// the estimate from the optimum's state alone, the lower side first. The
// interval's ends are found by `side` (given -1 or +1, it returns the
// crossing); with `at`, the profile's values at those points (in the
// parameter's units, `coord` maps them to the walk's) are found instead,
// walked outward from the estimate as the interval search walks it.
template <class Coord, class Profile, class Side>
void walk(Path& path, Coord&& coord, Profile&& profile, Side&& side, const std::vector<double>* at,
          std::vector<double>* values, ProfileInterval& out) {
    if (!at) {
        path.restart();
        out.lower = side(-1.0);
        path.restart();
        out.upper = side(1.0);
        return;
    }
    const double est = path.est;
    values->assign(at->size(), kOutside);
    for (int half = 0; half < 2; ++half) {
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < at->size(); ++i) {
            const double u = coord((*at)[i]);
            if (std::isfinite(u) && (half == 0 ? u < est : u >= est)) order.push_back(i);
        }
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return std::fabs(coord((*at)[a]) - est) < std::fabs(coord((*at)[b]) - est);
        });
        path.restart();
        for (std::size_t i : order) (*values)[i] = profile(coord((*at)[i]));
    }
}

class Profiler {
public:
    Profiler(const ProfileProblem& p, const ScratchFit& scratch);
    ProfileInterval run(const ProfileRequest& rq, const std::vector<double>* at = nullptr,
                        std::vector<double>* values = nullptr);

private:
    const ProfileProblem& p_;
    const ScratchFit& scratch_;
    bool poisson_ = false;
    std::size_t n_ = 0, K_ = 0, nf_ = 0;
    std::unique_ptr<ExponentialBasis> basis_;
    std::vector<double> y_, w_, wy_;
    double y_scale_ = 1.0, unit_ = 1.0;  // the caller's objective is 2 f · unit_
    Data d_;
    Workspace ws_;
    double t_ref_ = 0.0, log_lo_ = 0.0, log_hi_ = 0.0;
    std::vector<std::size_t> terms_;       // component of each term: the fixed ones, then the free ascending
    std::vector<std::size_t> term_of_;     // term of each component
    std::vector<double> box_lo_, box_hi_;  // log-rate box per free component, or empty
    std::vector<double> x_opt_;            // the optimum as [θ, c] in term order
    bool warm_rates_ = true;

    Structure structure() const {
        Structure s;
        s.oscillating.assign(K_, 0);
        s.offset = p_.options.offset;
        return s;
    }
    double to_caller(double f) const { return std::isfinite(f) ? 2.0 * f * unit_ : kOutside; }
    FitResult scratch_with_rate(std::size_t free_index, double theta, int& count) const;
    // [θ, c] of a fit from scratch with the rate of free component fi held at
    // theta, in the term order of the held problem (fixed, held, other free).
    std::vector<double> state_of(const FitResult& r, double theta) const;
    // The interval, or (at not null) the profile's values at the points `at`.
    ProfileInterval rate(std::size_t component, double step, const std::vector<double>* at,
                         std::vector<double>* values);
    ProfileInterval coefficient(std::size_t column, double estimate, double step, const std::vector<double>* at,
                                std::vector<double>* values);
};

Profiler::Profiler(const ProfileProblem& p, const ScratchFit& scratch) : p_(p), scratch_(scratch) {
    n_ = p.t.size();
    K_ = p.rates.size();
    nf_ = p.options.fixed_rates.size();
    poisson_ = p.options.noise == NoiseModel::poisson;
    if (p.y.size() != n_ || p.amplitudes.size() != K_ || p.amplitudes_first.size() != K_ || nf_ > K_ ||
        !(p.sigma.empty() || p.sigma.size() == 1 || p.sigma.size() == n_))
        throw std::invalid_argument("profile_intervals: the problem's arrays do not match");
    warm_rates_ = !p.scratch_only && !p.options.oscillations;
    // Components to terms: the fixed rates lead (in the options' order), each
    // the first component whose rate equals it exactly (the fit reports them so).
    term_of_.assign(K_, K_);
    for (double fr : p.options.fixed_rates)
        for (std::size_t k = 0; k < K_; ++k)
            if (term_of_[k] == K_ && p.rates[k] == fr) {
                term_of_[k] = terms_.size();
                terms_.push_back(k);
                break;
            }
    if (terms_.size() != nf_) throw std::invalid_argument("profile_intervals: a fixed rate is not among the rates");
    for (std::size_t k = 0; k < K_; ++k)
        if (term_of_[k] == K_) {
            term_of_[k] = terms_.size();
            terms_.push_back(k);
        }
    // Least squares run on y / 2^e (exact), as the fit does; counts keep their scale.
    y_ = p.y;
    if (!poisson_) {
        double m = 0.0;
        for (double v : y_)
            if (std::isfinite(v)) m = std::max(m, std::fabs(v));
        if (m > 0.0) {
            int e = 0;
            std::frexp(m, &e);
            y_scale_ = std::ldexp(1.0, e);
            for (double& v : y_) v /= y_scale_;
        }
        unit_ = p.sigma.empty() ? y_scale_ * y_scale_ : 1.0;
    }
    if (!p.sigma.empty()) {
        w_.resize(n_);
        wy_.resize(n_);
        for (std::size_t i = 0; i < n_; ++i) {
            w_[i] = y_scale_ / p.sigma[p.sigma.size() == 1 ? 0 : i];
            wy_[i] = y_[i] * w_[i];
        }
    }
    basis_ = std::make_unique<ExponentialBasis>(p.t.data(), n_);
    t_ref_ = basis_->reference_time();
    d_.basis = basis_.get();
    d_.y = y_.data();
    d_.n = n_;
    d_.nonnegative = p.options.nonnegative;
    d_.w = w_.empty() ? nullptr : w_.data();
    d_.wy = wy_.empty() ? nullptr : wy_.data();
    ws_.reserve(n_, K_ + 1, K_, 2 * K_ + 2);
    double lo = p.options.rate_low, hi = p.options.rate_high, dlo = 0.0, dhi = 0.0;
    default_rate_bounds(p.t.data(), n_, dlo, dhi);
    if (!(lo > 0.0)) lo = dlo;
    if (!(hi > 0.0)) hi = dhi;
    log_lo_ = std::log(lo);
    log_hi_ = std::log(hi);
    const auto& bl = p.options.component_rate_low;
    const auto& bh = p.options.component_rate_high;
    if (!bl.empty()) {
        if (bl.size() != K_ - nf_ || bh.size() != bl.size())
            throw std::invalid_argument("profile_intervals: one rate box per free component");
        for (std::size_t b = 0; b < bl.size(); ++b) {
            box_lo_.push_back(std::log(bl[b]));
            box_hi_.push_back(std::log(bh[b]));
        }
        log_lo_ = box_lo_.front();
        log_hi_ = box_hi_.back();
    }
    // The optimum in the working units: coefficients of e^{−λ(t − t_ref)}, the
    // amplitudes at the first sample.
    x_opt_.assign(2 * K_ + (p.options.offset ? 1 : 0), 0.0);
    for (std::size_t j = 0; j < K_; ++j) {
        x_opt_[j] = std::log(p.rates[terms_[j]]);
        x_opt_[K_ + j] = p.amplitudes_first[terms_[j]] / y_scale_;
    }
    if (p.options.offset) x_opt_.back() = p.offset / y_scale_;
}

FitResult Profiler::scratch_with_rate(std::size_t free_index, double theta, int& count) const {
    FitOptions o = p_.options;
    o.start_rates.clear();
    o.fixed_rates.push_back(theta);
    if (!o.component_rate_low.empty()) {
        // The held component's box goes with it: one pair per free component.
        o.component_rate_low.erase(o.component_rate_low.begin() + static_cast<std::ptrdiff_t>(free_index));
        o.component_rate_high.erase(o.component_rate_high.begin() + static_cast<std::ptrdiff_t>(free_index));
    }
    ++count;
    return scratch_(o);
}

std::vector<double> Profiler::state_of(const FitResult& r, double theta) const {
    // The held problem's terms: the fixed rates, the held one, the other free
    // ones ascending; the fit reports held rates exactly, so they are found by value.
    std::vector<double> x(2 * K_ + (p_.options.offset ? 1 : 0), 0.0);
    if (r.rates.size() != K_ || r.amplitudes_first.size() != K_) return {};
    std::vector<char> used(K_, 0);
    std::size_t term = 0;
    auto place = [&](std::size_t k) {
        x[term] = std::log(r.rates[k]);
        x[K_ + term] = r.amplitudes_first[k] / y_scale_;
        used[k] = 1;
        ++term;
    };
    std::vector<double> held(p_.options.fixed_rates);
    held.push_back(theta);
    for (double v : held)
        for (std::size_t k = 0; k < K_; ++k)
            if (!used[k] && r.rates[k] == v) {
                place(k);
                break;
            }
    if (term != nf_ + 1) return {};
    for (std::size_t k = 0; k < K_; ++k)
        if (!used[k]) place(k);
    if (p_.options.offset) x.back() = r.offset / y_scale_;
    for (double v : x)
        if (!std::isfinite(v)) return {};
    return x;
}

ProfileInterval Profiler::rate(std::size_t component, double step, const std::vector<double>* at,
                               std::vector<double>* values) {
    ProfileInterval out;
    if (term_of_[component] < nf_) throw std::invalid_argument("profile_intervals: a fixed rate has no interval");
    const std::size_t fi = term_of_[component] - nf_;  // index among the free components
    const double lam = p_.rates[component];
    const double u0 = std::log(lam);
    const double best = p_.objective, cut = p_.cutoff;
    const std::size_t nh = nf_ + 1;  // held terms: the fixed ones and this one
    const std::size_t n_free = K_ - nh;
    const Structure s = structure();
    // The held problem's optimum [θ, c] (term order: fixed, held, other free).
    std::vector<double> x0(x_opt_.size());
    {
        std::vector<std::size_t> order;
        for (std::size_t j = 0; j < nf_; ++j) order.push_back(j);
        order.push_back(nf_ + fi);
        for (std::size_t j = nf_; j < K_; ++j)
            if (j != nf_ + fi) order.push_back(j);
        for (std::size_t j = 0; j < K_; ++j) {
            x0[j] = x_opt_[order[j]];
            x0[K_ + j] = x_opt_[K_ + order[j]];
        }
        if (p_.options.offset) x0.back() = x_opt_.back();
    }
    // Bounds of the free rates: the remaining boxes by rank, else the fit's bounds.
    std::vector<double> lo(2 * K_ + 1, -kInf), hi(2 * K_ + 1, kInf);
    const bool boxes = !box_lo_.empty() && n_free > 0;
    for (std::size_t j = 0; j < n_free; ++j) {
        std::size_t b = j < fi ? j : j + 1;
        lo[nh + j] = boxes ? box_lo_[b] : log_lo_;
        hi[nh + j] = boxes ? box_hi_[b] : log_hi_;
    }
    if (p_.options.nonnegative)
        for (std::size_t j = 0; j < K_; ++j) lo[K_ + j] = 0.0;
    // A coordinate on its bound that the gradient pushes outward is held for
    // the step (see levenberg_marquardt): a weakly determined rate often sits
    // at a bound along a profile, and a clamped full step would throw the
    // coupled coordinates into another basin.
    const bool hold = true;

    // A warm point: local searches from the nearest states already computed
    // on either side, the lower kept.
    Path path(u0, x0);
    bool from_scratch = !warm_rates_;
    auto scratch_point = [&](double u) {
        const double theta = std::exp(u);
        const FitResult r = scratch_with_rate(fi, theta, out.scratch_fits);
        std::vector<double> x = state_of(r, theta);
        if (!x.empty()) path.states[u] = std::move(x);
        return objective_of(r, poisson_);
    };
    // The search from x (the held log-rate set to u); x receives the optimum.
    auto search = [&](std::vector<double>& x, double u) {
        x[nf_] = u;
        if (boxes) sort_free_terms(x, nh, K_);
        ++out.points;
        if (!poisson_) {
            std::vector<double> c(s.n_columns());
            ProjectedObjective obj(d_, s, ws_, c.data(), true);
            if (n_free > 0) {
                HeldObjective held(obj, nh, x.data());
                levenberg_marquardt(held, x.data() + nh, lo.data() + nh, hi.data() + nh, p_.options.max_iterations,
                                    kSearchTolerance, hold);
            }
            const double f = project_qr(d_, s, x.data(), ws_, c.data(), nullptr, nullptr);
            std::copy(c.begin(), c.end(), x.begin() + static_cast<std::ptrdiff_t>(K_));
            return f;
        }
        JointObjective joint(d_, s, ws_, true);
        HeldObjective held(joint, nh, x.data());
        return levenberg_marquardt(held, x.data() + nh, lo.data() + nh, hi.data() + nh, p_.options.max_iterations,
                                   kSearchTolerance, hold)
            .f;
    };
    auto warm_point = [&](double u) {
        poll_cancel();
        double f = kInf;
        std::vector<double> x, start;
        // A point inside the cutoff is classified rightly whatever branch it
        // is on: the start beyond it is tried only for a point outside.
        for (const std::vector<double>* from : path.neighbours(u)) {
            std::vector<double> xt = *from;
            const double ft = search(xt, u);
            if (ft < f) {
                f = ft;
                x = std::move(xt);
                start = *from;
                if (boxes) sort_free_terms(start, nh, K_);  // compared term by term below
            }
            if (to_caller(f) <= cut) break;
        }
        if (!std::isfinite(f)) return scratch_point(u);  // no warm start is feasible: from scratch
        // A free rate that left its start by more than a factor e jumped to
        // another basin on the way: a fit from scratch settles which is lower.
        bool jumped = false;
        for (std::size_t j = nh; j < K_; ++j) jumped = jumped || !(std::fabs(x[j] - start[j]) < 1.0);
        const double warm = to_caller(f);
        if (jumped) {
            std::vector<double> kept = x;
            const double fresh = scratch_point(u);
            if (fresh < warm) return fresh;
            path.states[u] = std::move(kept);
            return warm;
        }
        path.states[u] = std::move(x);
        return warm;
    };
    auto profile = [&](double u) { return from_scratch ? scratch_point(u) : warm_point(u); };

    double st = std::isfinite(step) && step > 0.0 ? step / lam : 0.1;
    st = std::min(std::max(st, 1e-4), 2.0);
    const double xtol = 1e-7 * st;
    const double span = std::log(1e12);
    // A side's end; the rates' domain ends at 0 and +inf, reached far out in ln λ.
    auto side = [&](double direction) {
        bool reached = false;
        const double limit = u0 + direction * span;
        double u = outward(profile, u0, u0, best, st, direction, limit, cut, best, xtol, reached);
        // Guard: with other free rates a lower branch may exist that the warm
        // path did not follow; a fit from scratch at the crossing finds it
        // below the cutoff, and the side is then found from scratch alone.
        if (reached && !from_scratch && n_free > 0) {
            const double fresh = scratch_point(u);
            if (fresh < cut - kOnCutoff * (cut - best)) {
                out.rescued = true;
                from_scratch = true;
                u = outward(profile, u0, u0, best, st, direction, limit, cut, best, xtol, reached);
                from_scratch = !warm_rates_;
            }
        }
        if (direction < 0.0) return u <= u0 - 27.6 ? 0.0 : std::exp(u);
        return u >= u0 + 27.6 ? kInf : std::exp(u);
    };
    walk(path, [](double v) { return std::log(v); }, profile, side, at, values, out);
    return out;
}

ProfileInterval Profiler::coefficient(std::size_t column, double estimate, double step, const std::vector<double>* at,
                                      std::vector<double>* values) {
    ProfileInterval out;
    const double best = p_.objective, cut = p_.cutoff;
    const Structure s = structure();
    const std::size_t q = x_opt_.size();
    const bool offset = column == K_;
    const std::size_t jc = offset ? q - 1 : K_ + column;  // the coefficient held
    const std::size_t it = offset ? HeldCoefficient::none : column;
    std::vector<double> lo(q, -kInf), hi(q, kInf);
    for (std::size_t j = nf_; j < K_; ++j) {
        lo[j] = box_lo_.empty() ? log_lo_ : box_lo_[j - nf_];
        hi[j] = box_hi_.empty() ? log_hi_ : box_hi_[j - nf_];
    }
    if (p_.options.nonnegative)
        for (std::size_t j = 0; j < K_; ++j) lo[K_ + j] = 0.0;
    const bool hold = true;  // as for the rates' profiles

    Path path(estimate, x_opt_);
    // A local search from x with the coefficient held at v and the first
    // n_held coordinates of x too: the objective at its optimum, and x that
    // optimum (x is left as it was when no finite point was found).
    auto held_search = [&](std::size_t n_held, std::vector<double>& x, double v) {
        JointObjective joint(d_, s, ws_, poisson_);
        HeldCoefficient held(joint, n_held, jc, it, v / y_scale_, t_ref_);
        held.set_point(x.data());
        const auto& fc = held.free_coordinates();
        std::vector<double> z(fc.size()), zl(fc.size()), zh(fc.size());
        for (std::size_t a = 0; a < fc.size(); ++a) {
            z[a] = x[fc[a]];
            zl[a] = lo[fc[a]];
            zh[a] = hi[fc[a]];
        }
        const LmOutcome o = levenberg_marquardt(held, z.data(), zl.data(), zh.data(), p_.options.max_iterations,
                                                kSearchTolerance, hold);
        if (!std::isfinite(o.f)) return kInf;
        // The point of the last evaluation may be a refused trial: evaluate at the accepted one.
        const double f = held.evaluate(z.data(), nullptr, nullptr);
        x = held.point();
        return f;
    };
    // The search of a profile point: the fixed rates held, the others free.
    auto search = [&](std::vector<double>& x, double v) {
        ++out.points;
        return held_search(nf_, x, v);
    };
    // The coefficients that go with x's rates (the rates held, then free
    // again in the search): a start placed far from the path then begins at
    // the best linear fit for its rates, not at the path's coefficients.
    auto settle = [&](std::vector<double>& x, double v) {
        const double f = held_search(K_, x, v);
        return std::isfinite(f) ? f : kInf;
    };
    // An amplitude is that of the k-th component by rate: an optimum where its
    // component has changed places with another is another parameter's.
    auto rank = [&](const std::vector<double>& x) {
        std::size_t r = 0;
        for (std::size_t j = 0; j < K_; ++j) r += x[j] < x[it] ? 1 : 0;
        return r;
    };
    const std::size_t rank_opt = offset ? 0 : rank(x_opt_);
    auto keeps_rank = [&](const std::vector<double>& x) { return offset || rank(x) == rank_opt; };
    // The lowest of the searches from the given starts, until one ends below
    // `enough`; the state is kept.
    auto lowest = [&](double v, const std::vector<const std::vector<double>*>& starts, double enough) {
        poll_cancel();
        double f = kInf;
        std::vector<double> x;
        for (const std::vector<double>* from : starts) {
            std::vector<double> xt = *from;
            const double ft = search(xt, v);
            if (!keeps_rank(xt)) continue;
            if (ft < f) {
                f = ft;
                x = std::move(xt);
            }
            if (to_caller(f) < enough) break;
        }
        if (!std::isfinite(f)) return kOutside;
        path.states[v] = std::move(x);
        return to_caller(f);
    };
    // As for the rates, the start beyond a point only for a point outside.
    auto profile = [&](double v) { return lowest(v, path.neighbours(v), cut); };
    const double st = std::isfinite(step) && step > 0.0 ? step : std::max(std::fabs(estimate), 1e-300) * 0.1;
    const double xtol = 1e-7 * st;
    // A warm path can settle in a worse local optimum and cross the cutoff too
    // early: at a crossing, searches from the optimum's state and from the
    // crossing's state with one rate moved far must not find the point
    // inside. When one does, the walk goes on outward from that point.
    auto side = [&](double direction) {
        double from = estimate, at_from = best, v = estimate;
        for (int round = 0; round < 4; ++round) {
            bool reached = false;
            v = outward(profile, estimate, from, at_from, st, direction, direction * kInf, cut, best, xtol, reached);
            if (!reached) break;
            std::vector<const std::vector<double>*> starts{&x_opt_};
            // And the crossing's own state with each free rate moved to an end
            // of its range: a weakly determined rate's other basin often lies
            // at a bound.
            std::vector<std::vector<double>> moved;
            // (The crossing's state, or the nearest one when the model could
            // not be evaluated there.)
            const std::vector<double> here = *path.neighbours(v).front();
            for (std::size_t j = nf_; j < K_; ++j)
                for (double uj : {lo[j], hi[j]}) {
                    moved.push_back(here);
                    moved.back()[j] = std::clamp(uj, lo[j], hi[j]);
                }
            // And the free rates placed together on a coarse grid of the range
            // (ascending, so that every component keeps its rank): the branch
            // the walk followed may end, and the lowest one then lie anywhere.
            if (box_lo_.empty() && K_ > nf_) {
                const std::size_t m = kGridStarts, nfree = K_ - nf_;
                std::vector<std::size_t> pick(nfree);
                for (std::size_t i = 0; i < nfree; ++i) pick[i] = i;
                while (nfree <= m) {
                    moved.push_back(here);
                    for (std::size_t i = 0; i < nfree; ++i)
                        moved.back()[nf_ + i] = log_lo_ + (static_cast<double>(pick[i]) + 0.5) /
                                                              static_cast<double>(m) * (log_hi_ - log_lo_);
                    // The next combination of nfree grid points out of m, in lexicographic order.
                    std::size_t i = nfree;
                    while (i > 0 && pick[i - 1] == m - nfree + i - 1) --i;
                    if (i == 0) break;
                    ++pick[i - 1];
                    for (std::size_t r = i; r < nfree; ++r) pick[r] = pick[r - 1] + 1;
                }
            }
            // Each settled for its rates; the full search runs from the two
            // that start lowest (a basin's floor is usually below the others'
            // starts already).
            std::vector<std::pair<double, std::size_t>> order;
            for (std::size_t i = 0; i < moved.size(); ++i) order.emplace_back(settle(moved[i], v), i);
            std::sort(order.begin(), order.end());
            for (std::size_t i = 0; i < order.size() && i < kSearchedStarts; ++i)
                starts.push_back(&moved[order[i].second]);
            const double margin = cut - kOnCutoff * (cut - best);
            const double again = lowest(v, starts, -kInf);  // the lowest of all: a branch that lasts
            if (!(again < margin)) break;
            // Inside after all: the walk goes on outward from there.
            out.rescued = true;
            from = v;
            at_from = again;
        }
        return v;
    };
    walk(path, [](double v) { return v; }, profile, side, at, values, out);
    return out;
}

ProfileInterval Profiler::run(const ProfileRequest& rq, const std::vector<double>* at, std::vector<double>* values) {
    if (rq.parameter != ProfileParameter::offset && (rq.component < 0 || static_cast<std::size_t>(rq.component) >= K_))
        throw std::invalid_argument("profile_intervals: component out of range");
    if (rq.parameter == ProfileParameter::rate)
        return rate(static_cast<std::size_t>(rq.component), rq.step, at, values);
    if (p_.scratch_only)
        throw std::invalid_argument(
            "profile_intervals: amplitudes and the offset of a fit through an instrument response are not profiled");
    if (rq.parameter == ProfileParameter::offset) {
        if (!p_.options.offset) throw std::invalid_argument("profile_intervals: the fit has no offset");
        return coefficient(K_, p_.offset, rq.step, at, values);
    }
    const auto k = static_cast<std::size_t>(rq.component);
    return coefficient(term_of_[k], p_.amplitudes[k], rq.step, at, values);
}

}  // namespace

ProfileResult profile_intervals(const ProfileProblem& problem, const std::vector<ProfileRequest>& requests,
                                const ScratchFit& scratch) {
    ProfileResult result;
    Profiler profiler(problem, scratch);
    for (const ProfileRequest& rq : requests) result.intervals.push_back(profiler.run(rq));
    return result;
}

std::vector<double> profile_values(const ProfileProblem& problem, const ProfileRequest& request,
                                   const std::vector<double>& at, const ScratchFit& scratch) {
    std::vector<double> values;
    Profiler profiler(problem, scratch);
    profiler.run(request, &at, &values);
    return values;
}

}  // namespace quorvane
