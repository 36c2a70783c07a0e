"""Global analysis against a joint SciPy fit of the same objective, and fits through an
instrument response (fitted shift, pile-up). The convolution itself is checked against
a numerical one in core/tests/fit/response_test.cpp."""

from __future__ import annotations

import numpy as np
import pytest
from scipy.optimize import least_squares
from support.batch import bin_times

import quorvane
from quorvane import _engine

T = np.linspace(0.0, 6.0, 40)
TRUE_RATES = np.array([0.5, 3.0])
AMPS = np.array([[1.0, 2.0], [2.0, 0.5], [0.7, 1.5]])  # per decay, slow then fast


def joint_model(theta, t, n_decays, offset):
    rates = np.exp(theta[:2])
    rest = theta[2:].reshape(n_decays, -1)
    basis = np.exp(-np.outer(t, rates))
    out = rest[:, :2] @ basis.T
    return out + rest[:, 2:3] if offset else out


def scipy_joint_fit(t, Y, residual, offset):
    """The joint least-squares problem over all parameters, from the truth, to full precision."""
    n_decays = Y.shape[0]
    rest = np.hstack([AMPS, np.full((n_decays, 1), 0.1)]) if offset else AMPS
    x0 = np.concatenate([np.log(TRUE_RATES), rest.ravel()])
    sol = least_squares(residual, x0, xtol=1e-15, ftol=1e-15, gtol=1e-15, method="lm")
    return sol


@pytest.mark.parametrize("offset", [False, True])
def test_gaussian_global_fit_equals_joint_scipy_fit_with_its_covariance(offset):
    rng = np.random.default_rng(7)
    sigma = 0.02
    Y = AMPS @ np.exp(-np.outer(TRUE_RATES, T)) + (0.1 if offset else 0.0) + sigma * rng.standard_normal((3, T.size))
    sol = scipy_joint_fit(T, Y, lambda x: ((joint_model(x, T, 3, offset) - Y) / sigma).ravel(), offset)
    cov = np.linalg.inv(sol.jac.T @ sol.jac)
    b = quorvane.fit_many(T, Y, n_components=2, shared_rates=True, sigma=sigma, offset=offset)
    rates = np.exp(sol.x[:2])
    assert np.allclose(b.global_rates, rates, rtol=1e-7)
    per = 3 if offset else 2
    rest = sol.x[2:].reshape(3, per)
    assert np.allclose(b.amplitudes, rest[:, :2], rtol=1e-6)
    if offset:
        assert np.allclose(b.offset, rest[:, 2], rtol=1e-6, atol=1e-9)
    # errors: the rates' from the joint covariance (log-rate → rate), the amplitudes' marginal ones
    assert np.allclose(b.global_rates_err, rates * np.sqrt(np.diag(cov)[:2]), rtol=1e-5)
    amp_err = np.sqrt(np.diag(cov)[2:]).reshape(3, per)
    assert np.allclose(b.amplitudes_err, amp_err[:, :2], rtol=1e-5)
    assert np.allclose(b.rates, np.broadcast_to(b.global_rates, (3, 2)))


def test_poisson_global_fit_maximises_the_joint_likelihood():
    rng = np.random.default_rng(8)
    counts = 200 * AMPS @ np.exp(-np.outer(TRUE_RATES, T))
    Y = rng.poisson(counts).astype(float)

    def deviance_residuals(x):
        mu = joint_model(x, T, 3, False)
        with np.errstate(divide="ignore", invalid="ignore"):
            d = 2 * (np.where(Y > 0, Y * np.log(Y / mu), 0.0) - (Y - mu))
        return (np.sign(Y - mu) * np.sqrt(np.maximum(d, 0.0))).ravel()

    x0 = np.concatenate([np.log(TRUE_RATES), (200 * AMPS).ravel()])
    sol = least_squares(deviance_residuals, x0, xtol=1e-15, ftol=1e-15, gtol=1e-15, method="trf")
    b = quorvane.fit_many(T, Y, n_components=2, shared_rates=True, noise="poisson")
    assert np.allclose(b.global_rates, np.exp(sol.x[:2]), rtol=1e-6)
    assert np.allclose(b.amplitudes, sol.x[2:].reshape(3, 2), rtol=1e-5)
    one = b[1]  # Pearson's χ², as single Poisson fits report it
    assert one.chi2 == pytest.approx(np.sum(one.residuals**2 / one.fitted), rel=1e-9)
    assert np.allclose(one.fitted, 200 * AMPS[1] @ np.exp(-np.outer(TRUE_RATES, T)), rtol=0.1)


def test_shared_rates_are_far_better_determined_than_per_pixel_rates():
    t = bin_times(64)
    rng = np.random.default_rng(9)
    frac = rng.uniform(0.2, 0.8, size=200)
    shape = np.outer(frac, np.exp(-t / 0.5)) + np.outer(1 - frac, np.exp(-t / 3.0))
    Y = rng.poisson(300 * shape / shape.sum(axis=1, keepdims=True)).astype(float)
    g = quorvane.fit_many(t, Y, n_components=2, shared_rates=True, noise="poisson")
    # 300 photons do not separate two rates in every pixel: the per-pixel fit says so.
    with pytest.warns(quorvane.QuorvaneWarning, match=r"^fit_many: \d+ of 200 decays are not ok"):
        p = quorvane.fit_many(t, Y, n_components=2, noise="poisson")
    assert g.status_counts() == {"ok": 200}
    spread = np.nanstd(p.rates, axis=0)
    assert np.all(g.global_rates_err * 10 < spread)
    assert np.allclose(g.global_rates, [1 / 3.0, 2.0], rtol=4 * g.global_rates_err.max() / 0.33)


def gaussian_irf(t, centre, width):
    return np.exp(-0.5 * ((t - centre) / width) ** 2)


def simulate_response_counts(n_pixels, photons, shift, seed, period=None):
    t = bin_times(128)
    irf = gaussian_irf(t, 1.2, 0.12)
    cols = np.stack([_engine.convolved_exponential(irf, t[1], shift, period or 0.0, 1 / tau) for tau in (0.4, 2.5)])
    shape = 0.6 * cols[0] / 0.4 + 0.4 * cols[1] / 2.5  # fractions of photons, 0.6/0.4
    rng = np.random.default_rng(seed)
    Y = rng.poisson(photons * shape / shape.sum(), size=(n_pixels, t.size)).astype(float)
    return t, irf, Y


def test_response_fit_recovers_shift_and_lifetimes():
    shift = 0.37 * (12.5 / 128)
    t, irf, Y = simulate_response_counts(64, 20000, shift, seed=10)
    g = quorvane.fit_many(t, Y, n_components=2, irf=irf, irf_shift="fit", noise="poisson", shared_rates=True)
    assert g.irf_shift == pytest.approx(shift, abs=0.05 * t[1])
    assert np.allclose(1 / g.global_rates, [2.5, 0.4], rtol=0.01)
    b = quorvane.fit_many(t, Y, n_components=2, irf=irf, irf_shift=shift, noise="poisson")
    assert b.status_counts() == {"ok": 64}
    assert np.allclose(np.median(b.lifetimes, axis=0), [2.5, 0.4], rtol=0.03)
    one = b[3]
    assert np.allclose(one.fitted + one.residuals, Y[3]) and one.rates.tolist() == b.rates[3].tolist()


def test_pile_up_of_earlier_pulses_is_fitted_with_period():
    # A long lifetime against a short period: without pile-up the model is biased.
    t = bin_times(128)
    irf = gaussian_irf(t, 1.0, 0.1)
    col = _engine.convolved_exponential(irf, t[1], 0.0, 12.5, 1 / 6.0)
    Y = np.random.default_rng(11).poisson(2e5 * col / col.sum(), size=(8, 128)).astype(float)
    with_period = quorvane.fit_many(t, Y, n_components=1, irf=irf, period=12.5, noise="poisson")
    without = quorvane.fit_many(t, Y, n_components=1, irf=irf, noise="poisson", offset=False)
    assert np.allclose(with_period.lifetimes, 6.0, rtol=0.03)
    assert abs(np.median(without.lifetimes) - 6.0) > 5 * np.median(without.lifetimes_err)


@pytest.mark.parametrize("noise, offset", [("gaussian", False), ("gaussian", True), ("poisson", True)])
def test_a_global_fit_of_one_decay_is_the_single_fit(noise, offset):
    # The global fit runs on the single fit's numerics: on one decay both
    # maximise the same likelihood, so they must agree on the optimum and on
    # its covariance (the profiled curvature of the global fit is the Schur
    # complement of the single fit's information matrix).
    rng = np.random.default_rng(12)
    mean = 300 * (AMPS[0] @ np.exp(-np.outer(TRUE_RATES, T))) + (20.0 if offset else 0.0)
    y = rng.poisson(mean).astype(float) if noise == "poisson" else mean + 3.0 * rng.standard_normal(T.size)
    single = quorvane.fit(T, y, 2, noise=noise, offset=offset)
    joint = quorvane.fit_many(T, y[None, :], 2, noise=noise, offset=offset, shared_rates=True)
    one = joint[0]
    # The same optimum, to far below its uncertainty (the single fit stops at a
    # relative change of 1e-9, the global search at 1e-13) ...
    assert np.all(np.abs(joint.global_rates - single.rates) < 1e-3 * single.rates_err)
    assert np.all(np.abs(joint.amplitudes[0] - single.amplitudes) < 1e-3 * single.amplitudes_err)
    if offset:
        assert abs(joint.offset[0] - single.offset) < 1e-3 * single.offset_err
    # ... never a worse one on the shared objective ...
    objective = (lambda r: r.deviance) if noise == "poisson" else (lambda r: r.rss)
    assert objective(one) <= objective(single) * (1 + 1e-12)
    # ... and the same covariance there.
    assert np.allclose(joint.global_rates_err, single.rates_err, rtol=1e-4)
    assert np.allclose(joint.amplitudes_err[0], single.amplitudes_err, rtol=1e-4)
    if offset:
        assert joint.offset_err[0] == pytest.approx(single.offset_err, rel=1e-4)
