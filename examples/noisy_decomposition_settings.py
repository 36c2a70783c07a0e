"""Choosing decomposition settings for noisy data.

The wavelet method looks at t·f(t) on a log-time axis, where each exponential is a
bump at ln(1/rate). Three settings decide what it finds on noisy data: the
wavelet scales (how wide a bump it looks for), the noise level it compares ridges
against, and whether order selection may drop components.
"""

from __future__ import annotations

import warnings

import numpy as np

import quorvane as qv

t = np.geomspace(0.01, 200.0, 2000)
f = qv.utils.add_noise(qv.utils.gen_exp_sum(t, [1.0, 0.5], [3.0, 0.1]), sigma=0.01, seed=3)


def show(title: str, comps: list[qv.ExponentialComponent]) -> None:
    print(title)
    for c in comps:
        print(f"   A = {c.amplitude:7.4f}  rate = {c.rate:8.4f}  share = {c.significance:6.1%}")


# Noise: decompose estimates it from the finest wavelet scale; estimate_noise gives
# the white-noise level from first differences. Pass it when you know it better.
sigma = qv.utils.estimate_noise(f)
print(f"estimated noise sigma {sigma:.4f} (true 0.01)")

# The window where the signal is significant (a decade either side of it).
t_lo, t_hi = qv.utils.suggest_log_range(t, f)
print(f"suggested analysis window [{t_lo:.3g}, {t_hi:.3g}]")

# Defaults: ridges are traced down from scale 4.0 (in units of ln t), where decays
# 1.5 decades apart are one bump, and order selection keeps a second component
# only if it cuts the mean squared residual by e^6 ≈ 400. Result: one exponential,
# which leaves more than noise behind: the call warns (printed here as a line).
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always", qv.QuorvaneWarning)
    defaults = qv.decompose(t, f)
show("defaults:", defaults)
for w in caught:
    print("QuorvaneWarning:", str(w.message)[:120], "...")

# Narrower scales separate the two decays; use_aic=False keeps what clears the noise.
cfg = qv.DecomposeConfig()
cfg.scale_min, cfg.scale_max = 0.1, 0.5
cfg.use_aic = False
cfg.noise_sigma = sigma
comps = qv.decompose(t, f, cfg)
show("scale_min 0.1, scale_max 0.5, use_aic False:", comps)

# Small side lobes may come along; judge them by their share of the total.
show("components with a share above 5 %:", [c for c in comps if c.significance > 0.05])

# The deflation method needs no wavelet settings; max_components bounds it.
cfg = qv.DecomposeConfig()
cfg.use_aic = False
show("decompose_deflate, max_components 2:", qv.decompose_deflate(t, f, cfg, max_components=2))

# The data on the log-time axis with the defaults' model and the tuned one.
import matplotlib.pyplot as plt  # noqa: E402

fig, ax = plt.subplots(figsize=(6.4, 3.8))
ax.semilogx(t, f, ".", ms=2, color="0.6", label="data")
ax.semilogx(t, qv.reconstruct(defaults, t), "C3", label="defaults")
ax.semilogx(t, qv.reconstruct(comps, t), "C0--", label="scales 0.1–0.5, use_aic False")
ax.set_xlabel("t")
ax.legend()
fig.tight_layout()
