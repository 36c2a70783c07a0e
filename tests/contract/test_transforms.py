"""Transform engine from Python: forward_batch, forward_discrete (natural cubic
spline held constant beyond the samples, parallel over frequencies),
inverse_weeks (Gaver-Stehfest) and reconstruct_laplace (one pole per component)."""

import bisect
import math

import _quorvane as q
import numpy as np
import pytest
from scipy.interpolate import CubicSpline as SciPySpline

LN2 = 0.6931471805599453
RE_S_MESSAGE = "quorvane::forward requires Re(s) >= 0 for convergence"


# ---------------------------------------------------------------- references


def natural_spline(x, y):
    """Natural cubic spline with the library's order of operations, as a
    callable held constant beyond the first and last samples."""
    n = len(x)
    h = [x[i + 1] - x[i] for i in range(n - 1)]
    alpha = [0.0] * n
    for i in range(1, n - 1):
        alpha[i] = (y[i + 1] - y[i]) * 3.0 / h[i] - (y[i] - y[i - 1]) * 3.0 / h[i - 1]
    l, mu, z = [0.0] * n, [0.0] * n, [0.0] * n
    l[0] = 1.0
    for i in range(1, n - 1):
        l[i] = 2.0 * (x[i + 1] - x[i - 1]) - h[i - 1] * mu[i - 1]
        mu[i] = h[i] / l[i]
        z[i] = (alpha[i] - h[i - 1] * z[i - 1]) / l[i]
    c, b, d = [0.0] * n, [0.0] * (n - 1), [0.0] * (n - 1)
    for j in range(n - 2, -1, -1):
        c[j] = z[j] - mu[j] * c[j + 1]
        b[j] = (y[j + 1] - y[j]) / h[j] - h[j] * (c[j + 1] + 2.0 * c[j]) / 3.0
        d[j] = (c[j + 1] - c[j]) / (3.0 * h[j])

    def evaluate(t):
        if t <= x[0]:
            return y[0]
        if t >= x[-1]:
            return y[-1]
        i = bisect.bisect_left(x, t, 0, n - 1) - 1  # interval k-1 at a knot x_k
        dx = t - x[i]
        return y[i] + b[i] * dx + c[i] * dx * dx + d[i] * dx * dx * dx

    return evaluate


def scipy_spline(x, y):
    """SciPy's natural spline with the same constant extension."""
    spline = SciPySpline(x, y, bc_type="natural")
    first, last = float(x[0]), float(x[-1])

    def evaluate(t):
        if t <= first:
            return float(y[0])
        if t >= last:
            return float(y[-1])
        return float(spline(t))

    return evaluate


def stehfest_weights(m):
    """V_1..V_M from upward log-factorials, one fma, left-to-right subtraction."""
    lnfact = [0.0] * (2 * m + 1)
    for k in range(2, 2 * m + 1):
        lnfact[k] = lnfact[k - 1] + math.log(k)
    half = m // 2
    weights = []
    for k in range(1, m + 1):
        total = 0.0
        for j in range((k + 1) // 2, min(k, half) + 1):
            num = math.fma(float(half), math.log(j), lnfact[2 * j])
            den = lnfact[half - j] + lnfact[j] + lnfact[j - 1] + lnfact[k - j] + lnfact[2 * j - k]
            total += math.exp(num - den)
        weights.append(total if (k + half) % 2 == 0 else -total)
    return weights


def same_bits(a, b):
    return len(a) == len(b) and all(
        complex(u).real.hex() == complex(v).real.hex() and complex(u).imag.hex() == complex(v).imag.hex()
        for u, v in zip(a, b)
    )


class Counting:
    def __init__(self, fn):
        self.fn, self.calls = fn, []

    def __call__(self, x):
        self.calls.append(x)
        return self.fn(x)


def component(amplitude, rate, frequency=0.0, phase=0.0):
    c = q.ExponentialComponent()
    c.amplitude, c.rate, c.frequency, c.phase = amplitude, rate, frequency, phase
    return c


@pytest.fixture(scope="module")
def samples():
    """An unevenly sampled damped oscillation."""
    rng = np.random.RandomState(3)
    t = np.cumsum(rng.uniform(0.05, 0.4, size=30))
    return t, np.exp(-0.6 * t) * np.cos(2.0 * t) + 0.1


# ---------------------------------------------------------------- forward_batch (Python form)


def test_forward_batch_equals_forward_per_element():
    s = [0.0, 1.0, 0.5 + 2j, 3 - 1j]
    out = q.forward_batch(lambda t: math.exp(-t), s)
    assert isinstance(out, list)
    assert same_bits(out, [q.forward(lambda t: math.exp(-t), si) for si in s])
    assert out[1] == pytest.approx(0.5, abs=1e-9)


def test_forward_batch_stops_at_first_failing_element():
    s = [0.1 * (i + 1) + 0.3j * i for i in range(10)]
    s[7] = -0.5 + 0j
    s[9] = -1.0 + 0j
    expected_calls = 0
    for si in s[:7]:
        g = Counting(lambda t: math.exp(-t))
        q.forward(g, si)
        expected_calls += len(g.calls)
    g = Counting(lambda t: math.exp(-t))
    with pytest.raises(ValueError, match=r"^quorvane::forward requires Re\(s\) >= 0 for convergence$"):
        q.forward_batch(g, s)
    assert len(g.calls) == expected_calls


def test_forward_batch_empty_and_callable_errors():
    g = Counting(lambda t: 1.0)
    assert q.forward_batch(g, []) == []
    assert q.forward_batch(g, np.array([], dtype=complex)) == []
    assert g.calls == []

    class Boom(Exception):
        pass

    def raising(t):
        raise Boom("from the callable")

    with pytest.raises(Boom, match="from the callable"):
        q.forward_batch(raising, [1.0, 2.0])


# ---------------------------------------------------------------- forward_discrete


def alternating(times):
    rng = np.random.RandomState(5)
    return times, np.array([(-1.0) ** i * (1 + 0.3 * rng.rand()) for i in range(len(times))])


# Alternating values make the quadratic and cubic terms dominate, so a changed
# order of operations shows in the last bits; times growing by a factor 3 make
# the differences h_i inexact, so x_{i+1} - x_{i-1} differs from h_{i-1} + h_i.
SPLINE_DATA = {
    "damped": lambda: (lambda t: (t, np.exp(-0.6 * t) * np.cos(2.0 * t) + 0.1))(
        np.cumsum(np.random.RandomState(3).uniform(0.05, 0.4, size=30))
    ),
    "alternating_wide": lambda: alternating(np.cumsum(np.random.RandomState(5).uniform(0.5, 2.0, 40))),
    "alternating_log": lambda: alternating(
        0.01 * 3.0 ** np.arange(12) * np.random.RandomState(5).uniform(0.9, 1.1, 12)
    ),
}


@pytest.mark.parametrize("data", SPLINE_DATA.keys())
def test_forward_discrete_equals_forward_of_the_same_spline_bit_for_bit(data):
    t, f = SPLINE_DATA[data]()
    s = [0.0, 1.5e6, *np.linspace(0.01, 4.0, 24) + 1j * np.linspace(-6.0, 6.0, 24)]
    cfg = q.TransformConfig()
    cfg.t_max = 2.0 * t[-1]
    got = q.forward_discrete(t, f, s, cfg)
    assert same_bits(got, q.forward_batch(natural_spline(t.tolist(), f.tolist()), s, cfg))


def test_forward_discrete_agrees_with_scipy_natural_spline(samples):
    t, f = samples
    s = [0.7, 0.2 + 3j, 2.0 - 1.0j]
    got = q.forward_discrete(t, f, s)
    reference = [q.forward(scipy_spline(t, f), si) for si in s]
    assert got == pytest.approx(reference, rel=1e-11, abs=1e-12)


def test_sampled_exponential_gains_the_constant_tail():
    # Samples of e^{-t} on [0, 2]: beyond 2 the spline holds e^{-2}, so
    # F(s) = (1 - e^{-2(s+1)})/(s+1) + e^{-2}·e^{-2s}/s, and at s = 0 the tail
    # runs up to t_max.
    t = np.linspace(0.0, 2.0, 2001)
    f = np.exp(-t)
    s = np.array([0.5, 1.0, 3.0])
    exact = (1 - np.exp(-2 * (s + 1))) / (s + 1) + np.exp(-2) * np.exp(-2 * s) / s
    assert q.forward_discrete(t, f, s) == pytest.approx(list(exact), rel=1e-9)
    for t_max in (10.0, 1000.0):
        cfg = q.TransformConfig()
        cfg.t_max = t_max
        (at_zero,) = q.forward_discrete(t, f, [0.0], cfg)
        assert at_zero.real == pytest.approx(1 - math.exp(-2) + math.exp(-2) * (t_max - 2), rel=1e-9)
        assert at_zero.imag == 0.0


@pytest.mark.parametrize(
    ("t", "f", "s", "exact"),
    [
        # constant 1 on [0, 1] and beyond: ∫ e^{-t} over [1e-15, 1e6]
        ([0.0, 1.0], [1.0, 1.0], 1.0, 1.0),
        # the line t on [0, 2], then held at 2: (1 - e^{-2s}) / s²
        ([0.0, 2.0], [0.0, 2.0], 0.8, (1 - math.exp(-1.6)) / 0.64),
        ([0.0, 2.0], [0.0, 2.0], 2.5 + 1j, (1 - np.exp(-2 * (2.5 + 1j))) / (2.5 + 1j) ** 2),
    ],
)
def test_two_samples_are_a_straight_line(t, f, s, exact):
    (got,) = q.forward_discrete(t, f, [s])
    assert got == pytest.approx(complex(exact), rel=1e-9, abs=1e-12)


def test_descending_times_reduce_to_the_two_clamps():
    # x0 = 3 is the largest time: S = y0 for t <= 3 and y_{n-1} after it.
    t, f = [3.0, 2.0, 1.0, 0.0], [1.0, 2.0, 3.0, 4.0]
    s = [0.5, 1.0 + 2j, 0.0]
    got = q.forward_discrete(t, f, s)
    assert same_bits(got, q.forward_batch(lambda x: 1.0 if x <= 3.0 else 4.0, s))
    # The jump at t = 3 lies inside a segment, so the bisection resolves it only to ~1e-8.
    assert got[0] == pytest.approx((1 - math.exp(-1.5)) / 0.5 + 4 * math.exp(-1.5) / 0.5, rel=1e-7)


@pytest.mark.parametrize(
    "t",
    [[0.0, 1.0, 1.0, 2.0], [0.0, math.nan, 2.0, 3.0], [math.nan] * 4, [0.0, 3.0, 1.0, 2.0], [2.0] * 4],
    ids=["repeated", "one_nan", "all_nan", "unordered", "all_equal"],
)
def test_irregular_times_do_not_crash(t):
    # NaN coefficients defeat every error test, so keep the bisection shallow.
    cfg = q.TransformConfig()
    cfg.max_levels = 3
    out = q.forward_discrete(t, [1.0, 2.0, 3.0, 4.0], [0.5, 1 + 1j], cfg)
    assert len(out) == 2 and all(isinstance(v, complex) for v in out)


@pytest.mark.parametrize(
    ("t", "f", "message"),
    [
        ([], [], "Need at least 2 points"),
        ([1.0], [1.0], "Need at least 2 points"),
        ([1.0], [1.0, 2.0, 3.0], "Need at least 2 points"),
        ([0.0, 1.0, 2.0], [1.0, 2.0], "forward_discrete: t and f must have the same length"),
        ([0.0, 1.0], [1.0, 2.0, 3.0], "forward_discrete: t and f must have the same length"),
    ],
)
@pytest.mark.parametrize("s", [[1.0], []], ids=["one_s", "no_s"])
def test_forward_discrete_rejects_bad_samples(t, f, message, s):
    with pytest.raises(ValueError) as info:
        q.forward_discrete(t, f, s)
    assert str(info.value) == message


def test_forward_discrete_empty_frequencies_and_negative_real_part():
    assert q.forward_discrete([0.0, 1.0], [1.0, 0.0], []) == []
    with pytest.raises(ValueError) as info:
        q.forward_discrete([0.0, 1.0], [1.0, 0.0], [1.0, 2.0, -1e-300, 3.0])
    assert str(info.value) == RE_S_MESSAGE


def test_parallel_frequencies_match_one_at_a_time_bit_for_bit():
    # Many frequencies share one spline across the worker threads; each must
    # equal the same frequency computed alone, and reruns must not differ.
    rng = np.random.RandomState(11)
    t = np.sort(rng.uniform(0.0, 15.0, size=800))
    f = np.exp(-0.3 * t) * (1 + 0.5 * np.sin(4 * t)) + 0.01 * rng.standard_normal(800)
    s = rng.uniform(0.0, 3.0, size=301) + 1j * rng.uniform(-20.0, 20.0, size=301)
    together = q.forward_discrete(t, f, s)
    assert same_bits(together, q.forward_discrete(t, f, s))
    alone = [q.forward_discrete(t, f, [si])[0] for si in s]
    assert same_bits(together, alone)


# ---------------------------------------------------------------- inverse_weeks


def weight(k, n):
    """V_k as inverse_weeks exposes it: F = 1 at the k-th call only, t = ln 2."""
    calls = []

    def F(s):
        calls.append(s)
        return 1.0 if len(calls) == k else 0.0

    (value,) = q.inverse_weeks(F, [LN2], N=n)
    return value


@pytest.mark.parametrize(
    ("n", "expected"),
    [(6, [1, -49, 366, -858, 810, -270]), (2, [2, -2]), (1, [2, -2])],
)
def test_stehfest_weights_small(n, expected):
    got = [weight(k, n) for k in range(1, len(expected) + 1)]
    assert got == pytest.approx(expected, rel=1e-12)


def test_stehfest_weights_bit_for_bit():
    got = [weight(k, 18) for k in range(1, 19)]
    assert [v.hex() for v in got] == [v.hex() for v in stehfest_weights(18)]
    assert max(abs(v) for v in got) > 5e10  # alternating weights of order 1e10


def test_inverse_matches_the_summation_bit_for_bit():
    F = lambda s: 1.0 / (s + 1.0)  # noqa: E731
    times = [0.3, 1.0, 2.5, 7.0]
    weights = stehfest_weights(18)
    expected = []
    for t in times:
        acc = 0.0
        for k in range(1, 19):
            acc = math.fma(F(complex((k * LN2) / t, 0.0)).real, weights[k - 1], acc)
        expected.append((LN2 / t) * acc)
    assert [v.hex() for v in q.inverse_weeks(F, times)] == [v.hex() for v in expected]


def test_inverse_of_one_over_s_plus_one():
    t = np.array([0.5, 0.75, 1.0, 1.5, 2.0])
    got = np.array(q.inverse_weeks(lambda s: 1 / (s + 1), t))
    assert np.all(np.abs(got - np.exp(-t)) / np.exp(-t) < 1e-4)
    (at5,) = q.inverse_weeks(lambda s: 1 / (s + 1), [5.0])
    assert abs(at5 - math.exp(-5)) / math.exp(-5) < 2e-3


def test_inverse_of_one_over_s_is_one():
    assert q.inverse_weeks(lambda s: 1 / s, [0.1, 1.0, 10.0]) == pytest.approx([1.0] * 3, abs=1e-4)


@pytest.mark.parametrize(
    ("n", "terms"), [(64, 18), (18, 18), (17, 18), (2**31 - 1, 18), (6, 6), (5, 6), (3, 4), (1, 2)]
)
def test_term_count_and_call_order(n, terms):
    F = Counting(lambda s: 1 / (s + 1))
    out = q.inverse_weeks(F, [1.0, 2.0], N=n)
    assert len(F.calls) == 2 * terms
    assert all(type(s) is complex and s.imag == 0.0 for s in F.calls)
    assert [s.real for s in F.calls] == [(k * LN2) / t for t in (1.0, 2.0) for k in range(1, terms + 1)]
    if terms == 18:
        assert same_bits(out, q.inverse_weeks(lambda s: 1 / (s + 1), [1.0, 2.0], N=64))


def test_zero_terms_and_non_positive_times_call_nothing():
    F = Counting(lambda s: 1 / s)
    assert q.inverse_weeks(F, [1.0, 2.0], N=0) == [0.0, 0.0]
    assert q.inverse_weeks(F, [1.0], N=-1) == [0.0]
    assert F.calls == []
    out = q.inverse_weeks(F, [0.0, -0.0, -3.0, 1.0, -math.inf])
    assert out[:3] == [0.0, 0.0, 0.0] and out[4] == 0.0
    assert all(math.copysign(1.0, v) == 1.0 for v in out[:3])
    assert len(F.calls) == 18  # only for t = 1
    assert q.inverse_weeks(F, []) == []


@pytest.mark.parametrize("n", [-2, -3, -(2**31)])
def test_negative_term_count_fails_before_any_call(n):
    F = Counting(lambda s: 1 / s)
    with pytest.raises(ValueError):
        q.inverse_weeks(F, [1.0, 2.0], N=n)
    with pytest.raises(ValueError):
        q.inverse_weeks(F, [], N=n)
    assert F.calls == []


def test_only_the_real_part_of_F_is_used_and_extra_arguments_are_ignored():
    real = q.inverse_weeks(lambda s: 1 / (s + 1), [0.5, 2.0])
    assert same_bits(q.inverse_weeks(lambda s: complex(1 / (s + 1)) + 5e3j, [0.5, 2.0]), real)
    cfg = q.TransformConfig()
    cfg.tol, cfg.t_max, cfg.max_levels = 1.0, 3.0, -4
    assert same_bits(q.inverse_weeks(lambda s: 1 / (s + 1), [0.5, 2.0], sigma=2.0, b=-7.0, cfg=cfg), real)
    assert same_bits(q.inverse_weeks(lambda s: 3, [1.0, 2.0]), q.inverse_weeks(lambda s: 3.0, [1.0, 2.0]))


def test_exception_from_F_propagates():
    def F(s):
        raise KeyError("inside F")

    with pytest.raises(KeyError, match="inside F"):
        q.inverse_weeks(F, [1.0])


# ---------------------------------------------------------------- reconstruct_laplace


@pytest.mark.parametrize(
    ("s", "expected"),
    [
        (1.0, 1.0),
        (-1.0, 0.0),  # at the pole
        (-1 + 1e-31j, 0.0),  # within the guard
        (-1 + 1e-30j, 0.0),  # |d| = 1e-30 is not > 1e-30
        (complex(1.0, math.nan), 0.0),
        (complex(math.inf, 0.0), 0.0),  # recovered zero, not NaN
    ],
)
def test_reconstruct_laplace_single_pole(s, expected):
    (got,) = q.reconstruct_laplace([component(2.0, 1.0)], [s])
    assert got == expected
    assert not (math.isnan(got.real) or math.isnan(got.imag))


def test_reconstruct_laplace_just_outside_the_guard():
    (got,) = q.reconstruct_laplace([component(2.0, 1.0)], [-1 + 1e-29j])
    assert got.real == 0.0
    assert got.imag == pytest.approx(-2e29, rel=1e-15)


def test_reconstruct_laplace_oscillatory_and_sum():
    comps = [component(3.0, 0.5, 2.0, phase=1.2), component(-1.0, 2.0), component(0.25, 0.1, -1.0)]
    s = np.array([0.0, 1 + 1j, 0.3 - 2j])
    got = q.reconstruct_laplace(comps, s)
    exact = sum(c.amplitude / (s + c.rate - 1j * c.frequency) for c in comps)
    assert got == pytest.approx(list(exact), rel=1e-14)
    (first,) = q.reconstruct_laplace(comps[:1], [0.0])
    assert first == pytest.approx(3.0 / (0.5 - 2j), rel=1e-15)  # the phase plays no part


def test_reconstruct_laplace_division_does_not_overflow():
    (got,) = q.reconstruct_laplace([component(1.0, 0.0)], [1e200 + 1e200j])
    assert got == pytest.approx(5e-201 - 5e-201j, rel=1e-15)


def test_reconstruct_laplace_empty_inputs():
    assert q.reconstruct_laplace([], [1.0, 2j]) == [0j, 0j]
    assert q.reconstruct_laplace([component(1.0, 1.0)], []) == []
