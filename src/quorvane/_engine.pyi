"""Native engines of quorvane: fitting, inversion and rate distributions (internal)."""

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
