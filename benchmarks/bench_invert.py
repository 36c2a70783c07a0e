"""Benchmarks of quorvane.invert: accuracy on eleven closed-form pairs for every
method (ours and mpmath's invertlaplace), time per point against mpmath, the
overhead of each method over the bare Python calls of F it makes, and what the
verification costs against an unverified run of the same method.

Besides its rows in the common table, this area writes the full table of pairs
× methods (error and time per point) to benchmarks/results/invert_pairs.md, and
the verdicts on the corpus of the tests (pair × method → points converged, the
largest true error among them, points flagged) to
benchmarks/results/invert_corpus.md.
"""

from __future__ import annotations

import sys
import time
import warnings
from collections.abc import Callable

import mpmath as mp
import numpy as np
from harness import RESULTS, ROOT, Context, Row, Side, fmt_time, interleaved

import quorvane
from quorvane import _engine

sys.path.insert(0, str(ROOT / "tests"))
from support.invert import CORPUS, PAIRS, Pair  # noqa: E402

ORDER = 40

# F in mpmath's arithmetic, for its invertlaplace (the same pairs by name).
MP_F: dict[str, Callable] = {
    "1/(s+1)": lambda s: 1 / (s + 1),
    "1/s²": lambda s: 1 / s**2,
    "1/√s": lambda s: 1 / mp.sqrt(s),
    "e^(-√s)": lambda s: mp.exp(-mp.sqrt(s)),
    "log(s)/s": lambda s: mp.log(s) / s,
    "1/(s+1)³": lambda s: 1 / (s + 1) ** 3,
    "1/(s²+1)": lambda s: 1 / (s**2 + 1),
    "s/(s²+1)": lambda s: s / (s**2 + 1),
    "1/√(s²+1)": lambda s: 1 / mp.sqrt(s**2 + 1),
    "2/((s+½)²+4)": lambda s: 2 / ((s + 0.5) ** 2 + 4),
    "e^(-s)/s": lambda s: mp.exp(-s) / s,
}
MP_METHODS = ("talbot", "dehoog", "cohen")
OUR_METHODS = ("auto", "dehoog", "talbot", "stehfest")
N_OURS = 60   # points per pair for our methods (per-point tables: below 100)
N_MP = 6      # points per pair for mpmath (1-30 ms each)
N_MANY = 1000  # a curve of many t: tables shared


def quiet(pair: Pair):
    """Times at the jump of the delayed step do not converge and say so."""
    ctx = warnings.catch_warnings()
    ctx.__enter__()
    warnings.simplefilter("ignore")
    return ctx


def ours_run(pair: Pair, t: np.ndarray, method: str):
    ctx = quiet(pair)
    try:
        with np.errstate(all="ignore"):
            return quorvane.invert(pair.F, t, method=method, full_output=True)
    except (OverflowError, ZeroDivisionError):  # cmath F overflowing on the Talbot contour
        return None
    finally:
        ctx.__exit__(None, None, None)


def mp_run(pair: Pair, t: np.ndarray, method: str) -> np.ndarray:
    mp.mp.dps = 15
    return np.array([float(mp.invertlaplace(MP_F[pair.name], float(ti), method=method)) for ti in t])


def best_time(fn: Callable[[], object], repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return float(np.median(times))


def pair_table(ctx: Context) -> tuple[str, dict]:
    """Markdown table of pairs × methods: max error over t ∈ [0.1, 20] and time per point."""
    reps = 3 if ctx.quick else 5
    head = ["pair", "class (target)"] + [f"ours {m}" for m in OUR_METHODS] + [f"mpmath {m}" for m in MP_METHODS]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    data: dict = {}
    for pair in PAIRS:
        cells = [pair.name, f"{pair.kind} ({pair.target:g})"]
        t = pair.times(N_OURS)
        for m in OUR_METHODS:
            res = ours_run(pair, t, m)
            if res is None or not np.isfinite(res.f).all():
                cells.append("fails (NaN/overflow)")
                data[(pair.name, "ours " + m)] = None
                continue
            err = pair.error(t, res.f)
            per_point = best_time(lambda m=m: ours_run(pair, t, m), reps) / t.size
            data[(pair.name, "ours " + m)] = (err, per_point, res.calls / t.size)
            cells.append(f"{err:.1e} · {fmt_time(per_point)}")
        tm = pair.times(N_MP)
        for m in MP_METHODS:
            start = time.perf_counter()
            try:
                got = mp_run(pair, tm, m)
                err = pair.error(tm, got)
            except (ValueError, ZeroDivisionError, OverflowError) as exc:
                cells.append(f"fails ({type(exc).__name__})")
                data[(pair.name, "mpmath " + m)] = None
                continue
            per_point = (time.perf_counter() - start) / tm.size
            data[(pair.name, "mpmath " + m)] = (err, per_point)
            cells.append(f"{err:.1e} · {fmt_time(per_point)}")
        lines.append("| " + " | ".join(cells) + " |")
    note = (f"\nMax error (relative where |f| ≥ 1e-3·max|f|, absolute below; the delayed step ≥ 0.5 from its "
            f"jump) over {N_OURS} log-spaced t in [0.1, 20] for ours ({N_MP} for mpmath at mp.dps = 15), and "
            "time per point (ours: scalar cmath F, median of repeats; mpmath: one pass). 'auto' shares a table "
            "among t within a factor 2 (about eight t each at 60 points); 'dehoog' has one per t. Every value of "
            "ours but Stehfest's is verified (computed a second time, independently), in the time shown.\n")
    return "\n".join(lines) + "\n" + note, data


# ---------------------------------------------------------------------------
# Rows


def recorded_abscissae(F: Callable, t: np.ndarray, method: str, vectorized: bool) -> list:
    """What invert asks F for, call by call (scalars) or round by round (arrays)."""
    seen: list = []

    def spy(s):
        seen.append(s.copy() if vectorized else s)
        return F(s)

    quorvane.invert(spy, t, method=method, vectorized=vectorized)
    return seen


def overhead_row(key: str, title: str, pair: Pair, n: int, method: str, target: float, reps: int) -> Row:
    t = pair.times(n)
    F = pair.F
    abscissae = recorded_abscissae(F, t, method, False)

    def ours():
        return quorvane.invert(F, t, method=method)

    def bare():
        for s in abscissae:
            F(s)

    times = interleaved({"ours": ours, "bare": bare}, {"ours": reps, "bare": reps})
    err = pair.error(t, ours())
    per = len(abscissae) / n
    return Row(key, title,
               Side(f"`invert(method={method!r})`, {n} t, scalar F ({per:.0f} calls per t)", times["ours"], err,
                    "max error, relative above 1e-3 of the peak"),
               Side(f"bare: the same {len(abscissae):,} Python calls of F in a loop", times["bare"]),
               "overhead", target,
               f"{pair.name} on {n} log-spaced t in [0.1, 20]; F = cmath lambda; ours includes the calls")


def shared_row(pair: Pair, n: int, reps: int) -> Row:
    """Many points, vectorized F: the native work beyond the calls, against 1 µs per point."""
    t = pair.times(n)
    rounds = recorded_abscissae(pair.Fv, t, "auto", True)

    def ours():
        return quorvane.invert(pair.Fv, t, vectorized=True)

    def calls():
        for s in rounds:
            pair.Fv(s)

    times = interleaved({"ours": ours, "calls": calls}, {"ours": reps, "calls": reps})
    budget = [c + 1e-6 * n for c in times["calls"]]
    beyond = (np.median(times["ours"]) - np.median(times["calls"])) / n
    res = quorvane.invert(pair.Fv, t, vectorized=True, full_output=True)
    return Row(f"invert-shared-{n}", f"invert auto, {n:,} t, shared tables, vectorized F ({pair.name})",
               Side(f"`invert(F, t, vectorized=True)` ({res.calls / n:.1f} values of F per t, "
                    f"{len(rounds)} rounds); {beyond * 1e6:.2f} µs per t beyond the calls", times["ours"],
                    pair.error(t, res.f)),
               Side("the same rounds of F on arrays, plus 1 µs per t", budget),
               "overhead", 1.0,
               "the target is ≤ 1 µs per point beyond the calls: ours ≤ 1× of (calls + 1 µs·n)")


def mpmath_row(pair: Pair, data: dict, reps: int, n_ours: int, method_ours: str = "auto") -> Row:
    """Per point: ours (auto, scalar F, n_ours t) against mpmath's fastest method that reaches the class target.

    t within a factor 2 share a table: about eight t each at 60 points, 130 at 1 000.
    """
    t_ours, t_mp = pair.times(n_ours), pair.times(N_MP)
    candidates = [(m, data.get((pair.name, "mpmath " + m))) for m in MP_METHODS]
    candidates = [(m, d) for m, d in candidates if d is not None]
    good = [c for c in candidates if c[1][0] <= pair.target]
    method, _ = min(good or candidates, key=lambda c: c[1][1] if good else c[1][0])
    ctx = quiet(pair)
    try:
        def ours():
            return quorvane.invert(pair.F, t_ours, method=method_ours)

        def peer():
            return mp_run(pair, t_mp, method)

        times = interleaved({"ours": ours, "peer": peer}, {"ours": reps, "peer": 2})
        err_ours = pair.error(t_ours, ours())
        calls = quorvane.invert(pair.F, t_ours, method=method_ours, full_output=True).calls
    finally:
        ctx.__exit__(None, None, None)
    err_peer = pair.error(t_mp, peer())
    if method_ours == "auto":
        how = "auto, shared tables"
    else:
        how = method_ours
    return Row(f"invert-mpmath-{method_ours}-{n_ours}-{pair.name}",
               f"invert vs mpmath per point, {pair.name}, {n_ours:,} t" + (
                   f", {method_ours}" if method_ours != "auto" else ""),
               Side(f"`invert(F, t, method={method_ours!r})` ({how}, {calls / n_ours:.1f} calls per t), scalar F, "
                    f"per point of {n_ours:,}", [x / n_ours for x in times["ours"]], err_ours),
               Side(f"`mpmath.invertlaplace(method={method!r})`, mp.dps = 15, per point of {N_MP} "
                    f"({'fastest reaching the class target' if good else 'none reaches the class target: best'})",
                    [x / N_MP for x in times["peer"]], err_peer),
               "speedup", 300.0,
               f"{pair.kind} pair, class target {pair.target:g}; times are per point; errors are the class "
               f"measure (relative above 1e-3 of the peak) over the {n_ours:,} t")


def corpus_table() -> str:
    """Pair × method → points converged, the largest true error among them, points flagged (40 t, abscissa 0)."""
    head = " | ".join(f"{m}: converged · max error · flagged" for m in ("auto", "dehoog", "talbot"))
    lines = ["| pair | t ≤ | " + head + " |", "|---|---|---|---|---|"]
    for pair in CORPUS:
        t = pair.times(40)
        exact = pair.f(t)
        keep = pair.away_from_jumps(t)
        scale = np.maximum(np.abs(exact), 1e-3 * np.abs(exact[keep]).max())
        cells = [pair.name, f"{pair.t_max:g}"]
        for m in ("auto", "dehoog", "talbot"):
            with warnings.catch_warnings(), np.errstate(all="ignore"):
                warnings.simplefilter("ignore")
                res = quorvane.invert(pair.F, t, method=m, full_output=True)
            ok = (res.status == "converged") & keep
            worst = float((np.abs(res.f - exact) / scale)[ok].max()) if ok.any() else float("nan")
            cells.append(f"{int(ok.sum())} · {worst:.1e} · {int((~ok & keep).sum())}")
        lines.append("| " + " | ".join(cells) + " |")
    note = ("\nThe corpus of tests/support/invert.py at its default abscissa 0 (the growing pairs then have "
            "singularities right of the contour, which must be flagged), 40 log-spaced t in [0.1, t ≤]; times within "
            "0.05 of a jump left out. Error: relative where |f| ≥ 1e-3·max|f|, absolute below; 'converged' must mean "
            "≤ 1e-9 (10 tol).\n")
    return "\n".join(lines) + "\n" + note


def verification_row(pair: Pair, n: int, method: str, reps: int) -> Row:
    """Time and calls of the verified inversion against the same method unverified."""
    t = pair.times(n) if n > 1 else np.array([2.0])
    code = _engine.InvertMethod.__members__[method]

    def verified():
        return _engine.invert(pair.F, t, code, 1e-10, 0.0, False, True)

    def bare():
        return _engine.invert(pair.F, t, code, 1e-10, 0.0, False, False)

    times = interleaved({"ours": verified, "bare": bare}, {"ours": reps, "bare": reps})
    v, u = verified(), bare()
    return Row(f"invert-verify-{method}-{n}-{pair.name}", f"invert {method}, verification cost, {pair.name}, {n:,} t",
               Side(f"verified: {v.calls / t.size:.1f} calls per t ({v.calls / u.calls:.2f}× the calls), "
                    f"{v.check_calls / t.size:.1f} of them checking", times["ours"], pair.error(t, v.f)),
               Side(f"the same method unverified: {u.calls / t.size:.1f} calls per t", times["bare"],
                    pair.error(t, u.f)),
               "overhead", None,
               "the second evaluation (auto: de Hoog on the doubled period of the same contour, its even abscissae "
               "the first's; dehoog: another period and shift; Talbot against de Hoog) and the real-axis probe")


def sections(ctx: Context) -> list[tuple[str, Callable[[], list[Row]]]]:
    state: dict = {}

    def table() -> list[Row]:
        text, data = pair_table(ctx)
        state["data"] = data
        RESULTS.mkdir(parents=True, exist_ok=True)
        (RESULTS / "invert_pairs.md").write_text(text)
        print(text)
        return []

    def versus_mpmath() -> list[Row]:
        data = state.get("data") or pair_table(ctx)[1]
        reps = max(3, ctx.slow)
        names = ("1/(s+1)", "1/√s", "1/(s²+1)", "2/((s+½)²+4)", "e^(-s)/s")
        chosen = [p for p in PAIRS if p.name in names]
        rows = [mpmath_row(p, data, reps, n) for n in (N_OURS, N_MANY) for p in chosen]
        # For F with singularities on (-inf, 0] only, the method to use is Talbot.
        return rows + [mpmath_row(p, data, reps, N_OURS, "talbot") for p in chosen if p.smooth]

    def overheads() -> list[Row]:
        exp = PAIRS[0]
        return [
            overhead_row("invert-talbot", "invert talbot, overhead over its calls of F", exp, 50, "talbot", 1.3,
                         ctx.reps),
            overhead_row("invert-dehoog", "invert dehoog (fixed M = 24), overhead over its calls of F", exp, 50,
                         "dehoog", 1.5, ctx.reps),
            overhead_row("invert-auto", "invert auto, overhead over its calls of F", exp, 50, "auto",
                         1.5, ctx.reps),
            shared_row(exp, 1000, ctx.reps),
            shared_row(next(p for p in PAIRS if p.name == "1/√(s²+1)"), 1000, ctx.reps),
        ]

    def corpus() -> list[Row]:
        text = corpus_table()
        RESULTS.mkdir(parents=True, exist_ok=True)
        (RESULTS / "invert_corpus.md").write_text(text)
        print(text)
        return []

    def verification() -> list[Row]:
        rows = []
        for name in ("1/(s+1)", "1/(s²+1)", "2/((s+½)²+4)"):
            pair = next(p for p in PAIRS if p.name == name)
            for n in (1, N_OURS, N_MANY):
                rows.append(verification_row(pair, n, "auto", ctx.reps))
        exp = PAIRS[0]
        rows += [verification_row(exp, n, m, ctx.reps) for m in ("dehoog", "talbot") for n in (1, N_OURS, N_MANY)]
        return rows

    return [
        ("inversion: pairs × methods", table),
        ("inversion: against mpmath", versus_mpmath),
        ("inversion: overhead over the calls of F", overheads),
        ("inversion: verdicts on the corpus", corpus),
        ("inversion: what the verification costs", verification),
    ]
