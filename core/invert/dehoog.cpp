// de Hoog inversion (see dehoog.hpp).
#include "core/invert/dehoog.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/invert/detail/common.hpp"
#include "core/invert/detail/continued_fraction.hpp"

namespace quorvane {

namespace {

using Complex = std::complex<double>;
constexpr double kPi = 3.141592653589793;
constexpr int kMaxOrder = 256;

// The adaptive schedule of orders M of the continued fraction. Values of F
// are reused from one order to the next (the abscissae depend on T and γ
// only), so each step costs only the new values of F. Starting at 16 settles
// smooth F (poles and branch points on the real axis) in one round of 33
// values; the t that need more pay 8 values per step.
constexpr std::array<int, 10> kSchedule = {16, 20, 24, 28, 32, 40, 48, 64, 80, 96};

// A table shared by many t starts higher, at M = 24: its values of F are
// spread over those t, while every round re-evaluates the fraction at each t
// not yet settled, so one round at 24 costs less than two from 16. So does a
// crowded table that confirms a reference (the second evaluation of the
// dehoog and Talbot methods): from 16 it took about twice the evaluations,
// most of them at t that agreed only a step or two later, for 1 % to 4 %
// fewer values of F.
constexpr std::size_t kCrowdedTable = 4;
constexpr std::size_t kCrowdedLevel = 2;
static_assert(kSchedule[kCrowdedLevel] == 24);

// The most values of F one table may ask for: the direct head of the series
// (below) reaches ωt ≈ 750 within it.
constexpr std::size_t kMaxValues = 2049;

// The estimate compares two convergents, which underestimates the error of
// the last one by up to a factor of a few; raising M stops only when the
// estimate is this much below the tolerance.
constexpr double kSafety = 0.1;

// Ulps of f, times e^{γt}, that the quotient-difference table adds to the
// roundoff of the de Hoog value: rebuilt in extended precision from the same
// doubles, the value moves by 6x on 1/(s+1) and by 40x on an undamped sine.
constexpr double kTableRoundoff = 64.0;

// An oscillation e^{iωt} of f puts a resonance into the coefficients a_k =
// F(γ + iπk/T): a peak of height ~1/(γ - Re pole) near k = ωT/π. A continued
// fraction built across that peak loses digits in proportion to its height
// (sin t at t = 30: 3e-7 at any order, with adjacent convergents agreeing to
// 1e-11), while the terms beyond it are smooth. So the terms up to twice the
// last peak are summed directly and the fraction accelerates only the tail:
// measured on sin, cos, J0 and sin 5t to ωt = 500, 1e-13 to 2e-12 with a tail
// of M = 16. A peak counts when it is a local maximum of |a_k| at least a
// tenth of the height of every earlier coefficient, and above roundoff. (A
// quarter let a weakly damped oscillation under two smooth terms through,
// its peak a fifth of |a_0|: "converged" and 96 % off at ωt = 85, in a
// seeded trial of random transforms. The bumps of a delayed box fall off
// like 1/k, so only its first few count: 7 to 12 % more calls for it.)
constexpr double kPeakShare = 0.1;
// A turn of the coefficients across a peak counts when its sine exceeds this:
// far above rounding, far below the turn across any resonance (a quarter
// turn and more between the neighbours of its peak).
constexpr double kTurnSignificance = 1e-8;
constexpr double kPeakSignificance = 1e-8;

// The value at -τ counts as a part of f left of 0 (see left_side_seen) when
// it exceeds tol on the scale of the value at τ, this many times its own
// estimate (a fraction not yet converged there says nothing), and the bound
// of the aliased copies there, which allows e^{-at} f to grow kAliasMargin
// times past the t asked for (t^5 over the factor 4 to 2T - τ).
constexpr double kLeftSignificance = 4.0;
constexpr double kAliasMargin = 1e3;
// τ, as a share of the smallest t of the table. For an abscissa a below 0 the
// copies at -τ grow as e^{-aτ} and the part left of 0 more slowly (its poles
// lie right of a), so a τ nearer 0 tells them apart further; nearer still,
// the series converges slowly by its jump at 0. In a seeded trial of complex
// poles right of the abscissa (0.1 to 10^4 right), a share of 1, 1/2 and 1/4
// left a wrong "converged" value in 36, 30 and 26 of 359 auto inversions
// (51, 45 and 35 of 353 dehoog ones), flagging no right value at any; most
// of those left have the abscissa more than 1 000 below the poles.
constexpr double kLeftReach = 0.25;

// The last resonance peak of |a_0..a_{n-1}|: its index (0 for none), or n when
// the moduli still rise at the end (a peak beyond the values at hand). Squared
// moduli (no square root per value; this runs at every evaluation of a
// table), of the values at a power of two near one so that the squares stay
// in range.
std::size_t last_peak(const std::vector<Complex>& a, std::size_t n, std::vector<double>& m) {
    if (n < 3) return 0;
    const int e = detail::binary_exponent(a.data(), a.data() + n);
    m.resize(n);
    const detail::PowerOfTwo down(-e);
    double top = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        m[k] = std::norm(down(a[k]));
        top = std::max(top, m[k]);
    }
    const double share = kPeakShare * kPeakShare, significance = kPeakSignificance * kPeakSignificance;
    // A resonance beyond the values at hand shows as moduli rising into the
    // end: the last one the largest of the last quarter (a decaying envelope,
    // such as a delayed box's, never ends on its maximum). It need not be
    // tall yet: a weakly damped component of high frequency is a small bump
    // on a large smooth part until its peak, and a fraction built short of
    // the peak converges, with agreeing convergents, to f without it.
    const std::size_t half = n - n / 4;
    const double last = m[n - 1];
    if (last > m[n - 2] && last > significance * top &&
        std::all_of(m.begin() + static_cast<std::ptrdiff_t>(half), m.end() - 1,
                    [last](double x) { return x < last; })) {
        return n;
    }
    // Strictly rising: a constant modulus (F = 1, a delta at t = 0) has no peak.
    double before = m[0];  // max |a_j|² for j < k
    std::size_t peak = 0;
    for (std::size_t k = 1; k + 1 < n; ++k) {
        const bool rising = m[k] > m[k - 1];
        const bool tall = m[k] >= share * before && m[k] > significance * top;
        if (rising && tall && m[k] >= m[k + 1]) peak = k;
        before = std::max(before, m[k]);
    }
    return peak;
}

}  // namespace

DehoogInversion::DehoogInversion(const std::vector<double>& t, const DehoogOptions& options)
    : t_(t), options_(options), table_of_(t.size(), 0), settled_(t.size(), 0), out_(detail::blank_outcome(t.size())) {
    static const char* who = "invert_dehoog";
    detail::check_times(who, t_);
    detail::check_tol(who, options_.tol);
    detail::check_abscissa(who, options_.abscissa);
    if (!options_.adaptive) detail::check_order(who, options_.order, kMaxOrder);
    if (!(std::isfinite(options_.share_ratio) && options_.share_ratio >= 1.0)) {
        throw std::invalid_argument("invert_dehoog: share_ratio must be finite and >= 1");
    }
    if (!(std::isfinite(options_.period_factor) && options_.period_factor >= 2.0)) {
        throw std::invalid_argument("invert_dehoog: period_factor must be finite and >= 2");
    }
    if (options_.head_per_peak < 1 || options_.head_per_peak > 8) {
        throw std::invalid_argument("invert_dehoog: head_per_peak must be in [1, 8]");
    }
    if (options_.reference != nullptr && options_.reference->size() != t_.size()) {
        throw std::invalid_argument("invert_dehoog: reference must hold one value per t");
    }
    if (options_.start_order != nullptr && options_.start_order->size() != t_.size()) {
        throw std::invalid_argument("invert_dehoog: start_order must hold one order per t");
    }
    if (!(std::isfinite(options_.alias_exponent) && options_.alias_exponent > 0.0)) {
        throw std::invalid_argument("invert_dehoog: alias_exponent must be finite and > 0");
    }
    tables_.reserve(t_.size());  // at most one per t (more only when a table splits on non-finite values)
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
    if (options_.donor != nullptr) {
        const DehoogInversion& donor = *options_.donor;
        const double m = options_.period_factor / donor.options_.period_factor;
        if (donor.t_ != t_ || !donor.done() || !(m >= 2.0 && m <= 64.0 && m == std::floor(m))) {
            throw std::invalid_argument(
                "invert_dehoog: the donor must be a finished inversion of the same t with a "
                "period an integer 2 to 64 times shorter");
        }
        donor_ = &donor;
        multiple_ = static_cast<std::size_t>(m);
        donor_of_.assign(tables_.size(), kNoDonor);
        for (std::size_t j = 0; j < tables_.size() && j < donor.tables_.size(); ++j) {
            const DehoogTable &mine = tables_[j], &theirs = donor.tables_[j];
            if (mine.points == theirs.points && mine.shift == theirs.shift &&
                mine.period == theirs.period * static_cast<double>(multiple_))
                donor_of_[j] = j;
        }
    }
    plan();
}

void DehoogInversion::add_table(double top, std::vector<std::size_t> points) {
    DehoogTable table;
    table.period = options_.period_factor * top;
    table.shift = options_.abscissa + options_.alias_exponent / (2.0 * table.period);
    table.points = std::move(points);
    if (options_.adaptive && options_.start_order != nullptr) {
        int start = 0;
        for (const std::size_t i : table.points) start = std::max(start, (*options_.start_order)[i]);
        while (table.level + 1 < kSchedule.size() && kSchedule[table.level] < start) ++table.level;
        if (table.level + 1 < kSchedule.size()) ++table.level;
    } else if (options_.adaptive && table.points.size() >= kCrowdedTable) {
        table.level = kCrowdedLevel;
    }
    const int order = options_.adaptive ? kSchedule[table.level] : options_.order;
    table.want = 2 * static_cast<std::size_t>(order) + 1;
    for (const std::size_t i : table.points) table_of_[i] = tables_.size();
    tables_.push_back(std::move(table));
}

bool DehoogInversion::from_donor(std::size_t j, std::size_t k) const {
    if (donor_ == nullptr || j >= donor_of_.size() || donor_of_[j] == kNoDonor || k % multiple_ != 0) return false;
    return k / multiple_ < donor_->tables_[donor_of_[j]].a.size();
}

Complex DehoogInversion::donated(std::size_t j, std::size_t k) const {
    return donor_->tables_[donor_of_[j]].a[k / multiple_];
}

void DehoogInversion::fill(DehoogTable& table, std::size_t j, const Complex*& next) {
    if (donor_ == nullptr) {
        const std::size_t count = table.want > table.a.size() ? table.want - table.a.size() : 0;
        table.a.insert(table.a.end(), next, next + count);
        next += count;
        return;
    }
    table.a.reserve(table.want);
    while (table.a.size() < table.want) {
        const std::size_t k = table.a.size();
        table.a.push_back(from_donor(j, k) ? donated(j, k) : *next++);
    }
}

void DehoogInversion::plan() {
    for (;;) {
        pending_.clear();
        active_.clear();
        std::size_t wanted = 0;
        for (const DehoogTable& table : tables_)
            if (!table.finished && table.want > table.a.size()) wanted += table.want - table.a.size();
        pending_.reserve(wanted);
        std::vector<std::size_t> ready;  // tables whose next values are all the donor's
        for (std::size_t j = 0; j < tables_.size(); ++j) {
            const DehoogTable& table = tables_[j];
            if (table.finished) continue;
            std::size_t asked = 0;
            for (std::size_t k = table.a.size(); k < table.want; ++k) {
                if (donor_ != nullptr && from_donor(j, k)) continue;
                pending_.emplace_back(table.shift, kPi * static_cast<double>(k) / table.period);
                ++asked;
            }
            (asked > 0 ? active_ : ready).push_back(j);
        }
        if (ready.empty()) break;
        // Those go on at once (their values are at hand); then plan again.
        const Complex* none = nullptr;
        for (const std::size_t j : ready) fill(tables_[j], j, none);
        advance(ready);
    }
    if (done() && !closed_) {
        closed_ = true;
        detail::settle(out_, options_.tol);
        if (looks_left()) {
            const double floor = detail::floor_of(out_.f);
            double g_top = 0.0;  // the largest |e^{-at} f(t)|
            for (std::size_t i = 0; i < t_.size(); ++i) {
                const double g = std::abs(out_.f[i]) * std::exp(-options_.abscissa * t_[i]);
                if (std::isfinite(g)) g_top = std::max(g_top, g);
            }
            for (DehoogTable& table : tables_) {
                evaluate_left_side(table);
                table.left_seen = left_side_seen(table, floor, g_top);
            }
        }
        for (const DehoogTable& table : tables_) {
            if (!table.pole_right) continue;
            for (const std::size_t i : table.points)
                if (std::isfinite(out_.f[i])) out_.status[i] = InvertStatus::singularity;
        }
    }
}

void DehoogInversion::supply(const Complex* values, std::size_t count) {
    if (count != pending_.size()) {
        throw std::invalid_argument("invert_dehoog: " + std::to_string(count) + " values supplied for " +
                                    std::to_string(pending_.size()) + " abscissae");
    }
    out_.calls += count;
    const Complex* next = values;
    for (const std::size_t j : active_) fill(tables_[j], j, next);
    const std::vector<std::size_t> active = active_;
    advance(active);
    plan();
}

void DehoogInversion::advance(const std::vector<std::size_t>& active) {
    // A table whose values include NaN or infinity: alone, its t gets NaN; a
    // shared one is split so that only the t whose own abscissae fail do.
    std::vector<std::size_t> split;
    std::vector<char> evaluated;                // per table of evaluated_tables: evaluated, open
    std::vector<std::size_t> evaluated_tables;  // the active tables with finite values
    for (const std::size_t j : active) {
        DehoogTable& table = tables_[j];
        if (!detail::all_finite(table.a.data(), table.a.data() + table.a.size())) {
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
        evaluated_tables.push_back(j);
    }
    // Every table first readies its fraction; then the fractions of all of
    // them are evaluated together (a table per t has one point, and lanes
    // across tables keep the divider busy), and each table takes its values.
    evaluate_tables(evaluated_tables.data(), evaluated_tables.size());
    for (std::size_t n = 0; n < batch_readiness_.size(); ++n)
        evaluated.push_back(batch_readiness_[n] != Readiness::more && !tables_[evaluated_tables[n]].finished ? 1 : 0);
    // Then raise the order where needed, once every table of the round has
    // its values in out_: the floor of the measure (1e-3 of the largest |f|)
    // is known only then, and a table judged before the one holding the
    // peak of f would chase a tail value to an absolute accuracy nobody asked
    // for. Evaluate again while the values at hand suffice; the level rises
    // at every pass, so this ends.
    for (std::size_t n = 0; n < evaluated.size(); ++n) {
        if (!evaluated[n]) continue;
        const std::size_t j = evaluated_tables[n];
        while (raise(tables_[j]) && tables_[j].want <= tables_[j].a.size()) {
            if (!evaluate(j) || tables_[j].finished) break;
        }
    }
    for (const std::size_t j : split) {
        const std::vector<std::size_t> points = tables_[j].points;  // copy: add_table may reallocate
        for (const std::size_t i : points) add_table(t_[i], {i});
    }
}

// After an evaluation: raise the order of a table with a t whose estimate is
// not yet well below the tolerance (true), or finish it (false).
bool DehoogInversion::raise(DehoogTable& table) {
    if (!options_.adaptive || table.level + 1 >= kSchedule.size()) {
        table.finished = true;
        return false;
    }
    // Once the difference of the approximants is below the roundoff of the
    // values at every t of the table, more terms cannot help.
    const double floor = detail::floor_of(out_.f);
    bool met = true;
    for (const std::size_t i : table.points) {
        const double scale = std::max(std::abs(out_.f[i]), floor);
        const bool agrees = options_.reference != nullptr &&
                            std::abs(out_.f[i] - (*options_.reference)[i]) <= options_.tol * scale &&
                            out_.error[i] <= options_.reference_estimate * options_.tol * scale;
        if (agrees || out_.error[i] <= kSafety * options_.tol * scale) {
            settled_[i] = 1;  // kept as it is while the table grows for its neighbours
            continue;
        }
        if (!table.saturated) met = false;
    }
    if (met) {
        table.finished = true;
        return false;
    }
    ++table.level;
    const std::size_t want = table.head + 2 * static_cast<std::size_t>(kSchedule[table.level]) + 1;
    if (want > kMaxValues) {
        table.finished = true;
        return false;
    }
    table.want = std::max(want, table.want);
    return true;
}

// Evaluates the table's t if it holds enough values for the current order
// (true), else asks for more (false).
bool DehoogInversion::evaluate(std::size_t j) {
    evaluate_tables(&j, 1);
    return batch_readiness_[0] != Readiness::more;
}

// One evaluation of each of the count tables, in three passes over them:
// each readies its fraction (prepare), the coefficients and fractions of all
// the ready ones are computed together, and each takes its values
// (conclude). Their readiness, in order, is left in batch_readiness_.
void DehoogInversion::evaluate_tables(const std::size_t* tables, std::size_t count) {
    clear_batch();
    std::size_t values = 0;
    for (std::size_t k = 0; k < count; ++k) values += tables_[tables[k]].a.size();
    batch_a_.reserve(values);
    batch_tail_.reserve(values);
    batch_readiness_.clear();
    std::size_t ready = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (prepared_.size() <= ready) prepared_.emplace_back();
        batch_readiness_.push_back(prepare(tables[k], prepared_[ready]));
        if (batch_readiness_.back() == Readiness::ready) ++ready;
    }
    ready = coefficients(ready);
    evaluate_fractions(ready);
    for (std::size_t k = 0; k < ready; ++k) conclude(prepared_[k]);
}

void DehoogInversion::clear_batch() {
    batch_a_.clear();
    batch_tail_.clear();
    batch_d_.clear();
    batch_open_.clear();
}

// The first part of an evaluation: the order and head and the values the
// fraction is built on, into p (ready); or the t already decided without a
// fraction (done: F ≡ 0 on the contour); or a request for more values (more).
DehoogInversion::Readiness DehoogInversion::prepare(std::size_t j, Prepared& p) {
    DehoogTable& table = tables_[j];
    const std::size_t have = table.a.size();
    const int order = options_.adaptive ? kSchedule[table.level] : options_.order;
    std::size_t head = 0;
    if (options_.adaptive) {
        const std::size_t peak = last_peak(table.a, have, scratch_moduli_);
        if (peak == have) {
            // A resonance beyond the values at hand: look further first.
            if (2 * have - 1 <= kMaxValues) {
                table.want = 2 * have - 1;
                return Readiness::more;
            }
        } else {
            head = static_cast<std::size_t>(options_.head_per_peak) * peak;
            // Which side of the contour the pole behind the peak lies on: as
            // Im s rises past it, a_k turns clockwise for a pole left of the
            // line (Re(s - p) > 0) and counterclockwise for one right of it,
            // which the contour does not see (the integral then misses its
            // growing e^{pt}, in every evaluation alike).
            // The turn must stand out of rounding: a_k of constant modulus
            // (F = e^{-cs}, no pole at all) has "peaks" of rounding size, and
            // at T = c/2 its turn is e^{-2πi} up to one ulp, of either sign.
            if (peak > 0 && peak + 1 < have) {
                const Complex turn = detail::quotient(table.a[peak + 1], table.a[peak - 1]);
                if (turn.imag() > kTurnSignificance * std::abs(turn)) table.pole_right = true;
            }
        }
        if (head + 2 * static_cast<std::size_t>(order) + 1 > have) {
            const std::size_t want = head + 2 * static_cast<std::size_t>(order) + 1;
            if (want <= kMaxValues) {
                table.want = want;
                return Readiness::more;
            }
            head = have > 2 * static_cast<std::size_t>(order) + 1 ? have - 2 * static_cast<std::size_t>(order) - 1 : 0;
        }
    }
    // The fraction takes 2M + 1 values after the head (fewer only when the
    // values run out at the cap, and then an even count).
    std::size_t n = 2 * static_cast<std::size_t>(order);
    if (head + n + 1 > have) n = have > head + 1 ? ((have - 1 - head) & ~std::size_t{1}) : 0;
    if (head > table.head && table.order > 0) {
        // A resonance found since the last evaluation: the values before it
        // came from a fraction built short of it, whose estimate can be tiny
        // and wrong (e^{-0.09t} sin 2.8t at t = 20: 0 for 0.007, estimate
        // 3e-12), so they neither stand nor keep a t settled.
        for (const std::size_t i : table.points) {
            if (out_.status[i] != InvertStatus::not_converged) continue;  // decided otherwise (overflow)
            settled_[i] = 0;
            out_.error[i] = std::numeric_limits<double>::infinity();
        }
    }
    table.order = static_cast<int>(n / 2);
    table.head = head;
    const double ratio = detail::imaginary_ratio(table.a[0]);
    for (const std::size_t i : table.points) out_.imaginary_part[i] = ratio;

    const std::size_t used = std::min(have, head + n + 1);
    if (std::all_of(table.a.begin(), table.a.begin() + static_cast<std::ptrdiff_t>(used),
                    [](const Complex& x) { return x == Complex(0.0, 0.0); })) {
        // F ≡ 0 on the contour: f ≡ 0, exactly.
        for (const std::size_t i : table.points) {
            out_.f[i] = 0.0;
            out_.error[i] = 0.0;
            out_.order[i] = table.order;
        }
        table.finished = true;
        return Readiness::done;
    }

    // The values at a power of two that brings the largest near one: the
    // sums below then neither overflow nor lose digits to subnormals, and
    // the scaling is exact.
    const int exponent = detail::binary_exponent(table.a.data(), table.a.data() + used);
    p.a_at = batch_a_.size();
    p.used = used;
    batch_a_.resize(p.a_at + used);
    Complex* const a = batch_a_.data() + p.a_at;
    const detail::PowerOfTwo down(-exponent);
    for (std::size_t k = 0; k < used; ++k) a[k] = down(table.a[k]);
    a[0] *= 0.5;  // the k = 0 term of the real Fourier series counts half
    // The fraction over the tail a_head..a_{head+n}.
    p.table = j;
    p.n = n;
    p.exponent = exponent;
    p.tail_at = batch_tail_.size();
    batch_tail_.insert(batch_tail_.end(), a + head, a + used);
    return Readiness::ready;
}

// The coefficients of the fractions of the first count prepared tables
// (four tables of one length at a time where there are that many), and what
// follows from them: a table whose fraction breaks down leaves the batch
// with its t decided. The tables that remain, in order; their number.
std::size_t DehoogInversion::coefficients(std::size_t count) {
    std::size_t total = 0;
    for (std::size_t k = 0; k < count; ++k) {
        prepared_[k].d_at = total;
        total += prepared_[k].n + 1;
    }
    batch_d_.resize(total);
    for (std::size_t k = 0; k < count;) {
        const std::size_t n = prepared_[k].n;
        std::size_t end = k;
        while (end < count && prepared_[end].n == n) ++end;
        if (n >= 2) {
            const auto tail = [this](std::size_t q) { return batch_tail_.data() + prepared_[q].tail_at; };
            const auto coef = [this](std::size_t q) { return batch_d_.data() + prepared_[q].d_at; };
            for (; k + 4 <= end; k += 4) {
                detail::qd_coefficients({tail(k), tail(k + 1), tail(k + 2), tail(k + 3)}, n + 1,
                                        {coef(k), coef(k + 1), coef(k + 2), coef(k + 3)}, scratch_qd_);
            }
            for (; k < end; ++k) detail::qd_coefficients(tail(k), n + 1, coef(k), scratch_qd_);
        }
        k = end;
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (complete(prepared_[k])) prepared_[kept++] = prepared_[k];
    }
    return kept;
}

// The rest of the first part, once the coefficients are known: the length
// of the fraction, the roundoff of the values and the points still open
// (true); or the t decided by a breakdown of the table (false).
bool DehoogInversion::complete(Prepared& p) {
    DehoogTable& table = tables_[p.table];
    const std::size_t n = p.n;
    const Complex* const d = batch_d_.data() + p.d_at;
    const Complex* const a = batch_a_.data() + p.a_at;
    std::size_t last = n >= 2 ? n : 0;
    // The fraction exists up to the first coefficient that is zero or not
    // finite (a zero divisor in the table); past it nothing is defined.
    for (std::size_t k = 1; k <= last; ++k) {
        if (d[k] == Complex(0.0, 0.0) || !std::isfinite(d[k].real()) || !std::isfinite(d[k].imag())) {
            last = k - 1;
            break;
        }
    }
    if (n < 2 || last < 2) {
        for (const std::size_t i : table.points) {
            out_.f[i] = std::numeric_limits<double>::quiet_NaN();
            out_.error[i] = std::numeric_limits<double>::quiet_NaN();
            out_.status[i] = InvertStatus::breakdown;
            out_.order[i] = table.order;
        }
        table.finished = true;
        return false;
    }
    // The roundoff of F's values, carried into f with the factor e^{γt}/T: a
    // floor of the estimate that no order can lower. Independent errors of
    // eps·|a_k| add in quadrature.
    double sum_squares = 0.0;
    for (std::size_t k = 0; k < p.used; ++k) sum_squares += std::norm(a[k]);
    // A fraction cut short by a zero coefficient is evaluated as it is; more
    // values cannot repair the table.
    const bool full = last == n;
    if (!full) table.finished = true;
    table.saturated = true;
    // The points still open: their fractions are evaluated next.
    p.last = last;
    p.full = full;
    p.magnitude = std::sqrt(sum_squares);
    p.open_at = batch_open_.size();
    for (const std::size_t i : table.points)
        if (!settled_[i]) batch_open_.push_back(i);
    p.open = batch_open_.size() - p.open_at;
    return true;
}

// The fractions of the first count prepared tables, at their open points, in
// lanes: as many points as share a length at a time.
void DehoogInversion::evaluate_fractions(std::size_t count) {
    std::vector<detail::FractionLane>& lanes = scratch_lanes_;
    batch_fractions_.resize(batch_open_.size());
    std::size_t k = 0;
    while (k < count) {
        // A run of tables with one length of fraction and one way of ending it.
        const std::size_t last = prepared_[k].last, first_open = prepared_[k].open_at;
        const bool full = prepared_[k].full;
        lanes.clear();
        for (; k < count && prepared_[k].last == last && prepared_[k].full == full; ++k) {
            const Prepared& p = prepared_[k];
            const double period = tables_[p.table].period;
            for (std::size_t q = p.open_at; q < p.open_at + p.open; ++q)
                lanes.push_back({batch_d_.data() + p.d_at, std::polar(1.0, kPi * t_[batch_open_[q]] / period)});
        }
        detail::approximants(lanes.data(), lanes.size(), last, full, batch_fractions_.data() + first_open);
    }
}

double DehoogInversion::lowest_t(const DehoogTable& table) const {
    double lowest = std::numeric_limits<double>::infinity();
    for (const std::size_t i : table.points) lowest = std::min(lowest, t_[i]);
    return lowest;
}

double DehoogInversion::left_point(const DehoogTable& table) const {
    return -kLeftReach * lowest_t(table);
}

double DehoogInversion::left_side_time(std::size_t i) const {
    return left_point(tables_[table_of_[i]]);
}

// The series of a finished table at -kLeftReach × its smallest t, from its
// last fraction.
void DehoogInversion::evaluate_left_side(DehoogTable& table) const {
    const DehoogTable::LastFraction& kept = table.last_fraction;
    if (kept.d.size() < 3) return;
    const double t = left_point(table);
    const std::size_t n = kept.d.size() - 1;
    const detail::Approximants c =
        detail::approximants(kept.d.data(), n, std::polar(1.0, kPi * t / table.period), kept.full);
    const SeriesValue v = series_value(table, t, c, kept.head.data(), kept.head.size(), kept.magnitude);
    const double estimate = v.truncation + v.roundoff;
    const InUnits u = in_units(v.value, estimate, t, kept.exponent);
    if (std::isfinite(estimate) && !u.over && !u.over_estimate) {
        table.left = u.f;
        table.left_error = u.error;
    }
}

// Whether the contour of the table sees a part of f left of t = 0. The series
// sums f over its period with the aliased copies damped, so at t = -τ it
// gives 0 up to those copies (e^{-2γT} f(2T - τ), about 1e-13 of f) and its
// own error, for any F analytic right of the contour. A singularity p right
// of it makes the contour invert the transform's other side: the values at
// t > 0 miss its term c·e^{pt} (every evaluation alike, on any period) and
// the one at -τ is -c·e^{-pτ}. The real-axis probe cannot see such a p off
// the axis (complex poles right of an abscissa set below them); this can.
// For Re p ≤ 0 the term at -τ is at least the one missing at τ, so a value
// off by more than tol at τ is caught.
bool DehoogInversion::left_side_seen(const DehoogTable& table, double floor, double g_top) const {
    if (!(table.left_error < std::numeric_limits<double>::infinity())) return false;
    const double lowest = lowest_t(table), tau = -left_point(table);
    double f = 0.0;
    for (const std::size_t i : table.points)
        if (t_[i] == lowest) f = out_.f[i];
    const double scale = std::max(std::isfinite(f) ? std::abs(f) : 0.0, floor);
    // The aliased copies at -τ: e^{-2γT}·f(2T - τ) = e^{-alias}·e^{-aτ}·g(2T - τ)
    // with g(t) = e^{-at}·f(t), the f of F(s + a), which is of bounded growth
    // for F analytic right of a; g there (past the t asked for) is taken to
    // be within kAliasMargin of its largest value at the t asked for. (The
    // factor e^{-aτ} is large for an abscissa far left of 0: the copies are
    // damped relative to g, not to f.)
    const double alias = kAliasMargin * std::exp(-options_.alias_exponent - options_.abscissa * tau) * g_top;
    const double size = std::abs(table.left);
    return size > options_.tol * scale && size > kLeftSignificance * table.left_error && size > alias;
}

// Back to F's units, with e^{at}: f(t) = e^{at}·(the series of F(a + ·)),
// and the power of two the table's values were scaled by.
DehoogInversion::InUnits DehoogInversion::in_units(double value, double estimate, double t, int exponent) const {
    const double unit = std::exp(options_.abscissa * t);
    InUnits u;
    u.f = detail::rescale(value * unit, exponent, u.over);
    u.error = detail::rescale(estimate * unit, exponent, u.over_estimate);
    u.over = u.over || !std::isfinite(value * unit);
    return u;
}

// One point's value from its fraction c (the approximants of the tail) and
// the head a_0..a_{head-1} summed directly, in the units of the table's
// values at their power of two: the value and the two parts of its estimate.
DehoogInversion::SeriesValue DehoogInversion::series_value(const DehoogTable& table, double t, detail::Approximants c,
                                                           const Complex* a, std::size_t head, double magnitude) const {
    const double eps = std::numeric_limits<double>::epsilon();
    // e^{γt}: the abscissa's part e^{at} is kept apart, applied with the
    // binary exponent at the end, so that growing f overflows only when f
    // itself leaves the double range.
    const double growth = std::exp((table.shift - options_.abscissa) * t);
    const double scale = growth / table.period;
    double head_roundoff = 0.0;
    if (head > 0) {
        // The head summed directly, then z^head times the tail. The angle
        // of term m is m·θ with θ = πt/T rounded once (the same relative
        // shift of every angle: the series at t(1 + ε), which moves f by
        // f'·tε only); no term may carry a rounding of its own angle,
        // which would grow with m and, over hundreds of terms, exceed
        // everything else in the sum. So z^m = z^{16q}·z^j, each factor
        // from its angle taken exactly (the rounded product and its
        // remainder by fma): an error of a few ulps whatever m, at two
        // sines and cosines per 16 terms instead of per term.
        const double theta = kPi * t / table.period;
        const auto unit = [theta](std::size_t m) {
            const double dm = static_cast<double>(m);
            const double angle = dm * theta, rest = std::fma(dm, theta, -angle);
            const double cs = std::cos(angle), sn = std::sin(angle);
            return Complex(cs - rest * sn, sn + rest * cs);
        };
        constexpr std::size_t kBlock = 16;
        std::array<Complex, kBlock> near{};
        for (std::size_t j = 0; j < kBlock && j < head; ++j) near[j] = unit(j);
        Complex sum(0.0, 0.0), block(1.0, 0.0);
        for (std::size_t m = 0; m < head; ++m) {
            const std::size_t j = m % kBlock;
            if (j == 0 && m > 0) block = unit(m);
            sum += a[m] * (block * near[j]);
            const double term = 2.0 * std::abs(a[m]);
            head_roundoff += term * term;
        }
        head_roundoff = std::sqrt(head_roundoff);
        const Complex zh = unit(head);
        c.last = sum + zh * c.last;
        c.far = sum + zh * c.far;
    }
    const double value = scale * c.last.real();
    // Against the approximant eight terms back: adjacent approximants can
    // agree while both sit on a plateau short of the limit, and where they
    // do not, their difference is the smaller one.
    const double truncation = std::abs(value - scale * c.far.real());
    // Two models of one roundoff, that of F's values: carried through the
    // sum (scale·magnitude), and through the table, which amplifies it in
    // proportion to e^{γt} (see kTableRoundoff). The larger one holds.
    const double roundoff =
        eps * (std::max(scale * magnitude, kTableRoundoff * growth * std::abs(value)) + scale * head_roundoff);
    return {value, truncation, roundoff};
}

// The second half: each open point's value and estimate from its fraction.
void DehoogInversion::conclude(const Prepared& p) {
    DehoogTable& table = tables_[p.table];
    const Complex* const a = batch_a_.data() + p.a_at;
    const std::size_t* const open = batch_open_.data() + p.open_at;
    const detail::Approximants* const fractions = batch_fractions_.data() + p.open_at;
    const int exponent = p.exponent;
    for (std::size_t j = 0; j < p.open; ++j) {
        const std::size_t i = open[j];
        const double t = t_[i];
        const SeriesValue v = series_value(table, t, fractions[j], a, table.head, p.magnitude);
        const double value = v.value, truncation = v.truncation, roundoff = v.roundoff;
        const double estimate = truncation + roundoff;
        if (!(truncation <= roundoff)) table.saturated = false;
        if (!std::isfinite(value) || !std::isfinite(estimate)) {
            if (!std::isfinite(out_.f[i])) {
                out_.status[i] = InvertStatus::breakdown;
                out_.error[i] = std::numeric_limits<double>::quiet_NaN();
                out_.order[i] = table.order;
            }
            continue;
        }
        const InUnits u = in_units(value, estimate, t, exponent);
        const double f = u.f, error = u.error;
        const bool over_estimate = u.over_estimate;
        if (u.over) {
            out_.f[i] = std::numeric_limits<double>::quiet_NaN();
            out_.error[i] = std::numeric_limits<double>::quiet_NaN();
            out_.status[i] = InvertStatus::overflow;
            out_.order[i] = table.order;
            settled_[i] = 1;
            continue;
        }
        // Keep the value with the smallest estimate: past the best order,
        // roundoff in the table grows faster than the truncation error falls.
        if (!(error >= out_.error[i])) {
            out_.f[i] = f;
            out_.error[i] = over_estimate ? std::numeric_limits<double>::max() : error;
            out_.order[i] = table.order;
            out_.status[i] = InvertStatus::not_converged;  // settled at the end
        }
    }
    if (p.open == 0 || !looks_left()) return;
    // The last fraction, for the side left of t = 0 once the table is done.
    DehoogTable::LastFraction& kept = table.last_fraction;
    kept.d.assign(batch_d_.data() + p.d_at, batch_d_.data() + p.d_at + p.last + 1);
    kept.head.assign(a, a + table.head);
    kept.full = p.full;
    kept.exponent = exponent;
    kept.magnitude = p.magnitude;
}

InvertOutcome invert_dehoog(const ComplexFunction& F, const std::vector<double>& t, const DehoogOptions& options) {
    DehoogInversion inv(t, options);
    return detail::drive(inv, F);
}

}  // namespace quorvane
