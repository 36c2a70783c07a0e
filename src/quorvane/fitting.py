"""Fitting sums of exponentials (and damped cosines) with error bars and no initial guess."""

from __future__ import annotations

import math
import warnings
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
from _quorvane import ExponentialComponent

from quorvane import _checks, _engine, _export, _intervals
from quorvane._options import (
    check_model,
    check_response,
    check_samples,
    check_sigma,
    check_workers,
    estimate_shift,
    frozen,
)
from quorvane._warnings import QuorvaneWarning, nonfinite_fields

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["FitResult", "fit"]

FloatArray = _checks.FloatArray


@dataclass(frozen=True, repr=False, eq=False)
class FitResult:
    """The result of :func:`fit`: parameters with standard errors, fit statistics and the model.

    Per-component arrays are ordered by rate ascending. Amplitudes refer to
    ``t = 0``; a damped cosine is ``A e^{-λt} cos(ωt + φ)``, and a pure
    exponential has ``ω = φ = 0``. ``amplitudes_first`` are the same components
    at the first sample, where the data are: they do not depend on where
    ``t = 0`` lies, and stay finite when ``e^{λt}`` would overflow.

    Attributes
    ----------
    n_components : int
        Number of components K (chosen by the criterion or given); 0 when no
        decay is distinguishable from the noise (status ``"no decay"``).
    rates, rates_err : ndarray
        Decay rates λ and their standard errors.
    amplitudes, amplitudes_err : ndarray
        Amplitudes A at t = 0 and their standard errors.
    amplitudes_first, amplitudes_first_err : ndarray
        The amplitudes at the first sample ``t_first``, ``A e^{-λ t_first}``, and
        their standard errors; the significance of a component is judged on them.
    t_first : float
        The first (smallest) sample time.
    frequencies, frequencies_err, phases, phases_err : ndarray
        Angular frequencies ω (rad per unit of t) and phases φ; zeros for pure exponentials.
    offset, offset_err : float
        The constant baseline and its standard error (0.0 without ``offset=True``).
    covariance : ndarray
        Covariance of the parameters named in ``parameter_names``, in that order.
    parameter_names : tuple of str
        ``rate_k``, ``amplitude_k`` (and ``frequency_k``, ``phase_k`` with
        oscillations) per component k, then ``offset``.
    rss : float
        Unweighted residual sum of squares.
    chi2 : float
        Weighted χ² (the rss when σ was not given; Pearson's χ² for Poisson fits).
    deviance : float
        The Poisson deviance (0.0 for Gaussian fits).
    dof : int
        Samples minus fitted parameters.
    scores : dict of int to float
        The criterion's value for each K tried (lower is better), from K = 0
        (no decay: the offset alone, or zero). The search stops one K past the
        best; when that K's starts are already clearly worse after a few steps
        it is not converged, and its score is an upper bound.
    residuals, fitted : ndarray
        ``y - model`` and the model at the samples.
    status, message : str
        The verdict and what it rests on: ``"converged"``, ``"no decay"``,
        ``"degenerate"``, ``"max_iterations"`` or ``"failed"`` (see :func:`fit`).
    n_iterations, n_evaluations : int
        Work spent over all starts and all K.
    noise : str
        ``"gaussian"`` or ``"poisson"``.
    sigma_known : bool
        Whether the covariance is absolute (σ given, or Poisson counts) or scaled
        by the reduced χ².
    rate_bounds : tuple of float
        The rate bounds the search used.
    fixed_rates : tuple of float
        The rates held fixed (each one of the components, with ``rates_err`` 0
        and no ``rate_k`` in ``parameter_names``).
    irf_shift : float or None
        The instrument response's shift used (estimated with ``irf_shift="fit"``);
        None when no response was given. With a response, ``fitted`` and
        ``residuals`` are those of the convolved model, while :meth:`model` and
        :meth:`component_values` give the decays themselves.

    Examples
    --------
    >>> import numpy as np, quorvane
    >>> t = np.linspace(0, 8, 100)
    >>> res = quorvane.fit(t, 2.0 * np.exp(-0.5 * t) + 0.1, offset=True)
    >>> round(float(res.lifetimes[0]), 6), round(res.offset, 6)
    (2.0, 0.1)
    >>> res.parameter_names
    ('rate_0', 'amplitude_0', 'offset')
    """

    n_components: int
    rates: FloatArray
    rates_err: FloatArray
    amplitudes: FloatArray
    amplitudes_err: FloatArray
    frequencies: FloatArray
    frequencies_err: FloatArray
    phases: FloatArray
    phases_err: FloatArray
    offset: float
    offset_err: float
    covariance: FloatArray
    parameter_names: tuple[str, ...]
    rss: float
    chi2: float
    deviance: float
    dof: int
    scores: Mapping[int, float]
    residuals: FloatArray
    fitted: FloatArray
    status: str
    message: str
    n_iterations: int
    n_evaluations: int
    noise: str
    sigma_known: bool
    rate_bounds: tuple[float, float]
    warnings: tuple[str, ...] = ()
    amplitudes_first: FloatArray = field(default_factory=lambda: frozen([]))
    amplitudes_first_err: FloatArray = field(default_factory=lambda: frozen([]))
    t_first: float = 0.0
    _t: FloatArray = field(default_factory=lambda: frozen([]))
    _y: FloatArray = field(default_factory=lambda: frozen([]))
    _sigma: FloatArray | None = None
    irf_shift: float | None = None
    _irf: FloatArray | None = None
    _bin_width: float = 1.0
    _period: float = 0.0
    fixed_rates: tuple[float, ...] = ()
    _refit: Mapping[str, Any] = field(default_factory=dict)

    @property
    def correlation(self) -> FloatArray:
        """Correlation matrix of the parameters in ``parameter_names`` (from ``covariance``)."""
        cov = np.asarray(self.covariance)
        with np.errstate(divide="ignore", invalid="ignore"):
            sd = np.sqrt(np.diag(cov))
            return frozen(cov / np.outer(sd, sd))

    def _m2ll(self) -> float:
        # −2 ln L up to a constant, as the order selection scores it.
        if self.noise == "poisson":
            return self.deviance
        if self.sigma_known:
            return self.chi2
        n = self._y.size
        floor = n * (16.0 * np.finfo(float).eps * float(np.max(np.abs(self._y)))) ** 2
        return n * math.log(max(self.rss, floor, np.finfo(float).tiny) / n)

    @property
    def aic(self) -> float:
        """Akaike's criterion ``−2 ln L + 2p`` (p = ``len(parameter_names)``).

        −2 ln L is the one the order selection uses: ``n ln(rss/n)`` when σ is
        estimated, χ² when it is known, the deviance for counts. ``scores``
        add the small-sample term to it.
        """
        return self._m2ll() + 2.0 * len(self.parameter_names)

    @property
    def bic(self) -> float:
        """The Bayesian criterion ``−2 ln L + p ln n``, with −2 ln L as in :attr:`aic`."""
        return self._m2ll() + len(self.parameter_names) * math.log(self._y.size)

    def conf_int(self, level: float = 0.95, method: str = "profile") -> FloatArray:
        """Confidence intervals of the parameters, one row per ``parameter_names`` entry.

        Parameters
        ----------
        level : float, default 0.95
            Confidence level in (0, 1).
        method : {"profile", "wald"}
            ``"wald"``: estimate ± quantile × standard error (Student's t with
            ``dof`` when σ is estimated, normal otherwise). ``"profile"``: the
            values θ at which the best fit with the parameter held at θ is worse
            than the optimum by at most the cutoff: ``rss·(1 + F₁,dof(level)/dof)``
            when σ is estimated, ``χ² + χ²₁(level)`` when it is known, the
            deviance plus ``χ²₁(level)`` for counts. A rate is held as
            ``fit(..., fixed_rates=[θ])`` holds it (with several components
            the others are free and may swap labels); an amplitude or the
            offset by refitting the other parameters. Each point of a profile
            is a local search started from the nearest point already computed,
            and with other free rates a fit from scratch at each end checks
            that no lower optimum was missed. The ends are the exact crossings
            of the cutoff; an end the profile never reaches is the end of the
            domain (0 for a rate, ±inf otherwise).

        Returns
        -------
        ndarray, shape (len(parameter_names), 2)
            Lower and upper ends.

        Raises
        ------
        ValueError
            ``level`` outside (0, 1), an unknown ``method``, or profile
            intervals of a fit with oscillations or an instrument response
            (their amplitudes, frequencies and phases are not profiled; Wald
            intervals are available).
        """
        lv = _checks.level("FitResult.conf_int", level)
        method = _checks.choice("FitResult.conf_int", "method", method, ("profile", "wald"))
        names = self.parameter_names
        est = self._estimates()
        if method == "wald":
            se = np.sqrt(np.diag(np.asarray(self.covariance))) if names else np.empty(0)
            q = _intervals.quantile(self, lv)
            return frozen(np.column_stack([est - q * se, est + q * se]) if names else np.empty((0, 2)))
        if not self._refit and names:
            raise ValueError("FitResult.conf_int: profile intervals refit the decay, and this result was rebuilt "
                             "from a batch's arrays; use method='wald', or quorvane.fit on the decay")
        if (self._irf is not None or np.any(self.frequencies != 0.0)) and any(
                not n.startswith("rate_") for n in names):
            raise ValueError("FitResult.conf_int: profile intervals of amplitudes, frequencies, phases and the "
                             "offset need a fit of pure exponentials without an instrument response; use "
                             "method='wald' for them")

        if not names:
            return frozen(np.empty((0, 2)))
        ci = _intervals.profile_intervals(self, lv, self._profile_options())
        bad = [n for n, row in zip(names, ci) if np.isnan(row).any()]
        if bad:
            warnings.warn(f"FitResult.conf_int: no profile interval (NaN) for {', '.join(bad)}: the estimate or its "
                          "profile is beyond the range of double (an amplitude at t = 0 far from the samples: "
                          "amplitudes_first gives them at the first sample); method='wald' may still answer",
                          QuorvaneWarning, stacklevel=2)
        return frozen(ci)

    def _profile_options(self) -> _engine.FitOptions:
        """The engine's options of this fit with K as fitted: a held rate is one more fixed rate of them."""
        args = dict(self._refit)
        lows, highs = args.pop("_lows"), args.pop("_highs")
        if lows:
            args["rate_bounds"] = list(zip(lows, highs))
        return check_model("fit", n_components=self.n_components or None, noise=self.noise,
                           fixed_rates=self.fixed_rates or None, **args).engine_options()

    def _estimates(self) -> FloatArray:
        values = {"offset": self.offset}
        for k in range(self.n_components):
            values[f"rate_{k}"] = float(self.rates[k])
            values[f"amplitude_{k}"] = float(self.amplitudes[k])
            values[f"frequency_{k}"] = float(self.frequencies[k])
            values[f"phase_{k}"] = float(self.phases[k])
        return np.array([values[n] for n in self.parameter_names], dtype=np.float64)

    def confidence_band(self, t: Any, level: float = 0.95) -> tuple[FloatArray, FloatArray]:
        """Pointwise confidence band of the model curve at ``t`` (delta method).

        Parameters
        ----------
        t : array_like
            Times (any shape).
        level : float, default 0.95
            Confidence level in (0, 1).

        Returns
        -------
        (lower, upper) : tuple of ndarray
            ``model(t) ∓ q·s(t)``, with ``s(t)²`` the gradient of the model in
            the parameters through ``covariance`` and q the quantile of
            :meth:`conf_int`'s Wald intervals.
        """
        lv = _checks.level("FitResult.confidence_band", level)
        tt = np.asarray(_checks.as_float_array("confidence_band", "t", t, ndim=None), dtype=np.float64)
        flat = tt.ravel()
        index = {n: i for i, n in enumerate(self.parameter_names)}
        grad = np.zeros((flat.size, len(index)))
        for k, (a, r, w, p) in enumerate(zip(self.amplitudes, self.rates, self.frequencies, self.phases)):
            e = np.exp(-r * flat)
            cos, sin = np.cos(w * flat + p), np.sin(w * flat + p)
            for name, col in ((f"rate_{k}", -flat * a * e * cos), (f"amplitude_{k}", e * cos),
                              (f"frequency_{k}", -flat * a * e * sin), (f"phase_{k}", -a * e * sin)):
                if name in index:
                    grad[:, index[name]] = col
        if "offset" in index:
            grad[:, index["offset"]] = 1.0
        var = np.einsum("ij,jk,ik->i", grad, np.asarray(self.covariance), grad)
        half = _intervals.quantile(self, lv) * np.sqrt(np.maximum(var, 0.0))
        m = self.model(flat)
        return frozen((m - half).reshape(tt.shape)), frozen((m + half).reshape(tt.shape))

    @property
    def lifetimes(self) -> FloatArray:
        """Decay times 1/λ, in the order of ``rates``."""
        return frozen(1.0 / self.rates)

    @property
    def lifetimes_err(self) -> FloatArray:
        """Standard errors of the lifetimes, σ_λ/λ² (first order)."""
        return frozen(self.rates_err / self.rates**2)

    @property
    def reduced_chi2(self) -> float:
        """``chi2 / dof`` (NaN when dof is 0)."""
        return self.chi2 / self.dof if self.dof > 0 else math.nan

    @property
    def converged(self) -> bool:
        """True when the search met its tolerance and the solution is not degenerate."""
        return self.status == "converged"

    @property
    def components(self) -> list[ExponentialComponent]:
        """The components as ``_quorvane.ExponentialComponent`` records (for ``reconstruct``)."""
        out = []
        for a, r, w, p in zip(self.amplitudes, self.rates, self.frequencies, self.phases):
            c = ExponentialComponent()
            c.amplitude = float(a)
            c.rate = float(r)
            c.decay_time = 1.0 / float(r)
            c.frequency = float(w)
            c.phase = float(p)
            c.log_time = math.log(1.0 / float(r))
            total = float(np.sum(np.abs(self.amplitudes)))
            c.significance = abs(float(a)) / total if total > 0 else 0.0
            out.append(c)
        return out

    def model(self, t: Any) -> FloatArray:
        """The fitted model at the times ``t`` (any shape).

        Parameters
        ----------
        t : array_like
            Times.

        Returns
        -------
        ndarray
            ``Σ A e^{-λt} cos(ωt + φ) + offset``, the shape of ``t``.
        """
        tt = np.asarray(t, dtype=np.float64)
        out = np.full(tt.shape, self.offset, dtype=np.float64)
        for a, r, w, p in zip(self.amplitudes, self.rates, self.frequencies, self.phases):
            if w == 0.0 and p == 0.0:
                out += a * np.exp(-r * tt)
            else:
                out += a * np.exp(-r * tt) * np.cos(w * tt + p)
        return out

    def component_values(self, t: Any) -> list[FloatArray]:
        """Each component's contribution at ``t`` (without the offset), in the order of ``rates``."""
        tt = np.asarray(t, dtype=np.float64)
        return [a * np.exp(-r * tt) * np.cos(w * tt + p)
                for a, r, w, p in zip(self.amplitudes, self.rates, self.frequencies, self.phases)]

    def summary(self) -> str:
        """A table of the parameters with ± standard errors and the fit statistics."""
        osc = bool(np.any(self.frequencies != 0.0))
        head = f"{'k':>2} {'rate':>24} {'lifetime':>24} {'amplitude':>24}"
        if osc:
            head += f" {'frequency':>24} {'phase':>24}"
        lines = [f"quorvane.fit: {self.n_components} component(s), {self.noise} noise, {self.status}"]
        if self.n_components:
            lines.append(head)

        def pm(v: float, e: float) -> str:
            return f"{v:.6g} ± {e:.2g}"

        for k in range(self.n_components):
            row = (f"{k:>2} {pm(self.rates[k], self.rates_err[k]):>24} "
                   f"{pm(self.lifetimes[k], self.lifetimes_err[k]):>24} "
                   f"{pm(self.amplitudes[k], self.amplitudes_err[k]):>24}")
            if osc:
                row += (f" {pm(self.frequencies[k], self.frequencies_err[k]):>24}"
                        f" {pm(self.phases[k], self.phases_err[k]):>24}")
            lines.append(row)
        if "offset" in self.parameter_names:
            lines.append(f"offset {pm(self.offset, self.offset_err)}")
        stat = "deviance" if self.noise == "poisson" else "rss"
        value = self.deviance if self.noise == "poisson" else self.rss
        lines.append(f"{stat} {value:.6g}, chi2 {self.chi2:.6g}, dof {self.dof}, reduced chi2 {self.reduced_chi2:.4g}")
        if len(self.scores) > 1:
            lines.append("scores: " + ", ".join(f"K={k}: {v:.6g}" for k, v in self.scores.items()))
        if self.status != "converged":
            lines.append(f"note: {self.message}")
        lines.extend(f"warning: {w}" for w in self.warnings)
        return "\n".join(lines)

    def __repr__(self) -> str:
        parts = ", ".join(f"{r:.4g}±{e:.2g}" for r, e in zip(self.rates, self.rates_err))
        off = f", offset={self.offset:.4g}±{self.offset_err:.2g}" if "offset" in self.parameter_names else ""
        return (f"FitResult(n_components={self.n_components}, rates=[{parts}]{off}, "
                f"reduced_chi2={self.reduced_chi2:.4g}, status={self.status!r})")

    def to_dict(self) -> dict[str, Any]:
        """Every field as plain Python data, ready for ``json.dumps``.

        Arrays become lists, ``scores`` keys strings, and NaN or infinite values
        ``None`` (JSON has no NaN). Derived values (``lifetimes``,
        ``lifetimes_err``, ``reduced_chi2``, ``converged``) are included; the
        data the fit was made on (``t``, ``y``, ``sigma``, the response) are
        under ``"data"``. :meth:`from_dict` rebuilds the result.

        Returns
        -------
        dict

        Examples
        --------
        >>> import json, numpy as np, quorvane
        >>> t = np.linspace(0, 8, 50)
        >>> d = quorvane.fit(t, 2 * np.exp(-0.5 * t), 1).to_dict()
        >>> d["status"], [round(v, 6) for v in d["lifetimes"]], sorted(d["data"])[:3]
        ('converged', [2.0], ['bin_width', 'irf', 'period'])
        >>> quorvane.FitResult.from_dict(json.loads(json.dumps(d))).rates.tolist() == d["rates"]
        True
        """
        return _export.fit_to_dict(self)

    @classmethod
    def from_dict(cls, d: Mapping[str, Any]) -> FitResult:
        """The result that :meth:`to_dict` described (``None`` values become NaN).

        Parameters
        ----------
        d : mapping
            The output of :meth:`to_dict`, possibly through JSON.

        Returns
        -------
        FitResult
        """
        return cls(**_export.fit_fields_from_dict(cls, d))

    def to_dataframe(self) -> Any:
        """The components as a ``pandas.DataFrame``, one row per component (index ``component``).

        Columns ``rate``, ``rate_err``, ``lifetime``, ``lifetime_err``,
        ``amplitude``, ``amplitude_err``, and with oscillations ``frequency``,
        ``frequency_err``, ``phase``, ``phase_err``; the offset, status, noise
        and reduced χ² are in ``df.attrs``. Needs the optional extra
        ``pip install 'quorvane[pandas]'``.

        Returns
        -------
        pandas.DataFrame
        """
        return _export.fit_dataframe(self)

    def __setstate__(self, state: dict[str, Any]) -> None:
        # Unpickled arrays are fresh copies: make them read-only again, as the fit left them.
        for value in state.values():
            if isinstance(value, np.ndarray):
                value.setflags(write=False)
        self.__dict__.update(state)

    def plot(self, ax: Any = None) -> Figure:
        """Data, fit and components on a log-time axis, with residuals below.

        Residuals are shown in units of σ when σ was given (or of √μ for
        Poisson counts), otherwise in data units.

        Parameters
        ----------
        ax : sequence of two matplotlib Axes, optional
            Where to draw (fit, residuals); a new figure is made if omitted.

        Returns
        -------
        matplotlib.figure.Figure
        """
        import matplotlib.pyplot as plt

        if ax is None:
            fig, (a0, a1) = plt.subplots(2, 1, sharex=True, figsize=(7, 5.5),
                                         gridspec_kw={"height_ratios": [3, 1]})
        else:
            a0, a1 = ax
            fig = a0.figure
        t, y = self._t, self._y
        order = np.argsort(t)
        t, y = t[order], y[order]
        pos = t > 0
        tt = np.geomspace(t[pos].min(), t.max(), 400) if pos.any() else np.linspace(t.min(), t.max(), 400)
        # Large data markers under a thin fit line: the samples show on both sides of it.
        a0.plot(t, y, "o", ms=4, mew=0, color="0.6", alpha=0.7, label="data", zorder=2)
        if self._irf is not None:
            # Seen through the response: the fit is the convolved model, at the bins.
            a0.plot(t, self.fitted[order], "-", color="C3", lw=1.0, label="fit (with response)", zorder=3)
        else:
            a0.plot(tt, self.model(tt), "-", color="C3", lw=1.0, label="fit", zorder=3)
        for k, comp in enumerate(self.component_values(tt)):
            a0.plot(tt, comp + self.offset, "--", lw=1,
                    label=f"τ = {self.lifetimes[k]:.3g} ± {self.lifetimes_err[k]:.2g}", zorder=2)
        a0.set_xscale("log" if pos.all() else "linear")
        a0.set_ylabel("signal")
        a0.legend(fontsize=8)
        resid = self.residuals[order]
        if self._sigma is not None:
            resid = resid / self._sigma[order]
            label = "residual / σ"
        elif self.noise == "poisson":
            resid = resid / np.sqrt(np.maximum(self.fitted[order], 1e-12))
            label = "residual / √μ"
        else:
            label = "residual"
        a1.plot(t, resid, ".", ms=3, color="0.3")
        a1.axhline(0.0, color="C3", lw=1)
        a1.set_ylabel(label)
        a1.set_xlabel("t")
        return fig


def _check_input(t: Any, y: Any, sigma: Any, noise: str) -> tuple[FloatArray, FloatArray, FloatArray | None]:
    f = "fit"
    ta = _checks.require_finite(f, "t", _checks.as_float_array(f, "t", t))
    ya = _checks.require_finite(f, "y", _checks.as_float_array(f, "y", y))
    _checks.require_same_length(f, "t", ta, "y", ya)
    sa = check_sigma(f, sigma, ta.size, noise)
    if noise == "poisson":
        neg = np.flatnonzero(ya < 0)
        if neg.size:
            i = int(neg[0])
            raise ValueError(f"fit: y[{i}] = {ya[i]!r} is negative; noise='poisson' needs counts >= 0")
    return ta, ya, sa


def fit(t: Any, y: Any, n_components: int | None = None, *, max_components: int = 4, sigma: Any = None,
        noise: str = "gaussian", offset: bool = False, oscillations: bool = False,
        rate_bounds: Any = None, criterion: str = "bic", irf: Any = None,
        irf_shift: float | Literal["fit"] = 0.0, period: float | None = None, fixed_rates: Any = None,
        nonnegative: bool = False, start_rates: Any = None, workers: int | None = None) -> FitResult:
    """Fit ``y(t) ≈ Σ A_k e^{-λ_k t} [cos(ω_k t + φ_k)] [+ offset]``, with error bars and no initial guess.

    The amplitudes (and offset) are solved by linear least squares for given
    rates (variable projection); Levenberg–Marquardt searches the log-rates
    from several automatic starts per K (the K−1 solution plus the component
    that best explains its residual, each rate of it split in two, and for
    uniform samples Prony's estimate), and the best is kept.

    Parameters
    ----------
    t, y : array_like
        1-D samples of equal length, in any order and spacing.
    n_components : int, optional
        Number of components K. None chooses K from 0 to ``max_components`` by
        ``criterion`` over models refitted at each K (0: no decay).
    max_components : int, default 4
        Largest K tried when ``n_components`` is None.
    sigma : float or array_like, optional
        Standard deviation of the noise, one value or one per sample. None:
        unknown, estimated from the residuals, and the covariance scaled by the
        reduced χ². Given: weights 1/σ² and an absolute covariance.
    noise : {"gaussian", "poisson"}
        ``"poisson"``: ``y`` are counts; the fit maximises the Poisson likelihood
        and errors come from the Fisher information.
    offset : bool, default False
        Fit a constant baseline.
    oscillations : bool, default False
        Allow damped cosines ``A e^{-λt} cos(ωt + φ)``; ω is searched in
        [0, π/Δt_min] (the band that uniform samples resolve).
    rate_bounds : (float, float) or sequence of (float, float), optional
        ``(low, high)`` with ``0 < low < high`` for every rate. Default:
        ``0.1/span`` to ``5/Δt_min``, where span is the range of ``t`` and
        Δt_min the smallest spacing. With ``n_components`` given, a list of
        pairs bounds each free component (fixed rates excluded), sorted by
        rate: ascending lows and highs; not with ``oscillations``.
    criterion : {"bic", "aicc"}
        Order selection over K = 0 (no decay) to ``max_components``: BIC or the
        corrected AIC, both with a small-sample term (see Notes). They use
        −2 ln L, which is ``n ln(rss/n)`` for unknown σ, χ² for known σ and the
        deviance for counts.
    irf : array_like, shape (n,), optional
        A measured instrument response on the same uniform, increasing bins as
        ``t`` (any scale, values >= 0, at least one > 0). The model is then the
        response convolved with the decays, integrated exactly over each bin,
        and the amplitudes are those of the decays at their excitation. Pure
        exponentials only: ``oscillations=True`` with a response is refused.
    irf_shift : float or "fit", default 0.0
        Delay of the response (units of ``t``, sub-bin allowed, less than the
        span in size). ``"fit"``: estimated on this decay by a scan over ±3
        bins and a golden-section refinement of the fit's objective (as
        :func:`quorvane.fit_many` does on the sum of its decays); the value used
        is in ``FitResult.irf_shift``.
    period : float, optional
        Pulse repetition period (at least the span of the bins): decays left
        over from earlier pulses pile up in the window.
    fixed_rates : sequence of float, optional
        Rates held fixed (e.g. a lifetime known from a reference measurement),
        one pure exponential each, counted in ``n_components``. Their
        ``rates_err`` are 0 and they have no ``rate_k`` in ``parameter_names``.
    nonnegative : bool, default False
        Every amplitude >= 0 (the offset stays free).
    start_rates : sequence of float, optional
        Starting rates, one per free component (needs ``n_components``). They
        seed one more search besides the automatic starts; the better result
        (lower objective) is kept, so the fit is never worse than without them.
    workers : int, optional
        Threads for a long decay, 1 to 1024 (default: all hardware threads).
        A decay of more than 65 536 samples is worked in blocks of samples whose
        sums the threads share; the result is the same bits for any number of
        them, and memory stays a few times the data. Shorter decays run on one
        thread.

    Returns
    -------
    FitResult

    Raises
    ------
    ValueError
        Lengths differ, arrays are not 1-D, non-finite ``t``/``y``/``sigma``,
        ``sigma <= 0``, negative counts with ``noise="poisson"``, fewer samples
        than parameters + 1, ``n_components`` or ``max_components`` < 1, bad
        ``rate_bounds``, unknown ``noise`` or ``criterion``; an ``irf`` of the
        wrong length, with a negative value or none positive, on bins that are
        not uniform and increasing; ``irf_shift`` or ``period`` without ``irf``,
        an ``irf_shift`` beyond the span, a ``period`` shorter than the span;
        ``workers`` outside 1..1024.
    TypeError
        Non-numeric input.

    Notes
    -----
    The fit runs on ``(t - t_first) / span`` in ascending order and on ``y``
    divided by a power of two near its largest value, and maps the result back
    (covariances by the chain rule): rates, their errors, the rss in units of
    ``y²`` and the verdict do not depend on the origin or units of ``t``, the
    units of ``y`` (from 1e-150 to 1e150 and beyond) or the order of the samples.

    The verdict (``status``; a :class:`QuorvaneWarning` for all but ``"converged"``):

    - ``"converged"``: the optimality conditions hold to what double precision
      resolves, and every component is distinguishable from zero.
    - ``"no decay"``: no component is distinguishable from the noise. With
      ``n_components=None`` this is K = 0, a candidate under the same criterion
      as K >= 1: empty component arrays, and the offset alone if fitted. With a
      fixed K the K-component fit scores no better than no decay; it is
      returned for inspection.
    - ``"degenerate"``: two rates merged (within 2 %), a rate whose standard
      error exceeds it, an amplitude at the first sample within one standard
      error of zero, or a singular information matrix. Such a K is never
      chosen automatically above one component.
    - ``"max_iterations"``: stopped at the iteration limit; the best point so far.
    - ``"failed"``: the model could not be evaluated (no start gave a finite
      objective); the no-decay fit is returned and the message says what to try.

    A rate that ends on a bound of ``rate_bounds`` (or of its component's box)
    is held there by the bound, not determined by the samples: the result
    keeps its status, lists it in ``warnings`` and issues a
    :class:`QuorvaneWarning` (a level fitted without ``offset=True`` ends on the
    slowest rate allowed).

    Exceptions are raised for invalid input only. Order selection uses the
    criterion with a small-sample term: AICc's ``2p(p+1)/(n-p-1)``, and half of
    it added to BIC's ``p ln n``; it keeps at least two residual degrees of
    freedom, so short
    curves do not buy components with their last samples; residual sums below
    what rounding leaves on the data count as that floor, so exact data get no
    extra component. Components that decay faster than the smallest
    spacing, or slower than a tenth of the span, cannot be told from a spike or
    a baseline; keep ``rate_bounds`` inside what the sampling resolves.

    References
    ----------
    G. H. Golub and V. Pereyra, "The differentiation of pseudo-inverses and
    nonlinear least squares problems whose variables separate", SIAM J. Numer.
    Anal. 10 (1973) 413-432. L. Kaufman, "A variable projection method for
    solving separable nonlinear least squares problems", BIT 15 (1975) 49-57.

    Examples
    --------
    >>> import numpy as np, quorvane
    >>> t = np.linspace(0.01, 10, 256)
    >>> y = 0.5 * np.exp(-t) + 0.5 * np.exp(-10 * t)
    >>> res = quorvane.fit(t, y + 1e-4 * np.random.default_rng(0).standard_normal(t.size))
    >>> res.n_components, np.round(res.rates, 1).tolist()
    (2, [1.0, 10.0])
    >>> bool(np.all(res.rates_err < 0.05 * res.rates))
    True
    """
    f = "fit"
    m = check_model(f, n_components=n_components, max_components=max_components, noise=noise, criterion=criterion,
                    offset=offset, oscillations=oscillations, rate_bounds=rate_bounds, fixed_rates=fixed_rates,
                    start_rates=start_rates, nonnegative=nonnegative)
    noise = m.noise
    ta, ya, sa = _check_input(t, y, sigma, noise)
    check_samples(f, ta, m)
    h, bin_width, shift_in, rep = check_response(f, ta, irf, irf_shift, period, m.oscillations)
    options = m.engine_options()
    options.workers = check_workers(f, workers)
    shift: float | None = None
    if h is not None:
        shift = estimate_shift(ta, ya, sa, m, h, bin_width, rep) if shift_in == "fit" else float(shift_in)
        raw = _engine.fit(ta, ya, sa, options, irf=h, bin_width=bin_width, irf_shift=shift, period=rep)
    else:
        raw = _engine.fit(ta, ya, sa, options)
    status = raw.status.text
    if status == "invalid_input":
        raise ValueError(f"fit: {raw.message}")
    res = FitResult(
        n_components=raw.n_components,
        rates=frozen(raw.rates), rates_err=frozen(raw.rates_err),
        amplitudes=frozen(raw.amplitudes), amplitudes_err=frozen(raw.amplitudes_err),
        frequencies=frozen(raw.frequencies), frequencies_err=frozen(raw.frequencies_err),
        phases=frozen(raw.phases), phases_err=frozen(raw.phases_err),
        offset=raw.offset, offset_err=raw.offset_err,
        covariance=frozen(raw.covariance), parameter_names=tuple(raw.parameter_names),
        rss=raw.rss, chi2=raw.chi2, deviance=raw.deviance, dof=raw.dof,
        scores={s.n_components: s.score for s in raw.scores}, residuals=frozen(raw.residuals),
        fitted=frozen(raw.fitted), status=status, message=raw.message, n_iterations=raw.iterations,
        n_evaluations=raw.evaluations, noise=noise, sigma_known=raw.sigma_known,
        rate_bounds=(raw.rate_low, raw.rate_high), warnings=tuple(raw.warnings),
        amplitudes_first=frozen(raw.amplitudes_first), amplitudes_first_err=frozen(raw.amplitudes_first_err),
        t_first=raw.t_first,
        _t=frozen(ta.copy()), _y=frozen(ya.copy()), _sigma=None if sa is None else frozen(sa.copy()),
        irf_shift=shift, _irf=None if h is None else frozen(h.copy()), _bin_width=bin_width, _period=rep,
        fixed_rates=m.fixed_rates,
        _refit={"max_components": m.max_components, "offset": m.offset, "oscillations": m.oscillations,
                "rate_bounds": None if m.rate_lows else rate_bounds, "criterion": m.criterion,
                "nonnegative": m.nonnegative, "_lows": m.rate_lows, "_highs": m.rate_highs},
    )
    notes = []
    if status == "degenerate":
        notes.append(f"degenerate solution with {res.n_components} component(s): {res.message}")
    elif status != "converged":
        notes.append(res.message)
    for w in res.warnings:
        # Values that double cannot hold in the caller's units: said, not hidden.
        if "beyond the range of double" in w:
            notes.append(w)
        # A rate held by its bound rather than by the samples: its value is
        # the bound's and its error means nothing.
        elif " is at a bound of " in w and status in ("converged", "max_iterations"):
            notes.append(f"{w}: the samples do not determine it (its error is not meaningful); widen rate_bounds, "
                         "or for a decay slower than the samples show or a constant level, try offset=True")
    notes.extend(_nonfinite_note(res))
    if notes:
        warnings.warn("fit: " + "; ".join(notes), QuorvaneWarning, stacklevel=2)
    return res


# Every number of a FitResult that a caller reads as a result.
# (Not the scores: +inf there is the documented score of a K whose fit failed.)
_NUMERIC_FIELDS = ("rates", "rates_err", "amplitudes", "amplitudes_err", "frequencies", "frequencies_err", "phases",
                   "phases_err", "offset", "offset_err", "covariance", "rss", "chi2", "deviance", "residuals",
                   "fitted")


def _nonfinite_note(res: FitResult) -> list[str]:
    """A note naming the fields that overflowed to inf or hold NaN (none: an empty list)."""
    bad = nonfinite_fields(res, _NUMERIC_FIELDS)
    if not bad:
        return []
    return [f"{', '.join(bad)} not finite (inf or NaN): the data's magnitude or dynamic range overflowed "
            "double precision in these sums; rescale y (and sigma) towards 1 and fit again"]
