"""Transform pairs F(s) ↔ f(t) in closed form, for the inversion tests and benchmarks.

Each pair has F for one complex s (cmath: exact complex results, the fast
scalar path), the same F for complex128 arrays (NumPy, for vectorized=True),
f(t) for float arrays, its class and the accuracy that class is held to:
relative where |f| ≥ 1e-3 of max|f| over the times, absolute below.
"""

from __future__ import annotations

import cmath
import math
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
from scipy import special

# Accuracy targets per class (see error()).
REAL_AXIS = 2e-11   # poles and branch points on the real axis
OSCILLATING = 5e-10  # undamped oscillation, ωt ≤ 20
DAMPED = 1e-8        # damped oscillation, ωt ≤ 40
DELAYED = 1e-10      # delayed step, ≥ 0.5 from the jump


@dataclass(frozen=True)
class Pair:
    name: str
    F: Callable[[complex], complex]
    Fv: Callable[[np.ndarray], np.ndarray]
    f: Callable[[np.ndarray], np.ndarray]
    kind: str                 # "real axis", "oscillating", "damped", "delayed"
    target: float
    t_max: float = 20.0
    smooth: bool = True       # singularities on (-inf, 0] and no delay: Talbot applies
    jump: float | None = None  # time of a jump of f, excluded ±0.5

    def times(self, n: int) -> np.ndarray:
        t = np.geomspace(0.1, self.t_max, n)
        return t

    def error(self, t: np.ndarray, got: np.ndarray) -> float:
        """Relative error where |f| ≥ 1e-3·max|f|, absolute below; max over t (away from a jump)."""
        exact = self.f(t)
        keep = np.ones(t.shape, bool) if self.jump is None else np.abs(t - self.jump) >= 0.5
        exact, got = exact[keep], np.asarray(got)[keep]
        big = np.abs(exact) >= 1e-3 * np.abs(exact).max()
        err = np.abs(got - exact)
        err = np.where(big, err / np.where(big, np.abs(exact), 1.0), err)
        return float(err.max())


def _step_after(t: np.ndarray) -> np.ndarray:
    return np.where(t > 1.0, 1.0, 0.0)


PAIRS = [
    Pair("1/(s+1)", lambda s: 1 / (s + 1), lambda s: 1 / (s + 1), lambda t: np.exp(-t), "real axis", REAL_AXIS),
    Pair("1/s²", lambda s: 1 / (s * s), lambda s: 1 / (s * s), lambda t: t, "real axis", REAL_AXIS),
    Pair("1/√s", lambda s: 1 / cmath.sqrt(s), lambda s: 1 / np.sqrt(s), lambda t: 1 / np.sqrt(np.pi * t),
         "real axis", REAL_AXIS),
    Pair("e^(-√s)", lambda s: cmath.exp(-cmath.sqrt(s)), lambda s: np.exp(-np.sqrt(s)),
         lambda t: np.exp(-1 / (4 * t)) / (2 * np.sqrt(np.pi * t**3)), "real axis", REAL_AXIS),
    Pair("log(s)/s", lambda s: cmath.log(s) / s, lambda s: np.log(s) / s, lambda t: -np.euler_gamma - np.log(t),
         "real axis", REAL_AXIS),
    Pair("1/(s+1)³", lambda s: 1 / (s + 1) ** 3, lambda s: 1 / (s + 1) ** 3, lambda t: t * t * np.exp(-t) / 2,
         "real axis", REAL_AXIS),
    Pair("1/(s²+1)", lambda s: 1 / (s * s + 1), lambda s: 1 / (s * s + 1), np.sin, "oscillating", OSCILLATING,
         smooth=False),
    Pair("s/(s²+1)", lambda s: s / (s * s + 1), lambda s: s / (s * s + 1), np.cos, "oscillating", OSCILLATING,
         smooth=False),
    Pair("1/√(s²+1)", lambda s: 1 / cmath.sqrt(s * s + 1), lambda s: 1 / np.sqrt(s * s + 1),
         lambda t: special.j0(t), "oscillating", OSCILLATING, smooth=False),
    Pair("2/((s+½)²+4)", lambda s: 2 / ((s + 0.5) ** 2 + 4), lambda s: 2 / ((s + 0.5) ** 2 + 4),
         lambda t: np.exp(-0.5 * t) * np.sin(2 * t), "damped", DAMPED, smooth=False),
    Pair("e^(-s)/s", lambda s: cmath.exp(-s) / s, lambda s: np.exp(-s) / s, _step_after, "delayed", DELAYED,
         smooth=False, jump=1.0),
]

BY_NAME = {p.name: p for p in PAIRS}


def exact_scalar(pair: Pair, t: float) -> float:
    return float(pair.f(np.array([t]))[0])


__all__ = ["BY_NAME", "PAIRS", "Pair", "exact_scalar", "math"]
