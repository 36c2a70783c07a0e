"""Typed use of every function and record class of `_quorvane`, type-checked with mypy --strict
by tests/test_stubs.py and never run. Each `assert_type` pins the type the stubs give a result;
each `# type: ignore[code]` marks a misuse the stubs must reject (--strict reports an ignore
that is no longer needed, so a stub that stops rejecting it fails the check).
"""

from __future__ import annotations

import math
from typing import assert_type

import _quorvane as q
import _quorvane.utils
import numpy as np
import numpy.typing as npt
from _quorvane import utils
from _quorvane.utils import add_noise, estimate_noise

Array = npt.NDArray[np.float64]


def decay(t: float) -> float:
    return math.exp(-2.0 * t)


def pole(s: complex) -> complex:
    return 1.0 / (s + 2.0)


def transform_config() -> q.TransformConfig:
    cfg = q.TransformConfig()
    assert_type(cfg.tol, float)
    assert_type(cfg.rel_tol, float)
    assert_type(cfg.max_levels, int)
    assert_type(cfg.t_max, float)
    cfg.tol = 1e-12
    cfg.rel_tol = 1  # an int is a float to the binding
    cfg.max_levels = 30
    cfg.t_max = np.float64(1e5)
    cfg.max_levels = "30"  # type: ignore[assignment]
    q.TransformConfig(tol=1e-6)  # type: ignore[call-arg]
    assert_type(repr(cfg), str)
    return cfg


def decompose_config() -> q.DecomposeConfig:
    cfg = q.DecomposeConfig()
    assert_type(cfg.wavelet, str)
    assert_type(cfg.n_scales, int)
    assert_type(cfg.scale_min, float)
    assert_type(cfg.scale_max, float)
    assert_type(cfg.n_log_points, int)
    assert_type(cfg.ridge_threshold, float)
    assert_type(cfg.min_ridge_len, int)
    assert_type(cfg.noise_sigma, float)
    assert_type(cfg.snr_threshold, float)
    assert_type(cfg.use_aic, bool)
    assert_type(cfg.disable_als, bool)
    cfg.wavelet = "mexh"
    cfg.n_scales = 32
    cfg.n_log_points = 256
    cfg.noise_sigma = -1.0
    cfg.use_aic = False
    cfg.disable_als = True
    cfg.wavelet = 3  # type: ignore[assignment]
    q.DecomposeConfig(n_scales=8)  # type: ignore[call-arg]
    return cfg


def component() -> q.ExponentialComponent:
    c = q.ExponentialComponent()
    assert_type(c.amplitude, float)
    assert_type(c.rate, float)
    assert_type(c.decay_time, float)
    assert_type(c.frequency, float)
    assert_type(c.phase, float)
    assert_type(c.significance, float)
    assert_type(c.log_time, float)
    c.amplitude = 2.0
    c.rate = 0.5
    c.decay_time = 2.0
    c.frequency = 0.0
    c.phase = 0.0
    c.significance = 1.0
    c.log_time = math.log(2.0)
    c.amplitude = "2"  # type: ignore[assignment]
    return c


def transforms(tc: q.TransformConfig) -> None:
    t = np.linspace(0.1, 5.0, 50)
    s = np.array([1.0 + 0.5j, 2.0])
    assert_type(q.forward(decay, 1.0), complex)
    assert_type(q.forward(f=decay, s=1j, cfg=tc), complex)
    assert_type(q.forward(lambda u: u * u, 2), complex)
    assert_type(q.forward_batch(decay, [1.0, 2.0 + 1j]), list[complex])
    assert_type(q.forward_batch(decay, s_vals=s, cfg=tc), list[complex])
    assert_type(q.forward_discrete(t, np.exp(-t), s), list[complex])
    assert_type(q.forward_discrete(t=[0.0, 1.0], f=(1.0, 0.5), s_vals=2.0, cfg=tc), list[complex])
    assert_type(q.inverse_weeks(pole, t), list[float])
    assert_type(q.inverse_weeks(F=pole, t_eval=[1.0], sigma=0.0, b=0.0, N=16, cfg=tc), list[float])
    q.forward(decay, "1")  # type: ignore[arg-type]
    q.forward(decay, 1.0, cfg=None)  # type: ignore[arg-type]
    q.forward(decay, 1.0, cfg=q.DecomposeConfig())  # type: ignore[arg-type]
    q.inverse_weeks(pole, t, n=16)  # type: ignore[call-arg]


def decomposition(dc: q.DecomposeConfig, extra: q.ExponentialComponent) -> None:
    t = np.linspace(0.01, 10.0, 200)
    y = 2.0 * np.exp(-0.5 * t)
    comps = q.decompose(t, y)
    assert_type(comps, list[q.ExponentialComponent])
    assert_type(q.decompose(t=t, f=list(y), cfg=dc), list[q.ExponentialComponent])
    assert_type(q.decompose_deflate(t, y), list[q.ExponentialComponent])
    deflated = q.decompose_deflate(t, y, cfg=dc, max_components=3, energy_tol=1e-8)
    assert_type(q.reconstruct(comps, t), list[float])
    assert_type(q.reconstruct(components=(extra, *deflated), t_eval=[1.0, 2.0]), list[float])
    assert_type(q.reconstruct_laplace(comps, [1.0 + 1.0j]), list[complex])
    assert_type(q.reconstruct_laplace(components=[extra], s_eval=np.ones(3)), list[complex])
    for c in comps:
        assert_type(c.amplitude * math.exp(-c.rate), float)
    q.decompose(t, y, cfg=q.TransformConfig())  # type: ignore[arg-type]
    q.reconstruct([1.0], t)  # type: ignore[list-item]


def utilities() -> None:
    t = np.linspace(0.01, 10.0, 100)
    y: Array = utils.gen_exp_sum(t, [1.0, 0.5], [0.2, 3.0])
    assert_type(utils.to_log_plane(t, y), tuple[list[float], list[float]])
    assert_type(utils.to_log_plane(t=t, f=y, n=64), tuple[list[float], list[float]])
    assert_type(utils.suggest_log_range(t, y), tuple[float, float])
    assert_type(utils.aic(0.5, 100, 3), float)
    assert_type(_quorvane.utils.bic(rss=0.5, n=100, k=3), float)
    assert_type(utils.gen_step(t), Array)
    assert_type(utils.gen_step(t, t0=2.0, amplitude=3.0), Array)
    assert_type(utils.gen_damped_sine(t), Array)
    assert_type(utils.gen_damped_sine(t, amplitude=1.0, rate=0.5, omega=2.0, phi=0.0), Array)
    assert_type(utils.gen_exp_sum(t=t, amplitudes=np.ones(2), rates=(1, 2)), Array)
    assert_type(utils.gen_diffusion(t), Array)
    assert_type(utils.gen_diffusion(t, amplitude=2.0), Array)
    assert_type(add_noise(y, 0.1), Array)
    assert_type(q.utils.add_noise(f=y, sigma=0.1, seed=7), Array)
    assert_type(estimate_noise(y), float)
    assert_type(q.utils.estimate_noise(f=[1.0, 2.0, 1.5]), float)
    add_noise(y)  # type: ignore[call-arg]
    utils.gen_step(t, t_0=1.0)  # type: ignore[call-arg]
    utils.to_log_plane(t, y, n="64")  # type: ignore[arg-type]
    q.aic(0.5, 100, 3)  # type: ignore[attr-defined]


def module() -> None:
    assert_type(q.__version__, str)
    transforms(transform_config())
    decomposition(decompose_config(), component())
    utilities()
