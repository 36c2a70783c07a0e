"""Statistical properties over simulated trials with fixed seeds: the error bars cover
the truth as often as they claim, and Poisson lifetimes are unbiased where
weighted least squares is not. Tolerances follow from the trial counts."""

from __future__ import annotations

import math
import warnings

import numpy as np
import pytest
from support.fit import exp_sum

import quorvane

T = np.linspace(0.01, 10.0, 256)


@pytest.mark.parametrize("sigma_given", [False, True], ids=["sigma estimated", "sigma given"])
def test_two_sigma_intervals_cover_the_true_rates(sigma_given):
    rng = np.random.default_rng(21)
    rates = np.array([1.0, 10.0])
    clean = exp_sum(T, [0.5, 0.5], rates)
    hits, trials = 0, 60
    for _ in range(trials):
        y = clean + 1e-2 * rng.standard_normal(T.size)
        res = quorvane.fit(T, y, 2, sigma=1e-2 if sigma_given else None)
        hits += int(np.sum(np.abs(res.rates - rates) <= 2 * res.rates_err))
    n = 2 * trials
    p = math.erf(2 / math.sqrt(2))  # 0.9545
    # Binomial spread of the observed share, three standard deviations (the
    # two rates of one trial are correlated, which the margin also absorbs).
    margin = 3 * math.sqrt(p * (1 - p) / n) + 0.02
    assert abs(hits / n - p) <= margin, hits / n


def test_poisson_lifetimes_are_unbiased_and_errors_match_spread():
    # Two lifetimes in a 128-bin histogram of 20 000 photons.
    t = (np.arange(128) + 0.5) * (12.5 / 128)
    taus = np.array([0.4, 2.5])
    pdf = 0.6 / 0.4 * np.exp(-t / 0.4) + 0.4 / 2.5 * np.exp(-t / 2.5)
    mu = 20000 * pdf / pdf.sum()
    rng = np.random.default_rng(22)
    est, err = [], []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(40):
            res = quorvane.fit(t, rng.poisson(mu).astype(float), 2, noise="poisson")
            est.append(res.lifetimes[::-1])
            err.append(res.lifetimes_err[::-1])
    est, err = np.array(est), np.array(err)
    spread = est.std(axis=0, ddof=1)
    # Mean within four standard errors of the truth (bias ≪ spread/√n).
    assert np.all(np.abs(est.mean(axis=0) - taus) <= 4 * spread / np.sqrt(len(est)))
    # Reported errors agree with the observed spread within the sampling error
    # of a standard deviation from 40 trials (≈ 11 %), three of them.
    np.testing.assert_allclose(err.mean(axis=0), spread, rtol=0.35)
