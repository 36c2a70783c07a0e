"""Native engines of quorvane: fitting, inversion and rate distributions (internal)."""

from typing import Any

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
