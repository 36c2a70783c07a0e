"""BatchResult indexing follows NumPy's basic indexing: an integer per axis gives that decay's FitResult, any
other basic index the BatchResult of that region (arrays, coordinates and data sliced alike); shapes agree for
0-, 1- and N-D results, and repr works for all."""

from __future__ import annotations

import warnings

import numpy as np
import pytest
from support.results import (
    BATCH_ARRAYS,
    batch_differences,
    image_with_bad_pixels,
    planted_faults_known,
    record_differences,
    warns_of_planted_faults,
)

import quorvane


@pytest.fixture(scope="module")
def cube():
    t, Y = image_with_bad_pixels((2, 3, 4))
    with planted_faults_known():
        return t, Y, quorvane.fit_many(t, Y, 2, noise="poisson")


REGIONS = {
    "row": (1,),
    "tail": (slice(1, None),),
    "last column": (Ellipsis, 2),
    "mixed": (0, slice(None, None, 2), slice(1, 3)),
    "reversed": (slice(None), 1, slice(None, None, -1)),
    "negative ints": (-1, -2),
    "everything": (Ellipsis,),
    "empty": (slice(0, 0),),
}


@pytest.mark.parametrize("key", REGIONS.values(), ids=REGIONS.keys())
def test_region_has_the_arrays_the_same_index_gives(cube, key):
    t, Y, b = cube
    sub = b[key]
    assert isinstance(sub, quorvane.BatchResult)
    assert sub.shape == np.empty(b.shape)[key].shape
    for name in BATCH_ARRAYS:
        a = np.asarray(getattr(b, name))
        # the index applies to the image axes; per-component arrays keep their trailing axis whole
        expected = a[key] if a.ndim == b.status.ndim else np.moveaxis(np.moveaxis(a, -1, 0)[(slice(None), *key)], 0, -1)
        got = getattr(sub, name)
        assert got.shape == expected.shape and got.tobytes() == expected.tobytes(), name
        assert not got.flags.writeable
    repr(sub)


def test_region_rebuilds_the_same_single_fits(cube):
    t, Y, b = cube
    sub = b[1, 1:, ::-1]  # rows 1..2, columns reversed
    assert sub.dims == ("dim_1", "dim_2") and sub.shape == (2, 4)  # the names of the axes it came from
    for i, j in [(0, 0), (1, 3), (0, 2)]:
        assert record_differences(sub[i, j], b[1, 1 + i, 3 - j]) == []
    # and the data kept by the region is exactly those decays, in the region's order
    assert np.array_equal(sub._source.Y.reshape(2, 4, -1), Y[1, 1:, ::-1])


def test_an_integer_per_axis_gives_the_fit_of_that_decay(cube):
    t, Y, b = cube
    one = b[1, 2, 3]
    assert isinstance(one, quorvane.FitResult)
    assert record_differences(b[-1, -1, -1], one) == []
    assert record_differences(b[1][2][3], one) == []  # step by step, as with arrays
    assert record_differences(b.result(23), one) == []  # the flat index stays available
    assert one.rates.tobytes() == quorvane.fit(t, Y[1, 2, 3], 2, noise="poisson").rates.tobytes()


def test_region_of_a_global_fit_keeps_the_shared_rates(cube):
    t, Y, _ = cube
    with warns_of_planted_faults(24):
        g = quorvane.fit_many(t, Y, 2, noise="poisson", shared_rates=True)
    sub = g[:, 1]
    assert sub.shared_rates and sub.global_rates.tobytes() == g.global_rates.tobytes()
    assert sub.rate_covariance.tobytes() == g.rate_covariance.tobytes()
    assert record_differences(sub[1, 2], g[1, 1, 2]) == []


BAD_INDICES = [
    ((0, 0, 0, 0), IndexError, "too many indices"),
    ((2,), IndexError, "index 2 is out of range for axis 0 of size 2"),
    ((0, -4), IndexError, "index -4 is out of range for axis 1 of size 3"),
    ((Ellipsis, Ellipsis), IndexError, "single ellipsis"),
    (([0, 1],), TypeError, "integers, slices or"),
    ((True,), TypeError, "integers, slices or"),
    ((None,), TypeError, "integers, slices or"),
    ((0.0,), TypeError, "integers, slices or"),
]


@pytest.mark.parametrize("index, error, message", BAD_INDICES, ids=[repr(i) for i, _, _ in BAD_INDICES])
def test_bad_indices_are_refused(cube, index, error, message):
    with pytest.raises(error, match=message):
        cube[2][index]


def test_a_decay_that_was_not_fitted_says_why(cube):
    b = cube[2]
    with pytest.raises(ValueError, match=r"was not fitted \(invalid data\)"):
        b[0, 0, 1]
    with pytest.raises(ValueError, match=r"was not fitted \(too few counts\)"):
        b[0][0][2]


@pytest.mark.parametrize("data_shape", [(), (5,), (2, 3), (1, 2, 2, 1)], ids=["0-D", "1-D", "2-D", "4-D"])
def test_shapes_agree_for_any_number_of_axes(data_shape):
    t, Y = image_with_bad_pixels((2, 3))
    Y = Y.reshape(-1, t.size)[: max(1, int(np.prod(data_shape)))].reshape(*data_shape, t.size)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quorvane.QuorvaneWarning)
        b = quorvane.fit_many(t, Y, 2, noise="poisson")
    assert b.shape == data_shape and b.size == max(1, int(np.prod(data_shape)))
    for name in ("status", "n_components", "offset", "chi2", "reduced_chi2", "mean_lifetime", "converged"):
        assert getattr(b, name).shape == data_shape, name
    for name in ("rates", "amplitudes", "lifetimes", "lifetimes_err"):
        assert getattr(b, name).shape == (*data_shape, 2), name
    assert len(b.dims) == len(data_shape)
    text = repr(b)
    assert f"shape {data_shape}" in text and "median mean lifetime" in text
    last = (-1,) * len(data_shape)
    assert b[last].rates.tobytes() == b.rates[last].tobytes()  # b[()] for a single decay


def test_iteration_runs_along_the_first_axis(cube):
    t, Y, b = cube
    rows = list(b)
    assert len(rows) == 2 and all(batch_differences(r, b[i]) == [] for i, r in enumerate(rows))
    fits = list(b[1, 2])
    assert [f.rates.tobytes() for f in fits] == [b[1, 2, j].rates.tobytes() for j in range(4)]
    single = quorvane.fit_many(t, Y[1, 1, 1], 2, noise="poisson")
    with pytest.raises(TypeError, match="cannot be iterated"):
        iter(single)


def test_numpy_conversion_points_to_save_and_the_arrays(cube, tmp_path):
    b = cube[2]
    with pytest.raises(TypeError, match=r"b.save\(path\).*np.asarray\(b.mean_lifetime\)"):
        np.asarray(b)
    with pytest.raises(TypeError, match="not an array"):
        np.save(tmp_path / "b.npy", b)
