"""Input the methods cannot handle is refused before any work, with a message
that names the public function, the argument and (for arrays) the first bad
index.

Each row is input the contract module accepts and turns into a silent wrong
answer, a near-hang or an unreadable error; the comment says what it does.
"""

import math
import re

import numpy as np
import pytest

import quorvane as qv

T = np.geomspace(0.01, 100.0, 200)
F = np.exp(-0.5 * T) + 0.3 * np.exp(-0.05 * T)
T_LIN = np.linspace(0.0, 10.0, 101)
F_LIN = np.exp(-T_LIN)


def exp_decay(t):
    return math.exp(-t)


def with_nan(a, i):
    a = np.array(a, dtype=float)
    a[i] = np.nan
    return a


def swapped(a, i):
    a = np.array(a, dtype=float)
    a[i], a[i + 1] = a[i + 1], a[i]
    return a


def tcfg(**fields):
    cfg = qv.TransformConfig()
    for k, v in fields.items():
        setattr(cfg, k, v)
    return cfg


def dcfg(**fields):
    cfg = qv.DecomposeConfig()
    for k, v in fields.items():
        setattr(cfg, k, v)
    return cfg


def comp(**fields):
    c = qv.ExponentialComponent()
    for k, v in fields.items():
        setattr(c, k, v)
    return c


# (id, call, exception type, pattern the message must match after "<function>: ")
ROWS = [
    # forward: NaN s ran 74 s for a NaN; infinite parts, Re(s) < 0 and bad settings
    ("forward-nan-s", lambda: qv.forward(exp_decay, float("nan")), ValueError, r"forward: s must be finite, got \(nan"),
    ("forward-inf-s", lambda: qv.forward(exp_decay, complex(1.0, math.inf)), ValueError, r"forward: s must be finite"),
    ("forward-negative-re", lambda: qv.forward(exp_decay, -0.5), ValueError, r"forward: Re\(s\) must be >= 0"),
    ("forward-overflowing-modulus", lambda: qv.forward(exp_decay, complex(1.5e308, 1.5e308)), ValueError,
     r"forward: \|s\| must be finite"),
    ("forward-not-callable", lambda: qv.forward(3.0, 1.0), TypeError, r"forward: f must be callable, got float"),
    ("forward-s-string", lambda: qv.forward(exp_decay, "1"), TypeError, r"forward: s must be a number, got str"),
    ("forward-cfg-wrong-record", lambda: qv.forward(exp_decay, 1.0, qv.DecomposeConfig()), TypeError,
     r"forward: cfg must be a TransformConfig or None, got DecomposeConfig"),
    ("forward-nan-tol", lambda: qv.forward(exp_decay, 1.0, tcfg(tol=math.nan)), ValueError,
     r"forward: cfg\.tol must be >= 0 and not NaN"),
    ("forward-negative-rel-tol", lambda: qv.forward(exp_decay, 1.0, tcfg(rel_tol=-1.0)), ValueError,
     r"forward: cfg\.rel_tol must be >= 0"),
    ("forward-negative-levels", lambda: qv.forward(exp_decay, 1.0, tcfg(max_levels=-1)), ValueError,
     r"forward: cfg\.max_levels must be >= 0, got -1"),
    ("forward-inf-t-max", lambda: qv.forward(exp_decay, 1.0, tcfg(t_max=math.inf)), ValueError,
     r"forward: cfg\.t_max must be finite and > 0, got inf"),
    ("forward-nan-t-max", lambda: qv.forward(exp_decay, 1.0, tcfg(t_max=math.nan)), ValueError,
     r"forward: cfg\.t_max must be finite and > 0, got nan"),
    # forward_batch: the first bad s is named
    ("batch-nan-s", lambda: qv.forward_batch(exp_decay, [1.0, 2.0, math.nan]), ValueError,
     r"forward_batch: s_vals\[2\] is \(nan"),
    ("batch-negative-re", lambda: qv.forward_batch(exp_decay, [1.0, -2.0]), ValueError,
     r"forward_batch: Re\(s_vals\[1\]\) must be >= 0"),
    ("batch-2d-s", lambda: qv.forward_batch(exp_decay, [[1.0], [2.0]]), ValueError,
     r"forward_batch: s_vals must be a 1-D array, got shape \(2, 1\)"),
    # forward_discrete: one NaN sample ran 9-14 s for a NaN; unsorted times gave 2.27e-5 for 0.788
    ("discrete-nan-sample", lambda: qv.forward_discrete(T_LIN, with_nan(F_LIN, 40), [1.0]), ValueError,
     r"forward_discrete: f\[40\] is nan; values must be finite"),
    ("discrete-inf-time", lambda: qv.forward_discrete(np.r_[T_LIN[:-1], math.inf], F_LIN, [1.0]), ValueError,
     r"forward_discrete: t\[100\] is inf"),
    ("discrete-descending", lambda: qv.forward_discrete(T_LIN[::-1], F_LIN[::-1], [1.0]), ValueError,
     r"forward_discrete: t must be strictly increasing; t\[1\] = 9\.9 follows 10\.0"),
    ("discrete-shuffled", lambda: qv.forward_discrete(swapped(T_LIN, 7), F_LIN, [1.0]), ValueError,
     r"forward_discrete: t must be strictly increasing; t\[8\]"),
    ("discrete-repeated-time", lambda: qv.forward_discrete([0.0, 1.0, 1.0, 2.0], [1.0, 0.5, 0.4, 0.1], [1.0]),
     ValueError, r"forward_discrete: t must be strictly increasing; t\[2\] = 1\.0 follows 1\.0"),
    ("discrete-lengths", lambda: qv.forward_discrete(T_LIN, F_LIN[:-1], [1.0]), ValueError,
     r"forward_discrete: t and f must have the same length, got 101 and 100"),
    ("discrete-one-sample", lambda: qv.forward_discrete([1.0], [1.0], [1.0]), ValueError,
     r"forward_discrete: t needs at least 2 values, got 1"),
    ("discrete-2d-f", lambda: qv.forward_discrete(T_LIN, np.stack([F_LIN, F_LIN]), [1.0]), ValueError,
     r"forward_discrete: f must be a 1-D array, got shape \(2, 101\); for many decays at once use quorvane\.fit_many"),
    ("discrete-nan-s", lambda: qv.forward_discrete(T_LIN, F_LIN, [1.0, complex(0, math.nan)]), ValueError,
     r"forward_discrete: s_vals\[1\] is"),
    ("discrete-complex-t", lambda: qv.forward_discrete(T_LIN + 0j, F_LIN, [1.0]), TypeError,
     r"forward_discrete: t must be real"),
    # inverse_weeks: N <= 0 and t <= 0 returned zeros
    ("inverse-n-zero", lambda: qv.inverse_weeks(lambda s: 1 / (s + 1), [1.0], N=0), ValueError,
     r"inverse_weeks: N must be >= 2, got 0"),
    ("inverse-n-one", lambda: qv.inverse_weeks(lambda s: 1 / (s + 1), [1.0], N=1), ValueError,
     r"inverse_weeks: N must be >= 2, got 1"),
    ("inverse-n-float", lambda: qv.inverse_weeks(lambda s: 1 / (s + 1), [1.0], N=8.0), TypeError,
     r"inverse_weeks: N must be an integer, got float"),
    ("inverse-t-zero", lambda: qv.inverse_weeks(lambda s: 1 / (s + 1), [1.0, 0.0]), ValueError,
     r"inverse_weeks: t_eval must be > 0 .*; t_eval\[1\] = 0\.0"),
    ("inverse-t-negative", lambda: qv.inverse_weeks(lambda s: 1 / (s + 1), [-1.0]), ValueError,
     r"inverse_weeks: t_eval must be > 0"),
    ("inverse-t-nan", lambda: qv.inverse_weeks(lambda s: 1 / (s + 1), [1.0, math.nan]), ValueError,
     r"inverse_weeks: t_eval\[1\] is nan"),
    ("inverse-sigma-nan", lambda: qv.inverse_weeks(lambda s: 1 / (s + 1), [1.0], sigma=math.nan), ValueError,
     r"inverse_weeks: sigma must be finite"),
    # decompose: shuffled samples and a NaN returned []
    ("decompose-shuffled", lambda: qv.decompose(swapped(T, 50), F), ValueError,
     r"decompose: t must be strictly increasing; t\[51\]"),
    ("decompose-nan-sample", lambda: qv.decompose(T, with_nan(F, 17)), ValueError,
     r"decompose: f\[17\] is nan; values must be finite"),
    ("decompose-time-zero", lambda: qv.decompose(T_LIN, F_LIN), ValueError,
     r"decompose: t must be > 0 \(the method works on ln t\); t\[0\] = 0\.0"),
    ("decompose-three-samples", lambda: qv.decompose(T[:3], F[:3]), ValueError,
     r"decompose: t needs at least 4 values, got 3"),
    ("decompose-lengths", lambda: qv.decompose(T, F[:-1]), ValueError,
     r"decompose: t and f must have the same length, got 200 and 199"),
    ("decompose-2d-f", lambda: qv.decompose(T, np.stack([F, 2 * F])), ValueError,
     r"decompose: f must be a 1-D array, got shape \(2, 200\); for many decays at once use quorvane\.fit_many"),
    # decompose: settings the contract silently reinterprets
    ("decompose-unknown-wavelet", lambda: qv.decompose(T, F, dcfg(wavelet="morlet")), ValueError,
     r"decompose: unknown cfg\.wavelet 'morlet'; expected one of 'mexh'"),
    ("decompose-inverted-scales", lambda: qv.decompose(T, F, dcfg(scale_min=4.0, scale_max=0.5)), ValueError,
     r"decompose: cfg\.scale_min \(4\.0\) must not exceed cfg\.scale_max \(0\.5\)"),
    ("decompose-zero-scale", lambda: qv.decompose(T, F, dcfg(scale_min=0.0)), ValueError,
     r"decompose: cfg\.scale_min must be finite and > 0, got 0\.0"),
    ("decompose-one-scale", lambda: qv.decompose(T, F, dcfg(n_scales=1)), ValueError,
     r"decompose: cfg\.n_scales must be >= 2, got 1"),
    ("decompose-negative-log-points", lambda: qv.decompose(T, F, dcfg(n_log_points=-3)), ValueError,
     r"decompose: cfg\.n_log_points must be >= 2, got -3"),
    ("decompose-zero-ridge-len", lambda: qv.decompose(T, F, dcfg(min_ridge_len=0)), ValueError,
     r"decompose: cfg\.min_ridge_len must be >= 1, got 0"),
    ("decompose-nan-threshold", lambda: qv.decompose(T, F, dcfg(ridge_threshold=math.nan)), ValueError,
     r"decompose: cfg\.ridge_threshold must be finite and >= 0, got nan"),
    ("decompose-nan-noise", lambda: qv.decompose(T, F, dcfg(noise_sigma=math.nan)), ValueError,
     r"decompose: cfg\.noise_sigma must be finite"),
    ("decompose-cfg-type", lambda: qv.decompose(T, F, qv.TransformConfig()), TypeError,
     r"decompose: cfg must be a DecomposeConfig or None, got TransformConfig"),
    # decompose_deflate: extra or 2-D data was ignored, max_components=0 meant 5
    ("deflate-f-longer", lambda: qv.decompose_deflate(T[:150], F), ValueError,
     r"decompose_deflate: t and f must have the same length, got 150 and 200"),
    ("deflate-2d-f", lambda: qv.decompose_deflate(T, np.stack([F, F])), ValueError,
     r"decompose_deflate: f must be a 1-D array, got shape \(2, 200\); for many decays at once use quorvane\.fit_many"),
    ("deflate-zero-components", lambda: qv.decompose_deflate(T, F, max_components=0), ValueError,
     r"decompose_deflate: max_components must be >= 1, got 0"),
    ("deflate-zero-energy-tol", lambda: qv.decompose_deflate(T, F, energy_tol=0.0), ValueError,
     r"decompose_deflate: energy_tol must be > 0, got 0\.0"),
    ("deflate-nan-energy-tol", lambda: qv.decompose_deflate(T, F, energy_tol=math.nan), ValueError,
     r"decompose_deflate: energy_tol must be finite, got nan"),
    ("deflate-nan-sample", lambda: qv.decompose_deflate(T, with_nan(F, 3)), ValueError,
     r"decompose_deflate: f\[3\] is nan"),
    ("deflate-time-zero", lambda: qv.decompose_deflate(T_LIN, F_LIN), ValueError,
     r"decompose_deflate: t must be > 0 \(the rate grid runs up to 4/min\(t\); drop the sample at t = 0\)"),
    ("deflate-unknown-wavelet", lambda: qv.decompose_deflate(T, F, dcfg(wavelet="haar")), ValueError,
     r"decompose_deflate: unknown cfg\.wavelet 'haar'"),
    # reconstructions
    ("reconstruct-not-components", lambda: qv.reconstruct([1.0, 2.0], T), TypeError,
     r"reconstruct: components\[0\] must be an ExponentialComponent, got float"),
    ("reconstruct-single-component", lambda: qv.reconstruct(comp(amplitude=1.0), T), TypeError,
     r"reconstruct: components must be a sequence of ExponentialComponent"),
    ("reconstruct-nan-rate", lambda: qv.reconstruct([comp(rate=1.0), comp(rate=math.nan)], T), ValueError,
     r"reconstruct: components\[1\]\.rate is nan"),
    ("reconstruct-nan-time", lambda: qv.reconstruct([comp(rate=1.0)], with_nan(T, 9)), ValueError,
     r"reconstruct: t_eval\[9\] is"),
    ("laplace-inf-s", lambda: qv.reconstruct_laplace([comp(rate=1.0)], [1.0, complex(math.inf, 0)]), ValueError,
     r"reconstruct_laplace: s_eval\[1\] is"),
    # utils
    ("log-plane-unsorted", lambda: qv.utils.to_log_plane(swapped(T, 0), F), ValueError,
     r"to_log_plane: t must be strictly increasing; t\[1\]"),
    ("log-plane-n-one", lambda: qv.utils.to_log_plane(T, F, n=1), ValueError, r"to_log_plane: n must be >= 2, got 1"),
    ("log-plane-time-zero", lambda: qv.utils.to_log_plane(T_LIN, F_LIN), ValueError,
     r"to_log_plane: t must be > 0 \(the grid is uniform in ln t\)"),
    ("log-plane-lengths", lambda: qv.utils.to_log_plane(T, F[:10]), ValueError,
     r"to_log_plane: t and f must have the same length, got 200 and 10"),
    ("log-range-f-longer", lambda: qv.utils.suggest_log_range(T[:5], F), ValueError,
     r"suggest_log_range: t and f must have the same length, got 5 and 200"),
    ("log-range-empty", lambda: qv.utils.suggest_log_range([], []), ValueError,
     r"suggest_log_range: t needs at least 1 values, got 0"),
    ("aic-zero-rss", lambda: qv.utils.aic(0.0, 10, 2), ValueError, r"aic: rss must be > 0, got 0\.0"),
    ("aic-zero-n", lambda: qv.utils.aic(1.0, 0, 2), ValueError, r"aic: n must be >= 1, got 0"),
    ("bic-negative-k", lambda: qv.utils.bic(1.0, 10, -1), ValueError, r"bic: k must be >= 0, got -1"),
    ("bic-nan-rss", lambda: qv.utils.bic(math.nan, 10, 1), ValueError, r"bic: rss must be finite, got nan"),
    ("step-nan-time", lambda: qv.utils.gen_step(with_nan(T, 4)), ValueError, r"gen_step: t\[4\] is"),
    ("damped-sine-inf-rate", lambda: qv.utils.gen_damped_sine(T, rate=math.inf), ValueError,
     r"gen_damped_sine: rate must be finite, got inf"),
    ("exp-sum-lengths", lambda: qv.utils.gen_exp_sum(T, [1.0, 2.0], [1.0]), ValueError,
     r"gen_exp_sum: amplitudes and rates must have the same length, got 2 and 1"),
    ("diffusion-2d-t", lambda: qv.utils.gen_diffusion(np.ones((2, 3))), ValueError,
     r"gen_diffusion: t must be a 1-D array, got shape \(2, 3\)"),
    ("noise-negative-sigma", lambda: qv.utils.add_noise(F, -0.1), ValueError,
     r"add_noise: sigma must be >= 0\.0, got -0\.1"),
    ("noise-seed-below-minus-one", lambda: qv.utils.add_noise(F, 0.1, seed=-2), ValueError,
     r"add_noise: seed must be >= -1, got -2"),
    ("noise-seed-beyond-32-bits", lambda: qv.utils.add_noise(F, 0.1, seed=2**31), ValueError,
     r"add_noise: seed must be <= 2147483647"),
    ("estimate-noise-one-sample", lambda: qv.utils.estimate_noise([1.0]), ValueError,
     r"estimate_noise: f needs at least 2 values, got 1"),
    ("estimate-noise-strings", lambda: qv.utils.estimate_noise(["a", "b"]), TypeError,
     r"estimate_noise: f must be an array of numbers, got dtype <U1"),
]


@pytest.mark.parametrize(("call", "exc", "pattern"), [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_refused_with_a_clear_message(call, exc, pattern):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc  # not a subclass from somewhere deeper
    assert re.match(pattern, str(info.value)), str(info.value)


def test_row_ids_are_unique():
    ids = [r[0] for r in ROWS]
    assert len(ids) == len(set(ids))


# A callable whose result is not a number: the contract said only "Unable to cast
# Python instance of type <class 'NoneType'> to C++ type '?'".
NOT_NUMBERS = [None, "0.5", 1 + 2j, np.array([1.0, 2.0])]


@pytest.mark.parametrize("bad", NOT_NUMBERS, ids=lambda v: type(v).__name__)
@pytest.mark.parametrize(
    ("call", "head"),
    [
        (lambda f: qv.forward(f, 1.0), "forward: f(t) returned"),
        (lambda f: qv.forward(f, 1.0, qv.TransformConfig()), "forward: f(t) returned"),
        (lambda f: qv.forward_batch(f, [1.0, 2.0]), "forward_batch: f(t) returned"),
    ],
    ids=["forward", "forward-cfg", "forward_batch"],
)
def test_real_callable_returning_a_non_number(call, head, bad):
    # Good up to t = 3, so that the failure is somewhere inside the run, not at its first call.
    def f(t):
        return bad if t > 3.0 else math.exp(-t)

    with pytest.raises(TypeError) as info:
        call(f)
    msg = str(info.value)
    assert msg.startswith(f"{head} {bad!r} (type {type(bad).__name__}) at t = ")
    assert msg.endswith("; f must return a real number")
    t_at = float(re.search(r"at t = ([0-9.e+-]+);", msg).group(1))
    assert t_at > 3.0  # the argument named is one where f really returned the bad value


@pytest.mark.parametrize("bad", [None, "1"], ids=lambda v: type(v).__name__)
def test_complex_callable_returning_a_non_number(bad):
    def F(s):
        return bad if s.real < 1.0 else 1.0 / (s + 1.0)

    with pytest.raises(TypeError) as info:
        qv.inverse_weeks(F, [2.0])
    msg = str(info.value)
    # The first s below 1 for t = 2 is ln 2 / 2.
    s_at = complex(math.log(2) / 2)
    head = f"inverse_weeks: F(s) returned {bad!r} (type {type(bad).__name__})"
    assert msg == f"{head} at s = {s_at!r}; F must return a number"


def test_callables_own_exceptions_pass_through_unchanged():
    class Custom(RuntimeError):
        pass

    def f(t):
        raise Custom("from the user's code")

    with pytest.raises(Custom, match="^from the user's code$"):
        qv.forward(f, 1.0)
    calls = []

    def g(t):
        calls.append(t)
        raise RuntimeError("plain runtime error")

    with pytest.raises(RuntimeError, match="^plain runtime error$"):
        qv.forward(g, 1.0)
    assert len(calls) == 1  # not run a second time: only the contract's cast error is explained


def test_a_failure_that_does_not_repeat_still_raises_type_error():
    state = {"calls": 0}

    def flaky(t):
        state["calls"] += 1
        return None if state["calls"] == 100 else math.exp(-t)  # after the probes

    with pytest.raises(TypeError, match=r"^forward: f returned something that is not a real number \(not reproduced"):
        qv.forward(flaky, 1.0)
