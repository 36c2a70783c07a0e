"""The options that ``fit`` and ``fit_many`` share, checked in one place.

Both functions fit the same models with the same engine, so they accept and
refuse the same options with the same words: the model (components, noise
model, criterion, offset, oscillations, rate bounds) and the samples it needs,
σ, the worker count, the instrument response (its bins, shift and period), the
progress display and the response's shift search. Only the name of the public
function in the messages differs. The limits themselves (the most components,
the samples a model needs, the most workers) are the engine's own, read from
``quorvane._engine``, so the core and this layer cannot disagree. Nothing here
imports the modules of ``fit`` or ``fit_many``: they import this one, and the
package has no cycle.
"""

from __future__ import annotations

import sys
from collections.abc import Callable
from dataclasses import dataclass, replace
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from quorvane import _checks, _engine

FloatArray = npt.NDArray[np.float64]

#: The noise models: least squares, or the Poisson likelihood of counts.
NOISE = ("gaussian", "poisson")
#: The order-selection criteria.
CRITERIA = ("bic", "aicc")
#: The most components a fit takes (given or tried).
MAX_COMPONENTS: int = int(_engine.MAX_COMPONENTS)
#: The most worker threads of a batch.
MAX_WORKERS: int = int(_engine.MAX_WORKERS)


@dataclass(frozen=True)
class Model:
    """The checked model options: what is fitted, the same for one decay or many.

    ``n_components`` is 0 for an automatic choice from 0 to ``max_components``;
    ``rate_low = rate_high = 0`` lets the engine take its bounds from the sampling.
    """

    n_components: int
    max_components: int
    noise: str
    criterion: str
    offset: bool
    oscillations: bool
    rate_low: float
    rate_high: float
    # Constraints: rates held fixed (each one component of n_components), one
    # rate box per free component (empty: rate_low..rate_high for all),
    # starting rates per free component, amplitudes >= 0.
    fixed_rates: tuple[float, ...] = ()
    rate_lows: tuple[float, ...] = ()
    rate_highs: tuple[float, ...] = ()
    start_rates: tuple[float, ...] = ()
    nonnegative: bool = False

    @property
    def rate_bounds(self) -> tuple[float, float] | list[tuple[float, float]] | None:
        """The bounds as the public functions take them (None: from the sampling)."""
        if self.rate_lows:
            return list(zip(self.rate_lows, self.rate_highs))
        return None if self.rate_low == 0.0 else (self.rate_low, self.rate_high)

    def constraint_arguments(self) -> dict[str, Any]:
        """The constraints as ``fit``'s keywords (the rate bounds included), for refitting one decay."""
        return {"fixed_rates": self.fixed_rates or None, "start_rates": self.start_rates or None,
                "nonnegative": self.nonnegative, "rate_bounds": self.rate_bounds}

    def engine_options(self) -> _engine.FitOptions:
        """The engine's options record: the option strings become its enums here, and only here."""
        o = _engine.FitOptions()
        o.n_components = self.n_components
        o.max_components = self.max_components
        o.noise = _engine.NoiseModel.__members__[self.noise]
        o.criterion = _engine.FitCriterion.__members__[self.criterion]
        o.offset = self.offset
        o.oscillations = self.oscillations
        o.rate_low = self.rate_low
        o.rate_high = self.rate_high
        o.fixed_rates = list(self.fixed_rates)
        o.component_rate_low = list(self.rate_lows)
        o.component_rate_high = list(self.rate_highs)
        o.start_rates = list(self.start_rates)
        o.nonnegative = self.nonnegative
        return o


def check_model(func: str, *, n_components: Any, max_components: Any, noise: Any, criterion: Any, offset: Any,
                oscillations: Any, rate_bounds: Any, fixed_rates: Any = None, start_rates: Any = None,
                nonnegative: Any = False) -> Model:
    """The model options, checked: one rule each, the same words for every public function."""
    noise = _checks.choice(func, "noise", noise, NOISE)
    criterion = _checks.choice(func, "criterion", criterion, CRITERIA)
    k = 0 if n_components is None else _checks.as_int(func, "n_components", n_components, minimum=1)
    kmax = _checks.as_int(func, "max_components", max_components, minimum=1)
    if k > MAX_COMPONENTS or kmax > MAX_COMPONENTS:
        raise ValueError(f"{func}: at most {MAX_COMPONENTS} components are supported, got {max(k, kmax)}")
    if not isinstance(offset, (bool, np.bool_)) or not isinstance(oscillations, (bool, np.bool_)):
        raise TypeError(f"{func}: offset and oscillations must be bool")
    fixed = _checks.fixed_rates(func, fixed_rates, k if k else None)
    n_free = k - len(fixed) if k else None
    (lo, hi), lows, highs = _checks.component_rate_bounds(func, rate_bounds, n_free)
    if lows and oscillations:
        raise ValueError(f"{func}: rate_bounds with one pair per component cannot be combined with oscillations=True")
    starts = _checks.start_rates(func, start_rates, n_free)
    if not isinstance(nonnegative, (bool, np.bool_)):
        raise TypeError(f"{func}: nonnegative must be bool")
    return Model(k, kmax, noise, criterion, bool(offset), bool(oscillations), lo, hi, fixed, lows, highs, starts,
                 bool(nonnegative))


def check_samples(func: str, t: FloatArray, model: Model) -> None:
    """Enough samples for the smallest model asked for, spread over an interval (the rate bounds need a span)."""
    k = model.n_components or 1
    # A fixed rate leaves its component one parameter (the amplitude).
    need = int(_engine.min_samples(k, model.oscillations, model.offset)) - len(model.fixed_rates)
    if t.size < need:
        raise ValueError(f"{func}: {t.size} samples are fewer than parameters + 1 ({need}) for {k} component(s)")
    if not t.max() > t.min():
        raise ValueError(f"{func}: t must span an interval (all times are equal)")


def check_sigma(func: str, sigma: Any, n: int, noise: str) -> FloatArray | None:
    """σ as one value per sample (a scalar repeated), or None when unknown; refused for counts."""
    if sigma is None:
        return None
    if noise == "poisson":
        raise ValueError(f"{func}: sigma must be None with noise='poisson' (counts carry their own variance)")
    if np.ndim(sigma) == 0:
        s = _checks.as_float(func, "sigma", sigma)
        if not s > 0:
            raise ValueError(f"{func}: sigma must be > 0, got {s!r}")
        return np.full(n, s)
    sa = _checks.as_float_array(func, "sigma", sigma)
    if sa.size != n:
        raise ValueError(f"{func}: sigma must be a scalar or one value per time sample: t and sigma must have "
                         f"the same length, got {n} and {sa.size}")
    _checks.require_finite(func, "sigma", sa)
    _checks.require_positive(func, "sigma", sa)
    return sa


def check_workers(func: str, workers: Any) -> int:
    """The worker count: all hardware threads by default, else 1..MAX_WORKERS."""
    if workers is None:
        return int(_engine.hardware_threads())
    return _checks.as_int(func, "workers", workers, minimum=1, maximum=MAX_WORKERS)


#: The starts ``fit_many`` takes by name: one start from the summed decays, strictly or where it applies.
STARTS = ("auto", "global")


def shared_start_applies(model: Model) -> bool:
    """Whether the shared start's local search fits these options: counts, a given K of free pure exponentials.

    The engine's own rule (the one it follows when it runs the batch), asked rather than restated.
    """
    return bool(_engine.shared_start_applies(model.engine_options()))


def check_start(func: str, start: Any, model: Model, *, shared_rates: bool) -> tuple[str | None, Model]:
    """Where each decay starts: None (its own starts), "auto", "global", or rates for every decay.

    Rates are ``start_rates`` by another name (the model returned carries them);
    "global" needs the options its local search covers.
    """
    if start is None:
        return None, model
    if shared_rates:
        raise ValueError(f"{func}: start is for per-decay fits; with shared_rates=True the joint search starts "
                         "from start_rates (default: the summed decay)")
    if isinstance(start, str):
        mode = _checks.choice(func, "start", start, STARTS)
        if mode == "global" and not shared_start_applies(model):
            raise ValueError(f"{func}: start='global' fits Poisson counts (noise='poisson') with n_components given "
                             "and free pure exponentials (no fixed_rates, per-component rate_bounds, nonnegative "
                             "or oscillations); start='auto' uses it where it applies and the per-decay search "
                             "elsewhere")
        return mode, model
    if model.start_rates:
        raise ValueError(f"{func}: give the starting rates once, as start or as start_rates, not both")
    n_free = model.n_components - len(model.fixed_rates) if model.n_components else None
    rates = _checks.start_rates(func, start, n_free, name="start")
    return None, replace(model, start_rates=rates)


def frozen(a: Any) -> FloatArray:
    """``a`` as a float64 array that cannot be written (the engine's arrays are fresh: no copy)."""
    arr = np.asarray(a, dtype=np.float64)
    arr.setflags(write=False)
    return arr


def check_response(func: str, t: FloatArray, irf: Any, irf_shift: Any, period: Any,
                   oscillations: bool = False) -> tuple[FloatArray | None, float, float | Literal["fit"], float]:
    """The checked response options: (irf, bin width, shift, period); (None, 1, 0, 0) without a response."""
    n = t.size
    if irf is None:
        if not (isinstance(irf_shift, (int, float)) and irf_shift == 0.0) or period is not None:
            raise ValueError(f"{func}: irf_shift and period need an instrument response (irf=)")
        return None, 1.0, 0.0, 0.0
    if oscillations:
        # The convolved model has pure exponentials only; refusing beats fitting
        # something other than what was asked for.
        raise ValueError(f"{func}: oscillations=True cannot be combined with an instrument response (irf=)")
    h = _checks.require_finite(func, "irf", _checks.as_float_array(func, "irf", irf))
    if h.size != n:
        raise ValueError(f"{func}: irf must have one value per time bin ({n}), got {h.size}")
    if np.any(h < 0):
        raise ValueError(f"{func}: irf values must be >= 0; irf[{int(np.argmax(h < 0))}] = "
                         f"{h[np.argmax(h < 0)]!r}")
    if not np.any(h > 0):
        raise ValueError(f"{func}: irf has no positive value")
    d = np.diff(t)
    if not (d.size and d[0] > 0 and np.allclose(d, d[0], rtol=1e-6, atol=0.0)):
        raise ValueError(f"{func}: an instrument response needs uniform, increasing bins t")
    bin_width = float(d[0])
    shift: float | Literal["fit"]
    if isinstance(irf_shift, str):
        if irf_shift != "fit":
            raise ValueError(f"{func}: irf_shift must be a number or 'fit', got {irf_shift!r}")
        shift = "fit"
    else:
        shift = _checks.as_float(func, "irf_shift", irf_shift)
        if abs(shift) >= n * bin_width:
            raise ValueError(f"{func}: irf_shift must be within the span of the bins")
    per = 0.0
    if period is not None:
        per = _checks.as_float(func, "period", period)
        if per < n * bin_width * (1 - 1e-12):
            raise ValueError(f"{func}: period ({per!r}) must be at least the span of the "
                             f"{n} bins ({n * bin_width!r})")
    return h, bin_width, shift, per


def progress_bar(total: int | None, desc: str, unit: str) -> tuple[Callable[[int], None], Callable[[], None]]:
    """An update callback and a closer: tqdm when installed, else a line on stderr."""
    try:
        from tqdm.auto import tqdm  # type: ignore[import-untyped, unused-ignore]
    except ImportError:  # pragma: no cover - tqdm is optional
        done = [0]

        def update(k: int) -> None:
            done[0] += k
            print(f"\r{desc}: {done[0]}/{total or '?'} {unit}s", end="", file=sys.stderr, flush=True)

        return update, lambda: print(file=sys.stderr)
    bar = tqdm(total=total, desc=desc, unit=unit, mininterval=0.2)
    return bar.update, bar.close


def estimate_shift(t: FloatArray, y: FloatArray, sigma: FloatArray | None, model: Model, irf: FloatArray,
                   bin_width: float, period: float) -> float:
    """The response's delay that fits ``y`` (one decay, or the sum of many) best, by the engine's search.

    The objective is that of a global fit of ``model`` with at least one
    component, scanned over ±3 bins and refined by golden section.
    """
    options = model.engine_options()
    options.n_components = model.n_components or 1
    return float(_engine.estimate_shift(t, y, sigma, options, irf, bin_width, period))
