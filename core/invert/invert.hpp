// Complex-plane inverse Laplace transforms: f(t) from F(s), with a verdict
// per t that can be trusted.
//
// The two methods live in their own files (dehoog.hpp, talbot.hpp); this is
// the verified inversion that the public function runs. Each method's own
// error estimate can be fooled: adjacent convergents that agree on a plateau
// short of the limit, a contour passing left of a singularity it does not
// know about, a Talbot contour that F grows along. So every value is
// computed a second time, independently:
//
// - de Hoog against de Hoog on another period: for the automatic method the
//   period twice as long on the same contour (2T instead of T, the same γ),
//   whose even abscissae are those of the first, so that it costs only the
//   odd ones; aliasing (damped e^{-30} against e^{-60}), a resonance the
//   fraction does not resolve (its peaks fall at other indices and the
//   fraction is built on other coefficients) and a pole right of the contour
//   (its aliased copies are 2T apart against 4T) all move with T, while the
//   limit does not. For the fixed method (a table per t) and Talbot (no
//   table to nest in), de Hoog on another period and shift (T = 2.2t), its
//   tables shared by t within a factor 2. The second evaluation runs once
//   the first is done and stops where it agrees (see check_tol_factor);
//   where the nested one still disagrees, that independent check runs on
//   those t only and decides;
// - Talbot against de Hoog at the same t (different contours, different
//   failure modes: a Talbot contour that crosses a pole or a delay gives a
//   value de Hoog does not);
// - and F on the real axis right of the abscissa, for poles: F changing sign
//   through a blow-up between two samples;
// - for an abscissa below 0, where a singularity passed over by mistake can
//   lie off the axis, the part of f before t = 0 that a de Hoog contour left
//   of a singularity inverts (f_left = -Σ residues·e^{pt}), which both
//   evaluations must see (see DehoogInversion::left_side_seen).
//
// A value is converged when its own estimate meets the tolerance and the
// second evaluation agrees within it; otherwise its status says which failed.
#pragma once

#include <complex>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "core/invert/dehoog.hpp"
#include "core/invert/outcome.hpp"
#include "core/invert/talbot.hpp"

namespace quorvane {

enum class InvertMethod {
    automatic = 0,  // de Hoog, order raised until the estimate meets tol, tables shared by t within a factor 2
    dehoog = 1,     // de Hoog at a fixed order, a table per t
    talbot = 2,     // Talbot's contour, 14 evaluations per t
};

struct InvertOptions {
    InvertMethod method = InvertMethod::automatic;
    double tol = 1e-10;
    double abscissa = 0.0;  // F is analytic for Re s > abscissa
    bool verify = true;     // the second evaluation and the real-axis probe
    int dehoog_order = 24;  // M of InvertMethod::dehoog
    int talbot_order = 14;  // nodes of InvertMethod::talbot
    // t within this factor share one de Hoog table in the automatic method:
    // over 60 to 1 000 t on the standard pairs, a factor 2 is as accurate as
    // 2^(1/4) (the t at the bottom of a table have T = 4t, less roundoff
    // amplified, more terms) at 1.5 to 2.5 times fewer calls of F.
    double share_ratio = 2.0;
    // The second evaluation of the dehoog and talbot methods (the automatic
    // one nests its check in its own tables, below): de Hoog on period 2T
    // with T = 2.2 × the largest t of its table (against 2), so that its
    // aliased copies and the peaks of its coefficients fall elsewhere, and a
    // shift γ - abscissa = 38/(2T) (the copies damped by e^{-38} = 3e-17)
    // that puts its contour near the first one (its roundoff, ~e^{γt}, is
    // then that of the first). Its tables are shared by t within a factor 2
    // (over the corpus of the tests, as discerning as 2^(1/2) at 0.7 times
    // the calls).
    double check_period_factor = 2.2;
    double check_alias_exponent = 38.0;
    double check_share_ratio = 2.0;
    // The second evaluation runs after the first. The nested one confirms
    // its values (DehoogOptions::reference): a t is done once the two agree
    // within tol while its own estimate is within 5 tol, or else once its
    // own estimate meets check_tol_factor × tol. At 1 a disagreement stands
    // only when the second value is as sure of itself as the first: its
    // estimate, on the nested contour, runs up to 30 times below its error
    // (at t/T' near 1/8), and at 10 one smooth t in a thousand was called
    // unreliable for it. The independent one of the dehoog and talbot
    // methods converges on its own estimate instead: a fixed-order or Talbot
    // value that misses an oscillation's resonance is what an early de Hoog
    // fraction gives too, and agreement on it meant nothing (in a seeded
    // trial of random sums of damped oscillations, poles and branch points,
    // 8 of 800 Talbot and 3 of 1 200 dehoog inversions had converged values
    // off by up to 4; converging on its own estimate, at 0 to 4 % more
    // calls, found them all but one).
    double check_tol_factor = 1.0;
    // The automatic method's second evaluation: the same contour and groups
    // with the period this many times longer (a power of two, so that the
    // first evaluation's abscissae are among its own); 0 uses the
    // independent check above instead.
    int check_period_multiple = 2;
};

// What the real-axis probe looks at: F at x_j = abscissa + x_0·3.7^j, from
// about 0.5/t of the largest t to 128/t of the smallest (for an abscissa
// left of 0, the same about 0 too, on both sides), and every sign change
// between two samples followed by bisection; a simple or odd-order pole
// there shows as |F| growing by orders of magnitude as the bracket closes, a
// zero as |F| falling. For an abscissa left of 0, every local maximum of |F|
// among the samples is followed too (golden section): an even-order pole
// there grows without bound as the search closes on it, a smooth maximum
// does not. There, a pass that finds a singularity is followed by another
// from just right of it: two singularities within one step of the samples
// (a zero between them, no sign change across) hide the right one.
class RealAxisProbe {
public:
    RealAxisProbe() = default;
    RealAxisProbe(double abscissa, double t_min, double t_max);
    const std::vector<std::complex<double>>& pending() const { return pending_; }
    void supply(const std::vector<std::complex<double>>& values);
    bool done() const { return pending_.empty(); }
    // The largest singularity found right of the abscissa (NaN: none).
    double singularity() const { return singularity_; }

private:
    struct Bracket {
        double lo, hi, f_lo, f_hi, start;
    };
    // lo < top < hi, |F(top)| the largest of the three seen
    struct Peak {
        double lo, top, hi, f_top, start;
    };
    static double inside(const Bracket& br);
    static double inside(const Peak& pk);
    void found(double x);
    void sample_from(double start);
    double first_ = 0.0, last_ = 0.0;  // the nearest and farthest sample, from the start of a pass
    double pass_start_ = 0.0;
    int passes_ = 0;
    std::vector<double> x_;
    std::vector<Bracket> brackets_;
    std::vector<Peak> peaks_;
    bool unsigned_kinds_ = false;  // also the singularities that change no sign (abscissa < 0)
    int round_ = 0;
    double singularity_ = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::complex<double>> pending_;
};

// The verified inversion at every t, staged like the methods.
class Inversion {
public:
    Inversion(const std::vector<double>& t, const InvertOptions& options);
    ~Inversion();
    Inversion(const Inversion&) = delete;
    Inversion& operator=(const Inversion&) = delete;

    const std::vector<std::complex<double>>& pending() const { return pending_; }
    void supply(const std::vector<std::complex<double>>& values);
    bool done() const { return pending_.empty(); }
    const InvertOutcome& outcome() const { return out_; }

private:
    void plan();
    void finish();
    // out_ from the first evaluation and, when verified, the second (the
    // verdict per t); nullptr: the first one's own.
    void judge(const InvertOutcome* second);
    bool left_side_confirmed(std::size_t i) const;

    std::vector<double> t_;
    InvertOptions options_;
    std::unique_ptr<DehoogInversion> base_dehoog_, check_;
    DehoogOptions check_options_;  // the second evaluation's, set up front
    bool verifying_ = false;
    bool nested_ = false;  // the check takes the first evaluation's values at its even abscissae
    // The t where the nested check disagreed, decided by a third evaluation.
    std::unique_ptr<DehoogInversion> tiebreak_;
    bool disputes_settled_ = false;
    std::vector<std::size_t> disputed_;
    std::vector<double> disputed_t_, disputed_reference_;
    std::unique_ptr<TalbotInversion> base_talbot_;
    RealAxisProbe probe_;
    std::vector<std::size_t> sizes_;  // pending values per part (base, check, third, probe) of this round
    std::vector<std::complex<double>> pending_;
    InvertOutcome out_;
};

InvertOutcome invert(const ComplexFunction& F, const std::vector<double>& t, const InvertOptions& options);

}  // namespace quorvane
