"""Decomposition of a sampled decay into exponential components, and their models.

``decompose`` and ``decompose_deflate`` are the original module's two
decompositions behind input checks, ``reconstruct`` and
``reconstruct_laplace`` evaluate a component list in the time and Laplace
domains. For valid input each returns exactly what ``_quorvane`` returns, bit
for bit. Input that the unchecked functions would silently turn into an empty or wrong
list (unsorted or non-finite samples, extra or 2-D data, settings it
reinterprets) raises ``ValueError`` naming the function and the problem.

The two decompositions run the contract's core functions through
``quorvane._engine``, on a helper thread that stops on Ctrl-C; the
arithmetic, and so every bit of the result, is the contract's.
"""

from __future__ import annotations

import math
from collections.abc import Iterable
from typing import Any

import _quorvane
import numpy as np
import numpy.typing as npt
from _quorvane import DecomposeConfig, ExponentialComponent

from quorvane import _checks as ck
from quorvane import _engine
from quorvane._warnings import warn

__all__ = ["decompose", "decompose_deflate", "reconstruct", "reconstruct_laplace"]

_min = np.minimum.reduce
_max = np.maximum.reduce
_DEFAULT_CFG = DecomposeConfig()

# The only wavelet the ridge method implements; the contract computes it for any name.
WAVELETS = ("mexh",)

# Both methods read t as time since the start of the decay: below this ratio of
# last to first sample time, where t = 0 lies changes the answer noticeably.
_MIN_TIME_RATIO = 10.0


def _check_decompose_config(func: str, cfg: DecomposeConfig | None) -> DecomposeConfig | None:
    """The record, or None for the defaults; settings the contract would reinterpret are refused."""
    if cfg is None:
        return None
    ck.as_record(func, "cfg", cfg, DecomposeConfig)
    # Every field read once; the common case is one comparison chain, the messages come after.
    wavelet, n_scales, n_log_points, min_ridge_len = cfg.wavelet, cfg.n_scales, cfg.n_log_points, cfg.min_ridge_len
    scale_min, scale_max = cfg.scale_min, cfg.scale_max
    ridge_threshold, snr_threshold, noise_sigma = cfg.ridge_threshold, cfg.snr_threshold, cfg.noise_sigma
    if (
        wavelet in WAVELETS
        and n_scales >= 2
        and n_log_points >= 2
        and min_ridge_len >= 1
        and 0.0 < scale_min <= scale_max < math.inf
        and 0.0 <= ridge_threshold < math.inf
        and 0.0 <= snr_threshold < math.inf
        and -math.inf < noise_sigma < math.inf
    ):
        return cfg
    ck.choice(func, "cfg.wavelet", wavelet, WAVELETS)
    # One scale or one log-plane point gives no ridge at all: an empty list, silently.
    for name, n in (("n_scales", n_scales), ("n_log_points", n_log_points)):
        if n < 2:
            raise ValueError(f"{func}: cfg.{name} must be >= 2, got {n}")
    if min_ridge_len < 1:
        raise ValueError(f"{func}: cfg.min_ridge_len must be >= 1, got {min_ridge_len}")
    for name, v in (("scale_min", scale_min), ("scale_max", scale_max)):
        if not (0.0 < v < math.inf):
            raise ValueError(f"{func}: cfg.{name} must be finite and > 0, got {v!r}")
    if scale_min > scale_max:
        raise ValueError(f"{func}: cfg.scale_min ({scale_min!r}) must not exceed cfg.scale_max ({scale_max!r})")
    for name, v in (("ridge_threshold", ridge_threshold), ("snr_threshold", snr_threshold)):
        if not (0.0 <= v < math.inf):
            raise ValueError(f"{func}: cfg.{name} must be finite and >= 0, got {v!r}")
    # Negative means "estimate it"; NaN would keep every ridge.
    raise ValueError(f"{func}: cfg.noise_sigma must be finite (negative: estimate), got {noise_sigma!r}")


def _sorted_samples(func: str, t: Any, f: Any) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """t and f as 1-D float64 arrays of one length, all finite, t strictly increasing."""
    t_arr = ck.as_float_array(func, "t", t, batch_hint=ck.FIT_MANY_HINT)
    f_arr = ck.as_float_array(func, "f", f, batch_hint=ck.FIT_MANY_HINT)
    ck.require_same_length(func, "t", t_arr, "f", f_arr)
    ck.require_increasing_finite(func, "t", t_arr)
    ck.require_finite(func, "f", f_arr)
    return t_arr, f_arr


def _time_origin_note(t_first: float, t_last: float) -> str | None:
    if t_last < _MIN_TIME_RATIO * t_first:
        return (f"the samples cover t in [{t_first:g}, {t_last:g}], less than a decade from their start; the method "
                "measures time from t = 0 (the start of the decay), so its result depends on where t = 0 lies. "
                "If t is not the time since the excitation, subtract that time first.")
    return None


# The components describe the samples when what they leave is noise: an rms
# residual within three times the noise the samples show (estimate_noise,
# from their differences) plus 1e-3 of the largest |f|. Decays that merged
# into one component, or a signal that is no sum of a few exponentials (a
# stretched exponential, a distribution of rates), leave 8 to 120 times that
# noise on the cases measured; a good decomposition, 0.01 to 1 times.
_RESIDUAL_NOISE = 3.0
_RESIDUAL_FLOOR = 1e-3


def _residual_note(t: npt.NDArray[np.float64], f: npt.NDArray[np.float64],
                   comps: list[ExponentialComponent], deflate: bool) -> str | None:
    """What a decomposition owes when its components leave more than noise, or None."""
    model = np.asarray(_quorvane.reconstruct(comps, t), dtype=np.float64) if comps else np.zeros_like(f)
    rms = float(np.sqrt(np.mean((f - model) ** 2)))
    noise = float(_quorvane.utils.estimate_noise(f))
    if not rms > _RESIDUAL_NOISE * noise + _RESIDUAL_FLOOR * float(np.abs(f).max()):
        return None
    hint = ("scale_min ≈ 0.1 and scale_max ≈ 0.3 separate decays a decade apart, which the default scales merge"
            if not deflate else "a larger max_components, or use_aic=False, keeps more of them")
    what = (f"the {len(comps)} component(s) do not describe the samples: they leave" if comps else
            "no component was found, yet the samples hold more than noise: they have")
    return (f"{what} an rms residual of {rms:.3g}, "
            f"{rms / noise if noise > 0 else math.inf:.3g} times the noise the samples show ({noise:.3g}); "
            f"{hint}, and no sum of a few exponentials describes a stretched decay or a spread of rates "
            "(quorvane.fit chooses and fits the components; quorvane.rate_distribution gives a continuum)")


def _warn_notes(func: str, *notes: str | None) -> None:
    said = [n.rstrip(".") for n in notes if n]
    if said:
        warn(func, "; also ".join(said), stacklevel=4)


def decompose(t: npt.ArrayLike, f: npt.ArrayLike, cfg: DecomposeConfig | None = None) -> list[ExponentialComponent]:
    r"""Exponential components of a sampled decay, from wavelet ridges on the log-time axis.

    Parameters
    ----------
    t : array_like of float, 1-D
        Sample times: finite, > 0 and strictly increasing, at least 4.
    f : array_like of float, 1-D
        Samples at ``t``, finite, as many as ``t``. One decay: for a stack
        of decays (an image) see :func:`quorvane.fit_many`.
    cfg : DecomposeConfig, optional
        Method settings (see Notes). None uses the defaults
        ``DecomposeConfig()``: ``wavelet="mexh", n_scales=64, scale_min=0.5,
        scale_max=4.0, n_log_points=512, ridge_threshold=0.05,
        min_ridge_len=4, noise_sigma=-1.0, snr_threshold=3.0, use_aic=True,
        disable_als=False``.

    Returns
    -------
    list of ExponentialComponent
        The components, sorted by ``significance``, largest first; empty when
        no ridge clears the noise.

    Raises
    ------
    ValueError
        If ``t`` or ``f`` is not 1-D, their lengths differ, there are fewer
        than 4 samples, a value is NaN or infinite, a time is ``<= 0``, the
        times are not strictly increasing (the first offending index is
        named), or a setting of ``cfg`` is invalid: an unknown ``wavelet``,
        ``n_scales`` or ``n_log_points`` < 2, ``min_ridge_len`` < 1,
        ``scale_min`` > ``scale_max``, a scale that is not finite and
        positive, a negative or non-finite threshold, a NaN ``noise_sigma``.
    TypeError
        If an argument is not numeric or ``cfg`` is not a
        :class:`DecomposeConfig`.

    Warns
    -----
    QuorvaneWarning
        If the last time is less than ten times the first: the log-time axis
        is then short, and the result depends on where t = 0 is.
    QuorvaneWarning
        If the components do not describe the samples: the rms of what they
        leave exceeds three times the noise the samples show
        (:func:`quorvane.utils.estimate_noise`) plus 1e-3 of the largest
        ``|f|`` (decays merged into one component, or a stretched decay or
        spread of rates that no few exponentials describe). One warning per
        call says everything found.

    See Also
    --------
    decompose_deflate : Deflation over a grid of rates, often more robust.
    reconstruct : The model of the components at given times.

    Notes
    -----
    The samples are resampled onto ``cfg.n_log_points`` points uniform in
    :math:`x = \ln t` as :math:`\tilde f(x) = t\,f(t)`, where a decay
    :math:`A e^{-\lambda t}` becomes a bump peaking at :math:`x = -\ln\lambda`.
    A Mexican-hat wavelet transform of :math:`\tilde f` over ``cfg.n_scales``
    scales from ``cfg.scale_min`` to ``cfg.scale_max`` (in units of ln t) is
    taken by a direct sum (``n_scales * n_log_points**2`` terms, 16.8 million
    with the defaults, whatever the number of samples). Ridges are traced from
    the coarsest scale down; a ridge of at least ``cfg.min_ridge_len`` scales
    whose peak exceeds ``cfg.ridge_threshold`` times the largest magnitude and
    ``cfg.snr_threshold`` times the noise (``cfg.noise_sigma``, or estimated
    from the finest scale when negative) becomes a component, with an
    oscillation frequency from the zero crossings around it. Unless
    ``cfg.disable_als``, the rates are refined by alternating least squares
    on the samples; with ``cfg.use_aic``, the list is shortened to the prefix
    minimising :math:`\ln(RSS_j/N) + 6j`.

    Limits: at the default ``scale_max = 4``, decays less than about two
    decades apart merge into one component (use ``scale_min = 0.1``,
    ``scale_max = 0.3`` for decays a decade apart); the order selection keeps
    a second component only if it lowers the mean squared residual by a
    factor of more than :math:`e^6 \approx 400`. The log-time axis makes
    the method depend on the time origin.

    Examples
    --------
    >>> import numpy as np
    >>> import quorvane as qv
    >>> t = np.geomspace(0.01, 100.0, 400)
    >>> comps = qv.decompose(t, 2.0 * np.exp(-0.5 * t))
    >>> len(comps), round(comps[0].rate, 2)
    (1, 0.5)
    """
    func = "decompose"
    t_arr, f_arr = _sorted_samples(func, t, f)
    ck.require_min_length(func, "t", t_arr, 4)
    t_first = float(t_arr[0])
    if t_first <= 0.0:
        ck.require_positive(func, "t", t_arr, "the method works on ln t")
    cfg = _check_decompose_config(func, cfg)
    result: list[ExponentialComponent] = _engine.decompose(t_arr, f_arr, _DEFAULT_CFG if cfg is None else cfg)
    _warn_notes(func, _time_origin_note(t_first, float(t_arr[-1])), _residual_note(t_arr, f_arr, result, False))
    return result


def decompose_deflate(
    t: npt.ArrayLike,
    f: npt.ArrayLike,
    cfg: DecomposeConfig | None = None,
    max_components: int = 5,
    energy_tol: float = 1e-6,
) -> list[ExponentialComponent]:
    r"""Exponential components of a sampled decay, by deflation over a grid of rates.

    Parameters
    ----------
    t : array_like of float, 1-D
        Sample times: finite and > 0, at least 2 (any order).
    f : array_like of float, 1-D
        Samples at ``t``, finite, as many as ``t``. One decay: for a stack
        of decays see :func:`quorvane.fit_many`.
    cfg : DecomposeConfig, optional
        Only ``cfg.use_aic`` is read (order selection); the other settings
        are checked as for :func:`decompose`. None uses the defaults
        ``DecomposeConfig()``, with ``use_aic=True``.
    max_components : int, optional
        Most components to extract, at least 1.
    energy_tol : float, optional
        Stop when the residual energy falls below ``energy_tol`` times the
        signal energy :math:`\sum f^2`; finite and > 0.

    Returns
    -------
    list of ExponentialComponent
        Pure exponentials (``frequency`` 0), sorted by ``significance``,
        largest first; empty for a zero signal.

    Raises
    ------
    ValueError
        If ``t`` or ``f`` is not 1-D, their lengths differ (without the
        check, extra values of ``f`` are ignored), there are fewer than 2 samples, a
        value is NaN or infinite, a time is ``<= 0``, ``max_components < 1``
        (which used to mean 5), ``energy_tol`` is not finite and > 0
        (which used to mean 1e-6), or ``cfg`` is invalid (see
        :func:`decompose`).
    TypeError
        If an argument has the wrong type.

    Warns
    -----
    QuorvaneWarning
        If the largest time is less than ten times the smallest: the rate
        grid is then narrow, and amplitudes are extrapolated to t = 0.
    QuorvaneWarning
        If the components leave more than noise, by the test of
        :func:`decompose`. One warning per call says everything found.

    See Also
    --------
    decompose : The wavelet-ridge method.

    Notes
    -----
    Candidate rates are 100 values log-spaced from
    :math:`\max(10^{-6}, 0.25/t_{max})` to :math:`4/t_{min}`. Each step adds
    the candidate whose joint least-squares fit with the rates found so far
    lowers the residual energy most (skipping candidates within 5 % of a
    found rate), then refines all rates by alternating least squares. It
    stops after ``max_components`` steps, when the residual energy is below
    ``energy_tol`` times the signal energy, or when a step removes less than
    2 % of the residual. Amplitudes are values at t = 0. With
    ``cfg.use_aic`` the list is shortened as in :func:`decompose`.

    The method finds a handful of well-separated pure exponentials; it does
    not model oscillations, offsets, or continuous rate distributions, and
    decays faster than :math:`4/t_{min}` are out of its reach.

    Examples
    --------
    >>> import numpy as np
    >>> import quorvane as qv
    >>> t = np.geomspace(0.01, 100.0, 400)
    >>> f = np.exp(-5.0 * t) + 0.5 * np.exp(-0.1 * t)
    >>> cfg = qv.DecomposeConfig()
    >>> cfg.use_aic = False
    >>> comps = qv.decompose_deflate(t, f, cfg, max_components=2)
    >>> sorted(round(c.rate, 1) for c in comps)
    [0.1, 5.0]
    """
    func = "decompose_deflate"
    t_arr = ck.as_float_array(func, "t", t, batch_hint=ck.FIT_MANY_HINT)
    f_arr = ck.as_float_array(func, "f", f, batch_hint=ck.FIT_MANY_HINT)
    ck.require_same_length(func, "t", t_arr, "f", f_arr)
    ck.require_min_length(func, "t", t_arr, 2)
    # The extremes of t (NaN propagates into them) serve the finiteness, sign and span checks.
    t_min, t_max = float(_min(t_arr)), float(_max(t_arr))
    if not (math.isfinite(t_min) and math.isfinite(t_max)):
        ck.require_finite(func, "t", t_arr)
    ck.require_finite(func, "f", f_arr)
    if t_min <= 0.0:
        ck.require_positive(func, "t", t_arr, "the rate grid runs up to 4/min(t); drop the sample at t = 0")
    cfg = _check_decompose_config(func, cfg)
    n = ck.as_int(func, "max_components", max_components, minimum=1, maximum=2**31 - 1)
    tol = ck.as_float(func, "energy_tol", energy_tol, positive=True)
    use_aic = (_DEFAULT_CFG if cfg is None else cfg).use_aic
    result: list[ExponentialComponent] = _engine.decompose_deflate(t_arr, f_arr, n, tol, use_aic)
    _warn_notes(func, _time_origin_note(t_min, t_max), _residual_note(t_arr, f_arr, result, True))
    return result


def _components(func: str, components: Any) -> list[ExponentialComponent]:
    if isinstance(components, ExponentialComponent) or not isinstance(components, Iterable):
        raise TypeError(f"{func}: components must be a sequence of ExponentialComponent")
    comps = list(components)
    for i, c in enumerate(comps):
        if not isinstance(c, ExponentialComponent):
            raise TypeError(f"{func}: components[{i}] must be an ExponentialComponent, got {type(c).__name__}")
        for name in ("amplitude", "rate", "frequency", "phase"):
            v = getattr(c, name)
            if not math.isfinite(v):
                raise ValueError(f"{func}: components[{i}].{name} is {v!r}; values must be finite")
    return comps


def reconstruct(components: Iterable[ExponentialComponent], t_eval: npt.ArrayLike) -> list[float]:
    r"""The model :math:`\sum_k A_k e^{-\lambda_k t}\cos(\omega_k t + \varphi_k)` at given times.

    Parameters
    ----------
    components : sequence of ExponentialComponent
        Usually the result of :func:`decompose` or :func:`decompose_deflate`.
        ``amplitude``, ``rate``, ``frequency`` and ``phase`` are read and
        must be finite.
    t_eval : array_like of float, 1-D
        Finite times.

    Returns
    -------
    list of float
        The model at each time of ``t_eval``.

    Raises
    ------
    ValueError
        If ``t_eval`` is not 1-D or holds a NaN or infinite value, or a
        component has a non-finite field.
    TypeError
        If ``components`` is not a sequence of :class:`ExponentialComponent`.

    Notes
    -----
    The cosine factor applies only to components with ``frequency != 0``;
    for ``frequency == 0`` the ``phase`` is ignored. Components are summed in
    list order from 0.0, so the result does not depend on anything else.

    Examples
    --------
    >>> import quorvane as qv
    >>> c = qv.ExponentialComponent()
    >>> c.amplitude, c.rate = 2.0, 0.5
    >>> qv.reconstruct([c], [0.0, 2.0])
    [2.0, 0.7357588823428847]
    """
    func = "reconstruct"
    comps = _components(func, components)
    t_arr = ck.as_float_array(func, "t_eval", t_eval)
    ck.require_finite(func, "t_eval", t_arr)
    return _quorvane.reconstruct(comps, t_arr)


def reconstruct_laplace(components: Iterable[ExponentialComponent], s_eval: npt.ArrayLike) -> list[complex]:
    r"""The Laplace transform of a component list, :math:`\sum_k A_k / (s + \lambda_k - i\omega_k)`.

    Parameters
    ----------
    components : sequence of ExponentialComponent
        ``amplitude``, ``rate``, ``frequency`` and ``phase`` must be finite.
    s_eval : array_like of complex, 1-D
        Finite values of s.

    Returns
    -------
    list of complex
        The transform at each value of ``s_eval``.

    Raises
    ------
    ValueError
        If ``s_eval`` is not 1-D or holds a NaN or infinite value, or a
        component has a non-finite field.
    TypeError
        If ``components`` is not a sequence of :class:`ExponentialComponent`.

    Notes
    -----
    One simple pole per component, at :math:`s = -\lambda_k + i\omega_k`; a
    term whose denominator is within 1e-30 of zero (s on the pole) is left
    out of the sum. The phase is not part of this expression: it is exact
    for pure exponentials and for oscillating components with zero phase.

    Examples
    --------
    >>> import quorvane as qv
    >>> c = qv.ExponentialComponent()
    >>> c.amplitude, c.rate = 2.0, 0.5
    >>> qv.reconstruct_laplace([c], [1.5])
    [(1+0j)]
    """
    func = "reconstruct_laplace"
    comps = _components(func, components)
    s_arr = ck.as_complex_array(func, "s_eval", s_eval)
    ck.require_finite(func, "s_eval", s_arr)
    return _quorvane.reconstruct_laplace(comps, s_arr)
