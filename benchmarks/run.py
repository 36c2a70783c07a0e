"""Benchmarks of _quorvane against SciPy and mpmath routes and against floors.

Everything is measured side by side in one run on one machine: each row times
our call and its peer (or floor) in alternation, takes the median of several
repeats, and states the ratio of the medians and the accuracy of both against
the exact answer. Absolute times are printed for reading, never judged; the
targets are ratios. Prints one table and writes it to benchmarks/results/
latest.md and latest.json.

    python benchmarks/run.py            # what `make bench` runs
    python benchmarks/run.py --readme   # also put the table into README.md
    python benchmarks/run.py --quick    # fewer repeats, for trying things out
"""

from __future__ import annotations

import argparse
import collections
import datetime
import gc
import hashlib
import json
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import numpy as np

import _quorvane as q

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "benchmarks" / "results"
FLOOR_BUILD = ROOT / "build" / "bench"

# ---------------------------------------------------------------------------
# Timing


def median(xs: list[float]) -> float:
    return statistics.median(xs)


def interleaved(calls: dict[str, Callable[[], object]], repeats: dict[str, int]) -> dict[str, list[float]]:
    """Seconds per call of each entry, timed in alternation (one warm-up each).

    Rounds alternate their order so that a drift of the machine's load falls
    on every entry alike; an entry with fewer repeats drops out of later rounds.
    """
    for call in calls.values():
        call()
    times: dict[str, list[float]] = {name: [] for name in calls}
    names = list(calls)
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for r in range(max(repeats.values())):
            for name in names if r % 2 == 0 else reversed(names):
                if r < repeats[name]:
                    start = time.perf_counter()
                    calls[name]()
                    times[name].append(time.perf_counter() - start)
    finally:
        if gc_was_enabled:
            gc.enable()
    return times


def fmt_time(seconds: float) -> str:
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f} µs"
    if seconds < 1.0:
        return f"{seconds * 1e3:.3g} ms"
    return f"{seconds:.3g} s"


def fmt_err(e: float | None) -> str:
    return "—" if e is None else f"{e:.1e}"


# ---------------------------------------------------------------------------
# Result rows


@dataclass
class Side:
    label: str                       # what was called, with its settings
    times: list[float]
    error: float | None = None       # max |result - exact| over the row's points
    note: str = ""                   # accuracy details that are not one number
    extra: dict = field(default_factory=dict)

    @property
    def median(self) -> float:
        return median(self.times)


@dataclass
class Row:
    key: str
    title: str
    ours: Side
    peer: Side
    ratio_kind: str                  # "speedup": peer/ours; "overhead": ours/peer; "scaling": 1 core/2 cores
    target: float | None             # None: report only
    notes: str = ""

    @property
    def ratio(self) -> float:
        if self.ratio_kind == "overhead":
            return self.ours.median / self.peer.median
        return self.peer.median / self.ours.median

    @property
    def met(self) -> bool | None:
        if self.target is None:
            return None
        return self.ratio <= self.target if self.ratio_kind == "overhead" else self.ratio >= self.target

    def ratio_text(self) -> str:
        r = self.ratio
        if self.ratio_kind == "overhead":
            return f"{r:.2f}× of floor"
        if self.ratio_kind == "scaling":
            return f"{r:.2f}× (1 core / 2)"
        return f"{r:.3g}× faster" if r >= 1 else f"{1 / r:.3g}× slower"

    def target_text(self) -> str:
        if self.target is None:
            return "report"
        if self.ratio_kind == "overhead":
            return f"≤ {self.target:g}×"
        if self.ratio_kind == "scaling":
            return f"≥ {self.target:g}×"
        return "at least as fast" if self.target == 1 else f"≥ {self.target:g}× faster"

    def verdict(self) -> str:
        return {None: "—", True: "met", False: "**missed**"}[self.met]

    def as_json(self) -> dict:
        def side(s: Side) -> dict:
            return {"label": s.label, "median_s": s.median, "times_s": s.times, "max_abs_error": s.error,
                    "accuracy_note": s.note, **s.extra}

        return {"key": self.key, "row": self.title, "ours": side(self.ours), "compared_with": side(self.peer),
                "ratio": self.ratio, "ratio_kind": self.ratio_kind, "target": self.target, "met": self.met,
                "notes": self.notes}


def max_abs_error(got, exact) -> float:
    return float(np.max(np.abs(np.asarray(got, dtype=complex) - np.asarray(exact, dtype=complex))))


def quiet_integration_warnings():
    from scipy.integrate import IntegrationWarning

    warnings.simplefilter("ignore", IntegrationWarning)


# Tolerance ladders for the SciPy peers: the loosest rung whose error is at
# most ours is used, so the peer is timed at equal or better accuracy.
QUAD_LADDER = [1.49e-8, 1e-9, 1e-10, 1e-11, 1e-12, 1e-13, 1e-14]


def calibrate(run: Callable[[float], np.ndarray], exact: np.ndarray, bar: float, ladder: list[float]):
    tried = []
    for eps in ladder:
        err = max_abs_error(run(eps), exact)
        tried.append((eps, err))
        if err <= bar:
            return eps, err, tried
    return ladder[-1], tried[-1][1], tried


def ladder_note(eps: float, tried, bar: float) -> str:
    reached = tried[-1][1] <= bar
    steps = ", ".join(f"{e:g}→{err:.1e}" for e, err in tried)
    head = f"eps={eps:g} is the loosest that reaches our error" if reached else \
        f"no rung reached our error; timed at eps={eps:g}"
    return f"{head} (tried {steps})"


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


def counted(f):
    calls = []

    def g(t):
        calls.append(t)
        return f(t)

    return g, calls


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


def machine_busy_seconds() -> float:
    """CPU-seconds all processes on the machine have spent so far (/proc/stat, every CPU)."""
    try:
        with open("/proc/stat") as fh:
            fields = [int(v) for v in fh.readline().split()[1:]]
    except OSError:
        return math.nan
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)  # idle + iowait
    return (sum(fields[:8]) - idle) / os.sysconf("SC_CLK_TCK")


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
                         "(18 per time)", fl["floor"]),
                    "overhead", 1.3, "the floor passes ready-made complex numbers"))
    return rows


# ---------------------------------------------------------------------------
# Decompositions

TRUE_AMPLITUDES = [1.0, 0.6, 0.3]
TRUE_RATES = [5.0, 0.5, 0.05]


def decay_data():
    t = np.geomspace(0.01, 100.0, 1000)
    f = q.utils.add_noise(q.utils.gen_exp_sum(t, TRUE_AMPLITUDES, TRUE_RATES), sigma=0.002, seed=7)
    return t, f


def rates_note(rates) -> str:
    found = ", ".join(f"{r:.3g}" for r in sorted(rates, reverse=True)) or "none"
    return f"{len(rates)} rate{'s' if len(rates) != 1 else ''} found: {found}"


def rate_error(rates) -> float | None:
    """Largest relative error of the found rates against the true ones, both sorted; None if the count differs."""
    if len(rates) != len(TRUE_RATES):
        return None
    pairs = zip(sorted(rates), sorted(TRUE_RATES))
    return max(abs(r - true) / true for r, true in pairs)


def build_floor() -> Path:
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("cmake not found")
    subprocess.run([cmake, "-S", str(ROOT), "-B", str(FLOOR_BUILD), "-DCMAKE_BUILD_TYPE=Release",
                    "-DQUORVANE_BUILD_MODULE=OFF", "-DQUORVANE_BUILD_BENCHMARKS=ON"],
                   check=True, capture_output=True, text=True)
    subprocess.run([cmake, "--build", str(FLOOR_BUILD), "--target", "quorvane_floor"],
                   check=True, capture_output=True, text=True)
    return FLOOR_BUILD / "quorvane_floor"


def rows_decompose(rounds: int, repeats: int) -> list[Row]:
    t, f = decay_data()
    cfg = q.DecomposeConfig()
    x_grid, _ = q.utils.to_log_plane(t, f, cfg.n_log_points)
    floor_exe = build_floor()
    floor_args = [str(floor_exe), repr(float(x_grid[0])), repr(float(x_grid[-1])), str(cfg.n_log_points),
                  str(cfg.n_scales), repr(cfg.scale_min), repr(cfg.scale_max), str(repeats)]

    def ours():
        return q.decompose(t, f)

    found = ours()
    ours_times, floor_times, calls = [], [], None
    for r in range(rounds):
        batch = interleaved({"ours": ours}, {"ours": repeats})["ours"]
        res = json.loads(subprocess.run(floor_args, check=True, capture_output=True, text=True).stdout)
        ours_times += batch
        floor_times += res["times_s"]
        calls = res["exp_calls"]
    rates = [c.rate for c in found]
    return [Row("decompose", "wavelet decomposition, defaults, 1 000 samples",
                Side("`decompose`, default `DecomposeConfig`", ours_times, rate_error(rates), rates_note(rates),
                     {"rates": rates, "amplitudes": [c.amplitude for c in found]}),
                Side(f"C++ floor: the bare {cfg.n_scales}·{cfg.n_log_points}² = {calls:,} exponentials of the "
                     "direct sum (benchmarks/floor.cpp, the library's flags)", floor_times),
                "overhead", 1.5,
                "0.002-noise sum of three exponentials, rates 5, 0.5, 0.05, on 1 000 log-spaced times in "
                "[0.01, 100]; error = largest relative rate error when three components are found; "
                "floor and ours alternate in rounds")]


def rows_deflate(repeats: int) -> list[Row]:
    from scipy.optimize import curve_fit

    t, f = decay_data()
    cfg = q.DecomposeConfig()
    cfg.use_aic = False

    def ours():
        return q.decompose_deflate(t, f, cfg, max_components=3)

    # curve_fit starts where the deflation's own rate grid is: its quartiles,
    # with the first sample's value split evenly between the amplitudes.
    lo, hi = max(1e-6, 0.25 / float(t.max())), 4.0 / float(t.min())
    start_rates = [lo * (hi / lo) ** (c / 99.0) for c in (25, 50, 75)]
    p0 = [v for r in start_rates for v in (float(f[0]) / 3.0, r)]

    def model(x, a1, l1, a2, l2, a3, l3):
        return a1 * np.exp(-l1 * x) + a2 * np.exp(-l2 * x) + a3 * np.exp(-l3 * x)

    def peer():
        return curve_fit(model, t, f, p0=p0, maxfev=20_000)[0]

    found = ours()
    params = peer()
    ours_rates = [c.rate for c in found]
    peer_rates = [float(params[i]) for i in (1, 3, 5)]
    times = interleaved({"ours": ours, "peer": peer}, {"ours": repeats, "peer": repeats})
    return [Row("deflate", "deflation, 1 000 samples, 3 components",
                Side("`decompose_deflate`, max_components=3, use_aic=False", times["ours"],
                     rate_error(ours_rates), rates_note(ours_rates), {"rates": ours_rates}),
                Side("`scipy.optimize.curve_fit`, 3-exponential model, start at the quartiles of the "
                     f"deflation's rate grid ({', '.join(f'{r:.3g}' for r in start_rates)})",
                     times["peer"], rate_error(peer_rates), rates_note(peer_rates), {"rates": peer_rates}),
                "speedup", None,
                "same data as the wavelet row; error = largest relative rate error against 5, 0.5, 0.05")]


# ---------------------------------------------------------------------------
# Report


def machine() -> dict:
    cpu = platform.processor()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    import scipy
    import mpmath

    try:
        compiler = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        compiler = "unknown"
    try:
        commit = subprocess.run(["git", "-C", str(ROOT), "describe", "--always", "--dirty"],
                                capture_output=True, text=True).stdout.strip()
    except OSError:
        commit = "unknown"
    return {"cpu": cpu, "cpus": os.cpu_count(), "python": platform.python_version(), "numpy": np.__version__,
            "scipy": scipy.__version__, "mpmath": mpmath.__version__, "compiler": compiler, "commit": commit}


def render_markdown(rows: list[Row], info: dict) -> str:
    head = ("| # | row | ours | median | compared with | median | ratio | target | | max error: ours | theirs |\n"
            "|---|---|---|---|---|---|---|---|---|---|---|\n")
    lines, notes = [], []
    for i, r in enumerate(rows, 1):
        def err(side: Side) -> str:
            text = fmt_err(side.error)
            return f"{text} ({side.note})" if side.note else text

        cells = [str(i), r.title, r.ours.label, fmt_time(r.ours.median), r.peer.label, fmt_time(r.peer.median),
                 r.ratio_text(), r.target_text(), r.verdict(), err(r.ours), err(r.peer)]
        lines.append("| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |")
        notes.append(f"{i}. {r.notes}")
    load = " → ".join(f"{a:.2f}" for a in info["load_average"])
    meta = (f"Measured {info['date']} on {info['cpu']} ({info['cpus']} CPUs, shared; 1-minute load average "
            f"{load} from start to end), Python {info['python']}, NumPy {info['numpy']}, SciPy {info['scipy']}, "
            f"mpmath {info['mpmath']}, {info['compiler']}, commit {info['commit']}. Medians of "
            f"{info['repeats']} repeats ({info['slow_repeats']} for the slow peers), ours and theirs in alternation; ratios are "
            "of medians within this run, and only ratios are judged. \"max error\" is the largest "
            "|result − exact| over the row's points (for the decompositions: the largest relative error of "
            "the three rates, — when the count differs).")
    return head + "\n".join(lines) + "\n\n" + "\n".join(notes) + "\n\n" + meta + "\n"


def update_readme(table: str) -> None:
    readme = ROOT / "README.md"
    text = readme.read_text()
    start, end = "<!-- bench-table -->", "<!-- /bench-table -->"
    if start not in text or end not in text:
        raise RuntimeError("README.md has no bench-table markers")
    block = f"{start}\nMade by `make bench` (`python benchmarks/run.py --readme`):\n\n{table}{end}"
    text = re.sub(re.escape(start) + ".*?" + re.escape(end), lambda _: block, text, count=1, flags=re.S)
    readme.write_text(text)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--readme", action="store_true", help="also write the table into README.md")
    parser.add_argument("--quick", action="store_true", help="fewer repeats (for trying things out)")
    parser.add_argument("--scaling-worker", type=int, metavar="REPEATS", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.scaling_worker is not None:
        scaling_worker(args.scaling_worker)
        return 0

    quiet_integration_warnings()
    reps = 5 if args.quick else 25     # fast calls
    slow = 3 if args.quick else 5      # peers that take a second or so per call
    load_start = os.getloadavg()[0]
    started = time.perf_counter()
    rows: list[Row] = []
    sections = [
        ("forward of a callable", lambda: rows_forward_callable(reps)),
        ("sampled data", lambda: rows_discrete(reps, slow)),
        ("parallel scaling", lambda: rows_scaling(2 if args.quick else 6, 2 if args.quick else 4)),
        ("inverse", lambda: rows_inverse(reps, slow)),
        ("wavelet decomposition", lambda: rows_decompose(3, slow)),
        ("deflation", lambda: rows_deflate(reps)),
    ]
    failures: list[str] = []
    for name, make in sections:
        t0 = time.perf_counter()
        try:
            new = make()
        except Exception as exc:  # one broken section must not hide the others
            failures.append(f"{name}: {type(exc).__name__}: {exc}")
            print(f"[{time.perf_counter() - t0:6.1f} s] {name}: FAILED {exc!r}", file=sys.stderr, flush=True)
            continue
        rows += new
        print(f"[{time.perf_counter() - t0:6.1f} s] {name}: "
              + "; ".join(f"{r.key} {r.ratio_text()} ({r.verdict()})" for r in new), file=sys.stderr, flush=True)

    info = machine()
    info.update(date=datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                load_average=[load_start, os.getloadavg()[0]], repeats=reps, slow_repeats=slow,
                wall_s=time.perf_counter() - started, module=q.__file__)
    table = render_markdown(rows, info)
    if failures:
        table += "\nNot measured: " + "; ".join(failures) + "\n"
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "latest.md").write_text("# Benchmarks\n\n" + table)
    (RESULTS / "latest.json").write_text(json.dumps({"machine": info, "rows": [r.as_json() for r in rows], "failures": failures},
                                                    indent=2) + "\n")
    if args.readme:
        update_readme(table)
    print(table)
    print(f"written to {RESULTS / 'latest.md'} and latest.json ({info['wall_s']:.0f} s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
