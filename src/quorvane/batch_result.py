"""The result of ``fit_many``: arrays of per-decay fits, and each decay's full fit on demand.

A :class:`BatchResult` keeps the arrays the engine filled and, when it was made
by ``fit_many``, the data and options of the call in a :class:`FitSource`.
``result(i)`` rebuilds one decay's :class:`quorvane.FitResult` from those by a
module-level function (no closure), so the result is a plain record of arrays
and options that can be copied, stored and sent elsewhere.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from quorvane import _checks, _export
from quorvane import _engine as _eng
from quorvane._labels import Labels, default_dims, index_labels, normalize_index
from quorvane._options import frozen
from quorvane.fitting import FitResult, fit

if TYPE_CHECKING:
    from matplotlib.figure import Figure

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int32]

#: Per-decay status codes and their meaning (the values of ``BatchResult.status``): the
#: engine's ``DecayStatus`` codes, named as it names them.
STATUS_NAMES: dict[int, str] = {
    int(code.value): name.replace("_", " ") for name, code in _eng.DecayStatus.__members__.items()
}

_PER_COMPONENT = ("rates", "rates_err", "amplitudes", "amplitudes_err", "frequencies", "phases")
_PER_DECAY = ("offset", "offset_err", "chi2")
_INTS = ("status", "n_components", "dof", "iterations")
# Counts a result made before they existed (a saved file, arrays built by
# hand) lacks: zero there.
_COUNTS = ("rates_at_bound",)
#: The arrays a BatchResult is made of (those of the engine's ``BatchArrays``).
BATCH_ARRAYS = _INTS + _COUNTS + _PER_COMPONENT + _PER_DECAY


@dataclass(frozen=True, eq=False)
class FitSource:
    """The data and checked options of a ``fit_many`` call: what rebuilding one decay's fit needs.

    ``Y`` holds the decays as rows (the batch flattened); ``sigma`` is None for
    counts or unknown noise; ``shift`` is the response's shift used (None
    without a response).
    """

    t: FloatArray
    Y: FloatArray
    sigma: FloatArray | None
    n_components: int
    max_components: int
    noise: str
    offset: bool
    oscillations: bool
    rate_low: float
    rate_high: float
    criterion: str
    irf: FloatArray | None
    bin_width: float
    period: float
    shift: float | None
    # fit's constraints, the same for every decay (None: none given).
    fixed_rates: FloatArray | None = None
    rate_lows: FloatArray | None = None
    rate_highs: FloatArray | None = None
    start_rates: FloatArray | None = None
    nonnegative: bool = False


class BatchResult:
    """Fits of many decays: arrays shaped like the data without its time axis.

    Per-component arrays (``rates``, ``amplitudes``, ``lifetimes`` and their
    errors, ``frequencies``, ``phases``) have one more, trailing axis of length
    ``width`` (the most components any decay may have), ordered by rate
    ascending and padded with NaN where a decay has fewer components. A decay
    that could not be fitted has its ``status`` and NaN everywhere else.

    It indexes like the arrays it holds (without their component axis):
    ``b[i, j]`` is that decay's :class:`quorvane.FitResult`, ``b[10:20, 10:20]``
    the BatchResult of a region. It pickles and deep-copies;
    :meth:`save` and :func:`quorvane.load` keep it in a netCDF-4 file,
    :meth:`to_xarray` exports it and :meth:`plot` draws its maps.

    Attributes
    ----------
    shape : tuple of int
        The shape of the data without its time axis.
    width : int
        Length of the trailing component axis.
    status : ndarray of int32
        Per-decay code; :data:`STATUS_NAMES` (or :meth:`status_names`) says what it means.
    n_components : ndarray of int32
        Components fitted (0 where not fitted).
    rates, rates_err, amplitudes, amplitudes_err, lifetimes, lifetimes_err : ndarray
        Per component; lifetimes are 1/rates.
    frequencies, phases : ndarray
        Per component; zeros for pure exponentials.
    offset, offset_err : ndarray
        The baseline (0.0 when none was fitted).
    chi2, dof, reduced_chi2 : ndarray
        χ² (Gaussian) or Pearson's χ² (Poisson counts), degrees of freedom, and their ratio.
    converged : ndarray of bool
        ``status == 0``.
    mean_lifetime : ndarray
        The amplitude-weighted mean lifetime Σ aₖτₖ / Σ aₖ, the quantity lifetime maps show.
    iterations : ndarray of int32
        Iterations each fit spent.
    rates_at_bound : ndarray of int32
        Free rates of each decay's fit (or shared rates) that ended on an end
        of the rate range: placed by the bound, not by the samples. The call
        warns when a decay that is ``"ok"`` has one.
    shared_rates : bool
        Whether the rates were fitted globally (one set for all decays).
    global_rates, global_rates_err : ndarray or None
        The shared rates and their errors from the joint fit (``shared_rates=True`` only).
    rate_covariance : ndarray or None
        Covariance of the shared rates (``shared_rates=True`` only).
    irf_shift : float or None
        The response's shift used (fitted when ``irf_shift="fit"``); None without a response.

    Examples
    --------
    >>> import numpy as np, quorvane
    >>> t = np.linspace(0, 10, 100)
    >>> Y = np.array([2 * np.exp(-0.5 * t), 3 * np.exp(-0.8 * t)])
    >>> b = quorvane.fit_many(t, Y, n_components=1, workers=1)
    >>> np.round(b.lifetimes[:, 0], 6).tolist()
    [2.0, 1.25]
    >>> b.status_names().tolist()
    ['ok', 'ok']
    >>> round(float(b[1].lifetimes[0]), 6), b[1:].shape
    (1.25, (1,))
    """

    __slots__ = (
        "shape", "width", "status", "n_components", "rates", "rates_err", "amplitudes", "amplitudes_err",
        "lifetimes", "lifetimes_err", "frequencies", "phases", "offset", "offset_err", "chi2", "dof",
        "reduced_chi2", "converged", "mean_lifetime", "iterations", "rates_at_bound", "shared_rates", "global_rates",
        "global_rates_err", "rate_covariance", "irf_shift", "_source", "_labels", "_deviance",
    )

    shape: tuple[int, ...]
    width: int
    status: IntArray
    n_components: IntArray
    dof: IntArray
    iterations: IntArray
    rates_at_bound: IntArray
    rates: FloatArray
    rates_err: FloatArray
    amplitudes: FloatArray
    amplitudes_err: FloatArray
    lifetimes: FloatArray
    lifetimes_err: FloatArray
    frequencies: FloatArray
    phases: FloatArray
    offset: FloatArray
    offset_err: FloatArray
    chi2: FloatArray
    reduced_chi2: FloatArray
    converged: npt.NDArray[np.bool_]
    mean_lifetime: FloatArray
    shared_rates: bool
    global_rates: FloatArray | None
    global_rates_err: FloatArray | None
    rate_covariance: FloatArray | None
    irf_shift: float | None
    _source: FitSource | None
    _labels: Labels | None
    _deviance: FloatArray | None

    def __init__(
        self,
        shape: tuple[int, ...],
        arrays: dict[str, Any],
        *,
        shared_rates: bool = False,
        global_rates: FloatArray | None = None,
        global_rates_err: FloatArray | None = None,
        rate_covariance: FloatArray | None = None,
        irf_shift: float | None = None,
        source: FitSource | None = None,
        labels: Labels | None = None,
        deviance: FloatArray | None = None,
    ) -> None:
        set_ = object.__setattr__
        width = int(np.asarray(arrays["rates"]).shape[-1])
        set_(self, "shape", tuple(shape))
        set_(self, "width", width)
        for name in _INTS:
            set_(self, name, _frozen_any(np.asarray(arrays[name], dtype=np.int32).reshape(shape)))
        for name in _COUNTS:
            value = arrays.get(name)
            set_(self, name, _frozen_any(np.zeros(shape, dtype=np.int32) if value is None else
                                         np.asarray(value, dtype=np.int32).reshape(shape)))
        for name in _PER_COMPONENT:
            set_(self, name, _frozen_any(np.asarray(arrays[name], dtype=np.float64).reshape(*shape, width)))
        for name in _PER_DECAY:
            set_(self, name, _frozen_any(np.asarray(arrays[name], dtype=np.float64).reshape(shape)))
        with np.errstate(divide="ignore", invalid="ignore"):
            set_(self, "lifetimes", _frozen_any(1.0 / self.rates))
            set_(self, "lifetimes_err", _frozen_any(self.rates_err / self.rates**2))
            dof = self.dof.astype(np.float64)
            set_(self, "reduced_chi2", _frozen_any(np.where(dof > 0, self.chi2 / np.where(dof > 0, dof, 1.0), np.nan)))
            a = self.amplitudes
            has = np.isfinite(a) & np.isfinite(self.lifetimes)
            num = np.where(has, a * self.lifetimes, 0.0).sum(axis=-1)
            den = np.where(has, a, 0.0).sum(axis=-1)
            mean = np.where(has.any(axis=-1) & (den != 0), num / np.where(den != 0, den, 1.0), np.nan)
        set_(self, "mean_lifetime", _frozen_any(mean))
        set_(self, "converged", _frozen_any(self.status == 0))
        set_(self, "shared_rates", bool(shared_rates))
        for name, value in (("global_rates", global_rates), ("global_rates_err", global_rates_err),
                            ("rate_covariance", rate_covariance)):
            set_(self, name, None if value is None else _frozen_any(np.asarray(value, dtype=np.float64)))
        set_(self, "irf_shift", irf_shift)
        set_(self, "_source", source)
        set_(self, "_labels", labels)
        set_(self, "_deviance", None if deviance is None else _frozen_any(np.asarray(deviance, dtype=np.float64)))

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError(f"BatchResult is immutable; cannot set {name!r}")

    def __len__(self) -> int:
        return int(np.prod(self.shape, dtype=np.int64)) if self.shape else 1

    @property
    def size(self) -> int:
        """Number of decays."""
        return len(self)

    def status_names(self) -> npt.NDArray[np.str_]:
        """The readable meaning of every decay's status, shaped like ``status``."""
        names = np.array([STATUS_NAMES[k] for k in sorted(STATUS_NAMES)])
        return names[np.clip(self.status, 0, len(names) - 1)]

    def status_counts(self) -> dict[str, int]:
        """How many decays have each status (only the statuses that occur)."""
        codes, counts = np.unique(self.status, return_counts=True)
        return {STATUS_NAMES.get(int(c), str(int(c))): int(n) for c, n in zip(codes, counts)}

    def _flat_index(self, index: int | tuple[int, ...]) -> int:
        n = len(self)
        if isinstance(index, tuple):
            if len(index) != len(self.shape):
                raise IndexError(f"BatchResult: index needs {len(self.shape)} integers, got {len(index)}")
            key = normalize_index("BatchResult", index, self.shape)
            if not all(isinstance(k, int) for k in key):
                raise TypeError(f"BatchResult.result: index {index!r} must be integers; b[{index!r}] gives a region")
            return int(np.ravel_multi_index(key, self.shape)) if self.shape else 0  # type: ignore[arg-type]
        i = _checks.as_int("BatchResult", "index", index)
        if not -n <= i < n:
            raise IndexError(f"BatchResult: index {i} out of range for {n} decays")
        return i % n

    def result(self, index: int | tuple[int, ...]) -> Any:
        """The :class:`quorvane.FitResult` of one decay.

        Parameters
        ----------
        index : int or tuple of int
            A flat index (C order) or one integer per axis of ``shape``.

        Returns
        -------
        FitResult
            The same fit as ``quorvane.fit`` of that decay with the same options
            (the same bits); for a global fit, that decay's fit at the shared rates.

        Raises
        ------
        IndexError
            Out of range.
        ValueError
            The decay was not fitted (its status says why).
        """
        i = self._flat_index(index)
        code = int(self.status.reshape(-1)[i])
        if code not in (0, 1, 2, 7):
            raise ValueError(f"BatchResult.result: decay {index} was not fitted ({STATUS_NAMES.get(code, code)})")
        if self._source is None:
            raise ValueError("BatchResult.result: this result keeps no data to rebuild single fits from")
        if self.shared_rates:
            return _fit_at_shared_rates(self, self._source, i)
        return _fit_alone(self._source, i)

    def __getitem__(self, index: Any) -> Any:
        """``b[i, j]`` (an integer per axis) is that decay's FitResult; any other basic index a BatchResult.

        Indexing follows NumPy's basic indexing of the ``shape`` axes: ``b[5]``
        of an image is its row 5, ``b[2:4, ...]`` a region, ``b[()]`` the fit
        of a single-decay result. The region keeps its coordinates, its data
        (so its ``b[i, j]`` still rebuilds that decay's fit) and, for a global
        fit, the shared rates of the whole batch.
        """
        key = normalize_index("BatchResult", index, self.shape)
        if all(isinstance(k, int) for k in key):
            return self.result(key)  # type: ignore[arg-type]
        return self._region(key)

    def _labelled(self, labels: Labels | None) -> BatchResult:
        """This new result with the names and coordinates of its input's axes (set once, by its maker)."""
        object.__setattr__(self, "_labels", labels)
        return self

    def _region(self, key: tuple[int | slice, ...]) -> BatchResult:
        shape = np.broadcast_to(np.False_, self.shape)[key].shape
        arrays = {name: np.asarray(getattr(self, name))[key] for name in BATCH_ARRAYS}
        source = None
        if self._source is not None:
            n = self._source.t.size
            rows = self._source.Y.reshape(*self.shape, n)[key].reshape(-1, n)
            source = replace(self._source, Y=_frozen_any(rows))
        labels = self._labels if self._labels is not None else Labels(dims=default_dims(len(self.shape)))
        return BatchResult(shape, arrays, shared_rates=self.shared_rates, global_rates=self.global_rates,
                           global_rates_err=self.global_rates_err, rate_covariance=self.rate_covariance,
                           irf_shift=self.irf_shift, source=source, labels=index_labels(labels, key),
                           deviance=None if self._deviance is None
                           else np.asarray(self._deviance).reshape(self.shape)[key].reshape(-1))

    def __iter__(self) -> Iterator[Any]:
        """Along the first axis, as NumPy does: FitResults of a list of decays, rows of an image."""
        if not self.shape:
            raise TypeError("BatchResult: a single-decay result cannot be iterated; its fit is b[()]")
        return (self[i] for i in range(self.shape[0]))

    def __array__(self, dtype: Any = None, copy: Any = None) -> Any:
        raise TypeError("BatchResult is not an array: save it with b.save(path) (or pickle), export it with "
                        "b.to_xarray(), or take one of its arrays, e.g. np.asarray(b.mean_lifetime)")

    def __getstate__(self) -> dict[str, Any]:
        return {name: getattr(self, name) for name in self.__slots__}

    def __setstate__(self, state: dict[str, Any]) -> None:
        # The slots are filled past the immutable __setattr__; arrays come back read-only as they were.
        for name in self.__slots__:
            value = state.get(name)
            if value is None and name in _COUNTS:  # pickled before the count existed
                value = np.zeros(state["shape"], dtype=np.int32)
            object.__setattr__(self, name, _frozen_any(value) if isinstance(value, np.ndarray) else value)

    @property
    def dims(self) -> tuple[str, ...]:
        """Names of the ``shape`` axes: those of a labelled input, else ``decay``, ``(y, x)`` or ``dim_k``."""
        return self._labels.dims if self._labels is not None else default_dims(len(self.shape))

    def to_xarray(self) -> Any:
        """The per-decay results as an ``xarray.Dataset``, with the input's dimension names and coordinates.

        Needs the optional extra ``pip install 'quorvane[io]'`` (xarray).

        Returns
        -------
        xarray.Dataset
            Variables ``rates``, ``rates_err``, ``amplitudes``, ``amplitudes_err``,
            ``lifetimes``, ``lifetimes_err``, ``frequencies``, ``phases`` over
            ``dims + ("component",)``; ``mean_lifetime``, ``offset``,
            ``offset_err``, ``chi2``, ``reduced_chi2``, ``dof``, ``status``,
            ``n_components``, ``iterations`` over ``dims``. ``status`` holds the
            codes of :data:`STATUS_NAMES` (also in its ``flag_values`` and
            ``flag_meanings`` attributes). Lifetimes and rates carry the time
            coordinate's ``units``; a global fit adds ``global_rates``,
            ``global_rates_err`` and ``rate_covariance``.

        Examples
        --------
        >>> import numpy as np, quorvane
        >>> t = np.linspace(0, 10, 100)
        >>> b = quorvane.fit_many(t, np.exp(-np.multiply.outer([[0.5, 1.0], [2.0, 4.0]], t)), n_components=1)
        >>> ds = b.to_xarray()
        >>> ds["lifetimes"].dims, np.round(ds["mean_lifetime"].values, 6).tolist()
        (('y', 'x', 'component'), [[2.0, 1.0], [0.5, 0.25]])
        """
        return _export.batch_dataset(self, STATUS_NAMES, with_source=False)

    def save(self, path: Any, *, include_data: bool = True) -> None:
        """Write the result to a netCDF-4/HDF5 file that :func:`quorvane.load` reads back exactly.

        The file holds the :meth:`to_xarray` dataset and, with ``include_data``,
        the decays, times and fit options, so that ``load(path)[i, j]`` rebuilds
        a decay's full :class:`quorvane.FitResult`. It is an ordinary netCDF-4
        file: ``xarray.open_dataset(path)``, netCDF and HDF5 tools read it.
        Needs the optional extra ``pip install 'quorvane[io]'`` (xarray, h5netcdf).

        Parameters
        ----------
        path : str or path-like
            The file to write (overwritten if it exists); ``.nc`` is the usual suffix.
        include_data : bool, default True
            Also store the data and options (as large as the input); without
            them the loaded result has the maps but cannot rebuild single fits.
        """
        ds = _export.batch_dataset(self, STATUS_NAMES, with_source=bool(include_data))
        _export.write(ds, path, "BatchResult.save")

    def plot(self, ax: Sequence[Any] | None = None) -> Figure:
        """Maps of the mean lifetime, the amplitude fraction of component 0 (the slowest), and the status.

        Axes take the names, coordinates and units of a labelled input (the
        colour bar of the lifetime has the time coordinate's units); axes of
        length one are left out, so a ``(1, Y, X, 1)`` stack is drawn as an
        image. Colour limits span the 1st to 99th percentile of the map.

        Parameters
        ----------
        ax : sequence of three matplotlib Axes, optional
            Where to draw; a new figure is made if omitted.

        Returns
        -------
        matplotlib.figure.Figure

        Raises
        ------
        ValueError
            More than two axes longer than one (select an image first), or a
            single-decay result (plot its fit: ``b[()].plot()``).
        """
        from quorvane._plot import batch_maps

        fig: Figure = batch_maps(self, STATUS_NAMES, ax)
        return fig

    def __repr__(self) -> str:
        counts = ", ".join(f"{k} {v}" for k, v in self.status_counts().items())
        lines = [f"<BatchResult {len(self)} decays, shape {self.shape}, up to {self.width} components: {counts}>"]
        ok = self.converged
        if ok.any():
            tau = np.nanmedian(self.lifetimes[ok], axis=0) if self.width else np.array([])
            med = ", ".join(f"{v:.4g}" for v in np.atleast_1d(tau))
            lines.append(f"  median lifetimes of converged decays: {med}")
            lines.append(f"  median mean lifetime: {np.nanmedian(self.mean_lifetime[ok]):.4g}")
        if self.shared_rates and self.global_rates is not None and self.global_rates_err is not None:
            shared = ", ".join(f"{r:.6g} ± {e:.2g}" for r, e in zip(self.global_rates, self.global_rates_err))
            lines.append(f"  shared rates: {shared}")
        return "\n".join(lines)


# What a status means and what to try, in the one warning of a batch call. The
# words follow the engine's own messages for a single fit (b[i].message), so
# the advice here is what that message would say.
_ADVICE: dict[int, str] = {
    1: "the iteration limit was reached and the best point so far kept: fewer components or narrower rate_bounds "
       "may converge",
    2: "merged rates or an amplitude indistinguishable from zero: fewer components or narrower rate_bounds may "
       "fit as well",
    3: "the model could not be evaluated: rate_bounds that cover the data's time scales, or fewer components, "
       "may help",
    4: "NaN or infinite samples, or negative counts with noise='poisson': mask or replace them",
    5: "all zero, or fewer than 10 counts per fitted parameter: more photons, neighbouring decays binned "
       "together or fewer components",
    6: "the call was stopped before they were fitted",
    7: "no component distinguishable from the noise: more counts, more samples or a longer window may show a "
       "decay (background shows none)",
}
# From the shared start (start="global") a fitted decay's verdict is the local
# search's; start="auto" is that search with the default one behind it.
_LOCAL_ADVICE = "start='auto' refits them by the per-decay search"
# With shared rates a fitted decay's status is the joint search's verdict.
_JOINT_ADVICE: dict[int, str] = {
    1: "the joint search reached its iteration limit: start_rates near the expected rates, or fewer components, "
       "may converge",
    3: "the joint fit could not be evaluated: start_rates, or rate_bounds that cover the data's time scales, "
       "may help",
}
# The statuses whose decays were fitted, so that b[i] rebuilds their fit and its message.
_FITTED = (1, 2, 7)


def status_note(b: BatchResult, *, local_start: bool = False) -> str | None:
    """The warning a batch call owes, or None when every decay is "ok" and every number it reports is finite.

    One sentence for the whole batch: how many decays of each status, what
    each status means and what to try (for the route that gave it: a decay's
    own search, the local search from a shared start, the joint search of
    shared rates), and where the caller reads each decay's verdict. Every
    public entry point that returns a BatchResult words its warning here.
    """
    parts = []
    status = np.asarray(b.status).reshape(-1)
    codes, counts = np.unique(status[status != 0], return_counts=True)
    if codes.size:
        found = {int(c): int(n) for c, n in zip(codes, counts)}
        listed = ", ".join(f"{n} {STATUS_NAMES.get(c, str(c))}" for c, n in found.items())
        advice = []
        for c in found:
            words = _JOINT_ADVICE.get(c) if b.shared_rates else None
            if words is None:
                words = _ADVICE.get(c, "a code this version does not describe")
                if local_start and c in (1, 2, 3, 7):
                    words = f"{words}; {_LOCAL_ADVICE}"
            advice.append(f"{STATUS_NAMES.get(c, str(c))}: {words}")
        where = ".status (status_counts(), status_names())"
        if b._source is not None and not found.keys().isdisjoint(_FITTED):
            where += " and, for a fitted decay, b[i].message"
        parts.append(f"{int(counts.sum())} of {len(b)} decays are not ok ({listed}); {'; '.join(advice)}; "
                     f"see {where}")
    # A rate on an end of the rate range was placed by the bound, not by the
    # samples: the decay keeps its status (fit's own verdict), and it is said
    # here, as fit says it for one decay.
    fitted = np.isin(status, (0, 1))  # ok or not converged: decays with values to judge
    bound = np.asarray(b.rates_at_bound).reshape(-1)
    pinned = int(np.count_nonzero((bound > 0) & fitted))
    if pinned:
        whose = "the shared rates" if b.shared_rates else "their fits"
        parts.append(f"{pinned} of {len(b)} decays have a rate on an end of the rate range in {whose} "
                     "(.rates_at_bound): the bound placed it, not the samples, and its error means nothing; "
                     "widen rate_bounds, or for a level or a decay slower than the samples show try offset=True")
    # The joint fit's covariance is NaN where its information matrix is
    # singular; its decays keep their status, so the NaN is said here.
    errors = b.global_rates_err
    if b.shared_rates and errors is not None and fitted.any():
        if not np.isfinite(errors).all():
            parts.append("the shared rates' errors are NaN: the joint fit's information matrix is singular, so the "
                         "rates are not separately determined; fewer components may fit as well")
        else:
            # The criterion fit calls degenerate for one decay: a rate whose
            # standard error exceeds it is not determined by the data.
            rates = np.asarray(b.global_rates, dtype=np.float64)
            loose = [f"{r:.6g} ± {e:.2g}" for r, e in zip(rates, np.asarray(errors)) if e > r]
            if loose:
                parts.append(f"the shared rate{'s' if len(loose) > 1 else ''} {', '.join(loose)} "
                             f"{'are' if len(loose) > 1 else 'is'} not determined by the decays (the standard error "
                             "exceeds the rate); fewer components may fit as well")
    return "; also ".join(parts) or None


def _fit_alone(s: FitSource, i: int) -> FitResult:
    """Decay ``i`` fitted by ``fit`` with the batch's options: the same engine call, the same bits."""
    bounds: Any = None if s.rate_low == 0.0 else (s.rate_low, s.rate_high)
    if s.rate_lows is not None and s.rate_highs is not None:
        bounds = [(float(lo), float(hi)) for lo, hi in zip(s.rate_lows, s.rate_highs)]
    constraints: dict[str, Any] = {
        "fixed_rates": None if s.fixed_rates is None else tuple(float(r) for r in s.fixed_rates),
        "start_rates": None if s.start_rates is None else tuple(float(r) for r in s.start_rates),
        "nonnegative": bool(s.nonnegative), "rate_bounds": bounds}
    if s.irf is None:
        return fit(s.t, s.Y[i], s.n_components or None, max_components=s.max_components, sigma=s.sigma,
                   noise=s.noise, offset=s.offset, oscillations=s.oscillations, criterion=s.criterion, **constraints)
    return fit(s.t, s.Y[i], s.n_components or None, max_components=s.max_components, sigma=s.sigma, noise=s.noise,
               offset=s.offset, oscillations=s.oscillations, criterion=s.criterion, irf=s.irf,
               irf_shift=0.0 if s.shift is None else s.shift, period=s.period or None, **constraints)


def _columns(s: FitSource, rates: FloatArray) -> FloatArray:
    """The model's columns at the samples (n × K): exponentials, or their convolution with the response."""
    if s.irf is None:
        return np.exp(-np.outer(s.t, rates))
    shift = 0.0 if s.shift is None else s.shift
    return np.stack([_eng.convolved_exponential(s.irf, s.bin_width, shift, s.period, float(r)) for r in rates], axis=1)


def _fit_at_shared_rates(b: BatchResult, s: FitSource, i: int) -> FitResult:
    """Decay ``i`` of a global fit as a FitResult: its amplitudes at the shared rates.

    Its covariance holds the variances and the shared rates' block; covariances
    the batch does not keep are NaN rather than zero.
    """
    w = b.width
    K = int(b.n_components.reshape(-1)[i])
    rates = np.asarray(b.rates.reshape(-1, w)[i][:K], dtype=np.float64)
    rates_err = b.rates_err.reshape(-1, w)[i]
    amps = np.asarray(b.amplitudes.reshape(-1, w)[i][:K], dtype=np.float64)
    amps_err = b.amplitudes_err.reshape(-1, w)[i]
    off = float(b.offset.reshape(-1)[i]) if s.offset else 0.0
    off_err = float(b.offset_err.reshape(-1)[i]) if s.offset else 0.0
    fitted = _columns(s, rates) @ amps + off
    y = s.Y[i]
    names = [n for k in range(K) for n in (f"rate_{k}", f"amplitude_{k}")] + (["offset"] if s.offset else [])
    errs = [e for k in range(K) for e in (rates_err[k], amps_err[k])]
    if s.offset:
        errs.append(off_err)
    cov = np.full((len(names), len(names)), np.nan)
    np.fill_diagonal(cov, np.square(errs))
    if b.rate_covariance is not None:
        for r in range(K):
            for c in range(K):
                cov[2 * r, 2 * c] = b.rate_covariance[r, c]
    resid = y - fitted
    poisson = s.noise == "poisson"
    dev = float(b._deviance[i]) if poisson and b._deviance is not None else 0.0
    code = int(b.status.reshape(-1)[i])
    return FitResult(
        n_components=K, rates=frozen(rates), rates_err=frozen(rates_err[:K]),
        amplitudes=frozen(amps), amplitudes_err=frozen(amps_err[:K]),
        frequencies=frozen(np.zeros(K)), frequencies_err=frozen(np.zeros(K)), phases=frozen(np.zeros(K)),
        phases_err=frozen(np.zeros(K)), offset=off, offset_err=off_err,
        covariance=frozen(cov), parameter_names=tuple(names), rss=float(resid @ resid),
        chi2=float(b.chi2.reshape(-1)[i]), deviance=dev, dof=int(b.dof.reshape(-1)[i]), scores={},
        residuals=frozen(resid), fitted=frozen(fitted),
        status={0: "converged", 1: "max_iterations", 2: "degenerate", 7: "no decay"}[code],
        message=STATUS_NAMES[code],
        n_iterations=int(b.iterations.reshape(-1)[i]), n_evaluations=0, noise=s.noise,
        sigma_known=poisson or s.sigma is not None, rate_bounds=(s.rate_low, s.rate_high),
        _t=frozen(s.t), _y=frozen(y), _sigma=None if s.sigma is None else frozen(s.sigma),
        # At the first sample; the errors leave out the rate-amplitude covariance the batch does not keep.
        amplitudes_first=frozen(amps * np.exp(-rates * s.t.min())),
        amplitudes_first_err=frozen(amps_err[:K] * np.exp(-rates * s.t.min())),
        t_first=float(s.t.min()),
    )


def _frozen_any(a: npt.NDArray[Any]) -> npt.NDArray[Any]:
    # np.require keeps a 0-d array 0-d (ascontiguousarray would make it 1-D).
    a = np.require(a, requirements="C")
    a.setflags(write=False)
    return a
