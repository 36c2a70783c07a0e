"""Simulated photon-count decays (lifetime-imaging pixels) shared by the batch tests."""

from __future__ import annotations

import numpy as np

BINS = 64
PERIOD = 12.5  # ns: the histogram spans one laser period


def bin_times(n: int = BINS, span: float = PERIOD) -> np.ndarray:
    return np.arange(n) * (span / n)


def two_lifetime_counts(shape: tuple[int, ...], photons: float, *, seed: int, taus=(0.4, 2.5),
                        fractions=(0.6, 0.4), n: int = BINS) -> tuple[np.ndarray, np.ndarray]:
    """(t, counts) with counts of shape shape + (n,): Poisson histograms of a two-lifetime decay."""
    t = bin_times(n)
    shape_ = sum(f * np.exp(-t / tau) for f, tau in zip(fractions, taus))
    mean = photons * shape_ / shape_.sum()
    rng = np.random.default_rng(seed)
    return t, rng.poisson(mean, size=(*shape, n)).astype(np.float64)
