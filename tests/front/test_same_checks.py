"""fit, fit_many and the global fit (fit_many with shared_rates) accept and refuse the same input with the same words.

Each rule is checked once, in quorvane._options, against the engine's own
limits; here every public function must give the same message for the same bad
input, only its own name in front.
"""

from __future__ import annotations

import re

import numpy as np
import pytest

import quorvane
from quorvane import _engine

T = np.linspace(0.0, 5.0, 40)
Y = np.stack([np.exp(-T) + 0.5 * np.exp(-4 * T), 2 * np.exp(-T) + 0.2 * np.exp(-4 * T)])

# (id, options, data length or None for all of T, the words expected after "<function>: ")
BAD = [
    ("too many components", dict(n_components=20), None, "at most 16 components are supported, got 20"),
    ("max_components beyond the limit", dict(n_components=2, max_components=17), None,
     "at most 16 components are supported, got 17"),
    ("too few samples", dict(n_components=2), 4, "4 samples are fewer than parameters + 1 (5) for 2 component(s)"),
    ("too few with offset", dict(n_components=1, offset=True), 3,
     "3 samples are fewer than parameters + 1 (4) for 1 component(s)"),
    ("bounds", dict(n_components=2, rate_bounds=(2.0, 1.0)), None, "rate_bounds must satisfy 0 < low < high"),
    ("sigma with counts", dict(n_components=2, sigma=1.0, noise="poisson"), None,
     "sigma must be None with noise='poisson' (counts carry their own variance)"),
    ("sigma length", dict(n_components=2, sigma=np.ones(3)), None, "t and sigma must have the same length"),
    ("constant t", dict(n_components=2), "constant", "t must span an interval"),
    ("noise", dict(n_components=2, noise="laplace"), None, "unknown noise 'laplace'"),
    ("criterion", dict(n_components=2, criterion="aic"), None, "unknown criterion 'aic'"),
]


def _options(k: int, *, oscillations: bool, offset: bool) -> _engine.FitOptions:
    o = _engine.FitOptions()
    o.n_components, o.oscillations, o.offset = k, oscillations, offset
    return o


def _call(func: str, options: dict, length):
    t, Ys = T, Y
    if length == "constant":
        t = np.ones(T.size)
    elif length is not None:
        t, Ys = T[:length], Y[:, :length]
    if func == "fit":
        return quorvane.fit(t, Ys[0], **options)
    return quorvane.fit_many(t, Ys, shared_rates=func == "global", **options)


@pytest.mark.parametrize("options, length, words", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_the_same_input_is_refused_with_the_same_words(options, length, words):
    messages = {}
    for func in ("fit", "fit_many", "global"):
        with pytest.raises(ValueError) as info:
            _call(func, options, length)
        messages[func] = str(info.value)
    # The global fit is fit_many: its messages name fit_many, never an internal function.
    expected = {"fit": "fit: ", "fit_many": "fit_many: ", "global": "fit_many: "}
    for func, text in messages.items():
        assert text.startswith(expected[func]) and words in text, (func, text)
        assert text.removeprefix(expected[func]) == messages["fit"].removeprefix("fit: "), func


def test_oscillations_need_four_parameters_per_component_in_both_layers():
    # A damped cosine has rate, amplitude, frequency and phase: two components
    # need 9 samples. The engine alone refuses 8 exactly as the Python check does.
    t = np.linspace(0.0, 4.0, 8)
    y = np.exp(-t) * np.cos(3 * t) + np.exp(-0.3 * t)
    for call in (lambda: quorvane.fit(t, y, 2, oscillations=True),
                 lambda: quorvane.fit_many(t, y[None, :], 2, oscillations=True)):
        with pytest.raises(ValueError, match=re.escape("8 samples are fewer than parameters + 1 (9)")):
            call()
    raw = _engine.fit(t, y, None, _options(2, oscillations=True, offset=False))
    assert raw.status == _engine.FitStatus.invalid_input


@pytest.mark.parametrize("oscillations", [False, True])
@pytest.mark.parametrize("offset", [False, True])
@pytest.mark.parametrize("k", [1, 2, 3])
def test_the_engine_fits_exactly_what_the_checks_let_through(k, offset, oscillations):
    need = _engine.min_samples(k, oscillations, offset)
    assert need == k * (4 if oscillations else 2) + offset + 1
    for n, refused in ((need - 1, True), (need, False)):
        t = np.linspace(0.0, 6.0, n)
        y = np.exp(-0.7 * t) + 0.5 * np.exp(-2.0 * t) + 0.1
        raw = _engine.fit(t, y, None, _options(k, oscillations=oscillations, offset=offset))
        assert (raw.status == _engine.FitStatus.invalid_input) == refused, (n, raw.message)


@pytest.mark.parametrize("workers, error", [(0, "workers must be >= 1"), (2**40, "workers must be <= 1024"),
                                            (1025, "workers must be <= 1024")])
def test_workers_out_of_range_is_a_one_line_value_error(workers, error):
    with pytest.raises(ValueError) as info:
        quorvane.fit_many(T, Y, 2, workers=workers)
    assert str(info.value).startswith(f"fit_many: {error}") and "\n" not in str(info.value)


def test_the_component_limit_is_a_value_error_not_a_status_per_decay():
    # Before, fit_many(n_components=20) marked every decay "invalid data".
    with pytest.raises(ValueError, match="^fit_many: at most 16 components"):
        quorvane.fit_many(T, Y, n_components=20)


@pytest.mark.parametrize("call", [
    lambda o: _engine.fit(T, Y[0, :-1], None, o),
    lambda o: _engine.fit(T, Y[0], np.ones(5), o),
    lambda o: _engine.fit_many(T, Y[:, :-1], None, o, None, 1.0, 0.0, 0.0, _engine.BatchStart.per_decay, 1, None),
    lambda o: _engine.fit_global(T, Y[0], None, o, None, None, 1.0, 0.0, 0.0, 1, None),
    lambda o: _engine.estimate_shift(T, Y[0], None, o, np.ones(3), T[1], 0.0),
], ids=["fit y", "fit sigma", "fit_many rows", "fit_global 1-D", "estimate_shift irf"])
def test_the_engine_refuses_arrays_of_the_wrong_size_before_reading_them(call):
    # The Python layer never makes these calls; the engine must still not read
    # past an array when one is made.
    with pytest.raises(ValueError, match="expected|2-D"):
        call(_options(2, oscillations=False, offset=False))
