"""Choosing decomposition settings for noisy data.

The wavelet method looks at the signal on a log-time axis. Three settings matter
most on noisy data: the window (the samples you pass), the noise level it
compares ridges against, and whether order selection may drop weak components.
"""

from __future__ import annotations

import numpy as np

import _quorvane as q

t = np.geomspace(0.01, 200.0, 2000)
clean = q.utils.gen_exp_sum(t, [1.0, 0.5], [3.0, 0.1])
f = q.utils.add_noise(clean, sigma=0.01, seed=3)

# 1. Window: keep the decades where the signal stands above 1 % of its peak.
t_lo, t_hi = q.utils.suggest_log_range(t, f)
keep = (t >= t_lo) & (t <= t_hi)
print(f"suggested window [{t_lo:.3g}, {t_hi:.3g}] keeps {keep.sum()} of {len(t)} samples")

# 2. Noise: decompose estimates it from the finest wavelet scale; if you know it,
# say so. estimate_noise gives the white-noise level from first differences.
sigma = q.utils.estimate_noise(f)
print(f"estimated noise sigma {sigma:.4f} (true 0.01)")


def show(title: str, comps: list[q.ExponentialComponent]) -> None:
    print(title)
    for c in comps:
        print(f"   A = {c.amplitude:7.4f}  rate = {c.rate:8.4f}  share = {c.significance:6.1%}")


show("defaults:", q.decompose(t[keep], f[keep]))

cfg = q.DecomposeConfig()
cfg.snr_threshold = 5.0   # demand ridges well clear of the noise
cfg.use_aic = False       # keep every component that passed, then judge yourself
show("snr_threshold 5, no order selection:", q.decompose(t[keep], f[keep], cfg))

# 3. The deflation method needs no wavelet settings; energy_tol is its stopping rule.
show("decompose_deflate, energy_tol 1e-4:", q.decompose_deflate(t, f, energy_tol=1e-4))
