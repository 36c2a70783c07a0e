"""The benchmark harness: timing in alternation, result rows, the report.

Every row times our call and its peer (or floor) in alternation, takes the
median of several repeats, and states the ratio of the medians and the
accuracy of both against the exact answer. Absolute times are printed for
reading, never judged; the targets are ratios.

The rows live in one file per area, ``benchmarks/bench_<area>.py``; each
defines ``ORDER`` (its place in the table) and ``sections(ctx)``, a list of
``(name, make_rows)`` pairs. ``run.py`` finds the files, runs every section
(a failing one is reported and the rest still run) and writes the table to
benchmarks/results/latest.md and latest.json.
"""

from __future__ import annotations

import gc
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import time
import warnings
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "benchmarks" / "results"
FLOOR_BUILD = ROOT / "build" / "bench"


def build_floor(target: str) -> Path:
    """Builds one of the C++ floor programs (CMake target) with the library's flags; returns its path."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("cmake not found")
    subprocess.run([cmake, "-S", str(ROOT), "-B", str(FLOOR_BUILD), "-DCMAKE_BUILD_TYPE=Release",
                    "-DQUORVANE_BUILD_MODULE=OFF", "-DQUORVANE_BUILD_BENCHMARKS=ON"],
                   check=True, capture_output=True, text=True)
    subprocess.run([cmake, "--build", str(FLOOR_BUILD), "--target", target], check=True, capture_output=True, text=True)
    return FLOOR_BUILD / target



@dataclass(frozen=True)
class Context:
    """What every section is given: repeats for fast calls and for slow peers."""

    reps: int
    slow: int
    quick: bool


# ---------------------------------------------------------------------------
# Timing


def median(xs: list[float]) -> float:
    return statistics.median(xs)


def interleaved(calls: dict[str, Callable[[], object]], repeats: dict[str, int],
                clock: Callable[[], float] = time.perf_counter) -> dict[str, list[float]]:
    """Seconds per call of each entry, timed in alternation (one warm-up each).

    Rounds alternate their order so that a drift of the machine's load falls
    on every entry alike; an entry with fewer repeats drops out of later rounds.
    ``clock`` is wall time by default; ``time.thread_time`` counts only this
    thread's CPU time, for differences of microseconds on a shared machine.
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
                    start = clock()
                    calls[name]()
                    times[name].append(clock() - start)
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


def counted(f):
    calls = []

    def g(t):
        calls.append(t)
        return f(t)

    return g, calls


def machine_busy_seconds() -> float:
    """CPU-seconds all processes on the machine have spent so far (/proc/stat, every CPU)."""
    try:
        with open("/proc/stat") as fh:
            fields = [int(v) for v in fh.readline().split()[1:]]
    except OSError:
        return math.nan
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)  # idle + iowait
    return (sum(fields[:8]) - idle) / os.sysconf("SC_CLK_TCK")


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
    import mpmath
    import scipy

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
            f"{info['repeats']} repeats ({info['slow_repeats']} for the slow peers), ours and theirs in alternation; "
            "ratios are "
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
