"""Benchmarks of the forward transforms and the real-axis inverse."""

from __future__ import annotations

import collections
import hashlib
import json
import math
import os
import shutil
import subprocess
import sys
import time
from collections.abc import Callable

import _quorvane as q
import numpy as np
from harness import (
    QUAD_LADDER,
    Context,
    Row,
    Side,
    calibrate,
    counted,
    fmt_time,
    interleaved,
    ladder_note,
    machine_busy_seconds,
    max_abs_error,
    median,
)

ORDER = 10

# ---------------------------------------------------------------------------
# Forward transform of a Python callable


def callable_f(t: float) -> float:
    return math.exp(-t) * math.cos(2.0 * t)


def callable_exact(s: complex) -> complex:
    return (s + 1) / ((s + 1) ** 2 + 4)


CALLABLE_S = [0.05 * 1.9**k for k in range(10)] + [0.05 * 1.9**k * (0.5 + 1j) for k in range(10)]


def quad_transform(f: Callable[[float], float], s_values, a: float, b: float, eps: float, limit: int):
    """F(s) by scipy.integrate.quad: real and imaginary parts separately; for a
    real s only the real part, without the cosine."""
    from scipy.integrate import quad

    out = []
    for s in s_values:
        sr, si = s.real, s.imag
        if si == 0.0:
            out.append(complex(quad(lambda t: f(t) * math.exp(-sr * t), a, b,
                                    epsabs=eps, epsrel=eps, limit=limit)[0], 0.0))
            continue
        re_part = quad(lambda t: f(t) * math.exp(-sr * t) * math.cos(si * t), a, b,
                       epsabs=eps, epsrel=eps, limit=limit)[0]
        im_part = quad(lambda t: -f(t) * math.exp(-sr * t) * math.sin(si * t), a, b,
                       epsabs=eps, epsrel=eps, limit=limit)[0]
        out.append(complex(re_part, im_part))
    return np.array(out)


def rows_forward_callable(repeats: int) -> list[Row]:
    exact = np.array([callable_exact(s) for s in CALLABLE_S])

    def ours():
        return [q.forward(callable_f, s) for s in CALLABLE_S]

    ours_err = max_abs_error(ours(), exact)
    eps, peer_err, tried = calibrate(lambda e: quad_transform(callable_f, CALLABLE_S, 0.0, math.inf, e, 200),
                                     exact, ours_err, QUAD_LADDER)

    # Evaluations of f per s, and the arguments our quadrature used.
    g, our_args = counted(callable_f)
    for s in CALLABLE_S:
        q.forward(g, s)
    g, peer_args = counted(callable_f)
    quad_transform(g, CALLABLE_S, 0.0, math.inf, eps, 200)
    our_evals, peer_evals = len(our_args) / len(CALLABLE_S), len(peer_args) / len(CALLABLE_S)

    def peer():
        return quad_transform(callable_f, CALLABLE_S, 0.0, math.inf, eps, 200)

    def floor():
        collections.deque(map(callable_f, our_args), maxlen=0)

    # The floor is timed in a set of its own: a peer that churns through Python
    # objects between the calls would disturb the comparison with the floor.
    times = interleaved({"ours": ours, "peer": peer}, {"ours": repeats, "peer": repeats})
    fl = interleaved({"ours": ours, "floor": floor}, {"ours": repeats, "floor": repeats})
    what = "f(t) = e^-t·cos 2t, 10 real and 10 complex s with |s| from 0.05 to 18"
    return [
        Row("forward_callable", "forward of a Python callable, 20 values of s",
            Side("`forward`, default cfg", times["ours"], ours_err, f"{our_evals:.0f} f-evaluations per s",
                 {"f_evaluations_per_s": our_evals}),
            Side(f"`scipy.integrate.quad` on [0, ∞), re and im parts, epsabs=epsrel={eps:g}", times["peer"],
                 peer_err, f"{peer_evals:.0f} f-evaluations per s",
                 {"f_evaluations_per_s": peer_evals, "eps": eps, "ladder": tried}),
            "speedup", 1.0, f"{what}; {ladder_note(eps, tried, ours_err)}"),
        Row("forward_overhead", "forward overhead",
            Side("`forward`, same 20 values of s, timed with the floor", fl["ours"], ours_err),
            Side(f"bare calls of the same f: `map(f, args)` over the {len(our_args)} arguments `forward` used",
                 fl["floor"]),
            "overhead", 1.3,
            "the floor passes ready-made floats; ours also makes each argument, takes e^-st and runs the rule"),
    ]


# ---------------------------------------------------------------------------
# Forward transform of sampled data


def sampled_data(n: int = 10_000):
    t = np.linspace(0.0, 40.0, n)
    return t, np.exp(-t) * np.cos(2.0 * t)


def sampled_s(n_sigma: int) -> np.ndarray:
    shapes = np.array([1, 1 + 1j, 1 + 3j, 0.5 + 2j, 1 + 0.1j, 1 + 10j, 1 + 0.5j, 0.2 + 1j, 1 + 5j, 1 + 0.01j])
    return (np.geomspace(0.1, 10.0, n_sigma)[:, None] * shapes[None, :]).ravel()


def rows_discrete(repeats: int, peer_repeats: int) -> list[Row]:
    from scipy.integrate import quad_vec
    from scipy.interpolate import CubicSpline

    t, f = sampled_data()
    s = sampled_s(20)
    exact = callable_exact(s)

    def ours():
        return q.forward_discrete(t, f, s)

    ours_err = max_abs_error(ours(), exact)

    def spline_quad(eps):
        cs = CubicSpline(t, f, bc_type="natural")
        return quad_transform(lambda x: float(cs(x)), s, float(t[0]), float(t[-1]), eps, 1000)

    eps, peer_err, tried = calibrate(spline_quad, exact, ours_err, QUAD_LADDER[:5])

    def spline_quad_vec(eps):
        cs = CubicSpline(t, f, bc_type="natural")
        return quad_vec(lambda x: cs(x) * np.exp(-s * x), float(t[0]), float(t[-1]), epsabs=eps, epsrel=0.0,
                        norm="max", limit=10_000)[0]

    eps_vec, vec_err, tried_vec = calibrate(spline_quad_vec, exact, ours_err, QUAD_LADDER[:5])

    times = interleaved({"ours": ours, "peer": lambda: spline_quad(eps), "vec": lambda: spline_quad_vec(eps_vec)},
                        {"ours": repeats, "peer": peer_repeats, "vec": repeats})
    what = ("10 000 samples of e^-t·cos 2t on [0, 40]; 200 values of s (Re s from 0.1 to 10, |Im s| up to 100); "
            "both sides integrate the same natural spline, whose interpolation error bounds both accuracies")
    spline_label = "SciPy natural `CubicSpline` (built in the timed call) + "
    return [
        Row("discrete", "sampled data, 10 000 samples, 200 values of s",
            Side("`forward_discrete`, default cfg, all cores", times["ours"], ours_err),
            Side(spline_label + f"`quad` per s, re and im, epsabs=epsrel={eps:g}", times["peer"], peer_err,
                 extra={"eps": eps, "ladder": tried}),
            "speedup", 20.0, f"{what}; {ladder_note(eps, tried, ours_err)}"),
        Row("discrete_vec", "sampled data, vectorised SciPy route (for reference)",
            Side("`forward_discrete`, as above", times["ours"], ours_err),
            Side(spline_label + f"one `quad_vec` over all 200 s, epsabs={eps_vec:g}", times["vec"], vec_err,
                 extra={"eps": eps_vec, "ladder": tried_vec}),
            "speedup", None, "not a target: the fastest SciPy route we know for many s at once; "
            + ladder_note(eps_vec, tried_vec, ours_err)),
    ]


SCALING_SIGMAS = 300  # 3 000 values of s: one call takes well over 100 ms on one core


def scaling_worker(repeats: int) -> None:
    """Child process of the scaling row: time forward_discrete on the CPUs it was given."""
    t, f = sampled_data()
    s = sampled_s(SCALING_SIGMAS)
    result = q.forward_discrete(t, f, s)  # warm-up, and the bits to compare
    times, cpu_times, machine_busy = [], [], []
    for _ in range(repeats):
        busy_start = machine_busy_seconds()
        cpu_start, start = time.process_time(), time.perf_counter()
        q.forward_discrete(t, f, s)
        times.append(time.perf_counter() - start)
        cpu_times.append(time.process_time() - cpu_start)
        machine_busy.append(machine_busy_seconds() - busy_start)
    digest = hashlib.sha256(np.asarray(result, dtype=complex).tobytes()).hexdigest()
    print(json.dumps({"times_s": times, "cpu_times_s": cpu_times, "machine_busy_s": machine_busy,
                      "cpus": sorted(os.sched_getaffinity(0)), "digest": digest}))


def rows_scaling(rounds: int, repeats: int) -> list[Row]:
    if shutil.which("taskset") is None:
        raise RuntimeError("taskset not found (util-linux)")
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        raise RuntimeError(f"this process may use only CPU {cpus}; the scaling row needs two")
    both = f"{cpus[0]},{cpus[1]}"

    def run(cpu_list: str) -> dict:
        out = subprocess.run(["taskset", "-c", cpu_list, sys.executable, __file__, "--scaling-worker", str(repeats)],
                             check=True, capture_output=True, text=True)
        return json.loads(out.stdout)

    one, two, cpu_one, cpu_two, others_two, digests = [], [], [], [], [], set()
    for r in range(rounds):
        for cpu_list in ([str(cpus[0]), both] if r % 2 == 0 else [both, str(cpus[0])]):
            res = run(cpu_list)
            pinned = "," not in cpu_list
            (one if pinned else two).extend(res["times_s"])
            (cpu_one if pinned else cpu_two).extend(res["cpu_times_s"])
            if not pinned:
                others_two += [busy - ours for busy, ours in zip(res["machine_busy_s"], res["cpu_times_s"])]
            digests.add(res["digest"])
    same = "bit-identical results on 1 and 2 cores" if len(digests) == 1 else "RESULTS DIFFER between runs"
    # Where a shortfall comes from: the 2-core call keeps both cores busy if
    # CPU time / wall time is near 2; CPU time per call above the 1-core call's
    # means each core got slower while both ran (shared machine, clocks, caches).
    busy = median(cpu_two) / median(two)
    inflation = median(cpu_two) / median(cpu_one)
    others = max(0.0, sum(others_two) / sum(two))  # /proc/stat counts in clock ticks: a rough figure
    n_s = 10 * SCALING_SIGMAS
    return [Row("scaling", "parallel scaling",
                Side(f"`forward_discrete` on CPUs {both}", two,
                     extra={"cpu_times_s": cpu_two, "cpu_per_wall": busy, "other_processes_cores": others}),
                Side(f"the same call pinned to CPU {cpus[0]} (`taskset -c {cpus[0]}`, subprocess)", one,
                     extra={"cpu_times_s": cpu_one}),
                "scaling", 1.8,
                f"10 000 samples, {n_s:,} values of s, chosen so that one call takes ≈ {fmt_time(median(one))} "
                f"on one core; {same}; both sides in subprocesses, alternating; the 2-core call kept "
                f"{busy:.2f} cores busy and needed {inflation:.2f}× the CPU time of the 1-core call, while "
                f"other processes kept ≈ {others:.1f} cores busy (below 2 busy cores, one of the two static "
                "halves finished first)")]


# ---------------------------------------------------------------------------
# Numerical inverse


def inverse_F(s):
    return 1 / (s + 1)


def rows_inverse(repeats: int, peer_repeats: int) -> list[Row]:
    import mpmath

    times_t = np.linspace(0.1, 10.0, 200)
    exact = np.exp(-times_t)

    def ours():
        return q.inverse_weeks(inverse_F, times_t)

    def mp(method):
        return lambda: [float(mpmath.invertlaplace(inverse_F, float(x), method=method)) for x in times_t]

    ours_err = max_abs_error(ours(), exact)
    args = []
    q.inverse_weeks(lambda s: args.append(s) or inverse_F(s), times_t)

    def floor():
        collections.deque(map(inverse_F, args), maxlen=0)

    peers = {m: mp(m) for m in ("stehfest", "talbot")}
    errors = {m: max_abs_error(call(), exact) for m, call in peers.items()}
    times = interleaved({"ours": ours, **peers}, {"ours": repeats, "stehfest": peer_repeats, "talbot": peer_repeats})
    fl = interleaved({"ours": ours, "floor": floor}, {"ours": repeats, "floor": repeats})  # a set of its own
    what = f"F(s) = 1/(s+1) at 200 times in [0.1, 10]; mpmath at its default {mpmath.mp.dps} digits"
    rows = [Row(f"inverse_{m}", f"inverse, 1/(s+1) at 200 times, vs mpmath {m}",
                Side("`inverse_weeks`, N = 64 (18 terms)", times["ours"], ours_err),
                Side(f"`mpmath.invertlaplace(method='{m}')` per time", times[m], errors[m]),
                "speedup", None, what) for m in peers]
    rows.append(Row("inverse_overhead", "inverse overhead",
                    Side("`inverse_weeks`, same 200 times, timed with the floor", fl["ours"], ours_err),
                    Side(f"bare calls of the same F: `map(F, args)` over the {len(args)} complex arguments "
                         f"({len(args) // len(times_t)} per time: 18 terms and 14 for the formula's check)",
                         fl["floor"]),
                    "overhead", 1.3, "the floor passes ready-made complex numbers"))
    return rows


def sections(ctx: Context) -> list[tuple[str, Callable[[], list[Row]]]]:
    return [
        ("forward of a callable", lambda: rows_forward_callable(ctx.reps)),
        ("sampled data", lambda: rows_discrete(ctx.reps, ctx.slow)),
        ("parallel scaling", lambda: rows_scaling(2 if ctx.quick else 6, 2 if ctx.quick else 4)),
        ("inverse", lambda: rows_inverse(ctx.reps, ctx.slow)),
    ]


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "--scaling-worker":
    scaling_worker(int(sys.argv[2]))
