"""Results as plain data: JSON-ready dicts, pandas tables, xarray datasets and netCDF files.

The result classes call these helpers from their methods (``to_dict``,
``to_dataframe``, ``to_xarray``, ``save``); ``quorvane.load`` reads what
``save`` wrote. The helpers read the results' fields by name and never import
the result classes' modules, so those modules can call them without an import
cycle. pandas, xarray and h5netcdf are imported only here and only when used.

The saved format is netCDF-4 (an HDF5 file) written through xarray's h5netcdf
engine: an open, documented format that netCDF and HDF5 tools, xarray and
pandas read, that keeps float64 values exactly, named dimensions,
coordinates and their units, and that needs no C netCDF library.
"""

from __future__ import annotations

import dataclasses
import importlib
import math
from collections.abc import Mapping
from typing import Any

import numpy as np

from quorvane._labels import Labels, default_dims

#: The value of the ``quorvane_result`` attribute of a saved batch, and the layout's version.
BATCH_KIND = "BatchResult"
FORMAT_VERSION = 1

# What each optional dependency is installed with.
_EXTRAS = {"pandas": "pandas", "xarray": "io", "h5netcdf": "io", "h5py": "io", "matplotlib": "plot"}


def require(module: str, func: str) -> Any:
    """Import an optional dependency, or say which extra installs it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        extra = _EXTRAS.get(module.split(".")[0], module)
        raise ImportError(f"{func} needs {module.split('.')[0]}: pip install 'quorvane[{extra}]'") from None


# ---------------------------------------------------------------------------------------------------------------
# FitResult <-> dict

# Private fields of a FitResult that hold the data (kept so that a rebuilt result can plot itself);
# exported under "data" without their underscore.
def _data_field(name: str) -> bool:
    return name.startswith("_")


def _plain(value: Any) -> Any:
    """A JSON-ready copy: arrays and tuples to lists, numpy scalars to Python, non-finite floats to None."""
    if isinstance(value, np.ndarray):
        return [_plain(v) for v in value.tolist()] if value.ndim else _plain(value.item())
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, Mapping):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, np.generic):
        return _plain(value.item())
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    return value


def fit_to_dict(res: Any) -> dict[str, Any]:
    """Every field of a FitResult, JSON-ready; the data it was fitted to under ``"data"``."""
    out: dict[str, Any] = {}
    data: dict[str, Any] = {}
    for f in dataclasses.fields(res):
        value = _plain(getattr(res, f.name))
        if _data_field(f.name):
            data[f.name.lstrip("_")] = value
        else:
            out[f.name] = value
    for name in ("lifetimes", "lifetimes_err", "reduced_chi2", "converged"):
        out[name] = _plain(getattr(res, name))
    out["data"] = data
    return out


def _floats(value: Any) -> np.ndarray:
    a = np.array([np.nan if v is None else v for v in np.ravel(np.array(value, dtype=object))], dtype=np.float64)
    a = a.reshape(np.shape(np.array(value, dtype=object)))
    a.setflags(write=False)
    return a


def fit_fields_from_dict(cls: type, d: Mapping[str, Any]) -> dict[str, Any]:
    """The constructor arguments of ``cls`` (a FitResult) from :func:`fit_to_dict`'s output.

    Each field is converted by its declared type; values the dict does not
    have keep the field's default. Derived entries (lifetimes, ...) are ignored.
    """
    data = d.get("data", {})
    kwargs: dict[str, Any] = {}
    for f in dataclasses.fields(cls):
        key = f.name.lstrip("_") if _data_field(f.name) else f.name
        source = data if _data_field(f.name) else d
        if key not in source:
            continue
        value = source[key]
        kind = str(f.type)
        if value is None and "None" in kind:
            kwargs[f.name] = None
        elif "Array" in kind:
            kwargs[f.name] = _floats(value)
        elif kind.startswith("tuple[float"):
            kwargs[f.name] = tuple(math.nan if v is None else float(v) for v in value)
        elif kind.startswith("tuple"):
            kwargs[f.name] = tuple(value)
        elif kind.startswith("Mapping") and f.name == "scores":
            # A score that is not finite is +inf (a K whose fit failed), which JSON writes as null.
            kwargs[f.name] = {int(k): (math.inf if v is None else float(v)) for k, v in value.items()}
        elif kind.startswith("Mapping"):
            # Options kept for refitting (profile intervals): JSON turned their tuples into lists.
            kwargs[f.name] = {str(k): tuple(v) if isinstance(v, list) else v for k, v in value.items()}
        elif kind.startswith("float"):
            kwargs[f.name] = math.nan if value is None else float(value)
        elif kind.startswith("int"):
            kwargs[f.name] = int(value)
        elif kind.startswith("bool"):
            kwargs[f.name] = bool(value)
        else:
            kwargs[f.name] = value
    return kwargs


def fit_dataframe(res: Any) -> Any:
    """One row per component: rate, lifetime, amplitude (and frequency, phase) with their errors."""
    pd = require("pandas", "FitResult.to_dataframe")
    columns: dict[str, Any] = {
        "rate": res.rates, "rate_err": res.rates_err,
        "lifetime": res.lifetimes, "lifetime_err": res.lifetimes_err,
        "amplitude": res.amplitudes, "amplitude_err": res.amplitudes_err,
    }
    if np.any(res.frequencies != 0.0) or np.any(res.phases != 0.0):
        columns.update(frequency=res.frequencies, frequency_err=res.frequencies_err,
                       phase=res.phases, phase_err=res.phases_err)
    df = pd.DataFrame({k: np.array(v, dtype=np.float64) for k, v in columns.items()},
                      index=pd.RangeIndex(res.n_components, name="component"))
    df.attrs.update(offset=res.offset, offset_err=res.offset_err, status=res.status,
                    reduced_chi2=res.reduced_chi2, noise=res.noise)
    return df


# ---------------------------------------------------------------------------------------------------------------
# BatchResult -> xarray.Dataset -> file

_PER_COMPONENT = ("rates", "rates_err", "amplitudes", "amplitudes_err", "lifetimes", "lifetimes_err",
                  "frequencies", "phases")
_PER_DECAY = ("mean_lifetime", "offset", "offset_err", "chi2", "reduced_chi2", "dof", "status", "n_components",
              "iterations", "rates_at_bound")
_DESCRIPTIONS = {
    "rates": "decay rate", "rates_err": "standard error of the rate", "amplitudes": "amplitude at t = 0",
    "amplitudes_err": "standard error of the amplitude", "lifetimes": "lifetime 1/rate",
    "lifetimes_err": "standard error of the lifetime", "frequencies": "angular frequency",
    "phases": "phase", "mean_lifetime": "amplitude-weighted mean lifetime", "offset": "constant baseline",
    "offset_err": "standard error of the baseline", "chi2": "chi-squared", "reduced_chi2": "chi2 / dof",
    "dof": "degrees of freedom", "status": "fit status", "n_components": "components fitted",
    "iterations": "iterations spent", "rates_at_bound": "rates that ended on an end of the rate range",
}
COMPONENT = "component"


def labels_of(b: Any) -> Labels:
    """The result's labels, or the default names of its shape."""
    labels = getattr(b, "_labels", None)
    return labels if labels is not None else Labels(dims=default_dims(len(b.shape)))


def batch_dataset(b: Any, status_names: Mapping[int, str], *, with_source: bool) -> Any:
    """The result as an ``xarray.Dataset``; with ``with_source`` also the data and options behind it."""
    xr = require("xarray", "BatchResult.to_xarray")
    labels = labels_of(b)
    dims = labels.dims
    if COMPONENT in dims:
        raise ValueError(f"BatchResult.to_xarray: a dimension of the data is named {COMPONENT!r}, which the "
                         "component axis needs; rename it")
    units = labels.time_units
    unit_of = {"rates": f"1/{units}", "rates_err": f"1/{units}", "frequencies": f"rad/{units}",
               "lifetimes": units, "lifetimes_err": units, "mean_lifetime": units} if units else {}
    data_vars: dict[str, Any] = {}
    for name in _PER_COMPONENT:
        attrs = {"long_name": _DESCRIPTIONS[name]} | ({"units": unit_of[name]} if name in unit_of else {})
        data_vars[name] = (dims + (COMPONENT,), np.asarray(getattr(b, name)), attrs)
    for name in _PER_DECAY:
        attrs = {"long_name": _DESCRIPTIONS[name]} | ({"units": unit_of[name]} if name in unit_of else {})
        data_vars[name] = (dims, np.asarray(getattr(b, name)), attrs)
    codes = sorted(status_names)
    data_vars["status"][2].update(flag_values=np.array(codes, dtype=np.int32),
                                  flag_meanings=" ".join(status_names[c].replace(" ", "_") for c in codes))
    coords: dict[str, Any] = {COMPONENT: (COMPONENT, np.arange(b.width, dtype=np.int32))}
    for name, (cdims, values, cattrs) in labels.coords.items():
        if name in data_vars:
            raise ValueError(f"BatchResult.to_xarray: the data's coordinate {name!r} clashes with a result's "
                             "variable of that name; rename it")
        coords[name] = (cdims, values, dict(cattrs))
    ds_attrs: dict[str, Any] = {"quorvane_result": BATCH_KIND, "quorvane_format": FORMAT_VERSION,
                                "shared_rates": int(b.shared_rates), "time_dim": labels.time_dim}
    if b.irf_shift is not None:
        ds_attrs["irf_shift"] = float(b.irf_shift)
    if b.shared_rates:
        for name in ("global_rates", "global_rates_err"):
            if getattr(b, name) is not None:
                data_vars[name] = ((COMPONENT,), np.asarray(getattr(b, name)), {})
        if b.rate_covariance is not None:
            data_vars["rate_covariance"] = ((COMPONENT, COMPONENT + "_b"), np.asarray(b.rate_covariance), {})
        # Each decay's Poisson deviance at the shared rates, so that b[i, j]
        # rebuilds the same single result after a load.
        if getattr(b, "_deviance", None) is not None:
            data_vars["deviance"] = (dims, np.asarray(b._deviance).reshape(b.shape), {})
    source = getattr(b, "_source", None)
    if with_source and source is not None:
        _add_source(data_vars, coords, ds_attrs, source, b.shape, labels)
    return xr.Dataset(data_vars, coords=coords, attrs=ds_attrs)


def _add_source(data_vars: dict[str, Any], coords: dict[str, Any], attrs: dict[str, Any], source: Any,
                shape: tuple[int, ...], labels: Labels) -> None:
    """The data and options of the fit: each array field a variable, each scalar an attribute ``fit_<name>``."""
    time = labels.time_dim
    n = int(source.t.size)
    coords[time] = (time, np.asarray(source.t), dict(labels.time_attrs))
    for f in dataclasses.fields(source):
        value = getattr(source, f.name)
        if f.name == "t" or value is None:
            continue
        if isinstance(value, np.ndarray):
            if f.name == "Y":
                data_vars["data"] = (labels.dims + (time,), value.reshape(*shape, n), {"long_name": "the decays"})
            elif value.ndim == 1 and value.size == n:
                data_vars[f"fit_{f.name}"] = ((time,), value, {})
            else:
                data_vars[f"fit_{f.name}"] = (tuple(f"fit_{f.name}_{k}" for k in range(value.ndim)), value, {})
        else:
            attrs[f"fit_{f.name}"] = int(value) if isinstance(value, bool) else value


def _storable(attrs: Mapping[str, Any]) -> dict[str, Any]:
    """The attributes netCDF can hold: strings, numbers and 1-D arrays of numbers (bools as 0/1); others dropped.

    Coordinates of a reader's DataArray may carry any Python object in their
    attributes; a result is still saved, with what the format can keep.
    """
    out: dict[str, Any] = {}
    for key, value in attrs.items():
        if isinstance(value, (bool, np.bool_)):
            out[str(key)] = int(value)
        elif isinstance(value, (str, int, float, np.integer, np.floating)):
            out[str(key)] = value
        elif isinstance(value, (list, tuple, np.ndarray)):
            a = np.asarray(value)
            if a.ndim == 1 and a.dtype.kind in "iuf":
                out[str(key)] = a
    return out


def write(ds: Any, path: Any, func: str) -> None:
    """Write a dataset as netCDF-4/HDF5 (engine h5netcdf), every float and integer stored as is."""
    require("h5netcdf", func)
    ds = ds.copy()
    ds.attrs = _storable(ds.attrs)
    for variable in ds.variables.values():  # the copy's own Variable objects: the caller's stay as they were
        variable.attrs = _storable(variable.attrs)
    # No fill values: a NaN stays a NaN and an integer is never masked, so the file reads back bit for bit.
    encoding = {name: {"_FillValue": None} for name in list(ds.data_vars) + list(ds.coords)
                if ds[name].dtype.kind in "fiu"}
    ds.to_netcdf(path, engine="h5netcdf", encoding=encoding)


def read(path: Any, func: str) -> Any:
    """A dataset written by :func:`write`, loaded into memory (the file is closed again)."""
    xr = require("xarray", func)
    require("h5netcdf", func)
    with xr.open_dataset(path, engine="h5netcdf") as ds:
        return ds.load()


def source_fields(cls: type, ds: Any, shape: tuple[int, ...]) -> dict[str, Any] | None:
    """The constructor arguments of the source record ``cls`` saved by :func:`batch_dataset`, or None."""
    if "data" not in ds.data_vars:
        return None
    time = str(ds.attrs.get("time_dim", "time"))
    n = int(ds.sizes[time])
    kwargs: dict[str, Any] = {}
    for f in dataclasses.fields(cls):
        kind = str(f.type)
        if f.name == "t":
            kwargs["t"] = _readonly(ds[time].values.astype(np.float64))
        elif f.name == "Y":
            kwargs["Y"] = _readonly(ds["data"].values.astype(np.float64).reshape(-1, n))
        elif f"fit_{f.name}" in ds.data_vars:
            kwargs[f.name] = _readonly(ds[f"fit_{f.name}"].values)
        elif f"fit_{f.name}" in ds.attrs:
            value = ds.attrs[f"fit_{f.name}"]
            kwargs[f.name] = (bool(value) if kind.startswith("bool") else int(value) if kind.startswith("int")
                              else float(value) if kind.startswith("float") else str(value))
        else:
            kwargs[f.name] = None
    return kwargs


def _readonly(a: np.ndarray) -> np.ndarray:
    a = np.ascontiguousarray(a)
    a.setflags(write=False)
    return a


def labels_from(ds: Any, dims: tuple[str, ...]) -> Labels | None:
    """The labels of a saved batch: its dimensions, its coordinates (not the component or time axes).

    None when they are those of a bare array (default names, nothing else), as the saved result had.
    """
    time = str(ds.attrs.get("time_dim", "time"))
    skip = {COMPONENT, COMPONENT + "_b", time}
    coords = {}
    for name, c in ds.coords.items():
        cdims = tuple(str(d) for d in c.dims)
        if str(name) in skip or any(d in skip or d.startswith("fit_") for d in cdims):
            continue
        coords[str(name)] = (cdims, np.asarray(c.values), dict(c.attrs))
    time_attrs = dict(ds[time].attrs) if time in ds.coords else {}
    if dims == default_dims(len(dims)) and not coords and time == "time" and not time_attrs:
        return None
    return Labels(dims=dims, coords=coords, time_dim=time, time_attrs=time_attrs)
