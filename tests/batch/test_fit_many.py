"""quorvane.fit_many: per-decay fits equal single fits bit for bit, bad decays are isolated,
result arrays and single results, bad input, progress and interrupt."""

from __future__ import annotations

import textwrap
import warnings

import numpy as np
import pytest
from support.batch import two_lifetime_counts

import quorvane
from quorvane.batch import STATUS_NAMES


def same_bits(a, b) -> bool:
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


OPTION_CASES = {
    "poisson K=2": dict(n_components=2, noise="poisson"),
    "poisson K chosen, offset": dict(noise="poisson", offset=True, max_components=3),
    "gaussian sigma scalar": dict(n_components=2, sigma=3.0),
    "gaussian sigma unknown, K chosen": dict(max_components=2),
}


@pytest.mark.parametrize("options", OPTION_CASES.values(), ids=OPTION_CASES.keys())
def test_each_decay_equals_its_single_fit_for_any_worker_count(options):
    t, Y = two_lifetime_counts((2, 3), 5000, seed=1)
    one = quorvane.fit_many(t, Y, workers=1, **options)
    two = quorvane.fit_many(t, Y, workers=2, **options)
    assert one.shape == (2, 3) and one.rates.shape == (2, 3, one.width)
    for name in ("status", "rates", "rates_err", "amplitudes", "amplitudes_err", "offset", "chi2", "mean_lifetime"):
        assert same_bits(getattr(one, name), getattr(two, name)), name
    single_options = {k: v for k, v in options.items() if k != "n_components"}
    for idx in np.ndindex(2, 3):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            alone = quorvane.fit(t, Y[idx], options.get("n_components"), **single_options)
        k = alone.n_components
        assert one.n_components[idx] == k
        assert same_bits(one.rates[idx][:k], alone.rates)
        assert same_bits(one.rates_err[idx][:k], alone.rates_err)
        assert same_bits(one.amplitudes[idx][:k], alone.amplitudes)
        assert same_bits(one.offset[idx], alone.offset)
        assert same_bits(one.chi2[idx], alone.chi2)
        assert np.isnan(one.rates[idx][k:]).all()  # padding
        # b[i] is that same single fit
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            again = one[idx]
        assert same_bits(again.rates, alone.rates) and same_bits(again.covariance, alone.covariance)


def test_bad_decays_get_a_status_and_nans_and_leave_the_others_alone():
    t, Y = two_lifetime_counts((8,), 5000, seed=2)
    clean = quorvane.fit_many(t, Y, n_components=2, noise="poisson", workers=2)
    bad = Y.copy()
    bad[1, 10] = np.nan
    bad[3, 0] = -2.0
    bad[4] = 0.0
    bad[6, 5] = np.inf
    with pytest.warns(quorvane.QuorvaneWarning,
                      match=r"^fit_many: 4 of 8 decays are not ok \(3 invalid data, 1 too few counts\)"):
        b = quorvane.fit_many(t, bad, n_components=2, noise="poisson", workers=2)
    assert b.status_names().tolist() == ["ok", "invalid data", "ok", "invalid data", "too few counts", "ok",
                                        "invalid data", "ok"]
    assert b.status_counts() == {"ok": 4, "invalid data": 3, "too few counts": 1}
    for i in (1, 3, 4, 6):
        for name in ("rates", "rates_err", "amplitudes", "lifetimes", "mean_lifetime", "offset", "chi2",
                     "reduced_chi2"):
            assert np.isnan(getattr(b, name)[i]).all(), (i, name)
        assert b.n_components[i] == 0 and not b.converged[i]
        with pytest.raises(ValueError, match="was not fitted"):
            b.result(i)
    for i in (0, 2, 5, 7):
        assert same_bits(b.rates[i], clean.rates[i]) and same_bits(b.amplitudes_err[i], clean.amplitudes_err[i])


def test_result_arrays_lifetimes_and_mean_lifetime():
    t = np.linspace(0, 10, 120)
    amps = np.array([[3.0, 1.0], [1.0, 1.0]])
    rates = np.array([0.5, 2.0])
    Y = amps @ np.exp(-np.outer(rates, t))
    Y = np.concatenate([Y, 2.0 * np.exp(-1.0 * t)[None]])  # one single-exponential decay
    Y += 1e-6 * np.random.default_rng(0).standard_normal(Y.shape)
    b = quorvane.fit_many(t, Y, max_components=2)
    assert b.n_components.tolist() == [2, 2, 1]
    assert np.allclose(b.lifetimes[0], [2.0, 0.5]) and np.isnan(b.lifetimes[2, 1])
    expected = (amps * (1 / rates)).sum(axis=1) / amps.sum(axis=1)
    assert np.allclose(b.mean_lifetime[:2], expected, rtol=1e-5)
    assert b.mean_lifetime[2] == pytest.approx(1.0, rel=1e-5)
    assert b.converged.tolist() == [True, True, True]
    assert np.allclose(b.lifetimes_err, b.rates_err / b.rates**2, equal_nan=True)
    with pytest.raises(AttributeError):
        b.rates = None
    with pytest.raises(ValueError):
        b.rates[0, 0] = 1.0
    assert "3 decays" in repr(b) and "ok 3" in repr(b)
    # one decay (1-D Y): shape ()
    one = quorvane.fit_many(t, Y[0], n_components=2)
    assert one.shape == () and one.rates.shape == (2,) and len(one) == 1
    assert same_bits(one.rates, b.rates[0])


def test_image_indexing():
    t, Y = two_lifetime_counts((2, 3), 3000, seed=3)
    b = quorvane.fit_many(t, Y, n_components=2, noise="poisson")
    assert same_bits(b[1, 2].rates, b.rates[1, 2]) and same_bits(b.result(5).rates, b.rates[1, 2])
    for bad in [(2, 0), (0, 0, 0), 6, -7]:
        with pytest.raises(IndexError):
            b[bad]


T = np.linspace(0, 5, 32)
Y2 = np.exp(-np.outer([1.0, 2.0], T))

BAD_INPUT = [
    (dict(Y=np.ones((2, 31))), "last axis of Y"),
    (dict(Y=np.float64(1.0)), "Y must have a time axis (its last axis), got a scalar"),
    (dict(irf=np.ones(31)), "irf must have one value per time bin"),
    (dict(irf=np.zeros(32)), "irf has no positive value"),
    (dict(irf=np.ones(32), oscillations=True), "oscillations=True cannot be combined"),
    (dict(irf=-np.ones(32)), "irf values must be >= 0"),
    (dict(irf=np.ones(32), t=np.geomspace(0.1, 5, 32)), "uniform"),
    (dict(irf=np.ones(32), period=1.0), "period"),
    (dict(irf=np.ones(32), irf_shift="auto"), "irf_shift"),
    (dict(irf_shift=0.5), "need an instrument response"),
    (dict(workers=0), "workers must be >= 1"),
    (dict(n_components=0), "n_components must be >= 1"),
    (dict(noise="gauss"), "unknown noise"),
    (dict(sigma=np.ones(5)), "sigma must be a scalar or one value per time sample"),
    (dict(sigma=-1.0), "sigma must be > 0"),
    (dict(rate_bounds=(2.0, 1.0)), "rate_bounds"),
    (dict(shared_rates=True), "needs n_components"),
    (dict(start_rates=[1.0, 2.0, 3.0], n_components=2), "start_rates must give one rate per free component"),
    (dict(fixed_rates=[1.0], shared_rates=True, n_components=2), "per-decay constraints"),
    (dict(fixed_rates=[0.0], n_components=2), "fixed_rates must be finite and > 0"),
]


@pytest.mark.parametrize("change, message", BAD_INPUT, ids=[m for _, m in BAD_INPUT])
def test_bad_input_names_fit_many_and_the_problem(change, message):
    kwargs = dict(t=T, Y=Y2)
    kwargs.update(change)
    with pytest.raises(ValueError, match="^fit_many: ") as info:
        quorvane.fit_many(**kwargs)
    assert message in str(info.value)


def test_non_numeric_input_is_a_type_error():
    with pytest.raises(TypeError, match="^fit_many: "):
        quorvane.fit_many(T, np.array([["a"] * 32]))
    with pytest.raises(TypeError, match="^fit_many: "):
        quorvane.fit_many(T, Y2, workers=1.5)


def test_progress_bar_counts_every_decay(capsys):
    t, Y = two_lifetime_counts((40,), 2000, seed=4)
    quorvane.fit_many(t, Y, n_components=2, noise="poisson", progress=True, workers=2)
    err = capsys.readouterr().err
    assert "fit_many" in err and "40/40" in err


def test_statuses_have_names():
    assert STATUS_NAMES[0] == "ok" and set(STATUS_NAMES.values()) >= {
        "not converged", "invalid data", "too few counts", "failed", "cancelled"}


@pytest.mark.parametrize(("shared", "start", "rows"), [(False, None, 20000), (True, None, 20000),
                                                        (False, "global", 80000)],
                         ids=["per decay", "shared rates", "shared start"])
def test_ctrl_c_stops_a_long_batch_quickly_and_leaves_the_process_usable(run_isolated, shared, start, rows):
    script = textwrap.dedent(f"""
        import os, signal, threading, time
        import numpy as np, quorvane
        t = np.arange(256) * (12.5 / 256)
        rng = np.random.default_rng(0)
        Y = rng.poisson(40 * np.exp(-t / 2.5) + 60 * np.exp(-t / 0.4), size=({rows}, 256)).astype(float)
        sent = []
        def interrupt():
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(0.5, interrupt).start()
        try:
            quorvane.fit_many(t, Y, n_components=2, noise="poisson", workers=2, shared_rates={shared},
                              start={start!r})
            print("finished")
        except KeyboardInterrupt:
            print(f"interrupted after {{time.perf_counter() - sent[0]:.2f}} s")
        b = quorvane.fit_many(t, Y[:4], n_components=2, noise="poisson", workers=2)
        print("usable", b.status_counts())
    """)
    out = run_isolated(script, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert "interrupted after" in out.stdout, out.stdout
    seconds = float(out.stdout.split("interrupted after ")[1].split()[0])
    assert seconds < 1.5
    assert "usable {'ok': 4}" in out.stdout
