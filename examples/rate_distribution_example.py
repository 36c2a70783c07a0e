"""A T2 distribution from an NMR relaxation (CPMG) decay.

Water in a porous rock relaxes with a continuum of T2 times: small pores fast,
large pores slow. The echo train is a sum over that continuum, and a few
exponentials describe it badly; `quorvane.rate_distribution` returns the
non-negative distribution over a log-spaced grid instead.

Run:  python examples/rate_distribution_example.py
Writes rate_distribution_example.png (into $QUORVANE_DEMO_OUTPUT or examples/output/).
"""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np

import quorvane

# 2 048 echoes 0.5 ms apart; two pore populations, T2 around 8 ms (40 % of the
# signal) and 150 ms (60 %), each log-normal with width 0.3 in ln T2.
echo_times = 0.5e-3 * np.arange(1, 2049)  # seconds
rng = np.random.default_rng(2024)


def population(t2_center: float, width: float = 0.3) -> np.ndarray:
    u = np.linspace(-6 * width, 6 * width, 601)
    w = np.exp(-0.5 * (u / width) ** 2)
    decay: np.ndarray = np.exp(-np.outer(echo_times, 1.0 / (t2_center * np.exp(u)))) @ (w / w.sum())
    return decay


clean = 0.4 * population(8e-3) + 0.6 * population(150e-3)
sigma = 0.005  # 0.5 % of the first echo
signal = clean + rng.normal(0.0, sigma, echo_times.size)

d = quorvane.rate_distribution(echo_times, signal, sigma=sigma)
print(d)
print(f"alpha = {d.alpha:.3g} chosen by GCV; chi2/N = {d.chi2 / echo_times.size:.3f} (1 is a fit at the noise)")
total = sum(p.area for p in d.peaks if p.area > 3 * sigma)
for p in d.peaks:
    if p.area > 3 * sigma:  # smaller ones are at the noise's level
        print(f"T2 = {1e3 * p.lifetime:7.2f} ms   share {p.area / total:.3f}   width {p.width:.2f} in ln T2")

# The same peaks as exponential components, e.g. to reconstruct or report.
for c in d.to_components():
    print(f"component: amplitude {c.amplitude:.4f}  T2 {1e3 * c.decay_time:.2f} ms  significance {c.significance:.3f}")

out = Path(os.environ.get("QUORVANE_DEMO_OUTPUT", Path(__file__).resolve().parent / "output"))
out.mkdir(parents=True, exist_ok=True)
os.environ.setdefault("MPLBACKEND", "Agg")
fig = d.plot(lifetimes=True)
fig.axes[0].set_xlabel("echo time t (s)")
fig.axes[0].set_xscale("log")
fig.axes[1].set_xlabel("T2 (s)")
fig.savefig(out / "rate_distribution_example.png", dpi=110)
print(f"wrote {out / 'rate_distribution_example.png'}")
