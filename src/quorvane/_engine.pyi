"""Native engines of quorvane: fitting, inversion and rate distributions (internal)."""

from collections.abc import Callable
from typing import Any

import numpy.typing as npt

__version__: str

def hardware_threads() -> int: ...

# rate distributions (bindings/engine/distribution.cpp)
def rate_distribution(
    t: npt.ArrayLike,
    y: npt.ArrayLike,
    rates: npt.ArrayLike,
    sigma: npt.ArrayLike,
    offset: bool,
    rule: str,
    alpha: float,
) -> dict[str, Any]: ...
def rate_distribution_many(
    t: npt.ArrayLike,
    y: npt.ArrayLike,
    rates: npt.ArrayLike,
    sigma: npt.ArrayLike,
    offset: bool,
    rule: str,
    alpha: float,
    workers: int,
) -> dict[str, Any]: ...

# invert: complex-plane inverse Laplace transforms. Each returns a dict with
# "f", "error", "imaginary_part" (float64 arrays), "status" (int8), "order"
# (int) and "calls" (int).
def invert_dehoog(
    F: Callable[..., Any],
    t: npt.ArrayLike,
    tol: float,
    adaptive: bool,
    order: int,
    share_ratio: float,
    period_factor: float,
    vectorized: bool,
) -> dict[str, Any]: ...
def invert_talbot(
    F: Callable[..., Any], t: npt.ArrayLike, tol: float, order: int, vectorized: bool
) -> dict[str, Any]: ...
