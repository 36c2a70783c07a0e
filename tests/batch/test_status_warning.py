"""A batch call whose decays are not all "ok" says so once: one QuorvaneWarning per public call, counting the
decays of each status, attributed to the caller's line, on every route (per decay, shared start, shared rates,
instrument response, Dask blocks); a batch of good decays stays silent."""

from __future__ import annotations

import re
import warnings

import numpy as np
import pytest
from support.batch import two_lifetime_counts

import quorvane
from quorvane.batch import STATUS_NAMES, BatchResult
from quorvane.batch_result import status_note


def _response(t: np.ndarray) -> np.ndarray:
    return np.exp(-0.5 * ((t - 0.8) / 0.15) ** 2)


def _planted(convolve: bool = False) -> tuple[np.ndarray, np.ndarray]:
    """Six counts decays: one good, then a NaN sample, an empty decay, a negative count, 5 photons, a flat one."""
    t, Y = two_lifetime_counts((6,), 3000, seed=5)
    if convolve:
        h = _response(t)
        Y = np.round(np.stack([np.convolve(y, h)[: t.size] for y in Y]) / 5.0)
    Y[1, 7] = np.nan
    Y[2] = 0.0
    Y[3, 4] = -1.0
    Y[4] = 0.0
    Y[4, 0] = 5.0
    Y[5] = np.random.default_rng(1).poisson(20.0, size=t.size)
    return t, Y


def _dask(t, Y, **options):
    da = pytest.importorskip("dask.array")
    import quorvane.dask

    # Three blocks, the bad decays spread over all of them: still one warning.
    return quorvane.dask.fit_many(t, da.from_array(Y, chunks=(2,) + (-1,) * (Y.ndim - 1)), scheduler="sync", **options)


def _fit_many(t, Y, **options):
    return quorvane.fit_many(t, Y, **options)


# route: (data, call, options, the counts the warning gives, words only this route's advice has)
ROUTES = {
    "per decay, counts": (_planted, _fit_many, dict(n_components=2, noise="poisson"),
                          "5 of 6 decays are not ok (1 degenerate, 2 invalid data, 2 too few counts)", None),
    "per decay, least squares": (_planted, _fit_many, dict(n_components=2, sigma=3.0),
                                 "4 of 6 decays are not ok (1 degenerate, 1 invalid data, 2 no decay)", None),
    "shared start": (_planted, _fit_many, dict(n_components=2, noise="poisson", start="global"),
                     "5 of 6 decays are not ok (1 degenerate, 2 invalid data, 2 too few counts)",
                     "start='auto' refits them"),
    "shared rates": (_planted, _fit_many, dict(n_components=2, noise="poisson", shared_rates=True),
                     "4 of 6 decays are not ok (2 invalid data, 2 too few counts)", None),
    "instrument response": (lambda: _planted(convolve=True), _fit_many,
                            dict(n_components=2, noise="poisson", irf=None, irf_shift="fit"),
                            "5 of 6 decays are not ok (1 degenerate, 2 invalid data, 2 too few counts)", None),
    "dask blocks": (_planted, _dask, dict(n_components=2, noise="poisson"),
                    "5 of 6 decays are not ok (1 degenerate, 2 invalid data, 2 too few counts)", None),
}


def _caught(call):
    """The QuorvaneWarnings ``call`` issues, every one of them (none hidden by the once-per-place rule)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, [w for w in caught if issubclass(w.category, quorvane.QuorvaneWarning)]


@pytest.mark.parametrize("route", ROUTES.values(), ids=ROUTES.keys())
def test_planted_faults_give_one_warning_with_their_counts_at_the_callers_line(route):
    data, call, options, counts, route_words = route
    t, Y = data()
    if "irf" in options:
        options = dict(options, irf=_response(t))
    b, caught = _caught(lambda: call(t, Y, **options))
    assert len(caught) == 1, [str(w.message) for w in caught]
    w = caught[0]
    text = str(w.message)
    func = "dask.fit_many" if call is _dask else "fit_many"
    assert text.startswith(f"{func}: {counts}; "), text
    # The counts are the result's own, and every status named gets its meaning, the others none.
    listed = dict(reversed(part.split(" ", 1)) for part in counts[counts.index("(") + 1:-1].split(", "))
    assert {k: str(v) for k, v in b.status_counts().items() if k != "ok"} == listed
    for name in STATUS_NAMES.values():
        assert (f"; {name}: " in text) == (name in listed), name
    assert ".status" in text
    assert ("start='auto'" in text) == (route_words is not None)
    # Attributed to the line that called the public function, not to the package.
    assert w.filename == __file__


def test_counts_are_per_call_not_per_block_and_neighbours_are_unchanged():
    # Bad decays in every block of a Dask call: the one warning counts them all, and the good decays'
    # results are the bits of the same decays fitted without the bad ones beside them.
    t, Y = _planted()
    clean, none = _caught(lambda: _dask(t, Y[[0]], n_components=2, noise="poisson"))
    assert none == []
    big = np.concatenate([Y] * 3)
    b, caught = _caught(lambda: _dask(t, big, n_components=2, noise="poisson"))
    assert len(caught) == 1
    assert str(caught[0].message).startswith("dask.fit_many: 15 of 18 decays are not ok (3 degenerate, "
                                             "6 invalid data, 6 too few counts);")
    for i in (0, 6, 12):
        assert b.rates[i].tobytes() == clean.rates[0].tobytes()


GOOD = {
    "per decay": dict(n_components=2, noise="poisson"),
    "K chosen": dict(noise="poisson", max_components=2),
    "shared start": dict(n_components=2, noise="poisson", start="auto"),
    "shared rates": dict(n_components=2, noise="poisson", shared_rates=True),
}


@pytest.mark.parametrize("options", GOOD.values(), ids=GOOD.keys())
def test_good_decays_give_no_warning(options):
    t, Y = two_lifetime_counts((2, 3), 3000, seed=5)
    b, caught = _caught(lambda: quorvane.fit_many(t, Y, **options))
    assert b.status_counts() == {"ok": 6} and caught == []
    if not options.get("shared_rates") and options.get("start") is None:
        b, caught = _caught(lambda: _dask(t, Y, **options))
        assert b.status_counts() == {"ok": 6} and caught == []


def test_the_warning_can_be_made_an_error_and_the_result_is_the_same_without_it():
    t, Y = _planted()
    with pytest.raises(quorvane.QuorvaneWarning, match=r"^fit_many: 5 of 6 decays"):
        with warnings.catch_warnings():
            warnings.simplefilter("error", quorvane.QuorvaneWarning)
            quorvane.fit_many(t, Y, 2, noise="poisson")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quorvane.QuorvaneWarning)
        quiet = quorvane.fit_many(t, Y, 2, noise="poisson")
    with pytest.warns(quorvane.QuorvaneWarning, match=r"^fit_many: 5 of 6 decays"):
        loud = quorvane.fit_many(t, Y, 2, noise="poisson")
    assert quiet.status.tobytes() == loud.status.tobytes() and quiet.rates.tobytes() == loud.rates.tobytes()


def test_shared_rates_with_undetermined_errors_say_so_though_every_decay_is_ok():
    # A joint fit whose information matrix is singular keeps "ok" decays and NaN errors on its rates: the
    # NaN is said, in the same one warning as any status counts.
    t, Y = two_lifetime_counts((3,), 3000, seed=5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        g = quorvane.fit_many(t, Y, 2, noise="poisson", shared_rates=True)
    arrays = {name: getattr(g, name) for name in ("status", "n_components", "dof", "iterations", "rates",
                                                  "rates_err", "amplitudes", "amplitudes_err", "frequencies",
                                                  "phases", "offset", "offset_err", "chi2")}
    nan_errors = r"the shared rates' errors are NaN: the joint fit's information matrix is singular"
    cases = [
        ((0, 0, 0), [0.01, 0.1], None),
        ((0, 0, 0), [np.nan, 0.1], rf"^{nan_errors}"),
        ((0, 4, 0), [0.01, 0.1], r"^1 of 3 decays are not ok \(1 invalid data\); invalid data: [^;]*; see .status"
                                 r" \(status_counts\(\), status_names\(\)\)$"),
        ((0, 4, 0), [np.nan, 0.1], rf"^1 of 3 decays are not ok \(1 invalid data\); .*; also {nan_errors}"),
        ((5, 5, 5), [np.nan, np.nan], r"^3 of 3 decays are not ok \(3 too few counts\); [^;]*; [^;]*$"),
        # A finite error larger than its rate: what fit calls degenerate for one decay.
        ((0, 0, 0), [2.0 * g.global_rates[0], 0.1], r"^the shared rate \S+ ± \S+ is not determined by the decays"),
        ((0, 0, 0), [0.99 * g.global_rates[0], 0.1], None),
    ]
    for status, errors, expected in cases:
        b = BatchResult(g.shape, dict(arrays, status=np.array(status)), shared_rates=True,
                        global_rates=g.global_rates, global_rates_err=np.array(errors))
        note = status_note(b)
        assert note is None if expected is None else re.search(expected, note), (status, errors, note)


@pytest.mark.parametrize("module", ["quorvane.batch", "quorvane.dask"])
def test_docstring_examples_show_what_the_calls_print_and_warn(module):
    # fit_many's example plants a NaN sample and shows the warning it gets; under "error" any other warning fails.
    import doctest
    import importlib

    if module == "quorvane.dask":
        pytest.importorskip("dask.array")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = doctest.testmod(importlib.import_module(module),
                                 optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0


# ---------------------------------------------------------------------------
# A rate the bound placed: counted per decay as fit counts it, and warned of once.

BOUND_ROUTES = {
    "per decay": (lambda t, Y, **o: quorvane.fit_many(t, Y, **o), {}),
    "shared start": (lambda t, Y, **o: quorvane.fit_many(t, Y, **o), dict(start="auto")),
    "dask blocks": (_dask, {}),
}


@pytest.mark.parametrize("route", BOUND_ROUTES.values(), ids=BOUND_ROUTES.keys())
def test_a_rate_on_its_bound_is_counted_as_fit_counts_it_and_warned_once(route):
    call, extra = route
    t = np.linspace(0.0, 10.0, 64)
    rng = np.random.default_rng(3)
    # A level (no offset in the model: the slowest rate allowed), a clear decay, one whose rate 0.5 lies
    # below a user's box (1, 10), and counts of a clear decay.
    level = rng.poisson(400.0, t.size).astype(float)
    clear = rng.poisson(400.0 * np.exp(-0.5 * t) + 5.0).astype(float)
    Y = np.stack([level, clear, level, clear])
    for bounds, pinned in ((None, [1, 0, 1, 0]), ((1.0, 10.0), [1, 1, 1, 1])):
        options = dict(n_components=1, noise="poisson", rate_bounds=bounds, **extra)
        b, caught = _caught(lambda: call(t, Y, **options))
        assert b.rates_at_bound.tolist() == pinned
        # fit of each decay alone says the same of it, and warns of it.
        for i, y in enumerate(Y):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                single = quorvane.fit(t, y, 1, noise="poisson", rate_bounds=bounds)
            assert sum(" is at a bound of " in w for w in single.warnings) == pinned[i]
        assert len(caught) == 1
        assert re.search(rf"^(dask\.)?fit_many: .*\b{sum(pinned)} of 4 decays have a rate on an end of the rate "
                         r"range .*widen rate_bounds", str(caught[0].message))


def test_shared_rates_on_their_bound_are_counted_for_every_decay():
    t, Y = two_lifetime_counts((3,), 3000, seed=5)
    b, caught = _caught(lambda: quorvane.fit_many(t, Y, 1, noise="poisson", shared_rates=True, rate_bounds=(5.0, 50.0)))
    assert b.global_rates[0] == pytest.approx(5.0, rel=1e-9)
    assert b.rates_at_bound.tolist() == [1, 1, 1]
    assert len(caught) == 1 and "3 of 3 decays have a rate on an end of the rate range in the shared rates" in str(
        caught[0].message)
