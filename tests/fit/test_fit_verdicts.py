"""What fit's verdicts rest on: the same answer in any units, origin and sample order; no decay as
an answer rather than an error; the certified optimum; order selection on short curves."""

from __future__ import annotations

import re
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from support.fit import exp_sum
from support.strd import CERTIFIED, LANCZOS1_Y, LANCZOS2_Y, LANCZOS3_Y, X, generating_function

import quorvane
from quorvane import QuorvaneWarning


def quiet_fit(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return quorvane.fit(*args, **kwargs)


# ---------------------------------------------------------------------------
# Invariance: shift t, change the units of t and y, permute the samples.

@st.composite
def decays(draw):
    """A sum of 1-3 exponentials, rates at least 2.5x apart, on random times, with seeded noise."""
    k = draw(st.integers(1, 3))
    first = draw(st.floats(0.15, 0.6))
    gaps = draw(st.lists(st.floats(2.5, 6.0), min_size=k - 1, max_size=k - 1))
    rates = first * np.cumprod([1.0, *gaps])
    amps = draw(st.lists(st.floats(0.3, 2.0), min_size=k, max_size=k))
    n = draw(st.integers(20, 60))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    t = np.sort(rng.uniform(0.0, 12.0, n))
    noise = draw(st.floats(1e-4, 2e-2))
    y = exp_sum(t, amps, rates) + noise * rng.standard_normal(n)
    return t, y, rng.permutation(n)


SETTINGS = settings(max_examples=30, deadline=None, derandomize=True, database=None,
                    suppress_health_check=[HealthCheck.too_slow])


@SETTINGS
@given(d=decays(), shift=st.floats(-500.0, 500.0), t_exp=st.integers(-150, 150), y_exp=st.integers(-150, 150),
       offset=st.booleans())
def test_rates_errors_rss_and_verdict_do_not_depend_on_origin_units_or_order(d, shift, t_exp, y_exp, offset):
    t, y, perm = d
    a, b = 10.0**t_exp, 10.0**y_exp
    base = quiet_fit(t, y, offset=offset)
    moved = quiet_fit((a * (t + shift))[perm], (b * y)[perm], offset=offset)
    assert (moved.status, moved.n_components) == (base.status, base.n_components)
    np.testing.assert_allclose(moved.rates * a, base.rates, rtol=1e-7)
    np.testing.assert_allclose(moved.rates_err * a, base.rates_err, rtol=1e-6)
    np.testing.assert_allclose(moved.rss / b**2, base.rss, rtol=1e-6)
    np.testing.assert_allclose(moved.amplitudes_first / b, base.amplitudes_first, rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose(moved.residuals[np.argsort(perm)] / b, base.residuals, rtol=1e-5,
                               atol=1e-9 * np.abs(y).max())
    # Amplitudes at t = 0 move by exactly e^{λ c} (in the new units of t), where double holds them (neither
    # overflow nor underflow into the subnormals). The
    # extrapolation over c amplifies a rate's own tolerance (1e-7 relative, above) by |λ c|.
    with np.errstate(over="ignore"):
        expected = b * base.amplitudes * np.exp(base.rates * shift)
    finite = np.isfinite(expected) & (1e-300 < np.abs(expected)) & (np.abs(expected) < 1e300)
    tolerance = 1e-5 + 1e-7 * np.abs(base.rates * shift)
    assert np.all(np.abs(moved.amplitudes[finite] - expected[finite]) <= tolerance[finite] * np.abs(expected[finite]))
    if offset:
        assert moved.offset / b == pytest.approx(base.offset, rel=1e-6, abs=1e-9)


@SETTINGS
@given(d=decays(), t_exp=st.integers(-400, 400), y_exp=st.integers(-400, 400))
def test_powers_of_two_and_permutations_give_the_same_bits(d, t_exp, y_exp):
    # Scaling by a power of two is exact, and the frame sorts the samples: the
    # problem the fit solves is the same to the bit.
    t, y, perm = d
    a, b = 2.0**t_exp, 2.0**y_exp
    base = quiet_fit(t, y)
    moved = quiet_fit((a * t)[perm], (b * y)[perm])
    assert moved.status == base.status
    np.testing.assert_array_equal(moved.rates, base.rates / a)
    np.testing.assert_array_equal(moved.amplitudes_first, base.amplitudes_first * b)
    np.testing.assert_array_equal(moved.fitted[np.argsort(perm)], base.fitted * b)


def test_tied_times_in_any_order_give_the_same_bits():
    rng = np.random.default_rng(4)
    t = np.repeat(np.linspace(0.0, 6.0, 15), 3)
    y = exp_sum(t, [1.0, 0.5], [0.4, 3.0]) + 1e-2 * rng.standard_normal(t.size)
    base = quiet_fit(t, y)
    for seed in range(3):
        perm = np.random.default_rng(seed).permutation(t.size)
        res = quiet_fit(t[perm], y[perm])
        np.testing.assert_array_equal(res.rates, base.rates)
        np.testing.assert_array_equal(res.residuals[np.argsort(perm)], base.residuals)


def test_late_window_is_judged_where_the_data_are():
    # A rise sampled at t = 95..1000: extrapolated to t = 0 its amplitude is
    # -300 ± 700, which once made the component "indistinguishable from zero";
    # at the first sample it is -8.6 ± 1.6, and the verdict follows the data.
    t = np.linspace(95, 1000, 20)
    g = np.random.default_rng(170)
    lam = g.choice([0.002, 0.004, 0.008])
    y = 5 - 8 * np.exp(-lam * (t - 95)) + g.uniform(0.3, 1.5) * g.standard_normal(t.size)
    late, early = quorvane.fit(t, y, 1, offset=True), quorvane.fit(t - 95, y, 1, offset=True)
    assert late.status == early.status == "converged"
    assert late.t_first == 95.0 and early.t_first == 0.0
    np.testing.assert_allclose(late.amplitudes_first, early.amplitudes, rtol=1e-9)
    assert abs(late.amplitudes_first[0]) > 3 * late.amplitudes_first_err[0]
    assert abs(late.amplitudes[0]) < late.amplitudes_err[0]  # the extrapolation alone is uncertain
    assert quorvane.fit(t, y, offset=True).n_components == 1


@pytest.mark.parametrize("shift", [30.0, 1000.0])
def test_far_origin_keeps_the_verdict_and_says_when_t0_amplitudes_overflow(shift):
    t = np.linspace(0.0, 10.0, 60)
    y = exp_sum(t, [1.0, 0.5], [0.3, 2.0]) + 1e-2 * np.random.default_rng(3).standard_normal(t.size)
    base = quorvane.fit(t, y, 2)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = quorvane.fit(t + shift, y, 2)
    assert res.status == base.status == "converged"
    # t + shift is rounded to the ulp of the shift: the rates move by that much, no more.
    np.testing.assert_allclose(res.rates, base.rates, rtol=1e-7)
    np.testing.assert_allclose(res.amplitudes_first, base.amplitudes, rtol=1e-6)
    overflow = [w for w in caught if "beyond the range of double" in str(w.message)]
    if np.all(base.rates * shift < 700):
        assert not overflow
        np.testing.assert_allclose(res.amplitudes, base.amplitudes * np.exp(base.rates * shift), rtol=1e-5)
    else:
        assert overflow and issubclass(overflow[0].category, QuorvaneWarning)
        assert not np.all(np.isfinite(res.amplitudes))


@pytest.mark.parametrize("shift, unit", [(7.0, 1.0), (-3.0, 1e-6), (0.0, 1e9)])
def test_damped_cosine_moves_its_phase_and_frequency_with_the_time_axis(shift, unit):
    # t' = unit·(t + shift): ω' = ω/unit, φ' = φ − ω·shift (mod 2π), A' = A e^{λ shift};
    # errors follow the same map (the covariance by the chain rule).
    t = np.linspace(0.0, 10.0, 200)
    y = 1.2 * np.exp(-0.3 * t) * np.cos(2.0 * t + 0.5) + 0.5 * np.exp(-1.0 * t)
    y = y + 1e-3 * np.random.default_rng(3).standard_normal(t.size)
    base = quorvane.fit(t, y, 2, oscillations=True)
    res = quorvane.fit(unit * (t + shift), y, 2, oscillations=True)
    assert res.status == base.status == "converged"
    np.testing.assert_allclose(res.frequencies * unit, base.frequencies, rtol=1e-7)
    np.testing.assert_allclose(res.frequencies_err * unit, base.frequencies_err, rtol=1e-5)
    osc = int(np.argmax(base.frequencies))
    dphi = np.angle(np.exp(1j * (res.phases[osc] - (base.phases[osc] - base.frequencies[osc] * shift))))
    assert abs(dphi) < 1e-7
    assert res.phases_err[osc] == pytest.approx(np.sqrt(
        base.phases_err[osc] ** 2 + shift**2 * base.frequencies_err[osc] ** 2
        - 2 * shift * base.covariance[base.parameter_names.index(f"frequency_{osc}"),
                                      base.parameter_names.index(f"phase_{osc}")]), rel=1e-5)
    np.testing.assert_allclose(res.amplitudes, base.amplitudes * np.exp(base.rates * shift), rtol=1e-6)


# ---------------------------------------------------------------------------
# Scale limits: y from 1e-300 to 1e300, t from 1e-150 to 1e150.

T50 = np.linspace(0.0, 10.0, 50)
Y50 = exp_sum(T50, [2.0, 1.0], [1.0, 5.0]) + 1e-3 * np.random.default_rng(2).standard_normal(T50.size)


@pytest.mark.parametrize("exponent", [-300, -200, -155, -154, 154, 200, 300])
def test_y_in_any_units_gives_the_same_rates_and_verdict(exponent):
    base = quorvane.fit(T50, Y50)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = quorvane.fit(T50, Y50 * 10.0**exponent)
    assert (res.status, res.n_components) == ("converged", 2)
    np.testing.assert_allclose(res.rates, base.rates, rtol=1e-9)
    np.testing.assert_allclose(res.rates_err, base.rates_err, rtol=1e-7)
    np.testing.assert_allclose(res.amplitudes / 10.0**exponent, base.amplitudes, rtol=1e-9)
    assert np.all(np.isfinite(res.amplitudes_err))
    rss = base.rss * 10.0**exponent * 10.0**exponent
    if np.finfo(float).tiny < rss < np.finfo(float).max:
        assert res.rss == pytest.approx(rss, rel=1e-7)
        if np.all(np.isfinite(res.covariance)):
            assert not caught
        else:  # an amplitude's variance beyond double (1e154 squared): said, naming the field
            assert caught and all("covariance" in str(w.message) for w in caught)
    else:  # the rss in y's units is beyond double: said, not silently 0 or inf
        assert any("beyond the range of double" in str(w.message) for w in caught)


@pytest.mark.parametrize("exponent", [-150, 150])
def test_t_in_any_units_gives_the_same_rates(exponent):
    base = quorvane.fit(T50, Y50)
    res = quorvane.fit(T50 * 10.0**exponent, Y50)
    assert (res.status, res.n_components) == ("converged", 2)
    np.testing.assert_allclose(res.rates * 10.0**exponent, base.rates, rtol=1e-9)
    np.testing.assert_allclose(res.rates_err * 10.0**exponent, base.rates_err, rtol=1e-7)


# ---------------------------------------------------------------------------
# No decay is an answer.

RNG = np.random.default_rng(21)
T40 = np.linspace(0.0, 8.0, 40)
NO_DECAY = {
    "pure noise": dict(y=RNG.standard_normal(40), kw={}),
    "noise on a baseline": dict(y=3.0 + 0.1 * RNG.standard_normal(40), kw=dict(offset=True)),
    "all zero": dict(y=np.zeros(40), kw={}),
    "a small decay under known large noise": dict(y=3 * np.exp(-0.5 * T40), kw=dict(sigma=10.0)),
    "flat counts with a background": dict(y=RNG.poisson(50.0, 40).astype(float),
                                          kw=dict(noise="poisson", offset=True)),
}


@pytest.mark.parametrize("case", NO_DECAY.values(), ids=NO_DECAY.keys())
def test_data_without_a_decay_get_no_components(case):
    y, kw = case["y"], case["kw"]
    with pytest.warns(QuorvaneWarning, match="no decay"):
        res = quorvane.fit(T40, y, **kw)
    assert (res.status, res.n_components) == ("no decay", 0)
    assert res.rates.size == res.amplitudes.size == res.amplitudes_first.size == 0
    assert "no component is distinguishable from the noise" in res.message
    assert "n_components" in res.message  # and what to try
    assert min(res.scores, key=res.scores.get) == 0
    np.testing.assert_allclose(res.fitted + res.residuals, y, rtol=1e-12, atol=1e-12)
    if kw.get("offset"):
        assert res.parameter_names == ("offset",)
        sigma = None if kw.get("noise") == "poisson" else kw.get("sigma")
        w = np.ones_like(y) if sigma is None else np.full_like(y, sigma**-2.0)
        assert res.offset == pytest.approx(np.sum(w * y) / np.sum(w), rel=1e-12)
        assert res.offset_err > 0
    else:
        assert res.parameter_names == () and res.covariance.shape == (0, 0) and res.offset == 0.0
        assert res.rss == pytest.approx(float(y @ y), rel=1e-12)


@pytest.mark.parametrize("case", list(NO_DECAY.values())[:2] + list(NO_DECAY.values())[3:],
                         ids=[k for k in NO_DECAY if k != "all zero"] )
def test_fixed_k_without_a_decay_is_returned_with_the_verdict(case):
    with pytest.warns(QuorvaneWarning, match="no better than no decay"):
        res = quorvane.fit(T40, case["y"], 1, **case["kw"])
    assert (res.status, res.n_components) == ("no decay", 1)
    assert res.scores[1] >= res.scores[0]


def test_a_clear_decay_is_never_called_no_decay_and_noise_rarely_a_decay():
    # Over seeded trials: SNR 10 at the first sample is always a decay; pure
    # noise is called one at the false-alarm rate of the criterion's penalty
    # (2 ln n + small-sample term ≈ 7.7 for two parameters at n = 40: a few
    # percent for a search over the rate as well). 100 trials: the bound 12 %
    # is 3 binomial standard deviations above 5 %.
    false_alarms = misses = 0
    for seed in range(100):
        rng = np.random.default_rng(seed)
        noise = rng.standard_normal(40)
        misses += quiet_fit(T40, np.exp(-0.7 * T40) + 0.1 * noise).status == "no decay"
        false_alarms += quiet_fit(T40, noise).n_components != 0
    assert misses == 0
    assert false_alarms <= 12


def test_fit_many_gives_each_decay_the_verdict_of_fit():
    rows = [NO_DECAY["pure noise"]["y"], np.zeros(40), 10.0 * NO_DECAY["pure noise"]["y"][::-1],
            np.exp(-0.7 * T40) + 1e-3 * RNG.standard_normal(40), np.full(40, np.nan)]
    with pytest.warns(QuorvaneWarning, match=r"^fit_many: 4 of 5 decays are not ok \(1 invalid data, 3 no decay\)"):
        batch = quorvane.fit_many(T40, np.stack(rows), workers=2)
    assert batch.status_names().tolist() == ["no decay", "no decay", "no decay", "ok", "invalid data"]
    assert batch.n_components.tolist() == [0, 0, 0, 1, 0]
    for i in range(4):
        alone = quiet_fit(T40, rows[i])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            again = batch.result(i)
        assert again.status == alone.status
        np.testing.assert_array_equal(batch.rates[i, :alone.n_components], alone.rates)
        np.testing.assert_array_equal(again.fitted, alone.fitted)
        assert np.all(np.isnan(batch.rates[i, alone.n_components:]))


def fuzzed(seed):
    """One input of the fuzz run that found a converged verdict with an infinite error bar."""
    g = np.random.default_rng(seed)
    n = int(g.integers(6, 60))
    t = np.sort(g.uniform(0, g.choice([1e-3, 1.0, 1e3]), n)) + g.choice([0.0, 100.0, -50.0])
    kind = int(g.integers(0, 5))
    span = t.max() - t.min()
    rates = np.exp(g.uniform(np.log(0.3 / span), np.log(30 / span), kind - 1))
    y = sum(g.uniform(-2, 2) * np.exp(-r * (t - t.min())) for r in rates)
    y = y + g.choice([1e-6, 1e-3, 0.1, 1.0]) * g.standard_normal(n)
    y = y * 10.0 ** g.choice([-200, -155, -20, 0, 20, 154, 200])
    k = int(g.choice([0, 0, 1, 2]))
    return t, y, k or None, bool(g.integers(0, 2))


@pytest.mark.parametrize("seed", [605, 1383])
def test_a_rate_only_the_first_sample_sees_is_not_converged_with_an_infinite_error(seed):
    # Its basis column underflows after the first sample: the curvature is
    # subnormal and the variance leaves double's range. That is "not
    # determined" (degenerate, or the K below it), never "converged ± inf".
    t, y, k, offset = fuzzed(seed)
    res = quiet_fit(t, y, k, offset=offset)
    assert res.status != "converged" or np.all(np.isfinite(res.rates_err))
    assert np.all(np.isfinite(res.rates))


# A rate the optimum pins to a bound is the bound's, not the samples': the
# fit may be the best within bounds, but the result must say so.
BOUND_HITS = {
    # No offset in the model: a level is fitted by the slowest rate allowed.
    "level without offset": (dict(), lambda t: np.full_like(t, 5.0), "offset=True"),
    # The user's box excludes the true rate 0.5: the fit sits on its edge.
    "user box too narrow": (dict(rate_bounds=(1.0, 10.0)), lambda t: 3.0 * np.exp(-0.5 * t), "widen rate_bounds"),
}


@pytest.mark.parametrize("case", BOUND_HITS.values(), ids=BOUND_HITS.keys())
def test_a_rate_held_by_its_bound_warns(case):
    kwargs, signal, advice = case
    t = np.linspace(0.0, 10.0, 200)
    with pytest.warns(QuorvaneWarning, match=r"^fit: rate \S+ is at a bound of .*" + re.escape(advice)) as rec:
        res = quorvane.fit(t, signal(t), 1, **kwargs)
    assert len(rec) == 1
    low, high = res.rate_bounds
    assert res.rates[0] == pytest.approx(low, rel=1e-9) or res.rates[0] == pytest.approx(high, rel=1e-9)


def test_a_rate_inside_its_bounds_does_not_warn():
    t = np.linspace(0.0, 10.0, 200)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        res = quorvane.fit(t, 3.0 * np.exp(-0.5 * t), 1, rate_bounds=(0.1, 10.0))
    assert res.rates[0] == pytest.approx(0.5, rel=1e-9)


def test_only_invalid_input_raises():
    for bad in (dict(t=T40, y=np.full(40, np.inf)), dict(t=np.zeros(40), y=T40)):
        with pytest.raises(ValueError, match="^fit: "):
            quorvane.fit(**bad)
    # The data of old "no start gave a finite objective" errors: answers now.
    for y in (np.zeros(40), RNG.standard_normal(40) * 1e-160, Y50[:40] * 1e160):
        assert quiet_fit(T40, y).status in ("converged", "no decay")


# ---------------------------------------------------------------------------
# The certified optimum.

def test_the_certified_data_are_typed_as_published():
    # Each set is the generating function at its digits: Lanczos1 to 13
    # significant digits, Lanczos2 to 6, Lanczos3 to 4 decimals.
    np.testing.assert_allclose(LANCZOS1_Y, generating_function(X), rtol=0, atol=1e-12)
    np.testing.assert_array_equal(LANCZOS2_Y, [float(f"{v:.5e}") for v in LANCZOS1_Y])
    np.testing.assert_array_equal(LANCZOS3_Y, np.round(LANCZOS1_Y, 4))


# (RSS, parameters in certified standard deviations, standard deviations): Lanczos1's data are
# exact to 13 digits, so its optimum sits at the limit of double precision.
TOLERANCES = {"Lanczos1": (0.02, 1.0, 0.005), "Lanczos2": (1e-6, 1e-3, 1e-6), "Lanczos3": (1e-6, 1e-3, 1e-6)}


@pytest.mark.parametrize("name", CERTIFIED)
def test_certified_lanczos_optimum(name):
    c = CERTIFIED[name]
    rss_tol, b_tol, sd_tol = TOLERANCES[name]
    res = quorvane.fit(X, c["y"], 3)
    assert res.status == "converged"
    assert res.rss == pytest.approx(c["rss"], rel=rss_tol)
    b, sd = np.array(c["b"]), np.array(c["sd"])
    ours = np.ravel(np.c_[res.amplitudes, res.rates])
    err = np.sqrt(np.diag(res.covariance))
    ours_sd = np.ravel(np.c_[err[1::2], err[0::2]])
    np.testing.assert_array_less(np.abs(ours - b), b_tol * sd)
    np.testing.assert_allclose(ours_sd, sd, rtol=sd_tol)
    # The criterion picks the three components the data were made of.
    assert quorvane.fit(X, c["y"]).n_components == 3


def test_exact_data_get_no_extra_component():
    # Noise-free sums of 1-3 exponentials (rates 2.5x apart or more) on uniform
    # and random grids: a residual already at rounding is no evidence for one
    # more component, however small its amplitude.
    tried = 0
    for seed in range(40):
        g = np.random.default_rng(seed)
        k = int(g.integers(1, 4))
        n = int(g.integers(20, 200))
        t = np.sort(g.uniform(0, 10, n)) if seed % 2 else np.linspace(0, 10, n)
        rates = np.exp(np.sort(g.uniform(np.log(0.2), np.log(8), k)))
        if k > 1 and np.min(np.diff(np.log(rates))) < np.log(2.5):
            continue
        amps = g.uniform(0.3, 2, k) * g.choice([-1, 1], k)
        res = quiet_fit(t, exp_sum(t, amps, rates))
        assert res.n_components == k, (seed, res.amplitudes)
        np.testing.assert_allclose(res.rates, rates, rtol=1e-6)
        tried += 1
    assert tried >= 15


# ---------------------------------------------------------------------------
# Order selection on short curves.

GRID14 = np.array([0.25, 0.5, 0.75, 1, 1.5, 2, 3, 4, 5, 6, 8, 10, 12, 24.0])


def absorption(t):
    """A rise and fall: 10·1.5/(1.5 − 0.15)·(e^{-0.15t} − e^{-1.5t})."""
    return 10.0 * 1.5 / 1.35 * (np.exp(-0.15 * t) - np.exp(-1.5 * t))


@pytest.mark.parametrize("criterion", ["bic", "aicc"])
def test_short_absorption_curves_do_not_buy_a_third_component(criterion):
    # 10-14 samples, 3 % proportional noise: three components at most in 5 %
    # of draws; never fewer than two residual degrees of freedom; and where
    # no decay is chosen, the F test of one component against none does not
    # reject at 1 % either.
    from scipy.stats import f as f_dist

    picks = []
    for n in range(10, 15):
        ts = GRID14[np.round(np.linspace(0, 13, n)).astype(int)]
        for seed in range(40):
            ys = absorption(ts) * (1 + 0.03 * np.random.default_rng(1000 * n + seed).standard_normal(n))
            res = quiet_fit(ts, ys, criterion=criterion)
            assert res.dof >= 2
            picks.append(res.n_components)
            if res.n_components == 0:
                one = quiet_fit(ts, ys, 1)
                stat = (float(ys @ ys) - one.rss) / 2 / (one.rss / (n - 2))
                assert f_dist.sf(stat, 2, n - 2) > 0.01
    assert np.mean(np.array(picks) == 3) <= 0.05
    assert np.mean(np.array(picks) == 2) >= 0.9


def test_six_points_keep_two_residual_degrees_of_freedom():
    ts = np.array([0.5, 1, 2, 4, 8, 12.0])
    for seed in range(20):
        ys = absorption(ts) * (1 + 0.03 * np.random.default_rng(seed).standard_normal(6))
        assert quiet_fit(ts, ys).dof >= 2
    # Too few samples for one component with two spare: the verdict says so and how to fit anyway.
    with pytest.warns(QuorvaneWarning, match="n_components=1"):
        res = quorvane.fit(ts[:3], absorption(ts[:3]))
    assert (res.status, res.n_components) == ("no decay", 0)
    assert quiet_fit(ts[:3], absorption(ts[:3]), 1).n_components == 1
