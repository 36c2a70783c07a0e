"""Input checks shared by every public function.

Each check raises ``ValueError`` (or ``TypeError`` for input that is not
numeric at all) with a message that starts with the public function's name,
so that a user who called ``quorvane.fit`` reads ``fit: ...`` and knows which
argument to fix. Checks return the converted value so that callers convert
and check in one step.

The checks sit in front of every call, so each is one or two vectorised NumPy
passes on the good path: a reduction that is finite exactly when the data are
(or that overflowed, in which case the exact element-wise test decides), and
the search for the first bad index only once something is known to be wrong.
"""

from __future__ import annotations

import cmath
import math
import operator
from collections.abc import Iterable
from typing import Any

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]
ComplexArray = npt.NDArray[np.complex128]

_greater = np.greater
_isfinite = np.isfinite
_min = np.minimum.reduce
_max = np.maximum.reduce
_F64 = np.dtype(np.float64)
_C128 = np.dtype(np.complex128)
_count_nonzero = np.count_nonzero

# Where one decay is expected and a stack of them arrives.
FIT_MANY_HINT = "for many decays at once use quorvane.fit_many"


def as_float_array(
    func: str, name: str, value: Any, *, ndim: int | None = 1, batch_hint: str | None = None
) -> FloatArray:
    """``value`` as a C-contiguous float64 array with ``ndim`` dimensions (any if None)."""
    if type(value) is np.ndarray and value.dtype is _F64 and value.flags.c_contiguous:
        arr = value  # the common case, without a copy or a second look at the dtype
    else:
        try:
            arr = np.asarray(value)
        except (TypeError, ValueError) as exc:  # ragged sequences and the like
            raise TypeError(f"{func}: {name} must be an array of numbers ({exc})") from None
        if arr.dtype.kind == "c":
            raise TypeError(f"{func}: {name} must be real, got a complex array")
        if arr.dtype.kind not in "biuf":
            raise TypeError(f"{func}: {name} must be an array of numbers, got dtype {arr.dtype}")
        # (ascontiguousarray would turn a 0-d array into a 1-D one: the shape is checked on arr.)
        arr = np.require(arr, dtype=np.float64, requirements="C")
    if ndim is not None and arr.ndim != ndim:
        what = {0: "a scalar", 1: "a 1-D array"}.get(ndim, f"a {ndim}-D array")
        hint = f"; {batch_hint}" if batch_hint and arr.ndim > ndim else ""
        raise ValueError(f"{func}: {name} must be {what}, got shape {arr.shape}{hint}")
    return arr


def as_complex_array(func: str, name: str, value: Any, *, ndim: int | None = 1) -> ComplexArray:
    """``value`` as a C-contiguous complex128 array with ``ndim`` dimensions (any if None)."""
    if type(value) is np.ndarray and value.dtype is _C128 and value.flags.c_contiguous:
        arr = value
    else:
        try:
            arr = np.asarray(value)
        except (TypeError, ValueError) as exc:
            raise TypeError(f"{func}: {name} must be an array of numbers ({exc})") from None
        if arr.dtype.kind not in "biufc":
            raise TypeError(f"{func}: {name} must be an array of numbers, got dtype {arr.dtype}")
        arr = np.require(arr, dtype=np.complex128, requirements="C")
    if ndim is not None and arr.ndim != ndim:
        what = {0: "a scalar", 1: "a 1-D array"}.get(ndim, f"a {ndim}-D array")
        raise ValueError(f"{func}: {name} must be {what}, got shape {arr.shape}")
    return arr


def _first_index(mask: npt.NDArray[np.bool_]) -> tuple[int, ...]:
    """Index (as a tuple) of the first True of ``mask`` in row-major order."""
    flat = int(np.argmax(mask.ravel()))
    return tuple(int(i) for i in np.unravel_index(flat, mask.shape)) if mask.ndim > 1 else (flat,)


def _report_nonfinite(func: str, name: str, arr: npt.NDArray[Any]) -> None:
    bad = ~np.isfinite(arr)
    if arr.ndim == 0 and bad:
        raise ValueError(f"{func}: {name} is {arr.item()!r}; it must be finite")
    if bad.any():
        idx = _first_index(bad)
        where = ", ".join(str(i) for i in idx)
        raise ValueError(f"{func}: {name}[{where}] is {arr[idx].item()!r}; values must be finite")


def require_finite(func: str, name: str, arr: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """Raise if any value of ``arr`` (real or complex) is NaN or infinite, naming the first."""
    if arr.dtype is _F64 or (arr.dtype is _C128 and arr.ndim and arr.flags.c_contiguous):
        # The extremes: NaN propagates into them, ±inf is one of them, and unlike a sum
        # they raise no floating-point warning; two reductions without a temporary
        # (over the real and imaginary parts alike for complex values).
        parts = arr if arr.dtype is _F64 else arr.view(_F64)
        if arr.size and not (math.isfinite(_min(parts, axis=None)) and math.isfinite(_max(parts, axis=None))):
            _report_nonfinite(func, name, arr)
    elif _count_nonzero(_isfinite(arr)) != arr.size:
        _report_nonfinite(func, name, arr)
    return arr


def require_finite_pair(func: str, name_a: str, a: FloatArray, name_b: str, b: FloatArray) -> None:
    """Both arrays finite; the first bad value of ``a`` is reported before any of ``b``."""
    require_finite(func, name_a, a)
    require_finite(func, name_b, b)


def require_same_length(func: str, name_a: str, a: FloatArray, name_b: str, b: FloatArray) -> None:
    if a.shape[-1] != b.shape[-1]:
        raise ValueError(
            f"{func}: {name_a} and {name_b} must have the same length, got {a.shape[-1]} and {b.shape[-1]}"
        )


def require_min_length(func: str, name: str, arr: npt.NDArray[Any], minimum: int, why: str = "") -> None:
    """Raise unless ``arr`` has at least ``minimum`` values."""
    if arr.size < minimum:
        because = f" ({why})" if why else ""
        raise ValueError(f"{func}: {name} needs at least {minimum} values, got {arr.size}{because}")


def _report_not_increasing(func: str, name: str, arr: FloatArray) -> None:
    bad = np.flatnonzero(~(arr[1:] > arr[:-1]))
    if bad.size:
        i = int(bad[0]) + 1
        raise ValueError(
            f"{func}: {name} must be strictly increasing; "
            f"{name}[{i}] = {arr[i].item()!r} follows {arr[i - 1].item()!r}"
        )


def require_increasing(func: str, name: str, arr: FloatArray) -> FloatArray:
    """Raise unless ``arr`` is strictly increasing, naming the first offending index."""
    # Counting the pairs in order (not the pairs out of order) also fails NaN.
    if arr.size > 1 and _count_nonzero(_greater(arr[1:], arr[:-1])) != arr.size - 1:
        _report_not_increasing(func, name, arr)
    return arr


def require_increasing_finite(func: str, name: str, arr: FloatArray) -> FloatArray:
    """Finite and strictly increasing (1-D), in one pass over the data.

    A strictly increasing sequence holds no NaN (every comparison with NaN is
    false), and its values lie between its ends, so only the ends need a
    finiteness test. A NaN or infinity is reported as such, before any
    disorder.
    """
    n = arr.size
    if n and not (
        (n == 1 or _count_nonzero(_greater(arr[1:], arr[:-1])) == n - 1)
        and math.isfinite(arr[0])
        and math.isfinite(arr[-1])
    ):
        _report_nonfinite(func, name, arr)
        _report_not_increasing(func, name, arr)
    return arr


def require_finite_positive(func: str, name: str, arr: FloatArray) -> FloatArray:
    """Finite and > 0 everywhere: two reductions when all is well (NaN fails both
    comparisons), the checks that name the first offending value otherwise."""
    if arr.dtype is _F64 and arr.size and _min(arr, axis=None) > 0.0 and _max(arr, axis=None) < math.inf:
        return arr
    require_finite(func, name, arr)
    return require_positive(func, name, arr)


def require_positive(func: str, name: str, arr: FloatArray, why: str = "") -> FloatArray:
    """Raise unless every value is > 0 (NaN included in the failures)."""
    if arr.dtype is _F64 and arr.size and _min(arr, axis=None) > 0:
        return arr  # one reduction; NaN makes the minimum NaN and takes the path below
    ok = arr > 0
    if not np.all(ok):
        i = int(np.argmin(ok.ravel()))
        because = f" ({why})" if why else ""
        raise ValueError(f"{func}: {name} must be > 0{because}; {name}[{i}] = {arr.ravel()[i].item()!r}")
    return arr


def as_int(func: str, name: str, value: Any, *, minimum: int | None = None, maximum: int | None = None) -> int:
    """An integer argument (bools refused), optionally within [``minimum``, ``maximum``]."""
    if isinstance(value, bool):
        raise TypeError(f"{func}: {name} must be an integer, got bool")
    try:
        n = operator.index(value)
    except TypeError:
        raise TypeError(f"{func}: {name} must be an integer, got {type(value).__name__}") from None
    if minimum is not None and n < minimum:
        raise ValueError(f"{func}: {name} must be >= {minimum}, got {n}")
    if maximum is not None and n > maximum:
        raise ValueError(f"{func}: {name} must be <= {maximum}, got {n}")
    return n


def as_float(
    func: str,
    name: str,
    value: Any,
    *,
    finite: bool = True,
    minimum: float | None = None,
    positive: bool = False,
) -> float:
    """A real scalar argument, optionally >= ``minimum`` or > 0."""
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{func}: {name} must be a real number, got {type(value).__name__}")
    x = float(value)
    if finite and not math.isfinite(x):
        raise ValueError(f"{func}: {name} must be finite, got {x!r}")
    if minimum is not None and not x >= minimum:
        raise ValueError(f"{func}: {name} must be >= {minimum!r}, got {x!r}")
    if positive and not x > 0:
        raise ValueError(f"{func}: {name} must be > 0, got {x!r}")
    return x


def as_complex(func: str, name: str, value: Any) -> complex:
    """A finite complex scalar argument (real numbers accepted)."""
    if isinstance(value, (bool, str, bytes)) or not isinstance(
        value, (int, float, complex, np.integer, np.floating, np.complexfloating)
    ):
        raise TypeError(f"{func}: {name} must be a number, got {type(value).__name__}")
    z = complex(value)
    if not cmath.isfinite(z):
        raise ValueError(f"{func}: {name} must be finite, got {z!r}")
    return z


def choice(func: str, name: str, value: Any, options: Iterable[str]) -> str:
    """One of a fixed set of strings."""
    opts = tuple(options)
    if not isinstance(value, str) or value not in opts:
        listed = ", ".join(repr(o) for o in opts)
        raise ValueError(f"{func}: unknown {name} {value!r}; expected one of {listed}")
    return value


def require_callable(func: str, name: str, value: Any) -> None:
    """Raise unless ``value`` can be called."""
    if not callable(value):
        raise TypeError(f"{func}: {name} must be callable, got {type(value).__name__}")


def as_record[R](func: str, name: str, value: R | None, record_type: type[R]) -> R | None:
    """``value`` if it is a ``record_type`` (None passes through: the defaults)."""
    if value is not None and not isinstance(value, record_type):
        raise TypeError(
            f"{func}: {name} must be a {record_type.__name__} or None, got {type(value).__name__}"
        )
    return value


def rate_bounds(func: str, value: Any) -> tuple[float, float]:
    """``(low, high)`` with 0 < low < high, or (0.0, 0.0) for None (the engine's default)."""
    if value is None:
        return 0.0, 0.0
    try:
        lo_in, hi_in = value
    except (TypeError, ValueError):
        raise ValueError(f"{func}: rate_bounds must be a pair (low, high), got {value!r}") from None
    lo = as_float(func, "rate_bounds[0]", lo_in)
    hi = as_float(func, "rate_bounds[1]", hi_in)
    if not 0 < lo < hi:
        raise ValueError(f"{func}: rate_bounds must satisfy 0 < low < high, got ({lo!r}, {hi!r})")
    return lo, hi


def working_memory(func: str, n_samples: int, n_rates: int) -> None:
    """Refuse a rate grid whose working memory would exceed the engine's limit, before anything is allocated.

    The estimate and the limit are the engine's own (``quorvane._engine``), so
    the package and the native code refuse exactly the same calls.
    """
    from quorvane import _engine

    need = _engine.rate_distribution_memory(n_samples, n_rates)
    limit = _engine.rate_distribution_memory_limit()
    if need > limit:
        raise ValueError(f"{func}: n_rates = {n_rates} with {n_samples} samples would need {need / 1e9:.3g} GB of "
                         f"working memory, over the limit of {limit / 1e9:.3g} GB (half the physical memory); use "
                         "fewer rates (a few hundred resolve all the kernel can tell)")


def _positive_rates(func: str, name: str, value: Any) -> tuple[float, ...]:
    """A sequence of finite rates > 0, as a tuple of floats."""
    try:
        arr = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{func}: {name} must be a sequence of rates, got {value!r}") from None
    if arr.ndim == 0:
        arr = arr.reshape(1)
    if arr.ndim != 1:
        raise ValueError(f"{func}: {name} must be a 1-D sequence of rates, got shape {arr.shape}")
    bad = ~(np.isfinite(arr) & (arr > 0))
    if bad.any():
        i = int(np.argmax(bad))
        raise ValueError(f"{func}: {name} must be finite and > 0; {name}[{i}] = {arr[i].item()!r}")
    return tuple(float(v) for v in arr)


def fixed_rates(func: str, value: Any, n_components: int | None) -> tuple[float, ...]:
    """Rates held fixed, one component each: finite, > 0, at most ``n_components`` of them."""
    if value is None:
        return ()
    rates = _positive_rates(func, "fixed_rates", value)
    if n_components is not None and len(rates) > n_components:
        raise ValueError(
            f"{func}: fixed_rates has {len(rates)} rates but n_components is {n_components}; "
            "each fixed rate is one of the n_components"
        )
    return rates


def component_rate_bounds(
    func: str, value: Any, n_free: int | None
) -> tuple[tuple[float, float], tuple[float, ...], tuple[float, ...]]:
    """``rate_bounds`` as one pair for all rates, or one pair per free component.

    Returns the pair for all rates ((0.0, 0.0) for the defaults) and the lows
    and highs per component (empty unless a list of pairs was given). A list of
    pairs needs ``n_free`` (the components minus the fixed rates), in ascending
    order of both ends.
    """
    if value is None or np.ndim(value) < 2:
        return rate_bounds(func, value), (), ()
    pairs = [rate_bounds(func, p) for p in value]
    _one_per_free_component(func, "rate_bounds with one pair per component", "rate_bounds must give one (low, high) "
                            "pair", len(pairs), n_free)
    for a, b in zip(pairs, pairs[1:]):
        if b[0] < a[0] or b[1] < a[1]:
            raise ValueError(f"{func}: rate_bounds pairs must be sorted by rate (ascending lows and highs), "
                             f"got {a!r} before {b!r}")
    lows = tuple(p[0] for p in pairs)
    highs = tuple(p[1] for p in pairs)
    return (min(lows), max(highs)), lows, highs


def start_rates(func: str, value: Any, n_free: int | None, name: str = "start_rates") -> tuple[float, ...]:
    """Starting rates, one per free component (needs ``n_free``); ``name`` is the argument that gave them."""
    if value is None:
        return ()
    rates = _positive_rates(func, name, value)
    _one_per_free_component(func, name, f"{name} must give one rate", len(rates), n_free)
    return rates


def _one_per_free_component(func: str, what: str, must: str, count: int, n_free: int | None) -> None:
    """A per-component argument needs ``n_components`` and exactly one entry per free component."""
    if n_free is None:
        raise ValueError(f"{func}: {what} needs n_components")
    if count != n_free:
        raise ValueError(f"{func}: {must} per free component ({n_free}: n_components minus the fixed rates), "
                         f"got {count}")


def level(func: str, value: Any) -> float:
    """A confidence level in (0, 1)."""
    x = as_float(func, "level", value)
    if not 0.0 < x < 1.0:
        raise ValueError(f"{func}: level must be in (0, 1), got {x!r}")
    return x
