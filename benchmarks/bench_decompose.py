"""Benchmarks of the two decompositions."""

from __future__ import annotations

import json
import subprocess
from collections.abc import Callable

import _quorvane as q
import numpy as np
from harness import Context, Row, Side, build_floor, interleaved

ORDER = 20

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



def rows_decompose(rounds: int, repeats: int) -> list[Row]:
    t, f = decay_data()
    cfg = q.DecomposeConfig()
    x_grid, _ = q.utils.to_log_plane(t, f, cfg.n_log_points)
    floor_exe = build_floor("quorvane_floor")
    floor_args = [str(floor_exe), repr(float(x_grid[0])), repr(float(x_grid[-1])), str(cfg.n_log_points),
                  str(cfg.n_scales), repr(cfg.scale_min), repr(cfg.scale_max), str(repeats)]

    def ours():
        return q.decompose(t, f)

    found = ours()
    ours_times, floor_times, calls = [], [], None
    for _ in range(rounds):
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


def sections(ctx: Context) -> list[tuple[str, Callable[[], list[Row]]]]:
    return [
        ("wavelet decomposition", lambda: rows_decompose(3, ctx.slow)),
        ("deflation", lambda: rows_deflate(ctx.reps)),
    ]
