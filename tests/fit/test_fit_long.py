"""Long decays: memory in proportion to the data, and the same bits on any number of threads.

A fit on more than 65 536 samples is worked in blocks of samples, with the
blocks' sums shared by worker threads (core/fit/detail/blocked.hpp). These
tests hold it to what that promises: the resident set of a fit on two million
samples stays within a small multiple of its input, and the result does not
depend on how many threads computed it. (Agreement of the blocked sums with
the whole ones is checked in the C++ tests; the time is a benchmark row.)

Below that size the fit works on whole columns, whose bits are fixed: there
the start scan's grid columns are evaluated as the scan needs them (a batch
keeps them with its shared basis instead), and the tests hold a middle-sized
fit to a bound on its memory and to the bits of the same decay in a batch.
"""

import os
import textwrap
import warnings

import numpy as np
import pytest

import quorvane
from quorvane import _engine

UNDER_SANITIZER = bool(os.environ.get("QUORVANE_EXPECT_MODULE_DIR"))


# Budgets in multiples of the input (t and y), the input itself included.
# A long decay, worked in blocks, holds about three: five is the promise.
# A middle-sized one on the whole path holds its model's columns, their
# factored copy, their derivatives and the Jacobian (about 150 bytes a sample
# with three components tried against 16 of input, ~12x in all); before the
# grid columns were evaluated on demand it held ~45x, which this bound catches.
MEMORY_CASES = [(2_000_000, None, "uniform", 5), (2_000_000, 2, "uneven", 5),
                (60_000, None, "uniform", 16), (60_000, None, "uneven", 16)]


@pytest.mark.skipif(UNDER_SANITIZER, reason="ASan's quarantine and shadow memory grow the resident set")
@pytest.mark.parametrize("n, n_components, sampling, budget", MEMORY_CASES)
def test_peak_memory_of_a_fit_is_a_bounded_multiple_of_its_input(run_isolated, n, n_components, sampling, budget):
    # The peak resident set is reset just before the fit (clear_refs), so the
    # growth counts what the fit holds at its worst beside t and y: before the
    # blocks a long decay's was ~45 times the input.
    script = textwrap.dedent(f"""
        import warnings
        import numpy as np, quorvane
        warnings.simplefilter("ignore")
        n = {n}
        rng = np.random.default_rng(0)
        if {sampling!r} == "uniform":
            t = np.linspace(0.0, 10.0, n)
        else:
            t = np.sort(rng.uniform(0.0, 10.0, n))
        y = 0.6 * np.exp(-0.7 * t)
        y += 0.4 * np.exp(-5.0 * t)
        y += rng.normal(0.0, 0.01, n)
        quorvane.fit(t[:500], y[:500])  # everything imported and warmed up

        def status(key):
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))

        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # VmHWM := VmRSS
        before = status("VmRSS:")
        res = quorvane.fit(t, y, {n_components!r})
        print(status("VmHWM:") - before, t.nbytes + y.nbytes, res.n_components)
    """)
    out = run_isolated(script, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    grown, given, k = (int(v) for v in out.stdout.split())
    assert k == 2
    assert given + grown <= budget * given, (grown / given)


@pytest.mark.parametrize("case", ["automatic K, uniform", "sigma and offset, uneven", "poisson counts, uniform",
                                  "oscillation, uneven"])
def test_a_middle_sized_fit_gives_the_bits_of_the_same_decay_in_a_batch(case):
    # A batch scans the grid columns its shared basis keeps; a fit alone
    # evaluates each column when the scan reaches it, on one thread or
    # several. All are the same calls, so every number must agree to the bit.
    rng = np.random.default_rng(11)
    n = 20_000
    uniform = case.endswith(", uniform")
    t = np.linspace(0.0, 10.0, n) if uniform else np.sort(rng.uniform(0.0, 10.0, n))
    clean = 0.6 * np.exp(-0.7 * t) + 0.4 * np.exp(-5.0 * t)
    kwargs = {}
    if case.startswith("automatic"):
        y = clean + rng.normal(0.0, 0.01, n)
    elif case.startswith("sigma"):
        y = clean + 0.2 + rng.normal(0.0, 0.01, n)
        kwargs = {"n_components": 2, "offset": True, "sigma": 0.01}
    elif case.startswith("poisson"):
        y = rng.poisson(200.0 * clean + 1.0).astype(float)
        kwargs = {"n_components": 2, "offset": True, "noise": "poisson"}
    else:
        y = np.exp(-0.3 * t) * np.cos(2.0 * t) + 0.5 * np.exp(-1.5 * t) + rng.normal(0.0, 0.01, n)
        kwargs = {"n_components": 2, "oscillations": True}
    Y = np.stack([y, y[::-1].copy()])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        batch = quorvane.fit_many(t, Y, workers=1, **kwargs)
        alone = [quorvane.fit(t, Y[d], workers=1 + d * 2, **kwargs) for d in range(2)]
    assert alone[0].n_components == 2
    for d in range(2):
        k = alone[d].n_components
        assert batch.n_components[d] == k
        for name in ("rates", "rates_err", "amplitudes", "amplitudes_err", "frequencies"):
            assert np.asarray(getattr(batch, name)[d][:k]).tobytes() == np.asarray(getattr(alone[d], name)).tobytes(), \
                (d, name)
        for name in ("offset", "chi2"):
            assert np.float64(getattr(batch, name)[d]).tobytes() == np.float64(getattr(alone[d], name)).tobytes(), \
                (d, name)


def engine_fit(t, y, sigma, workers, **options):
    o = _engine.FitOptions()
    for name, value in options.items():
        setattr(o, name, value)
    o.workers = workers
    return _engine.fit(t, y, sigma, o)


def fields(r):
    return {name: np.asarray(getattr(r, name)).tobytes() for name in (
        "rates", "rates_err", "amplitudes", "amplitudes_err", "frequencies", "phases", "covariance", "residuals",
        "fitted")} | {name: repr(getattr(r, name)) for name in (
            "offset", "offset_err", "rss", "chi2", "deviance", "iterations", "evaluations", "n_components",
            "message")} | {"scores": repr([(s.n_components, s.score, s.objective) for s in r.scores])}


N = 150_000
T = np.linspace(0.0, 10.0, N)
CLEAN = 0.6 * np.exp(-0.7 * T) + 0.4 * np.exp(-5.0 * T)


@pytest.mark.parametrize("case", ["unknown sigma, automatic K", "sigma per sample, offset", "poisson counts",
                                  "non-negative", "fixed rate and boxes", "oscillation"])
def test_a_long_fit_gives_the_same_bits_on_one_two_and_three_threads(case):
    rng = np.random.default_rng(3)
    t, sigma, options = T, None, {"max_components": 3}
    if case == "unknown sigma, automatic K":
        y = CLEAN + rng.normal(0.0, 0.01, N)
    elif case == "sigma per sample, offset":
        sigma = 0.005 + 0.01 * rng.uniform(size=N)
        y = CLEAN + 0.2 + sigma * rng.standard_normal(N)
        options = {"n_components": 2, "offset": True}
    elif case == "poisson counts":
        y = rng.poisson(200.0 * CLEAN + 1.0).astype(float)
        options = {"n_components": 2, "offset": True, "noise": _engine.NoiseModel.poisson}
    elif case == "non-negative":
        y = CLEAN + rng.normal(0.0, 0.01, N)
        options = {"n_components": 3, "nonnegative": True}
    elif case == "fixed rate and boxes":
        y = CLEAN + 0.1 * np.exp(-40.0 * T) + rng.normal(0.0, 0.01, N)
        options = {"n_components": 3, "fixed_rates": [0.7], "component_rate_low": [1.0, 20.0],
                   "component_rate_high": [10.0, 100.0]}
    else:
        t = T[:80_000]
        y = np.exp(-0.3 * t) * np.cos(2.0 * t) + 0.5 * np.exp(-1.5 * t) + rng.normal(0.0, 0.01, t.size)
        options = {"n_components": 2, "oscillations": True}
    runs = [fields(engine_fit(t, y, sigma, w, **options)) for w in (1, 2, 3)]
    assert runs[1] == runs[0]
    assert runs[2] == runs[0]


def test_a_long_fit_finds_the_truth_within_its_errors_in_the_callers_order():
    # Unevenly sampled and shuffled: the fit runs on the sorted frame, and the
    # arrays it returns are in the caller's order.
    rng = np.random.default_rng(8)
    t = rng.uniform(0.0, 10.0, 400_000)
    clean = 0.6 * np.exp(-0.7 * t) + 0.4 * np.exp(-5.0 * t)
    y = clean + rng.normal(0.0, 0.01, t.size)
    res = quorvane.fit(t, y, 2)
    assert res.status == "converged"
    assert np.all(np.abs(res.rates - [0.7, 5.0]) < 5 * res.rates_err)
    assert np.all(np.abs(res.amplitudes - [0.6, 0.4]) < 5 * res.amplitudes_err)
    # The fitted curve's own error is about σ·√(p/n) ≈ 3e-5 per sample: far below this bound.
    np.testing.assert_allclose(res.fitted, clean, atol=1e-3)
    np.testing.assert_array_equal(res.residuals, y - res.fitted)
    # σ² = 1e-4: the reduced χ² of the residuals, within its spread √(2/n).
    assert res.rss / res.dof == pytest.approx(1e-4, rel=5 * np.sqrt(2 / t.size))


def test_the_public_workers_argument_changes_no_bit_and_is_checked_like_fit_many():
    rng = np.random.default_rng(4)
    y = CLEAN + rng.normal(0.0, 0.01, N)
    one, two = (quorvane.fit(T, y, 2, workers=w) for w in (1, 2))
    for name in ("rates", "rates_err", "amplitudes", "covariance", "residuals", "fitted"):
        assert getattr(one, name).tobytes() == getattr(two, name).tobytes(), name
    assert (one.rss, one.n_iterations) == (two.rss, two.n_iterations)
    for bad, words in ((0, "workers must be >= 1"), (2**40, "workers must be <= 1024")):
        with pytest.raises(ValueError, match=f"^fit: {words}"):
            quorvane.fit(T[:50], y[:50], workers=bad)
        with pytest.raises(ValueError, match=f"^fit_many: {words}"):
            quorvane.fit_many(T[:50], y[None, :50], workers=bad)
