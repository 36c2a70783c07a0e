"""``fit_many`` over Dask arrays: datasets larger than one machine, fitted block by block.

Needs the optional extra ``pip install quorvane[dask]``. Each block of the
array (chunked along the non-time axes, time in one chunk) is fitted by
:func:`quorvane.fit_many` wherever the active scheduler puts it — threads,
processes or a ``dask.distributed`` cluster — and every decay's result is the
same bits as ``fit_many`` on one machine.
"""

from typing import Any as _Any

import numpy as _np
import numpy.typing as _npt

from quorvane import _checks
from quorvane._labels import is_labelled as _is_labelled
from quorvane._labels import unwrap as _unwrap
from quorvane._warnings import warn as _warn
from quorvane.batch import quiet_fit_many as _fit_many
from quorvane.batch_result import BatchResult as _BatchResult
from quorvane.batch_result import status_note as _status_note

__all__ = ["fit_many"]

_FUNC = "dask.fit_many"

_SCALARS = ("status", "n_components", "dof", "iterations", "rates_at_bound", "offset", "offset_err", "chi2")
_VECTORS = ("rates", "rates_err", "amplitudes", "amplitudes_err", "frequencies", "phases")


def _fit_block(block: _npt.NDArray[_np.float64], t: _npt.NDArray[_np.float64], width: int,
               options: dict[str, _Any]) -> _npt.NDArray[_np.float64]:
    """One block's fits packed along the last axis: the scalars, then 6 × width per-component values.

    The block's fit does not warn: the call warns once, for all blocks, when
    they are gathered (and a warning raised on a worker would not reach the
    caller anyway).
    """
    b = _fit_many(t, block, **options)
    parts = [_np.asarray(getattr(b, name), dtype=_np.float64)[..., None] for name in _SCALARS]
    parts += [_np.asarray(getattr(b, name), dtype=_np.float64) for name in _VECTORS]
    return _np.concatenate(parts, axis=-1)


def fit_many(t: _npt.ArrayLike | None, Y: _Any, n_components: int | None = None, *, compute: bool = True,
             workers_per_block: int = 1, scheduler: _Any = None, time_dim: str | None = None,
             **fit_options: _Any) -> _BatchResult | dict[str, _Any]:
    """:func:`quorvane.fit_many` of a Dask array, block by block on the active scheduler.

    Parameters
    ----------
    t : array_like, shape (n,), or None
        Sample times (None: the time coordinate of a labelled ``Y``).
    Y : dask.array.Array, xarray.DataArray or array_like, shape (..., n)
        The decays, time along the last axis (a DataArray, usually Dask-backed:
        along ``time_dim``). Chunks along the other axes are kept; the time
        axis is joined into one chunk if it is split.
    n_components : int, optional
        As in :func:`quorvane.fit_many`.
    compute : bool, default True
        True: compute and return a :class:`quorvane.BatchResult`. False: return
        a dict of lazy Dask arrays (the BatchResult's array attributes by name).
    workers_per_block : int, default 1
        Threads each block's fit uses; Dask already runs blocks in parallel.
    scheduler : str or Client, optional
        Passed to ``dask.compute`` (default: the active scheduler, e.g. a
        ``distributed.Client``'s cluster).
    time_dim : str, optional
        As in :func:`quorvane.fit_many`: the time dimension of a DataArray ``Y``.
    **fit_options
        Any other option of :func:`quorvane.fit_many` except ``shared_rates``,
        ``irf_shift="fit"`` and ``start="auto"`` or ``"global"`` (all need
        all decays at once: estimate the shift on a sum first and pass the
        number; rates given as ``start`` are fine).

    Returns
    -------
    BatchResult or dict of dask.array.Array
        The same arrays as ``fit_many`` (bit for bit). Its ``result(i)`` needs
        the data, which stay with Dask: use ``quorvane.fit`` on that decay.

    Raises
    ------
    ValueError
        As ``fit_many`` (messages start with ``dask.fit_many:``), and for
        ``shared_rates=True``, ``irf_shift="fit"`` or a named ``start``.
    ImportError
        Dask is not installed.

    Warns
    -----
    QuorvaneWarning
        With ``compute=True``, once for the whole call (not per block) when
        any decay's status is not ``"ok"``, as :func:`quorvane.fit_many` words
        it. The lazy arrays of ``compute=False`` do not warn: read their
        ``status`` once computed.

    Examples
    --------
    >>> import numpy as np, dask.array as da, quorvane, quorvane.dask
    >>> t = np.linspace(0, 8, 64)
    >>> Y = da.from_array(np.exp(-np.outer([0.5, 1.0, 2.0, 4.0], t)), chunks=(2, 64))
    >>> b = quorvane.dask.fit_many(t, Y, n_components=1, scheduler="sync")
    >>> np.round(b.rates[:, 0], 6).tolist()
    [0.5, 1.0, 2.0, 4.0]
    """
    import dask.array as da

    labels = None
    if _is_labelled(Y):
        t, Y, labels = _unwrap(_FUNC, t, Y, time_dim)
    elif time_dim is not None:
        raise ValueError(f"{_FUNC}: time_dim={time_dim!r} names a dimension of a labelled Y (an xarray.DataArray); "
                         "a bare array has its time axis last")
    if fit_options.get("shared_rates"):
        raise ValueError(f"{_FUNC}: shared_rates=True needs all decays at once; use quorvane.fit_many")
    if isinstance(fit_options.get("start"), str):
        raise ValueError(f"{_FUNC}: start={fit_options['start']!r} needs all decays at once (its start is the fit "
                         "of their sum); use quorvane.fit_many, or pass rates as start")
    if isinstance(fit_options.get("irf_shift"), str):
        raise ValueError(f"{_FUNC}: irf_shift='fit' needs all decays at once; estimate it with "
                         "quorvane.fit_many on a summed decay and pass the number")
    fit_options.pop("workers", None)
    fit_options.pop("progress", None)
    workers_per_block = _checks.as_int(_FUNC, "workers_per_block", workers_per_block, minimum=1)
    ta = _checks.require_finite(_FUNC, "t", _checks.as_float_array(_FUNC, "t", t))
    Yd = Y if isinstance(Y, da.Array) else da.asarray(Y)  # type: ignore[no-untyped-call, unused-ignore]
    if Yd.ndim == 0 or Yd.shape[-1] != ta.size:
        raise ValueError(f"{_FUNC}: the last axis of Y must be time with len(t) = {ta.size} samples; "
                         f"Y has shape {Yd.shape}")
    if Yd.dtype.kind not in "biuf":
        raise TypeError(f"{_FUNC}: Y must be an array of numbers, got dtype {Yd.dtype}")
    if len(Yd.chunks[-1]) > 1:
        Yd = Yd.rechunk({Yd.ndim - 1: -1})
    # Check the options once, here, on one decay of zeros (a bad option fails now, not on a worker).
    options = dict(fit_options, n_components=n_components, workers=workers_per_block)
    try:
        _fit_many(ta, _np.zeros((1, ta.size)), **options)
    except ValueError as exc:
        raise ValueError(str(exc).replace("fit_many:", f"{_FUNC}:", 1)) from None
    max_components = int(fit_options.get("max_components", 4))
    width = int(n_components) if n_components is not None else max_components
    n_fields = len(_SCALARS) + len(_VECTORS) * width
    packed = da.map_blocks(  # type: ignore[no-untyped-call, unused-ignore]
        _fit_block, Yd.astype(_np.float64), ta, width, options, dtype=_np.float64,
        chunks=Yd.chunks[:-1] + ((n_fields,),), meta=_np.empty((0,) * Yd.ndim))
    lazy: dict[str, _Any] = {}
    for j, name in enumerate(_SCALARS):
        lazy[name] = packed[..., j]
    for j, name in enumerate(_VECTORS):
        start = len(_SCALARS) + j * width
        lazy[name] = packed[..., start:start + width]
    if not compute:
        lazy["lifetimes"] = 1.0 / lazy["rates"]
        lazy["lifetimes_err"] = lazy["rates_err"] / lazy["rates"] ** 2
        return lazy
    names = list(lazy)
    values = da.compute(*(lazy[k] for k in names), scheduler=scheduler)  # type: ignore[no-untyped-call, unused-ignore]
    arrays = dict(zip(names, values))
    shape = tuple(int(s) for s in Yd.shape[:-1])
    b = _BatchResult(shape, arrays)._labelled(labels)
    note = _status_note(b)
    if note:
        _warn(_FUNC, note)
    return b
