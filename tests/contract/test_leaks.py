"""Leak checks: calling each function many times, on its normal path and on paths
that raise, keeps the resident memory of the process flat (native allocations
included) and leaves the reference counts of arguments, callables and their
results unchanged."""

import gc
import math
import os
import sys

import _quorvane as q
import numpy as np
import pytest
from support import component, decompose_config, transform_config

# ASan's allocator quarantine grows the resident set by design: RSS checks are
# skipped there, the reference counts are still checked.
UNDER_SANITIZER = bool(os.environ.get("QUORVANE_EXPECT_MODULE_DIR"))
PAGE = os.sysconf("SC_PAGE_SIZE")
MARGIN = 1 << 20  # bytes of growth tolerated after warm-up


def resident_bytes():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * PAGE


class Boom(Exception):
    pass


class RaiseAfter:
    """A callable returning `value` until its n-th call, which raises Boom."""

    def __init__(self, n, value):
        self.n, self.value, self.calls = n, value, 0

    def __call__(self, x):
        self.calls += 1
        if self.calls >= self.n:
            self.calls = 0
            raise Boom("stop")
        return self.value


# With s = 1e6 and t_max = 1e-15 the breakpoints are 1e-15 and 1e-6: one segment,
# and max_levels = 0 leaves it at 15 evaluations, so large batches stay cheap.
ONE_SEGMENT = transform_config(max_levels=0, t_max=1e-15)
ONE = float("1.25")  # returned by the callables; its count must not move
ONE_C = complex(0.5, 0.25)

N_BIG = 5000
T = np.linspace(0.01, 10.0, N_BIG)
F = 2.0 * np.exp(-0.7 * T) + 0.5 * np.exp(-5.0 * T)
T_LIST = [float(v) for v in T]
S_MANY = np.full(1000, 1e6 + 0j)
S_NEG_FIRST = np.concatenate([[-1.0 + 0j], np.full(9999, 1e6 + 0j)])
COMPONENTS = [component(1.0 + k, 0.1 * (k + 1), 0.5 * (k % 3), 0.1 * k) for k in range(10)]
T_SHORT = T[:: N_BIG // 400]
F_SHORT = F[:: N_BIG // 400]
SMALL_GRID = decompose_config(n_log_points=32, n_scales=8)
NO_SCALES = decompose_config(n_log_points=20000, n_scales=-1)
NOT_POSITIVE = np.concatenate([T[:-1], [0.0]])


def const(t):
    return ONE


def spectrum(s):
    return ONE_C


boom_forward = RaiseAfter(200, ONE)
boom_inverse = RaiseAfter(700, ONE_C)
utils = q.utils

# name -> (one call, the exception it must raise or None, repetitions)
CASES = {
    "forward": (lambda: q.forward(const, 1.0), None, 3000),
    "forward-neg-s": (lambda: q.forward(const, -1.0), ValueError, 20000),
    "forward-callable-raises": (lambda: q.forward(boom_forward, 1.0), Boom, 3000),
    "forward-bad-result": (lambda: q.forward(lambda t: "x", 1.0), RuntimeError, 20000),
    "forward_batch": (lambda: q.forward_batch(const, S_MANY, ONE_SEGMENT), None, 200),
    "forward_batch-neg-s": (lambda: q.forward_batch(const, S_NEG_FIRST, ONE_SEGMENT), ValueError, 500),
    "forward_batch-callable-raises": (lambda: q.forward_batch(boom_forward, S_MANY, ONE_SEGMENT), Boom, 500),
    "forward_discrete": (lambda: q.forward_discrete(T, F, S_MANY[:8], ONE_SEGMENT), None, 400),
    "forward_discrete-neg-s": (lambda: q.forward_discrete(T, F, S_NEG_FIRST[:8], ONE_SEGMENT), ValueError, 400),
    "forward_discrete-mismatch": (lambda: q.forward_discrete(T, F[:-1], S_MANY, ONE_SEGMENT), ValueError, 2000),
    "inverse_weeks": (lambda: q.inverse_weeks(spectrum, T[:2000], N=2), None, 300),
    "inverse_weeks-negative-N": (lambda: q.inverse_weeks(spectrum, T, N=-2), ValueError, 2000),
    "inverse_weeks-callable-raises": (lambda: q.inverse_weeks(boom_inverse, T, N=2), Boom, 500),
    "decompose": (lambda: q.decompose(T_SHORT, F_SHORT, SMALL_GRID), None, 100),
    "decompose-mismatch": (lambda: q.decompose(T, F[:-1]), ValueError, 2000),
    "decompose-not-positive": (lambda: q.decompose(NOT_POSITIVE, F), ValueError, 2000),
    "decompose-negative-scales": (lambda: q.decompose(T, F, NO_SCALES), ValueError, 300),
    "decompose_deflate": (lambda: q.decompose_deflate(T_SHORT, F_SHORT, max_components=2), None, 30),
    "decompose_deflate-short-f": (lambda: q.decompose_deflate(T, F[:10]), ValueError, 2000),
    "reconstruct": (lambda: q.reconstruct(COMPONENTS, T), None, 500),
    "reconstruct-bad-element": (lambda: q.reconstruct(COMPONENTS + [1.0], T), TypeError, 2000),
    "reconstruct_laplace": (lambda: q.reconstruct_laplace(COMPONENTS, S_MANY), None, 1000),
    "to_log_plane": (lambda: utils.to_log_plane(T, F, 2000), None, 1000),
    "to_log_plane-mismatch": (lambda: utils.to_log_plane(T, F[:-1]), ValueError, 2000),
    "to_log_plane-negative-n": (lambda: utils.to_log_plane(T, F, -1), ValueError, 2000),
    "suggest_log_range": (lambda: utils.suggest_log_range(T_LIST, F), None, 2000),
    "suggest_log_range-empty": (lambda: utils.suggest_log_range([], F), ValueError, 5000),
    "aic": (lambda: utils.aic(1.5, 10, 2), None, 100000),
    "bic": (lambda: utils.bic(1.5, 10, 2), None, 100000),
    "aic-out-of-range": (lambda: utils.aic(1.5, 2**31, 2), TypeError, 20000),
    "gen_step": (lambda: utils.gen_step(T), None, 2000),
    "gen_damped_sine": (lambda: utils.gen_damped_sine(T), None, 2000),
    "gen_exp_sum": (lambda: utils.gen_exp_sum(T, [1.0, 2.0], [0.5, 3.0]), None, 2000),
    "gen_exp_sum-mismatch": (lambda: utils.gen_exp_sum(T, [1.0, 2.0], [0.5]), ValueError, 5000),
    "gen_diffusion": (lambda: utils.gen_diffusion(T_LIST), None, 2000),
    "add_noise": (lambda: utils.add_noise(F, 0.1, 7), None, 2000),
    "estimate_noise": (lambda: utils.estimate_noise(F), None, 2000),
}


def run(case, times):
    call, raises, _ = CASES[case]
    for _ in range(times):
        if raises is None:
            call()
        else:
            try:
                call()
            except raises:
                pass
            else:
                raise AssertionError(f"{case}: expected {raises.__name__}")


@pytest.mark.skipif(UNDER_SANITIZER, reason="ASan's quarantine grows the resident set")
@pytest.mark.parametrize("case", list(CASES))
def test_resident_memory_stays_flat(case):
    reps = CASES[case][2]
    run(case, max(20, reps // 5))  # warm-up: allocator arenas, thread stacks, caches
    gc.collect()
    before = resident_bytes()
    run(case, reps)
    gc.collect()
    grown = resident_bytes() - before
    assert grown <= MARGIN, f"{case}: resident memory grew by {grown} bytes over {reps} calls"


# ------------------------------------------------------------ reference counts


def counts(objects):
    return [sys.getrefcount(o) for o in objects]


class Tracked:
    """Argument objects built afresh, so that their counts are not shared with module globals."""

    def __init__(self):
        self.t_list = [0.01 * (i + 1) + 0.5 for i in range(64)]
        self.f_list = [math.exp(-v) for v in self.t_list]
        self.t = np.array(self.t_list)
        self.f = np.array(self.f_list)
        self.t32 = self.t.astype(np.float32)
        self.s = np.array([1e6 + 0j, 2e6 + 1j])
        self.s_list = [complex(1e6, 0.0), complex(2e6, 1.0)]
        self.cfg = transform_config(max_levels=2)
        self.dcfg = decompose_config(n_log_points=16, n_scales=4)
        self.components = [component(1.0, 0.5), component(2.0, 3.0, 1.0, 0.5)]
        self.value = float("0.75")
        self.cvalue = complex(0.75, -0.5)
        value, cvalue = self.value, self.cvalue
        self.f_callable = lambda t: value
        self.F_callable = lambda s: cvalue

    def objects(self):
        return [self.t_list, self.t_list[3], self.f_list, self.f_list[5], self.t, self.f, self.t32, self.s,
                self.s_list, self.s_list[1], self.cfg, self.dcfg, self.components, self.components[1],
                self.value, self.cvalue, self.f_callable, self.F_callable]


def boom(x):
    raise Boom("inside the callable")


def not_a_number(x):
    return "not a number"


# name -> one call on the tracked objects, and the exception it raises (or None)
REFCOUNT_CASES = {
    "forward": (lambda a: q.forward(a.f_callable, a.s_list[1], a.cfg), None),
    "forward-raises": (lambda a: q.forward(boom, a.s_list[1], a.cfg), Boom),
    "forward-neg-s": (lambda a: q.forward(a.f_callable, -1.0, a.cfg), ValueError),
    "forward-bad-result": (lambda a: q.forward(not_a_number, 1.0, a.cfg), RuntimeError),
    "forward_batch": (lambda a: q.forward_batch(a.f_callable, a.s, a.cfg), None),
    "forward_batch-list": (lambda a: q.forward_batch(a.f_callable, a.s_list, a.cfg), None),
    "forward_batch-raises": (lambda a: q.forward_batch(boom, a.s, a.cfg), Boom),
    "forward_discrete": (lambda a: q.forward_discrete(a.t, a.f_list, a.s, a.cfg), None),
    "forward_discrete-mismatch": (lambda a: q.forward_discrete(a.t, a.f_list[:-1], a.s, a.cfg), ValueError),
    "inverse_weeks": (lambda a: q.inverse_weeks(a.F_callable, a.t_list, 0.0, 0.0, 6, a.cfg), None),
    "inverse_weeks-raises": (lambda a: q.inverse_weeks(boom, a.t, N=6), Boom),
    "inverse_weeks-bad-result": (lambda a: q.inverse_weeks(not_a_number, a.t, N=6), RuntimeError),
    "inverse_weeks-negative-N": (lambda a: q.inverse_weeks(a.F_callable, a.t, N=-3), ValueError),
    "decompose": (lambda a: q.decompose(a.t, a.f, a.dcfg), None),
    "decompose-mismatch": (lambda a: q.decompose(a.t_list, a.f_list[:-1], a.dcfg), ValueError),
    "decompose_deflate": (lambda a: q.decompose_deflate(a.t32, a.f_list, a.dcfg, 2), None),
    "decompose_deflate-short-f": (lambda a: q.decompose_deflate(a.t, a.f_list[:3], a.dcfg), ValueError),
    "reconstruct": (lambda a: q.reconstruct(a.components, a.t_list), None),
    "reconstruct-generator": (lambda a: q.reconstruct((c for c in a.components), a.t), None),
    "reconstruct-bad-element": (lambda a: q.reconstruct(a.components + [a.value], a.t), TypeError),
    "reconstruct_laplace": (lambda a: q.reconstruct_laplace(a.components, a.s_list), None),
    "to_log_plane": (lambda a: utils.to_log_plane(a.t, a.f_list, 32), None),
    "to_log_plane-mismatch": (lambda a: utils.to_log_plane(a.t, a.f_list[:-1], 32), ValueError),
    "suggest_log_range": (lambda a: utils.suggest_log_range(a.t_list, a.f), None),
    "aic": (lambda a: utils.aic(a.value, 10, 2), None),
    "bic": (lambda a: utils.bic(a.value, 10, 2), None),
    "gen_step": (lambda a: utils.gen_step(a.t_list, a.value, a.value), None),
    "gen_damped_sine": (lambda a: utils.gen_damped_sine(a.t32, a.value, a.value), None),
    "gen_exp_sum": (lambda a: utils.gen_exp_sum(a.t, a.f_list[:2], a.t_list[:2]), None),
    "gen_exp_sum-mismatch": (lambda a: utils.gen_exp_sum(a.t, a.f_list[:2], a.t_list[:3]), ValueError),
    "gen_diffusion": (lambda a: utils.gen_diffusion(a.t, a.value), None),
    "add_noise": (lambda a: utils.add_noise(a.f_list, a.value, 3), None),
    "estimate_noise": (lambda a: utils.estimate_noise(a.f_list), None),
}


@pytest.mark.parametrize("case", list(REFCOUNT_CASES))
def test_reference_counts_are_unchanged(case):
    call, raises = REFCOUNT_CASES[case]
    args = Tracked()
    objects = args.objects()
    for cls in (Boom, q.ExponentialComponent, q.TransformConfig, q.DecomposeConfig):
        objects.append(cls)

    def once():
        if raises is None:
            call(args)
            return
        with pytest.raises(raises):
            call(args)

    once()  # first call: lazily created caches (type info, interned names)
    gc.collect()
    before = counts(objects)
    for _ in range(50):
        once()
    gc.collect()
    after = counts(objects)
    changed = [(i, b, a) for i, (b, a) in enumerate(zip(before, after)) if b != a]
    assert not changed, f"{case}: reference counts changed (index, before, after): {changed}"
    assert sys.exc_info() == (None, None, None)
