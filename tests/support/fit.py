"""Signals and reference fits shared by the tests of quorvane.fit."""

from __future__ import annotations

import numpy as np


def exp_sum(t, amps, rates, offset=0.0):
    t = np.asarray(t, dtype=float)
    return sum(a * np.exp(-r * t) for a, r in zip(amps, rates)) + offset


def scipy_fit(t, y, amps, rates, *, sigma=None, absolute_sigma=False, offset=None):
    """curve_fit of the same model and objective, started at the truth: (rates, rate errors, popt, pcov)."""
    from scipy.optimize import curve_fit

    k = len(rates)

    def model(tt, *p):
        out = sum(p[2 * i] * np.exp(-p[2 * i + 1] * tt) for i in range(k))
        return out + (p[-1] if offset is not None else 0.0)

    p0 = [v for a, r in zip(amps, rates) for v in (a, r)] + ([offset] if offset is not None else [])
    popt, pcov = curve_fit(model, t, y, p0=p0, sigma=sigma, absolute_sigma=absolute_sigma,
                           xtol=1e-14, ftol=1e-14, gtol=1e-14, maxfev=20000)
    order = np.argsort(popt[1:2 * k:2])
    rates_fit = popt[1:2 * k:2][order]
    rates_err = np.sqrt(np.diag(pcov))[1:2 * k:2][order]
    return rates_fit, rates_err, popt, pcov
