"""Typed use of the public package, type-checked with mypy --strict by
tests/front/test_typing.py and never run. Each `assert_type` pins the type a
public function gives its result; each `# type: ignore[code]` marks a misuse
the annotations must reject (--strict reports an ignore that is no longer
needed)."""

from __future__ import annotations

import math
from typing import assert_type

import numpy as np
import numpy.typing as npt

import quorvane as qv
from quorvane.records import RECORDS

Array = npt.NDArray[np.float64]

t = np.geomspace(0.01, 100.0, 50)
f = np.exp(-t)
cfg = qv.TransformConfig()
dcfg = qv.DecomposeConfig()

assert_type(qv.forward(lambda x: math.exp(-x), 1.0), complex)
assert_type(qv.forward(lambda x: math.exp(-x), 1.0 + 2.0j, cfg), complex)
assert_type(qv.forward_batch(lambda x: math.exp(-x), [1.0, 2.0]), list[complex])
assert_type(qv.forward_discrete(t, f, [1.0], None), list[complex])
assert_type(qv.inverse_weeks(lambda s: 1 / (s + 1), [1.0], N=18), list[float])
comps = qv.decompose(t, f, dcfg)
assert_type(comps, list[qv.ExponentialComponent])
assert_type(qv.decompose_deflate(t, f, max_components=3, energy_tol=1e-8), list[qv.ExponentialComponent])
assert_type(qv.reconstruct(comps, t), list[float])
assert_type(qv.reconstruct_laplace(comps, [1.0 + 0j]), list[complex])
assert_type(qv.utils.to_log_plane(t, f, 64), tuple[list[float], list[float]])
assert_type(qv.utils.suggest_log_range(t, f), tuple[float, float])
assert_type(qv.utils.aic(1.0, 10, 2), float)
assert_type(qv.utils.bic(1.0, 10, 2), float)
assert_type(qv.utils.gen_step(t), Array)
assert_type(qv.utils.gen_damped_sine(t, 1.0, 0.5, 2.0, 0.0), Array)
assert_type(qv.utils.gen_exp_sum(t, [1.0], [0.5]), Array)
assert_type(qv.utils.gen_diffusion(t), Array)
assert_type(qv.utils.add_noise(f, 0.1, seed=3), Array)
assert_type(qv.utils.estimate_noise(f), float)
assert_type(RECORDS[0].fields[0].name, str)

qv.forward(lambda x: math.exp(-x), 1.0, dcfg)  # type: ignore[arg-type]
qv.decompose(t, f, cfg)  # type: ignore[arg-type]
qv.decompose_deflate(t, f, max_components=2.5)  # type: ignore[arg-type]
bad: int = qv.utils.estimate_noise(f)  # type: ignore[assignment]

# The engines: fitting, inversion, rate distributions.
y = 0.5 * np.exp(-t) + 0.5 * np.exp(-3.0 * t)
res = qv.fit(t, y, 2, sigma=1e-3)
assert_type(res, qv.FitResult)
assert_type(res.rates, Array)
assert_type(res.rates_err, Array)
assert_type(res.lifetimes, Array)
assert_type(res.n_components, int)
assert_type(res.scores[2], float)
assert_type(res.model(t), Array)
assert_type(res.components, list[qv.ExponentialComponent])
assert_type(res.summary(), str)
qv.reconstruct(res.components, t)
qv.fit(t, y, rate_bounds=(0.1, 10.0), criterion="aicc")
qv.fit(t, y, n_components="2")  # type: ignore[arg-type]

inv = qv.invert(lambda s: 1 / (s + 1), [1.0, 2.0])
inv_values: Array = np.asarray(inv, dtype=np.float64)  # a float for scalar t, an array otherwise
full = qv.invert(lambda s: 1 / (s + 1), [1.0, 2.0], method="talbot", full_output=True)
assert_type(full, qv.InversionResult)
assert_type(full.f, Array)
assert_type(full.calls, int)
qv.invert(lambda s: 1 / (s + 1), [1.0], method="weeks")  # type: ignore[call-overload]

dist = qv.rate_distribution(t, y, n_rates=60, alpha="gcv")
assert_type(dist, qv.RateDistribution)
assert_type(dist.distribution, Array)
assert_type(dist.alpha, float)
assert_type(dist.to_components(), list[qv.ExponentialComponent])
