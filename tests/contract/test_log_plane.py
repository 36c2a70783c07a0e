"""Log-plane resampling, the suggested log-time window and the wavelet-ridge
decomposition as seen from Python: resampling bit for bit against a direct
evaluation of its formula, errors and their messages, and decompose end to end."""

import bisect
import math

import _quorvane as q
import numpy as np
import pytest
from _quorvane import utils
from support import bits, run_isolated_ok


def reference_log_plane(t, f, n):
    """x_i = fma(i, step, x0); lower-bound search; v = fma(w, f[k]-f[k-1], f[k-1])."""
    t = [float(v) for v in t]
    f = [float(v) for v in f]
    m = len(t)
    x0 = math.log(t[0])
    x1 = math.log(t[m - 1])
    step = (x1 - x0) / float(n - 1)
    xs, fs = [], []
    for i in range(n):
        x = math.fma(float(i), step, x0)
        a = math.exp(x)
        k = bisect.bisect_left(t, a)  # first k with not t[k] < a
        if k == m:
            v = f[m - 1]
        elif k == 0:
            v = f[0]
        else:
            w = (a - t[k - 1]) / (t[k] - t[k - 1])
            v = math.fma(w, f[k] - f[k - 1], f[k - 1])
        xs.append(x)
        fs.append(a * v)
    return xs, fs


def _random_case(seed, m, n, sort=True):
    rs = np.random.RandomState(seed)
    t = 10.0 ** rs.uniform(-3, 3, m)
    if sort:
        t = np.sort(t)
    f = rs.standard_normal(m)
    return t.tolist(), f.tolist(), n


def _exact_hits_case():
    # interior samples at exp of the grid points: each such point takes its sample's value
    x0, x1, n = math.log(0.2), math.log(50.0), 9
    step = (x1 - x0) / (n - 1)
    t = [0.2] + [math.exp(math.fma(float(i), step, x0)) for i in range(1, n - 1)] + [50.0]
    return t, [float(i * i) for i in range(n)], n


RESAMPLE_CASES = {
    "random_sorted": _random_case(1, 200, 64),
    "few_samples_many_points": _random_case(2, 5, 512),
    "unsorted_times": _random_case(3, 30, 40, sort=False),
    "two_points": _random_case(4, 17, 2),
    "three_points": _random_case(5, 17, 3),
    "repeated_times": ([0.5, 1.0, 1.0, 1.0, 2.0, 4.0, 4.0], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0], 31),
    "linear_decay": (np.linspace(0.01, 20.0, 400).tolist(), np.exp(-0.7 * np.linspace(0.01, 20.0, 400)).tolist(),
                     512),
    "exact_sample_hits": _exact_hits_case(),
    "single_sample": ([2.5], [4.0], 5),
    "descending_times": (list(reversed(np.linspace(0.1, 3.0, 12).tolist())), np.arange(12.0).tolist(), 20),
}


@pytest.mark.parametrize("case", RESAMPLE_CASES.values(), ids=RESAMPLE_CASES.keys())
def test_to_log_plane_matches_direct_formula_bit_for_bit(case):
    t, f, n = case
    x_grid, f_tilde = utils.to_log_plane(t, f, n)
    ref_x, ref_f = reference_log_plane(t, f, n)
    assert bits(x_grid) == bits(ref_x)
    assert bits(f_tilde) == bits(ref_f)


def test_to_log_plane_returns_a_tuple_of_lists():
    result = utils.to_log_plane(np.array([1.0, 2.0, 4.0]), np.array([3.0, 2.0, 1.0]), 4)
    assert isinstance(result, tuple) and len(result) == 2
    assert all(isinstance(part, list) and len(part) == 4 for part in result)
    assert utils.to_log_plane([1.0, 2.0], [1.0, 2.0], 0) == ([], [])


def test_to_log_plane_single_point_is_nan():
    x_grid, f_tilde = utils.to_log_plane([1.0, 2.0, 3.0], [1.0, 1.0, 1.0], 1)
    assert len(x_grid) == 1 and math.isnan(x_grid[0]) and math.isnan(f_tilde[0])


def test_to_log_plane_two_points_are_the_end_samples():
    x_grid, f_tilde = utils.to_log_plane([0.5, 1.0, 8.0], [4.0, 1.0, 0.5], 2)
    assert x_grid[0] == math.log(0.5)
    assert x_grid[1] == pytest.approx(math.log(8.0), abs=1e-15)
    assert f_tilde == pytest.approx([2.0, 4.0], rel=1e-14)


@pytest.mark.parametrize("t, f", [([], []), ([1.0, 2.0], [1.0]), ([1.0], [1.0, 2.0])],
                         ids=["empty", "f_shorter", "f_longer"])
def test_to_log_plane_rejects_mismatched_input(t, f):
    with pytest.raises(ValueError, match=r"^to_log_plane: t and f must be non-empty and same size$"):
        utils.to_log_plane(t, f, 8)


@pytest.mark.parametrize("n", [-1, -(2**31)])
def test_to_log_plane_negative_count_is_a_length_error(n):
    with pytest.raises(ValueError, match=r"^cannot create std::vector larger than max_size\(\)$"):
        utils.to_log_plane([1.0, 2.0], [1.0, 2.0], n)


SUGGEST_CASES = {
    # threshold = 1% of the signed peak; window one decade beyond the significant span
    "significant_span": ([0.1, 1.0, 10.0, 100.0, 1000.0], [0.001, 1.0, 0.5, 0.02, 0.005], (0.1, 1000.0)),
    "all_negative_span_everything": ([1.0, 2.0, 4.0], [-3.0, -1.0, -2.0], (0.1, 40.0)),
    "all_zero_gives_fallback": ([1.0, 2.0, 4.0], [0.0, 0.0, 0.0], (0.4, 10.0)),
    "strict_threshold": ([1.0, 2.0, 4.0], [1.0, 100.0, 1.0], (0.2, 20.0)),
    "nan_first_value_gives_fallback": ([1.0, 2.0, 4.0], [math.nan, 5.0, 1.0], (0.4, 10.0)),
    "nan_later_never_qualifies": ([1.0, 2.0, 4.0], [5.0, math.nan, 1.0], (0.1, 40.0)),
    "extra_f_only_raises_the_peak": ([1.0, 2.0, 3.0], [5.0, 1.0, 50.0, 1000.0], (0.30000000000000004, 30.0)),
}


@pytest.mark.parametrize("case", SUGGEST_CASES.values(), ids=SUGGEST_CASES.keys())
def test_suggest_log_range(case):
    t, f, expected = case
    lo, hi = utils.suggest_log_range(t, f)
    assert (lo, hi) == pytest.approx(expected, rel=1e-15)


def test_suggest_log_range_rejects_empty_t_first():
    for f in ([], [1.0]):
        with pytest.raises(ValueError, match=r"^suggest_log_range: empty input$"):
            utils.suggest_log_range([], f)


def test_suggest_log_range_rejects_f_shorter_than_t():
    # An empty or short f would otherwise be read past its end: run in a child process.
    out = run_isolated_ok("""
        from _quorvane import utils
        for f in ([], [1.0, 2.0]):
            try:
                utils.suggest_log_range([1.0, 2.0, 3.0], f)
            except ValueError as e:
                print(e)
        """)
    assert out.splitlines() == ["suggest_log_range: t and f must have the same size"] * 2


# --- decompose ----------------------------------------------------------------------------

NEED_FOUR = r"^quorvane::decompose: need at least 4 \(t,f\) pairs$"
POSITIVE_T = r"^quorvane::decompose: all t values must be > 0$"


@pytest.mark.parametrize("t, f, message", [
    ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], NEED_FOUR),
    ([1.0, 2.0, 3.0, 4.0, 5.0], [1.0, 2.0, 3.0, 4.0], NEED_FOUR),
    ([0.0, 1.0, 2.0], [1.0, 2.0, 3.0], NEED_FOUR),
    ([0.0, 1.0, 2.0, 3.0], [1.0, 2.0, 3.0, 4.0], POSITIVE_T),
    ([1.0, 2.0, 3.0, -4.0], [1.0, 2.0, 3.0, 4.0], POSITIVE_T),
], ids=["three_samples", "five_vs_four", "lengths_first", "zero_first", "negative_last"])
def test_decompose_validation(t, f, message):
    with pytest.raises(ValueError, match=message):
        q.decompose(t, f)


def test_decompose_accepts_four_samples_and_nan_times():
    assert isinstance(q.decompose([0.1, 0.5, 1.0, 2.0], [1.0, 0.6, 0.4, 0.1]), list)
    t = np.logspace(-2, 2, 50)
    t[20] = math.nan  # NaN <= 0 is false: it passes validation
    assert isinstance(q.decompose(t, np.exp(-t)), list)


@pytest.mark.parametrize("field", ["n_log_points", "n_scales"])
def test_decompose_negative_counts_raise(field):
    cfg = q.DecomposeConfig()
    setattr(cfg, field, -(2**31))
    t = np.logspace(-2, 2, 50)
    with pytest.raises(ValueError, match=r"^cannot create std::vector larger than max_size\(\)$"):
        q.decompose(t, np.exp(-t), cfg)


def test_decompose_uses_the_same_log_grid():
    t = np.logspace(-3, 3, 700)
    f = 2.0 * np.exp(-10.0 * t) + np.exp(-0.1 * t)
    cfg = q.DecomposeConfig()
    cfg.disable_als = True
    cfg.use_aic = False
    cfg.scale_min, cfg.scale_max = 0.1, 1.0
    comps = q.decompose(t, f, cfg)
    assert comps
    grid = set(utils.to_log_plane(t, f, cfg.n_log_points)[0])
    for c in comps:
        assert c.log_time in grid
        assert c.decay_time == math.exp(c.log_time)
        assert c.rate == 1.0 / c.decay_time
    assert math.fsum(c.significance for c in comps) == pytest.approx(1.0, abs=1e-14)


def test_decompose_recovers_two_noisy_exponentials():
    t = np.logspace(-3, 3, 1000)
    truth = [(2.0, 10.0), (1.0, 0.1)]
    f = sum(a * np.exp(-r * t) for a, r in truth) + 0.01 * np.random.RandomState(0).standard_normal(t.size)
    cfg = q.DecomposeConfig()
    cfg.scale_min, cfg.scale_max = 0.2, 1.5
    comps = sorted(q.decompose(t, f, cfg), key=lambda c: -c.rate)
    assert len(comps) == 2
    for c, (a, r) in zip(comps, truth):
        assert c.rate == pytest.approx(r, rel=0.02)
        assert c.amplitude == pytest.approx(a, rel=0.02)
