"""quorvane.invert's verdicts against the truth: a corpus of closed-form pairs
outside the accuracy classes (growth, long oscillations, delays, a box, log
and branch singularities), the abscissa, F of extreme magnitude, the bound
engine record, and Ctrl-C."""

from __future__ import annotations

import cmath
import math
import signal
import subprocess
import sys
import textwrap
import time
import warnings

import mpmath as mp
import numpy as np
import pytest
from support.invert import CORPUS, PAIRS, CorpusPair

import quorvane
from quorvane import QuorvaneWarning, _engine

TOL = 1e-10
METHODS = ("auto", "dehoog", "talbot")


def measure(pair: CorpusPair, t: np.ndarray, got: np.ndarray) -> np.ndarray:
    """The error measure of the statuses: relative to |f|, and to 1e-3 of the largest |f| below that."""
    exact = pair.f(t)
    scale = np.maximum(np.abs(exact), 1e-3 * np.abs(exact[pair.away_from_jumps(t)]).max())
    return np.abs(got - exact) / scale


def run(F, t, **kwargs):
    """invert with its warnings recorded: (result, list of warnings)."""
    with warnings.catch_warnings(record=True) as caught, np.errstate(all="ignore"):
        warnings.simplefilter("always")
        res = quorvane.invert(F, t, full_output=True, **kwargs)
    return res, [w for w in caught if issubclass(w.category, QuorvaneWarning)]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("pair", CORPUS, ids=lambda p: p.name)
def test_corpus_converged_means_right_and_everything_else_warns(pair, method):
    # With the default abscissa 0: the growing pairs have singularities right
    # of the contour, which the verification must catch, not step over.
    t = pair.times(40)
    res, caught = run(pair.F, t, method=method)
    err = measure(pair, t, res.f)
    converged = res.status == "converged"
    keep = converged & pair.away_from_jumps(t)
    assert np.all(err[keep] <= 10 * TOL), (t[keep][err[keep] > 10 * TOL], err[keep].max())
    if converged.all():
        assert not caught
    else:
        assert len(caught) == 1  # once per call, counting them
        assert f"{np.count_nonzero(~converged)} of {t.size} values are not converged" in str(caught[0].message)
    assert np.all(np.isfinite(res.f[converged]))


@pytest.mark.parametrize("pair", [p for p in CORPUS if p.abscissa > 0], ids=lambda p: p.name)
@pytest.mark.parametrize("method", ["auto", "dehoog"])
def test_growing_f_with_the_abscissa(pair, method):
    # F analytic right of the abscissa: e^t, e^{2t} - e^t, e^{t/2} sin t,
    # e^t/√(πt) invert to the tolerance, relative, at every t, all converged.
    t = pair.times(40)
    res, caught = run(pair.F, t, method=method, abscissa=pair.abscissa)
    assert not caught and (res.status == "converged").all()
    assert np.max(np.abs(res.f / pair.f(t) - 1)) <= 1e-9
    assert res.abscissa == pair.abscissa


def test_talbot_with_the_abscissa_on_real_singularities():
    # Talbot's contour wraps (-inf, abscissa]: real poles and branch points up
    # to it are inside; a complex pair right of it (e^{t/2} sin t) is not.
    for pair in (p for p in CORPUS if p.abscissa > 0):
        t = pair.times(40)
        res, caught = run(pair.F, t, method="talbot", abscissa=pair.abscissa)
        ok = res.status == "converged"
        assert np.all(measure(pair, t, res.f)[ok] <= 10 * TOL)
        if pair.name == "1/((s-½)²+1)":
            assert not ok.all() and caught
        else:
            assert ok.all() and not caught


def test_singularity_right_of_the_contour_is_reported_with_the_fix():
    # 1/(s - 1) at t = 10: the contour of the abscissa 0 passes left of the
    # pole; the real-axis probe finds it and the warning says what to pass.
    with pytest.warns(QuorvaneWarning, match=r"singularity: 1.*try abscissa >= 1(\.0+\d*)? \(F has a singularity"):
        res = quorvane.invert(lambda s: 1 / (s - 1), [10.0], full_output=True)
    assert res.status[0] == "singularity" and res.singularity == pytest.approx(1.0, rel=1e-6)
    good = quorvane.invert(lambda s: 1 / (s - 1), [10.0], abscissa=1.0, full_output=True)
    assert good.status[0] == "converged" and good.f[0] == pytest.approx(math.exp(10.0), rel=1e-10)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("abscissa", [-5.0, -1e3, -1e6])
@pytest.mark.parametrize(("F", "f"), [
    (lambda s: 1 / (s + 1), lambda t: np.exp(-t)),
    (lambda s: 1 / (s + 1) ** 2, lambda t: t * np.exp(-t)),  # changes no sign: a peak of |F|
    (lambda s: 1 / cmath.sqrt(s + 1), lambda t: np.exp(-t) / np.sqrt(np.pi * t)),  # F not real left of -1
    (lambda s: 1 / (s + 1) + 1 / (s + 2), lambda t: np.exp(-t) + np.exp(-2 * t)),
], ids=["pole", "double pole", "branch point", "two poles"])
def test_an_abscissa_left_of_the_singularities_is_caught(F, f, method, abscissa):
    # F analytic only right of -1, the abscissa left of it: a contour left of
    # the singularity (every t here at -1000 and below, the larger t at -5)
    # inverts the transform's other side, which both evaluations agree on (0
    # for e^{-t} at abscissa -1000, once "converged"). The probe samples
    # about 0 as well and reports the singularity.
    t = np.array([0.5, 1.0, 2.0, 5.0])
    res, caught = run(F, t, method=method, abscissa=abscissa)
    ok = res.status == "converged"
    exact = f(t)
    assert np.all(np.abs(res.f - exact)[ok] <= 10 * TOL * np.maximum(np.abs(exact), 1e-3 * exact.max())[ok])
    assert not ok[-1] and caught
    assert -1.0 <= res.singularity <= 0.0
    assert f"try abscissa >= {res.singularity:.6g}" in str(caught[0].message)


@pytest.mark.parametrize("method", ["auto", "dehoog"])  # complex poles: not Talbot's
def test_a_right_abscissa_left_of_0_costs_no_accuracy(method):
    # e^{-2t} cos t, poles at -2 ± i, abscissa -1.5: |F| peaks on the real
    # axis at -1 without a singularity there; nothing is flagged, and the
    # values are those of the tolerance.
    t = np.geomspace(0.1, 10, 12)
    res, caught = run(lambda s: (s + 2) / ((s + 2) ** 2 + 1), t, method=method, abscissa=-1.5)
    assert not caught and (res.status == "converged").all() and math.isnan(res.singularity)
    exact = np.exp(-2 * t) * np.cos(t)
    assert np.all(np.abs(res.f - exact) <= 10 * TOL * np.maximum(np.abs(exact), 1e-3 * np.abs(exact).max()))


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(("pole", "residue", "abscissa"), [
    (-2.1698 + 0.9626j, 0.471 + 2.569j, -4.535),
    (-0.3968 + 0.3396j, -1.429 + 0.075j, -2.298),
    (-5.9309 + 0.1307j, 0.387 + 0.314j, -21.89),
    (-0.3437 + 0.4211j, -1.281 - 2.726j, -1.464),
    (-4.5006 + 0.3519j, 0.38 - 0.456j, -11.97),
])
def test_complex_poles_right_of_the_abscissa_are_reported(pole, residue, abscissa, method):
    # A damped oscillation, its poles off the real axis and right of the
    # abscissa passed: the real-axis probe cannot see them, and the contours
    # of the larger t, left of them, miss their term alike in both
    # evaluations (0 for a value of 1e-2, "converged", before). There f has a
    # part left of t = 0, which the series shows. (Cases of a seeded trial of
    # random poles and abscissae.)
    def F(s):
        return residue / (s - pole) + residue.conjugate() / (s - pole.conjugate())

    t = np.geomspace(0.05, 20, 15)
    exact = 2 * np.real(residue * np.exp(pole * t))
    res, caught = run(F, t, method=method, abscissa=abscissa)
    ok = res.status == "converged"
    scale = np.maximum(np.abs(exact), 1e-3 * np.abs(exact).max())
    assert np.all(np.abs(res.f - exact)[ok] <= 10 * TOL * scale[ok])
    assert (res.status == "singularity").any() and caught
    assert "try abscissa= above the real part of every singularity" in str(caught[0].message)


@pytest.mark.parametrize(("F", "f", "abscissa"), [
    (lambda s: 5 / ((s + 0.3) ** 2 + 25), lambda t: np.exp(-0.3 * t) * np.sin(5 * t), -0.25),
    # e^{-at} f grows as t²: its aliased copies at t < 0 are the largest
    (lambda s: 1 / (s + 1 - 3j) ** 3 + 1 / (s + 1 + 3j) ** 3, lambda t: t ** 2 * np.exp(-t) * np.cos(3 * t), -0.95),
    (lambda s: 1 / cmath.sqrt(s + 3), lambda t: np.exp(-3 * t) / np.sqrt(np.pi * t), -2.5),
], ids=["oscillation", "triple poles", "branch point"])
def test_an_abscissa_just_right_of_complex_singularities_is_not_flagged(F, f, abscissa):
    # The side left of t = 0 holds only the aliased copies of f there, damped
    # by e^{-30} relative to e^{at}: no singularity is reported.
    t = np.geomspace(0.05, 20, 30)
    res, caught = run(F, t, abscissa=abscissa)
    exact = f(t)
    assert not caught and (res.status == "converged").all()
    assert np.all(np.abs(res.f - exact) <= 10 * TOL * np.maximum(np.abs(exact), 1e-3 * np.abs(exact).max()))


@pytest.mark.parametrize("method", ["auto", "dehoog"])
def test_a_value_settled_before_its_tables_resonance_was_found_is_recomputed(method):
    # Two damped oscillations: at t = 20 the first evaluations of the table
    # of 10 < t <= 20 were built short of the resonance of sin 2.84t (ωt = 57)
    # and gave 0 with an estimate of 3e-12; the table found the peak for a
    # neighbour, but t = 20 was settled and kept its 0 ("converged", off by
    # all of f = 0.0073). (Found by a seeded trial of random transforms.)
    a, w1, c, w2 = 0.09225562431177024, 2.8393300258340273, 2.1929064563488923, 1.470712231287746
    r1, r2 = 0.19619494276404675, -1.568944174498173

    def F(s):
        return r1 * w1 / ((s + a) ** 2 + w1 ** 2) + r2 * w2 / ((s + c) ** 2 + w2 ** 2)

    t = np.geomspace(0.05, 20, 15)
    exact = r1 * np.exp(-a * t) * np.sin(w1 * t) + r2 * np.exp(-c * t) * np.sin(w2 * t)
    res, caught = run(F, t, method=method)
    ok = res.status == "converged"
    scale = np.maximum(np.abs(exact), 1e-3 * np.abs(exact).max())
    assert np.all((np.abs(res.f - exact) / scale)[ok] <= 10 * TOL)
    if method == "auto":
        assert ok.all() and not caught


def _sum_of_terms(poles, oscillations):
    """F and f of sum r/(s + c) + sum r·w/((s + c)² + w²): poles (c, r), oscillations (c, w, r)."""
    def F(s):
        return (sum(r / (s + c) for c, r in poles) +
                sum(r * w / ((s + c) ** 2 + w * w) for c, w, r in oscillations))

    def f(t):
        return (sum(r * np.exp(-c * t) for c, r in poles) +
                sum(r * np.exp(-c * t) * np.sin(w * t) for c, w, r in oscillations))
    return F, f


# Transforms of a seeded trial of random sums whose damped oscillation, at
# ωt of 55 to 85, is smaller on the contour than the smooth terms.
SMALL_RESONANCES = {
    # Its peak a fifth of |a_0|: the automatic method took it for no peak
    # (96 % off at t = 20, "converged").
    "under two poles": _sum_of_terms([(1.375079056706861, -0.533599066574401),
                                      (0.3675087075227524, -2.3543385028517068)],
                                     [(0.06869482429116434, 4.254228920996315, 0.5684552007105932)]),
    # Talbot (outside its class: complex poles) and the fixed de Hoog order
    # miss it alike, and an early de Hoog fraction agreed with them
    # (4.3e-3 off at t = 13, 7.9e-6 at t = 20, "converged").
    "under one pole": _sum_of_terms([(0.10580510284995072, -1.2644927908197123)],
                                    [(0.4242259348993408, 4.2403374969049645, 0.35924465201120453)]),
}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("name", SMALL_RESONANCES)
def test_a_small_resonance_is_inverted_or_flagged(name, method):
    F, f = SMALL_RESONANCES[name]
    t = np.geomspace(0.05, 20, 15)
    res, caught = run(F, t, method=method)
    exact = f(t)
    ok = res.status == "converged"
    err = np.abs(res.f - exact) / np.maximum(np.abs(exact), 1e-3 * np.abs(exact).max())
    assert np.all(err[ok] <= 10 * TOL), t[ok][err[ok] > 10 * TOL]
    assert ok.all() or caught
    if method != "auto":
        # Outside the method's class (complex poles for Talbot, ωt past the
        # fixed order's reach): the honest answer at the large t is a flag.
        assert not ok[-1] and caught


def test_an_abscissa_far_above_what_F_needs_is_named_as_the_cause():
    # 1/(s + 1) with abscissa 5: valid, but the contour's roundoff grows as
    # e^{5t}, beyond the tolerance in the tail; the advice says to lower it.
    t = np.geomspace(0.1, 20, 30)
    res, caught = run(lambda s: 1 / (s + 1), t, abscissa=5.0)
    ok = res.status == "converged"
    exact = np.exp(-t)
    assert not ok.all() and np.all(np.abs(res.f - exact)[ok] <= 10 * TOL * np.maximum(exact, 1e-3 * exact.max())[ok])
    assert "an abscissa no higher than F needs" in str(caught[0].message)
    assert "2.7e+43 at t = 20" in str(caught[0].message)


def test_complex_poles_right_of_the_contour_are_found_by_their_turn():
    # e^{t/2} sin t: poles at 1/2 ± i, right of the contour at large t and off
    # the real axis, where the probe cannot see them; the coefficients' peak
    # turns counterclockwise, which says so.
    with pytest.warns(QuorvaneWarning, match=r"singularity: 2;.*abscissa="):
        res = quorvane.invert(lambda s: 1 / ((s - 0.5) ** 2 + 1), [12.0, 20.0], full_output=True)
    assert res.status.tolist() == ["singularity", "singularity"]


@pytest.mark.parametrize("t", [0.5, 0.25, 2.0])
def test_a_pure_delay_is_not_called_a_singularity(t):
    # e^{-s} (a delta at t = 1) is entire: its coefficients have one modulus, and at T = 2t their
    # turn is a whole circle up to rounding. That is no pole right of the contour, whatever the
    # sign of the last ulp; the values are flagged for what they are (the series cannot converge).
    with pytest.warns(QuorvaneWarning) as record:
        res = quorvane.invert(lambda s: cmath.exp(-s), [t], full_output=True)
    assert res.status[0] not in ("converged", "singularity")
    said = str(record[0].message)
    assert "singularity: " not in said and "F has a singularity" not in said


@pytest.mark.parametrize(("F", "exact", "t_max"), [
    (lambda s: 1 / (s * s + 1), np.sin, 50.0),
    (lambda s: s / (s * s + 1), np.cos, 50.0),
    (lambda s: 5 / (s * s + 25), lambda t: np.sin(5 * t), 20.0),  # ωt = 100
    (lambda s: 1 / np.sqrt(s * s + 1), None, 50.0),
])
def test_undamped_oscillation_reaches_omega_t_100(F, exact, t_max):
    # The reach: within 1e-8 up to ωt = 50 (the aim) and beyond, against
    # closed forms, and J0 against mpmath at 30 digits.
    t = np.linspace(t_max / 2, t_max, 9)
    res, caught = run(F, t)
    if exact is None:
        mp.mp.dps = 30
        want = np.array([float(mp.besselj(0, x)) for x in t])
    else:
        want = exact(t)
    assert not caught and (res.status == "converged").all()
    assert np.max(np.abs(res.f - want)) <= 1e-8


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("factor", [1e-300, 1e300, 1e-150, 1e150, 2.0**-1000, 2.0**1000])
def test_F_of_any_magnitude_inverts_like_F_of_order_one(method, factor):
    # Power-of-two scaling inside: a power-of-two factor gives the unit
    # result times the factor, bit for bit; any other factor rounds F's values
    # differently, and meets the same accuracy against the exact e^{-t}.
    t = np.geomspace(0.1, 10.0, 12)
    unit, _ = run(lambda s: 1 / (s + 1), t, method=method)
    big, caught = run(lambda s: factor / (s + 1), t, method=method)
    assert not caught and (big.status == "converged").all()
    if math.frexp(factor)[0] == 0.5:
        assert (big.f / factor).tolist() == unit.f.tolist()
    exact = np.exp(-t)
    floor = 1e-3 * exact.max()
    assert np.max(np.abs(big.f / factor - exact) / np.maximum(exact, floor)) <= 5e-11


def test_f_beyond_the_double_range_is_overflow_with_a_warning():
    with pytest.warns(QuorvaneWarning, match=r"overflow: 1;.*double range"):
        res = quorvane.invert(lambda s: 1e300 / (s - 1), [10.0, 1000.0], abscissa=1.0, full_output=True)
    assert res.status.tolist() == ["converged", "overflow"] and np.isnan(res.f[1])
    assert res.f[0] == pytest.approx(1e300 * math.exp(10.0), rel=1e-10)


def test_scale_of_the_measure_comes_from_verified_values_only():
    # e^t from abscissa 0 fails at the large t with huge, unverified values;
    # they must not lift the absolute floor of the measure so that the small
    # (also wrong) values count as converged in absolute terms.
    t = np.geomspace(0.1, 30.0, 30)
    res, caught = run(lambda s: 1 / (s - 1), t)
    ok = res.status == "converged"
    assert caught and not ok.all()
    assert np.all(np.abs(res.f[ok] / np.exp(t[ok]) - 1) <= 10 * TOL)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("n", [1, 60, 1000])
def test_verification_costs_about_one_more_run(method, n):
    # The second evaluation and the probe, against the calls of the method
    # itself, on the standard pairs: measured 0.3x to 2.1x, plus for Talbot
    # on a single t the one de Hoog table that checks it (33 to 41 values and
    # the probe's 5 against its 15); the bound catches a second evaluation
    # that runs away (to the end of its schedule, say).
    for pair in PAIRS:
        if method == "talbot" and not pair.smooth:
            continue
        t = pair.times(n) if n > 1 else np.array([2.0])
        res, _ = run(pair.F, t, method=method)
        base = res.calls - res.check_calls
        assert res.check_calls <= 3 * base + 50, (pair.name, res.check_calls, base)


@pytest.mark.parametrize("pair", [p for p in PAIRS if p.jump is None], ids=lambda p: p.name)
@pytest.mark.parametrize("n", [1, 60])
def test_the_check_calls_F_only_where_the_first_evaluation_did_not(pair, n):
    # The automatic method's second evaluation runs on the doubled period of
    # the same contour: its even abscissae are the first's, taken from it.
    # No abscissa is asked twice.
    seen = []

    def F(s):
        seen.append(s)
        return pair.F(s)

    t = pair.times(n) if n > 1 else np.array([2.0])
    res, _ = run(F, t)
    assert len(seen) == len(set(seen)) == res.calls
    assert res.check_calls > 0 and (res.status == "converged").all()


def test_engine_returns_its_bound_record_and_status_enum():
    out = _engine.invert(lambda s: 1 / (s + 1), np.array([1.0, 2.0]), _engine.InvertMethod.auto, 1e-10, 0.0, False)
    assert isinstance(out, _engine.InvertOutcome)
    assert out.status.dtype == np.int8 and out.f.shape == (2,) and out.calls > out.check_calls > 0
    assert [_engine.InvertStatus(int(c)).name for c in out.status] == ["converged", "converged"]
    assert math.isnan(out.singularity)
    assert quorvane.inversion.STATUS[int(_engine.InvertStatus.singularity)] == "singularity"


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_abscissa_must_be_finite(bad):
    with pytest.raises(ValueError, match=r"^invert: abscissa must be finite, got"):
        quorvane.invert(lambda s: 1 / s, 1.0, abscissa=bad)
    with pytest.raises(TypeError, match=r"^invert: abscissa must be a real number, got str"):
        quorvane.invert(lambda s: 1 / s, 1.0, abscissa="1")


@pytest.mark.parametrize("vectorized", [False, True])
def test_ctrl_c_stops_invert(vectorized):
    # A slow F (a full run takes minutes) in a child process, SIGINT once it
    # is running: the KeyboardInterrupt must reach the caller at once, not
    # after the run. The latency is printed by the child on the shared
    # monotonic clock; the bound here is loose for a loaded machine (measured:
    # a few milliseconds).
    # Ctrl-C's handler set explicitly: a suite run in the background hands its
    # children SIGINT ignored.
    script = textwrap.dedent(f"""
        import signal, time, numpy as np, quorvane
        signal.signal(signal.SIGINT, signal.default_int_handler)
        first = [True]
        def F(s):
            if first[0]:
                first[0] = False
                print("running", flush=True)
            time.sleep(0.002 * (np.size(s) if {vectorized} else 1))
            return 1 / (s + 1)
        try:
            quorvane.invert(F, np.geomspace(0.1, 1e4, 2000), vectorized={vectorized})
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
    """)
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "running"
        time.sleep(0.2)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    finally:
        proc.kill()
    words = out.split()
    assert words and words[0] == "interrupted", out
    assert float(words[1]) - sent < 2.0
