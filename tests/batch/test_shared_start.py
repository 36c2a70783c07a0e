"""fit_many's start: rates given are fit's start_rates bit for bit; "global" and "auto" start every decay from
the summed decays and reach the optimum fit reaches (checked against SciPy on the same likelihood), with the
same statuses on bad decays, results independent of the worker count and of decays that cannot be fitted."""

from __future__ import annotations

import warnings

import numpy as np
import pytest
from scipy.optimize import minimize
from support.batch import bin_times, two_lifetime_counts

import quorvane

FIELDS = ("status", "n_components", "rates", "rates_err", "amplitudes", "amplitudes_err", "offset", "offset_err",
          "chi2", "dof", "iterations")


def same_bits(a, b) -> bool:
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def varied_image(count: int, photons: float, *, seed: int, spread: float = 0.25, background: float = 0.0,
                 n: int = 64) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Poisson pixels whose two lifetimes each vary by up to ±spread around 0.4 and 2.5 ns (uniformly):
    (t, counts, true lifetimes ascending, count × 2)."""
    t = bin_times(n)
    rng = np.random.default_rng(seed)
    taus = np.stack([0.4 * rng.uniform(1 - spread, 1 + spread, count),
                     2.5 * rng.uniform(1 - spread, 1 + spread, count)], axis=1)
    shape = 0.6 * np.exp(-t / taus[:, :1]) + 0.4 * np.exp(-t / taus[:, 1:])
    mean = photons * shape / shape.sum(axis=1, keepdims=True) + background * photons / n
    return t, rng.poisson(mean).astype(np.float64), taus


# ---------------------------------------------------------------------------
# Rates given: each decay is fit(..., start_rates=rates), bit for bit


GIVEN_CASES = {
    "poisson": dict(n_components=2, noise="poisson"),
    "poisson, offset": dict(n_components=2, noise="poisson", offset=True),
    "gaussian, sigma": dict(n_components=2, sigma=4.0),
}


@pytest.mark.parametrize("options", GIVEN_CASES.values(), ids=GIVEN_CASES.keys())
def test_given_rates_give_fit_with_those_start_rates_bit_for_bit(options):
    t, Y = two_lifetime_counts((5,), 3000, seed=11)
    rates = [0.3, 3.0]
    b = quorvane.fit_many(t, Y, start=rates, workers=2, **options)
    via_keyword = quorvane.fit_many(t, Y, start_rates=rates, workers=1, **options)
    for name in FIELDS:
        assert same_bits(getattr(b, name), getattr(via_keyword, name)), name
    single = {k: v for k, v in options.items() if k != "n_components"}
    for i in range(Y.shape[0]):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            alone = quorvane.fit(t, Y[i], 2, start_rates=rates, **single)
        assert same_bits(b.rates[i], alone.rates) and same_bits(b.rates_err[i], alone.rates_err)
        assert same_bits(b.amplitudes[i], alone.amplitudes) and same_bits(b.chi2[i], alone.chi2)
        assert b.status_names()[i] == "ok" and alone.status == "converged"


# ---------------------------------------------------------------------------
# The shared start: the same optimum as fit, by an independent minimiser


def deviance(y: np.ndarray, mu: np.ndarray) -> float:
    pos = y > 0
    return 2.0 * float(np.sum(y[pos] * np.log(y[pos] / mu[pos])) - np.sum(y - mu))


def model(t: np.ndarray, rates, amps, offset: float = 0.0) -> np.ndarray:
    return np.exp(-np.outer(t, rates)) @ np.asarray(amps) + offset


@pytest.mark.parametrize("offset", [False, True])
def test_global_start_reaches_the_likelihood_optimum_of_each_decay(offset):
    t, Y, _ = varied_image(12, 4000, seed=3, background=0.02 if offset else 0.0)
    b = quorvane.fit_many(t, Y, n_components=2, noise="poisson", offset=offset, start="global", workers=1)
    assert b.status_names().tolist() == ["ok"] * 12
    for i in range(12):
        rates, amps = b.rates[i], b.amplitudes[i]
        off = float(b.offset[i]) if offset else 0.0
        ours = deviance(Y[i], model(t, rates, amps, off))

        # SciPy's minimiser of the same deviance over log-rates, amplitudes (and offset), from our optimum
        # moved by a few standard errors: it must come back to no lower a deviance than ours.
        def objective(p):
            mu = model(t, np.exp(p[:2]), p[2:4], p[4] if offset else 0.0)
            return deviance(Y[i], mu) if np.all(mu > 0) else np.inf

        p0 = np.concatenate([np.log(rates) + 2 * b.rates_err[i] / rates, amps + 2 * b.amplitudes_err[i],
                             [off + 2 * b.offset_err[i]] if offset else []])
        ref = minimize(objective, p0, method="Nelder-Mead",
                       options={"xatol": 1e-10, "fatol": 1e-12, "maxiter": 40000, "maxfev": 40000})
        assert ours <= ref.fun + 1e-7 * max(1.0, ref.fun), (i, ours, ref.fun)
        assert np.allclose(np.sort(np.exp(ref.x[:2])), rates, rtol=0, atol=0.02 * b.rates_err[i].max())


def test_shared_start_matches_the_per_decay_optimum_where_both_converge():
    # Lifetimes varying ±25 % across the image: every pixel's optimum is its own, not the shared start's.
    t, Y, _ = varied_image(60, 5000, seed=4)
    each = quorvane.fit_many(t, Y, n_components=2, noise="poisson", workers=2)
    for start in ("global", "auto"):
        b = quorvane.fit_many(t, Y, n_components=2, noise="poisson", workers=2, start=start)
        both = (b.status == 0) & (each.status == 0)
        assert both.mean() > 0.9
        # The search stops at a relative change of 1e-9 of the deviance: far inside one standard error.
        err = np.maximum(b.rates_err, each.rates_err)[both]
        assert np.all(np.abs(b.rates[both] - each.rates[both]) <= 0.01 * err), start
        assert np.median(b.iterations[both]) < np.median(each.iterations[both]) / 3


def test_auto_refits_what_the_local_search_leaves_short_of_ok_with_the_per_decay_search():
    # Single-lifetime decays fitted with two components: the local search ends degenerate or with no decay
    # there, and "auto" gives those pixels exactly what the per-decay search gives.
    t, Y2 = two_lifetime_counts((10,), 5000, seed=5)
    _, Y1 = two_lifetime_counts((10,), 5000, seed=6, taus=(1.5, 1.5), fractions=(0.5, 0.5))
    Y = np.concatenate([Y2, Y1])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        each = quorvane.fit_many(t, Y, n_components=2, noise="poisson", workers=1)
        auto = quorvane.fit_many(t, Y, n_components=2, noise="poisson", workers=1, start="auto")
        glob = quorvane.fit_many(t, Y, n_components=2, noise="poisson", workers=1, start="global")
    short = glob.status != 0
    assert short[10:].any()
    for name in FIELDS:
        assert same_bits(getattr(auto, name)[short], getattr(each, name)[short]), name
        assert same_bits(getattr(auto, name)[~short], getattr(glob, name)[~short]), name


@pytest.mark.parametrize("start", ["global", "auto"])
def test_shared_start_recovers_lifetimes_as_well_as_the_per_decay_search(start):
    # Recovery share (both lifetimes within 10 %) over a seeded image; the two routes see the same pixels,
    # so their shares may differ only by pixels that end in different optima: at most 2 % here, where a
    # binomial standard error of one share alone is √(0.9·0.1/300) ≈ 1.7 %.
    t, Y, taus = varied_image(300, 5000, seed=7, spread=0.15)
    each = quorvane.fit_many(t, Y, n_components=2, noise="poisson")
    b = quorvane.fit_many(t, Y, n_components=2, noise="poisson", start=start)

    def share(r):
        return np.mean(np.all(np.abs(r.lifetimes[:, ::-1] / taus - 1) < 0.1, axis=1))

    assert share(b) >= share(each) - 0.02
    assert np.sum(b.status == 0) >= np.sum(each.status == 0) - 3


# ---------------------------------------------------------------------------
# Bad decays, worker counts, sample order, the response


@pytest.mark.parametrize("start", ["global", "auto"])
def test_bad_decays_get_the_same_statuses_and_leave_the_others_bit_identical(start):
    t, Y = two_lifetime_counts((6,), 5000, seed=8)
    bad = np.zeros((5, t.size))
    bad[0, 3] = np.nan
    bad[1, 0] = -1.0
    bad[1, 1:] = 50.0
    bad[2, 7] = np.inf
    # bad[3]: all zero
    bad[4, :3] = 1.0  # three counts: too few for five parameters
    mixed = np.concatenate([Y[:3], bad, Y[3:]])
    clean = quorvane.fit_many(t, Y, n_components=2, noise="poisson", start=start, workers=1)
    planted = r"^fit_many: 5 of 11 decays are not ok \(3 invalid data, 2 too few counts\)"
    with pytest.warns(quorvane.QuorvaneWarning, match=planted):
        b = quorvane.fit_many(t, mixed, n_components=2, noise="poisson", start=start, workers=2)
    with pytest.warns(quorvane.QuorvaneWarning, match=planted):
        default = quorvane.fit_many(t, mixed, n_components=2, noise="poisson", workers=2)
    assert b.status_names().tolist() == default.status_names().tolist()
    assert b.status_names()[3:8].tolist() == ["invalid data", "invalid data", "invalid data", "too few counts",
                                               "too few counts"]
    assert np.isnan(b.rates[3:8]).all() and np.isnan(b.chi2[3:8]).all()
    good = np.r_[0:3, 8:11]
    for name in FIELDS:
        assert same_bits(getattr(b, name)[good], getattr(clean, name)), name


@pytest.mark.parametrize("start", ["global", "auto"])
def test_results_do_not_depend_on_the_worker_count(start):
    t, Y, _ = varied_image(40, 2000, seed=9, background=0.01)
    one = quorvane.fit_many(t, Y, n_components=2, noise="poisson", offset=True, start=start, workers=1)
    for workers in (2, 3):
        other = quorvane.fit_many(t, Y, n_components=2, noise="poisson", offset=True, start=start,
                                  workers=workers)
        for name in FIELDS:
            assert same_bits(getattr(one, name), getattr(other, name)), (workers, name)


def test_sample_order_and_power_of_two_units_change_only_the_expected_numbers():
    t, Y, _ = varied_image(8, 3000, seed=10)
    b = quorvane.fit_many(t, Y, n_components=2, noise="poisson", start="global")
    perm = np.random.default_rng(0).permutation(t.size)
    shuffled = quorvane.fit_many(t[perm], Y[:, perm], n_components=2, noise="poisson", start="global")
    for name in FIELDS:
        assert same_bits(getattr(b, name), getattr(shuffled, name)), name
    # t in units four times larger: rates four times smaller, amplitudes unchanged, both exactly.
    scaled = quorvane.fit_many(4.0 * t, Y, n_components=2, noise="poisson", start="global")
    assert same_bits(scaled.rates, b.rates / 4.0) and same_bits(scaled.amplitudes, b.amplitudes)


def test_shared_start_through_an_instrument_response():
    n = 64
    t = bin_times(n)
    dt = t[1] - t[0]
    irf = np.exp(-0.5 * ((t - 1.0) / 0.1) ** 2)
    irf /= irf.sum()
    curves = [quorvane._engine.convolved_exponential(irf, dt, 0.0, 0.0, 1 / tau) for tau in (0.4, 2.5)]
    mean = 3000 * (0.6 * curves[0] / curves[0].sum() + 0.4 * curves[1] / curves[1].sum())
    Y = np.random.default_rng(12).poisson(mean, size=(10, n)).astype(np.float64)
    each = quorvane.fit_many(t, Y, n_components=2, noise="poisson", irf=irf)
    b = quorvane.fit_many(t, Y, n_components=2, noise="poisson", irf=irf, start="global")
    both = (b.status == 0) & (each.status == 0)
    assert both.sum() >= 8
    err = np.maximum(b.rates_err, each.rates_err)[both]
    assert np.all(np.abs(b.rates[both] - each.rates[both]) <= 0.01 * err)


def test_gaussian_or_free_k_with_auto_is_the_per_decay_search():
    t, Y = two_lifetime_counts((4,), 3000, seed=13)
    for options in (dict(n_components=2, sigma=5.0), dict(noise="poisson", max_components=2)):
        each = quorvane.fit_many(t, Y, **options)
        auto = quorvane.fit_many(t, Y, start="auto", **options)
        for name in FIELDS:
            assert same_bits(getattr(auto, name), getattr(each, name)), (options, name)


# ---------------------------------------------------------------------------
# What start refuses


@pytest.mark.parametrize(("kwargs", "words"), [
    (dict(start="everywhere"), "unknown start 'everywhere'"),
    (dict(start="global", noise="gaussian"), "start='global' fits Poisson counts"),
    (dict(start="global", n_components=None), "start='global' fits Poisson counts"),
    (dict(start="global", fixed_rates=[1.0]), "start='global' fits Poisson counts"),
    (dict(start="global", nonnegative=True), "start='global' fits Poisson counts"),
    (dict(start="auto", shared_rates=True), "start is for per-decay fits"),
    (dict(start=[1.0, 2.0], start_rates=[1.0, 2.0]), "not both"),
    (dict(start=[1.0]), "start must give one rate per free component"),
    (dict(start=[1.0, -2.0]), r"start must be finite and > 0; start\[1\]"),
])
def test_start_refusals_name_fit_many_and_start(kwargs, words):
    t, Y = two_lifetime_counts((2,), 1000, seed=14)
    options = dict(n_components=2, noise="poisson") | kwargs
    with pytest.raises(ValueError, match="^fit_many: .*" + words):
        quorvane.fit_many(t, Y, **options)
