"""Many decays at once: per-pixel fits of images and curve sets, and global analysis.

``fit_many`` fits every decay of an array whose last axis is time, on worker
threads of the native engine with the interpreter lock released, and returns a
:class:`BatchResult` of arrays shaped like the input without its time axis.
"""

from __future__ import annotations

import inspect
from collections.abc import Callable
from dataclasses import replace
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from quorvane import _checks
from quorvane import _engine as _eng
from quorvane._labels import is_labelled, unwrap
from quorvane._options import (
    check_model,
    check_response,
    check_samples,
    check_sigma,
    check_start,
    check_workers,
    estimate_shift,
    progress_bar,
)
from quorvane._warnings import warn
from quorvane.batch_result import BATCH_ARRAYS, STATUS_NAMES, BatchResult, FitSource, status_note

FUNC = "fit_many"

# The engine's start for each value of fit_many's start (rates given are start_rates: each decay's own search).
_START_MODES = {None: _eng.BatchStart.per_decay, "global": _eng.BatchStart.global_,
                "auto": _eng.BatchStart.automatic}

__all__ = ["STATUS_NAMES", "BatchResult", "fit_many"]

FloatArray = npt.NDArray[np.float64]


class _Options:
    """The checked options that every decay shares."""

    def __init__(self, func: str, t: Any, Y: Any, n_components: Any, *, shared_rates: Any, irf: Any,
                 irf_shift: Any, period: Any, workers: Any, progress: Any, max_components: Any, sigma: Any,
                 noise: Any, offset: Any, oscillations: Any, rate_bounds: Any, criterion: Any,
                 start_rates: Any, fixed_rates: Any = None, nonnegative: Any = False, start: Any = None) -> None:
        # The constraints are fit's, the same for every decay; start_rates is
        # the joint search's start with shared_rates, else each decay's.
        self.model = m = check_model(func, n_components=n_components, max_components=max_components, noise=noise,
                                     criterion=criterion, offset=offset, oscillations=oscillations,
                                     rate_bounds=rate_bounds, fixed_rates=fixed_rates,
                                     start_rates=None if shared_rates else start_rates, nonnegative=nonnegative)
        # Rates given as start are start_rates by another name (the model then carries them).
        self.start, m = check_start(func, start, m, shared_rates=bool(shared_rates))
        self.model = m
        self.t = _checks.require_finite(func, "t", _checks.as_float_array(func, "t", t))
        n = self.t.size
        Y_arr = _checks.as_float_array(func, "Y", Y, ndim=None)
        if Y_arr.ndim == 0:
            raise ValueError(f"{func}: Y must have a time axis (its last axis), got a scalar")
        if Y_arr.shape[-1] != n:
            raise ValueError(f"{func}: the last axis of Y must be time with len(t) = {n} samples; "
                             f"Y has shape {Y_arr.shape}")
        self.shape: tuple[int, ...] = Y_arr.shape[:-1]
        self.Y = Y_arr.reshape(-1, n)
        check_samples(func, self.t, m)
        self.sigma = check_sigma(func, sigma, n, m.noise)
        self.workers = check_workers(func, workers)
        self.shared_rates = bool(shared_rates)
        self.progress = bool(progress)
        # The instrument response: uniform bins, the same as the data's.
        self.irf, self.bin_width, self.irf_shift, self.period = check_response(func, self.t, irf, irf_shift,
                                                                               period, m.oscillations)
        if self.shared_rates:
            if m.n_components == 0:
                raise ValueError(f"{func}: shared_rates=True needs n_components (an int)")
            if m.oscillations:
                raise ValueError(f"{func}: shared_rates=True fits pure exponentials (oscillations=False)")
            if m.fixed_rates or m.rate_lows or m.nonnegative:
                raise ValueError(f"{func}: fixed_rates, per-component rate_bounds and nonnegative are per-decay "
                                 "constraints (shared_rates=False)")
        if start_rates is None or not self.shared_rates:
            self.start_rates: FloatArray | None = None
        else:
            sr = _checks.require_finite_positive(
                func, "start_rates", _checks.as_float_array(func, "start_rates", start_rates))
            if sr.size != m.n_components:
                raise ValueError(f"{func}: start_rates needs n_components = {m.n_components} values")
            self.start_rates = sr

    def source(self, shift: float | None) -> FitSource:
        """What rebuilding one decay's full fit needs (kept by the BatchResult)."""
        m = self.model
        return FitSource(t=self.t, Y=self.Y, sigma=self.sigma, n_components=m.n_components,
                         max_components=m.max_components, noise=m.noise, offset=m.offset,
                         oscillations=m.oscillations, rate_low=m.rate_low, rate_high=m.rate_high,
                         criterion=m.criterion, irf=self.irf, bin_width=self.bin_width, period=self.period,
                         shift=shift, fixed_rates=_optional_array(m.fixed_rates),
                         rate_lows=_optional_array(m.rate_lows), rate_highs=_optional_array(m.rate_highs),
                         start_rates=_optional_array(m.start_rates), nonnegative=m.nonnegative)


def _optional_array(values: tuple[float, ...]) -> FloatArray | None:
    """A constraint's values as a read-only array, or None when there are none (as the record keeps them)."""
    if not values:
        return None
    a = np.array(values, dtype=np.float64)
    a.setflags(write=False)
    return a


def _estimate_shift(o: _Options) -> float:
    """The response's shift that fits the sum of all fittable decays best.

    The shift belongs to the instrument, not to a pixel: it is found once, on
    the summed decay (many counts, so well determined), by a scan over ±3 bins
    and a golden-section refinement of the joint fit's objective.
    """
    assert o.irf is not None
    m = o.model
    rows = np.all(np.isfinite(o.Y), axis=1)
    if m.noise == "poisson":
        rows &= np.all(o.Y >= 0, axis=1)
    if not rows.any():
        raise ValueError(f"{FUNC}: irf_shift='fit' needs at least one decay without NaN or negative counts")
    total = o.Y[rows].sum(axis=0)
    return estimate_shift(o.t, total, o.sigma, m, o.irf, o.bin_width, o.period)


def fit_many(
    t: npt.ArrayLike | None,
    Y: Any,
    n_components: int | None = None,
    *,
    shared_rates: bool = False,
    irf: npt.ArrayLike | None = None,
    irf_shift: float | Literal["fit"] = 0.0,
    period: float | None = None,
    workers: int | None = None,
    progress: bool = False,
    max_components: int = 4,
    sigma: npt.ArrayLike | float | None = None,
    noise: str = "gaussian",
    offset: bool = False,
    oscillations: bool = False,
    rate_bounds: Any = None,
    criterion: str = "bic",
    start_rates: npt.ArrayLike | None = None,
    time_dim: str | None = None,
    fixed_rates: npt.ArrayLike | None = None,
    nonnegative: bool = False,
    start: Literal["auto", "global"] | npt.ArrayLike | None = None,
) -> BatchResult:
    """Fit sums of exponentials to many decays at once (images, curve sets).

    Every decay is fitted by the engine of :func:`quorvane.fit` on worker
    threads, with the interpreter lock released; each decay's result is the
    same bits as ``fit`` of that decay alone, whatever the number of workers
    (``start="global"`` trades that for a start shared by the whole image and
    a few iterations per decay). With ``shared_rates=True`` the rates are instead fitted jointly (global
    analysis): one set of rates for all decays, amplitudes and offsets per decay.

    Parameters
    ----------
    t : array_like, shape (n,), or None
        Sample times, shared by all decays (any order and spacing; uniform
        increasing bins with ``irf``). None with a labelled ``Y``: the
        coordinate of its time dimension.
    Y : array_like, shape (..., n), or xarray.DataArray
        The decays; the last axis is time: ``(n,)``, ``(decays, n)``, an image
        ``(H, W, n)``, ... Per-decay problems (NaN, negative counts, all zeros)
        do not raise: those decays get a status and NaN results. A
        ``DataArray`` (as the lifetime-file readers return) may have its time
        dimension anywhere (see ``time_dim``); the result keeps its other
        dimensions' names and coordinates.
    n_components : int, optional
        Components per decay; None chooses K from 0 to ``max_components`` per decay
        by ``criterion`` (0: no decay; not with ``shared_rates``).
    shared_rates : bool, default False
        Global analysis: one set of ``n_components`` rates shared by all decays,
        fitted by variable projection across decays; the shared rates'
        uncertainties come from the joint fit.
    irf : array_like, shape (n,), optional
        A measured instrument response on the same uniform bins. The model is
        then the response convolved with the decay, exactly per bin (the
        response taken as constant within each bin); amplitudes keep their
        meaning (the decay's height right after a narrow pulse).
    irf_shift : float or "fit", default 0.0
        Delay of the response (time units; sub-bin values allowed; negative is
        earlier). ``"fit"`` finds it once from the summed decays (it belongs to
        the instrument) and reports it as ``BatchResult.irf_shift``.
    period : float, optional
        Pulse repetition period (≥ the span of the bins) for the pile-up of
        decays not finished when the next pulse comes.
    workers : int, optional
        Worker threads, 1 to 1024 (default: all hardware threads).
    progress : bool, default False
        Show a progress bar (tqdm when installed); updated about 12 times a
        second from the calling thread.
    max_components, sigma, noise, offset, oscillations, rate_bounds, criterion
        As in :func:`quorvane.fit` (``sigma`` shared by all decays;
        ``noise="poisson"`` fits counts by maximum likelihood).
    start_rates : array_like, optional
        With ``shared_rates=True``: start of the joint search (default: from
        the summed decay). Otherwise as in :func:`quorvane.fit`, for every decay.
    time_dim : str, optional
        With a ``DataArray`` ``Y``: the name of its time dimension (default: its
        last). A ``t`` given beside that dimension's coordinate must equal it.
    fixed_rates, nonnegative
        As in :func:`quorvane.fit`, the same for every decay (e.g. a lifetime
        known across an image); ``rate_bounds`` may be one pair per free
        component as there. Per-decay fits only (``shared_rates=False``).
    start : {None, "auto", "global"} or array_like, optional
        Where each decay's search starts (per-decay fits only). None (the
        default): the engine's own starts for every decay, as ``fit``.
        ``"global"``: every decay starts from the rates of the summed decays'
        fit (all decays that pass the screening, with these options) and
        takes a local maximum-likelihood search only, several times faster
        on images whose pixels share their lifetimes roughly; it needs
        ``noise="poisson"``, ``n_components`` and free pure exponentials (no
        ``fixed_rates``, per-component ``rate_bounds``, ``nonnegative`` or
        ``oscillations``). ``"auto"``: the same where it applies, and a decay
        whose local search does not end ``"ok"`` is refitted by the per-decay
        search (its result is then the default's, bit for bit); options the
        local search does not cover get the per-decay search throughout.
        Rates (one per free component): ``start_rates`` by another name.

    Returns
    -------
    BatchResult
        Arrays shaped like ``Y`` without its last axis (plus a trailing
        component axis); ``b[i, j]`` (one integer per axis) gives one decay's
        :class:`quorvane.FitResult`, ``b[2:5, :]`` the BatchResult of a region.

    Raises
    ------
    ValueError
        Shape mismatch (the last axis of ``Y`` is not ``len(t)``), an ``irf`` of
        the wrong length or without a positive value, too few samples for the
        model, ``sigma`` with ``noise="poisson"``, ``workers`` outside 1..1024,
        or any option that :func:`quorvane.fit` refuses (with the same words);
        a ``time_dim`` that ``Y`` does not have, a ``t`` that differs from
        ``Y``'s time coordinate, or neither; the message starts with
        ``fit_many:``.
    TypeError
        Non-numeric input.
    KeyboardInterrupt
        Ctrl-C stops the workers within about a second; the process stays usable.

    Warns
    -----
    QuorvaneWarning
        Once per call when any decay's status is not ``"ok"``: how many decays
        of each status, what each status means and what to try, and where to
        read each decay's verdict (``.status``; ``b[i].message`` for a decay
        that was fitted); also when fitted decays have a rate on an end of
        the rate range (counted per decay in ``rates_at_bound``: the bound
        placed it, not the samples), and with ``shared_rates=True`` when the
        shared rates' errors are NaN (a singular joint fit) or exceed the
        rates. The arrays are the same with or without the warning.

    Notes
    -----
    Decays are screened before fitting: non-finite values or (for counts)
    negative ones give status ``"invalid data"``; counts that are all zero, or
    fewer than 10 per fitted parameter, ``"too few counts"``. Every other decay
    gets the verdict :func:`quorvane.fit` gives it (bit for bit with the
    default ``start``; by the same rules from a shared start): ``"ok"``
    (converged), ``"no decay"`` (no component distinguishable from the noise:
    ``n_components`` 0 and NaN components with ``n_components=None``),
    ``"degenerate"``, ``"not converged"`` or ``"failed"``. The mean lifetime is
    amplitude-weighted, Σ aₖτₖ / Σ aₖ.

    With ``start="global"`` or ``"auto"`` a decay's result depends on its own
    counts and the shared start only: decays that fail the screening do not
    enter the sum, and the result is the same for any number of workers. The
    local search reaches the optimum the per-decay search reaches wherever
    the shared start lies in its basin (within a fraction of a standard error:
    both stop at a relative change of the deviance of ``1e-9``), not the same
    bits; ``b[i, j]`` then refits that decay with ``fit`` and the shared rates
    as its ``start_rates``. When the summed decays give no finite rates, every
    decay gets the per-decay search.

    Examples
    --------
    >>> import numpy as np, quorvane
    >>> t = np.linspace(0, 8, 64)
    >>> Y = np.stack([a * np.exp(-0.5 * t) + b * np.exp(-3 * t) for a, b in [(1, 2), (2, 1), (1, 1)]])
    >>> Y[1, 3] = np.nan
    >>> import warnings
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always", quorvane.QuorvaneWarning)
    ...     b = quorvane.fit_many(t, Y, n_components=2, workers=2)
    >>> print(caught[0].message)  # doctest: +ELLIPSIS
    fit_many: 1 of 3 decays are not ok (1 invalid data); invalid data: NaN or infinite samples, ...
    >>> b.status_names().tolist()
    ['ok', 'invalid data', 'ok']
    >>> np.round(b.rates[0], 6).tolist()
    [0.5, 3.0]
    >>> g = quorvane.fit_many(t, Y[[0, 2]], n_components=2, shared_rates=True)
    >>> np.round(g.global_rates, 6).tolist()
    [0.5, 3.0]
    """
    b = _fit_many(t, Y, n_components, shared_rates=shared_rates, irf=irf, irf_shift=irf_shift, period=period,
                  workers=workers, progress=progress, max_components=max_components, sigma=sigma, noise=noise,
                  offset=offset, oscillations=oscillations, rate_bounds=rate_bounds, criterion=criterion,
                  start_rates=start_rates, time_dim=time_dim, fixed_rates=fixed_rates, nonnegative=nonnegative,
                  start=start)
    note = status_note(b, local_start=isinstance(start, str) and start == "global")
    if note:
        warn(FUNC, note)
    return b


def quiet_fit_many(t: Any, Y: Any, n_components: Any = None, **options: Any) -> BatchResult:
    """``fit_many`` without its warning, for a caller that warns once for many calls (the Dask route's blocks).

    The arguments are bound to ``fit_many``'s own signature, so its defaults
    and its refusal of an unknown option hold here too.
    """
    try:
        args = inspect.signature(fit_many).bind(t, Y, n_components, **options)
    except TypeError as exc:
        raise TypeError(f"{FUNC}() {exc}") from None
    args.apply_defaults()
    return _fit_many(**args.arguments)


def _fit_many(t: Any, Y: Any, n_components: Any, *, shared_rates: Any, irf: Any, irf_shift: Any, period: Any,
              workers: Any, progress: Any, max_components: Any, sigma: Any, noise: Any, offset: Any,
              oscillations: Any, rate_bounds: Any, criterion: Any, start_rates: Any, time_dim: Any,
              fixed_rates: Any, nonnegative: Any, start: Any) -> BatchResult:
    """The work of ``fit_many``: every option given, no warning issued."""
    labels = None
    if is_labelled(Y):
        t, Y, labels = unwrap(FUNC, t, Y, time_dim)
    elif time_dim is not None:
        raise ValueError(f"{FUNC}: time_dim={time_dim!r} names a dimension of a labelled Y (an xarray.DataArray); "
                         "a bare array has its time axis last")
    if t is None:
        raise ValueError(f"{FUNC}: t is None; pass the sample times (t may be None only for an xarray.DataArray Y "
                         "with a coordinate along its time dimension)")
    o = _Options(FUNC, t, Y, n_components, shared_rates=shared_rates, irf=irf, irf_shift=irf_shift,
                 period=period, workers=workers, progress=progress, max_components=max_components, sigma=sigma,
                 noise=noise, offset=offset, oscillations=oscillations, rate_bounds=rate_bounds,
                 criterion=criterion, start_rates=start_rates, fixed_rates=fixed_rates, nonnegative=nonnegative,
                 start=start)
    shift: float | None = None
    if o.irf is not None:
        shift = _estimate_shift(o) if o.irf_shift == "fit" else float(o.irf_shift)
    update: Callable[[int], None] | None = None
    close: Callable[[], None] = lambda: None
    n_decays = o.Y.shape[0]
    if o.progress:
        # A global fit counts its searches' evaluations, whose number is not known ahead.
        if o.shared_rates:
            update, close = progress_bar(None, FUNC + " (shared rates)", "evaluation")
        else:
            update, close = progress_bar(n_decays, FUNC, "decay")
    try:
        if o.shared_rates:
            return _global(o, shift, update)._labelled(labels)
        raw = _eng.fit_many(o.t, o.Y, o.sigma, o.model.engine_options(), o.irf, o.bin_width,
                            0.0 if shift is None else shift, o.period, _START_MODES[o.start], o.workers, update)
    finally:
        close()
    arrays = {name: getattr(raw, name) for name in BATCH_ARRAYS}
    source = o.source(shift)
    shared_start = np.asarray(raw.start_rates, dtype=np.float64)
    if shared_start.size:
        # b[i, j] refits one decay with fit's own search and the batch's shared start added.
        source = replace(source, start_rates=_optional_array(tuple(shared_start)))
    return BatchResult(o.shape, arrays, irf_shift=shift, source=source)._labelled(labels)


def _global(o: _Options, shift: float | None, update: Callable[[int], None] | None) -> BatchResult:
    m = o.model
    g = _eng.fit_global(o.t, o.Y, o.sigma, m.engine_options(), o.start_rates, o.irf, o.bin_width,
                        0.0 if shift is None else shift, o.period, o.workers, update)
    n_decays, K = o.Y.shape[0], m.n_components
    status = g.decay_status
    fitted = np.isin(status, (0, 1))
    shared, shared_err = g.rates, g.rates_err
    arrays = {
        "status": status,
        "n_components": np.where(fitted, K, 0),
        "dof": np.where(fitted, g.decay_dof, 0),
        "iterations": np.where(fitted, g.iterations, 0),
        "rates_at_bound": np.where(fitted, g.rates_at_bound, 0),
        "rates": np.where(fitted[:, None], np.broadcast_to(shared, (n_decays, K)), np.nan),
        "rates_err": np.where(fitted[:, None], np.broadcast_to(shared_err, (n_decays, K)), np.nan),
        "amplitudes": g.amplitudes,
        "amplitudes_err": g.amplitudes_err,
        "frequencies": np.where(fitted[:, None], 0.0, np.nan) * np.ones((1, K)),
        "phases": np.where(fitted[:, None], 0.0, np.nan) * np.ones((1, K)),
        "offset": g.offset,
        "offset_err": g.offset_err,
        "chi2": g.chi2,
    }
    return BatchResult(o.shape, arrays, shared_rates=True, global_rates=shared, global_rates_err=shared_err,
                       rate_covariance=g.rate_covariance, irf_shift=shift, source=o.source(shift),
                       deviance=g.deviance)
