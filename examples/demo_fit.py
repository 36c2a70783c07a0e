"""Demo part of quorvane.fit: the demo's three-exponential decay fitted without a guess,
beside the two decompositions of the contract, with error bars against the truth."""

from __future__ import annotations

import time
import warnings
from pathlib import Path

import numpy as np

import quorvane

TRUE_AMPLITUDES = [1.0, 0.6, 0.3]
TRUE_RATES = [5.0, 0.5, 0.05]
SIGMA = 0.002
SEED = 7


def print_intervals(res: quorvane.FitResult, level: float = 0.95) -> None:
    """Estimates with profile intervals (refits with each parameter held) beside the Wald ones."""
    start = time.perf_counter()
    prof = res.conf_int(level)
    seconds = time.perf_counter() - start
    wald = res.conf_int(level, method="wald")
    print(f"{level:.0%} intervals: profile (exact crossings, {seconds * 1e3:.0f} ms for all) and Wald")
    print(f"{'parameter':<13}{'estimate':>12}{'profile':>28}{'Wald':>28}")
    for name, p, w in zip(res.parameter_names, prof, wald):
        est = 0.5 * (w[0] + w[1])
        print(f"{name:<13}{est:>12.5g}{f'[{p[0]:.5g}, {p[1]:.5g}]':>28}{f'[{w[0]:.5g}, {w[1]:.5g}]':>28}")


def show(out: Path) -> list[Path]:
    t = np.geomspace(0.01, 100.0, 1000)
    y = quorvane.utils.add_noise(quorvane.utils.gen_exp_sum(t, TRUE_AMPLITUDES, TRUE_RATES), sigma=SIGMA, seed=SEED)
    y = np.asarray(y)

    print("quorvane.fit: the same noisy three-exponential decay, no initial guess")
    print("-" * 60)
    start = time.perf_counter()
    res = quorvane.fit(t, y, sigma=SIGMA)
    seconds = time.perf_counter() - start
    with warnings.catch_warnings():  # their defaults merge the decays (and warn of it: see the demo's first part)
        warnings.simplefilter("ignore", quorvane.QuorvaneWarning)
        found = {"decompose": sorted(c.rate for c in quorvane.decompose(t, y)),
                 "decompose_deflate": sorted(c.rate for c in quorvane.decompose_deflate(t, y))}
    print(f"true rates            {', '.join(f'{r:g}' for r in sorted(TRUE_RATES))}")
    for name, rates in found.items():
        print(f"{name:<22}{', '.join(f'{r:.4g}' for r in rates)}   (defaults)")
    print(f"{'fit':<22}{', '.join(f'{r:.4g} ± {e:.1g}' for r, e in zip(res.rates, res.rates_err))}"
          f"   ({seconds * 1e3:.1f} ms, K = {res.n_components} chosen by BIC from {sorted(res.scores)})")
    print(res.summary())
    print()
    print_intervals(res)
    print()

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=(12, 5.5))
    grid = fig.add_gridspec(2, 2, height_ratios=[3, 1], width_ratios=[1.6, 1])
    ax_fit = fig.add_subplot(grid[0, 0])
    ax_res = fig.add_subplot(grid[1, 0], sharex=ax_fit)
    ax_rates = fig.add_subplot(grid[:, 1])
    res.plot(ax=(ax_fit, ax_res))
    ax_fit.set_title("quorvane.fit: data, fit and components")

    # Found against true rates: fit with ±2σ bars, the decompositions as markers.
    truth = np.sort(TRUE_RATES)
    ax_rates.plot([truth[0] / 3, truth[-1] * 3], [truth[0] / 3, truth[-1] * 3], color="0.7", lw=1)
    for r in truth:
        ax_rates.axvline(r, color="0.85", lw=0.8, zorder=0)
    if res.n_components == truth.size:
        ax_rates.errorbar(truth, res.rates, yerr=2 * res.rates_err, fmt="o", color="C3", capsize=4,
                          label="fit (±2σ)")
    else:
        ax_rates.plot(res.rates, res.rates, "o", color="C3", label="fit (K differs)")
    for (name, rates), marker in zip(found.items(), ["s", "^"]):
        # Each found rate against the nearest true one.
        xs = [truth[np.argmin(np.abs(np.log(truth / r)))] for r in rates]
        ax_rates.plot(xs, rates, marker, mfc="none", ms=9, label=f"{name} ({len(rates)} found)")
    ax_rates.set_xscale("log")
    ax_rates.set_yscale("log")
    ax_rates.set_xlabel("true rate")
    ax_rates.set_ylabel("found rate")
    ax_rates.set_title("found vs true rates")
    ax_rates.legend(fontsize=8)
    fig.tight_layout()
    out.mkdir(parents=True, exist_ok=True)
    path = out / "fit.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return [path]


if __name__ == "__main__":
    import os

    print(show(Path(os.environ.get("QUORVANE_DEMO_OUTPUT", Path(__file__).resolve().parent / "output"))))
