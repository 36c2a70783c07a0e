"""Benchmarks of quorvane.fit: recovery, uncertainties and speed against curve_fit, lmfit and flimlib.

Besides the timed rows, the statistical tables (recovery per cell, K chosen,
RMSE over the Cramér–Rao bound, coverage of ±2 standard errors, Poisson bias)
are written to benchmarks/results/fit_quality.md and printed.
"""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
import time
import warnings
from collections.abc import Callable

import numpy as np
from harness import RESULTS, Context, Row, Side, build_floor, interleaved, median

import quorvane

ORDER = 30

T = np.linspace(0.01, 10.0, 256)
KS = (2.0, 3.0, 10.0)
SIGMAS = (1e-3, 1e-2, 3e-2)


def two_rate(k: float) -> tuple[np.ndarray, np.ndarray]:
    return np.array([0.5, 0.5]), np.array([1.0, k])


def model2(t, a1, r1, a2, r2):
    return a1 * np.exp(-r1 * t) + a2 * np.exp(-r2 * t)


def crb_rates(t, amps, rates, sigma) -> np.ndarray:
    """Cramér–Rao bound of the rates: the Fisher information at the truth, Gaussian noise σ."""
    cols = []
    for a, r in zip(amps, rates):
        e = np.exp(-r * t)
        cols += [e, -a * t * e]
    j = np.array(cols).T / sigma
    cov = np.linalg.inv(j.T @ j)
    return np.sqrt(np.diag(cov)[1::2])


def both_within(found, true, tol=0.10) -> bool:
    found = np.sort(np.asarray(found, dtype=float))
    return found.size == true.size and bool(np.all(np.abs(found - np.sort(true)) <= tol * np.sort(true)))


def peer_curve_fit(t, y, p0):
    from scipy.optimize import curve_fit

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            p, cov = curve_fit(model2, t, y, p0=p0, maxfev=2000)
        return np.array([p[1], p[3]]), np.sqrt(np.abs(np.diag(cov)))[[1, 3]]
    except (RuntimeError, ValueError):
        return np.array([np.nan, np.nan]), np.array([np.nan, np.nan])


def peer_lmfit(t, y, p0):
    import lmfit

    m = lmfit.Model(model2)
    params = m.make_params(a1=p0[0], r1=p0[1], a2=p0[2], r2=p0[3])
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            out = m.fit(y, params, t=t)
        return np.array([out.params["r1"].value, out.params["r2"].value])
    except (RuntimeError, ValueError):
        return np.array([np.nan, np.nan])


def recovery_cell(k: float, sigma: float, trials: int, peers: bool) -> dict:
    amps, rates = two_rate(k)
    clean = model2(T, amps[0], rates[0], amps[1], rates[1])
    rng = np.random.default_rng(1000 + int(k * 10) + int(sigma * 1e5))
    good = np.array([amps[0] * 0.7, rates[0] * 0.7, amps[1] * 1.3, rates[1] * 1.3])
    naive = np.ones(4)
    truth = np.array([amps[0], rates[0], amps[1], rates[1]])
    res = {"ours": 0, "auto_k": 0, "auto_rec": 0, "cf_good": 0, "cf_naive": 0, "lm_good": 0, "lm_naive": 0,
           "oracle": 0, "cover_ours": [], "cover_cf": [], "err_ours": [], "time_ours": [], "trials": trials}
    for _ in range(trials):
        y = clean + sigma * rng.standard_normal(T.size)
        t0 = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            r = quorvane.fit(T, y, 2)
            ra = quorvane.fit(T, y)
        res["time_ours"].append(time.perf_counter() - t0)
        ok = both_within(r.rates, rates)
        res["ours"] += ok
        res["auto_k"] += ra.n_components == 2
        res["auto_rec"] += both_within(ra.rates, rates)
        if r.n_components == 2:
            res["err_ours"].append(np.sort(r.rates) - rates)
            res["cover_ours"] += list(np.abs(r.rates - rates) <= 2 * r.rates_err)
        oracle, oracle_err = peer_curve_fit(T, y, truth)
        res["oracle"] += both_within(oracle, rates)
        if peers:
            cf, cf_err = peer_curve_fit(T, y, good)
            res["cf_good"] += both_within(cf, rates)
            if both_within(cf, rates):
                order = np.argsort(cf)
                res["cover_cf"] += list(np.abs(cf[order] - rates) <= 2 * cf_err[order])
            res["cf_naive"] += both_within(peer_curve_fit(T, y, naive)[0], rates)
            res["lm_good"] += both_within(peer_lmfit(T, y, good), rates)
            res["lm_naive"] += both_within(peer_lmfit(T, y, naive), rates)
    crb = crb_rates(T, amps, rates, sigma)
    err = np.array(res["err_ours"]) if res["err_ours"] else np.full((1, 2), np.nan)
    res["rmse_over_crb"] = np.sqrt(np.mean(err**2, axis=0)) / crb
    res["crb_rel"] = crb / rates
    return res


# ---------------------------------------------------------------------------
# Poisson: two-lifetime histograms

TAUS = np.array([0.4, 2.5])
FRACS = np.array([0.6, 0.4])
BINS = 256
PERIOD = 12.5 / BINS
TH = (np.arange(BINS) + 0.5) * PERIOD


def histogram_mean(photons: float, background: float) -> np.ndarray:
    pdf = sum(f / tau * np.exp(-TH / tau) for f, tau in zip(FRACS, TAUS))
    mu = photons * pdf / pdf.sum()
    return mu + background * mu.max()


def poisson_crb(mu_fn: Callable[[np.ndarray], np.ndarray], p: np.ndarray) -> np.ndarray:
    """Cramér–Rao bound of every parameter of μ(p) for Poisson counts (numerical Jacobian)."""
    mu = mu_fn(p)
    cols = []
    for i in range(p.size):
        h = 1e-6 * max(abs(p[i]), 1e-3)
        q1, q2 = p.copy(), p.copy()
        q1[i] += h
        q2[i] -= h
        cols.append((mu_fn(q1) - mu_fn(q2)) / (2 * h))
    j = np.array(cols).T
    info = j.T @ (j / mu[:, None])
    return np.sqrt(np.diag(np.linalg.inv(info)))


def poisson_cell(photons: float, bg: float, trials: int, peers: int) -> dict:
    """``trials`` fits of ours; the (slower) peers on the first ``peers`` histograms."""
    mu = histogram_mean(photons, bg)
    rng = np.random.default_rng(int(photons) + int(bg * 1000))
    offset = bg > 0
    taus_ours, taus_ls, taus_flim, cover = [], [], [], []
    for i in range(trials):
        y = rng.poisson(mu).astype(float)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            r = quorvane.fit(TH, y, 2, noise="poisson", offset=offset)
        taus_ours.append(np.sort(r.lifetimes))
        rates = 1 / TAUS[::-1]
        cover += list(np.abs(r.rates - rates) <= 2 * r.rates_err)
        if i < peers:
            taus_ls.append(weighted_ls_taus(y, offset))
            taus_flim.append(flimlib_taus(y, offset))
    # CRB of the lifetimes at the truth: μ = Σ A_k e^{-t/τ_k} (+ b).
    a0 = mu.copy()
    pdf_a = [f / tau * np.exp(-TH / tau) for f, tau in zip(FRACS, TAUS)]
    scale = photons / sum(p.sum() for p in pdf_a)
    amps = [f / tau * scale for f, tau in zip(FRACS, TAUS)]
    b = bg * a0.max()

    def mu_fn(p):
        out = p[0] * np.exp(-TH / p[1]) + p[2] * np.exp(-TH / p[3])
        return out + (p[4] if offset else 0.0)

    p = np.array([amps[0], TAUS[0], amps[1], TAUS[1]] + ([b] if offset else []))
    crb = poisson_crb(mu_fn, p)[[1, 3]]
    t_ours = np.array(taus_ours)
    out = {"bias": (t_ours.mean(axis=0) - TAUS) / TAUS, "spread_over_crb": t_ours.std(axis=0) / crb,
           "bias_se": t_ours.std(axis=0) / np.sqrt(len(t_ours)) / TAUS,
           "coverage": float(np.mean(cover)), "trials": trials}
    if peers:
        for name, arr in (("ls", taus_ls), ("flim", taus_flim)):
            a = np.array(arr)
            good = np.all(np.isfinite(a), axis=1)
            out[f"bias_{name}"] = (np.nanmean(a[good], axis=0) - TAUS) / TAUS if good.any() else np.full(2, np.nan)
    return out


def weighted_ls_taus(y, offset):
    """What curve_fit users do with counts: weights 1/√max(y, 1), from the good guess."""
    from scipy.optimize import curve_fit

    def f(t, a1, t1, a2, t2, b=0.0):
        return a1 * np.exp(-t / t1) + a2 * np.exp(-t / t2) + b

    p0 = [y.max() * 0.6, TAUS[0] * 0.7, y.max() * 0.1, TAUS[1] * 1.3] + ([1.0] if offset else [])
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            p, _ = curve_fit(f, TH, y, p0=p0, sigma=np.sqrt(np.maximum(y, 1.0)), maxfev=4000)
        return np.sort([p[1], p[3]])
    except (RuntimeError, ValueError):
        return np.array([np.nan, np.nan])


def flimlib_taus(y, offset, p0=None):
    import flimlib

    if p0 is None:
        p0 = np.array([1.0 if offset else 0.0, y.max() * 0.6, TAUS[0] * 0.7, y.max() * 0.1, TAUS[1] * 1.3])
    free = np.array([1 if offset else 0, 1, 1, 1, 1], dtype=np.int32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = flimlib.GCI_marquardt_fitting_engine(PERIOD, y.astype(np.float32), p0.astype(np.float32),
                                                 paramfree=free, noise_type="NOISE_POISSON_FIT")
    p = np.asarray(r.param, dtype=float)
    return np.sort([p[2], p[4]])


# ---------------------------------------------------------------------------
# Rows


def fmt_pct(x: float) -> str:
    return f"{100 * x:.0f} %"


def quality_tables(ctx: Context) -> tuple[str, dict]:
    trials = 20 if ctx.quick else 150
    lines = ["## Recovery of 0.5e^{-t} + 0.5e^{-kt} (256 points on [0.01, 10])", "",
             f"{trials} trials per cell; share of trials with both rates within 10 %.", "",
             "| k | σ | CRB (rel.) | fit K=2, no guess | fit auto K | K=2 chosen | oracle | curve_fit good | "
             "curve_fit naive | lmfit good | lmfit naive | target (≥ oracle − 2) | RMSE/CRB | ±2σ coverage "
             "fit | ±2σ coverage curve_fit good |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    summary = {"recovery_met": True, "coverage_met": True, "k_met": True, "times": []}
    for k in KS:
        for s in SIGMAS:
            c = recovery_cell(k, s, trials, peers=True)
            n = c["trials"]
            ours, oracle = c["ours"] / n, c["oracle"] / n
            met = ours >= oracle - 0.02
            summary["recovery_met"] &= met
            cov = float(np.mean(c["cover_ours"])) if c["cover_ours"] else float("nan")
            cov_cf = float(np.mean(c["cover_cf"])) if c["cover_cf"] else float("nan")
            if ours >= 0.5:
                summary["coverage_met"] &= 0.92 <= round(cov, 2) <= 0.97
            if np.max(c["crb_rel"]) <= 0.25:
                summary["k_met"] &= c["auto_k"] / n >= 0.98
            summary["times"] += c["time_ours"]
            lines.append(
                f"| {k:g} | {s:g} | {np.max(c['crb_rel']):.2f} | {fmt_pct(ours)} | {fmt_pct(c['auto_rec'] / n)} | "
                f"{fmt_pct(c['auto_k'] / n)} | {fmt_pct(oracle)} | {fmt_pct(c['cf_good'] / n)} | "
                f"{fmt_pct(c['cf_naive'] / n)} | {fmt_pct(c['lm_good'] / n)} | {fmt_pct(c['lm_naive'] / n)} | "
                f"{'met' if met else '**missed**'} | "
                f"{', '.join(f'{v:.2f}' for v in c['rmse_over_crb'])} | {cov:.2f} | {cov_cf:.2f} |")
    ptrials = 20 if ctx.quick else 1000
    peer_trials = 20 if ctx.quick else 100
    lines += ["", "## Poisson: two lifetimes (τ = 0.4, 2.5 ns; fractions 0.6/0.4; 256 bins over 12.5 ns)", "",
              f"{ptrials} trials per cell for `fit` (K=2 fixed, an offset where there is background), "
              f"{peer_trials} for the peers. The bias is given with its standard error (spread/√trials).", "",
              "| photons | background | lifetime bias (fit) ± s.e. | spread / CRB | ±2σ coverage | "
              "bias, LS with 1/√y weights | bias, flimlib (good start) |",
              "|---|---|---|---|---|---|---|"]
    summary["poisson_met"] = True
    for photons in (500, 5000, 50000):
        for bg in (0.0, 0.01):
            c = poisson_cell(photons, bg, ptrials, peers=peer_trials)
            if photons >= 5000:
                summary["poisson_met"] &= bool(np.all(np.abs(c["bias"]) <= 0.01))

            def pct(v):
                return ", ".join(f"{100 * x:+.1f} %" for x in v)

            ours_bias = ", ".join(f"{100 * b:+.2f} ± {100 * e:.2f} %" for b, e in zip(c["bias"], c["bias_se"]))
            lines.append(f"| {photons} | {fmt_pct(bg)} | {ours_bias} | "
                         f"{', '.join(f'{v:.2f}' for v in c['spread_over_crb'])} | {c['coverage']:.2f} | "
                         f"{pct(c['bias_ls'])} | {pct(c['bias_flim'])} |")
    return "\n".join(lines) + "\n", summary


def rows_quality(ctx: Context) -> list[Row]:
    text, summary = quality_tables(ctx)
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "fit_quality.md").write_text("# quorvane.fit: recovery and uncertainties\n\n" + text)
    print(text)
    note = (f"recovery within 2 points of the oracle in every cell: {summary['recovery_met']}; "
            f"true K chosen ≥ 98 % where CRB ≤ 25 %: {summary['k_met']}; coverage 0.92–0.97 where recovery ≥ 50 %: "
            f"{summary['coverage_met']}; Poisson |bias| ≤ 1 % at ≥ 5 000 photons: {summary['poisson_met']} "
            "(tables in benchmarks/results/fit_quality.md)")
    times = summary["times"]
    return [Row("fit-quality", "fit: recovery, K choice, coverage (see fit_quality.md)",
                Side("`fit` K=2 + `fit` auto K per trial, no guess", times),
                Side("(statistics only)", times), "speedup", None, note)]


def rows_speed(ctx: Context) -> list[Row]:
    from scipy.optimize import curve_fit

    rng = np.random.default_rng(5)
    amps, rates = two_rate(3.0)
    y = model2(T, amps[0], rates[0], amps[1], rates[1]) + 1e-2 * rng.standard_normal(T.size)
    good = [0.35, 0.7, 0.65, 3.9]

    def ours():
        return quorvane.fit(T, y)

    def peer():
        return curve_fit(model2, T, y, p0=good)

    times = interleaved({"ours": ours, "peer": peer}, {"ours": ctx.reps, "peer": ctx.reps})
    r = ours()
    auto = Row("fit-auto", "fit, K chosen in 1..4, 256 samples, no guess",
               Side("`fit(t, y)` (max_components=4, BIC)", times["ours"], note=f"K={r.n_components}"),
               Side("`curve_fit`, 2-exponential model, good guess", times["peer"]), "speedup", 1.0,
               "one guess-free fit with order selection against one local fit of the right model")

    mu = histogram_mean(5000, 0.0)
    counts = rng.poisson(mu).astype(float)

    def ours_p():
        return quorvane.fit(TH, counts, 2, noise="poisson")

    p0 = np.array([0.0, counts.max() * 0.6, TAUS[0] * 0.7, counts.max() * 0.1, TAUS[1] * 1.3])

    def flim():
        return flimlib_taus(counts, False, p0)

    reps = ctx.reps * 4
    tp = interleaved({"ours": ours_p, "peer": flim}, {"ours": reps, "peer": reps})
    pois = Row("fit-poisson", "fit, Poisson ML, K=2, one 256-bin histogram (5 000 photons), automatic start",
               Side("`fit(t, y, 2, noise='poisson')`", tp["ours"]),
               Side("flimlib Marquardt (Poisson), good start", tp["peer"]), "speedup", None,
               "the batch engine sets the per-pixel target (≈ 130 µs); this is the single-call time "
               "including the Python layer")
    return [auto, pois]


LONG_CHILD = """
import json, sys, time, warnings
import numpy as np, quorvane
warnings.simplefilter("ignore")
n, repeats = int(sys.argv[1]), int(sys.argv[2])
t = np.linspace(0.0, 10.0, n)
y = 0.6 * np.exp(-0.7 * t)
y += 0.4 * np.exp(-5.0 * t)
y += np.random.default_rng(1).normal(0.0, 0.01, n)
quorvane.fit(t[:500], y[:500], 2)

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))

out = {"input": t.nbytes + y.nbytes}
for k, label in ((2, "k2"), (None, "auto")):
    times, growth = [], 0
    for _ in range(repeats if k == 2 else 1):
        res = None  # no result of an earlier call held during this one
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak resident set := the current one
        before = status("VmRSS:")
        start = time.perf_counter()
        res = quorvane.fit(t, y, k)
        times.append(time.perf_counter() - start)
        growth = max(growth, status("VmHWM:") - before)
    out[label] = {"times": times, "peak_growth": growth, "evaluations": res.n_evaluations,
                  "rates": res.rates.tolist(), "rates_err": res.rates_err.tolist(), "K": res.n_components}
print(json.dumps(out))
"""



def rows_long(ctx: Context) -> list[Row]:
    """fit on 10^5..10^7 samples: time and peak memory (each in a fresh interpreter) beside the floor."""
    floor = build_floor("quorvane_fit_floor")
    sizes = (100_000, 1_000_000) if ctx.quick else (100_000, 1_000_000, 10_000_000)
    rows = []
    for n in sizes:
        repeats = 3 if n >= 10_000_000 else max(3, ctx.reps // 2)
        child = subprocess.run([sys.executable, "-c", textwrap.dedent(LONG_CHILD), str(n), str(repeats)],
                               check=True, capture_output=True, text=True, timeout=3600)
        got = json.loads(child.stdout)
        k2, auto = got["k2"], got["auto"]
        res = json.loads(subprocess.run([str(floor), str(n), str(k2["evaluations"]), "3"], check=True,
                                        capture_output=True, text=True).stdout)
        given = got["input"]
        ratio_k2 = (given + k2["peak_growth"]) / given
        ratio_auto = (given + auto["peak_growth"]) / given
        err = max(abs(r - true) for r, true in zip(k2["rates"], (0.7, 5.0)))
        per_sample = median(k2["times"]) / n * 1e9
        within = median(k2["times"]) <= 5.0
        note = (f"peak RSS {ratio_k2:.2f}× its input (t, y) with K=2, {ratio_auto:.2f}× with automatic K "
                f"(K={auto['K']}, {median(auto['times']):.3g} s); target ≤ 5×: "
                f"{'met' if max(ratio_k2, ratio_auto) <= 5 else 'missed'}")
        rows.append(Row(
            f"fit-long-{n}", f"fit, K=2, {n:,} uniform samples, σ = 0.01, two threads",
            Side("`fit(t, y, 2)`", k2["times"], err, f"{per_sample:.0f} ns/sample; {note}",
                 {"peak_rss_over_input_k2": ratio_k2, "peak_rss_over_input_auto": ratio_auto,
                  "auto_k_seconds": auto["times"], "evaluations": k2["evaluations"]}),
            Side(f"C++ floor: the fit's {k2['evaluations']} evaluations of model, residual, Jacobian and JᵀJ "
                 "alone, one thread, two exponentials per sample (benchmarks/fit_floor.cpp)", res["times_s"]),
            "overhead", 1.0,
            f"max |rate − truth| = {err:.1e} (rates 0.7, 5); the whole guess-free fit (starts, scan over the rate "
            f"grid, K=2 search, covariance) against its evaluations alone; per-sample cost {per_sample:.0f} ns"
            + (f"; 10⁷ samples in ≤ 5 s: {'met' if within else 'missed'}" if n >= 10_000_000 else "")))
    return rows


def sections(ctx: Context) -> list[tuple[str, Callable[[], list[Row]]]]:
    return [("fit speed", lambda: rows_speed(ctx)), ("fit quality", lambda: rows_quality(ctx)),
            ("fit long decays", lambda: rows_long(ctx))]
