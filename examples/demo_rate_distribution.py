"""Demo: rate distributions (quorvane.rate_distribution and rate_distribution_many).

`show(out)` prints the rate-distribution walkthrough and writes its figures into `out`.
"""

from __future__ import annotations

import os
import time
from pathlib import Path

import numpy as np

import quorvane

SIGMA = 0.005


def lognormal_decay(t: np.ndarray, centers: tuple[float, ...], shares: tuple[float, ...],
                    width: float = 0.2) -> np.ndarray:
    u = np.linspace(-6 * width, 6 * width, 601)
    w = np.exp(-0.5 * (u / width) ** 2)
    w /= w.sum()
    y = np.zeros(len(t))
    for c, a in zip(centers, shares):
        y += a * (np.exp(-np.outer(t, c * np.exp(u))) @ w)
    return y


def show(out: Path) -> list[Path]:
    print("Rate distributions: a continuum of rates instead of a few exponentials")
    print("-" * 60)
    t = np.linspace(0.0, 10.0, 2048)
    clean = lognormal_decay(t, (1.0, 5.0), (0.4, 0.6))
    y = clean + np.random.default_rng(3).normal(0.0, SIGMA, t.size)
    print("truth: two log-normal populations, rates 1 and 5 (widths 0.2 in ln k), shares 0.4 / 0.6;")
    print(f"       2 048 samples, noise {SIGMA} (0.5 % of y(0))")
    results = {}
    for rule in ("gcv", "lcurve"):
        start = time.perf_counter()
        d = quorvane.rate_distribution(t, y, sigma=SIGMA, alpha=rule)
        ms = (time.perf_counter() - start) * 1e3
        results[rule] = d
        found = [p for p in d.peaks if p.area > 3 * SIGMA]
        total = sum(p.area for p in found)
        peaks = ", ".join(f"k = {p.rate:.3f} (share {p.area / total:.3f}, width {p.width:.2f})" for p in found)
        print(f"  {rule:<7} α = {d.alpha:9.3g}  χ²/N = {d.chi2 / t.size:.3f}  {ms:5.1f} ms  peaks: {peaks}")
    print("  GCV keeps the two populations apart; the L-curve regularises more and merges them.")

    n = 1000
    rng = np.random.default_rng(5)
    share = rng.uniform(0.2, 0.8, n)
    a, b = lognormal_decay(t, (1.0,), (1.0,)), lognormal_decay(t, (5.0,), (1.0,))
    image = share[:, None] * a + (1 - share[:, None]) * b + rng.normal(0.0, SIGMA, (n, t.size))
    start = time.perf_counter()
    many = quorvane.rate_distribution_many(t, image, sigma=SIGMA)
    seconds = time.perf_counter() - start
    slow = many.distribution[:, many.rates < np.sqrt(5.0)].sum(axis=1) / many.distribution.sum(axis=1)
    print(f"  rate_distribution_many: {n} curves in {seconds:.2f} s ({seconds / n * 1e6:.0f} µs per curve); "
          f"share of the slow population off by {np.median(np.abs(slow - share)) * 100:.1f} points (median)")
    print()

    os.environ.setdefault("MPLBACKEND", "Agg")
    import matplotlib.pyplot as plt

    out.mkdir(parents=True, exist_ok=True)
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4))
    left.plot(t, y, ".", ms=2, color="0.6", label="data")
    left.plot(t, results["gcv"].fit, "C3-", lw=1.5, label="fit (GCV)")
    left.set_yscale("log")
    left.set_ylim(1e-3, 1.2)
    left.set_xlabel("t")
    left.set_ylabel("y")
    left.legend()
    u = np.log(results["gcv"].rates)
    truth = 0.4 * np.exp(-0.5 * (u / 0.2) ** 2) + 0.6 * np.exp(-0.5 * ((u - np.log(5.0)) / 0.2) ** 2)
    truth *= 1.0 / truth.sum()
    right.semilogx(results["gcv"].rates, truth, "k:", lw=1, label="truth (on the grid)")
    for rule, style in (("gcv", "C0-"), ("lcurve", "C2--")):
        d = results[rule]
        right.semilogx(d.rates, d.distribution, style, lw=1.5, label=f"{rule}, α = {d.alpha:.3g}")
    right.set_xlim(0.05, 100)
    right.set_xlabel("rate k")
    right.set_ylabel("amplitude per grid rate")
    right.legend()
    fig.suptitle("Two populations of rates a factor 5 apart: data, fit and distribution")
    fig.tight_layout()
    path = out / "rate_distribution.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return [path]


if __name__ == "__main__":
    for p in show(Path(os.environ.get("QUORVANE_DEMO_OUTPUT", Path(__file__).resolve().parent / "output"))):
        print(f"wrote {p}")
