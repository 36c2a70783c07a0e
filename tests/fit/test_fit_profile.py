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
