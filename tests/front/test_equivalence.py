"""The public functions return exactly what the contract returns for valid input.

Bits are compared, not values: every float (real and imaginary parts, every
component field) must carry the same 64-bit pattern, and the result types
must match, so that switching from ``_quorvane`` to ``quorvane`` changes no
result anywhere.
"""

import math
import struct
import types
import warnings

import _quorvane
import numpy as np
import pytest

import quorvane as qv
from quorvane import QuorvaneWarning

u = _quorvane.utils

T = np.geomspace(0.01, 100.0, 300)
F = u.add_noise(u.gen_exp_sum(T, [1.0, 0.6, 0.3], [5.0, 0.5, 0.05]), 0.002, 7)
S = np.array([0.05, 0.7 + 2.0j, 3.0 - 1.0j, 18.0])
T_LIN = np.linspace(0.0, 30.0, 200)
F_LIN = np.exp(-T_LIN) * np.cos(2.0 * T_LIN)


def _component(amplitude, rate, frequency=0.0, phase=0.0):
    c = _quorvane.ExponentialComponent()
    c.amplitude, c.rate, c.frequency, c.phase = amplitude, rate, frequency, phase
    return c


COMPONENTS = [_component(1.0, 5.0), _component(0.6, 0.5, 1.5, 0.3), _component(-0.3, 0.05)]


def _tcfg(**fields):
    cfg = _quorvane.TransformConfig()
    for k, v in fields.items():
        setattr(cfg, k, v)
    return cfg


def _dcfg(**fields):
    cfg = _quorvane.DecomposeConfig()
    for k, v in fields.items():
        setattr(cfg, k, v)
    return cfg


def damped(t):
    return math.exp(-t) * math.cos(2.0 * t)


def laplace_of_exp(s):
    return 1.0 / (s + 1.0)


# (name in the public package, the contract's function, positional args, keyword args)
CASES = [
    ("forward", _quorvane.forward, (damped, 0.7 + 2.0j), {}),
    ("forward", _quorvane.forward, (damped, 3.0), {"cfg": _tcfg(tol=1e-12, max_levels=12, t_max=50.0)}),
    ("forward_batch", _quorvane.forward_batch, (damped, S), {}),
    ("forward_batch", _quorvane.forward_batch, (damped, list(S)), {"cfg": _tcfg(rel_tol=1e-6)}),
    ("forward_discrete", _quorvane.forward_discrete, (T_LIN, F_LIN, S), {}),
    ("forward_discrete", _quorvane.forward_discrete, (list(T_LIN), list(F_LIN), S), {"cfg": _tcfg(t_max=30.0)}),
    ("inverse_weeks", _quorvane.inverse_weeks, (laplace_of_exp, [0.1, 1.0, 5.0]), {}),
    ("inverse_weeks", _quorvane.inverse_weeks, (laplace_of_exp, np.array([0.5, 2.0])), {"N": 11}),
    ("decompose", _quorvane.decompose, (T, F), {}),
    ("decompose", _quorvane.decompose, (T, F), {"cfg": _dcfg(scale_min=0.1, scale_max=0.3, use_aic=False)}),
    ("decompose_deflate", _quorvane.decompose_deflate, (T, F), {}),
    ("decompose_deflate", _quorvane.decompose_deflate, (T, F, _dcfg(use_aic=False), 3, 1e-8), {}),
    ("reconstruct", _quorvane.reconstruct, (COMPONENTS, T), {}),
    ("reconstruct_laplace", _quorvane.reconstruct_laplace, (COMPONENTS, S), {}),
    ("utils.to_log_plane", u.to_log_plane, (T, F), {}),
    ("utils.to_log_plane", u.to_log_plane, (T, F), {"n": 37}),
    ("utils.suggest_log_range", u.suggest_log_range, (T, F), {}),
    ("utils.aic", u.aic, (0.37, 300, 4), {}),
    ("utils.bic", u.bic, (0.37, 300, 4), {}),
    ("utils.gen_step", u.gen_step, (T,), {"t0": 2.0, "amplitude": -1.5}),
    ("utils.gen_damped_sine", u.gen_damped_sine, (T, 1.2, 0.3, 4.0, 0.5), {}),
    ("utils.gen_exp_sum", u.gen_exp_sum, (T, [1.0, 0.5], np.array([2.0, 0.1])), {}),
    ("utils.gen_diffusion", u.gen_diffusion, (T_LIN,), {"amplitude": 3.0}),
    ("utils.add_noise", u.add_noise, (F, 0.01), {"seed": 12345}),
    ("utils.estimate_noise", u.estimate_noise, (F,), {}),
]


def bits(value):
    """A comparable image of a result, with every float as its bit pattern."""
    if isinstance(value, float):
        return ("f", struct.pack("<d", value))
    if isinstance(value, complex):
        return ("c", struct.pack("<dd", value.real, value.imag))
    if isinstance(value, np.ndarray):
        return ("a", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [bits(v) for v in value])
    if isinstance(value, _quorvane.ExponentialComponent):
        fields = ("amplitude", "rate", "decay_time", "frequency", "phase", "significance", "log_time")
        return ("component", [bits(getattr(value, k)) for k in fields])
    raise AssertionError(f"unexpected result type {type(value)}")


def public(name):
    obj = qv
    for part in name.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize(("name", "raw", "args", "kwargs"), CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_same_bits_as_the_contract(name, raw, args, kwargs):
    expected = raw(*args, **kwargs)
    with warnings.catch_warnings():
        # What the wrappers say of a result (inverse_weeks: e^-t at t = 5 loses its digits; the decompositions'
        # defaults merge these three decays) leaves the values the contract's: that is what is compared here.
        if name in ("inverse_weeks", "decompose", "decompose_deflate"):
            warnings.simplefilter("ignore", QuorvaneWarning)
        got = public(name)(*args, **kwargs)
    assert type(got) is type(expected)
    assert bits(got) == bits(expected)


def test_every_contract_function_is_in_the_table():
    covered = {c[0] for c in CASES}
    contract = {n for n, v in vars(_quorvane).items() if isinstance(v, types.BuiltinFunctionType)}
    contract |= {f"utils.{n}" for n, v in vars(u).items() if isinstance(v, types.BuiltinFunctionType)}
    assert len(contract) == 18
    assert covered == contract


def test_records_are_the_contracts_own_types():
    # The contract's functions accept only these exact types, so the package must not wrap them.
    assert qv.TransformConfig is _quorvane.TransformConfig
    assert qv.DecomposeConfig is _quorvane.DecomposeConfig
    assert qv.ExponentialComponent is _quorvane.ExponentialComponent


def test_seeded_noise_is_reproducible_through_the_package():
    a = qv.utils.add_noise(np.zeros(50), 0.5, seed=3)
    assert bits(a) == bits(qv.utils.add_noise(np.zeros(50), 0.5, seed=3))
    assert not np.array_equal(a, qv.utils.add_noise(np.zeros(50), 0.5, seed=4))
