"""Test-signal generators and noise tools of ``_quorvane.utils``.

Generators and ``add_noise`` are compared bit for bit with references written
out with ``math.fma``; the noise stream comes from NumPy's MT19937.
"""

import math
from fractions import Fraction
from itertools import islice

import _quorvane
import numpy as np
import pytest

u = _quorvane.utils

MAD_SCALE = 0.9538870478206527
NAN = math.nan
INF = math.inf


# ---------------------------------------------------------------- references
# math.* raise where IEEE arithmetic gives inf or NaN; the core uses libm's
# IEEE results, so these wrappers return what libm returns.


def _exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return INF


def _cos(x):
    try:
        return math.cos(x)
    except ValueError:  # cos(±inf)
        return NAN


def _fma(x, y, z):
    try:
        return math.fma(x, y, z)
    except ValueError:  # inf*0 or inf - inf
        return NAN
    except OverflowError:
        exact = Fraction(x) * Fraction(y) + Fraction(z)
        return INF if exact > 0 else -INF


def ref_step(t, t0, amplitude):
    return [amplitude if ti >= t0 else 0.0 for ti in t]


def ref_damped_sine(t, amplitude, rate, omega, phi):
    out = []
    for ti in t:
        e = _exp(ti * (-rate))
        g = e * amplitude
        c = _cos(_fma(omega, ti, phi))
        out.append(c * g)
    return out


def ref_exp_sum(t, amplitudes, rates):
    out = [0.0] * len(t)
    for a, r in zip(amplitudes, rates):
        for i, ti in enumerate(t):
            out[i] = _fma(_exp((-r) * ti), a, out[i])
    return out


def ref_diffusion(t, amplitude):
    return [amplitude / math.sqrt(ti) if ti > 0 else 0.0 for ti in t]


def mt_words(seed):
    """The standard MT19937 output stream for an int seed (init_genrand)."""
    rs = np.random.RandomState(seed)
    while True:
        # With the full 32-bit range every value is one raw tempered word.
        yield from (int(w) for w in rs.randint(0, 2**32, size=256, dtype=np.uint64))


def ref_normals(seed, n):
    """First n polar-method variates and the number of rejected candidate pairs."""
    words = mt_words(seed)

    def uniform():
        w1 = next(words)
        w2 = next(words)
        v = math.fma(float(w2), 4294967296.0, float(w1)) / 18446744073709551616.0
        return 0.9999999999999999 if v >= 1.0 else v

    z, rejected = [], 0
    while len(z) < n:
        x = math.fma(2.0, uniform(), -1.0)
        y = math.fma(2.0, uniform(), -1.0)
        r2 = math.fma(x, x, y * y)
        if not (0.0 < r2 <= 1.0):
            rejected += 1
            continue
        k = math.sqrt((math.log(r2) * -2.0) / r2)
        z.append(y * k)  # returned first
        z.append(x * k)  # cached; lost after an odd length
    return z[:n], rejected


def ref_add_noise(f, sigma, seed):
    z, _ = ref_normals(seed, len(f))
    return [_fma(zi, sigma, 0.0) + fi for zi, fi in zip(z, f)]


def assert_bits(out, ref):
    """Same values bit for bit (sign of zero included); NaN matches any NaN."""
    out = np.asarray(out, dtype=np.float64)
    ref = np.asarray(ref, dtype=np.float64)
    assert out.shape == ref.shape
    nan = np.isnan(ref)
    assert np.array_equal(np.isnan(out), nan)
    assert out[~nan].view(np.uint64).tolist() == ref[~nan].view(np.uint64).tolist(), (out, ref)


def assert_new_array(out, n):
    assert type(out) is np.ndarray
    assert out.dtype == np.float64
    assert out.ndim == 1 and out.shape == (n,)
    assert out.flags.c_contiguous and out.flags.owndata


# ---------------------------------------------------------------- generators

T_EDGE = [0.0, -0.0, 1.0, 0.5, 2.0, -1.5, 1e-300, 3.0, 7.7, 12.9, 1e3, -1e3, INF, -INF, NAN]
T_GRID = np.linspace(-2.0, 20.0, 97).tolist()


@pytest.mark.parametrize("t0", [1.0, 0.0, -2.0, 2.0, INF, NAN])
@pytest.mark.parametrize("amplitude", [1.0, -3.5, 0.0])
def test_gen_step_matches_formula(t0, amplitude):
    t = T_EDGE + T_GRID + [math.nextafter(t0, -INF)]
    assert_bits(u.gen_step(t, t0, amplitude), ref_step(t, t0, amplitude))


def test_gen_step_edges():
    out = u.gen_step([math.nextafter(1.0, 0.0), 1.0, NAN])
    assert out.tolist() == [0.0, 1.0, 0.0]


DAMPED_PARAMS = [
    (1.0, 0.5, 2.0, 0.0),  # defaults
    (1.5, 0.7, 1.3, 0.4),
    (-2.0, -0.3, 3.3, -2.2),  # growing
    (1.0, 0.0, 0.0, 0.0),
    (0.25, 2.0, 50.0, 1.0),
    (1.0, 1.0, 0.1, -0.3),
]


@pytest.mark.parametrize("amplitude, rate, omega, phi", DAMPED_PARAMS)
def test_gen_damped_sine_matches_formula(amplitude, rate, omega, phi):
    t = T_EDGE + T_GRID
    assert_bits(u.gen_damped_sine(t, amplitude, rate, omega, phi), ref_damped_sine(t, amplitude, rate, omega, phi))


def test_gen_damped_sine_table_separates_fused_phase():
    # The table above only proves the fused form if it holds a sample where it matters.
    t = T_EDGE + T_GRID
    hits = [
        ti
        for (a, r, w, p) in DAMPED_PARAMS
        for ti in t
        if math.isfinite(ti) and abs(w * ti) < 1e6 and _cos(_fma(w, ti, p)) != _cos(w * ti + p)
    ]
    assert hits


def test_gen_damped_sine_edges():
    assert u.gen_damped_sine([0.0]).tolist() == [1.0]
    grow = u.gen_damped_sine([0.0, 1.0, 2.0], 1.0, -1.0, 0.0, 0.0)
    assert grow[1] == math.exp(1.0) and grow[2] > grow[1]


EXP_SUM_PARAMS = [
    ([2.5], [0.3]),
    ([1.3, -0.7, 0.45], [0.1, 1.3, -0.4]),
    ([0.1, 0.2], [0.0, 0.0]),
    ([1e300, 1e300], [-1.0, -1.0]),  # overflow to inf
    ([1.0, -1.0], [2.0, 2.0]),  # exact cancellation
    ([3.0, NAN], [1.0, 0.5]),
]


@pytest.mark.parametrize("amplitudes, rates", EXP_SUM_PARAMS)
def test_gen_exp_sum_matches_formula(amplitudes, rates):
    t = T_EDGE + T_GRID
    assert_bits(u.gen_exp_sum(t, amplitudes, rates), ref_exp_sum(t, amplitudes, rates))


def test_gen_exp_sum_table_separates_fused_accumulation():
    t = T_EDGE + T_GRID
    a, r = EXP_SUM_PARAMS[1]
    unfused = [0.0] * len(t)
    for ak, rk in zip(a, r):
        unfused = [acc + _exp((-rk) * ti) * ak for acc, ti in zip(unfused, t)]
    ref = ref_exp_sum(t, a, r)
    assert any(x != y for x, y in zip(unfused, ref) if not math.isnan(x))


def test_gen_exp_sum_single_component():
    t = [0.0, 0.5, 3.0]
    assert u.gen_exp_sum(t, [2.0], [0.7]).tolist() == [_fma(math.exp(-0.7 * ti), 2.0, 0.0) for ti in t]


def test_gen_exp_sum_without_components_gives_zeros():
    out = u.gen_exp_sum([1.0, NAN, -5.0], [], [])
    assert_new_array(out, 3)
    assert_bits(out, [0.0, 0.0, 0.0])


@pytest.mark.parametrize("amplitudes, rates", [([1.0, 2.0], [1.0, 2.0, 3.0]), ([], [1.0]), ([1.0], [])])
def test_gen_exp_sum_rejects_mismatched_lengths(amplitudes, rates):
    with pytest.raises(ValueError) as exc:
        u.gen_exp_sum([1.0, 2.0], amplitudes, rates)
    assert str(exc.value) == "gen_exp_sum: amplitudes and rates must have equal length"


@pytest.mark.parametrize("amplitude", [1.0, -2.0, 1e-3])
def test_gen_diffusion_matches_formula(amplitude):
    t = T_EDGE + T_GRID
    assert_bits(u.gen_diffusion(t, amplitude), ref_diffusion(t, amplitude))


def test_gen_diffusion_edges():
    assert u.gen_diffusion([0.0, 4.0, -1.0, NAN]).tolist() == [0.0, 0.5, 0.0, 0.0]


GENERATORS = [
    lambda t: u.gen_step(t),
    lambda t: u.gen_damped_sine(t),
    lambda t: u.gen_exp_sum(t, [1.0], [1.0]),
    lambda t: u.gen_diffusion(t),
    lambda t: u.add_noise(t, 0.5, 3),
]
GENERATOR_IDS = ["step", "damped_sine", "exp_sum", "diffusion", "add_noise"]


@pytest.mark.parametrize("gen", GENERATORS, ids=GENERATOR_IDS)
@pytest.mark.parametrize("n", [0, 1, 5])
def test_results_are_new_float64_vectors(gen, n):
    t = np.linspace(0.5, 3.0, n)
    out = gen(t)
    assert_new_array(out, n)
    assert not np.shares_memory(out, t)


@pytest.mark.parametrize("gen", GENERATORS, ids=GENERATOR_IDS)
def test_two_dimensional_input_is_read_row_by_row(gen):
    t = np.array([[0.5, 1.0, 1.5], [2.0, 2.5, 3.0]])
    out = gen(t)
    assert_new_array(out, 6)
    assert_bits(out, gen(t.ravel()))


# ---------------------------------------------------------------- add_noise


def test_reference_stream_is_the_published_mt19937_output():
    assert list(islice(mt_words(5489), 3)) == [3499211612, 581869302, 3890346734]
    # Chunked draws continue one stream.
    assert list(islice(mt_words(7), 300))[:5] == np.random.RandomState(7).randint(
        0, 2**32, size=5, dtype=np.uint64
    ).tolist()


RNG = np.random.RandomState(20240611)
NOISE_CASES = [
    (0, 1.0, [0.0] * 10),
    (1, 0.25, RNG.uniform(-5, 5, size=7).tolist()),  # odd length
    (7, 3.0, [1.0]),
    (12345, -0.5, RNG.normal(size=64).tolist()),
    (2**31 - 1, 1e-3, np.linspace(0.0, 1.0, 1001).tolist()),
    (42, 2.0, [INF, -INF, NAN, 0.0, -0.0, 1e308]),
]


@pytest.mark.parametrize("seed, sigma, f", NOISE_CASES)
def test_add_noise_matches_mt19937_polar_reference(seed, sigma, f):
    assert_bits(u.add_noise(f, sigma, seed), ref_add_noise(f, sigma, seed))


def test_add_noise_exercises_rejection_of_points_outside_the_disc():
    # Seed 1: the very first candidate pair lies outside the unit disc.
    z, rejected = ref_normals(1, 1)
    assert rejected >= 1
    assert_bits(u.add_noise([0.0], 1.0, 1), z)
    _, rejected = ref_normals(12345, 64)
    assert rejected > 5


def test_add_noise_odd_length_drops_cached_variate():
    four = u.add_noise(np.zeros(4), 1.0, 9)
    five = u.add_noise(np.zeros(5), 1.0, 9)
    three = u.add_noise(np.zeros(3), 1.0, 9)
    assert_bits(five[:4], four)
    assert_bits(three, four[:3])


def test_add_noise_is_reproducible_and_seed_dependent():
    f = np.linspace(0.0, 1.0, 32)
    a = u.add_noise(f, 0.1, 5)
    assert_bits(a, u.add_noise(f, 0.1, 5))
    assert not np.array_equal(u.add_noise(f, 0.1, 0), u.add_noise(f, 0.1, 1))


@pytest.mark.parametrize("seed", [-1, -7, -(2**31)])
def test_add_noise_negative_seed_draws_fresh_noise(seed):
    f = np.zeros(16)
    assert not np.array_equal(u.add_noise(f, 1.0, seed), u.add_noise(f, 1.0, seed))


def test_add_noise_default_seed_is_nondeterministic():
    f = np.zeros(16)
    assert not np.array_equal(u.add_noise(f, 1.0), u.add_noise(f, 1.0))


def test_add_noise_with_zero_sigma_copies_f():
    f = np.array([1.5, -2.0, 1e300, INF, 0.0])
    out = u.add_noise(f, 0.0, 3)
    assert_bits(out, f)
    assert not np.shares_memory(out, f)
    # (z*0 + 0.0) + f: a negative zero sample comes back as +0.0.
    assert math.copysign(1.0, u.add_noise([-0.0], 0.0, 3)[0]) == 1.0


def test_add_noise_negative_sigma_mirrors_noise():
    up = u.add_noise(np.zeros(9), 0.75, 11)
    down = u.add_noise(np.zeros(9), -0.75, 11)
    assert_bits(down, -up)


def test_add_noise_empty_input():
    out = u.add_noise([], 1.0, 3)
    assert_new_array(out, 0)


def test_add_noise_statistics():
    z = u.add_noise(np.zeros(100_000), 2.0, 314159) / 2.0
    assert abs(z.mean()) < 0.015  # ~4.7 standard errors
    assert abs(z.std() - 1.0) < 0.015


@pytest.mark.parametrize("seed", [2**31, -(2**31) - 1, 1.0])
def test_add_noise_rejects_seed_outside_int32(seed):
    with pytest.raises(TypeError):
        u.add_noise([0.0], 1.0, seed)


# ---------------------------------------------------------------- estimate_noise


@pytest.mark.parametrize(
    "f, expected",
    [
        ([], 0.0),
        ([5.0], 0.0),
        ([NAN], 0.0),
        ([3.0, 1.0], 2.0 / MAD_SCALE),
        ([0.0, 1.0, 3.0, 6.0, 10.0], 3.0 / MAD_SCALE),  # upper middle of 1,2,3,4
        ([0.0, 5.0, 3.0, 6.0], 3.0 / MAD_SCALE),  # odd count: middle of 2,3,5
        ([2.0, 2.0, 2.0, 2.0], 0.0),
        ([-1.0, 1.0, -1.0, 1.0], 2.0 / MAD_SCALE),
        # NaN differences sort last: the result is NaN once at least half
        # (rounded up) of the differences are NaN, and finite otherwise.
        ([0.0, 1.0, 3.0, 6.0, NAN], 3.0 / MAD_SCALE),
        ([NAN, 0.0, 1.0, 3.0], 2.0 / MAD_SCALE),
        ([0.0, 1.0, 3.0, NAN, 10.0], NAN),
        ([0.0, 1.0, NAN, 1.0], NAN),
        ([NAN, NAN, NAN], NAN),
        ([0.0, INF, INF], NAN),  # inf - inf
        ([0.0, INF, 1.0, 2.0], INF),
    ],
)
def test_estimate_noise(f, expected):
    got = u.estimate_noise(f)
    assert type(got) is float
    assert_bits([got], [expected])


def test_estimate_noise_recovers_sigma_of_white_noise():
    noisy = u.add_noise(np.zeros(20_000), 0.3, 2718)
    assert u.estimate_noise(noisy) == pytest.approx(0.3, rel=0.03)
