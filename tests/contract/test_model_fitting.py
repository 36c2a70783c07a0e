"""Model fitting from Python: reconstruct, the information criteria and the
deflation decomposition, checked against math.fma references, NumPy least
squares and analytic signals."""

import math

import _quorvane as q
import numpy as np
import pytest

NAN = float("nan")


def comp(amplitude, rate, frequency=0.0, phase=0.0):
    c = q.ExponentialComponent()
    c.amplitude = amplitude
    c.rate = rate
    c.frequency = frequency
    c.phase = phase
    return c


def ref_reconstruct(components, t):
    """The time-domain model summed in list order with the same fused operations."""
    out = []
    for ti in t:
        s = 0.0
        for c in components:
            p = c.amplitude * math.exp((-c.rate) * ti)
            if c.frequency != 0.0:  # NaN counts as oscillating
                s = math.fma(p, math.cos(math.fma(ti, c.frequency, c.phase)), s)
            else:
                s = p + s
        out.append(s)
    return out


def same_floats(a, b):
    return len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


# ---------------------------------------------------------------- reconstruct

RECONSTRUCT_CASES = {
    "pure_exponential": ([(2.0, 0.5, 0.0, 0.0)], [0.0, 1.0]),
    "phase_ignored_at_zero_frequency": ([(1.5, 0.3, 0.0, math.pi)], [0.0, 0.7, 2.0]),
    "angular_frequency": ([(1.0, 0.0, 2.0, 0.0)], [0.0, 0.25, 1.0, 3.0]),
    "mixed": (
        [(0.7, 1.3, 0.0, 0.0), (-2.25, 0.4, 3.1, -0.9), (1e-3, 0.05, 0.5, 2.0), (4.0, 2.5, 0.0, 1.0)],
        [0.0, 0.013, 0.5, 1.7, 3.33, 9.9],
    ),
    "negative_rate_and_times": ([(1.0, -0.5, 0.0, 0.0), (0.3, 0.8, -1.5, 0.2)], [-2.0, -0.1, 2.0]),
    "nan_frequency": ([(1.0, 0.1, 0.0, 0.0), (1.0, 0.2, NAN, 0.0)], [0.0, 1.0]),
}


@pytest.mark.parametrize("case", RECONSTRUCT_CASES.values(), ids=RECONSTRUCT_CASES.keys())
def test_reconstruct_bit_for_bit(case):
    fields, t = case
    components = [comp(*f) for f in fields]
    got = q.reconstruct(components, t)
    assert type(got) is list and all(type(v) is float for v in got)
    assert same_floats(got, ref_reconstruct(components, t))


def test_reconstruct_simple_values():
    assert q.reconstruct([comp(2.0, 0.5)], [0.0, 1.0]) == [2.0, 2.0 * math.exp(-0.5)]
    assert q.reconstruct([comp(1.0, 0.1)], []) == []
    assert q.reconstruct([], [0.0, 1.0, 2.0]) == [0.0, 0.0, 0.0]
    assert all(math.isnan(v) for v in q.reconstruct([comp(1.0, 0.2, NAN)], [0.0, 5.0]))


def test_reconstruct_flattens_t_and_keywords():
    components = [comp(1.0, 0.3), comp(-0.5, 1.1, 2.0, 0.1)]
    t2d = np.array([[0.0, 0.5], [1.0, 4.0]])
    assert q.reconstruct(components=components, t_eval=t2d) == ref_reconstruct(components, t2d.ravel().tolist())


ITERABLES = {
    "list": lambda cs: cs,
    "tuple": tuple,
    "generator": lambda cs: (c for c in cs),
    "set": set,
    "frozenset": frozenset,
    "dict_keys": lambda cs: dict.fromkeys(cs).keys(),
    "dict_values": lambda cs: {i: c for i, c in enumerate(cs)}.values(),
    "map": lambda cs: map(lambda c: c, cs),
}


@pytest.mark.parametrize("make", ITERABLES.values(), ids=ITERABLES.keys())
def test_reconstruct_accepts_iterables(make):
    components = [comp(1.0, 0.3), comp(-0.5, 1.1, 2.0, 0.1), comp(0.25, 0.0)]
    t = [0.0, 0.4, 2.5]
    order = list(make(components))  # the order the binding will see
    assert q.reconstruct(make(components), t) == ref_reconstruct(order, t)


@pytest.mark.parametrize(
    "bad",
    [
        {0: comp(1.0, 1.0)},
        zip([comp(1.0, 1.0)]),
        {"a": comp(1.0, 1.0)}.items(),
        [comp(1.0, 1.0), 3.0],
        "abc",
        q.ExponentialComponent,
    ],
    ids=["dict", "zip_of_tuples", "dict_items", "foreign_element", "str", "class"],
)
def test_reconstruct_rejects_non_component_sequences(bad):
    with pytest.raises(TypeError):
        q.reconstruct(bad, [0.0, 1.0])


# ---------------------------------------------------------------- aic / bic


@pytest.mark.parametrize(
    ("rss", "n", "k"), [(10.0, 10, 3), (2.5, 7, 3), (1e-8, 200, 5), (123.0, 4, 0), (3.0, 9, -2)]
)
def test_criteria_fused_formulas(rss, n, k):
    log_term = math.log(rss / n)
    assert q.utils.aic(rss, n, k) == math.fma(float(n), log_term, float(k) + float(k))
    assert q.utils.bic(rss=rss, n=n, k=k) == math.fma(float(n), log_term, k * math.log(n))


def test_criteria_analytic_values_and_sentinels():
    assert q.utils.aic(10.0, 10, 3) == 6.0
    assert q.utils.bic(10.0, 10, 3) == 3.0 * math.log(10.0)
    assert q.utils.aic(0.0, 10, 2) == 1e30
    assert q.utils.bic(-1.0, 10, 2) == 1e30
    assert q.utils.aic(1.0, 0, 2) == 1e30
    assert q.utils.bic(1.0, -3, 2) == 1e30
    assert math.isnan(q.utils.aic(NAN, 10, 2))
    assert math.isnan(q.utils.bic(NAN, 10, 2))
    with pytest.raises(TypeError):
        q.utils.aic(1.0, 10.0, 2)


# ---------------------------------------------------------------- decompose_deflate


def config(use_aic):
    cfg = q.DecomposeConfig()
    cfg.use_aic = use_aic
    return cfg


def fields(components):
    return [
        (c.amplitude, c.rate, c.decay_time, c.frequency, c.phase, c.significance, c.log_time) for c in components
    ]


@pytest.fixture(scope="module")
def two_exp():
    t = np.linspace(0.05, 20.0, 200)
    return t, 2.5 * np.exp(-0.2 * t) + 1.0 * np.exp(-4.0 * t)


def test_deflate_single_exponential():
    t = np.linspace(0.1, 10.0, 100)
    (c,) = q.decompose_deflate(t, 3.0 * np.exp(-0.7 * t))
    assert c.rate == pytest.approx(0.7, abs=1e-6)
    assert c.amplitude == pytest.approx(3.0, abs=1e-5)
    assert (c.significance, c.frequency, c.phase) == (1.0, 0.0, 0.0)
    assert c.decay_time == 1.0 / c.rate
    assert c.log_time == math.log(1.0 / c.rate)


def test_deflate_two_rates_match_numpy_least_squares(two_exp):
    t, f = two_exp
    out = q.decompose_deflate(t, f, config(False))
    assert len(out) == 2
    slow, fast = out
    assert abs(slow.amplitude) >= abs(fast.amplitude)
    assert slow.significance + fast.significance == pytest.approx(1.0, abs=1e-15)
    assert (slow.rate, slow.amplitude) == pytest.approx((0.2, 2.5), abs=5e-3)
    assert (fast.rate, fast.amplitude) == pytest.approx((4.0, 1.0), rel=2e-2)
    # The amplitudes are the least-squares fit at the returned rates.
    design = np.exp(-np.outer(t, [slow.rate, fast.rate]))
    amps, *_ = np.linalg.lstsq(design, f, rcond=None)
    assert [slow.amplitude, fast.amplitude] == pytest.approx(amps, rel=1e-9)


def test_deflate_defaults_match_explicit_arguments(two_exp):
    t, f = two_exp
    expected = fields(q.decompose_deflate(t, f, q.DecomposeConfig(), 5, 1e-6))
    assert fields(q.decompose_deflate(t, f)) == expected
    assert fields(q.decompose_deflate(f=f, t=t, energy_tol=1e-6, max_components=5)) == expected


@pytest.mark.parametrize(("max_components", "energy_tol"), [(0, 1e-6), (-3, 1e-6), (5, 0.0), (5, -1.0)])
def test_deflate_non_positive_settings_mean_defaults(max_components, energy_tol):
    t = np.linspace(0.05, 20.0, 120)
    f = np.exp(-6.0 * t) + 2.5 * np.exp(-0.9 * t) + 0.5 * np.exp(-0.08 * t)
    reference = fields(q.decompose_deflate(t, f, config(False), 5, 1e-6))
    assert len(reference) >= 2
    assert fields(q.decompose_deflate(t, f, config(False), max_components, energy_tol)) == reference


def test_deflate_degenerate_inputs_give_empty_list(two_exp):
    t, f = two_exp
    assert q.decompose_deflate(t, np.zeros_like(t)) == []
    assert q.decompose_deflate(t, f, energy_tol=2.0) == []
    assert q.decompose_deflate([], []) == []
    (one,) = q.decompose_deflate(t, f, config(False), max_components=1)
    assert one.significance == 1.0


@pytest.mark.parametrize(
    ("t", "f"), [([1.0, 2.0, 3.0], [1.0, 0.5]), ([1.0], []), ([], [1.0, 2.0])], ids=["f_short", "f_empty", "t_empty"]
)
def test_deflate_rejects_length_mismatch(t, f):
    with pytest.raises(ValueError, match=r"^quorvane::decompose_deflate: "):
        q.decompose_deflate(t, f)


def test_deflate_extra_f_values_count_only_in_energy(two_exp):
    t, f = two_exp
    longer = np.append(f, 1e-3)
    assert fields(q.decompose_deflate(t, longer, config(False))) == fields(q.decompose_deflate(t, f, config(False)))
    # A heavy extra value lifts the stopping threshold above the one-term residual.
    heavy = np.append(f, math.sqrt(1e6 * float(np.sum(f * f))))
    assert len(q.decompose_deflate(t, f, config(False), energy_tol=1e-3)) == 2
    assert len(q.decompose_deflate(t, heavy, config(False), energy_tol=1e-3)) == 1


def select_order_reference(components, t, f):
    """Length of the best prefix by ln(RSS_j/N) + 6j, ties to the shorter."""
    best, best_j = math.inf, 1
    for j in range(1, len(components) + 1):
        model = np.array(q.reconstruct(components[:j], t))
        rss = float(np.sum((model - f) ** 2))
        log_term = math.log(rss / len(t))
        score = log_term + 6.0 if j == 1 else math.fma(j, 6.0, log_term)
        if score < best:
            best, best_j = score, j
    return best_j


SELECTION_SIGNALS = {
    "weak_second": (3.0, 0.5, 1e-3, 5.0, 1e-3),
    "strong_second": (3.0, 0.5, 0.5, 5.0, 1e-3),
    "coupled_slow_pair": (2.0, 0.15, 1.0, 2.0, 1e-3),
    "noise_free": (2.5, 0.2, 1.0, 4.0, 0.0),
}


@pytest.mark.parametrize("signal", SELECTION_SIGNALS.values(), ids=SELECTION_SIGNALS.keys())
def test_deflate_order_selection_keeps_best_prefix(signal):
    a1, r1, a2, r2, sigma = signal
    rng = np.random.default_rng(11)
    t = np.linspace(0.05, 20.0, 200)
    f = a1 * np.exp(-r1 * t) + a2 * np.exp(-r2 * t) + rng.normal(0.0, sigma, t.size)
    full = q.decompose_deflate(t, f, config(False))
    cut = q.decompose_deflate(t, f, config(True))
    assert fields(cut) == fields(full)[: select_order_reference(full, t, f)]
    if signal is SELECTION_SIGNALS["noise_free"]:
        assert len(cut) == 2  # the second term removes nearly all residual
    if signal is SELECTION_SIGNALS["weak_second"]:
        assert len(cut) == 1


def test_deflate_noisy_two_exponentials_and_oscillation():
    rng = np.random.default_rng(2024)
    t = np.linspace(0.05, 25.0, 300)
    sigma = 0.005
    f = 2.0 * np.exp(-0.15 * t) + 1.0 * np.exp(-2.0 * t) + rng.normal(0.0, sigma, t.size)
    out = q.decompose_deflate(t, f, config(False))
    main = sorted(out, key=lambda c: -abs(c.amplitude))[:2]
    assert [main[0].rate, main[1].rate] == pytest.approx([0.15, 2.0], rel=0.05)
    assert [main[0].amplitude, main[1].amplitude] == pytest.approx([2.0, 1.0], rel=0.05)
    residual = np.array(q.reconstruct(out, t)) - f
    assert math.sqrt(float(np.mean(residual**2))) < 1.5 * sigma
    # Even an oscillating signal yields pure exponentials only.
    wave = np.exp(-0.3 * t) * np.cos(2.0 * t + 0.4)
    for use_aic in (False, True):
        for c in q.decompose_deflate(t, wave, config(use_aic)):
            assert (c.frequency, c.phase) == (0.0, 0.0)
