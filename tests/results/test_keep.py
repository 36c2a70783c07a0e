"""Results survive pickle, deepcopy, save/load and dict/JSON with every field equal, arrays still read-only,
and a saved batch still rebuilds each decay's full fit."""

from __future__ import annotations

import copy
import json
import pickle
import sys
import warnings

import numpy as np
import pytest
from support.results import (
    batch_differences,
    image_with_bad_pixels,
    record_differences,
    same_array,
    warns_of_planted_faults,
)

import quorvane

xr = pytest.importorskip("xarray")
pytest.importorskip("h5netcdf")


def _response(t: np.ndarray) -> np.ndarray:
    return np.exp(-0.5 * ((t - 0.8) / 0.15) ** 2)


def _labelled(t, Y):
    da = xr.DataArray(Y, dims=("Y", "X", "H"),
                      coords={"Y": ("Y", 0.5 * np.arange(Y.shape[0]), {"units": "µm"}),
                              "X": ("X", 0.5 * np.arange(Y.shape[1]), {"units": "µm"}),
                              "H": ("H", t, {"units": "ns"}), "sample": "cell 3"})
    return quorvane.fit_many(None, da, 2, noise="poisson", time_dim="H")


def _batches():
    t, Y = image_with_bad_pixels()
    conv = np.stack([np.convolve(row, _response(t))[: t.size] for row in Y.reshape(-1, t.size)]).reshape(Y.shape)
    conv = np.round(np.nan_to_num(conv / 5.0))
    return {
        "K=2 counts, bad pixels": lambda: quorvane.fit_many(t, Y, 2, noise="poisson"),
        "K chosen, offset, sigma": lambda: quorvane.fit_many(t, Y, sigma=30.0, offset=True, max_components=2),
        "shared rates": lambda: quorvane.fit_many(t, Y, 2, noise="poisson", shared_rates=True),
        "response, fitted shift": lambda: quorvane.fit_many(t, conv, 2, noise="poisson", irf=_response(t),
                                                           irf_shift="fit", period=t.size * (t[1] - t[0])),
        "labelled input": lambda: _labelled(t, Y),
        "one decay": lambda: quorvane.fit_many(t, Y[1, 1], 2, noise="poisson"),
    }


BATCHES = _batches()


@pytest.fixture(scope="module", params=list(BATCHES), ids=list(BATCHES))
def batch(request):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quorvane.QuorvaneWarning)
        return BATCHES[request.param]()


def _fitted_indices(b):
    return [idx for idx in np.ndindex(b.shape) if b.status[idx] in (0, 1, 2)][:3]


def _read_only(b) -> bool:
    return not any(getattr(b, n).flags.writeable for n in ("status", "rates", "mean_lifetime", "offset"))


@pytest.mark.parametrize("how", ["pickle", "deepcopy", "save/load"])
def test_batch_round_trip_keeps_every_field_and_rebuilds_single_fits(batch, how, tmp_path):
    if how == "pickle":
        again = pickle.loads(pickle.dumps(batch, protocol=pickle.HIGHEST_PROTOCOL))
    elif how == "deepcopy":
        again = copy.deepcopy(batch)
    else:
        batch.save(tmp_path / "b.nc")
        again = quorvane.load(tmp_path / "b.nc")
    assert batch_differences(again, batch) == []
    assert _read_only(again)
    assert repr(again) == repr(batch)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quorvane.QuorvaneWarning)  # a pixel may be "not converged"
        for idx in _fitted_indices(batch):
            assert record_differences(again[idx], batch[idx]) == [], idx


def test_saved_file_is_plain_netcdf_that_other_readers_understand(tmp_path):
    t, Y = image_with_bad_pixels()
    with warns_of_planted_faults(12):
        b = quorvane.fit_many(t, Y, 2, noise="poisson")
    path = tmp_path / "maps.nc"
    b.save(path)
    h5py = pytest.importorskip("h5py")
    with h5py.File(path, "r") as f:  # HDF5 underneath: any HDF5 tool sees the maps
        assert same_array(f["mean_lifetime"][...], b.mean_lifetime)
        assert same_array(f["status"][...], b.status)
    with xr.open_dataset(path) as ds:  # xarray's own default engine choice, no quorvane involved
        status = ds["status"]
        names = dict(zip(status.attrs["flag_values"].tolist(), status.attrs["flag_meanings"].split()))
        assert [names[c] for c in b.status.ravel()] == [s.replace(" ", "_") for s in b.status_names().ravel()]
        assert same_array(ds["data"].values, Y)
        assert same_array(ds["time"].values, t)


def test_saved_without_data_has_the_maps_but_cannot_rebuild_fits(tmp_path):
    t, Y = image_with_bad_pixels()
    with warns_of_planted_faults(12):
        b = quorvane.fit_many(t, Y, 2, noise="poisson")
    b.save(tmp_path / "small.nc", include_data=False)
    b.save(tmp_path / "full.nc")
    small = quorvane.load(tmp_path / "small.nc")
    assert batch_differences(small, b, source=False) == [] and small._source is None
    assert (tmp_path / "small.nc").stat().st_size < (tmp_path / "full.nc").stat().st_size
    with pytest.raises(ValueError, match="keeps no data"):
        small[0, 0]


def test_a_file_saved_before_the_bound_counts_loads_with_none(tmp_path):
    t, Y = image_with_bad_pixels()
    with warns_of_planted_faults(12):
        b = quorvane.fit_many(t, Y, 2, noise="poisson")
    b.save(tmp_path / "new.nc")
    with xr.open_dataset(tmp_path / "new.nc", engine="h5netcdf") as ds:
        ds.drop_vars("rates_at_bound").to_netcdf(tmp_path / "old.nc", engine="h5netcdf")
    old = quorvane.load(tmp_path / "old.nc")
    assert old.rates_at_bound.shape == b.shape and not old.rates_at_bound.any()
    assert batch_differences(old, b) == (["rates_at_bound"] if b.rates_at_bound.any() else [])
    # A pickle of that time: its state has no count.
    state = b.__getstate__()
    del state["rates_at_bound"]
    unpickled = object.__new__(type(b))
    unpickled.__setstate__(state)
    assert unpickled.rates_at_bound.shape == b.shape and not unpickled.rates_at_bound.any()


def test_load_refuses_a_file_that_is_not_a_saved_result(tmp_path):
    xr.Dataset({"x": ("n", np.arange(3.0))}).to_netcdf(tmp_path / "other.nc", engine="h5netcdf")
    with pytest.raises(ValueError, match="load: .* is not a saved quorvane BatchResult"):
        quorvane.load(tmp_path / "other.nc")


def test_dask_result_without_data_pickles_and_saves(tmp_path):
    pytest.importorskip("dask.array")
    import dask.array as da

    import quorvane.dask

    t, Y = image_with_bad_pixels()
    with warns_of_planted_faults(12, "dask.fit_many"):
        b = quorvane.dask.fit_many(t, da.from_array(Y, chunks=(2, 2, -1)), 2, noise="poisson", scheduler="sync")
    assert batch_differences(pickle.loads(pickle.dumps(b)), b) == []
    b.save(tmp_path / "d.nc")
    assert batch_differences(quorvane.load(tmp_path / "d.nc"), b, source=False) == []


# FitResult ----------------------------------------------------------------------------------------------------


def _fits():
    t = np.linspace(0.0, 8.0, 120)
    rng = np.random.default_rng(3)
    y = 2.0 * np.exp(-0.5 * t) + np.exp(-3.0 * t) + 0.2 + 0.01 * rng.standard_normal(t.size)
    osc = np.exp(-0.3 * t) * np.cos(2.0 * t + 0.4) + 0.5 * np.exp(-1.5 * t) + 0.002 * rng.standard_normal(t.size)
    tb, Y = image_with_bad_pixels()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quorvane.QuorvaneWarning)  # its planted bad pixels
        g = quorvane.fit_many(tb, Y, 2, noise="poisson", shared_rates=True)
    h = _response(tb)
    counts = np.round(np.convolve(Y[1, 1], h)[: tb.size] / 5.0)
    return {
        "offset, sigma": lambda: quorvane.fit(t, y, 2, offset=True, sigma=0.01),
        "oscillations": lambda: quorvane.fit(t, osc, 2, oscillations=True),
        "counts with a response": lambda: quorvane.fit(tb, counts, 2, noise="poisson", irf=h, irf_shift=0.05),
        "decay of a global fit (NaN covariances)": lambda: g[1, 1],
    }


FITS = _fits()


@pytest.fixture(scope="module", params=list(FITS), ids=list(FITS))
def fit_result(request):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quorvane.QuorvaneWarning)
        return FITS[request.param]()


@pytest.mark.parametrize("how", ["pickle", "deepcopy", "dict", "JSON"])
def test_fit_result_round_trip_keeps_every_field(fit_result, how):
    if how == "pickle":
        again = pickle.loads(pickle.dumps(fit_result))
    elif how == "deepcopy":
        again = copy.deepcopy(fit_result)
    elif how == "dict":
        again = quorvane.FitResult.from_dict(fit_result.to_dict())
    else:
        # allow_nan=False: the dict is valid JSON even where the result has NaN (those become null)
        again = quorvane.FitResult.from_dict(json.loads(json.dumps(fit_result.to_dict(), allow_nan=False)))
    assert record_differences(again, fit_result) == []
    assert not again.rates.flags.writeable and not again.covariance.flags.writeable
    assert again.summary() == fit_result.summary()


def test_fit_dict_has_the_public_fields_and_the_derived_ones(fit_result):
    d = fit_result.to_dict()
    floats = lambda v: np.array([np.nan if x is None else x for x in np.atleast_1d(np.array(v, dtype=object))],
                                dtype=float)
    for name in ("rates", "lifetimes", "lifetimes_err", "amplitudes", "offset", "reduced_chi2"):
        assert np.array_equal(floats(d[name]), np.atleast_1d(getattr(fit_result, name)), equal_nan=True), name
    assert d["status"] == fit_result.status and d["converged"] is fit_result.converged
    assert not any(k.startswith("_") for k in d)
    assert set(d["data"]) >= {"t", "y", "sigma", "irf"}


def test_inversion_result_pickles_and_deep_copies():
    res = quorvane.invert(lambda s: 1.0 / (s + 1.0), np.array([0.5, 1.0, 2.0]), full_output=True)
    for again in (pickle.loads(pickle.dumps(res)), copy.deepcopy(res)):
        assert record_differences(again, res) == []
        assert not again.f.flags.writeable and not again.t.flags.writeable


@pytest.mark.parametrize("module, call, extra", [
    ("xarray", lambda b, tmp: b.to_xarray(), "io"),
    ("h5netcdf", lambda b, tmp: b.save(tmp / "x.nc"), "io"),
    ("xarray", lambda b, tmp: quorvane.load(tmp / "x.nc"), "io"),
    ("pandas", lambda b, tmp: b[0, 0].to_dataframe(), "pandas"),
])
def test_a_missing_optional_dependency_names_the_extra_to_install(monkeypatch, tmp_path, module, call, extra):
    t, Y = image_with_bad_pixels()
    with warns_of_planted_faults(12):
        b = quorvane.fit_many(t, Y, 2, noise="poisson")
    monkeypatch.setitem(sys.modules, module, None)  # makes `import module` raise ImportError
    with pytest.raises(ImportError, match=rf"pip install 'quorvane\[{extra}\]'"):
        call(b, tmp_path)


def test_attributes_that_netcdf_cannot_hold_are_left_out_of_the_file(tmp_path):
    t, Y = image_with_bad_pixels((2, 3))
    da = xr.DataArray(Y, dims=("Y", "X", "H"), coords={
        "X": ("X", np.arange(3.0), {"units": "µm", "scanner": {"mode": "bidirectional"}, "flipped": True}),
        "H": ("H", t, {"units": "ns", "hardware": None})})
    with warns_of_planted_faults(6):
        b = quorvane.fit_many(None, da, 2, noise="poisson")
    b.save(tmp_path / "b.nc")
    again = quorvane.load(tmp_path / "b.nc")
    assert again.to_xarray()["X"].attrs == {"units": "µm", "flipped": 1}
    assert again.to_xarray()["lifetimes"].attrs["units"] == "ns"
    assert batch_differences(again, b, source=False) == ["coords", "time labels"]
    assert b.to_xarray()["X"].attrs["scanner"] == {"mode": "bidirectional"}  # the result itself keeps them
