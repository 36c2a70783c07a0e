"""quorvane.fit against independent references: closed forms and SciPy on the same objective."""

from __future__ import annotations

import numpy as np
import pytest
from support.fit import exp_sum, scipy_fit

import quorvane


@pytest.mark.parametrize("amp, rate, t0", [(2.0, 0.7, 0.0), (-1.5, 3.0, 0.0), (1.0, 0.05, 0.0), (0.8, 1.2, 5.0)])
def test_noise_free_single_exponential_is_exact(amp, rate, t0):
    t = np.linspace(t0, t0 + 10.0, 80)
    res = quorvane.fit(t, amp * np.exp(-rate * t), 1)
    assert res.rates[0] == pytest.approx(rate, rel=1e-9)
    assert res.amplitudes[0] == pytest.approx(amp, rel=1e-9)
    assert res.rss < 1e-24


# The same least-squares objective solved by SciPy from the true parameters:
# the minimum and the covariance (relative or absolute σ) must coincide.
CASES = {
    "unknown sigma": dict(amps=[0.5, 0.5], rates=[1.0, 10.0], sigma=None, noise=1e-3),
    "scalar sigma": dict(amps=[0.5, 0.5], rates=[1.0, 3.0], sigma=1e-3, noise=1e-3),
    "per-sample sigma": dict(amps=[1.0, 0.6, 0.3], rates=[0.05, 0.5, 5.0], sigma="ramp", noise=None),
    "offset": dict(amps=[1.0, 0.4], rates=[0.3, 2.0], sigma=None, noise=2e-3, offset=0.2),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_matches_scipy_on_same_objective(case):
    rng = np.random.default_rng(11)
    t = np.geomspace(0.01, 100.0, 300) if len(case["rates"]) == 3 else np.linspace(0.01, 10.0, 256)
    offset = case.get("offset")
    clean = exp_sum(t, case["amps"], case["rates"], offset or 0.0)
    if case["sigma"] == "ramp":
        sigma = 1e-3 * (1.0 + np.linspace(0, 2, t.size))
        y = clean + sigma * rng.standard_normal(t.size)
    else:
        sigma = case["sigma"]
        y = clean + case["noise"] * rng.standard_normal(t.size)
    res = quorvane.fit(t, y, len(case["rates"]), sigma=sigma, offset=offset is not None)
    sig_arr = None if sigma is None else np.broadcast_to(np.asarray(sigma, dtype=float), t.shape)
    rates, rates_err, popt, pcov = scipy_fit(t, y, case["amps"], case["rates"], sigma=sig_arr,
                                             absolute_sigma=sigma is not None, offset=offset)
    np.testing.assert_allclose(res.rates, rates, rtol=1e-6)
    np.testing.assert_allclose(res.rates_err, rates_err, rtol=1e-4)
    if offset is not None:
        assert res.offset == pytest.approx(popt[-1], rel=1e-6, abs=1e-9)
        assert res.offset_err == pytest.approx(np.sqrt(pcov[-1, -1]), rel=1e-4)
    # The full covariance, reordered into (rate, amplitude) per component by rate.
    k = len(rates)
    order = np.argsort(popt[1:2 * k:2])
    idx = [j for i in order for j in (2 * i + 1, 2 * i)] + ([2 * k] if offset is not None else [])
    np.testing.assert_allclose(res.covariance, pcov[np.ix_(idx, idx)], rtol=1e-4,
                               atol=1e-10 * np.abs(pcov).max())


def test_ill_conditioned_three_exponentials_on_a_short_grid():
    # Rates a factor two apart, observed over barely three slowest lifetimes:
    # the Jacobian's condition number is ~1e6. Our minimum must be at least as
    # good as SciPy's from the truth and land on the same parameters.
    t = np.linspace(0.0, 3.0, 60)
    amps, rates = [1.0, 1.0, 1.0], [1.0, 2.0, 4.0]
    y = exp_sum(t, amps, rates) + 1e-7 * np.random.default_rng(3).standard_normal(t.size)
    res = quorvane.fit(t, y, 3)
    ref_rates, ref_err, popt, _ = scipy_fit(t, y, amps, rates)
    ref_rss = float(np.sum((y - exp_sum(t, popt[0::2], popt[1::2])) ** 2))
    assert res.rss <= ref_rss * (1 + 1e-6)
    np.testing.assert_allclose(res.rates, ref_rates, rtol=1e-4)
    np.testing.assert_allclose(res.rates_err, ref_err, rtol=1e-2)


def test_poisson_matches_direct_likelihood_maximisation():
    from scipy.optimize import minimize

    t = (np.arange(128) + 0.5) * 0.1
    mu = exp_sum(t, [300.0, 80.0], [2.5, 0.4])
    y = np.random.default_rng(5).poisson(mu).astype(float)
    res = quorvane.fit(t, y, 2, noise="poisson")

    def nll(p):
        m = exp_sum(t, p[0::2], p[1::2])
        return np.inf if np.any(m <= 0) else float(np.sum(m - y * np.log(m)))

    ref = minimize(nll, [80.0, 0.4, 300.0, 2.5], method="Nelder-Mead",
                   options=dict(xatol=1e-10, fatol=1e-12, maxiter=40000, maxfev=40000))
    assert nll(np.ravel(np.c_[res.amplitudes, res.rates])) <= ref.fun + 1e-7
    np.testing.assert_allclose(res.rates, np.sort(ref.x[1::2]), rtol=1e-4)
    # Errors: the inverse Fisher information Σ ∂μ∂μᵀ/μ at the estimate.
    m = res.fitted
    cols = []
    for a, r in zip(res.amplitudes, res.rates):
        e = np.exp(-r * t)
        cols += [-a * t * e, e]
    j = np.array(cols).T
    cov = np.linalg.inv(j.T @ (j / m[:, None]))
    np.testing.assert_allclose(res.rates_err, np.sqrt(np.diag(cov))[0::2], rtol=1e-6)
    np.testing.assert_allclose(res.amplitudes_err, np.sqrt(np.diag(cov))[1::2], rtol=1e-6)
