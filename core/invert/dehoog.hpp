// de Hoog, Knight and Stokes: the Bromwich integral along Re s = γ as a
// Fourier series with period 2T, summed through its quotient-difference
// continued fraction. For any F analytic right of Re s = abscissa (poles
// anywhere on or left of that line, branch points, delays e^{-as}).
//
// A staged computation (the abscissae it needs, then the values of F there,
// possibly over several rounds), so that a caller can evaluate F in whatever
// way is fastest: one call per abscissa, or one call on all of them at once.
#pragma once

#include <complex>
#include <cstddef>
#include <limits>
#include <vector>

#include "core/invert/detail/continued_fraction.hpp"
#include "core/invert/outcome.hpp"

namespace quorvane {

class DehoogInversion;

struct DehoogOptions {
    double tol = 1e-10;    // target of the error estimate, relative (see InvertOutcome::error)
    bool adaptive = true;  // raise the order until the estimate meets tol; else use `order` only
    int order = 24;        // M of the fixed method (2M + 1 evaluations per table)
    // t within a factor share_ratio below the largest t of a group share one
    // table (one period, one set of abscissae); 1 gives every t its own table.
    double share_ratio = 1.0;
    // The period 2T of the series, as T = period_factor × the largest t of a
    // table (≥ 2: the aliased copies of f start at 2T - t).
    double period_factor = 2.0;
    // F is analytic for Re s > abscissa; the contour lies right of it.
    double abscissa = 0.0;
    // ln of the inverse of the damping e^{-2(γ - abscissa)T} of the aliased
    // copies of f: sets γ. 29.93 is 1e-13 (see kAliasExponent in dehoog.cpp).
    double alias_exponent = 29.933606208922594;
    // Terms summed directly before the fraction, per index of the last
    // resonance peak of the coefficients (adaptive only; see dehoog.cpp).
    int head_per_peak = 2;
    // Values this inversion is to confirm (one per t, or none): a t whose
    // value agrees with its reference within tol (relative to the scale of
    // the measure) while its own estimate is within reference_estimate ×
    // tol is done, whatever its estimate; one that disagrees goes on until
    // its estimate meets tol. A second evaluation then spends no more than
    // what it takes to agree, and a disagreement is held until the estimate
    // says it is real.
    const std::vector<double>* reference = nullptr;
    double reference_estimate = 5.0;
    // A finished inversion of the same t whose tables have the same groups
    // and shift and a period an integer m times shorter (period_factor / m):
    // its value k of a table is this one's value m·k, taken instead of
    // calling F again. A table that does not match bit for bit takes none.
    const DehoogInversion* donor = nullptr;
    // Per t, an order to start above: the adaptive schedule's step after the
    // first at or above the largest of a table's t, instead of 16 (24 for a
    // table of four t or more).
    const std::vector<int>* start_order = nullptr;
};

// One period of the series and the values of F on it, shared by the t of one group.
struct DehoogTable {
    double period = 0.0;                  // T: the Fourier series has period 2T
    double shift = 0.0;                   // γ: the abscissa of the vertical contour
    std::vector<std::size_t> points;      // indices of the t that use this table
    std::vector<std::complex<double>> a;  // F(γ + iπk/T), k = 0, 1, ...
    std::size_t want = 0;                 // values of F wanted by the next evaluation
    std::size_t level = 0;                // position in the schedule of orders
    int order = 0;                        // M of the continued fraction evaluated last
    std::size_t head = 0;                 // terms summed directly before the fraction
    bool finished = false;
    bool saturated = false;   // the last round's estimates were all roundoff
    bool pole_right = false;  // a resonance of its coefficients turns the way of a pole right of the contour
    // The last fraction evaluated, as its values were scaled (by 2^-exponent):
    // its coefficients, the terms summed directly before it, and the measure
    // of their roundoff.
    struct LastFraction {
        std::vector<std::complex<double>> d, head;
        bool full = false;
        int exponent = 0;
        double magnitude = 0.0;
    } last_fraction;
    // Once done, from it: the series at a t < 0 and its estimate. f vanishes
    // there, so what the contour gives is the part of F it misses (see
    // DehoogInversion::left_side_seen).
    double left = 0.0;
    double left_error = std::numeric_limits<double>::infinity();
    bool left_seen = false;
};

// The de Hoog inversion at every t (> 0 and finite, else std::invalid_argument).
class DehoogInversion {
public:
    DehoogInversion(const std::vector<double>& t, const DehoogOptions& options);

    // Abscissae at which F is needed next; empty once done().
    const std::vector<std::complex<double>>& pending() const { return pending_; }
    // The values of F at pending(), in order; computes and plans the next round.
    void supply(const std::vector<std::complex<double>>& values) { supply(values.data(), values.size()); }
    void supply(const std::complex<double>* values, std::size_t count);
    bool done() const { return pending_.empty(); }
    const InvertOutcome& outcome() const { return out_; }
    // γ of the contour of t[i] (valid from construction on).
    double shift_of(std::size_t i) const { return tables_[table_of_[i]].shift; }
    // Once done: whether the contour of t[i] sees a part of f left of t = 0,
    // which F analytic right of it does not have (see left_side_seen), and
    // that part at -τ of its table (the same τ for every inversion with the
    // same groups) with its estimate.
    bool sees_left_side(std::size_t i) const { return tables_[table_of_[i]].left_seen; }
    double left_side(std::size_t i) const { return tables_[table_of_[i]].left; }
    double left_side_error(std::size_t i) const { return tables_[table_of_[i]].left_error; }
    double left_side_time(std::size_t i) const;  // the t < 0 it is taken at

private:
    static constexpr std::size_t kNoDonor = static_cast<std::size_t>(-1);
    // Whether the side left of t = 0 is looked at: for an abscissa below 0,
    // where a singularity set right of it by mistake can lie off the real
    // axis, out of the probe's sight. At 0 and above the fast-growing f of a
    // forgotten abscissa alias differently on the two contours of the
    // verified inversion, and its values are flagged by their disagreement;
    // there the look (the last fraction of each table kept and evaluated once
    // more: 5 to 9 % of the time of a call) would add nothing.
    bool looks_left() const { return options_.abscissa < 0.0; }
    double lowest_t(const DehoogTable& table) const;
    double left_point(const DehoogTable& table) const;  // -τ: a share kLeftReach of its smallest t, below 0
    void evaluate_left_side(DehoogTable& table) const;
    bool left_side_seen(const DehoogTable& table, double floor, double g_top) const;
    struct InUnits {
        double f = 0.0, error = 0.0;
        bool over = false;           // f beyond the double range (or not finite)
        bool over_estimate = false;  // the estimate beyond it
    };
    InUnits in_units(double value, double estimate, double t, int exponent) const;
    struct SeriesValue {
        double value, truncation, roundoff;
    };
    SeriesValue series_value(const DehoogTable& table, double t, detail::Approximants c, const std::complex<double>* a,
                             std::size_t head, double magnitude) const;
    void add_table(double top, std::vector<std::size_t> points);
    bool from_donor(std::size_t j, std::size_t k) const;
    std::complex<double> donated(std::size_t j, std::size_t k) const;
    void fill(DehoogTable& table, std::size_t j, const std::complex<double>*& next);
    void advance(const std::vector<std::size_t>& active);
    // An evaluation of a table in two halves around its fractions, so that
    // the fractions of many tables can be evaluated together.
    enum class Readiness { more, done, ready };
    // Its arrays live in the batch_* members below, at these offsets (the
    // arrays of a round's tables side by side, reused from round to round).
    struct Prepared {
        std::size_t table = 0;
        std::size_t a_at = 0, used = 0;     // the values at a power of two, a_0 halved
        std::size_t tail_at = 0, n = 0;     // the fraction's values a_head..a_{head+n}
        std::size_t d_at = 0, last = 0;     // its coefficients d_0..d_n, and its length
        bool full = false;                  // not cut short by a zero coefficient
        int exponent = 0;                   // the power of two
        double magnitude = 0.0;             // |a|, for the roundoff of the sum
        std::size_t open_at = 0, open = 0;  // the t still open, and their fractions
    };
    bool evaluate(std::size_t j);
    void evaluate_tables(const std::size_t* tables, std::size_t count);
    void clear_batch();
    Readiness prepare(std::size_t j, Prepared& p);
    std::size_t coefficients(std::size_t count);
    bool complete(Prepared& p);
    void evaluate_fractions(std::size_t count);
    void conclude(const Prepared& p);
    bool raise(DehoogTable& table);
    void plan();

    std::vector<double> t_;
    DehoogOptions options_;
    std::vector<DehoogTable> tables_;
    std::vector<std::size_t> table_of_;  // per t: its table
    std::vector<char> settled_;          // per t: estimate well within tol; not recomputed at higher orders
    std::vector<std::size_t> active_;    // tables whose new values pending_ holds, in order
    std::vector<Prepared> prepared_;     // the tables of this round's evaluation
    std::vector<std::complex<double>> batch_a_, batch_tail_, batch_d_;
    std::vector<std::size_t> batch_open_;
    std::vector<Readiness> batch_readiness_;             // per table of the last evaluate_tables
    std::vector<detail::Approximants> batch_fractions_;  // one per entry of batch_open_
    std::vector<double> scratch_moduli_;
    detail::QdWork scratch_qd_;
    std::vector<detail::FractionLane> scratch_lanes_;
    std::vector<std::complex<double>> pending_;
    const DehoogInversion* donor_ = nullptr;
    std::size_t multiple_ = 1;
    std::vector<std::size_t> donor_of_;  // per table: the donor's table of the same t, or kNoDonor
    bool closed_ = false;                // the final statuses are set
    InvertOutcome out_;
};

// Drive the inversion with F called once per abscissa, in order.
InvertOutcome invert_dehoog(const ComplexFunction& F, const std::vector<double>& t, const DehoogOptions& options);

}  // namespace quorvane
