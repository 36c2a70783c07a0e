"""Regularised non-negative distributions of decay rates.

When a decay is a continuum of rates rather than a few exponentials (NMR
relaxation in porous media, dielectric and mechanical relaxation, dynamic
light scattering), a handful of components misdescribes it. This module
returns instead a non-negative amplitude on every rate of a log-spaced grid,

    y(t_i) ≈ Σ_j f_j·exp(−k_j·t_i) + c,   f ≥ 0,

chosen to minimise Σ_i ((y_i − model_i)/σ_i)² + α·‖f‖²: the least-squares fit
with Tikhonov regularisation, whose weight α is fixed or chosen by generalised
cross-validation (GCV) or the L-curve. The work is done in C++
(``quorvane._engine``) with the interpreter lock released.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np
from _quorvane import ExponentialComponent

from quorvane import _checks, _engine
from quorvane._checks import FloatArray
from quorvane._warnings import QuorvaneWarning

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["AlphaScan", "Peak", "RateDistribution", "RateDistributions", "default_rates", "rate_distribution",
           "rate_distribution_many"]

#: Why a solve stopped, by the code in ``RateDistributions.status``.
STATUS_NAMES = {0: "converged", 1: "iteration limit", 2: "breakdown", 3: "non-finite input or overflow"}

# Peaks: a run of grid points above this fraction of the distribution's
# maximum, split where the valley between two maxima falls below VALLEY times
# the smaller of them.
PEAK_FLOOR = 0.01
VALLEY = 0.5


class Peak(NamedTuple):
    """One separated maximum of a rate distribution.

    ``rate`` is exp of the area-weighted mean of ln k over the peak, ``area``
    the sum of its amplitudes (its share of y at t = 0, less the offset), and
    ``width`` the area-weighted standard deviation of ln k (dimensionless).
    """

    rate: float
    area: float
    width: float

    @property
    def lifetime(self) -> float:
        """1/rate."""
        return 1.0 / self.rate


class AlphaScan(NamedTuple):
    """The scan over α behind an automatic choice (decreasing α)."""

    alpha: FloatArray
    chi2: FloatArray  #: Σ((y − model)/σ)² of the compressed problem
    norm: FloatArray  #: ‖f‖
    gcv: FloatArray  #: N·χ²/(N − dof)²
    curvature: FloatArray  #: L-curve curvature (NaN where undefined or not computed)


def _frozen(a: Any) -> FloatArray:
    arr = np.array(a, dtype=np.float64)
    arr.setflags(write=False)
    return arr


def _peaks(rates: FloatArray, f: FloatArray) -> tuple[Peak, ...]:
    if f.size == 0 or not np.all(np.isfinite(f)) or not f.max() > 0.0:
        return ()
    logk = np.log(rates)
    above = f > PEAK_FLOOR * f.max()
    segments: list[tuple[int, int]] = []
    i, m = 0, f.size
    while i < m:
        if not above[i]:
            i += 1
            continue
        j = i
        while j + 1 < m and above[j + 1]:
            j += 1
        # Local maxima of the run (a plateau counts once, at its first point).
        maxima = [k for k in range(i, j + 1)
                  if (k == i or f[k] > f[k - 1]) and (k == j or f[k] >= f[k + 1])]
        start, top = i, f[maxima[0]]
        for left, right in zip(maxima, maxima[1:]):
            v = left + int(np.argmin(f[left:right + 1]))
            if f[v] < VALLEY * min(top, f[right]):
                segments.append((start, v))
                start, top = v + 1, f[right]
            else:
                top = max(top, f[right])
        segments.append((start, j))
        i = j + 1
    peaks = []
    for a, b in segments:
        w = f[a:b + 1]
        area = float(w.sum())
        mean = float(np.dot(w, logk[a:b + 1]) / area)
        width = float(math.sqrt(max(0.0, float(np.dot(w, (logk[a:b + 1] - mean) ** 2)) / area)))
        peaks.append(Peak(math.exp(mean), area, width))
    return tuple(peaks)


@dataclass(frozen=True, eq=False, repr=False)
class RateDistribution:
    """A non-negative distribution of decay rates fitted to one curve.

    Made by :func:`rate_distribution`; immutable (its arrays are read-only).

    Attributes
    ----------
    t, y : ndarray
        The data.
    rates : ndarray
        The rate grid k_j (increasing).
    distribution : ndarray
        The amplitude f_j ≥ 0 at each grid rate; Σ f_j is the fitted y(0)
        less the offset.
    alpha : float
        The regularisation weight used.
    alpha_rule : str
        ``"gcv"``, ``"lcurve"`` or ``"fixed"``.
    fit : ndarray
        The model Σ_j f_j·exp(−k_j·t) + offset at ``t``.
    offset : float
        The fitted constant (0.0 unless ``offset=True``).
    chi2 : float
        Σ((y − fit)/σ)², with σ = 1 when no ``sigma`` was given.
    dof : float
        The effective number of parameters at ``alpha``.
    peaks : tuple of Peak
        The distribution's separated maxima, in increasing rate.
    rank : int
        The dimension the kernel was compressed to.
    scan : AlphaScan or None
        The α scan behind an automatic choice.
    """

    t: FloatArray
    y: FloatArray
    rates: FloatArray
    distribution: FloatArray
    alpha: float
    alpha_rule: str
    fit: FloatArray
    offset: float
    chi2: float
    dof: float
    rank: int
    peaks: tuple[Peak, ...] = field(default=())
    scan: AlphaScan | None = None

    @property
    def lifetimes(self) -> FloatArray:
        """1/rates (decreasing)."""
        return _frozen(1.0 / self.rates)

    @property
    def residuals(self) -> FloatArray:
        """y − fit."""
        return _frozen(self.y - self.fit)

    def to_components(self) -> list[ExponentialComponent]:
        """The peaks as exponential components, one per peak.

        Each record has ``amplitude`` = the peak's area, ``rate`` = its
        position, ``decay_time`` = 1/rate, ``log_time`` = ln(decay_time) and
        ``significance`` = its share of the distribution's total area.

        Returns
        -------
        list of ExponentialComponent
            In increasing rate; usable with ``quorvane.reconstruct``.

        Examples
        --------
        >>> import numpy as np, quorvane
        >>> t = np.linspace(0.0, 5.0, 400)
        >>> d = quorvane.rate_distribution(t, 2.0 * np.exp(-1.5 * t), alpha=1e-6)
        >>> [round(c.rate, 2) for c in d.to_components()], round(d.to_components()[0].amplitude, 2)
        ([1.5], 2.0)
        """
        total = float(self.distribution.sum())
        out = []
        for p in self.peaks:
            c = ExponentialComponent()
            c.amplitude = p.area
            c.rate = p.rate
            c.decay_time = 1.0 / p.rate
            c.log_time = math.log(c.decay_time)
            c.significance = p.area / total if total > 0 else 0.0
            out.append(c)
        return out

    def plot(self, *, lifetimes: bool = False) -> Figure:
        """Data and fit (left), the distribution on a log axis (right).

        Parameters
        ----------
        lifetimes : bool, default False
            Plot against 1/k instead of k.

        Returns
        -------
        matplotlib.figure.Figure
            The new figure (matplotlib is imported only here).
        """
        import matplotlib.pyplot as plt

        fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
        left.plot(self.t, self.y, ".", ms=2, color="0.6", label="data")
        left.plot(self.t, self.fit, "C3-", lw=1.5, label="fit")
        left.set_xlabel("t")
        left.set_ylabel("y")
        left.legend()
        x = self.lifetimes if lifetimes else self.rates
        right.semilogx(x, self.distribution, "C0-", lw=1.5)
        for p in self.peaks:
            right.axvline(p.lifetime if lifetimes else p.rate, color="C3", lw=0.8, ls=":")
        right.set_xlabel("decay time 1/k" if lifetimes else "rate k")
        right.set_ylabel("amplitude")
        right.set_title(f"α = {self.alpha:.3g} ({self.alpha_rule}), {len(self.peaks)} peak(s)")
        fig.tight_layout()
        return fig

    def __repr__(self) -> str:
        peaks = "; ".join(f"rate {p.rate:.4g} area {p.area:.4g} width {p.width:.3g}" for p in self.peaks)
        return (f"RateDistribution(n_samples={self.t.size}, n_rates={self.rates.size}, "
                f"alpha={self.alpha:.4g} ({self.alpha_rule}), chi2={self.chi2:.4g}, offset={self.offset:.4g}, "
                f"peaks=[{peaks}])")


@dataclass(frozen=True, eq=False, repr=False)
class RateDistributions:
    """Rate distributions of many curves sharing times, σ and rate grid.

    Made by :func:`rate_distribution_many`; immutable. ``d[i]`` is curve i as
    a :class:`RateDistribution` (its fit and peaks made on demand).

    Attributes
    ----------
    t, y : ndarray
        The times and the curves (n_curves × n_samples).
    rates : ndarray
        The shared rate grid.
    distribution : ndarray
        n_curves × n_rates amplitudes (NaN rows for curves with NaN or inf).
    alpha, offset, chi2, dof : ndarray
        One value per curve; ``chi2`` is that of the compressed problem
        (within ~1e-6 relative of the model's own).
    status : ndarray of int
        0 converged, 1 iteration limit, 2 breakdown, 3 non-finite input (or
        y/σ so large that the weighted problem overflows)
        (see ``STATUS_NAMES``).
    """

    t: FloatArray
    y: FloatArray
    rates: FloatArray
    distribution: FloatArray
    alpha: FloatArray
    offset: FloatArray
    chi2: FloatArray
    dof: FloatArray
    status: np.ndarray
    alpha_rule: str
    rank: int
    sigma: FloatArray | None

    def __len__(self) -> int:
        return int(self.distribution.shape[0])

    def __getitem__(self, i: int) -> RateDistribution:
        i = _checks.as_int("RateDistributions", "index", i)
        if not -len(self) <= i < len(self):
            raise IndexError(f"RateDistributions: index {i} out of range for {len(self)} curves")
        f = self.distribution[i]
        fit = np.exp(-np.outer(self.t, self.rates)) @ f + self.offset[i]
        sigma = 1.0 if self.sigma is None else self.sigma
        chi2 = float(np.sum(((self.y[i] - fit) / sigma) ** 2))
        return RateDistribution(t=self.t, y=_frozen(self.y[i]), rates=self.rates, distribution=_frozen(f),
                                alpha=float(self.alpha[i]), alpha_rule=self.alpha_rule, fit=_frozen(fit),
                                offset=float(self.offset[i]), chi2=chi2, dof=float(self.dof[i]), rank=self.rank,
                                peaks=_peaks(self.rates, f))

    def __repr__(self) -> str:
        ok = int(np.count_nonzero(self.status == 0))
        return (f"RateDistributions(n_curves={len(self)}, n_samples={self.t.size}, n_rates={self.rates.size}, "
                f"alpha_rule={self.alpha_rule!r}, converged={ok})")


def default_rates(t: Any, n_rates: int = 120) -> FloatArray:
    """The default rate grid for samples at ``t``.

    ``n_rates`` log-spaced rates from 0.1/span (a decay that loses a tenth of
    its value over the whole record) to 3/Δt_min (one that falls by e³ from one
    sample to the next at the closest spacing): the rates the sampling can
    resolve, with a margin.

    Parameters
    ----------
    t : array_like
        Sample times, strictly increasing, at least 4.
    n_rates : int, default 120
        Number of grid rates (>= 2).

    Returns
    -------
    ndarray
        The grid, increasing.

    Examples
    --------
    >>> import numpy as np, quorvane
    >>> k = quorvane.distribution.default_rates(np.linspace(0.0, 10.0, 1001), 5)
    >>> [float(round(v, 4)) for v in (k[0], k[-1])]
    [0.01, 300.0]
    """
    tt = _times("default_rates", t)
    n = _checks.as_int("default_rates", "n_rates", n_rates, minimum=2)
    return _grid(tt, n)


def _grid(t: FloatArray, n: int) -> FloatArray:
    span = float(t[-1] - t[0])
    step = float(np.min(np.diff(t)))
    return np.geomspace(0.1 / span, 3.0 / step, n)


def _times(func: str, t: Any) -> FloatArray:
    tt = _checks.require_finite(func, "t", _checks.as_float_array(func, "t", t))
    if tt.size < 4:
        raise ValueError(f"{func}: need at least 4 samples, got {tt.size}")
    _checks.require_increasing(func, "t", tt)
    if tt[0] < 0:
        raise ValueError(f"{func}: t must be >= 0 (the decay starts at t = 0), got t[0] = {tt[0]!r}")
    return tt


def _prepare(func: str, t: Any, rates: Any, n_rates: Any, sigma: Any, alpha: Any, offset: Any,
             n: int | None = None) -> tuple[FloatArray, FloatArray, FloatArray | None, str, float, bool]:
    tt = _times(func, t)
    if n is not None and n != tt.size:
        raise ValueError(f"{func}: t and y must have the same length, got {tt.size} and {n}")
    n_grid = _checks.as_int(func, "n_rates", n_rates, minimum=2)
    if rates is None:
        grid = _grid(tt, n_grid)
    else:
        grid = _checks.require_finite_positive(func, "rates", _checks.as_float_array(func, "rates", rates))
        if grid.size < 1:
            raise ValueError(f"{func}: rates is empty")
        _checks.require_increasing(func, "rates", grid)
    if sigma is None:
        sig = None
    else:
        sig = _checks.as_float_array(func, "sigma", sigma, ndim=None)
        if np.ndim(sigma) == 0:  # a scalar (ascontiguousarray made it 1-D)
            sig = sig.reshape(())
        if sig.ndim > 1 or (sig.ndim == 1 and sig.size != tt.size):
            raise ValueError(f"{func}: sigma must be a scalar or have one value per sample "
                             f"({tt.size}), got shape {sig.shape}")
        _checks.require_finite_positive(func, "sigma", sig.reshape(-1))
        sig = np.broadcast_to(sig, tt.shape).copy()
        sig.setflags(write=False)
    if isinstance(alpha, str):
        rule = _checks.choice(func, "alpha", alpha, ("gcv", "lcurve"))
        value = 0.0
    else:
        value = _checks.as_float(func, "alpha", alpha)
        if value < 0:
            raise ValueError(f"{func}: alpha must be >= 0, got {value!r}")
        rule = "fixed"
    if not isinstance(offset, (bool, np.bool_)):
        raise TypeError(f"{func}: offset must be True or False, got {type(offset).__name__}")
    return tt, grid, sig, rule, value, bool(offset)


def rate_distribution(t: Any, y: Any, *, rates: Any = None, n_rates: int = 120, sigma: Any = None,
                      alpha: float | str = "gcv", offset: bool = False) -> RateDistribution:
    """Regularised non-negative distribution of decay rates of one curve.

    Finds f ≥ 0 on a log-spaced grid of rates k_j minimising

        Σ_i ((y_i − Σ_j f_j·exp(−k_j·t_i) − c)/σ_i)² + α·Σ_j f_j²

    (c = 0 unless ``offset``). Use it when the decay is a continuum or a few
    broad populations of rates; for a few discrete exponentials
    ``quorvane.fit`` gives sharper rates with uncertainties.

    Parameters
    ----------
    t : array_like
        Sample times, strictly increasing, >= 0, at least 4.
    y : array_like
        The decay, one finite value per time.
    rates : array_like, optional
        An explicit grid (positive, finite, strictly increasing); default
        :func:`default_rates` ``(t, n_rates)``: 0.1/span to 3/Δt_min.
    n_rates : int, default 120
        Number of grid rates when ``rates`` is not given (>= 2).
    sigma : float or array_like, optional
        The noise's standard deviation, one value or one per sample (> 0).
        Weights the misfit. Without it σ = 1, and α (which compares the
        misfit with ‖f‖², f in the units of y) is dimensionless; with it α
        is in units of 1/σ², so α·σ² is comparable across noise levels.
    alpha : {"gcv", "lcurve"} or float, default "gcv"
        The regularisation weight: chosen by generalised cross-validation, by
        the L-curve's corner, or fixed (>= 0).
    offset : bool, default False
        Fit a constant baseline c as well (unregularised, any sign).

    Returns
    -------
    RateDistribution
        Distribution, fit, residuals, χ², the α used, the peaks.

    Raises
    ------
    ValueError
        Lengths that differ, non-finite values, fewer than 4 samples, t not
        increasing or negative, σ <= 0, α < 0 or an unknown rule, a grid that
        is not positive, finite and increasing.
    TypeError
        Input that is not numeric.

    Notes
    -----
    The weighted kernel W·K (W = diag(1/σ)) is compressed first: its singular
    values above 1e-6 of the largest and their vectors, found by a pivoted
    Cholesky factorisation of its Gram matrix (forming only the pivot
    columns) and a one-sided Jacobi SVD of the factor, keep everything the
    data can resolve in 20–40 dimensions for typical grids. The non-negative
    problem is solved there by an active-set (Lawson–Hanson) method on the
    cross products, each α's solve starting from the previous one's passive
    set. α is scanned from s_max² down to s_min²/10 (s: the kept singular
    values). GCV minimises N·χ²/(N − dof)² with dof = Σ s²/(s² + α) (the
    Tikhonov trace; the trace on the passive set leaves GCV flat and erratic
    at small α): a scan of one point per decade, then 14 golden-section steps
    in ln α. The L-curve takes the point of largest curvature of
    (ln‖residual‖, ln‖f‖) on a scan of four points per decade; it regularises
    more than GCV (at 0.5 % noise it merges populations a factor 5 apart that
    GCV separates).

    Peaks are runs of grid points above 1 % of the maximum, split at valleys
    below half the smaller neighbouring maximum; a peak's rate is exp of its
    area-weighted mean ln k, its width the weighted standard deviation of
    ln k. Regularisation widens peaks: a width near the grid's resolution
    (about 0.2–0.4 in ln k at 0.5 % noise) means "narrow", not a measured width.

    With ``offset=True`` the slowest rates (those that hardly decay over the
    record) trade off against the constant. Components with singular values
    below 1e-6 of the largest are dropped, which loses nothing unless the
    signal-to-noise ratio exceeds ~1e5. α below 1e-14·s_max² acts as that
    value.

    References
    ----------
    J. P. Butler, J. A. Reeds, S. V. Dawson, SIAM J. Numer. Anal. 18 (1981) 381.
    L. Venkataramanan, Y.-Q. Song, M. D. Hürlimann, IEEE Trans. Signal Process. 50 (2002) 1017.
    C. L. Lawson, R. J. Hanson, Solving Least Squares Problems (1974), ch. 23.
    R. Bro, S. de Jong, J. Chemometrics 11 (1997) 393.

    Examples
    --------
    >>> import numpy as np, quorvane
    >>> t = np.linspace(0.0, 10.0, 1000)
    >>> y = 0.5 * np.exp(-0.5 * t) + 0.5 * np.exp(-5.0 * t)
    >>> y = y + np.random.default_rng(0).normal(0.0, 0.002, t.size)
    >>> d = quorvane.rate_distribution(t, y, sigma=0.002)
    >>> [round(p.rate, 1) for p in d.peaks]
    [0.5, 5.0]
    """
    func = "rate_distribution"
    yy = _checks.as_float_array(func, "y", y, batch_hint="use rate_distribution_many for many curves")
    tt, grid, sig, rule, value, off = _prepare(func, t, rates, n_rates, sigma, alpha, offset, yy.size)
    _checks.require_finite(func, "y", yy)
    res = _engine.rate_distribution(tt, yy, grid, np.empty(0) if sig is None else sig, off, rule, value)
    if res["status"] != 0:
        import warnings

        warnings.warn(f"{func}: the non-negative solve stopped early ({STATUS_NAMES[res['status']]})",
                      QuorvaneWarning, stacklevel=2)
    f = _frozen(res["distribution"])
    scan = None
    if rule != "fixed":
        scan = AlphaScan(*(_frozen(res[f"scan_{k}"]) for k in ("alpha", "chi2", "norm", "gcv", "curvature")))
    return RateDistribution(t=_frozen(tt), y=_frozen(yy), rates=_frozen(grid), distribution=f,
                            alpha=float(res["alpha"]), alpha_rule=rule, fit=_frozen(res["fit"]),
                            offset=float(res["offset"]), chi2=float(res["chi2"]), dof=float(res["dof"]),
                            rank=int(res["rank"]), peaks=_peaks(grid, f), scan=scan)


def rate_distribution_many(t: Any, y: Any, *, rates: Any = None, n_rates: int = 120, sigma: Any = None,
                           alpha: float | str = "gcv", offset: bool = False,
                           workers: int | None = None) -> RateDistributions:
    """Rate distributions of many curves sampled at the same times.

    The same problem as :func:`rate_distribution` for every row of ``y``,
    with α chosen per curve. The kernel's compression is made once and
    shared, so each further curve costs only its own reduced solves. Curves
    are shared out over ``workers`` threads; each curve's result is the same
    whatever the count.

    Parameters
    ----------
    t : array_like
        Sample times shared by all curves (as in :func:`rate_distribution`).
    y : array_like
        n_curves × n_samples. A curve with a NaN or an infinity gets status 3
        and NaN results; the others are unaffected.
    rates, n_rates, sigma, alpha, offset
        As in :func:`rate_distribution` (σ shared by all curves).
    workers : int, optional
        Threads (default: the hardware's).

    Returns
    -------
    RateDistributions
        2-D distributions and per-curve α, offset, χ², status; ``result[i]``
        gives curve i as a RateDistribution.

    Raises
    ------
    ValueError, TypeError
        As :func:`rate_distribution`; y must be 2-D.

    Examples
    --------
    >>> import numpy as np, quorvane
    >>> t = np.linspace(0.0, 10.0, 500)
    >>> y = np.array([a * np.exp(-t) for a in (1.0, 2.0, 3.0)])
    >>> d = quorvane.rate_distribution_many(t, y, alpha=1e-8)
    >>> np.round(d.distribution.sum(axis=1), 3).tolist(), [round(d[i].peaks[0].rate, 2) for i in range(3)]
    ([1.0, 2.0, 3.0], [1.0, 1.0, 1.0])
    """
    func = "rate_distribution_many"
    yy = _checks.as_float_array(func, "y", y, ndim=2)
    tt, grid, sig, rule, value, off = _prepare(func, t, rates, n_rates, sigma, alpha, offset, yy.shape[1])
    if workers is None:
        nw = 0
    else:
        nw = _checks.as_int(func, "workers", workers, minimum=1)
    res = _engine.rate_distribution_many(tt, yy, grid, np.empty(0) if sig is None else sig, off, rule, value, nw)
    status = np.array(res["status"], dtype=np.int32)
    status.setflags(write=False)
    return RateDistributions(t=_frozen(tt), y=_frozen(yy), rates=_frozen(grid),
                             distribution=_frozen(res["distribution"]), alpha=_frozen(res["alpha"]),
                             offset=_frozen(res["offset"]), chi2=_frozen(res["chi2"]), dof=_frozen(res["dof"]),
                             status=status, alpha_rule=rule, rank=int(res["rank"]), sigma=sig)

