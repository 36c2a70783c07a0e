"""fit through a measured instrument response: the same engine path as fit_many per
decay (the same bits), the full result (covariance, scores), a shift estimated on one
decay, and the response checks naming fit."""

from __future__ import annotations

import numpy as np
import pytest
from support.batch import bin_times

import quorvane
from quorvane import _engine


def response_counts(n_decays, photons, shift, seed, period=0.0, offset=0.0):
    t = bin_times(128)
    irf = np.exp(-0.5 * ((t - 1.2) / 0.12) ** 2)
    cols = np.stack([_engine.convolved_exponential(irf, t[1], shift, period, 1 / tau) for tau in (0.4, 2.5)])
    shape = 0.6 * cols[0] / 0.4 + 0.4 * cols[1] / 2.5
    mean = photons * shape / shape.sum() + offset
    Y = np.random.default_rng(seed).poisson(mean, size=(n_decays, t.size)).astype(float)
    return t, irf, Y


CASES = [
    pytest.param(dict(n_components=2, noise="poisson"), {}, id="poisson-K2"),
    pytest.param(dict(n_components=None, max_components=3, noise="poisson", offset=True), dict(offset=2.0),
                 id="poisson-K-chosen-offset"),
    pytest.param(dict(n_components=2, sigma=3.0, irf_shift=0.02), {}, id="gaussian-sigma-shift"),
    pytest.param(dict(n_components=1, noise="poisson", period=12.5), dict(period=12.5), id="poisson-period"),
]


@pytest.mark.parametrize(("options", "simulate"), CASES)
def test_single_fit_equals_batch_row_bit_for_bit(options, simulate):
    t, irf, Y = response_counts(4, 5000, 0.0, seed=21, **simulate)
    opts = dict(options)
    k = opts.pop("n_components")
    b = quorvane.fit_many(t, Y, k, irf=irf, workers=2, **opts)
    for i in range(Y.shape[0]):
        one = quorvane.fit(t, Y[i], k, irf=irf, **opts)
        K = one.n_components
        assert b.n_components[i] == K
        for name in ("rates", "rates_err", "amplitudes", "amplitudes_err"):
            assert getattr(b, name)[i][:K].tobytes() == getattr(one, name).tobytes(), name
        assert b.chi2[i] == one.chi2
        # The batch's FitResult of a decay is that single fit, with its full covariance and scores.
        again = b[i]
        assert again.covariance.tobytes() == one.covariance.tobytes()
        assert again.scores == one.scores and np.all(np.isfinite(one.covariance))
        assert np.array_equal(one.fitted + one.residuals, Y[i])


@pytest.mark.filterwarnings("ignore::quorvane.QuorvaneWarning")  # the fit without the response is degenerate
def test_convolved_model_and_error_bars_on_simulated_counts():
    t, irf, Y = response_counts(1, 200000, 0.0, seed=5)
    res = quorvane.fit(t, Y[0], 2, irf=irf, noise="poisson")
    assert res.irf_shift == 0.0 and res.status == "converged"
    assert np.allclose(res.lifetimes, [2.5, 0.4], atol=4 * res.lifetimes_err)
    cols = np.stack([_engine.convolved_exponential(irf, t[1], 0.0, 0.0, r) for r in res.rates], axis=1)
    assert np.allclose(res.fitted, cols @ res.amplitudes, rtol=1e-12, atol=1e-9)
    # Without the response the same counts are a different model: the convolution mattered.
    plain = quorvane.fit(t, Y[0], 2, noise="poisson")
    assert plain.deviance > 10 * res.deviance


def test_shift_estimated_on_one_decay():
    shift = 0.37 * (12.5 / 128)
    t, irf, Y = response_counts(1, 200000, shift, seed=8)
    res = quorvane.fit(t, Y[0], 2, irf=irf, irf_shift="fit", noise="poisson")
    assert res.irf_shift == pytest.approx(shift, abs=0.05 * t[1])
    assert np.allclose(res.lifetimes, [2.5, 0.4], rtol=0.02)


T32 = bin_times(32)


@pytest.mark.parametrize(("kwargs", "message"), [
    (dict(irf=np.ones(31)), "irf must have one value per time bin"),
    (dict(irf=np.zeros(32)), "irf has no positive value"),
    (dict(irf=-np.ones(32)), "irf values must be >= 0"),
    (dict(irf=np.r_[np.ones(31), np.nan]), "irf"),
    (dict(irf=np.ones(32), t=np.geomspace(0.1, 5, 32)), "uniform, increasing"),
    (dict(irf=np.ones(32), period=1.0), "period"),
    (dict(irf=np.ones(32), irf_shift="auto"), "irf_shift must be a number or 'fit'"),
    (dict(irf=np.ones(32), irf_shift=100.0), "within the span"),
    (dict(irf_shift=0.5), "need an instrument response"),
    (dict(period=20.0), "need an instrument response"),
    (dict(irf=np.ones(32), oscillations=True), "oscillations=True cannot be combined"),
])
def test_bad_response_options_name_fit(kwargs, message):
    t = kwargs.pop("t", T32)
    with pytest.raises(ValueError, match=r"^fit: .*" + message.replace("(", r"\(")):
        quorvane.fit(t, np.exp(-t) + 0.01, 1, **kwargs)
