"""Profile intervals as the engine computes them: warm-started points against fits from scratch.

The intervals' values are checked against independent SciPy profiles in
test_fit_constraints.py. Here the question is whether the warm start, which
makes a profile cheap, changes what it computes: every point the intervals
rest on must be as low as ``fit(..., fixed_rates=[θ])`` from scratch finds,
and every finite end must sit on the cutoff of that from-scratch profile.
"""

import warnings

import numpy as np
import pytest

import quorvane
from quorvane import _intervals


def _quiet_fit(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return quorvane.fit(*args, **kwargs)


def _data(case):
    rng = np.random.default_rng(11)
    t = np.linspace(0.0, 8.0, 90)
    y = 1.5 * np.exp(-0.5 * t) + 1.0 * np.exp(-2.5 * t) + 0.2
    if case == "counts":
        t = np.arange(96) * 0.08
        return t, rng.poisson(1500 * np.exp(-0.6 * t) + 900 * np.exp(-3.0 * t) + 20).astype(float)
    if case in ("three", "fixed rate"):
        return t, np.exp(-0.3 * t) + np.exp(-1.5 * t) + np.exp(-7 * t) + 0.005 * rng.standard_normal(t.size)
    if case == "sigma per sample":
        s = 0.02 * (1 + t / 8)
        return t, y + s * rng.standard_normal(t.size)
    return t, y + 0.03 * rng.standard_normal(t.size)


# (id, fit's keyword arguments) over the noise models and constraints the rates are held under.
CASES = [
    ("sigma unknown", dict(n_components=2, offset=True)),
    ("sigma per sample", dict(n_components=2, offset=True)),
    ("counts", dict(n_components=2, offset=True, noise="poisson")),
    ("nonnegative", dict(n_components=2, offset=True, nonnegative=True)),
    ("boxes", dict(n_components=2, offset=True, rate_bounds=[(0.1, 1.2), (1.2, 10.0)])),
    ("fixed rate", dict(n_components=3, fixed_rates=[7.0])),
    ("three", dict(n_components=3)),
]


def _scratch(t, y, kwargs, res, k, theta):
    """The objective of fit(..., fixed_rates=[θ]) from scratch, with component k's box dropped."""
    kw = dict(kwargs)
    free = [j for j in range(res.n_components) if float(res.rates[j]) not in res.fixed_rates]
    if "rate_bounds" in kw:
        pairs = [p for j, p in enumerate(kw["rate_bounds"]) if j != free.index(k)]
        kw["rate_bounds"] = pairs or None
    kw["fixed_rates"] = [*res.fixed_rates, theta]
    r = _quiet_fit(t, y, **kw)
    return r.deviance if r.noise == "poisson" else r.chi2


@pytest.mark.parametrize("case, kwargs", CASES, ids=[c[0] for c in CASES])
def test_warm_points_are_never_worse_than_fits_from_scratch_and_ends_sit_on_their_cutoff(case, kwargs):
    t, y = _data(case)
    if case == "sigma per sample":
        kwargs = dict(kwargs, sigma=0.02 * (1 + t / 8))
    res = _quiet_fit(t, y, **kwargs)
    assert res.status == "converged", res.message
    ci = res.conf_int(0.95)
    best, cut = _intervals.objective_of(res), _intervals.cutoff(res, 0.95)
    gap = cut - best
    options = res._profile_options()
    for i, name in enumerate(res.parameter_names):
        if not name.startswith("rate_"):
            continue
        k = int(name.split("_")[1])
        lam = float(res.rates[k])
        lo, hi = ci[i]
        assert 0.0 < lo < lam < hi < np.inf, name
        # The points between the estimate and each end (and a little past it),
        # walked outward as the interval search walks them.
        at = np.concatenate([lam + (lo - lam) * np.array([0.3, 0.6, 0.9, 1.0, 1.1]),
                             lam + (hi - lam) * np.array([0.3, 0.6, 0.9, 1.0, 1.1])])
        warm = _intervals.profile_values(res, name, at, options)
        fresh = np.array([_scratch(t, y, kwargs, res, k, v) for v in at])
        assert np.all(warm <= fresh + 1e-6 * gap), (name, (warm - fresh) / gap)
        for end in (lo, hi):
            assert _scratch(t, y, kwargs, res, k, end) == pytest.approx(cut, abs=1e-5 * gap), (name, end)


def test_profile_values_are_the_optimum_at_the_estimate_and_rise_outward():
    t, y = _data("sigma unknown")
    res = quorvane.fit(t, y, 2, offset=True)
    options = res._profile_options()
    best = _intervals.objective_of(res)
    for name, est in zip(res.parameter_names, res._estimates()):
        values = _intervals.profile_values(res, name, est * np.array([0.9, 0.95, 1.0, 1.05, 1.1]), options)
        assert values[2] == pytest.approx(best, rel=1e-12), name
        assert values[0] > values[1] > values[2] < values[3] < values[4], name


def test_no_decay_offset_interval_is_the_t_interval_of_the_mean():
    # Without a component the model is the offset alone: its profile interval
    # is the mean ± t(n−1)·s/√n exactly.
    from scipy import stats

    rng = np.random.default_rng(2)
    t = np.linspace(0.0, 5.0, 40)
    y = 1.0 + 0.05 * rng.standard_normal(t.size)
    res = _quiet_fit(t, y, offset=True)
    assert res.n_components == 0 and res.parameter_names == ("offset",)
    half = stats.t.ppf(0.975, t.size - 1) * np.std(y, ddof=1) / np.sqrt(t.size)
    np.testing.assert_allclose(res.conf_int(0.95)[0], [y.mean() - half, y.mean() + half], rtol=0, atol=1e-6 * half)


def _exact_amplitude_profile(t, y, k, a, bounds):
    """min of the rss with amplitude k (at t = 0) held at a: a grid over both log-rates
    inside the fit's bounds, component k keeping its rank, the other amplitude in
    closed form, the best cells polished by Nelder–Mead."""
    from scipy import optimize

    lo, hi = np.log(bounds)

    def rss(u):
        lam = np.exp(np.clip(u, lo, hi))
        if lam[0] > lam[1]:
            return np.inf
        target = y - a * np.exp(-lam[k] * t)
        col = np.exp(-lam[1 - k] * t)
        r = target - (col @ target) / (col @ col) * col
        return float(r @ r)

    g = np.linspace(lo, hi, 160)
    u = np.stack(np.meshgrid(g, g, indexing="ij"), axis=-1).reshape(-1, 2)
    lam = np.exp(u)
    target = y - a * np.exp(-lam[:, [k]] * t)
    col = np.exp(-lam[:, [1 - k]] * t)
    r = target - (np.sum(col * target, axis=1) / np.sum(col * col, axis=1))[:, None] * col
    vals = np.where(lam[:, 0] <= lam[:, 1], np.sum(r * r, axis=1), np.inf)
    best = float(vals.min())
    for j in np.argsort(vals)[:4]:
        sol = optimize.minimize(rss, u[j], method="Nelder-Mead",
                                options={"xatol": 1e-11, "fatol": 1e-17, "maxiter": 8000})
        best = min(best, sol.fun)
    return best


@pytest.mark.parametrize("seed", [77, 107])
def test_amplitude_ends_of_a_short_decay_sit_on_the_exact_profile(seed):
    # Eleven samples of two exponentials: along the fast amplitude's profile the
    # branch of optima a warm path follows ends, and the lowest optimum lies
    # elsewhere (a rate near its bound, or far from the path). Both ends must be
    # crossings of the exact profile: on the cutoff, and inside just before it.
    t = np.array([0.25, 0.5, 0.75, 1.0, 1.25, 2.0, 3.0, 4.0, 5.0, 6.0, 8.0])
    rng = np.random.default_rng(seed)
    y = 2.0 * np.exp(-1.5 * t) + 0.5 * np.exp(-0.2 * t) + 0.06 * rng.standard_normal(t.size)
    res = quorvane.fit(t, y, 2)
    ci = res.conf_int(0.95)
    cut = _intervals.cutoff(res, 0.95)
    gap = cut - res.rss
    for k in range(2):
        est, ends = res.amplitudes[k], ci[res.parameter_names.index(f"amplitude_{k}")]
        for end in ends:
            assert _exact_amplitude_profile(t, y, k, end, res.rate_bounds) == pytest.approx(cut, abs=1e-4 * gap)
            assert _exact_amplitude_profile(t, y, k, est + 0.97 * (end - est), res.rate_bounds) < cut
