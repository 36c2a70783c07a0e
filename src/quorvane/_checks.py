"""Input checks shared by every public function.

Each check raises ``ValueError`` (or ``TypeError`` for input that is not
numeric at all) with a message that starts with the public function's name,
so that a user who called ``quorvane.fit`` reads ``fit: ...`` and knows which
argument to fix. Checks return the converted value so that callers convert
and check in one step.
"""

from __future__ import annotations

import operator
from collections.abc import Iterable
from typing import Any

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]


def as_float_array(
    func: str, name: str, value: Any, *, ndim: int | None = 1, batch_hint: str | None = None
) -> FloatArray:
    """``value`` as a C-contiguous float64 array with ``ndim`` dimensions (any if None)."""
    try:
        arr = np.asarray(value)
    except (TypeError, ValueError) as exc:  # ragged sequences and the like
        raise TypeError(f"{func}: {name} must be an array of numbers ({exc})") from None
    if arr.dtype.kind == "c":
        raise TypeError(f"{func}: {name} must be real, got a complex array")
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"{func}: {name} must be an array of numbers, got dtype {arr.dtype}")
    if ndim is not None and arr.ndim != ndim:
        what = {0: "a scalar", 1: "a 1-D array"}.get(ndim, f"a {ndim}-D array")
        hint = f"; {batch_hint}" if batch_hint and arr.ndim > ndim else ""
        raise ValueError(f"{func}: {name} must be {what}, got shape {arr.shape}{hint}")
    return np.ascontiguousarray(arr, dtype=np.float64)


def require_finite(func: str, name: str, arr: FloatArray) -> FloatArray:
    """Raise if any value of ``arr`` is NaN or infinite, naming the first."""
    finite = np.isfinite(arr)
    if not finite.all():
        idx = np.unravel_index(int(np.argmin(finite)), arr.shape) if arr.ndim > 1 else (int(np.argmin(finite)),)
        where = ", ".join(str(int(i)) for i in idx)
        raise ValueError(f"{func}: {name}[{where}] is {arr[idx]!r}; values must be finite")
    return arr


def require_same_length(func: str, name_a: str, a: FloatArray, name_b: str, b: FloatArray) -> None:
    if a.shape[-1] != b.shape[-1]:
        raise ValueError(
            f"{func}: {name_a} and {name_b} must have the same length, got {a.shape[-1]} and {b.shape[-1]}"
        )


def require_increasing(func: str, name: str, arr: FloatArray) -> FloatArray:
    """Raise unless ``arr`` is strictly increasing, naming the first offending index."""
    if arr.size > 1:
        bad = np.flatnonzero(~(np.diff(arr) > 0))
        if bad.size:
            i = int(bad[0]) + 1
            raise ValueError(
                f"{func}: {name} must be strictly increasing; {name}[{i}] = {arr[i]!r} follows {arr[i - 1]!r}"
            )
    return arr


def require_positive(func: str, name: str, arr: FloatArray) -> FloatArray:
    """Raise unless every value is > 0 (NaN included in the failures)."""
    ok = arr > 0
    if not np.all(ok):
        i = int(np.argmin(ok.ravel()))
        raise ValueError(f"{func}: {name} must be > 0; {name}[{i}] = {arr.ravel()[i]!r}")
    return arr


def as_int(func: str, name: str, value: Any, *, minimum: int | None = None) -> int:
    """An integer argument (bools refused), optionally at least ``minimum``."""
    if isinstance(value, bool):
        raise TypeError(f"{func}: {name} must be an integer, got bool")
    try:
        n = operator.index(value)
    except TypeError:
        raise TypeError(f"{func}: {name} must be an integer, got {type(value).__name__}") from None
    if minimum is not None and n < minimum:
        raise ValueError(f"{func}: {name} must be >= {minimum}, got {n}")
    return n


def as_float(func: str, name: str, value: Any, *, finite: bool = True) -> float:
    """A real scalar argument."""
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{func}: {name} must be a real number, got {type(value).__name__}")
    x = float(value)
    if finite and not np.isfinite(x):
        raise ValueError(f"{func}: {name} must be finite, got {x!r}")
    return x


def choice(func: str, name: str, value: Any, options: Iterable[str]) -> str:
    """One of a fixed set of strings."""
    opts = tuple(options)
    if not isinstance(value, str) or value not in opts:
        listed = ", ".join(repr(o) for o in opts)
        raise ValueError(f"{func}: unknown {name} {value!r}; expected one of {listed}")
    return value
