"""fit_many of an xarray.DataArray: the time dimension named anywhere in the order, t from its coordinate,
results equal to the bare-array call bit for bit, names and coordinates carried into the exports; the same for
a Dask-backed DataArray through quorvane.dask.fit_many."""

from __future__ import annotations

import numpy as np
import pytest
from support.results import batch_differences, image_with_bad_pixels, planted_faults_known, warns_of_planted_faults

import quorvane

xr = pytest.importorskip("xarray")

FIELDS = ("status", "n_components", "rates", "rates_err", "amplitudes", "amplitudes_err", "offset", "chi2",
          "mean_lifetime", "iterations")


@pytest.fixture(scope="module")
def image():
    """(t, counts as (Y, X, H), DataArray with coordinates in µm and ns, the bare fit)."""
    t, Y = image_with_bad_pixels((3, 4))
    da = xr.DataArray(Y, dims=("Y", "X", "H"), coords={
        "Y": ("Y", 0.2 * np.arange(3), {"units": "µm"}), "X": ("X", 0.2 * np.arange(4), {"units": "µm"}),
        "H": ("H", t, {"units": "ns"}), "row_label": ("Y", np.array(["a", "b", "c"])), "date": "today"})
    with planted_faults_known():
        return t, Y, da, quorvane.fit_many(t, Y, 2, noise="poisson")


ORDERS = {"time last": ("Y", "X", "H"), "time first": ("H", "Y", "X"), "time between": ("X", "H", "Y")}


@pytest.mark.parametrize("order", ORDERS.values(), ids=ORDERS.keys())
def test_any_order_of_dimensions_gives_the_bare_array_results(image, order):
    t, Y, da, ref = image
    with warns_of_planted_faults(12):
        b = quorvane.fit_many(None, da.transpose(*order), 2, noise="poisson", time_dim="H")
    image_dims = tuple(d for d in order if d != "H")
    assert b.dims == image_dims
    # the same decays in the order of the remaining dimensions: the same bits
    perm = [("Y", "X").index(d) for d in image_dims]
    for name in FIELDS:
        expected = np.transpose(np.asarray(getattr(ref, name)), perm + list(range(len(perm), getattr(ref, name).ndim)))
        assert getattr(b, name).tobytes() == np.ascontiguousarray(expected).tobytes(), name
    ds = b.to_xarray()
    assert ds["rates"].dims == (*image_dims, "component")
    assert np.array_equal(ds["X"].values, da["X"].values) and ds["X"].attrs == {"units": "µm"}
    assert list(ds["row_label"].values) == ["a", "b", "c"] and ds["date"].item() == "today"


def test_time_dim_defaults_to_the_last_and_counts_may_be_integers(image):
    t, Y, da, ref = image
    counts = da.fillna(0).astype(np.uint16)  # readers give unsigned counts
    # NaN made 0 is a count: only the empty pixel is left to report.
    only_empty = r"^fit_many: 1 of 12 decays are not ok \(1 too few counts\)"
    with pytest.warns(quorvane.QuorvaneWarning, match=only_empty):
        b = quorvane.fit_many(None, counts, 2, noise="poisson")
    assert b.dims == ("Y", "X")
    with pytest.warns(quorvane.QuorvaneWarning, match=only_empty):
        bare = quorvane.fit_many(t, np.nan_to_num(Y), 2, noise="poisson")
    assert b.rates.tobytes() == bare.rates.tobytes()


def test_units_of_the_time_coordinate_label_the_lifetimes_and_rates(image):
    with warns_of_planted_faults(12):
        ds = quorvane.fit_many(None, image[2], 2, noise="poisson", time_dim="H").to_xarray()
    assert ds["lifetimes"].attrs["units"] == "ns" and ds["mean_lifetime"].attrs["units"] == "ns"
    assert ds["rates"].attrs["units"] == "1/ns"


def test_a_t_beside_the_coordinate_must_agree(image):
    t, Y, da, ref = image
    with warns_of_planted_faults(12):
        same = quorvane.fit_many(t.copy(), da, 2, noise="poisson", time_dim="H")
    assert same.rates.tobytes() == ref.rates.tobytes()
    with pytest.raises(ValueError, match=r"fit_many: t differs from Y's coordinate 'H' \(t\[5\] = "):
        quorvane.fit_many(np.where(np.arange(t.size) == 5, t + 0.01, t), da, 2, time_dim="H")
    with pytest.raises(ValueError, match=r"t differs from Y's coordinate 'H' \(63 values against 64\)"):
        quorvane.fit_many(t[:-1], da, 2, time_dim="H")


def test_without_a_coordinate_t_is_needed(image):
    t, Y, da, ref = image
    bare = da.drop_vars("H")
    with pytest.raises(ValueError, match="fit_many: Y has no coordinate along its time dimension 'H'; pass t"):
        quorvane.fit_many(None, bare, 2, time_dim="H")
    with warns_of_planted_faults(12):
        assert quorvane.fit_many(t, bare, 2, noise="poisson").rates.tobytes() == ref.rates.tobytes()


BAD = [
    (lambda t, Y, da: dict(t=None, Y=da, time_dim="time"), "time_dim='time' is not a dimension of Y; its dimensions"),
    (lambda t, Y, da: dict(t=t, Y=Y, time_dim="H"), "time_dim='H' names a dimension of a labelled Y"),
    (lambda t, Y, da: dict(t=None, Y=Y), "t is None; pass the sample times"),
]


@pytest.mark.parametrize("make, message", BAD, ids=["unknown time_dim", "time_dim of a bare array", "no t at all"])
def test_labelling_mistakes_are_named(image, make, message):
    t, Y, da, _ = image
    with pytest.raises(ValueError, match=message):
        quorvane.fit_many(n_components=2, **make(t, Y, da))


def test_a_dataset_is_refused_with_the_names_of_its_variables(image):
    da = image[2]
    with pytest.raises(TypeError, match="fit_many: Y is a Dataset; pass one of its variables .*: 'counts'"):
        quorvane.fit_many(None, da.to_dataset(name="counts"), 2)


def test_dask_backed_dataarray_gives_the_same_result(image):
    pytest.importorskip("dask.array")
    import quorvane.dask

    t, Y, da, ref = image
    lazy = da.transpose("H", "X", "Y").chunk({"X": 2, "Y": 2})
    with warns_of_planted_faults(12, "dask.fit_many"):
        b = quorvane.dask.fit_many(None, lazy, 2, noise="poisson", time_dim="H", scheduler="sync")
    with warns_of_planted_faults(12):
        direct = quorvane.fit_many(None, da.transpose("H", "X", "Y"), 2, noise="poisson", time_dim="H")
    assert batch_differences(b, direct, source=False) == []
    assert b.dims == ("X", "Y") and "row_label" in b.to_xarray().coords
