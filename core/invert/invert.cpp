// de Hoog and Talbot inversion (see invert.hpp for what each inverts).
#include "core/invert/invert.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/invert/detail/continued_fraction.hpp"

namespace quorvane {

namespace {

using Complex = std::complex<double>;
constexpr double kPi = 3.141592653589793;

// γ is chosen so that the aliased copies of f, damped by e^{-2γT} = kAlias,
// stay below the roundoff that the factor e^{γt} ≤ kAlias^{-1/4} amplifies: a
// larger kAlias loses growing f (t, log t) to aliasing, a smaller one loses
// decayed f to roundoff. 1e-13 balances the two over the standard pairs.
constexpr double kAlias = 1e-13;

// The adaptive schedule of orders M. Values of F are reused from one order to
// the next (the abscissae depend on T and γ only), so each step costs only the
// new values of F (the table is rebuilt: its columns are independent divisions,
// which pipeline, where extending it along anti-diagonals is one long chain).
// Starting at 16 settles smooth F (poles and branch points on the real axis)
// in one round of 33 values; the t that need more pay 8 values per step, and
// in total fewer calls are made than from a start at 20 (38 against 43 per t
// over the standard pairs, at the same accuracy).
constexpr std::array<int, 10> kSchedule = {16, 20, 24, 28, 32, 40, 48, 64, 80, 96};
constexpr int kMaxOrder = 256;

// A table shared by many t starts higher, at M = 24: its values of F are
// spread over those t, while every round re-evaluates the fraction at each t
// not yet settled, so one round at 24 costs less than two from 16. With one
// to three t, the values dominate and the table starts at 16 like any other.
constexpr std::size_t kCrowdedTable = 4;
constexpr std::size_t kCrowdedLevel = 2;
static_assert(kSchedule[kCrowdedLevel] == 24);

// The estimate compares the last two convergents, which underestimates the
// error of the last one by up to a factor of a few; raising M stops only when
// the estimate is this much below the tolerance.
constexpr double kSafety = 0.1;

// Below this fraction of the largest |f| of the call, accuracy is judged in
// absolute terms: relative accuracy deep in a decayed tail is out of reach of
// any double-precision inversion (the terms summed are ~e^{γt} times larger).
constexpr double kFloor = 1e-3;

// Ulps of f, times e^{γt}, that the quotient-difference table adds to the
// roundoff of the de Hoog value. The table amplifies the rounding of F's
// values: rebuilt in extended precision from the same doubles, the value moves
// by 6x on 1/(s+1) and by 40x on an undamped sine. 64 keeps the estimate at
// or above the measured error over the standard pairs wherever the value has
// converged, and at 2.5e-11 of |f| it decides no status at the default
// tolerance (1e-10) by itself.
constexpr double kTableRoundoff = 64.0;

void check_times(const char* who, const std::vector<double>& t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (!(std::isfinite(t[i]) && t[i] > 0.0)) {
            throw std::invalid_argument(std::string(who) + ": t[" + std::to_string(i) + "] = " + std::to_string(t[i]) +
                                        " must be finite and > 0");
        }
    }
}

void check_tol(const char* who, double tol) {
    if (!(tol > 0.0 && tol < 1.0)) throw std::invalid_argument(std::string(who) + ": tol must be in (0, 1)");
}

void check_order(const char* who, int order) {
    if (order < 1 || order > kMaxOrder) {
        throw std::invalid_argument(std::string(who) + ": order must be in [1, " + std::to_string(kMaxOrder) + "]");
    }
}

InvertOutcome blank_outcome(std::size_t n) {
    InvertOutcome out;
    out.f.assign(n, std::numeric_limits<double>::quiet_NaN());
    out.error.assign(n, std::numeric_limits<double>::infinity());
    out.status.assign(n, InvertStatus::not_converged);
    out.order.assign(n, 0);
    out.imaginary_part.assign(n, 0.0);
    return out;
}

bool all_finite(const Complex* first, const Complex* last) {
    return std::all_of(first, last,
                       [](const Complex& x) { return std::isfinite(x.real()) && std::isfinite(x.imag()); });
}

double imaginary_ratio(Complex on_real_axis) {
    const double m = std::abs(on_real_axis);
    return m > 0.0 ? std::abs(on_real_axis.imag()) / m : 0.0;
}

// 1e-3 of the largest finite |f| found so far: the scale below which the
// tolerance is absolute.
double floor_of(const std::vector<double>& f) {
    double top = 0.0;
    for (const double v : f)
        if (std::isfinite(v)) top = std::max(top, std::abs(v));
    return kFloor * top;
}

// Final statuses against the caller's tolerance, once the floor is known.
void settle(InvertOutcome& out, double tol) {
    const double floor = floor_of(out.f);
    for (std::size_t i = 0; i < out.f.size(); ++i) {
        if (out.status[i] == InvertStatus::nonfinite || out.status[i] == InvertStatus::breakdown) continue;
        const double scale = std::max(std::abs(out.f[i]), floor);
        out.status[i] = out.error[i] <= tol * scale ? InvertStatus::converged : InvertStatus::not_converged;
    }
}

template <class Inversion>
InvertOutcome drive(Inversion& inv, const ComplexFunction& F) {
    std::vector<Complex> values;
    // Every round either finishes a table or raises its order along a finite
    // schedule, so this loop ends whatever F returns.
    while (!inv.done()) {
        const std::vector<Complex>& s = inv.pending();
        values.clear();
        values.reserve(s.size());
        for (const Complex& x : s) values.push_back(F(x));
        inv.supply(values);
    }
    return inv.outcome();
}

}  // namespace

// ---------------------------------------------------------------------------
// de Hoog

DehoogInversion::DehoogInversion(const std::vector<double>& t, const DehoogOptions& options)
    : t_(t), options_(options), settled_(t.size(), 0), out_(blank_outcome(t.size())) {
    static const char* who = "invert_dehoog";
    check_times(who, t_);
    check_tol(who, options_.tol);
    if (!options_.adaptive) check_order(who, options_.order);
    if (!(std::isfinite(options_.share_ratio) && options_.share_ratio >= 1.0)) {
        throw std::invalid_argument("invert_dehoog: share_ratio must be finite and >= 1");
    }
    if (!(std::isfinite(options_.period_factor) && options_.period_factor >= 2.0)) {
        throw std::invalid_argument("invert_dehoog: period_factor must be finite and >= 2");
    }
    if (options_.share_ratio > 1.0) {
        // Groups from the largest t down: each takes every t within the ratio
        // below its largest. The order is total (t finite, ties by index).
        std::vector<std::size_t> idx(t_.size());
        std::iota(idx.begin(), idx.end(), std::size_t{0});
        std::sort(idx.begin(), idx.end(),
                  [this](std::size_t a, std::size_t b) { return t_[a] > t_[b] || (t_[a] == t_[b] && a < b); });
        std::size_t pos = 0;
        while (pos < idx.size()) {
            const double top = t_[idx[pos]];
            const double bottom = top / options_.share_ratio;
            std::vector<std::size_t> members;
            while (pos < idx.size() && t_[idx[pos]] >= bottom) members.push_back(idx[pos++]);
            std::sort(members.begin(), members.end());
            add_table(top, std::move(members));
        }
    } else {
        for (std::size_t i = 0; i < t_.size(); ++i) add_table(t_[i], {i});
    }
    plan();
}

void DehoogInversion::add_table(double top, std::vector<std::size_t> points) {
    DehoogTable table;
    table.period = options_.period_factor * top;
    table.shift = -std::log(kAlias) / (2.0 * table.period);
    table.points = std::move(points);
    if (options_.adaptive && table.points.size() >= kCrowdedTable) table.level = kCrowdedLevel;
    tables_.push_back(std::move(table));
}

void DehoogInversion::plan() {
    pending_.clear();
    active_.clear();
    std::size_t total = 0;
    for (const DehoogTable& table : tables_) {
        if (table.finished) continue;
        const int order = options_.adaptive ? kSchedule[table.level] : options_.order;
        total += 2 * static_cast<std::size_t>(order) + 1 - table.a.size();
    }
    pending_.reserve(total);
    for (std::size_t j = 0; j < tables_.size(); ++j) {
        DehoogTable& table = tables_[j];
        if (table.finished) continue;
        table.order = options_.adaptive ? kSchedule[table.level] : options_.order;
        const std::size_t need = 2 * static_cast<std::size_t>(table.order) + 1;
        for (std::size_t k = table.a.size(); k < need; ++k) {
            pending_.emplace_back(table.shift, kPi * static_cast<double>(k) / table.period);
        }
        active_.push_back(j);
    }
}

void DehoogInversion::supply(const std::vector<Complex>& values) {
    if (values.size() != pending_.size()) {
        throw std::invalid_argument("invert_dehoog: " + std::to_string(values.size()) + " values supplied for " +
                                    std::to_string(pending_.size()) + " abscissae");
    }
    out_.calls += values.size();
    std::size_t next = 0;
    for (const std::size_t j : active_) {
        DehoogTable& table = tables_[j];
        const std::size_t need = 2 * static_cast<std::size_t>(table.order) + 1;
        table.a.reserve(need);
        while (table.a.size() < need) table.a.push_back(values[next++]);
    }
    // A table whose values include NaN or infinity: alone, its t gets NaN; a
    // shared one is split so that only the t whose own abscissae fail do.
    std::vector<std::size_t> split;
    for (const std::size_t j : active_) {
        DehoogTable& table = tables_[j];
        if (!all_finite(table.a.data(), table.a.data() + table.a.size())) {
            table.finished = true;
            if (table.points.size() > 1) {
                split.push_back(j);
            } else {
                for (const std::size_t i : table.points) {
                    out_.f[i] = std::numeric_limits<double>::quiet_NaN();
                    out_.error[i] = std::numeric_limits<double>::quiet_NaN();
                    out_.status[i] = InvertStatus::nonfinite;
                    out_.order[i] = table.order;
                }
            }
            continue;
        }
        evaluate(table);
    }
    for (const std::size_t j : split) {
        const std::vector<std::size_t> points = tables_[j].points;  // copy: add_table may reallocate
        for (const std::size_t i : points) add_table(t_[i], {i});
    }

    // Raise the order of every table with a t whose estimate is not yet well
    // below the tolerance, until the schedule ends.
    const double floor = floor_of(out_.f);
    for (const std::size_t j : active_) {
        DehoogTable& table = tables_[j];
        if (table.finished) continue;
        if (!options_.adaptive || table.level + 1 >= kSchedule.size()) {
            table.finished = true;
            continue;
        }
        // Once the difference of the approximants is below the roundoff of
        // the values at every t of the table, more terms cannot help.
        bool met = true;
        for (const std::size_t i : table.points) {
            const double scale = std::max(std::abs(out_.f[i]), floor);
            if (out_.error[i] <= kSafety * options_.tol * scale) {
                settled_[i] = 1;  // kept as it is while the table grows for its neighbours
                continue;
            }
            if (!table.saturated) met = false;
        }
        if (met) {
            table.finished = true;
        } else {
            ++table.level;
        }
    }
    plan();
    if (done()) settle(out_, options_.tol);
}

void DehoogInversion::evaluate(DehoogTable& table) {
    const std::size_t n = 2 * static_cast<std::size_t>(table.order);
    const double ratio = imaginary_ratio(table.a[0]);
    for (const std::size_t i : table.points) out_.imaginary_part[i] = ratio;

    if (std::all_of(table.a.begin(), table.a.end(), [](const Complex& x) { return x == Complex(0.0, 0.0); })) {
        // F ≡ 0 on the contour: f ≡ 0, exactly.
        for (const std::size_t i : table.points) {
            out_.f[i] = 0.0;
            out_.error[i] = 0.0;
            out_.order[i] = table.order;
        }
        table.finished = true;
        return;
    }

    std::vector<Complex>& a = scratch_a_;
    a.assign(table.a.begin(), table.a.begin() + static_cast<std::ptrdiff_t>(n + 1));
    a[0] *= 0.5;  // the k = 0 term of the real Fourier series counts half
    std::vector<Complex>& d = scratch_d_;
    detail::qd_coefficients(a, d, scratch_qd_);
    // The fraction exists up to the first coefficient that is zero or not
    // finite (a zero divisor in the table); past it nothing is defined.
    std::size_t last = n;
    for (std::size_t k = 1; k <= n; ++k) {
        if (d[k] == Complex(0.0, 0.0) || !std::isfinite(d[k].real()) || !std::isfinite(d[k].imag())) {
            last = k - 1;
            break;
        }
    }
    if (last < 2) {
        for (const std::size_t i : table.points) {
            out_.f[i] = std::numeric_limits<double>::quiet_NaN();
            out_.error[i] = std::numeric_limits<double>::quiet_NaN();
            out_.status[i] = InvertStatus::breakdown;
            out_.order[i] = table.order;
        }
        table.finished = true;
        return;
    }
    // The roundoff of F's values, carried into f with the factor e^{γt}/T: a
    // floor of the estimate that no order can lower. Independent errors of
    // eps·|a_k| add in quadrature.
    double sum_squares = 0.0;
    for (const Complex& x : a) sum_squares += std::norm(x);
    const double magnitude = std::sqrt(sum_squares);
    const double eps = std::numeric_limits<double>::epsilon();
    // A fraction cut short by a zero coefficient is evaluated as it is; more
    // values cannot repair the table.
    const bool full = last == n;
    if (!full) table.finished = true;
    table.saturated = true;
    // The points still open, evaluated two at a time where a table is shared.
    std::vector<std::size_t>& open = scratch_points_;
    open.clear();
    for (const std::size_t i : table.points)
        if (!settled_[i]) open.push_back(i);
    std::vector<detail::Approximants>& fractions = scratch_fractions_;
    fractions.resize(open.size());
    const auto z_at = [&](std::size_t i) { return std::polar(1.0, kPi * t_[i] / table.period); };
    std::size_t k = 0;
    for (; k + 2 <= open.size(); k += 2) {
        const std::array<detail::Approximants, 2> two =
            detail::approximants(d, last, z_at(open[k]), z_at(open[k + 1]), full);
        fractions[k] = two[0];
        fractions[k + 1] = two[1];
    }
    if (k < open.size()) fractions[k] = detail::approximants(d, last, z_at(open[k]), full);
    for (std::size_t j = 0; j < open.size(); ++j) {
        const std::size_t i = open[j];
        const double t = t_[i];
        const double growth = std::exp(table.shift * t);  // e^{γt}
        const double scale = growth / table.period;
        const detail::Approximants& c = fractions[j];
        const double value = scale * c.last.real();
        // Against the approximant eight terms back: adjacent approximants can
        // agree while both sit on a plateau short of the limit (a resonance
        // of F near the end of the table), and where they do not, their
        // difference is the smaller one.
        const double truncation = std::abs(value - scale * c.far.real());
        // Two models of one roundoff, that of F's values: carried through the
        // sum (scale·magnitude), and through the table, which amplifies it in
        // proportion to e^{γt}, the factor by which the sum is smaller than its
        // terms (see kTableRoundoff). The larger one holds.
        const double roundoff = eps * std::max(scale * magnitude, kTableRoundoff * growth * std::abs(value));
        if (!(truncation <= roundoff)) table.saturated = false;
        const double estimate = truncation + roundoff;
        if (!std::isfinite(value) || !std::isfinite(estimate)) {
            if (!std::isfinite(out_.f[i])) {
                out_.status[i] = InvertStatus::breakdown;
                out_.error[i] = std::numeric_limits<double>::quiet_NaN();
                out_.order[i] = table.order;
            }
            continue;
        }
        // Keep the value with the smallest estimate: past the best order,
        // roundoff in the table grows faster than the truncation error falls.
        if (!(estimate >= out_.error[i])) {
            out_.f[i] = value;
            out_.error[i] = estimate;
            out_.order[i] = table.order;
            out_.status[i] = InvertStatus::not_converged;  // settled at the end
        }
    }
}

// ---------------------------------------------------------------------------
// Talbot

namespace {

// Talbot's contour in the shape optimised for double precision by Trefethen,
// Weideman and Schmelzer: s(θ) = (N/t)·(0.5017 θ cot(0.6407 θ) − 0.6122 +
// 0.2645 iθ), θ ∈ (−π, π), with the midpoint rule on N = 2M nodes (M per half:
// F is real on the real axis, so the lower half mirrors the upper). The
// discretisation error falls like 3.89^−N, while the largest |e^{st}| on the
// contour, which multiplies the roundoff of F, grows like e^{0.171 N}; the two
// meet near N = 28, which is why 14 evaluations per t reach about 1e-14 of
// max|f| where the classical fixed-Talbot contour needs more and gets less
// (its e^{st} peaks at e^{0.4 N}).
constexpr double kShapeA = 0.5017, kShapeB = 0.6407, kShapeC = 0.6122, kShapeD = 0.2645;
constexpr double kTalbotRate = 1.358;  // ln 3.89: the discretisation error's decay per node

// sin(x)cos(x) − x, which the slope of θ·cot(bθ) needs: for small x the two
// terms cancel to −2x³/3, and the direct difference would lose most digits
// exactly at the node of largest weight (θ → 0, where e^{st} peaks).
double sin_cos_minus(double x) {
    if (x >= 0.5) return 0.5 * std::sin(2.0 * x) - x;
    // ½ sin 2x − x = ½ Σ_{k≥1} (−1)^k (2x)^{2k+1}/(2k+1)!; 12 terms reach
    // roundoff for x < 0.5.
    const double y = 2.0 * x;
    double term = y, sum = 0.0;
    for (int k = 1; k <= 12; ++k) {
        term *= -y * y / ((2.0 * k) * (2.0 * k + 1.0));
        sum += term;
    }
    return 0.5 * sum;
}

}  // namespace

TalbotInversion::TalbotInversion(const std::vector<double>& t, const TalbotOptions& options)
    : t_(t), options_(options), out_(blank_outcome(t.size())) {
    static const char* who = "invert_talbot";
    check_times(who, t_);
    check_tol(who, options_.tol);
    check_order(who, options_.order);
    const int m = options_.order;
    const double nodes = 2.0 * m;
    // t·s and its weight e^{ts}·t·ds/dθ are the same for every t: s = shape/t.
    std::vector<Complex> shape_of_node;
    for (int k = 0; k < m; ++k) {
        const double theta = kPi * (k + 0.5) / m;
        const double bt = kShapeB * theta;
        const double cot = 1.0 / std::tan(bt);
        const double sine = std::sin(bt);
        // d/dθ θ·cot(bθ) = cot(bθ) − bθ/sin²(bθ) = (sin cos − bθ)/sin², without the cancellation.
        const Complex shape(nodes * (kShapeA * theta * cot - kShapeC), nodes * kShapeD * theta);
        const Complex slope(nodes * kShapeA * sin_cos_minus(bt) / (sine * sine), nodes * kShapeD);
        shape_of_node.push_back(shape);
        weight_.push_back(std::exp(shape) * slope);
    }
    pending_.reserve(t_.size() * static_cast<std::size_t>(m) + 1);
    for (const double ti : t_) {
        for (const Complex& sh : shape_of_node) pending_.push_back(sh / ti);
    }
    // No node lies on the real axis, where F must be real for f to be: one
    // more value, where the contour of the first t crosses it, tells.
    if (!t_.empty()) pending_.emplace_back(nodes * (kShapeA / kShapeB - kShapeC) / t_.front(), 0.0);
    if (t_.empty()) settle(out_, options_.tol);
}

void TalbotInversion::supply(const std::vector<Complex>& values) {
    if (values.size() != pending_.size()) {
        throw std::invalid_argument("invert_talbot: " + std::to_string(values.size()) + " values supplied for " +
                                    std::to_string(pending_.size()) + " abscissae");
    }
    out_.calls += values.size();
    const int m = options_.order;
    const double eps = std::numeric_limits<double>::epsilon();
    // The error model, calibrated on the standard pairs over t ∈ [0.1, 20]
    // and 12 to 24 evaluations: the discretisation error relative to |f| is
    // 3.89^−N times a constant that multiple poles raise (3e4 covers a triple
    // pole from 13 evaluations on), and roundoff is at most about 8 ulps of
    // the sum of the terms' moduli.
    const double discretisation = 3e4 * std::exp(-kTalbotRate * 2.0 * m);
    const double real_axis = imaginary_ratio(values.back());
    for (std::size_t i = 0; i < t_.size(); ++i) {
        const double t = t_[i];
        const Complex* v = values.data() + i * static_cast<std::size_t>(m);
        out_.order[i] = m;
        out_.imaginary_part[i] = real_axis;
        if (!all_finite(v, v + m)) {
            out_.f[i] = std::numeric_limits<double>::quiet_NaN();
            out_.error[i] = std::numeric_limits<double>::quiet_NaN();
            out_.status[i] = InvertStatus::nonfinite;
            continue;
        }
        // f = (1/2πi)∫ e^{st} F(s) ds ≈ (h/2πi) Σ over all N nodes; the mirrored
        // pairs add to 2i·Im, and h/π = 1/m.
        double sum = 0.0;
        double magnitude = 0.0;
        for (int k = 0; k < m; ++k) {
            const Complex term = weight_[static_cast<std::size_t>(k)] * v[k];
            sum += term.imag();
            magnitude += std::abs(term.real()) + std::abs(term.imag());
        }
        const double scale = 1.0 / (m * t);
        const double value = scale * sum;
        const double estimate = 8.0 * eps * scale * magnitude + std::abs(value) * discretisation;
        out_.f[i] = value;
        out_.error[i] = estimate;
        if (!std::isfinite(value) || !std::isfinite(estimate)) {
            out_.f[i] = std::numeric_limits<double>::quiet_NaN();
            out_.error[i] = std::numeric_limits<double>::quiet_NaN();
            out_.status[i] = InvertStatus::nonfinite;
        }
    }
    pending_.clear();
    settle(out_, options_.tol);
}

// ---------------------------------------------------------------------------

InvertOutcome invert_dehoog(const ComplexFunction& F, const std::vector<double>& t, const DehoogOptions& options) {
    DehoogInversion inv(t, options);
    return drive(inv, F);
}

InvertOutcome invert_talbot(const ComplexFunction& F, const std::vector<double>& t, const TalbotOptions& options) {
    TalbotInversion inv(t, options);
    return drive(inv, F);
}

}  // namespace quorvane
