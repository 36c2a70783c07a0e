"""Transform sampled data to the Laplace domain, and invert a transform back to time."""

from __future__ import annotations

import math
import warnings

import numpy as np

import quorvane as qv

# Sampled data: a damped oscillation, 2 001 samples. forward_discrete fits a natural
# cubic spline and evaluates all frequencies in parallel threads.
t = np.linspace(0.0, 40.0, 2001)
f = qv.utils.gen_damped_sine(t, amplitude=1.0, rate=0.5, omega=2.0)
s = np.array([0.5, 1.0, 2.0, 1.0 + 1.0j])

cfg = qv.TransformConfig()
cfg.t_max = 40.0  # integrate to the end of the data instead of holding the last value to 1e6
F = qv.forward_discrete(t, f, s, cfg)
for si, Fi in zip(s, F):
    exact = (si + 0.5) / ((si + 0.5) ** 2 + 4.0)  # transform of e^(-t/2) cos 2t
    print(f"F({complex(si)}) = {Fi:.8f}   exact {complex(exact):.8f}")

# The inverse: f(t) from F(s) = 1/(s+1)^2, whose original is t·e^(-t). F is only
# called on the positive real axis, 18 times per time (and 14 more for the
# formula's own check).
times = [0.5, 1.0, 2.0, 4.0]
f_back = qv.inverse_weeks(lambda s: 1.0 / (s + 1.0) ** 2, times)
for ti, fi in zip(times, f_back):
    print(f"f({ti}) = {fi:.6f}   exact {ti * math.exp(-ti):.6f}")

# A component list has a closed-form transform too.
c = qv.ExponentialComponent()
c.amplitude, c.rate = 2.0, 1.0
print("Σ A/(s+λ) at s = 1:", qv.reconstruct_laplace([c], [1.0])[0])  # 1.0

# The recovered original beside the exact one.
import matplotlib.pyplot as plt  # noqa: E402

grid = np.linspace(0.05, 8.0, 80)
# Late in the decay the formula loses its digits, and says so (printed here as a line).
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always", qv.QuorvaneWarning)
    on_grid = qv.inverse_weeks(lambda s: 1.0 / (s + 1.0) ** 2, grid)
for w in caught:
    print("QuorvaneWarning:", str(w.message)[:120], "...")
fig, ax = plt.subplots(figsize=(6.4, 3.6))
ax.plot(grid, grid * np.exp(-grid), "0.6", lw=3, label="t·e^(-t), exact")
ax.plot(grid, on_grid, "C0--", label="inverse_weeks of 1/(s+1)²")
ax.set_xlabel("t")
ax.legend()
fig.tight_layout()
