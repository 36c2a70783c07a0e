"""Benchmarks of profile intervals: their cost against the fit, lmfit's conf_interval, and R's confint.

Three rows. ``fit-profile``: all profile intervals of a two-exponential fit
with offset against the time of the fit itself (target ≤ 20×).
``profile-lmfit``: lmfit's ``conf_interval`` on the same fit, started at our
optimum. ``profile-r``: R's ``confint`` of an ``nls`` fit (MASS's profile
method, started at our optimum) on real decays shipped with R (the six
subjects of ``Indometh``, two exponentials; ``wtloss`` from MASS, one
exponential with a baseline) and on seeded simulated two-exponential decays
with a baseline. Where R's profiler works, the largest distance between its
ends and ours is given as a share of our interval's width (target 2.5 %); the
fits on which it fails are counted. R runs only when ``make bench-r`` could
install it; the row says so otherwise.
"""

from __future__ import annotations

import csv
import shutil
import subprocess
import tempfile
import time
import warnings
from collections.abc import Callable
from pathlib import Path

import numpy as np
from harness import Context, Row, Side, interleaved, median

import quorvane

ORDER = 31

# The parameters of nls's formula, named after quorvane's parameter_names.
R_NAMES = {"rate_0": "r0", "amplitude_0": "a0", "rate_1": "r1", "amplitude_1": "a1", "offset": "c"}

# Reads the decays (long format), fits each with nls from the given start and
# writes confint's ends; a failure of either is caught and written as its
# message. The time is that of confint alone, per decay.
R_SCRIPT = r"""
suppressMessages(library(MASS))
args <- commandArgs(trailingOnly = TRUE)
data <- read.csv(args[1]); starts <- read.csv(args[2])
rows <- list()
for (i in seq_len(nrow(starts))) {
  s <- starts[i, ]
  d <- data[data$id == s$id, ]
  rhs <- "a0 * exp(-r0 * t)"
  st <- list(a0 = s$a0, r0 = s$r0)
  if (s$K == 2) { rhs <- paste(rhs, "+ a1 * exp(-r1 * t)"); st <- c(st, list(a1 = s$a1, r1 = s$r1)) }
  if (s$offset == 1) { rhs <- paste(rhs, "+ c"); st <- c(st, list(c = s$c)) }
  f <- as.formula(paste("y ~", rhs))
  fit <- tryCatch(nls(f, data = d, start = st), error = function(e) conditionMessage(e))
  if (is.character(fit)) {
    rows[[length(rows) + 1]] <- data.frame(id = s$id, param = NA, lower = NA, upper = NA, seconds = NA,
                                           failure = paste("nls:", fit))
    next
  }
  t0 <- proc.time()[["elapsed"]]
  ci <- tryCatch(suppressMessages(confint(fit, level = 0.95)), error = function(e) conditionMessage(e))
  dt <- proc.time()[["elapsed"]] - t0
  if (is.character(ci)) {
    rows[[length(rows) + 1]] <- data.frame(id = s$id, param = NA, lower = NA, upper = NA, seconds = dt,
                                           failure = paste("confint:", ci))
    next
  }
  ci <- as.matrix(ci)
  rows[[length(rows) + 1]] <- data.frame(id = s$id, param = rownames(ci), lower = ci[, 1], upper = ci[, 2],
                                         seconds = dt, failure = "")
}
write.csv(do.call(rbind, rows), args[3], row.names = FALSE)
"""

# R's real decays, written out by R itself.
R_EXPORT = r"""
suppressMessages(library(MASS))
args <- commandArgs(trailingOnly = TRUE)
write.csv(data.frame(subject = as.integer(as.character(Indometh$Subject)), t = Indometh$time,
                     y = Indometh$conc), args[1], row.names = FALSE)
write.csv(data.frame(t = wtloss$Days, y = wtloss$Weight), args[2], row.names = FALSE)
"""


def two_exp_case() -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(8)
    t = np.linspace(0.0, 10.0, 200)
    return t, 3.0 * np.exp(-0.4 * t) + 2.0 * np.exp(-2.5 * t) + 0.3 + 0.02 * rng.standard_normal(t.size)


def lmfit_conf_interval(t, y, res) -> Callable[[], object] | None:
    """lmfit's conf_interval on the same two-exponential-with-offset fit, started at our optimum."""
    try:
        import lmfit
    except ImportError:
        return None

    def run():
        params = lmfit.Parameters()
        for k in range(2):
            params.add(f"r{k}", value=float(res.rates[k]), min=0.0)
            params.add(f"a{k}", value=float(res.amplitudes[k]))
        params.add("c", value=float(res.offset))

        def resid(p):
            v = p.valuesdict()
            return v["a0"] * np.exp(-v["r0"] * t) + v["a1"] * np.exp(-v["r1"] * t) + v["c"] - y

        mini = lmfit.Minimizer(resid, params)
        out = mini.minimize(method="leastsq")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return lmfit.conf_interval(mini, out, sigmas=[0.95])

    return run


def coverage_cell(n_trials: int = 200) -> dict[str, float]:
    """Seeded coverage of 95 % intervals of both rates in a low-SNR two-exponential cell."""
    t = np.linspace(0.0, 8.0, 50)
    hits = {"profile": np.zeros(2), "wald": np.zeros(2)}
    for s in range(n_trials):
        rng = np.random.default_rng(1000 + s)
        y = np.exp(-0.5 * t) + np.exp(-2.0 * t) + 0.05 * rng.standard_normal(t.size)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            res = quorvane.fit(t, y, 2)
            for method in hits:
                ci = res.conf_int(0.95, method=method)
                for j, true in enumerate((0.5, 2.0)):
                    hits[method][j] += ci[2 * j, 0] <= true <= ci[2 * j, 1]
    return {f"{m} rate_{j}": float(h[j] / n_trials) for m, h in hits.items() for j in range(2)}


def rows_speed(ctx: Context) -> list[Row]:
    t, y = two_exp_case()
    res = quorvane.fit(t, y, 2, offset=True)

    def ours():
        return res.conf_int(0.95)

    def the_fit():
        return quorvane.fit(t, y, 2, offset=True)

    times = interleaved({"ours": ours, "peer": the_fit}, {"ours": ctx.reps * 4, "peer": ctx.reps * 4})
    cov = coverage_cell(50 if ctx.quick else 200)
    notes = ("all five profile intervals (exact crossings; warm-started local searches in the engine, a fit from "
             "scratch at each rate's ends) against the fit; coverage (seeded trials, 0.5/2 rates, σ = 0.05): "
             + ", ".join(f"{k} {v:.3f}" for k, v in cov.items()))
    rows = [Row("fit-profile", "profile intervals of a two-exponential fit with offset, against the fit itself",
                Side("`res.conf_int(0.95)` (5 parameters)", times["ours"]),
                Side("`fit(t, y, 2, offset=True)`", times["peer"]), "overhead", 20.0, notes)]
    peer_run = lmfit_conf_interval(t, y, res)
    if peer_run is not None:
        # lmfit's run takes a hundred times longer: timed on its own, against the row above's times of ours.
        lm = interleaved({"lmfit": peer_run}, {"lmfit": ctx.slow})
        ci, ref = res.conf_int(0.95), peer_run()
        keys = [f"{'r' if n.startswith('rate') else 'a'}{n[-1]}" if n != "offset" else "c"
                for n in res.parameter_names]
        dev = max(abs(ref[k][e][1] - ci[i, j]) / (ci[i, 1] - ci[i, 0])
                  for i, k in enumerate(keys) for j, e in ((0, 0), (1, -1)))
        rows.append(Row("profile-lmfit", "profile intervals of the same fit, against lmfit's conf_interval",
                        Side("`res.conf_int(0.95)`", times["ours"]),
                        Side("lmfit `conf_interval(mini, out, sigmas=[0.95])`", lm["lmfit"]), "speedup", None,
                        f"largest difference of the ends: {100 * dev:.2g} % of our interval's width"))
    return rows


def _r_available() -> str | None:
    """Why R's comparison cannot run, or None when it can."""
    if shutil.which("Rscript") is None:
        return "Rscript not found (make bench-r installs r-base-core and r-cran-mass)"
    ok = subprocess.run(["Rscript", "-e", "library(MASS)"], capture_output=True, text=True)
    return None if ok.returncode == 0 else "R's MASS package is missing (make bench-r installs r-cran-mass)"


def _datasets(tmp: Path) -> list[tuple[str, np.ndarray, np.ndarray, int, bool]]:
    """(name, t, y, K, offset): R's real decays, then seeded simulations."""
    subprocess.run(["Rscript", "--vanilla", "-e", R_EXPORT, str(tmp / "indometh.csv"),
                    str(tmp / "wtloss.csv")], check=True, capture_output=True)
    def columns(path: Path) -> dict[str, np.ndarray]:
        with open(path, newline="") as f:
            rows = list(csv.DictReader(f))
        return {k: np.array([float(r[k]) for r in rows]) for k in rows[0]}

    out = []
    indo = columns(tmp / "indometh.csv")
    for s in np.unique(indo["subject"]):
        m = indo["subject"] == s
        out.append((f"Indometh {int(s)}", indo["t"][m], indo["y"][m], 2, False))
    wt = columns(tmp / "wtloss.csv")
    out.append(("wtloss", wt["t"], wt["y"], 1, True))
    t = np.linspace(0.0, 8.0, 60)
    for seed in range(40):
        rng = np.random.default_rng(500 + seed)
        noise = (0.01, 0.02, 0.05)[seed % 3]
        y = 1.5 * np.exp(-0.5 * t) + np.exp(-2.0 * t) + 0.2 + noise * rng.standard_normal(t.size)
        out.append((f"simulated {seed}", t, y, 2, True))
    return out


def rows_r(ctx: Context) -> list[Row]:
    why = _r_available()
    if why is not None:
        raise RuntimeError(f"R's confint not compared: {why}")
    with tempfile.TemporaryDirectory() as d:
        tmp = Path(d)
        sets = _datasets(tmp)
        fits, ours_t, starts, data = {}, [], [], []
        for i, (name, t, y, k, offset) in enumerate(sets):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                res = quorvane.fit(t, y, k, offset=offset)
                t0 = time.perf_counter()
                ci = res.conf_int(0.95)
                ours_t.append(time.perf_counter() - t0)
            fits[i] = (name, res, ci)
            row = {"id": i, "K": k, "offset": int(offset), "a0": res.amplitudes[0], "r0": res.rates[0],
                   "a1": res.amplitudes[1] if k > 1 else 0.0, "r1": res.rates[1] if k > 1 else 0.0,
                   "c": res.offset}
            starts.append(row)
            data += [(i, tv, yv) for tv, yv in zip(t, y)]
        with open(tmp / "data.csv", "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["id", "t", "y"])
            w.writerows(data)
        with open(tmp / "starts.csv", "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(starts[0]))
            w.writeheader()
            w.writerows(starts)
        (tmp / "confint.R").write_text(R_SCRIPT)
        subprocess.run(["Rscript", "--vanilla", str(tmp / "confint.R"), str(tmp / "data.csv"),
                        str(tmp / "starts.csv"), str(tmp / "out.csv")], check=True, capture_output=True)
        with open(tmp / "out.csv", newline="") as f:
            r_rows = list(csv.DictReader(f))
    failures: dict[str, list[str]] = {}
    r_times: dict[int, float] = {}
    worst = {"real": 0.0, "simulated": 0.0}
    worst_at = {"real": "", "simulated": ""}
    open_ends = 0
    for row in r_rows:
        i = int(row["id"])
        name, res, ci = fits[i]
        if row["failure"]:
            failures.setdefault(row["failure"].split("\n")[0][:80], []).append(name)
            continue
        if row["seconds"] not in ("", "NA"):
            r_times[i] = float(row["seconds"])
        names = {R_NAMES[n]: j for j, n in enumerate(res.parameter_names)}
        j = names[row["param"]]
        width = ci[j, 1] - ci[j, 0]
        kind = "real" if not name.startswith("simulated") else "simulated"
        for end, value in ((0, row["lower"]), (1, row["upper"])):
            if value in ("", "NA") or not np.isfinite(ci[j, end]):
                open_ends += 1
                continue
            dev = abs(float(value) - ci[j, end]) / width
            if dev > worst[kind]:
                worst[kind], worst_at[kind] = dev, f"{name} {row['param']}"
    n_fail = sum(len(v) for v in failures.values())
    real_failed = sorted({n for v in failures.values() for n in v if not n.startswith("simulated")})
    worked = [i for i in r_times]
    notes = (f"{len(sets)} decays (Indometh 1–6 and wtloss from R, {len(sets) - 7} simulated); R's profiler "
             f"failed on {n_fail} (real: {', '.join(real_failed) or 'none'}): "
             + ("; ".join(f"{k} ({len(v)})" for k, v in failures.items()) or "none")
             + f"; largest distance of R's ends from ours where R works: real {100 * worst['real']:.2f} % "
             f"({worst_at['real']}), simulated {100 * worst['simulated']:.2f} % ({worst_at['simulated']}) of the "
             f"width (target 2.5 %); ends R left open (NA) or ours infinite, not compared: {open_ends}")
    ours_side = Side("`res.conf_int(0.95)`, per decay where R works", [ours_t[i] for i in worked],
                     error=max(worst.values()), note="largest |R − ours| / width")
    return [Row("profile-r", "profile intervals against R's confint of an nls fit (MASS profile), per decay",
                ours_side, Side("R `confint(nls(...))`, started at our optimum", list(r_times.values())),
                "speedup", None, notes)]


def sections(ctx: Context) -> list[tuple[str, Callable[[], list[Row]]]]:
    return [("profile speed", lambda: rows_speed(ctx)), ("profile against R", lambda: rows_r(ctx))]


if __name__ == "__main__":
    quick = Context(reps=5, slow=3, quick=True)
    for section, make in sections(quick):
        for r in make():
            print(section, r.key, r.ratio_text(), median(r.ours.times), median(r.peer.times), r.notes)
