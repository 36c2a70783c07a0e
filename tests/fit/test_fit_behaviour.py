"""What quorvane.fit does beyond matching a reference: K choice, offsets, oscillations,
degenerate fits, determinism, and the result object."""

from __future__ import annotations

import math
import threading
import warnings

import _quorvane
import numpy as np
import pytest
from support.fit import exp_sum

import quorvane
from quorvane import QuorvaneWarning

T = np.linspace(0.01, 10.0, 256)


def noisy(amps, rates, sigma, seed, t=T, offset=0.0):
    return exp_sum(t, amps, rates, offset) + sigma * np.random.default_rng(seed).standard_normal(t.size)


@pytest.mark.parametrize("amps, rates", [([1.0], [0.8]), ([0.5, 0.5], [1.0, 10.0]),
                                          ([1.0, 0.6, 0.3], [5.0, 0.5, 0.05])])
def test_chooses_the_true_number_of_components(amps, rates):
    t = np.geomspace(0.01, 100.0, 400) if len(rates) == 3 else T
    res = quorvane.fit(t, noisy(amps, rates, 1e-3, 1, t=t))
    assert res.n_components == len(rates)
    np.testing.assert_allclose(res.rates, np.sort(rates), rtol=0.05)
    # Scores were computed for every K up to one past the chosen, and the chosen is the minimum.
    assert min(res.scores, key=res.scores.get) == res.n_components
    assert res.n_components + 1 in res.scores


def test_offset_is_fitted_and_reported():
    y = noisy([2.0], [0.7], 1e-2, 2, offset=0.3)
    res = quorvane.fit(T, y, offset=True)
    assert res.n_components == 1
    assert abs(res.offset - 0.3) < 4 * res.offset_err
    assert res.parameter_names == ("rate_0", "amplitude_0", "offset")
    # Without the offset the baseline must be absorbed by a slow component or a bound.
    plain = quorvane.fit(T, y, 1)
    assert plain.offset == 0.0 and plain.offset_err == 0.0
    assert plain.rss > res.rss


def test_damped_cosine_is_found_with_its_phase():
    t = np.linspace(0.0, 10.0, 200)
    clean = 1.2 * np.exp(-0.3 * t) * np.cos(2.0 * t + 0.5) + 0.5 * np.exp(-1.0 * t)
    y = clean + 1e-3 * np.random.default_rng(3).standard_normal(t.size)
    res = quorvane.fit(t, y, oscillations=True)
    assert res.n_components == 2
    osc = int(np.argmax(res.frequencies))
    assert res.frequencies[osc] == pytest.approx(2.0, abs=5 * res.frequencies_err[osc])
    assert res.phases[osc] == pytest.approx(0.5, abs=5 * res.phases_err[osc])
    assert res.amplitudes[osc] == pytest.approx(1.2, abs=5 * res.amplitudes_err[osc])
    assert res.frequencies[1 - osc] == 0.0
    np.testing.assert_allclose(res.model(t), clean, atol=2e-3)
    # The components feed the contract's reconstruct unchanged.
    np.testing.assert_allclose(_quorvane.reconstruct(res.components, t), res.fitted, atol=1e-12)


def test_frequency_above_the_band_is_reported_inside_it():
    # ω and 2π/Δt − ω give the same samples; the band [0, π/Δt] is reported.
    dt = 0.1
    t = np.arange(150) * dt
    omega_alias = 2 * np.pi / dt - 5.0
    y = np.exp(-0.2 * t) * np.cos(omega_alias * t + 0.3)
    res = quorvane.fit(t, y + 1e-4 * np.random.default_rng(4).standard_normal(t.size), 1, oscillations=True)
    assert res.frequencies[0] == pytest.approx(5.0, rel=1e-3)
    assert 0.0 <= res.frequencies[0] <= np.pi / dt
    np.testing.assert_allclose(res.model(t), y, atol=1e-3)


def test_fixed_k_beyond_the_data_is_reported_degenerate():
    y = noisy([1.0], [0.7], 1e-3, 5)
    with pytest.warns(QuorvaneWarning, match="degenerate"):
        res = quorvane.fit(T, y, 3)
    assert res.status == "degenerate" and not res.converged
    assert res.message


def test_same_input_same_bits_in_threads():
    y = noisy([0.5, 0.5], [1.0, 3.0], 1e-2, 6)
    ref = quorvane.fit(T, y)
    out: list = [None] * 4

    def work(i):
        out[i] = quorvane.fit(T, y)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for r in out:
        assert r.rates.tobytes() == ref.rates.tobytes()
        assert r.covariance.tobytes() == ref.covariance.tobytes()
        assert r.scores == ref.scores


def test_any_sample_order_gives_the_same_fit():
    y = noisy([0.5, 0.5], [1.0, 10.0], 1e-3, 7)
    perm = np.random.default_rng(0).permutation(T.size)
    a, b = quorvane.fit(T, y), quorvane.fit(T[perm], y[perm])
    np.testing.assert_allclose(a.rates, b.rates, rtol=1e-8)
    np.testing.assert_allclose(b.residuals, (y - a.model(T))[perm], atol=1e-10)


def test_result_object():
    y = noisy([0.5, 0.5], [1.0, 10.0], 1e-3, 8)
    res = quorvane.fit(T, y)
    assert res.converged and res.n_iterations > 0
    np.testing.assert_allclose(res.lifetimes, 1 / res.rates)
    np.testing.assert_allclose(res.lifetimes_err, res.rates_err / res.rates**2)
    assert np.all(np.diff(res.rates) > 0)
    np.testing.assert_allclose(res.residuals, y - res.model(T), atol=1e-12)
    assert res.dof == T.size - 4
    assert res.reduced_chi2 == pytest.approx(res.rss / res.dof)
    np.testing.assert_allclose(np.sqrt(np.diag(res.covariance))[0::2], res.rates_err)
    with pytest.raises((AttributeError, TypeError)):
        res.n_components = 3  # type: ignore[misc]
    with pytest.raises(ValueError):
        res.rates[0] = 1.0
    text = res.summary()
    assert "±" in text and "rate" in text and "K=2" in text
    assert repr(res).startswith("FitResult(n_components=2, rates=[")
    comps = res.components
    assert [c.rate for c in comps] == pytest.approx(list(res.rates))
    assert all(math.isclose(c.decay_time, 1 / c.rate) for c in comps)


def test_plot_draws_data_fit_components_and_scaled_residuals(tmp_path):
    import matplotlib

    matplotlib.use("Agg")
    y = noisy([0.5, 0.5], [1.0, 10.0], 1e-3, 9)
    res = quorvane.fit(T, y, sigma=1e-3)
    fig = res.plot()
    ax_fit, ax_res = fig.axes
    assert ax_fit.get_xscale() == "log"
    assert len(ax_fit.lines) == 2 + res.n_components
    assert ax_res.get_ylabel() == "residual / σ"
    # Residuals in units of σ: their spread is about one.
    assert 0.7 < np.std(ax_res.lines[0].get_ydata()) < 1.3
    fig.savefig(tmp_path / "fit.png")
    import matplotlib.pyplot as plt

    plt.close(fig)


def test_rate_bounds_are_respected_and_reported():
    y = noisy([1.0, 0.5], [0.5, 20.0], 1e-3, 10)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", QuorvaneWarning)
        res = quorvane.fit(T, y, 1, rate_bounds=(0.1, 2.0))
    assert res.rate_bounds == (0.1, 2.0)
    assert 0.1 <= res.rates[0] <= 2.0
    lo, hi = quorvane.fit(T, y).rate_bounds
    assert lo == pytest.approx(0.1 / (T[-1] - T[0]))
    assert hi == pytest.approx(5.0 / (T[1] - T[0]))
