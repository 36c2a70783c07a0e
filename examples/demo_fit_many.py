"""The fit_many part of the demo: a small simulated lifetime image with an
instrument response, fitted pixel by pixel and globally; a lifetime map and one
pixel's decay with its fit."""

from __future__ import annotations

import time
from pathlib import Path

import numpy as np
from fit_many_example import PERIOD, TAUS, simulate

import quorvane


def show(out: Path) -> list[Path]:
    print("quorvane.fit_many: a 24×24 lifetime image (256 bins, 2 lifetimes, instrument response)")
    print("-" * 60)
    t, irf, counts, true_shift = simulate(side=24, photons=3000, seed=2)
    counts[3, 4, 20] = np.nan  # a damaged pixel: it gets a status, the rest are unaffected
    start = time.perf_counter()
    b = quorvane.fit_many(t, counts, n_components=2, noise="poisson", irf=irf, irf_shift="fit", period=PERIOD)
    seconds = time.perf_counter() - start
    assert b.irf_shift is not None  # fitted, since irf_shift="fit"
    print(f"  per pixel: {b.size} pixels in {seconds:.2f} s, statuses {b.status_counts()}")
    print(f"  response shift {b.irf_shift * 1e3:.1f} ps (simulated {true_shift * 1e3:.1f} ps)")
    med = np.nanmedian(b.lifetimes, axis=(0, 1))
    print(f"  median lifetimes {med[0]:.3f} and {med[1]:.3f} ns (simulated {TAUS[1]} and {TAUS[0]})")
    g = quorvane.fit_many(t, counts, n_components=2, noise="poisson", irf=irf, irf_shift=b.irf_shift,
                          period=PERIOD, shared_rates=True)
    assert g.global_rates is not None and g.global_rates_err is not None  # set by shared_rates=True
    taus, errs = 1 / g.global_rates, g.global_rates_err / g.global_rates**2
    print("  global analysis (shared lifetimes): " + ", ".join(f"{v:.4f} ± {e:.4f} ns" for v, e in zip(taus, errs)))
    print(f"  pixel spread of the lifetimes: {np.nanstd(b.lifetimes[..., 0]):.3f}, "
          f"{np.nanstd(b.lifetimes[..., 1]):.3f} ns")

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    out.mkdir(parents=True, exist_ok=True)
    fig, (a0, a1) = plt.subplots(1, 2, figsize=(10, 4))
    lo, hi = np.nanpercentile(b.mean_lifetime, [1, 99])
    im = a0.imshow(b.mean_lifetime, cmap="viridis", vmin=lo, vmax=hi)
    fig.colorbar(im, ax=a0, label="mean lifetime (ns)")
    a0.set_title("fit_many: amplitude-weighted mean lifetime")
    a0.set_xticks([])
    a0.set_yticks([])
    one = b[12, 12]
    a1.semilogy(t, counts[12, 12], ".", ms=3, color="0.4", label="counts, pixel (12, 12)")
    a1.semilogy(t, np.maximum(one.fitted, 1e-2), color="C3", label="fit (response convolved)")
    a1.semilogy(t, irf / irf.max() * counts[12, 12].max(), color="C0", lw=0.8, label="instrument response")
    a1.set_ylim(0.5, counts[12, 12].max() * 2)
    a1.set_xlabel("t (ns)")
    a1.legend(fontsize=8)
    a1.set_title(f"τ = {one.lifetimes[0]:.2f}, {one.lifetimes[1]:.2f} ns")
    fig.tight_layout()
    path = out / "fit_many.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return [path]


if __name__ == "__main__":
    import os

    for p in show(Path(os.environ.get("QUORVANE_DEMO_OUTPUT", Path(__file__).resolve().parent / "output"))):
        print(f"wrote {p}")
