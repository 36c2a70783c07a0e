"""Callables in the transforms: the NaN probe (bounded work, one warning) and
its promise to call f only where the quadrature calls it anyway."""

import math
import re
import warnings

import _quorvane
import numpy as np
import pytest

import quorvane as qv
from quorvane import transforms


def recording(f):
    seen = []

    def g(t):
        seen.append(t)
        return f(t)

    return g, seen


def sinh_decay(t):
    # sinh(t)·e^(-2t) is e^(-t)/2 in exact arithmetic, but sinh overflows beyond
    # t ≈ 710 and inf·0 is NaN: the contract bisected that NaN for minutes.
    with np.errstate(over="ignore", invalid="ignore"):
        return float(np.sinh(t) * np.exp(-2.0 * t))


@pytest.mark.parametrize("s", [1.0, 0.3 + 4.0j, 1e-9, 250.0 - 3.0j, 0.0, 5e-324, 1e16, 1.0 / 0.262144, 2e15 + 1.0j])
@pytest.mark.parametrize("t_max", [1e6, 30.0, 1e-3])
def test_probe_points_are_points_the_quadrature_evaluates(s, t_max):
    cfg = qv.TransformConfig()
    cfg.t_max = t_max
    g, seen = recording(lambda t: math.exp(-t))
    _quorvane.forward(g, s, cfg)
    centres = transforms._segment_centres(complex(s), t_max)
    assert centres  # at least one segment
    assert set(centres) <= set(seen)


@pytest.mark.parametrize(
    "call",
    [
        lambda f: qv.forward(f, 1.0),
        lambda f: qv.forward(f, 0.5 + 2.0j, qv.TransformConfig()),
        lambda f: qv.forward_batch(f, [1.0, 2.0, 3.0]),
    ],
    ids=["forward", "forward-cfg", "forward_batch"],
)
def test_nan_integrand_warns_once_and_stays_short(call):
    g, seen = recording(sinh_decay)
    with pytest.warns(qv.QuorvaneWarning) as record:
        result = call(g)
    values = result if isinstance(result, list) else [result]
    assert all(math.isnan(v.real) and math.isnan(v.imag) for v in values)
    assert len(record) == 1
    msg = str(record[0].message)
    assert re.match(r"forward(_batch)?: f\(t\) is nan at t = [0-9.]+ \(s = ", msg), msg
    assert "set cfg.t_max below that point" in msg
    # max_levels = 0: 15 evaluations per segment (and the probes), not 15·2^21.
    assert len(seen) < 2000 * len(values)


def test_nan_integrand_warning_points_at_the_callers_line():
    with pytest.warns(qv.QuorvaneWarning) as record:
        qv.forward(sinh_decay, 1.0)
    assert record[0].filename == __file__


def test_batch_cuts_short_only_the_values_of_s_that_meet_the_nan():
    # NaN at exactly one centre of the grid of s = 1 (and nowhere the s = 0.37 run looks).
    bad_t = transforms._segment_centres(1.0, 1e6)[-3]  # above τ, where the two grids differ

    def f(t):
        return math.nan if t == bad_t else math.exp(-t)

    with pytest.warns(qv.QuorvaneWarning, match=r"^forward_batch: f\(t\) is nan"):
        got = qv.forward_batch(f, [0.37, 1.0])
    assert got[0] == _quorvane.forward(f, 0.37)  # the full run, same bits
    assert math.isnan(got[1].real)


def test_probe_reads_only_plain_floats():
    # np.float32 NaN is a floating value too; an int is left to the contract.
    with pytest.warns(qv.QuorvaneWarning):
        assert math.isnan(qv.forward(lambda t: np.float32("nan"), 1.0).real)
    assert qv.forward(lambda t: 1, 2.0) == _quorvane.forward(lambda t: 1, 2.0)


def test_clean_integrands_do_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        qv.forward(lambda t: math.exp(-t) * math.cos(t), 0.5)
        qv.forward_batch(lambda t: 1.0 / (1.0 + t * t), [0.1, 10.0])


def test_inverse_unused_arguments_warn_once():
    with pytest.warns(qv.QuorvaneWarning, match=r"^inverse_weeks: sigma, cfg given but not used") as record:
        got = qv.inverse_weeks(lambda s: 1 / (s + 1), [1.0], sigma=0.5, cfg=qv.TransformConfig())
    assert len(record) == 1
    assert got == _quorvane.inverse_weeks(lambda s: 1 / (s + 1), [1.0])
    # With values the formula's check doubts, both are said in the one warning; the values stay the contract's.
    sin = lambda s: 1 / (s * s + 1)  # noqa: E731
    both = r"^inverse_weeks: b given but not used.*; also 2 of 3 values move"
    with pytest.warns(qv.QuorvaneWarning, match=both) as record:
        got = qv.inverse_weeks(sin, [1.0, 8.0, 12.0], b=1.0)
    assert len(record) == 1
    assert got == _quorvane.inverse_weeks(sin, [1.0, 8.0, 12.0])
