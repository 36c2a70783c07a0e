"""Reading back saved results: :func:`load`.

:meth:`quorvane.BatchResult.save` writes a netCDF-4/HDF5 file (through xarray's
h5netcdf engine): an open format that netCDF and HDF5 tools, xarray and pandas
read, which keeps every float64 value bit for bit, the input's dimension
names, coordinates and units, and (by default) the data and options that let a
loaded result rebuild each decay's full fit. Needs the optional extra
``pip install 'quorvane[io]'`` (xarray, h5netcdf).

Layout of the file, for readers in other tools: per-decay variables over the
input's non-time dimensions (``mean_lifetime``, ``offset``, ``offset_err``,
``chi2``, ``reduced_chi2``, ``dof``, ``status``, ``n_components``,
``iterations``), per-component ones over those plus ``component`` (``rates``,
``amplitudes``, ``lifetimes`` and their ``_err``, ``frequencies``, ``phases``);
``status`` is an integer code whose ``flag_values`` and ``flag_meanings``
attributes name each code. With the data: ``data`` over the dimensions plus the
time dimension (whose coordinate is ``t``), ``fit_sigma`` and ``fit_irf`` when
used, and the fit options as ``fit_*`` attributes. A global fit adds
``global_rates``, ``global_rates_err`` and ``rate_covariance``.
"""

from __future__ import annotations

from os import PathLike
from typing import Any

import numpy as np

from quorvane import _export
from quorvane.batch_result import BatchResult, FitSource

__all__ = ["load"]

# The arrays a BatchResult is made from; the others (lifetimes, reduced_chi2, ...) follow from them.
_STORED = ("status", "n_components", "dof", "iterations", "rates", "rates_err", "amplitudes", "amplitudes_err",
           "frequencies", "phases", "offset", "offset_err", "chi2")
# Stored since they exist; a file written before reads as zeros.
_STORED_LATER = ("rates_at_bound",)


def load(path: str | PathLike[str]) -> BatchResult:
    """Read a result written by :meth:`quorvane.BatchResult.save`.

    Parameters
    ----------
    path : str or path-like
        The file.

    Returns
    -------
    BatchResult
        Equal to the saved one in every array (bit for bit), its shape,
        dimension names and coordinates; ``b[i, j]`` rebuilds a decay's
        :class:`quorvane.FitResult` when the data were saved with it.

    Raises
    ------
    ValueError
        The file is not a saved BatchResult, or of a later layout than this
        version reads.
    ImportError
        xarray or h5netcdf is missing (``pip install 'quorvane[io]'``).
    OSError
        The file cannot be read.

    Examples
    --------
    >>> import numpy as np, quorvane, tempfile, os
    >>> t = np.linspace(0, 10, 100)
    >>> b = quorvane.fit_many(t, np.exp(-np.outer([0.5, 2.0], t)), n_components=1)
    >>> path = os.path.join(tempfile.mkdtemp(), "maps.nc")
    >>> b.save(path)
    >>> again = quorvane.load(path)
    >>> again.rates.tobytes() == b.rates.tobytes(), round(float(again[1].lifetimes[0]), 6)
    (True, 0.5)
    """
    ds = _export.read(path, "load")
    if ds.attrs.get("quorvane_result") != _export.BATCH_KIND:
        raise ValueError(f"load: {path} is not a saved quorvane BatchResult (no quorvane_result attribute)")
    version = int(ds.attrs.get("quorvane_format", 0))
    if version > _export.FORMAT_VERSION:
        raise ValueError(f"load: {path} has layout version {version}; this quorvane reads up to "
                         f"{_export.FORMAT_VERSION}: upgrade quorvane")
    dims = tuple(str(d) for d in ds["status"].dims)
    shape = tuple(int(n) for n in ds["status"].shape)
    arrays = {name: ds[name].values for name in _STORED}
    arrays.update({name: ds[name].values for name in _STORED_LATER if name in ds.data_vars})
    fields = _export.source_fields(FitSource, ds, shape)

    def optional(name: str) -> Any:
        return ds[name].values.astype(np.float64) if name in ds.data_vars else None

    return BatchResult(
        shape, arrays, shared_rates=bool(ds.attrs.get("shared_rates", 0)), global_rates=optional("global_rates"),
        global_rates_err=optional("global_rates_err"), rate_covariance=optional("rate_covariance"),
        irf_shift=float(ds.attrs["irf_shift"]) if "irf_shift" in ds.attrs else None,
        source=None if fields is None else FitSource(**fields), labels=_export.labels_from(ds, dims),
        deviance=None if "deviance" not in ds.data_vars else ds["deviance"].values.astype(np.float64).reshape(-1),
    )
