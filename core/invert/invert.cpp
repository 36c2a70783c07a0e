// The verified inversion (see invert.hpp).
#include "core/invert/invert.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/invert/detail/common.hpp"

namespace quorvane {

namespace {

using Complex = std::complex<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Agreement of the two evaluations, in units of tol times the scale: the
// second evaluation carries its own error, up to this much.
constexpr double kAgree = 5.0;
// Two views of the part of f left of t = 0 at one τ are one when they agree
// within this share (and their estimates).
constexpr double kLeftAgree = 0.1;
constexpr double kLeftAlone = 100.0;

// The probe: samples a factor 4 apart, and bisection of each sign change
// over 24 rounds (the bracket shrinks 1.7e7-fold); a pole then stands out by
// more than kPoleGrowth over the larger |F| at the bracket's first ends,
// while near a zero |F| only falls.
constexpr double kProbeStep = 3.7;
// Samples and bisection points at fractions no simple F has its pole at
// exactly (a pole at s = 1 would otherwise be sampled by halving [0.5, 1.5]),
// so that an F that raises at its pole is not called there.
constexpr double kProbeStart = 0.4913;
constexpr double kProbeSplit = 0.4142135623730950;
constexpr int kProbeRounds = 24;
constexpr std::size_t kProbeSamples = 96;
constexpr double kPoleGrowth = 1e4;
constexpr double kGolden = 0.3819660112501051;  // 2 - φ
constexpr int kProbePasses = 6;
constexpr double kNotReal = 1e-10;  // |Im F| / |F| beyond roundoff (as the call's own check of F at the contour)

bool failed(InvertStatus s) {
    return s == InvertStatus::nonfinite || s == InvertStatus::breakdown || s == InvertStatus::overflow;
}

}  // namespace

// ---------------------------------------------------------------------------
// The real-axis probe

double RealAxisProbe::inside(const Bracket& br) {
    return br.lo + kProbeSplit * (br.hi - br.lo);
}

// The golden-section point of the larger side of the peak.
double RealAxisProbe::inside(const Peak& pk) {
    return pk.hi - pk.top > pk.top - pk.lo ? pk.top + kGolden * (pk.hi - pk.top) : pk.top - kGolden * (pk.top - pk.lo);
}

void RealAxisProbe::found(double x) {
    singularity_ = std::isnan(singularity_) ? x : std::max(singularity_, x);
}

// A pass of samples right of start, at the distances of the first pass.
void RealAxisProbe::sample_from(double start) {
    pass_start_ = start;
    x_.clear();
    for (double x = first_; x <= last_ * 1.0000001 && x_.size() < kProbeSamples; x *= kProbeStep)
        x_.push_back(start + x);
    brackets_.clear();
    peaks_.clear();
    round_ = 0;
    ++passes_;
}

RealAxisProbe::RealAxisProbe(double abscissa, double t_min, double t_max)
    : first_(kProbeStart / t_max), last_(128.0 / t_min), singularity_(kNaN) {
    const double first = first_, last = last_;
    sample_from(abscissa);
    if (abscissa < 0.0) {
        // An abscissa far left of 0 can be far left of the poles of F too (a
        // decaying f has them at s = -rate), and a contour left of a pole
        // misses its term without a sign: both evaluations agree on the
        // transform's other inverse (1/(s + 1) with abscissa -1000 gives 0
        // for e^{-t}, "converged"). So the same pattern of samples about 0
        // too, on both sides of it, right of the abscissa: a pole there at
        // the scale of the times lies in a bracket narrow enough to close on it.
        for (double x = first; x <= last * 1.0000001 && x_.size() + 2 <= kProbeSamples; x *= kProbeStep) {
            if (-x > abscissa) x_.push_back(-x);
            x_.push_back(x);
        }
        std::sort(x_.begin(), x_.end());
        x_.erase(std::unique(x_.begin(), x_.end()), x_.end());
        // Two kinds of singularity change no sign: a double pole (t e^{-t}:
        // 1/(s + 1)²), a peak of |F|, and a branch cut (1/√(s + 1)), where
        // F is not real. Looked for only here: with the abscissa at 0 or
        // right of it, a contour left of a pole sees the pole's growing term
        // in its aliased copies, and the second evaluation disagrees (poles
        // at 5 and 50, double and complex, all flagged), while the samples
        // of an oscillating F (s/(s² + 1), |F| largest at s = 1) would pay a
        // search for nothing.
        unsigned_kinds_ = true;
    }
    pending_.reserve(x_.size());
    for (const double x : x_) pending_.emplace_back(x, 0.0);
}

void RealAxisProbe::supply(const std::vector<Complex>& values) {
    if (round_ == 0) {
        for (std::size_t j = 0; j < values.size(); ++j) {
            if (std::isinf(values[j].real()) || std::isinf(values[j].imag())) found(x_[j]);
        }
        for (std::size_t j = 0; j + 1 < values.size(); ++j) {
            const double a = values[j].real(), b = values[j + 1].real();
            if (std::isfinite(a) && std::isfinite(b) && ((a < 0.0 && b > 0.0) || (a > 0.0 && b < 0.0))) {
                brackets_.push_back({x_[j], x_[j + 1], a, b, std::max(std::abs(a), std::abs(b))});
            }
        }
        // F not real on the real axis (a real f has a real transform there)
        // is a branch cut crossing it: its branch point lies below the next
        // sample, which is reported (an upper bound: a contour left of it
        // may be flagged needlessly, never passed wrongly).
        for (std::size_t j = 0; unsigned_kinds_ && j < values.size(); ++j) {
            const double m = std::abs(values[j]);
            if (std::isfinite(m) && std::abs(values[j].imag()) > kNotReal * m)
                found(j + 1 < values.size() ? x_[j + 1] : x_[j]);
        }
        // Every peak, also beside a sign change: that change may be a zero
        // between two double poles (1/(s + 3)² - 1/(s + 7)²), and a simple
        // pole's peak is only searched twice.
        for (std::size_t j = 1; unsigned_kinds_ && j + 1 < values.size(); ++j) {
            const double before = std::abs(values[j - 1].real()), here = std::abs(values[j].real()),
                         after = std::abs(values[j + 1].real());
            if (std::isfinite(before) && std::isfinite(here) && std::isfinite(after) && here > before && here >= after)
                peaks_.push_back({x_[j - 1], x_[j], x_[j + 1], here, here});
        }
    } else {
        for (std::size_t j = 0; j < peaks_.size(); ++j) {
            Peak& pk = peaks_[j];
            const double x = inside(pk);
            const double v = std::abs(values[brackets_.size() + j].real());
            if (!std::isfinite(v)) {  // F blew up (or failed) at x: the search is closed on it
                pk.lo = pk.top = pk.hi = x;
                pk.f_top = std::numeric_limits<double>::infinity();
            } else if (v >= pk.f_top) {
                (x > pk.top ? pk.lo : pk.hi) = pk.top;
                pk.top = x;
                pk.f_top = v;
            } else {
                (x > pk.top ? pk.hi : pk.lo) = x;
            }
        }
        for (std::size_t j = 0; j < brackets_.size(); ++j) {
            Bracket& br = brackets_[j];
            const double mid = inside(br);
            const double v = values[j].real();
            if (!std::isfinite(v)) {  // F blew up (or failed) inside: the bracket is closed on it
                br.lo = br.hi = mid;
                br.f_lo = br.f_hi = std::numeric_limits<double>::infinity();
                continue;
            }
            if ((v < 0.0) == (br.f_lo < 0.0)) {
                br.lo = mid;
                br.f_lo = v;
            } else {
                br.hi = mid;
                br.f_hi = v;
            }
        }
    }
    ++round_;
    pending_.clear();
    if (round_ <= kProbeRounds) {
        for (const Bracket& br : brackets_) pending_.emplace_back(inside(br), 0.0);
        for (const Peak& pk : peaks_) pending_.emplace_back(inside(pk), 0.0);
    }
    if (pending_.empty()) {
        for (const Bracket& br : brackets_) {
            const double grown = std::max(std::abs(br.f_lo), std::abs(br.f_hi));
            if (!(grown <= kPoleGrowth * br.start)) found(0.5 * (br.lo + br.hi));
        }
        for (const Peak& pk : peaks_)
            if (!(pk.f_top <= kPoleGrowth * pk.start)) found(pk.hi);  // the pole is below it
        // Another pass from just right of what this one found (see the
        // class), unless that is only the last pass's singularity again.
        if (unsigned_kinds_ && singularity_ > pass_start_ + first_ && passes_ < kProbePasses) {
            sample_from(singularity_);
            for (const double x : x_) pending_.emplace_back(x, 0.0);
        }
    }
}

// ---------------------------------------------------------------------------
// The verified inversion

Inversion::Inversion(const std::vector<double>& t, const InvertOptions& options)
    : t_(t), options_(options), out_(detail::blank_outcome(t.size())) {
    static const char* who = "invert";
    detail::check_times(who, t_);
    detail::check_tol(who, options_.tol);
    detail::check_abscissa(who, options_.abscissa);
    DehoogOptions automatic;
    automatic.tol = options_.tol;
    automatic.abscissa = options_.abscissa;
    automatic.share_ratio = options_.share_ratio;
    switch (options_.method) {
        case InvertMethod::automatic:
            base_dehoog_ = std::make_unique<DehoogInversion>(t_, automatic);
            break;
        case InvertMethod::dehoog: {
            DehoogOptions fixed = automatic;
            fixed.adaptive = false;
            fixed.order = options_.dehoog_order;
            fixed.share_ratio = 1.0;
            base_dehoog_ = std::make_unique<DehoogInversion>(t_, fixed);
            break;
        }
        case InvertMethod::talbot: {
            TalbotOptions talbot;
            talbot.tol = options_.tol;
            talbot.order = options_.talbot_order;
            talbot.abscissa = options_.abscissa;
            base_talbot_ = std::make_unique<TalbotInversion>(t_, talbot);
            break;
        }
        default:
            throw std::invalid_argument("invert: unknown method");
    }
    if (options_.verify && !t_.empty()) {
        // The second evaluation: de Hoog on another period, adaptive (the
        // fixed order of the dehoog method is checked by the adaptive one:
        // two fixed fractions short of an oscillation agree on the same wrong
        // value). Its head takes three times the peak, not two.
        DehoogOptions check = automatic;
        check.head_per_peak = 3;
        check.tol = std::min(0.5, options_.tol * options_.check_tol_factor);
        const int multiple = options_.check_period_multiple;
        if (options_.method == InvertMethod::automatic && multiple > 1) {
            // Nested in the first: the same groups (so the same largest t
            // and γ), T·multiple; γ = abscissa + alias/(2T) and the abscissae
            // kπ/T stay the same bit for bit when the alias exponent scales
            // with T by a power of two (exact products, one rounding of the
            // same quotient). Another multiple only shares fewer values.
            check.period_factor = automatic.period_factor * multiple;
            check.alias_exponent = automatic.alias_exponent * multiple;
            check.share_ratio = automatic.share_ratio;
            nested_ = true;
        } else {
            if (options_.method != InvertMethod::talbot) {
                check.period_factor = options_.check_period_factor;
                check.alias_exponent = options_.check_alias_exponent;
            }
            check.share_ratio = options_.check_share_ratio;
        }
        // It starts once the first evaluation is done (the nested one to
        // confirm its values: see check_tol_factor).
        check_options_ = check;
        verifying_ = true;
        const auto [lo, hi] = std::minmax_element(t_.begin(), t_.end());
        probe_ = RealAxisProbe(options_.abscissa, *lo, *hi);
    }
    plan();
}

Inversion::~Inversion() = default;

void Inversion::plan() {
    const bool base_done = base_dehoog_ ? base_dehoog_->done() : base_talbot_->done();
    if (verifying_ && !check_ && base_done) {
        const InvertOutcome& base = base_dehoog_ ? base_dehoog_->outcome() : base_talbot_->outcome();
        if (nested_) check_options_.reference = &base.f;
        // It starts one step of the schedule above the order the first one
        // finished at: the nested contour needs more terms than the first
        // (t/T' is 1/8 to 1/4), and each step below where it agrees costs
        // an evaluation of every open t (starting at the first's order
        // itself took 10 % to 30 % more time at 2 % fewer calls of F).
        if (nested_) check_options_.start_order = &base.order;
        if (nested_) check_options_.donor = base_dehoog_.get();
        check_ = std::make_unique<DehoogInversion>(t_, check_options_);
    }
    if (nested_ && check_ && check_->done() && probe_.done() && !disputes_settled_) {
        // Where the nested check disagrees, a third evaluation decides: on
        // another period and shift (the independent check of the other
        // methods), for those t only. The nested contour's own estimate can
        // be fooled where the first one's is not (near the jumps of a box,
        // a value correct to 1e-12 and a check off by 1e-9 that claims
        // 1e-11): two of three evaluations agreeing is then the verdict, at
        // no cost where the two agree, which is nearly everywhere.
        disputes_settled_ = true;
        judge(&check_->outcome());
        for (std::size_t i = 0; i < t_.size(); ++i) {
            if (out_.status[i] != InvertStatus::unreliable) continue;
            disputed_.push_back(i);
            disputed_t_.push_back(t_[i]);
            disputed_reference_.push_back(base_dehoog_->outcome().f[i]);
        }
        if (!disputed_.empty()) {
            DehoogOptions third = check_options_;
            third.period_factor = options_.check_period_factor;
            third.alias_exponent = options_.check_alias_exponent;
            third.share_ratio = options_.check_share_ratio;
            third.donor = nullptr;
            third.start_order = nullptr;
            third.reference = &disputed_reference_;
            tiebreak_ = std::make_unique<DehoogInversion>(disputed_t_, third);
        }
    }
    pending_.clear();
    sizes_.clear();
    const auto add = [this](const std::vector<Complex>& part) {
        sizes_.push_back(part.size());
        pending_.insert(pending_.end(), part.begin(), part.end());
    };
    add(base_dehoog_ ? base_dehoog_->pending() : base_talbot_->pending());
    add(check_ ? check_->pending() : std::vector<Complex>{});
    add(tiebreak_ ? tiebreak_->pending() : std::vector<Complex>{});
    add(probe_.pending());
    if (pending_.empty()) finish();
}

void Inversion::supply(const std::vector<Complex>& values) {
    if (values.size() != pending_.size()) {
        throw std::invalid_argument("invert: " + std::to_string(values.size()) + " values supplied for " +
                                    std::to_string(pending_.size()) + " abscissae");
    }
    // Each part reads its own stretch of the values, in the order plan() laid them out.
    const Complex* next = values.data();
    const std::size_t base = sizes_[0], check = sizes_[1], third = sizes_[2], probe = sizes_[3];
    if (base > 0) {
        if (base_dehoog_)
            base_dehoog_->supply(next, base);
        else
            base_talbot_->supply(std::vector<Complex>(next, next + base));
    }
    next += base;
    if (check > 0) check_->supply(next, check);
    next += check;
    if (third > 0) tiebreak_->supply(next, third);
    next += third;
    if (probe > 0) probe_.supply(std::vector<Complex>(next, next + probe));
    out_.calls += values.size();
    out_.check_calls += check + third + probe;
    plan();
}

void Inversion::finish() {
    if (!check_) {
        judge(nullptr);  // unverified: the method's own verdict
        return;
    }
    if (!tiebreak_) {
        judge(&check_->outcome());
        return;
    }
    // The disputed t take the third evaluation's value as the second.
    InvertOutcome second = check_->outcome();
    const InvertOutcome& third = tiebreak_->outcome();
    for (std::size_t j = 0; j < disputed_.size(); ++j) {
        const std::size_t i = disputed_[j];
        second.f[i] = third.f[j];
        second.error[i] = third.error[j];
        second.status[i] = third.status[j];
    }
    judge(&second);
}

// Whether the part of f left of t = 0 seen from the contour of t (see
// judge) is confirmed by the second evaluation.
bool Inversion::left_side_confirmed(std::size_t i) const {
    if (!base_dehoog_) {
        // Talbot's contour has no such side: its de Hoog check is the one
        // view, and must stand far out of its estimate, which can run 30
        // times below the error (see check_tol_factor): at 4 times, seeded
        // trials of damped oscillations with their abscissa below 0 had
        // values that were right flagged, and at 100 none.
        return check_->sees_left_side(i) && std::abs(check_->left_side(i)) > kLeftAlone * check_->left_side_error(i);
    }
    if (!base_dehoog_->sees_left_side(i)) return false;
    if (!nested_) return check_->sees_left_side(i);
    // The nested contour's τ is a smaller share of its period, nearer the
    // jump of the series at 0, where it converges more slowly: its value
    // need only stand out of its own estimate, and agree.
    const double first = base_dehoog_->left_side(i), again = check_->left_side(i);
    const double spread = base_dehoog_->left_side_error(i) + check_->left_side_error(i);
    return std::abs(again) > check_->left_side_error(i) &&
           std::abs(first - again) <= kLeftAgree * std::max(std::abs(first), std::abs(again)) + spread;
}

void Inversion::judge(const InvertOutcome* second) {
    const InvertOutcome& base = base_dehoog_ ? base_dehoog_->outcome() : base_talbot_->outcome();
    const std::size_t calls = out_.calls, check_calls = out_.check_calls;
    out_ = base;
    out_.calls = calls;
    out_.check_calls = check_calls;
    out_.singularity = probe_.singularity();
    const std::size_t n = t_.size();
    if (second == nullptr) {
        // Unverified: the first contour's own view of the side left of t = 0.
        for (std::size_t i = 0; i < n; ++i)
            if (base_dehoog_ && base_dehoog_->sees_left_side(i) && !failed(out_.status[i]))
                out_.status[i] = InvertStatus::singularity;
        return;
    }
    const InvertOutcome& other = *second;
    const double tol = options_.tol;
    // Where the contour of t lies: a singularity right of it is outside what
    // the method can see. (Talbot's contour opens to the left from where it
    // crosses the real axis: a singularity right of that point is outside.)
    const auto contour = [this](std::size_t i) {
        return base_dehoog_ ? base_dehoog_->shift_of(i) : base_talbot_->crossing(t_[i]);
    };
    // A singularity off the real axis shows as a part of f left of t = 0 (see
    // DehoogInversion::left_side_seen), seen by both evaluations: where the
    // abscissa is far below F's, e^{-at} f grows fast, and its aliased
    // copies can look like one on one contour whose values are right (or
    // flagged for their disagreement), while they differ between contours,
    // and the part left of 0 is one function of τ. The nested check has the
    // first's groups and so its τ: there the two must agree.
    // Seen from a de Hoog contour at γ, a singularity lies right of γ, and so
    // right of every contour left of γ as well: those t are flagged too (the
    // largest t, whose contours lie furthest left, see it at -τ only through
    // a slowly converging series).
    double beyond = -std::numeric_limits<double>::infinity();
    if (check_) {
        for (std::size_t i = 0; i < n; ++i) {
            if (left_side_confirmed(i))
                beyond = std::max(beyond, base_dehoog_ ? base_dehoog_->shift_of(i) : check_->shift_of(i));
        }
    }
    std::vector<char> singular(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const double at = contour(i);
        singular[i] = (!std::isnan(out_.singularity) && out_.singularity > at) || at <= beyond ? 1 : 0;
    }
    // The scale of the measure, from verified values only: 1e-3 of the
    // largest |f| whose two evaluations agree relative to |f| itself.
    double top = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (failed(base.status[i]) || failed(other.status[i]) || singular[i] ||
            base.status[i] == InvertStatus::singularity)
            continue;
        const double f = base.f[i], gap = std::abs(f - other.f[i]);
        if (base.error[i] <= tol * std::abs(f) && gap <= kAgree * tol * std::abs(f)) top = std::max(top, std::abs(f));
    }
    const double floor = detail::kFloor * top;
    for (std::size_t i = 0; i < n; ++i) {
        if (failed(base.status[i]) || base.status[i] == InvertStatus::singularity) continue;
        if (singular[i]) {
            out_.status[i] = InvertStatus::singularity;
            continue;
        }
        const double f = base.f[i];
        const double gap = std::abs(f - other.f[i]);
        if (failed(other.status[i]) || other.status[i] == InvertStatus::singularity || !std::isfinite(gap)) {
            out_.status[i] = InvertStatus::unreliable;  // no second value to confirm it
            continue;
        }
        const double scale = std::max(std::abs(f), floor);
        const bool own = base.error[i] <= tol * scale;
        out_.error[i] = base.error[i] + gap;
        // The second value's own uncertainty widens the agreement, by at most
        // as much again: a first value fooled by more than 2·kAgree·tol is caught.
        const double allowed = kAgree * tol * scale + std::min(other.error[i], kAgree * tol * scale);
        // An estimate a little above tol (its roundoff model is an upper bound,
        // a few times the error deep in a decayed tail) is accepted when the
        // second value agrees within tol itself.
        const bool confirmed = base.error[i] <= kAgree * tol * scale && gap <= tol * scale;
        if ((own && gap <= allowed) || confirmed)
            out_.status[i] = InvertStatus::converged;
        else
            out_.status[i] = own ? InvertStatus::unreliable : InvertStatus::not_converged;
    }
}

InvertOutcome invert(const ComplexFunction& F, const std::vector<double>& t, const InvertOptions& options) {
    Inversion inv(t, options);
    return detail::drive(inv, F);
}

}  // namespace quorvane
