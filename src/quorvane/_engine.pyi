"""Native engines of quorvane: fitting, inversion and rate distributions (internal)."""

from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

__version__: str

def hardware_threads() -> int: ...

def fit(
    t: object,
    y: object,
    sigma: object,
    n_components: int,
    max_components: int,
    noise: str,
    offset: bool,
    oscillations: bool,
    rate_low: float,
    rate_high: float,
    criterion: str,
    max_iterations: int = 100,
    tolerance: float = 1e-9,
) -> dict[str, Any]: ...

# fit_many: per-decay fits, global analysis, response-convolved exponentials
def fit_many(
    t: npt.NDArray[np.float64],
    Y: npt.NDArray[np.float64],
    sigma: npt.NDArray[np.float64] | None,
    n_components: int,
    max_components: int,
    noise: str,
    offset: bool,
    oscillations: bool,
    rate_low: float,
    rate_high: float,
    criterion: str,
    irf: npt.NDArray[np.float64] | None,
    bin_width: float,
    irf_shift: float,
    period: float,
    workers: int,
    progress: Callable[[int], Any] | None,
) -> dict[str, Any]: ...
def fit_global(
    t: npt.NDArray[np.float64],
    Y: npt.NDArray[np.float64],
    sigma: npt.NDArray[np.float64] | None,
    n_components: int,
    noise: str,
    offset: bool,
    rate_low: float,
    rate_high: float,
    start_rates: npt.NDArray[np.float64] | None,
    irf: npt.NDArray[np.float64] | None,
    bin_width: float,
    irf_shift: float,
    period: float,
    workers: int,
    progress: Callable[[int], Any] | None,
) -> dict[str, Any]: ...
def convolved_exponential(
    irf: npt.NDArray[np.float64], bin_width: float, shift: float, period: float, rate: float
) -> npt.NDArray[np.float64]: ...
