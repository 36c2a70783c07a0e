"""quorvane.invert: accuracy on closed-form pairs per method, vectorized against
scalar F, the Stehfest route against the contract, errors and NaN handling."""

from __future__ import annotations

import cmath
import dataclasses
import math
import warnings

import _quorvane
import numpy as np
import pytest
from support.invert import PAIRS, Pair

import quorvane
from quorvane import QuorvaneWarning

# The accuracy classes of tests/support/invert.py are the targets. Poles and
# branch points on the real axis sit at the roundoff of F's values amplified by
# e^{gamma t} (1e-11 to 3e-11 at 1e-3 of the peak, moving with the last bits of
# F), so their per-pair bound gets a factor 2 where F's own rounding decides.
ROUNDOFF_MARGIN = 2.5


def bound(pair: Pair) -> float:
    return pair.target * (ROUNDOFF_MARGIN if pair.kind == "real axis" else 1.0)


def run(pair: Pair, t, **kwargs):
    """invert on a pair; times next to a jump do not converge, and say so."""
    with warnings.catch_warnings():
        if pair.jump is not None:
            warnings.filterwarnings("ignore", r"invert: \d+ of \d+ values are not converged", QuorvaneWarning)
        F = pair.Fv if kwargs.get("vectorized") else pair.F
        return quorvane.invert(F, t, full_output=True, **kwargs)


# 40 points: a table for one or two t; 120: for three or four. The fixed
# order of "dehoog" (M = 24, a table per t) does not resolve a damped
# oscillation to ωt = 40; "auto" raises it.
DE_HOOG_CASES = [
    pytest.param(pair, method, n, id=f"{pair.name}-{method}-{n}")
    for pair in PAIRS
    for method, n in [("auto", 40), ("auto", 120), ("dehoog", 40)]
    if not (method == "dehoog" and pair.kind == "damped")
]


@pytest.mark.parametrize(("pair", "method", "n"), DE_HOOG_CASES)
def test_de_hoog_meets_the_accuracy_of_each_class(pair, method, n):
    t = pair.times(n)
    res = run(pair, t, method=method)
    assert pair.error(t, res.f) <= bound(pair)
    assert not np.any(res.status == "nonfinite")


def test_shared_tables_spend_far_fewer_calls():
    # A curve of 1 000 t over 7.6 octaves: 31 tables of 49 values and more,
    # against about 37 values per t when t are too far apart to share (a
    # factor 2 between neighbours here).
    pair = PAIRS[0]
    t = pair.times(1000)
    shared = quorvane.invert(pair.F, t, full_output=True)
    alone = quorvane.invert(pair.F, 0.1 * 2.0 ** np.arange(8), full_output=True)
    assert shared.calls / t.size < alone.calls / alone.f.size / 10


@pytest.mark.parametrize("pair", [p for p in PAIRS if p.smooth], ids=lambda p: p.name)
@pytest.mark.parametrize("n", [40, 2000])
def test_talbot_meets_the_class_accuracy_on_smooth_F_with_honest_estimates(pair, n):
    # 14 evaluations per t and one on the real axis per call. The optimised
    # contour reaches 3e-14 to 1e-11 here (a tenth to a half of the target), also
    # on a dense grid, where points sit just above the 1e-3 floor of the measure.
    t = pair.times(n)
    res = quorvane.invert(pair.F, t, method="talbot", full_output=True)
    assert res.calls - res.check_calls == 14 * t.size + 1
    assert pair.error(t, res.f) <= pair.target
    assert (res.status == "converged").all()
    # The estimate bounds the error at every t (measured: at most 0.3 of it).
    assert np.all(np.abs(res.f - pair.f(t)) <= res.error)


@pytest.mark.parametrize("pair", PAIRS, ids=lambda p: p.name)
def test_de_hoog_estimates_are_not_below_the_error_where_converged(pair):
    # Truncation and roundoff; the series' aliasing of f at five times t (1e-13
    # of it) is outside the estimate, so it is allowed for. Measured: the
    # estimate is above the error everywhere except on the shared tables of
    # 120 t, by up to 1.3x for an undamped oscillation and 6.5x for the damped
    # one deep in its tail (|f| ~ 1e-4, errors near 5e-13): the factor 8.
    for n in (40, 120):
        t = pair.times(n)
        res = run(pair, t)
        keep = res.status == "converged"
        if pair.jump is not None:
            keep &= np.abs(t - pair.jump) >= 0.5
        exact = pair.f(t)
        allowed = 8 * (res.error + 1e-13 * np.abs(exact).max())
        assert np.all((np.abs(res.f - exact) <= allowed)[keep])


@pytest.mark.parametrize(("name", "t"), [("1/(s²+1)", [15.0, 20.0]), ("e^(-s)/s", [0.5])])
def test_talbot_flags_what_it_cannot_invert(name, t):
    # The contour shrinks with 1/t until it passes right of the poles ±i; before
    # the delay, e^{-s} grows along it without bound. The values are wrong,
    # not slowly converging, and the comparison with de Hoog says so.
    pair = next(p for p in PAIRS if p.name == name)
    with np.errstate(all="ignore"), pytest.warns(QuorvaneWarning, match=r"^invert: \d+ of \d+ values are not conv"):
        res = quorvane.invert(pair.Fv, t, method="talbot", vectorized=True, full_output=True)
    assert np.all(np.abs(res.f - pair.f(np.asarray(t))) > 1e-3)
    assert not np.any(res.status == "converged")


@pytest.mark.parametrize("pair", PAIRS, ids=lambda p: p.name)
@pytest.mark.parametrize("n", [30, 150])
def test_vectorized_agrees_with_scalar(pair, n):
    t = pair.times(n)
    scalar = run(pair, t)
    vector = run(pair, t, vectorized=True)
    # NumPy and cmath round F differently in the last bit; both are within the
    # class accuracy of the exact f, so of each other.
    assert pair.error(t, vector.f) <= bound(pair)
    keep = np.ones(t.shape, bool) if pair.jump is None else np.abs(t - pair.jump) >= 0.5
    tol = 2 * bound(pair) * np.abs(pair.f(t)).max()
    np.testing.assert_allclose(vector.f[keep], scalar.f[keep], rtol=2 * bound(pair), atol=tol)


def test_vectorized_F_is_called_once_per_round_on_all_abscissae():
    seen = []

    def F(s):
        seen.append(s.shape)
        assert s.dtype == np.complex128
        return 1 / (s + 1)

    t = np.array([0.5, 1.0, 2.0])
    res = quorvane.invert(F, t, vectorized=True, full_output=True)
    assert sum(shape[0] for shape in seen) == res.calls
    # The first round holds every table's first 33 values (order 16) and the
    # real-axis probe's samples. The second evaluation starts once the first
    # is done (it confirms final values) and asks only for its odd abscissae;
    # on smooth F each evaluation takes a few steps of the schedule, one
    # round each, far from its ten.
    assert seen[0][0] >= 2 * 33 + 2 and len(seen) <= 10
    assert res.check_calls < res.calls - res.check_calls


def test_stehfest_is_the_contract_route_bit_for_bit():
    t = np.array([0.3, 1.0, 4.0])
    F = PAIRS[0].F
    got = quorvane.invert(F, t, method="stehfest", full_output=True)
    assert got.f.tolist() == _quorvane.inverse_weeks(F, t)
    # 18 terms per t, and 14 more for the formula's own check.
    assert got.calls == (18 + 14) * 3 and got.check_calls == 14 * 3 and (got.status == "unestimated").all()
    vec = quorvane.invert(PAIRS[0].Fv, t, method="stehfest", vectorized=True)
    np.testing.assert_allclose(vec, got.f, rtol=1e-14)


@pytest.mark.parametrize("vectorized", [False, True])
def test_stehfest_honours_the_abscissa(vectorized):
    # e^t from 1/(s - 1): the real-axis formula samples F right of the pole
    # only when its abscissae are shifted (once the abscissa was recorded but
    # not used: 1 344 for e^2 = 7.39, without a word). The shifted route is the
    # contract's formula on F(s + 1), times e^t, to its rounding; the formula
    # itself is good to about 1e-5 here.
    t = np.array([0.5, 1.0, 2.0, 5.0])

    def F(s):
        return 1 / (s - 1)

    got = quorvane.invert(F, t, method="stehfest", abscissa=1.0, vectorized=vectorized, full_output=True)
    shifted = np.array(_quorvane.inverse_weeks(lambda s: F(s + 1.0), t)) * np.exp(t)
    np.testing.assert_allclose(got.f, shifted, rtol=1e-14)
    np.testing.assert_allclose(got.f, np.exp(t), rtol=1e-4)
    assert got.abscissa == 1.0


def test_stehfest_misses_what_de_hoog_gets():
    # The reason for the complex-plane route: the real axis cannot see oscillation.
    t = np.array([1.0, 2.0, 3.0])
    sin = next(p for p in PAIRS if p.name == "1/(s²+1)")
    with pytest.warns(QuorvaneWarning, match=r"^invert: \d of 3 values move by more than 0\.003 .* Stehfest terms"):
        smoothed = quorvane.invert(sin.F, t, method="stehfest")
    assert np.max(np.abs(smoothed - np.sin(t))) > 1e-2
    assert np.max(np.abs(quorvane.invert(sin.F, t) - np.sin(t))) < 1e-10


@pytest.mark.parametrize("pair", PAIRS, ids=[p.name for p in PAIRS])
def test_stehfest_values_off_by_more_than_a_percent_are_always_said(pair):
    # The verdict of the formula's own check, one t per call (the measure is then relative to |f(t)|
    # alone): every value off by more than 1e-2 must come with the warning; right ones mostly without.
    missed, said = [], 0
    for t in pair.times(12):
        exact = float(pair.f(np.array([t]))[0])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", QuorvaneWarning)
            got = quorvane.inverse_weeks(pair.F, [t])[0]
        warned = any("Stehfest terms" in str(w.message) for w in caught)
        said += warned
        if exact != 0.0 and abs(got - exact) > 1e-2 * abs(exact) and not warned:
            missed.append((t, got, exact))
    assert missed == []
    if pair.name in ("1/s²", "1/√s", "log(s)/s"):  # smooth, and within reach at every t
        assert said == 0


def test_shapes_and_types():
    F = PAIRS[0].F
    scalar = quorvane.invert(F, 1.0)
    assert isinstance(scalar, np.float64) and abs(scalar - math.exp(-1)) < 1e-12
    grid = np.array([[0.5, 1.0], [2.0, 4.0]])
    f = quorvane.invert(F, grid)
    assert f.shape == (2, 2) and f.dtype == np.float64
    np.testing.assert_allclose(f, np.exp(-grid), rtol=1e-11)
    assert quorvane.invert(F, []).shape == (0,)
    assert quorvane.invert(F, [1, 2]).dtype == np.float64  # integer times are fine
    # F may return ints, floats and NumPy scalars as well as complex.
    assert quorvane.invert(lambda s: 0, 1.0) == 0.0
    assert abs(quorvane.invert(lambda s: np.complex128(1 / (s + 1)), 1.0) - math.exp(-1)) < 1e-12


def test_full_output_is_immutable_and_readable():
    res = quorvane.invert(PAIRS[0].F, [0.5, 1.0], full_output=True)
    with pytest.raises(dataclasses.FrozenInstanceError):
        res.calls = 0
    with pytest.raises(ValueError):
        res.f[0] = 1.0
    text = repr(res)
    assert "method='auto'" in text and f"calls={res.calls}" in text and "converged: 2" in text
    assert np.all(res.order >= 16) and np.all(res.error < 1e-10 * np.abs(res.f))


def test_error_estimate_is_an_honest_scale():
    # Where the estimate says converged, the true error is within the tolerance
    # (relative, or absolute against 1e-3 of the peak) up to a factor 10.
    for pair in PAIRS:
        t = pair.times(40)
        res = run(pair, t)
        exact = pair.f(t)
        scale = np.maximum(np.abs(exact), 1e-3 * np.abs(exact).max())
        ok = res.status == "converged"
        if pair.jump is not None:
            ok &= np.abs(t - pair.jump) >= 0.5
        assert np.all(np.abs(res.f - exact)[ok] <= 10 * 1e-10 * scale[ok] + 10 * res.error[ok]), pair.name


# ---------------------------------------------------------------------------
# Errors


@pytest.mark.parametrize(
    ("kwargs", "match"),
    [
        ({"t": 0.0}, r"^invert: t must be > 0"),
        ({"t": [1.0, -2.0]}, r"^invert: t must be > 0"),
        ({"t": [1.0, np.nan]}, r"^invert: t\[1\] is .*nan.*must be finite"),
        ({"t": np.inf}, r"^invert: t\[0\] is .*inf.*must be finite"),
        ({"method": "laguerre"}, r"^invert: unknown method 'laguerre'"),
        ({"tol": 0.0}, r"^invert: tol must be in \(0, 1\)"),
        ({"tol": 1.0}, r"^invert: tol must be in \(0, 1\)"),
        ({"tol": np.nan}, r"^invert: tol must be finite"),
    ],
)
def test_bad_arguments(kwargs, match):
    args = {"t": 1.0} | kwargs
    t = args.pop("t")
    with pytest.raises(ValueError, match=match):
        quorvane.invert(lambda s: 1 / s, t, **args)


def test_F_not_callable_or_not_returning_a_number():
    with pytest.raises(TypeError, match="^invert: F must be callable"):
        quorvane.invert(3.0, 1.0)
    with pytest.raises(TypeError, match=r"^invert: F returned 'abc' at s = \(.*j\); expected a real or complex number"):
        quorvane.invert(lambda s: "abc", 1.0)
    with pytest.raises(TypeError, match=r"^invert: F returned None at s = "):
        quorvane.invert(lambda s: None, [1.0], method="talbot")
    with pytest.raises(TypeError, match=r"^invert: F returned 'x' at s = "):
        quorvane.invert(lambda s: "x", [1.0], method="stehfest")
    text = r"(?s)^invert: vectorized F returned .* \(dtype <U1\) for the \d+ abscissae starting at s = "
    with pytest.raises(TypeError, match=text):
        quorvane.invert(lambda s: np.full(s.shape, "x"), [1.0], vectorized=True)
    with pytest.raises(ValueError, match=r"^invert: vectorized F returned shape \(2,\) for an array of shape"):
        quorvane.invert(lambda s: np.ones(2), [1.0], vectorized=True)


class Boom(Exception):
    pass


@pytest.mark.parametrize("method", ["auto", "talbot", "stehfest"])
@pytest.mark.parametrize("vectorized", [False, True])
def test_exception_from_F_reaches_the_caller_unchanged(method, vectorized):
    raised = Boom("from F")

    def F(s):
        raise raised

    with pytest.raises(Boom) as info:
        quorvane.invert(F, [1.0, 2.0], method=method, vectorized=vectorized)
    assert info.value is raised


@pytest.mark.parametrize("vectorized", [False, True])
def test_nan_from_F_gives_nan_at_the_affected_t_only(vectorized):
    # NaN right of Re s = 3: the contour abscissa gamma = 14.97/(2t) of every
    # t < 2.5 lies there; the larger t are unaffected.
    def F(s):
        if vectorized:
            return np.where(s.real > 3.0, np.nan, 1 / (s + 1))
        return complex("nan") if s.real > 3.0 else 1 / (s + 1)

    t = np.array([0.5, 1.0, 3.0, 4.0])
    with pytest.warns(QuorvaneWarning, match=r"^invert: 2 of 4 values are not converged \(nonfinite: 2;"):
        res = quorvane.invert(F, t, vectorized=vectorized, full_output=True)
    assert np.isnan(res.f[:2]).all() and (res.status[:2] == "nonfinite").all()
    np.testing.assert_allclose(res.f[2:], np.exp(-t[2:]), rtol=1e-10)


def test_nan_everywhere_and_infinite_F_end_quickly_with_nan():
    for F in (lambda s: complex("nan"), lambda s: cmath.inf):
        with pytest.warns(QuorvaneWarning, match=r"nonfinite: 2"):
            res = quorvane.invert(F, [1.0, 2.0], full_output=True)
        # One round of order 16 for the shared table, one per t once it is
        # split, then nothing more (the same for the second evaluation).
        assert np.isnan(res.f).all() and res.calls - res.check_calls <= 3 * 33
        with pytest.warns(QuorvaneWarning, match=r"nonfinite: 1"):
            assert np.isnan(quorvane.invert(F, [1.0], method="talbot")).all()


def test_a_constant_F_is_flagged_at_little_cost():
    # F = 1 is the transform of a delta at t = 0: no function for t > 0 to
    # converge to. Its coefficients all have one modulus, which once read as a
    # resonance peak at every index and grew the tables to their cap (15 000
    # calls for 30 t); now the values are 0 to rounding and flagged.
    t = np.geomspace(0.1, 20, 30)
    with pytest.warns(QuorvaneWarning, match=r"not_converged: 30"):
        res = quorvane.invert(lambda s: 1.0, t, full_output=True)
    assert res.calls < 30 * 33 and np.all(np.abs(res.f) < 1e-10)


# ---------------------------------------------------------------------------
# Warnings


# Talbot has no node on the real axis: its check is one extra value there.
@pytest.mark.parametrize("method", ["auto", "talbot"])
def test_complex_f_is_reported(method):
    # 1/(s - i) is the transform of e^{it}: not real, so not invertible here.
    with pytest.warns(QuorvaneWarning, match=r"^invert: F\(s\) is not real for real s"):
        quorvane.invert(lambda s: 1 / (s - 1j), [1.0, 2.0], method=method)


@pytest.mark.parametrize("method", ["auto", "talbot"])
def test_roundoff_imaginary_part_is_silent(method):
    # Imaginary parts at the roundoff level (here exactly zero on the real
    # axis, as for any F written in complex arithmetic) raise nothing.
    f = quorvane.invert(lambda s: cmath.exp(-cmath.sqrt(s)), [1.0], method=method)
    assert f[0] == pytest.approx(math.exp(-0.25) / (2 * math.sqrt(math.pi)), rel=1e-11)


def test_unmet_tolerance_is_reported():
    # At the jump of a delayed step no order converges.
    text = r"^invert: 1 of 2 values are not converged \(not_converged: 1; first at t = 1:"
    with pytest.warns(QuorvaneWarning, match=text):
        f = quorvane.invert(lambda s: cmath.exp(-s) / s, [1.0, 3.0])
    assert f[1] == pytest.approx(1.0, abs=1e-10)
