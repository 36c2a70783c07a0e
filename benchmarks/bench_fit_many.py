"""Benchmarks of fit_many: per-pixel speed against flimlib, parallel scaling, a whole
image, the quality of simulated lifetime-imaging pixels, global analysis and Dask."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time
from collections.abc import Callable

import numpy as np
from harness import Context, Row, Side, build_floor, interleaved, machine_busy_seconds

import quorvane

ORDER = 40

BINS = 256
SPAN = 12.5  # ns
TAUS = np.array([0.4, 2.5])
FRACTIONS = np.array([0.6, 0.4])  # of the photons
DT = SPAN / BINS
T = np.arange(BINS) * DT


def amplitudes(photons: float) -> np.ndarray:
    """Amplitudes (counts per bin at t = 0) that put `photons` in the histogram with the given fractions."""
    per_bin_sum = np.array([np.exp(-T / tau).sum() for tau in TAUS])
    return photons * FRACTIONS / per_bin_sum


def mean_counts(photons: float, background: float) -> tuple[np.ndarray, float]:
    a = amplitudes(photons)
    clean = a[0] * np.exp(-T / TAUS[0]) + a[1] * np.exp(-T / TAUS[1])
    bg = background * clean.max()
    return clean + bg, bg


def pixels(count: int, photons: float, background: float = 0.0, seed: int = 0) -> np.ndarray:
    mu, _ = mean_counts(photons, background)
    return np.random.default_rng(seed).poisson(mu, size=(count, BINS)).astype(np.float64)


def flimlib_ml(Y: np.ndarray, photons: float, background: float, good: bool = True):
    """flimlib's maximum likelihood (Levenberg–Marquardt on the likelihood) from a good start
    (true values × 1.3 / 0.7), per pixel; returns (lifetimes ascending, n × 2)."""
    import flimlib

    a = amplitudes(photons)
    _, bg = mean_counts(photons, background)
    start = np.array([bg, a[0] * 1.3, TAUS[0] * 0.7, a[1] * 0.7, TAUS[1] * 1.3], np.float32)
    p0 = np.tile(start, (Y.shape[0], 1))
    free = [1 if background > 0 else 0, 1, 1, 1, 1]
    r = flimlib.GCI_marquardt_fitting_engine(DT, Y.astype(np.float32), p0, noise_type="NOISE_MLE", paramfree=free,
                                             compute_fitted=False, compute_residuals=False, compute_covar=False,
                                             compute_alpha=False, compute_erraxes=False)
    taus = np.sort(np.asarray(r.param, dtype=np.float64)[:, [2, 4]], axis=1)
    return taus


def ours(Y: np.ndarray, background: float, workers: int = 1, start: str | None = None) -> quorvane.BatchResult:
    return quorvane.fit_many(T, Y, n_components=2, noise="poisson", offset=background > 0, workers=workers,
                             start=start)


def recovery(taus: np.ndarray) -> float:
    """Share of pixels with both lifetimes (ascending, n × 2) within 10 % of the truth."""
    return float(np.mean(np.all(np.abs(taus / TAUS - 1) < 0.1, axis=1)))


def crb_lifetimes(photons: float, background: float) -> np.ndarray:
    """Cramér–Rao bound of the two lifetimes (Poisson Fisher information at the truth)."""
    a = amplitudes(photons)
    mu, _ = mean_counts(photons, background)
    e1, e2 = np.exp(-T / TAUS[0]), np.exp(-T / TAUS[1])
    cols = [e1, a[0] * e1 * T / TAUS[0] ** 2, e2, a[1] * e2 * T / TAUS[1] ** 2]
    if background > 0:
        cols.append(np.ones_like(T))
    J = np.stack(cols, axis=1)
    info = J.T @ (J / mu[:, None])
    cov = np.linalg.inv(info)
    return np.sqrt(np.diag(cov)[[1, 3]])


# ---------------------------------------------------------------------------
# Speed



def rows_speed(ctx: Context) -> list[Row]:
    count = 100 if ctx.quick else 400
    Y = pixels(count, 5000, seed=1)
    calls = {"ours": lambda: ours(Y, 0.0, start="global"), "default": lambda: ours(Y, 0.0)}
    have_peer = True
    try:
        flimlib_ml(Y[:2], 5000, 0.0)
    except ImportError:
        have_peer = False
    if have_peer:
        calls["peer"] = lambda: flimlib_ml(Y, 5000, 0.0)
    # CPU time of this thread and the engine's: on a shared machine the wall clock also counts other processes.
    times = interleaved(calls, dict.fromkeys(calls, ctx.slow), clock=time.process_time)
    per = {k: [x / count for x in v] for k, v in times.items()}
    fast, each = ours(Y, 0.0, start="global"), ours(Y, 0.0)
    share_fast, share_each = recovery(fast.lifetimes[:, ::-1]), recovery(each.lifetimes[:, ::-1])
    it_fast, it_each = float(np.median(fast.iterations)), float(np.median(each.iterations))
    fast_side = Side("`fit_many(n_components=2, noise='poisson', start='global', workers=1)`: no guess given",
                     per["ours"], note=f"both τ within 10 %: {share_fast:.1%}; median iterations {it_fast:g}",
                     extra={"iterations_median": it_fast})
    each_side = Side("`fit_many(n_components=2, noise='poisson', workers=1)`: per-decay starts (default)",
                     per["default"], note=f"both τ within 10 %: {share_each:.1%}; median iterations {it_each:g}",
                     extra={"iterations_median": it_each})
    rows = []
    what = (f"CPU time per pixel over a batch of {count} pixels (τ = 0.4, 2.5 ns, fractions 0.6/0.4, 12.5 ns span, "
            "one core)")
    if have_peer:
        peer_taus = flimlib_ml(Y, 5000, 0.0)
        peer = Side("flimlib `GCI_marquardt_fitting_engine`, NOISE_MLE, start = truth × 1.3/0.7", per["peer"],
                    note=f"both τ within 10 %: {recovery(peer_taus):.1%}")
        accuracy = "met" if share_fast >= recovery(peer_taus) else "missed"
        rows.append(Row("fit_many_pixel", "per pixel from the image's shared start: 256 bins, 5 000 photons, "
                        "Poisson ML, one core", fast_side, peer, "speedup", 2.0,
                        f"{what}; the target is half flimlib's time from a good start, at no lower a recovery "
                        f"share (accuracy: {accuracy})"))
        rows.append(Row("fit_many_pixel_default", "per pixel with per-decay starts (the default): 256 bins, "
                        "5 000 photons, Poisson ML, one core", each_side, peer, "speedup", 1.0,
                        f"{what}; the target is flimlib's time from a good start"))
    else:
        print("bench_fit_many: flimlib is not installed (pip install -r requirements-bench.txt); the rows against "
              "it are skipped", file=sys.stderr)
    rows.append(Row("fit_many_start", "shared start against per-decay starts (before/after), one core",
                    fast_side, each_side, "speedup", 3.0,
                    f"{what}; recovery share shared {share_fast:.1%} vs per-decay {share_each:.1%} "
                    f"(must not drop: {'met' if share_fast >= share_each else 'missed'})"))

    # The floor: the bare model-and-Jacobian evaluations of the same pixels' searches.
    evaluations = int(round(it_fast)) + 1  # the search's first point, then one trial per iteration
    floor_exe = build_floor("quorvane_floor_pixels")
    args = [str(floor_exe), str(BINS), repr(SPAN), repr(float(TAUS[0])), repr(float(TAUS[1])), "5000", str(count),
            str(evaluations), str(ctx.slow)]
    res = json.loads(subprocess.run(args, check=True, capture_output=True, text=True).stdout)
    floor_per = [x / count for x in res["times_s"]]
    rows.append(Row("fit_many_floor", "per pixel against the floor: the bare evaluations a pixel's search needs",
                    fast_side,
                    Side(f"C++ floor: {evaluations} model-and-Jacobian evaluations per pixel (two exp calls, a "
                         "recurrence across the bins, the library's vector log, four-lane inner products; "
                         "benchmarks/floor_pixels.cpp, the library's flags, CPU time)", floor_per),
                    "overhead", 4.0,
                    "ours over the floor: what the start, the step solves, the covariance, the verdicts and the "
                    "batch's bookkeeping add to the evaluations themselves (target: at most 4×)"))

    # Parallel scaling: one image on one and on two workers, from the shared start.
    sides = (64, 128) if ctx.quick else (64, 256, 512)
    for side in sides:
        img = pixels(side * side, 5000, seed=2 + side).reshape(side, side, BINS)
        reps = ctx.slow if side <= 128 else (3 if side <= 256 else 2)
        busy0, wall0 = machine_busy_seconds(), time.perf_counter()
        scale = interleaved({"one": lambda: ours(img, 0.0, workers=1, start="global"),
                             "two": lambda: ours(img, 0.0, workers=2, start="global")},
                            {"one": reps, "two": reps})
        load = (machine_busy_seconds() - busy0) / (time.perf_counter() - wall0)
        # CPU time of the whole call on one and on two workers: equal when the second worker adds no work (the
        # wall-clock ratio then depends only on the share of the second core this process gets).
        cpu = {}
        for workers in (1, 2):
            c0 = time.process_time()
            ours(img, 0.0, workers=workers, start="global")
            cpu[workers] = time.process_time() - c0
        rows.append(Row(f"fit_many_scaling_{side}", f"parallel scaling, {side}×{side} image, 2 workers",
                        Side("`fit_many(..., start='global', workers=2)`", scale["two"]),
                        Side("`fit_many(..., start='global', workers=1)`", scale["one"]),
                        "scaling", 1.85 if side >= 256 else 1.8,
                        f"wall time of the whole image; CPU time on two workers / on one: {cpu[2] / cpu[1]:.2f}; the "
                        f"machine had {load:.2f} busy CPUs on average during the row (of {os.cpu_count()}): other "
                        "processes take from the second core (and a busy machine's scheduler shares its cores "
                        "between sessions, not threads)"))
        del img

    # A whole image, end to end, with all cores.
    side = 64 if ctx.quick else 256
    img = pixels(side * side, 5000, seed=3).reshape(side, side, BINS)
    t0 = time.perf_counter()
    b = quorvane.fit_many(T, img, n_components=2, noise="poisson", start="global")
    ours_s = time.perf_counter() - t0
    if have_peer:
        t0 = time.perf_counter()
        flimlib_ml(img.reshape(-1, BINS), 5000, 0.0)
        peer_s = time.perf_counter() - t0
        rows.append(Row("fit_many_image", f"{side}×{side} image, 256 bins, end to end",
                        Side("`fit_many(T, image, n_components=2, noise='poisson', start='global')`, all cores",
                             [ours_s], note=f"statuses: {b.status_counts()}"),
                        Side("flimlib NOISE_MLE from a good start, one core", [peer_s]),
                        "speedup", None,
                        f"seconds for the whole {side}×{side} image (report)"))
    return rows


# ---------------------------------------------------------------------------
# Quality


def rows_quality(ctx: Context) -> list[Row]:
    trials = 100 if ctx.quick else 400
    rows = []
    for photons in (500, 5000, 50000):
        for background in (0.0, 0.01):
            Y = pixels(trials, photons, background, seed=int(photons) + int(background * 1000))
            t0 = time.perf_counter()
            b = ours(Y, background, workers=1)  # one core, as flimlib
            ours_s = time.perf_counter() - t0
            t0 = time.perf_counter()
            peer = flimlib_ml(Y, photons, background)
            peer_s = time.perf_counter() - t0
            taus = b.lifetimes[:, ::-1]  # slow component first in the batch → order as TAUS
            errs = b.lifetimes_err[:, ::-1]
            fitted = np.isfinite(taus).all(axis=1)
            within = np.mean(np.all(np.abs(taus / TAUS - 1) < 0.1, axis=1))
            within_peer = np.mean(np.all(np.abs(peer / TAUS - 1) < 0.1, axis=1))
            good = taus[fitted]
            bias = np.mean(good, axis=0) / TAUS - 1
            spread = np.std(good, axis=0) / crb_lifetimes(photons, background)
            cover = np.mean(np.abs(good - TAUS) <= 2 * errs[fitted], axis=0)
            nan = int((~fitted).sum())
            shared = ours(Y, background, start="global")
            within_shared = recovery(shared.lifetimes[:, ::-1])
            verdict = []
            verdict.append("share ≥ flimlib: " + ("met" if within >= within_peer else "missed"))
            verdict.append(f"shared start's share {within_shared:.0%} ≥ per-decay: "
                           + ("met" if within_shared >= within else "missed"))
            if photons >= 5000:
                verdict.append("|bias| ≤ 1 %: " + ("met" if np.all(np.abs(bias) <= 0.01) else "missed"))
                verdict.append("spread ≤ 1.1 CRB: " + ("met" if np.all(spread <= 1.1) else "missed"))
                verdict.append("no NaN: " + ("met" if nan == 0 else "missed"))
            verdict.append("coverage 0.92–0.97: " + ("met" if np.all((cover >= 0.92) & (cover <= 0.97)) else "missed"))
            note = (f"within 10 %: {within:.0%}; bias τ₁ {bias[0]:+.2%}, τ₂ {bias[1]:+.2%}; spread/CRB "
                    f"{spread[0]:.2f}, {spread[1]:.2f}; ±2σ coverage {cover[0]:.2f}, {cover[1]:.2f}; "
                    f"NaN {nan}/{trials}; {b.status_counts()}")
            peer_ok = np.isfinite(peer).all(axis=1)
            peer_bias = np.mean(peer[peer_ok], axis=0) / TAUS - 1
            peer_note = (f"within 10 %: {within_peer:.0%}; bias τ₁ {peer_bias[0]:+.2%}, τ₂ {peer_bias[1]:+.2%}; "
                         f"NaN {int((~peer_ok).sum())}/{trials}")
            rows.append(Row(f"fit_many_quality_{photons}_{background}",
                            f"quality: {photons} photons, background {background:.0%} of peak, {trials} pixels",
                            Side("`fit_many`, automatic start" + (", offset" if background else ""), [ours_s],
                                 note=note),
                            Side("flimlib NOISE_MLE, start = truth × 1.3/0.7", [peer_s], note=peer_note),
                            "speedup", None, "; ".join(verdict)))
    return rows


# ---------------------------------------------------------------------------
# Global analysis


def rows_global(ctx: Context) -> list[Row]:
    count = 1000
    photons = 300
    rng = np.random.default_rng(5)
    frac = rng.uniform(0.3, 0.8, size=count)
    e1, e2 = np.exp(-T / TAUS[0]), np.exp(-T / TAUS[1])
    shape = np.outer(frac / e1.sum(), e1) + np.outer((1 - frac) / e2.sum(), e2)
    Y = rng.poisson(photons * shape).astype(np.float64)

    def joint():
        return quorvane.fit_many(T, Y, n_components=2, noise="poisson", shared_rates=True)

    def per_pixel():
        return quorvane.fit_many(T, Y, n_components=2, noise="poisson")

    times = interleaved({"ours": joint, "peer": per_pixel}, {"ours": ctx.slow, "peer": ctx.slow})
    g, p = joint(), per_pixel()
    spread = np.nanstd(p.rates, axis=0)
    gain = spread / g.global_rates_err
    return [Row("fit_many_global", f"global analysis: {count} decays, {photons} photons each, 2 shared rates",
                Side("`fit_many(..., shared_rates=True)`", times["ours"],
                     note="shared lifetimes " + ", ".join(f"{1 / r:.4g}" for r in g.global_rates)
                     + "; rate errors " + ", ".join(f"{e:.2g}" for e in g.global_rates_err)),
                Side("`fit_many(...)` per pixel", times["peer"],
                     note="per-pixel rate spread " + ", ".join(f"{s:.2g}" for s in spread)),
                "overhead", 2.0,
                f"per-pixel spread / shared error: {gain[0]:.0f}×, {gain[1]:.0f}× (target ≥ 10×: "
                f"{'met' if np.all(gain >= 10) else 'missed'}); time target: within 2× of the per-pixel batch")]


# ---------------------------------------------------------------------------
# Dask


def rows_dask(ctx: Context) -> list[Row]:
    import dask.array as da
    from distributed import Client, LocalCluster

    import quorvane.dask

    side = 32 if ctx.quick else 64
    img = pixels(side * side, 5000, seed=6).reshape(side, side, BINS)

    def local():
        return quorvane.fit_many(T, img, n_components=2, noise="poisson", workers=2)

    ref = local()
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster):
        Yd = da.from_array(img, chunks=(side // 4, side, BINS))

        def on_cluster():
            return quorvane.dask.fit_many(T, Yd, n_components=2, noise="poisson")

        b = on_cluster()  # also warms the workers
        times = interleaved({"dask": on_cluster, "local": local}, {"dask": ctx.slow, "local": ctx.slow})
    same = all(getattr(b, k).tobytes() == getattr(ref, k).tobytes()
               for k in ("rates", "rates_err", "amplitudes", "status", "chi2"))
    return [Row("fit_many_dask", f"Dask, {side}×{side} image on a LocalCluster of 2 worker processes",
                Side("`quorvane.dask.fit_many`, 4 blocks", times["dask"], note=f"bit-identical: {same}"),
                Side("`fit_many(..., workers=2)` in this process", times["local"]),
                "overhead", None, "overhead of the cluster route against fit_many in-process (report)")]


def sections(ctx: Context) -> list[tuple[str, Callable[[], list[Row]]]]:
    return [
        ("fit_many speed", lambda: rows_speed(ctx)),
        ("fit_many quality", lambda: rows_quality(ctx)),
        ("fit_many global analysis", lambda: rows_global(ctx)),
        ("fit_many dask", lambda: rows_dask(ctx)),
    ]
