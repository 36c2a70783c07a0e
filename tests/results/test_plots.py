"""Pictures of results: BatchResult.plot draws its three maps on the axes it is given (or a new figure), with
the image's coordinates and units; FitResult.plot takes ax= too."""

from __future__ import annotations

import numpy as np
import pytest
from support.results import image_with_bad_pixels, planted_faults_known, warns_of_planted_faults

import quorvane
from quorvane.batch import STATUS_NAMES

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
plt = pytest.importorskip("matplotlib.pyplot")
xr = pytest.importorskip("xarray")


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.fixture(scope="module")
def stack():
    """A (1, Y, X, 1) result with coordinates in µm and the delay in seconds, as a PTU reader gives it."""
    t, Y = image_with_bad_pixels((3, 4))
    da = xr.DataArray(Y[None, :, :, None, :], dims=("T", "Y", "X", "C", "H"), coords={
        "Y": ("Y", 0.5 * np.arange(3), {"units": "µm"}), "X": ("X", 0.5 * np.arange(4), {"units": "µm"}),
        "H": ("H", t * 1e-9, {"units": "s"})})
    with planted_faults_known():
        return quorvane.fit_many(None, da, 2, noise="poisson", time_dim="H")


def test_maps_are_drawn_on_the_given_axes(stack):
    fig, axes = plt.subplots(1, 3)
    before = plt.get_fignums()
    out = stack.plot(ax=axes)
    assert out is fig and plt.get_fignums() == before  # no figure of its own
    mean, fraction, status = (a.get_images()[0].get_array() for a in axes)
    # singleton axes T and C are left out; lifetimes given in seconds are shown in ns
    assert mean.shape == (3, 4)
    assert np.allclose(mean.filled(np.nan), stack.mean_lifetime[0, :, :, 0] * 1e9, rtol=1e-12, equal_nan=True)
    a = stack.amplitudes[0, :, :, 0]
    assert np.allclose(fraction.filled(np.nan), a[..., 0] / a.sum(axis=-1), equal_nan=True)
    assert np.array_equal(status, stack.status[0, :, :, 0])
    assert [a.get_xlabel() for a in axes] == ["X (µm)"] * 3 and axes[0].get_ylabel() == "Y (µm)"
    # the image spans the pixel centres ± half a pixel of the coordinates
    assert axes[0].get_images()[0].get_extent() == pytest.approx([-0.25, 1.75, 1.25, -0.25])
    bars = [a for a in fig.axes if a not in axes]
    assert bars[0].get_ylabel() == "mean lifetime (ns)"
    assert [t.get_text() for t in bars[2].get_yticklabels()] == [STATUS_NAMES[c] for c in sorted(STATUS_NAMES)]


def test_without_axes_a_new_figure_is_returned(stack):
    fig = stack[0, 1:, :, 0].plot()  # a region of the stack: its own coordinates
    assert len([a for a in fig.axes if a.get_images()]) == 3
    assert fig.axes[0].get_images()[0].get_extent() == pytest.approx([-0.25, 1.75, 1.25, 0.25])


def test_a_curve_set_is_drawn_as_a_strip(stack):
    t, Y = image_with_bad_pixels((3, 4))
    with warns_of_planted_faults(12):
        b = quorvane.fit_many(t, Y.reshape(12, -1), 2, noise="poisson")
    fig = b.plot()
    assert fig.axes[0].get_images()[0].get_array().shape == (1, 12)
    assert fig.axes[0].get_xlabel() == "decay"


def test_maps_need_an_image_and_three_axes(stack):
    with pytest.raises(ValueError, match="ax must be three Axes"):
        stack.plot(ax=plt.subplots(1, 2)[1])
    t, Y = image_with_bad_pixels((2, 3, 4))
    with warns_of_planted_faults(24):
        cube = quorvane.fit_many(t, Y, 2, noise="poisson")
    with pytest.raises(ValueError, match="at most two axes longer than one.*select an image first"):
        cube.plot()
    one = quorvane.fit_many(t, Y[1, 1, 1], 2, noise="poisson")
    with pytest.raises(ValueError, match=r"single decay has no map; plot its fit with b\[\(\)\].plot\(\)"):
        one.plot()


def test_fit_result_plot_uses_the_given_axes(stack):
    fig, (a0, a1) = plt.subplots(2, 1)
    res = stack[0, 1, 1, 0]
    assert res.plot(ax=(a0, a1)) is fig
    assert a0.lines and a1.lines and len(fig.axes) == 2
