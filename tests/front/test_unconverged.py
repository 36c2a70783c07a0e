"""A result that is not what it claims to be says so.

The forward transforms warn when the adaptive quadrature accepted pieces at
``max_levels`` whose error estimate exceeds what the settings ask of the whole
integral; the value itself stays the contract's, bit for bit. ``fit`` warns
naming every result field that is inf or NaN.
"""

import math
import re
import warnings

import _quorvane
import numpy as np
import pytest

import quorvane as qv


def _cfg(**fields):
    cfg = qv.TransformConfig()
    for k, v in fields.items():
        setattr(cfg, k, v)
    return cfg


def _run(call):
    """(result, messages of the QuorvaneWarnings it gave)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, [str(w.message) for w in caught if issubclass(w.category, qv.QuorvaneWarning)]


# f, s, cfg, the piece the warning must name (its left end), or None when the integral converges.
DIVERGENT = [
    pytest.param(lambda t: 1.0 / t, 1.0, None, 1e-15, id="1/t at 0"),
    pytest.param((1.0).__truediv__, 2.0 + 1.0j, None, 1e-15, id="1/t as a builtin"),
    pytest.param(lambda t: t**-1.5, 0.5, None, 1e-15, id="t^-1.5 at 0"),
    pytest.param(lambda t: 1.0 / abs(t - 2.0), 1.0, None, None, id="1/|t-2| inside"),
    # Every piece is cut off at depth 0 with tolerances no rule can meet.
    pytest.param(math.cos, 1.0, _cfg(tol=0.0, rel_tol=0.0, max_levels=0), None, id="zero tolerances"),
]


@pytest.mark.parametrize(("f", "s", "cfg", "left"), DIVERGENT)
def test_forward_warns_where_the_quadrature_did_not_converge_and_keeps_the_contract_value(f, s, cfg, left):
    value, messages = _run(lambda: qv.forward(f, s, cfg))
    assert len(messages) == 1
    assert messages[0].startswith("forward: the adaptive quadrature did not meet its tolerance at s = ")
    assert f"max_levels = {20 if cfg is None else cfg.max_levels}" in messages[0]
    if left is not None:
        assert f"on t in [{left:.6g}, " in messages[0]
    raw = _quorvane.forward(f, s) if cfg is None else _quorvane.forward(f, s, cfg)
    assert complex(value).__repr__() == complex(raw).__repr__()


# Integrals that converge, with their closed forms: no warning, and the value
# as accurate as the settings ask. The logarithm's singularity at 0 also ends
# at max_levels, with an error estimate far below the target.
CONVERGENT = [
    (lambda t: math.exp(-2.0 * t), 1.0, 1.0 / 3.0),
    (lambda t: math.exp(-t) * math.cos(3.0 * t), 0.5 + 2.0j, (1.5 + 2.0j) / ((1.5 + 2.0j) ** 2 + 9.0)),
    (lambda t: math.log(t) * math.exp(-t), 1.0, -(0.5772156649015329 + math.log(2.0)) / 2.0),
]


@pytest.mark.parametrize(("f", "s", "exact"), CONVERGENT)
def test_forward_is_silent_when_the_integral_converges(f, s, exact):
    value, messages = _run(lambda: qv.forward(f, s))
    assert messages == []
    assert abs(value - exact) <= 1e-6 * abs(exact)


# An integrand that has not decayed where the range ends: the value is the
# integral cut off there. f, s, the closed form F(s) (None: no transform at
# this s), and whether the cutoff costs more than the settings' tolerance.
CUT_OFF = [
    pytest.param(lambda t: 1.0, 0.0, None, True, id="level at s = 0"),
    pytest.param(lambda t: 1.0, 1e-7, 1e7, True, id="level, s below 1/t_max"),
    pytest.param(math.sin, 0.0, None, True, id="sin at s = 0"),
    pytest.param(lambda t: 1.0 / (1.0 + t) ** 2, 0.0, 1.0, True, id="1/(1+t)^2 at s = 0: off by 1e-6"),
    pytest.param(lambda t: 1.0, 1e-3, 1e3, False, id="level, s = 1e-3"),
    pytest.param(lambda t: t, 0.01, 1e4, False, id="t at s = 0.01"),
    pytest.param(lambda t: math.exp(-t), 0.0, 1.0, False, id="e^-t at s = 0"),
]


@pytest.mark.parametrize(("f", "s", "exact", "cut"), CUT_OFF)
def test_forward_says_when_the_range_cut_the_integral_short(f, s, exact, cut):
    value, messages = _run(lambda: qv.forward(f, s))
    assert complex(value).__repr__() == complex(_quorvane.forward(f, s)).__repr__()
    if not cut:
        assert messages == [] and abs(value - exact) <= 1e-8 * abs(exact)
        return
    assert len(messages) == 1
    assert re.match(r"forward: the integrand f\(t\)·e\^\(-st\) has not decayed by the end of the range at s = ",
                    messages[0]), messages[0]
    assert "raise cfg.t_max" in messages[0]
    # What it says is true: the value misses F(s) by more than rel_tol, or F(s) does not exist.
    assert exact is None or abs(value - exact) > 1e-8 * abs(exact)


def test_forward_batch_counts_the_values_cut_short_in_its_one_warning():
    # 1/t meets the quadrature's tolerance at no s; a level's integral is also cut short at s = 0 and 1e-7.
    values, messages = _run(lambda: qv.forward_batch(lambda t: 1.0, [0.0, 1e-7, 1.0, 2.0]))
    assert len(messages) == 1
    assert "has not decayed by the end of the range at 2 of 4 values of s (first s = 0j)" in messages[0]
    _, messages = _run(lambda: qv.forward_batch(lambda t: 1.0 / t, [0.0, 1.0]))
    assert len(messages) == 1
    assert re.search(r"did not meet its tolerance at 2 of 2 values .*; also the integrand .* at 1 of 2 values",
                     messages[0]), messages[0]


def test_forward_batch_warns_once_naming_how_many_values_missed():
    # 1/t near 0 meets the tolerance nowhere; the second function only for the first s.
    values, messages = _run(lambda: qv.forward_batch(lambda t: 1.0 / t, [1.0, 2.0, 3.0 + 1.0j]))
    assert len(messages) == 1
    assert "3 of 3 values of s (first s = (1+0j))" in messages[0]
    raw = _quorvane.forward_batch(lambda t: 1.0 / t, [1.0, 2.0, 3.0 + 1.0j])
    assert repr(values) == repr(raw)
    _, silent = _run(lambda: qv.forward_batch(lambda t: math.exp(-t), [1.0, 2.0, 3.0 + 1.0j]))
    assert silent == []


def test_forward_discrete_warns_only_when_its_settings_cannot_be_met():
    t = np.linspace(0.0, 20.0, 401)
    f = np.exp(-t) * np.cos(3.0 * t)
    s = [1.0, 2.0 + 1.0j]
    values, messages = _run(lambda: qv.forward_discrete(t, f, s, _cfg(tol=0.0, rel_tol=0.0, max_levels=4)))
    assert len(messages) == 1 and messages[0].startswith("forward_discrete: ")
    assert "2 of 2 values of s" in messages[0]
    assert repr(values) == repr(_quorvane.forward_discrete(t, f, s, _cfg(tol=0.0, rel_tol=0.0, max_levels=4)))
    _, silent = _run(lambda: qv.forward_discrete(t, f, s))
    assert silent == []


def test_a_nan_integrand_gives_one_warning_not_two():
    # The NaN probe's warning already says the result is NaN; the cut-short run must not add another.
    value, messages = _run(lambda: qv.forward(lambda t: math.nan, 1.0))
    assert len(messages) == 1 and "is nan at t =" in messages[0]
    assert math.isnan(value.real)


def test_fit_names_every_result_field_that_overflowed():
    # Values near 1e155 with sigma 1e145: the weighted residuals are fine, their
    # squares' sum overflows (rss and chi2 are inf) while the fit itself converges.
    t = np.linspace(0.0, 10.0, 200)
    rng = np.random.default_rng(1)
    scale = 1e160
    y = scale * (np.exp(-t) + 0.5 * np.exp(-t / 3.0) + rng.normal(0.0, 1e-3, t.size))
    res, messages = _run(lambda: qv.fit(t, y, sigma=np.full(t.size, 1e-10 * scale)))
    bad = [name for name in ("rss", "chi2") if not math.isfinite(getattr(res, name))]
    assert bad, "the fixture no longer overflows; pick a larger scale"
    assert len(messages) == 1
    found = re.search(r"(?:^fit: |; )([a-z0-9_, ]+) not finite \(inf or NaN\)", messages[0])
    assert found, messages[0]
    named = found.group(1).split(", ")
    assert set(bad) <= set(named)
    for name in named:
        value = getattr(res, name)
        finite = np.isfinite(np.asarray(list(value.values()) if isinstance(value, dict) else value)).all()
        assert not finite, name


def test_fit_with_finite_fields_gives_no_overflow_note():
    t = np.linspace(0.0, 10.0, 200)
    y = 2.0 * np.exp(-0.5 * t) + 0.01 * np.random.default_rng(2).normal(size=t.size)
    _, messages = _run(lambda: qv.fit(t, y, n_components=1))
    assert messages == []
