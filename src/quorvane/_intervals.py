"""Confidence intervals of a fit: Wald, profile, and the quantiles they need.

Profile intervals hold one parameter and minimise over the rest; the engine
(quorvane._engine.profile) runs that loop without the interpreter lock, each
point a local search warm-started from the nearest point already profiled. A
rate held is the problem of ``fit(..., fixed_rates=[θ])`` (with two or more
components the labels of the free rates may swap, as the definition wants),
and a fit from scratch at each crossing guards against a lower branch that the
warm path missed. The end of an interval is the exact crossing of the cutoff,
found by Brent's method on a bracket; a side on which the profile never
reaches the cutoff ends at the end of the parameter's domain. This module
supplies the cutoff, the quantiles and the first steps (the Wald half-widths).

The quantiles come from the regularised incomplete beta function (Student's t,
hence F with one numerator degree of freedom, t²) and the standard library's
normal distribution (hence χ² with one degree of freedom, z²): NumPy has
neither, and SciPy is not a run-time dependency.
"""

from __future__ import annotations

import functools
import math
from statistics import NormalDist
from typing import Any

import numpy as np

from quorvane import _engine

# The results it works on are quorvane.fitting's FitResult; this module does
# not import it (fitting imports this one), so it names the type only here.
FitResult = Any

FloatArray = np.ndarray


def _betacf(a: float, b: float, x: float) -> float:
    """Continued fraction of the incomplete beta function (modified Lentz)."""
    tiny = 1e-300
    qab, qap, qam = a + b, a + 1.0, a - 1.0
    c, d = 1.0, 1.0 - qab * x / qap
    d = 1.0 / (d if abs(d) > tiny else tiny)
    h = d
    for m in range(1, 400):
        m2 = 2 * m
        aa = m * (b - m) * x / ((qam + m2) * (a + m2))
        d = 1.0 + aa * d
        d = 1.0 / (d if abs(d) > tiny else tiny)
        c = 1.0 + aa / c
        c = c if abs(c) > tiny else tiny
        h *= d * c
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2))
        d = 1.0 + aa * d
        d = 1.0 / (d if abs(d) > tiny else tiny)
        c = 1.0 + aa / c
        c = c if abs(c) > tiny else tiny
        delta = d * c
        h *= delta
        if abs(delta - 1.0) < 1e-16:
            break
    return h


def betainc(a: float, b: float, x: float) -> float:
    """The regularised incomplete beta function I_x(a, b)."""
    if x <= 0.0:
        return 0.0
    if x >= 1.0:
        return 1.0
    front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b) + a * math.log(x) + b * math.log1p(-x))
    # The fraction converges fast on the side of the mean; the symmetry covers the other.
    if x < (a + 1.0) / (a + b + 2.0):
        return front * _betacf(a, b, x) / a
    return 1.0 - front * _betacf(b, a, 1.0 - x) / b


def student_t_cdf(x: float, nu: float) -> float:
    """P(T <= x) for Student's t with ``nu`` degrees of freedom."""
    tail = 0.5 * betainc(0.5 * nu, 0.5, nu / (nu + x * x))
    return 1.0 - tail if x > 0 else tail


@functools.lru_cache(maxsize=256)
def student_t_quantile(p: float, nu: float) -> float:
    """The ``p`` quantile of Student's t (``nu`` > 0), by bisection on the cdf to rounding."""
    if p == 0.5:
        return 0.0
    if p < 0.5:
        return -student_t_quantile(1.0 - p, nu)
    lo, hi = 0.0, max(1.0, NormalDist().inv_cdf(p))
    while student_t_cdf(hi, nu) < p:
        lo, hi = hi, 2.0 * hi
        if hi > 1e300:
            return math.inf
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if mid in (lo, hi):
            break
        if student_t_cdf(mid, nu) < p:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def normal_quantile(p: float) -> float:
    return NormalDist().inv_cdf(p)


def objective_of(res: FitResult) -> float:
    """What the profile compares: the deviance (counts), χ² (σ known) or the rss."""
    return res.deviance if res.noise == "poisson" else res.chi2


def quantile(res: FitResult, level: float) -> float:
    """Two-sided quantile of the Wald interval: Student's t with dof when σ is estimated, else normal."""
    p = 0.5 * (1.0 + level)
    if not res.sigma_known and res.dof > 0:
        return student_t_quantile(p, res.dof)
    return normal_quantile(p)


def cutoff(res: FitResult, level: float) -> float:
    """The largest objective inside the profile interval."""
    best = objective_of(res)
    z = normal_quantile(0.5 * (1.0 + level))
    if res.sigma_known or res.noise == "poisson":
        return best + z * z
    if res.dof <= 0:
        return math.nan
    f1 = student_t_quantile(0.5 * (1.0 + level), res.dof) ** 2  # F(1, dof) at level
    return best * (1.0 + f1 / res.dof)


def _problem(res: FitResult, level: float, options: Any) -> Any:
    """The engine's record of the fit to profile: data, options, optimum and cutoff."""
    problem = _engine.ProfileProblem()
    problem.t = np.asarray(res._t, dtype=np.float64)
    problem.y = np.asarray(res._y, dtype=np.float64)
    problem.sigma = [] if res._sigma is None else np.asarray(res._sigma, dtype=np.float64)
    problem.options = options
    problem.rates = np.asarray(res.rates, dtype=np.float64)
    problem.amplitudes = np.asarray(res.amplitudes, dtype=np.float64)
    problem.amplitudes_first = np.asarray(res.amplitudes_first, dtype=np.float64)
    problem.offset = float(res.offset)
    problem.objective = objective_of(res)
    problem.cutoff = cutoff(res, level)
    problem.scratch_only = res._irf is not None
    return problem


def _request(name: str, step: float) -> Any:
    kind, _, idx = name.partition("_")
    return _engine.ProfileRequest(getattr(_engine.ProfileParameter, kind), int(idx) if idx else 0, step)


def _response(res: FitResult) -> dict[str, Any]:
    """The instrument response of the fit, as the engine's profile calls take it."""
    if res._irf is None:
        return {}
    return {"irf": np.asarray(res._irf, dtype=np.float64), "bin_width": res._bin_width,
            "irf_shift": float(res.irf_shift or 0.0), "period": res._period}


def profile_intervals(res: FitResult, level: float, options: Any) -> FloatArray:
    """The profile interval of every parameter of ``res``, in ``parameter_names`` order.

    ``options`` are the engine's options of the fit (``n_components`` the
    fitted K, no start rates); the engine holds each parameter in turn and
    finds the crossings of :func:`cutoff` (quorvane._engine.profile), starting
    outward with the Wald half-width.
    """
    names = res.parameter_names
    se = np.sqrt(np.maximum(np.diag(np.asarray(res.covariance)), 0.0)) if len(names) else np.empty(0)
    q = quantile(res, level)
    requests = [_request(name, q * se[i] if math.isfinite(se[i]) and se[i] > 0 else math.nan)
                for i, name in enumerate(names)]
    out = _engine.profile(_problem(res, level, options), requests, **_response(res))
    return np.array([(iv.lower, iv.upper) for iv in out.intervals], dtype=np.float64).reshape(len(names), 2)


def profile_values(res: FitResult, name: str, values: Any, options: Any, level: float = 0.95) -> FloatArray:
    """The profile of parameter ``name`` at ``values``: the objective minimised with it held there.

    Each point is warm-started as the intervals' points are (walking outward
    from the estimate on each side); what the intervals rest on.
    """
    at = [float(v) for v in np.ravel(values)]
    return np.asarray(_engine.profile_values(_problem(res, level, options), _request(name, math.nan), at,
                                             **_response(res)))
