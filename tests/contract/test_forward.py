"""forward(): accuracy on analytic pairs, evaluation order, errors and termination."""

import math

import _quorvane as q
import numpy as np
import pytest

NODES = [0.0, 0.2077849550078985, -0.2077849550078985, 0.4058451513773972, -0.4058451513773972,
         0.5860872354676911, -0.5860872354676911, 0.7415311855993945, -0.7415311855993945,
         0.8648644233597691, -0.8648644233597691, 0.9491079123427585, -0.9491079123427585,
         0.9914553711208126, -0.9914553711208126]


def config(**fields):
    cfg = q.TransformConfig()
    for k, v in fields.items():
        setattr(cfg, k, v)
    return cfg


# Per segment the relative error target is 1e-8 and the Kronrod estimate is far
# better than the Gauss one it is tested against, so 1e-9 holds for smooth pairs;
# 1/sqrt(t) also loses ∫_0^1e-15 t^(-1/2) dt ≈ 6.3e-8 below the lower end.
@pytest.mark.parametrize("f, exact, s, rtol", [
    (lambda t: math.exp(-2 * t), lambda s: 1 / (s + 2), 1.0, 1e-12),
    (lambda t: math.exp(-2 * t), lambda s: 1 / (s + 2), 0.25 + 4j, 1e-12),
    (lambda t: t, lambda s: 1 / s**2, 0.5, 1e-12),
    (lambda t: math.sin(3 * t), lambda s: 3 / (s * s + 9), 1.0, 1e-10),
    (lambda t: math.sin(3 * t), lambda s: 3 / (s * s + 9), 2 - 1j, 1e-10),
    (lambda t: 1 / math.sqrt(t), lambda s: (math.pi / s) ** 0.5, 1.0, 1e-7),
    (lambda t: 1.0, lambda s: 1 - math.exp(-1e6), 1.0, 1e-14),
], ids=["exp", "exp-complex", "ramp", "sine", "sine-complex", "inv-sqrt", "one"])
def test_analytic_pairs(f, exact, s, rtol):
    got = q.forward(f, s)
    assert isinstance(got, complex)
    assert abs(got - exact(s)) <= rtol * abs(exact(s))


def test_zero_frequency_integrates_over_the_finite_range():
    # F(0) of exp(-t) is ∫ over [1e-15, 1e6]: 1 - 1e-15 to double precision.
    assert q.forward(lambda t: math.exp(-t), 0) == pytest.approx(1.0, rel=1e-13)


def test_purely_oscillatory_kernel_is_accepted():
    got = q.forward(lambda t: math.exp(-t), 2j)
    assert got == pytest.approx(1 / (1 + 2j), rel=1e-10)


def test_t_max_below_tau_extends_the_range_to_tau():
    got = q.forward(lambda t: 1.0, 1e-3, config(t_max=10.0))
    assert got.real == pytest.approx(1000 * (1 - math.exp(-1.0)), rel=1e-10)


@pytest.mark.parametrize("s", [-1.0, -1e-300, complex(-1, 5), -math.inf])
def test_negative_real_part_is_rejected_before_any_call(s):
    calls = []
    with pytest.raises(ValueError, match=r"^quorvane::forward requires Re\(s\) >= 0 for convergence$"):
        q.forward(lambda t: calls.append(t) or 1.0, s)
    assert calls == []


def test_negative_zero_real_part_is_accepted():
    assert q.forward(lambda t: math.exp(-t), complex(-0.0, 0.0)) == pytest.approx(1.0)


@pytest.mark.parametrize("s", [math.inf, complex(0, math.inf), complex(1, -math.inf)])
def test_infinite_frequency_is_rejected(s):
    with pytest.raises(ValueError, match=r"^quorvane::forward: s must have a finite modulus$"):
        q.forward(lambda t: 1.0, s)


def test_nan_t_max_is_rejected():
    with pytest.raises(ValueError, match=r"^quorvane::forward: t_max must not be NaN$"):
        q.forward(lambda t: 1.0, 1.0, config(t_max=math.nan))


def test_tiny_frequency_behaves_like_zero():
    # 1/|s| overflows: the grid falls back to τ = 1, as for s = 0, and e^(-st) is exactly 1.
    f = lambda t: math.exp(-t)  # noqa: E731
    assert q.forward(f, 1e-310) == q.forward(f, 0.0)


def test_infinite_t_max_terminates():
    # The grid grows by 4 until it overflows; the last segment reaches infinity,
    # whose nodes are not numbers, so the sum is NaN after a bounded amount of work.
    calls = []
    got = q.forward(lambda t: calls.append(t) or math.exp(-t), 1.0, config(t_max=math.inf, max_levels=4))
    assert math.isnan(got.real)
    assert len(calls) < 600 * 15 * 31


def test_first_segment_nodes_in_table_order():
    calls = []
    q.forward(lambda t: calls.append(t) or 1.0, 1.0)
    a, b = 1e-15, 1e-6
    half, centre = (b - a) * 0.5, (a + b) * 0.5
    assert calls[:15] == [math.fma(half, x, centre) for x in NODES]


def test_split_segment_evaluates_right_half_then_left_half():
    calls = []
    cfg = config(tol=0.0, rel_tol=0.0, max_levels=1, t_max=0.0)  # breakpoints: 0, 1e-15, 1 (τ for s = 1)
    q.forward(lambda t: calls.append(t) or t, 1.0, cfg)
    a, b = 0.0, 1e-15
    m = (a + b) * 0.5
    expected = []
    for lo, hi in [(a, b), (m, b), (a, m)]:
        half, centre = (hi - lo) * 0.5, (lo + hi) * 0.5
        expected += [math.fma(half, x, centre) for x in NODES]
    assert calls[:45] == expected


def test_callable_exception_propagates_after_one_call():
    class Boom(Exception):
        pass

    calls = []

    def f(t):
        calls.append(t)
        raise Boom("first call fails")

    with pytest.raises(Boom, match="first call fails"):
        q.forward(f, 1.0)
    assert len(calls) == 1


@pytest.mark.parametrize("value", [1, np.float64(1.0), True], ids=["int", "np.float64", "bool"])
def test_callable_result_converted_to_float(value):
    assert q.forward(lambda t: value, 1.0) == q.forward(lambda t: 1.0, 1.0)


@pytest.mark.parametrize("value", [1j, "1.0", None, [1.0]])
def test_callable_result_that_is_not_a_float_is_a_runtime_error(value):
    with pytest.raises(RuntimeError):
        q.forward(lambda t: value, 1.0)


def test_non_positive_max_levels_uses_one_kronrod_estimate_per_segment():
    calls = []
    q.forward(lambda t: calls.append(t) or math.exp(-t), 1.0, config(max_levels=-5, tol=0.0, rel_tol=0.0))
    assert len(calls) == 15 * 21  # 22 breakpoints for s = 1, t_max = 1e6


def test_nan_integrand_gives_nan_after_full_depth():
    calls = []
    got = q.forward(lambda t: calls.append(t) or math.nan, 1.0, config(max_levels=2))
    assert math.isnan(got.real)
    assert len(calls) == 21 * 15 * 7  # every segment bisected to depth 2: 1 + 2 + 4 pieces


def test_deep_bisection_does_not_exhaust_the_native_stack(run_isolated):
    # NaN for the first descent, then 0: one path 200 000 levels deep. A native
    # recursion of that depth overflows the thread's stack and kills the process.
    out = run_isolated("""
import math, _quorvane as q
depth = 200_000
n = 0
def f(t):
    global n
    n += 1
    return math.nan if n <= 15 * depth else 0.0
cfg = q.TransformConfig()
cfg.tol = math.inf
cfg.rel_tol = 0.0
cfg.max_levels = depth
cfg.t_max = 0.0   # breakpoints 0, 1e-15, 1: the deep path is in the first segment
r = q.forward(f, 1.0, cfg)
print(r, n)
""")
    assert out.returncode == 0, out.stderr[-2000:]
    value, calls = out.stdout.split()
    assert complex(value) == 0 and int(calls) == 15 * (2 * 200_000 + 1) + 11 * 15  # 11 further segments
