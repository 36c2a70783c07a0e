"""Choosing decomposition settings for noisy data.

The wavelet method looks at t·f(t) on a log-time axis, where each exponential is a
bump at ln(1/rate). Three settings decide what it finds on noisy data: the
wavelet scales (how wide a bump it looks for), the noise level it compares ridges
against, and whether order selection may drop components.
"""

from __future__ import annotations

import _quorvane as q
import numpy as np

t = np.geomspace(0.01, 200.0, 2000)
f = q.utils.add_noise(q.utils.gen_exp_sum(t, [1.0, 0.5], [3.0, 0.1]), sigma=0.01, seed=3)


def show(title: str, comps: list[q.ExponentialComponent]) -> None:
    print(title)
    for c in comps:
        print(f"   A = {c.amplitude:7.4f}  rate = {c.rate:8.4f}  share = {c.significance:6.1%}")


# Noise: decompose estimates it from the finest wavelet scale; estimate_noise gives
# the white-noise level from first differences. Pass it when you know it better.
sigma = q.utils.estimate_noise(f)
print(f"estimated noise sigma {sigma:.4f} (true 0.01)")

# The window where the signal is significant (a decade either side of it).
t_lo, t_hi = q.utils.suggest_log_range(t, f)
print(f"suggested analysis window [{t_lo:.3g}, {t_hi:.3g}]")

# Defaults: ridges are traced down from scale 4.0 (in units of ln t), where decays
# 1.5 decades apart are one bump, and order selection keeps a second component
# only if it cuts the mean squared residual by e^6 ≈ 400. Result: one exponential.
show("defaults:", q.decompose(t, f))

# Narrower scales separate the two decays; use_aic=False keeps what clears the noise.
cfg = q.DecomposeConfig()
cfg.scale_min, cfg.scale_max = 0.1, 0.5
cfg.use_aic = False
cfg.noise_sigma = sigma
comps = q.decompose(t, f, cfg)
show("scale_min 0.1, scale_max 0.5, use_aic False:", comps)

# Small side lobes may come along; judge them by their share of the total.
show("components with a share above 5 %:", [c for c in comps if c.significance > 0.05])

# The deflation method needs no wavelet settings; max_components bounds it.
cfg = q.DecomposeConfig()
cfg.use_aic = False
show("decompose_deflate, max_components 2:", q.decompose_deflate(t, f, cfg, max_components=2))
