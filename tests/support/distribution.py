"""Known rate distributions and their decays, for the rate-distribution tests and benchmarks."""

from __future__ import annotations

import numpy as np


def lognormal_decay(t, centers, fractions, width=0.2, total=1.0, nodes=801):
    """Σ_p total·fraction_p·∫ g_p(ln k)·exp(−k·t) d ln k with g_p normal in ln k.

    The integral over ln k is a fine midpoint sum over ±6 widths (801 nodes:
    far finer than any inversion grid, so no grid rate coincides with them).
    """
    t = np.asarray(t, dtype=float)
    u = np.linspace(-6.0 * width, 6.0 * width, nodes)
    weights = np.exp(-0.5 * (u / width) ** 2)
    weights /= weights.sum()
    y = np.zeros_like(t)
    for center, fraction in zip(centers, fractions):
        y += total * fraction * (np.exp(-np.outer(t, center * np.exp(u))) @ weights)
    return y


def noisy(y, relative_sigma, seed):
    """y plus white Gaussian noise of standard deviation relative_sigma·y[0]; returns (y, sigma)."""
    sigma = relative_sigma * float(y[0])
    return y + np.random.default_rng(seed).normal(0.0, sigma, y.shape), sigma


# The target problem: two log-normal populations a factor 5 apart, widths 0.2
# in ln k, 2 048 uniform samples, noise 0.5 % of y(0).
TWO_POPULATIONS = {"centers": (1.0, 5.0), "fractions": (0.4, 0.6)}
TARGET_TIMES = np.linspace(0.0, 10.0, 2048)
