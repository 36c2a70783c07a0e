"""The public surface of rate_distribution and rate_distribution_many: errors, results, batch."""

import dataclasses
import math
import warnings

import _quorvane
import numpy as np
import pytest

import quorvane
from quorvane.distribution import default_rates

T = np.linspace(0.0, 5.0, 200)
Y = np.exp(-T) + 0.5 * np.exp(-8.0 * T)


def bad(**changes):
    args = {"t": T, "y": Y}
    args.update(changes)
    return args


@pytest.mark.parametrize("args, kwargs, match", [
    (bad(y=Y[:-1]), {}, "same length"),
    (bad(y=np.where(T == T[5], np.nan, Y)), {}, r"y\[5\] is .*nan"),
    (bad(t=np.where(T == T[3], np.inf, T)), {}, r"t\[3\] is .*inf"),
    (bad(t=T[:3], y=Y[:3]), {}, "at least 4 samples"),
    (bad(t=T[::-1]), {}, "strictly increasing"),
    (bad(t=T - 1.0), {}, "t must be >= 0"),
    (bad(), {"sigma": 0.0}, "sigma must be > 0"),
    (bad(), {"sigma": np.full(T.size, -1.0)}, "sigma must be > 0"),
    (bad(), {"sigma": np.ones(7)}, "one value per sample"),
    (bad(), {"sigma": np.nan}, "sigma"),
    (bad(), {"alpha": -1.0}, "alpha must be >= 0"),
    (bad(), {"alpha": "aic"}, "unknown alpha 'aic'"),
    (bad(), {"alpha": math.inf}, "alpha must be finite"),
    (bad(), {"rates": [1.0, 0.0, 2.0]}, "rates must be > 0"),
    (bad(), {"rates": [1.0, np.nan]}, "rates"),
    (bad(), {"rates": [2.0, 1.0]}, "strictly increasing"),
    (bad(), {"rates": []}, "rates is empty"),
    (bad(), {"n_rates": 1}, "n_rates must be >= 2"),
    (bad(y=np.vstack([Y, Y])), {}, "rate_distribution_many"),
    # Times on an absolute clock: the kernel underflows; the message says where t starts and what to do.
    (bad(t=T + 1e6), {}, r"first sample is at t = 1e\+06.*measure t from the start of the decay \(t - t\[0\]\)"),
])
def test_bad_input_is_refused_naming_the_function(args, kwargs, match):
    with pytest.raises(ValueError, match=r"^rate_distribution: .*" + match):
        quorvane.rate_distribution(args["t"], args["y"], **kwargs)


@pytest.mark.parametrize("kwargs", [{"alpha": True}, {"offset": "yes"}, {"n_rates": 2.5}])
def test_wrong_types_are_type_errors(kwargs):
    with pytest.raises(TypeError, match="^rate_distribution: "):
        quorvane.rate_distribution(T, Y, **kwargs)


def test_non_numeric_data_is_a_type_error():
    with pytest.raises(TypeError, match="^rate_distribution: y"):
        quorvane.rate_distribution(T, ["a"] * T.size)


def test_result_is_immutable_and_readable():
    d = quorvane.rate_distribution(T, Y, alpha=1e-6)
    with pytest.raises(dataclasses.FrozenInstanceError):
        d.alpha = 1.0  # type: ignore[misc]
    for arr in (d.t, d.y, d.rates, d.distribution, d.fit, d.lifetimes, d.residuals):
        assert not arr.flags.writeable
    text = repr(d)
    assert text.startswith("RateDistribution(n_samples=200, n_rates=120, alpha=1e-06 (fixed)")
    assert "rate 1" in text and "rate 8" in text
    assert d.scan is None and d.alpha_rule == "fixed"
    np.testing.assert_allclose(d.lifetimes, 1.0 / d.rates)


def test_components_describe_the_peaks():
    d = quorvane.rate_distribution(T, Y, alpha=1e-6)
    comps = d.to_components()
    assert [type(c) for c in comps] == [_quorvane.ExponentialComponent] * 2
    total = d.distribution.sum()
    for c, p in zip(comps, d.peaks):
        assert (c.amplitude, c.rate) == (p.area, p.rate)
        assert c.decay_time == 1.0 / p.rate
        assert c.log_time == math.log(c.decay_time)
        assert c.significance == pytest.approx(p.area / total)
        assert c.frequency == 0.0 and c.phase == 0.0
    assert [c.rate for c in comps] == pytest.approx([1.0, 8.0], rel=0.01)
    assert [c.amplitude for c in comps] == pytest.approx([1.0, 0.5], rel=0.01)
    # The components reproduce the data about as well as the distribution.
    model = np.asarray(quorvane.reconstruct(comps, T))
    assert np.max(np.abs(model - Y)) < 0.01


@pytest.mark.parametrize("t, low, high", [
    (T, 0.1 / 5.0, 1.0 / (5.0 / 199)),  # from t = 0: the closest spacing bounds the fast end
    (np.geomspace(1e-3, 10.0, 300), 0.1 / (10.0 - 1e-3), 10.0 / 1e-3),  # log-spaced: 10/t[0] is below 1/Δt_min
    (np.linspace(2.0, 7.0, 200), 0.1 / 5.0, 10.0 / 2.0),  # a late start: what has died out before t[0] is unseen
])
def test_default_grid_spans_what_the_sampling_resolves(t, low, high):
    k = default_rates(t, 50)
    assert k.size == 50 and k[0] == pytest.approx(low) and k[-1] == pytest.approx(high)
    np.testing.assert_allclose(np.diff(np.log(k)), np.log(k[1] / k[0]))
    np.testing.assert_array_equal(quorvane.rate_distribution(T, Y, n_rates=50, alpha=0.1).rates, default_rates(T, 50))


def test_plot_makes_a_figure_and_matplotlib_waits_until_then(run_isolated):
    out = run_isolated("import sys, quorvane; print('matplotlib' in sys.modules)")
    assert out.returncode == 0 and out.stdout.strip() == "False", out.stderr
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    d = quorvane.rate_distribution(T, Y)
    for lifetimes in (False, True):
        fig = d.plot(lifetimes=lifetimes)
        assert len(fig.axes) == 2 and fig.axes[1].get_xscale() == "log"
        plt.close(fig)


# ---------------------------------------------------------------- many curves


def batch(seed=0, n=6):
    rng = np.random.default_rng(seed)
    amps = rng.uniform(0.2, 1.0, (n, 2))
    return np.array([a * np.exp(-T) + b * np.exp(-8.0 * T) for a, b in amps]) + rng.normal(0, 0.005, (n, T.size))


@pytest.mark.parametrize("alpha, offset", [("gcv", False), ("lcurve", True), (1e-3, False)])
def test_many_equals_one_by_one_bit_for_bit_on_any_worker_count(alpha, offset):
    y = batch()
    y[2, 40] = np.nan
    with pytest.warns(quorvane.QuorvaneWarning, match=r"1 of 6 curves are not converged \(1 with non-finite"):
        one = quorvane.rate_distribution_many(T, y, sigma=0.005, alpha=alpha, offset=offset, workers=1)
    with pytest.warns(quorvane.QuorvaneWarning):
        two = quorvane.rate_distribution_many(T, y, sigma=0.005, alpha=alpha, offset=offset, workers=2)
    np.testing.assert_array_equal(one.distribution, two.distribution)
    np.testing.assert_array_equal(one.alpha, two.alpha)
    assert one.status.tolist() == [0, 0, 3, 0, 0, 0]
    assert np.all(np.isnan(one.distribution[2])) and np.isnan(one.alpha[2])
    assert one[2].status == "non_finite" and one[2].message == "non-finite input or overflow"
    for i in (0, 1, 3, 5):
        single = quorvane.rate_distribution(T, y[i], sigma=0.005, alpha=alpha, offset=offset)
        np.testing.assert_array_equal(one.distribution[i], single.distribution)
        assert one.alpha[i] == single.alpha and one.offset[i] == single.offset
        item = one[i]
        np.testing.assert_allclose(item.fit, single.fit, rtol=0, atol=1e-12)
        assert item.peaks == single.peaks
        assert item.chi2 == pytest.approx(single.chi2, rel=1e-9)
        assert one.chi2[i] == pytest.approx(single.chi2, rel=5e-5)  # the compressed problem's χ²


def test_many_result_shape_and_errors():
    d = quorvane.rate_distribution_many(T, batch(n=3), n_rates=40)
    assert len(d) == 3 and d.distribution.shape == (3, 40) and not d.distribution.flags.writeable
    assert repr(d).startswith("RateDistributions(n_curves=3, n_samples=200, n_rates=40")
    assert d[-1].alpha == d.alpha[2]
    with pytest.raises(IndexError):
        d[3]
    with pytest.raises(ValueError, match="^rate_distribution_many: y must be a 2-D array"):
        quorvane.rate_distribution_many(T, Y)
    with pytest.raises(ValueError, match="^rate_distribution_many: t and y must have the same length"):
        quorvane.rate_distribution_many(T[:-1], batch(n=2))
    with pytest.raises(ValueError, match="^rate_distribution_many: workers must be >= 1"):
        quorvane.rate_distribution_many(T, batch(n=2), workers=0)


@pytest.mark.parametrize("alpha", ["gcv", "lcurve", 0.5])
@pytest.mark.parametrize("k", [-200, -7, 7, 200])
def test_scaling_by_powers_of_two_is_exact(alpha, k):
    # y·2^k with σ·2^k is the same problem in other units: the distribution and
    # the offset scale by 2^k bit for bit, α (which multiplies ‖f‖²) by 4^-k.
    # σ·2^k alone leaves the distribution and also scales α by 4^-k.
    y = batch(n=1)[0]
    base = quorvane.rate_distribution(T, y, sigma=0.01, alpha=alpha, offset=True)
    fixed = alpha if isinstance(alpha, str) else np.ldexp(alpha, -2 * k)
    both = quorvane.rate_distribution(T, np.ldexp(y, k), sigma=np.ldexp(0.01, k), alpha=fixed, offset=True)
    np.testing.assert_array_equal(both.distribution, np.ldexp(base.distribution, k))
    assert both.offset == np.ldexp(base.offset, k) and both.alpha == np.ldexp(base.alpha, -2 * k)
    assert both.chi2 == pytest.approx(base.chi2, rel=1e-12)
    weighted = quorvane.rate_distribution(T, y, sigma=np.ldexp(0.01, k), alpha=fixed, offset=True)
    np.testing.assert_array_equal(weighted.distribution, base.distribution)
    assert weighted.alpha == np.ldexp(base.alpha, -2 * k)


@pytest.mark.parametrize("scale", [1e-200, 1e-30, 1e30, 1e150, 1e200])
@pytest.mark.parametrize("sigma", [None, 1e-5])
@pytest.mark.parametrize("alpha", ["gcv", "lcurve", 0.0])
def test_extreme_magnitudes_give_finite_distributions(scale, sigma, alpha):
    # Squares of the weighted data overflow long before the data do: the
    # solver must work at a scale of its own.
    y = scale * (Y + np.random.default_rng(1).normal(0.0, 0.01, T.size))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        d = quorvane.rate_distribution(T, y, sigma=None if sigma is None else sigma * scale, alpha=alpha)
    assert np.all(np.isfinite(d.distribution)) and np.all(d.distribution >= 0.0)
    # α multiplies ‖f‖² against Σ(r/σ)²: at the extremes its value in those
    # units leaves the double range (0 or inf), but it is never NaN.
    assert np.all(np.isfinite(d.fit)) and d.alpha >= 0
    # χ² is infinite only when Σ(y − fit)² itself exceeds the double range.
    assert np.isfinite(d.chi2) == (sigma is not None or scale < 1e200)
    assert d.distribution.sum() == pytest.approx(1.5 * scale, rel=0.05)
    # Whatever left the double range is named in the one warning, and nothing else warns.
    gone = [name for name in ("chi2", "alpha") if not np.isfinite(getattr(d, name))]
    texts = [str(w.message) for w in caught if issubclass(w.category, quorvane.QuorvaneWarning)]
    assert len(texts) == (1 if gone else 0), texts
    for name in gone:
        assert f"{name} is inf" in texts[0] and d.status == "overflow"


# ------------------------------------------------------- results as objects


def _same_fields(a, b):
    for f in dataclasses.fields(a):
        x, y = getattr(a, f.name), getattr(b, f.name)
        if isinstance(x, np.ndarray):
            np.testing.assert_array_equal(x, y)
            assert not y.flags.writeable, f.name
        elif f.name == "scan" and x is not None:
            for u, v in zip(x, y):
                np.testing.assert_array_equal(u, v)
        else:
            assert x == y or (x != x and y != y), f.name


@pytest.mark.parametrize("copy", ["pickle", "deepcopy"])
def test_results_survive_pickling_and_deep_copies_with_equal_fields(copy):
    import copy as copying
    import pickle

    clone = (lambda x: pickle.loads(pickle.dumps(x))) if copy == "pickle" else copying.deepcopy
    d = quorvane.rate_distribution(T, Y + np.random.default_rng(0).normal(0, 0.005, T.size), sigma=0.005,
                                   penalty="first_difference")
    d.band(n_boot=20, seed=3)
    c = clone(d)
    _same_fields(d, c)
    assert c.peaks == d.peaks and not math.isnan(c.peaks[0].area_low)
    np.testing.assert_array_equal(c.band(n_boot=20, seed=3).samples, d.band(n_boot=20, seed=3).samples)
    many = quorvane.rate_distribution_many(T, batch(n=3), sigma=0.005)
    cm = clone(many)
    _same_fields(many, cm)
    assert cm[1].peaks == many[1].peaks


def test_to_dict_is_json_ready_and_complete():
    import json

    d = quorvane.rate_distribution(T, Y + np.random.default_rng(1).normal(0, 0.005, T.size), sigma=0.005)
    assert d.to_dict()["band"] is None
    d.band(n_boot=20, seed=1)
    out = json.loads(json.dumps(d.to_dict(), allow_nan=False))
    assert set(out) == {f.name for f in dataclasses.fields(d)} | {"band"}
    assert out["distribution"] == d.distribution.tolist() and out["alpha"] == d.alpha
    assert out["peaks"][0]["rate"] == d.peaks[0].rate and out["peaks"][0]["area_low"] == d.peaks[0].area_low
    assert out["scan"]["alpha"] == d.scan.alpha.tolist()
    assert out["band"]["seed"] == 1 and out["band"]["lower"] == d.band(n_boot=20, seed=1).lower.tolist()
    assert out["sigma"] == [0.005] * T.size and out["status"] == "converged"


def test_plot_draws_on_given_axes_with_a_log_t_axis_for_log_spaced_times():
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    t = np.geomspace(1e-3, 20.0, 300)
    y = np.exp(-t) + 0.5 * np.exp(-8.0 * t) + np.random.default_rng(2).normal(0, 0.002, t.size)
    d = quorvane.rate_distribution(t, y, sigma=0.002)
    d.band(n_boot=20, seed=0)
    fig, (a, b) = plt.subplots(1, 2)
    assert d.plot(ax=(a, b)) is fig
    assert a.get_xscale() == "log" and b.get_xscale() == "log"
    assert len(b.collections) == 1  # the band
    lone = plt.figure().add_subplot()
    assert d.plot(ax=lone, lifetimes=True) is lone.figure and len(lone.figure.axes) == 1
    linear = quorvane.rate_distribution(T, Y, alpha=1e-6).plot()
    assert linear.axes[0].get_xscale() == "linear"
    plt.close("all")
