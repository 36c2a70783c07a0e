"""Exports: FitResult.to_dataframe (one row per component) and BatchResult.to_xarray (the maps over the image
dimensions plus component), with the columns, dims and values the results hold."""

from __future__ import annotations

import numpy as np
import pytest
from support.results import image_with_bad_pixels, planted_faults_known, warns_of_planted_faults

import quorvane
from quorvane.batch import STATUS_NAMES

t = np.linspace(0.0, 10.0, 200)
EXPONENTIALS = 2.0 * np.exp(-0.5 * t) + np.exp(-4.0 * t)
OSCILLATING = np.exp(-0.3 * t) * np.cos(2.0 * t + 0.4) + 0.5 * np.exp(-1.5 * t)

BASE = ["rate", "rate_err", "lifetime", "lifetime_err", "amplitude", "amplitude_err"]
FRAMES = {
    "exponentials": (lambda: quorvane.fit(t, EXPONENTIALS, 2), BASE),
    "with oscillations": (lambda: quorvane.fit(t, OSCILLATING, 2, oscillations=True),
                          BASE + ["frequency", "frequency_err", "phase", "phase_err"]),
}


@pytest.mark.parametrize("make, columns", FRAMES.values(), ids=FRAMES.keys())
def test_dataframe_has_one_row_per_component_with_the_fit_values(make, columns):
    pytest.importorskip("pandas")
    res = make()
    df = res.to_dataframe()
    assert list(df.columns) == columns and df.index.name == "component" and len(df) == res.n_components
    pairs = {"rate": res.rates, "rate_err": res.rates_err, "lifetime": res.lifetimes,
             "lifetime_err": res.lifetimes_err, "amplitude": res.amplitudes, "amplitude_err": res.amplitudes_err,
             "frequency": res.frequencies, "phase": res.phases}
    for col in columns:
        if col in pairs:
            assert df[col].to_numpy().tobytes() == np.asarray(pairs[col]).tobytes(), col
    assert df.attrs["status"] == res.status and df.attrs["offset"] == res.offset


@pytest.fixture(scope="module")
def image_result():
    pytest.importorskip("xarray")
    tb, Y = image_with_bad_pixels((3, 4))
    with planted_faults_known():
        return quorvane.fit_many(tb, Y, 2, noise="poisson")


NAMED = ["rates", "rates_err", "amplitudes", "amplitudes_err", "lifetimes", "lifetimes_err", "mean_lifetime",
         "offset", "status", "reduced_chi2", "n_components"]


def test_dataset_holds_the_maps_over_the_image_dimensions(image_result):
    b = image_result
    ds = b.to_xarray()
    for name in NAMED:
        var = ds[name]
        assert var.dims == (("y", "x", "component") if var.ndim == 3 else ("y", "x")), name
        assert var.values.tobytes() == np.asarray(getattr(b, name)).tobytes(), name
    assert ds.sizes["component"] == b.width
    assert "data" not in ds  # the maps, not the input (save keeps that)
    codes = ds["status"].attrs["flag_values"].tolist()
    assert codes == sorted(STATUS_NAMES)
    assert ds["status"].attrs["flag_meanings"].split() == [STATUS_NAMES[c].replace(" ", "_") for c in codes]
    # the dataset's own table view has one row per pixel and component
    assert len(ds[["rates", "amplitudes"]].to_dataframe()) == b.size * b.width


def test_global_fit_adds_the_shared_rates(image_result):
    tb, Y = image_with_bad_pixels((3, 4))
    with warns_of_planted_faults(12):
        g = quorvane.fit_many(tb, Y, 2, noise="poisson", shared_rates=True)
    ds = g.to_xarray()
    assert ds["global_rates"].values.tobytes() == g.global_rates.tobytes()
    assert ds["rate_covariance"].shape == (2, 2) and ds.attrs["shared_rates"] == 1


def test_a_dimension_named_component_is_refused_with_advice(image_result):
    xr = pytest.importorskip("xarray")
    tb, Y = image_with_bad_pixels((2, 3))
    da = xr.DataArray(Y, dims=("component", "x", "time"), coords={"time": tb})
    with warns_of_planted_faults(6):
        b = quorvane.fit_many(None, da, 2, noise="poisson")
    with pytest.raises(ValueError, match="named 'component'.*rename it"):
        b.to_xarray()
