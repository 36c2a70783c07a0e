"""The cost of the public package's checks: ``quorvane`` against ``_quorvane``.

The checks must cost at most 5 µs per call on 1 000-sample inputs and nothing
per evaluation of a user's callable. Two measurements:

* every one of the eighteen functions with the contract's call replaced by a
  stub that returns at once, against the stub alone: what remains is exactly
  the wrapper (conversion, checks, the NaN probe of the callables), without
  the noise of a computation that takes milliseconds;
* end to end, public against raw, for a cheap function (``to_log_plane``),
  where the difference is visible above the noise;
* the NaN probe of ``forward`` (one evaluation per quadrature segment), as
  evaluations counted and time against the raw call.

The judged number is a difference of medians in microseconds, not a ratio.
For the callables the evaluations are also counted: the public call adds one
evaluation per quadrature segment (the NaN probe) and none per evaluation.
"""

from __future__ import annotations

import math
import time
import types
from collections.abc import Callable
from contextlib import contextmanager

import _quorvane
import numpy as np
from harness import Context, Row, Side, counted, interleaved

import quorvane as qv
from quorvane import decomposition, transforms
from quorvane import utils as qutils

ORDER = 90
BUDGET_US = 5.0
N = 1000
INNER = 50  # calls per timed sample: single calls of a few µs are below the timer's resolution


class DifferenceRow(Row):
    """A row judged on ours − theirs in µs per call (not on a ratio)."""

    @property
    def ratio(self) -> float:
        return (self.ours.median - self.peer.median) * 1e6

    @property
    def met(self) -> bool | None:
        return None if self.target is None else self.ratio <= self.target

    def ratio_text(self) -> str:
        return f"{self.ratio:+.2f} µs per call"

    def target_text(self) -> str:
        return "report" if self.target is None else f"≤ {self.target:g} µs"


def _inputs():
    t = np.geomspace(0.01, 100.0, N)
    f = _quorvane.utils.add_noise(_quorvane.utils.gen_exp_sum(t, [1.0, 0.6, 0.3], [5.0, 0.5, 0.05]), 0.002, 7)
    c = _quorvane.ExponentialComponent()
    c.amplitude, c.rate = 1.0, 0.5
    return t, f, [c, c, c]


def _cheap(x):
    return math.exp(-x)


def _inverse_cheap(s):
    return 1.0 / (s + 1.0)


def _calls():
    """(name, call of the public function) on 1 000-sample inputs (1 000 times, 1 000 values of s)."""
    t, f, comps = _inputs()
    s = np.linspace(0.1, 10.0, N).astype(complex)
    cfg = qv.DecomposeConfig()
    tcfg = qv.TransformConfig()
    u = qv.utils
    return [
        ("forward", lambda: qv.forward(_cheap, 1.0, tcfg)),
        ("forward_batch", lambda: qv.forward_batch(_cheap, s[:10], tcfg)),
        ("forward_discrete", lambda: qv.forward_discrete(t, f, s, tcfg)),
        ("inverse_weeks", lambda: qv.inverse_weeks(_inverse_cheap, t)),
        ("decompose", lambda: qv.decompose(t, f, cfg)),
        ("decompose_deflate", lambda: qv.decompose_deflate(t, f, cfg, 3)),
        ("reconstruct", lambda: qv.reconstruct(comps, t)),
        ("reconstruct_laplace", lambda: qv.reconstruct_laplace(comps, s)),
        ("to_log_plane", lambda: u.to_log_plane(t, f, 512)),
        ("suggest_log_range", lambda: u.suggest_log_range(t, f)),
        ("aic", lambda: u.aic(0.5, N, 4)),
        ("bic", lambda: u.bic(0.5, N, 4)),
        ("gen_step", lambda: u.gen_step(t, 1.0, 2.0)),
        ("gen_damped_sine", lambda: u.gen_damped_sine(t, 1.0, 0.5, 2.0, 0.0)),
        ("gen_exp_sum", lambda: u.gen_exp_sum(t, t[:3], t[:3])),
        ("gen_diffusion", lambda: u.gen_diffusion(t, 1.0)),
        ("add_noise", lambda: u.add_noise(f, 0.1, 3)),
        ("estimate_noise", lambda: u.estimate_noise(f)),
    ]


def _stub(*args, **kwargs):
    return None


_REPORT = types.SimpleNamespace(unconverged=0, unconverged_error=0.0)


def _values_and_reports(_f, s, *_settings):
    """What the engine's forward transforms return, at once: a value and a clean report per s."""
    return [0j] * len(s), [_REPORT] * len(s)


def _zeros_per_time(_F, t, *_settings):
    return [0.0] * len(t)


@contextmanager
def _stubbed_contract():
    """The wrappers' calls of the engine and the contract replaced by stubs that return at once.

    What the wrappers verify of a result by computing more (the NaN probe,
    the reading of the quadrature's reports and the cut-off check of the
    forward transforms, the Stehfest check of inverse_weeks, the residual
    check of the decompositions) is stubbed too: it is work on the result,
    not a check of the input, and the probe's cost is measured on its own
    below.
    """
    engine = types.SimpleNamespace(
        forward=_values_and_reports, forward_discrete=lambda t, f, s, *a: _values_and_reports(None, s),
        inverse_weeks=_zeros_per_time, decompose=lambda *a: [], decompose_deflate=lambda *a: [],
        stehfest_terms=transforms._engine.stehfest_terms)  # the formula's rule: a lookup, not native work
    top = types.SimpleNamespace(reconstruct=_stub, reconstruct_laplace=_stub)
    util = types.SimpleNamespace(**{name: _stub for name in qutils.__all__})
    replaced = {
        (transforms, "_engine"): engine, (decomposition, "_engine"): engine, (decomposition, "_quorvane"): top,
        (qutils, "_u"): util, (transforms, "_probe"): lambda *a: (None, []), (transforms, "_truncation_note"): _stub,
        (transforms, "stehfest_note"): _stub, (transforms, "_warn_unconverged"): _stub,
        (decomposition, "_residual_note"): _stub,
    }
    saved = {key: getattr(*key) for key in replaced}
    for (module, name), value in replaced.items():
        setattr(module, name, value)
    try:
        yield
    finally:
        for (module, name), value in saved.items():
            setattr(module, name, value)


def cpu_interleaved(calls: dict[str, Callable[[], object]], repeats: int) -> dict[str, list[float]]:
    """harness.interleaved in CPU seconds of this thread (time.thread_time).

    The differences measured here are microseconds; on a shared machine, wall
    time also counts the slices other processes take, which inflates both
    sides alike and swamps the difference. The checks run on this thread
    only, so its CPU time is what they cost.
    """
    return interleaved(calls, dict.fromkeys(calls, repeats), clock=time.thread_time)


def _looped(call: Callable[[], object]) -> Callable[[], None]:
    def run():
        for _ in range(INNER):
            call()

    return run


def rows_checks(repeats: int) -> list[Row]:
    per_function: dict[str, float] = {}
    per_function_fastest: dict[str, float] = {}  # least disturbed by other processes
    ours_all: list[float] = []
    stub_all: list[float] = []
    with _stubbed_contract():
        for name, call in _calls():
            times = cpu_interleaved({"ours": _looped(call), "stub": _looped(_stub)}, repeats)
            ours = [x / INNER for x in times["ours"]]
            stub = [x / INNER for x in times["stub"]]
            per_function[name] = (np.median(ours) - np.median(stub)) * 1e6
            per_function_fastest[name] = (min(ours) - min(stub)) * 1e6
            ours_all.append(float(np.median(ours)))
            stub_all.append(float(np.median(stub)))
    worst = max(per_function, key=per_function.get)
    listing = ", ".join(
        f"{k} {v:.2f} ({per_function_fastest[k]:.2f})" for k, v in sorted(per_function.items(), key=lambda kv: -kv[1])
    )
    i = list(per_function).index(worst)
    # The row shows the worst function; every function's figure is in the notes.
    return [DifferenceRow(
        "front_checks", "cost of the checks, all 18 functions, 1 000-sample inputs",
        Side(f"public `{worst}` (the slowest to check) with the contract call stubbed", [ours_all[i]],
             note="", extra={"per_function_us": per_function, "per_function_fastest_us": per_function_fastest}),
        Side("the stub alone", [stub_all[i]]),
        "overhead", BUDGET_US,
        f"µs per call spent in the public wrapper (conversion and checks; the NaN probe of forward and "
        f"forward_batch is the last row), CPU time of this thread, median of {repeats} samples "
        f"of {INNER} calls (in brackets: fastest samples), by function: {listing}. Inputs: 1 000 log-spaced "
        "times and samples, 1 000 values of s (10 for forward_batch), float64 arrays")]


def rows_end_to_end(repeats: int) -> list[Row]:
    t, f, _ = _inputs()
    times = cpu_interleaved(
        {"ours": _looped(lambda: qv.utils.to_log_plane(t, f, 64)),
         "raw": _looped(lambda: _quorvane.utils.to_log_plane(t, f, 64))},
        repeats,
    )
    return [DifferenceRow(
        "front_end_to_end", "public vs raw end to end, `utils.to_log_plane`, 1 000 samples, n = 64",
        Side("`quorvane.utils.to_log_plane`", [x / INNER for x in times["ours"]]),
        Side("`_quorvane.utils.to_log_plane`", [x / INNER for x in times["raw"]]),
        "overhead", BUDGET_US,
        f"CPU time of this thread, median of {repeats} samples of {INNER} calls each, in alternation; a function "
        "this cheap shows the checks' cost directly")]


def rows_probe(repeats: int) -> list[Row]:
    """The NaN probe of forward: evaluations added per call, none per evaluation."""
    g_raw, calls_raw = counted(_cheap)
    _quorvane.forward(g_raw, 1.0)
    g_pub, calls_pub = counted(_cheap)
    qv.forward(g_pub, 1.0)
    segments = len(transforms._segment_centres(1.0, 1e6))
    added = len(calls_pub) - len(calls_raw)
    times = cpu_interleaved(
        {"ours": _looped(lambda: qv.forward(_cheap, 1.0)), "raw": _looped(lambda: _quorvane.forward(_cheap, 1.0))},
        repeats,
    )
    ours = [x / INNER for x in times["ours"]]
    raw = [x / INNER for x in times["raw"]]
    share = (np.median(ours) / np.median(raw) - 1.0) * 100.0
    return [DifferenceRow(
        "front_probe", "NaN probe of `forward`, f = exp(−t), s = 1",
        Side("`quorvane.forward`", ours,
             note=f"{len(calls_pub)} evaluations of f: {len(calls_raw)} of the run + {added} probes "
                  f"({segments} segments), 0 per evaluation; {share:+.1f} % of the raw call's time"),
        Side("`_quorvane.forward`", raw, note=f"{len(calls_raw)} evaluations of f"),
        "overhead", None,
        "the probe evaluates f once at the centre of each top-level quadrature segment (points the run "
        "evaluates anyway) and bounds a NaN integrand's run to 15 evaluations per segment; its cost grows "
        "with the number of segments, not of evaluations. CPU time of this thread, median of "
        f"{repeats} samples of {INNER} calls")]


def sections(ctx: Context) -> list[tuple[str, Callable[[], list[Row]]]]:
    reps = max(ctx.reps, 15)
    return [
        ("front-door checks", lambda: rows_checks(reps)),
        ("front-door end to end", lambda: rows_end_to_end(reps)),
        ("front-door NaN probe", lambda: rows_probe(reps)),
    ]
