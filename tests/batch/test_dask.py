"""quorvane.dask.fit_many: the same arrays as fit_many, bit for bit, on a LocalCluster of two
worker processes; lazy results. Skipped in the sanitizer run (worker processes would load
the uninstrumented module)."""

from __future__ import annotations

import os

import numpy as np
import pytest
from support.batch import two_lifetime_counts

import quorvane

pytestmark = pytest.mark.skipif(bool(os.environ.get("QUORVANE_EXPECT_MODULE_DIR")),
                                reason="worker processes do not run under the sanitizer")

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
import quorvane.dask  # noqa: E402

FIELDS = ("status", "n_components", "rates", "rates_err", "amplitudes", "amplitudes_err", "offset", "chi2",
          "lifetimes", "mean_lifetime")


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as c:
        with distributed.Client(c) as cl:
            yield cl


@pytest.fixture(scope="module")
def image():
    t, Y = two_lifetime_counts((6, 5), 4000, seed=12)
    Y[2, 3, 7] = np.nan  # a bad pixel travels with its block
    return t, Y


@pytest.mark.parametrize("options", [dict(n_components=2, noise="poisson"), dict(noise="poisson", max_components=2)],
                         ids=["K=2", "K chosen"])
def test_cluster_gives_the_same_bits_as_fit_many(client, image, options):
    t, Y = image
    with pytest.warns(quorvane.QuorvaneWarning, match=r"^fit_many: 1 of 30 decays are not ok \(1 invalid data\)"):
        ref = quorvane.fit_many(t, Y, **options)
    Yd = da.from_array(Y, chunks=(4, 2, 16))  # time split on purpose: it is joined into one chunk
    # Blocks fitted in other processes: the one warning is the caller's, issued where they are gathered.
    with pytest.warns(quorvane.QuorvaneWarning, match=r"^dask.fit_many: 1 of 30 decays are not ok") as caught:
        b = quorvane.dask.fit_many(t, Yd, **options)
    assert len(caught) == 1
    assert b.shape == ref.shape
    for name in FIELDS:
        assert getattr(b, name).tobytes() == getattr(ref, name).tobytes(), name
    assert b.status_names()[2, 3] == "invalid data"


def test_lazy_variant_returns_dask_arrays(image):
    t, Y = image
    lazy = quorvane.dask.fit_many(t, da.from_array(Y, chunks=(3, 5, 64)), n_components=2, noise="poisson",
                                  compute=False)
    assert isinstance(lazy["rates"], da.Array) and lazy["rates"].shape == (6, 5, 2)
    rates = lazy["rates"].compute(scheduler="threads")  # lazy arrays do not warn: their status says
    with pytest.warns(quorvane.QuorvaneWarning, match=r"^fit_many: 1 of 30 decays are not ok \(1 invalid data\)"):
        ref = quorvane.fit_many(t, Y, n_components=2, noise="poisson")
    assert rates.tobytes() == ref.rates.tobytes()


@pytest.mark.parametrize("options, message", [
    (dict(shared_rates=True, n_components=2), "shared_rates"),
    (dict(irf=np.ones(64), irf_shift="fit"), "irf_shift='fit'"),
    (dict(n_components=2, noise="poisson", start="global"), "start='global' needs all decays"),
    (dict(noise="poison"), "unknown noise"),
])
def test_options_that_need_all_decays_or_are_wrong_are_refused_up_front(image, options, message):
    t, Y = image
    with pytest.raises(ValueError, match="^dask.fit_many: ") as info:
        quorvane.dask.fit_many(t, da.from_array(Y), **options)
    assert message in str(info.value)
