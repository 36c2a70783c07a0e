"""Numerical inverse Laplace transform in the complex plane: ``invert``.

Two double-precision methods from the engine module, and the contract's
real-axis route for comparison:

- de Hoog, Knight and Stokes (``"dehoog"``, and ``"auto"``, which raises its
  order until its own error estimate meets ``tol`` and sums the terms up to
  an oscillation's resonance directly): the Bromwich integral along
  Re s = abscissa + gamma as a Fourier series summed through a continued
  fraction. It inverts poles and branch points, oscillations, damped and
  growing oscillations and delays.
- Talbot (``"talbot"``): a contour wrapped around the negative real axis, in
  the shape optimised for double precision (14 evaluations of F per t), for F
  whose singularities all lie on (-inf, 0] and that has no delay factor
  e^{-as}.
- ``"stehfest"``: the contract's ``inverse_weeks`` (18 Gaver-Stehfest terms on
  the real axis), bit for bit.

Every value of the complex-plane methods is computed twice, independently
(de Hoog on a doubled or another period; Talbot against de Hoog), and F is
probed on the real axis for poles right of the abscissa; a value is
"converged" only when both agree. The engine returns its own result record
(``_engine.InvertOutcome``) and status enum, read here by attribute.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Literal, overload

import _quorvane
import numpy as np
import numpy.typing as npt

from quorvane import _checks
from quorvane._engine import InvertMethod, InvertStatus, stehfest_terms
from quorvane._engine import invert as _invert
from quorvane._warnings import QuorvaneWarning
from quorvane.transforms import STEHFEST_CHECK_DROP, stehfest_note

__all__ = ["InversionResult", "invert"]

FloatArray = npt.NDArray[np.float64]
Method = Literal["auto", "dehoog", "talbot", "stehfest"]

METHODS = ("auto", "dehoog", "talbot", "stehfest")
#: Status names by code, as the engine's enum defines them.
STATUS = tuple(name for name, _ in sorted(InvertStatus.__members__.items(), key=lambda kv: int(kv[1])))
CONVERGED = int(InvertStatus.converged)
#: The same names as an array, indexed by the engine's status codes.
_STATUS_NAMES = np.array(STATUS, dtype=str)

#: Evaluations of F per t of the Talbot rule (nodes on the upper half of the
#: contour); 14 balances its discretisation error against roundoff.
TALBOT_ORDER = 14
#: |Im F| / |F| on the real axis above this is not roundoff: f is complex.
IMAGINARY_ROUNDOFF = 1e-10

# What to try, per status, in the one warning of a call.
_ADVICE = {
    "not_converged": "the error estimate stays above tol",
    "unreliable": "a second, independent evaluation disagrees",
    "nonfinite": "F returned NaN or infinity at an abscissa (value NaN)",
    "breakdown": "the continued fraction does not exist (value NaN)",
    "overflow": "f or a sum behind it exceeds the double range (value NaN)",
    "singularity": "F has a singularity right of the contour",
}


@dataclass(frozen=True, repr=False)
class InversionResult:
    """The inverse at every t, with the error estimate and the work spent.

    Attributes
    ----------
    t : ndarray
        The times, as given (float64, read-only).
    f : ndarray
        f(t), same shape as ``t`` (NaN where no value exists: see ``status``).
    error : ndarray
        Absolute error estimate per t: the method's own estimate (for de
        Hoog, the difference between the last convergent and the one eight
        terms back plus the roundoff of the sum and of its table; for Talbot,
        its discretisation error and roundoff) plus the difference to the
        second, independent evaluation; NaN for Stehfest, which has none.
    status : ndarray of str
        Per t: ``"converged"`` (estimate within ``tol`` relative to ``|f|``, or
        to 1e-3 of the largest verified ``|f|`` below that, and the second
        evaluation agrees), ``"not_converged"`` (estimate above ``tol``),
        ``"unreliable"`` (the estimate meets ``tol`` but the second evaluation
        disagrees), ``"singularity"`` (F has a singularity right of the
        contour of this t: raise ``abscissa``), ``"nonfinite"`` (F returned NaN
        or infinity), ``"overflow"`` (f beyond the double range),
        ``"breakdown"`` (degenerate series) or ``"unestimated"`` (Stehfest).
    order : ndarray of int
        Order used per t (M for de Hoog, nodes for Talbot, terms for Stehfest).
    calls : int
        Number of evaluations of F (abscissae, also when vectorized).
    check_calls : int
        Of ``calls``, those spent verifying: the second evaluation and the
        probe of F on the real axis.
    method : str
        The method that ran (``"auto"`` is reported as ``"auto"``).
    abscissa : float
        The abscissa the inversion assumed (F analytic for Re s > abscissa).
    singularity : float
        Where a singularity of F right of the abscissa was found on the real
        axis (NaN if none).
    """

    t: FloatArray
    f: FloatArray
    error: FloatArray
    status: npt.NDArray[np.str_]
    order: npt.NDArray[np.int_]
    calls: int
    method: str
    check_calls: int = 0
    abscissa: float = 0.0
    singularity: float = math.nan

    def __setstate__(self, state: dict[str, Any]) -> None:
        # Unpickled (and deep-copied) arrays are fresh copies: read-only again, as invert made them.
        for value in state.values():
            if isinstance(value, np.ndarray):
                value.setflags(write=False)
        self.__dict__.update(state)

    def __repr__(self) -> str:
        n = self.f.size
        counts = {s: int(np.count_nonzero(self.status == s)) for s in np.unique(self.status)}
        summary = ", ".join(f"{k}: {v}" for k, v in sorted(counts.items()))
        finite = self.error[np.isfinite(self.error)]
        worst = f"{finite.max():.1e}" if finite.size else "n/a"
        return (
            f"InversionResult(method={self.method!r}, points={n}, calls={self.calls}, "
            f"max error estimate={worst}, status={{{summary}}})"
        )


def _frozen(a: npt.ArrayLike, shape: tuple[int, ...], dtype: Any) -> Any:
    out = np.array(a, dtype=dtype).reshape(shape)
    out.setflags(write=False)
    return out


@dataclass
class _Outcome:
    """The engine's record for the routes that do not go through it (Stehfest, no t)."""

    f: FloatArray
    error: FloatArray
    status: npt.NDArray[Any]
    order: npt.NDArray[np.int_]
    imaginary_part: FloatArray
    calls: int
    check_calls: int = 0
    singularity: float = math.nan
    note: str | None = None  # what the Stehfest check found, for the call's warning


def _stehfest(F: Callable[..., Any], t: FloatArray, vectorized: bool, abscissa: float) -> _Outcome:
    def call(s: complex) -> Any:
        # The abscissa shifts the transform: F(s + a) is that of e^{-at} f(t),
        # which the formula inverts; e^{at} brings it back below.
        if abscissa != 0.0:
            s = s + abscissa
        y = F(np.array([s]))[0] if vectorized else F(s)
        if not isinstance(y, (int, float, complex, np.number)) or isinstance(y, bool):
            raise TypeError(f"invert: F returned {y!r} at s = {s!r}; expected a real or complex number")
        return y

    n = 64  # inverse_weeks' default N
    terms = stehfest_terms(n)  # the formula's own rule
    f = np.asarray(_quorvane.inverse_weeks(call, t, N=n), dtype=np.float64)
    # The formula's own check: four terms fewer (see stehfest_note).
    check = terms - STEHFEST_CHECK_DROP
    fewer = np.asarray(_quorvane.inverse_weeks(call, t, N=check), dtype=np.float64)
    if abscissa != 0.0:
        with np.errstate(over="ignore"):  # beyond the double range: inf, said as not finite
            growth = np.exp(abscissa * t)
            f, fewer = f * growth, fewer * growth
    return _Outcome(f, np.full(t.size, np.nan), np.full(t.size, "unestimated"), np.full(t.size, terms),
                    np.zeros(t.size), (terms + check) * t.size, check * t.size,
                    note=stehfest_note(t, f, fewer, terms))


@overload
def invert(
    F: Callable[..., Any],
    t: npt.ArrayLike,
    *,
    method: Method = ...,
    tol: float = ...,
    abscissa: float = ...,
    vectorized: bool = ...,
    full_output: Literal[False] = ...,
) -> Any: ...
@overload
def invert(
    F: Callable[..., Any],
    t: npt.ArrayLike,
    *,
    method: Method = ...,
    tol: float = ...,
    abscissa: float = ...,
    vectorized: bool = ...,
    full_output: Literal[True],
) -> InversionResult: ...
def invert(
    F: Callable[..., Any],
    t: npt.ArrayLike,
    *,
    method: Method = "auto",
    tol: float = 1e-10,
    abscissa: float = 0.0,
    vectorized: bool = False,
    full_output: bool = False,
) -> Any:
    """Inverse Laplace transform f(t) of F(s), in the complex plane.

    Parameters
    ----------
    F : callable
        F(s) for one complex ``s``, returning a real or complex number. With
        ``vectorized=True``, F takes a 1-D complex128 array and returns an
        array of the same shape (one call per round of abscissae).
    t : float or array_like
        Times > 0, finite; the result has the same shape.
    method : {"auto", "dehoog", "talbot", "stehfest"}
        ``"auto"``: de Hoog with its order raised until its error estimate is
        within ``tol``, the terms up to an oscillation's resonance summed
        directly (undamped oscillation to omega*t of several hundred); t
        within a factor 2**0.25 of each other share one table of F values.
        ``"dehoog"``: de Hoog at fixed order (49 evaluations per t, up to
        omega*t of about 20). ``"talbot"``: Talbot's contour in the shape
        optimised for double precision, 14 evaluations per t, only for F
        whose singularities lie on (-inf, abscissa] and without delay.
        ``"stehfest"``: the contract's ``inverse_weeks``, for comparison
        (unverified, status ``"unestimated"``; with an ``abscissa`` a, of
        F(s + a), times e^(a t)).
    tol : float
        Target accuracy, in (0, 1): relative to ``|f(t)|``, and to 1e-3 of the
        largest verified ``|f|`` of the call where ``|f|`` is smaller than that.
    abscissa : float
        F is analytic for Re s > ``abscissa`` (the abscissa of convergence of
        the transform): the contour runs right of it. Raise it for f that
        grows, e.g. ``abscissa=1`` for 1/(s - 1), the transform of e^t.
    vectorized : bool
        Whether F takes and returns arrays.
    full_output : bool
        Return an :class:`InversionResult` instead of the values.

    Returns
    -------
    float or ndarray or InversionResult
        f(t) (float64, the shape of ``t``), or the full result.

    Raises
    ------
    ValueError
        For t <= 0 or not finite, an unknown method, tol outside (0, 1) or an
        abscissa that is not finite; for a vectorized F whose result has the
        wrong shape.
    TypeError
        If F is not callable or returns something that is not a number.
        An exception raised by F itself reaches the caller unchanged.
    KeyboardInterrupt
        On Ctrl-C, within a few hundred evaluations of F.

    Warns
    -----
    QuorvaneWarning
        Once per call, when any t is not ``"converged"`` (counting them by
        status and saying what to try), or when F is not real on the real
        axis (f is then complex, and these methods invert real f only).

    Notes
    -----
    Every value is verified: ``"auto"`` is computed again on the same
    contour with twice the period (whose even abscissae are the first
    evaluation's, so only the odd ones are new calls of F), ``"dehoog"`` on
    another period and contour shift, Talbot is compared with de Hoog at the
    same t, and F is sampled on the real axis right of the abscissa for
    poles. A value is ``"converged"`` only when its own estimate meets
    ``tol`` and the second evaluation agrees within it. The second
    evaluation stops as soon as it agrees; for ``"auto"`` it costs about
    0.5 to 1 times the calls of the first on smooth F (``check_calls``
    counts them).
    Both evaluations see F only where they sample it: a singularity far right
    of the contour off the real axis (a growing oscillation whose abscissa
    was not passed, or complex poles far right of an ``abscissa`` set below
    them), or a weakly damped oscillation with omega*t beyond about 50
    whose part of F is smaller than the rest where the first values are
    taken (its resonance lies beyond them), can be missed by both alike: in
    seeded trials of random sums of poles, damped oscillations, branch
    points and delays, a few inversions in a thousand had such a value.
    An ``abscissa`` below 0 is checked on the real axis about 0 as well:
    a pole, a double pole (a peak of ``|F|``) or a branch cut (F not real)
    right of it is reported as ``"singularity"``. So are poles off the axis
    right of it, seen by both evaluations as a part of f before t = 0 (which
    a contour right of every singularity gives as 0), and every t whose
    contour lies left of one that sees it; in a seeded trial of complex
    poles with the abscissa 0.1 to 10**4 below them, one inversion in eleven
    still had a wrong "converged" value, all but a few with the abscissa
    more than 1 000 below the poles (there the copies of f that the series
    aliases swamp that part).
    F values of any magnitude a double holds (1e-300 to 1e300) invert as
    well as values of order one.

    Where F returns NaN or infinity, f is NaN at the t that needed that
    abscissa (status ``"nonfinite"``); the other t are unaffected. Relative
    accuracy deep in a decayed tail (``|f|`` far below its maximum) is out of reach
    of any double-precision inversion: the sums are about e^{gamma t} larger
    than f there, so the error is absolute, near 1e-14 of the largest ``|f|``.

    References
    ----------
    F. R. de Hoog, J. H. Knight, A. N. Stokes, "An improved method for
    numerical inversion of Laplace transforms", SIAM J. Sci. Stat. Comput. 3
    (1982) 357-366. L. N. Trefethen, J. A. C. Weideman, T. Schmelzer, "Talbot
    quadratures and rational approximations", BIT Numer. Math. 46 (2006)
    653-670.

    Examples
    --------
    >>> import numpy as np, quorvane
    >>> t = np.array([0.5, 1.0, 10.0])
    >>> f = quorvane.invert(lambda s: 1 / (s * s + 1), t)
    >>> bool(np.allclose(f, np.sin(t), rtol=0, atol=1e-10))
    True
    >>> g = quorvane.invert(lambda s: 1 / (s - 1), 10.0, abscissa=1.0)
    >>> bool(abs(g / np.exp(10.0) - 1) < 1e-9)
    True
    >>> res = quorvane.invert(lambda s: 1 / (s + 1), 2.0, method="talbot", full_output=True)
    >>> bool(abs(res.f - np.exp(-2.0)) < 1e-13), str(res.status)
    (True, 'converged')
    """
    func = "invert"
    if not callable(F):
        raise TypeError(f"{func}: F must be callable, got {type(F).__name__}")
    method = _checks.choice(func, "method", method, METHODS)  # type: ignore[assignment]
    tol = _checks.as_float(func, "tol", tol)
    if not 0.0 < tol < 1.0:
        raise ValueError(f"{func}: tol must be in (0, 1), got {tol!r}")
    abscissa = _checks.as_float(func, "abscissa", abscissa)
    if not isinstance(vectorized, (bool, np.bool_)):
        raise TypeError(f"{func}: vectorized must be a bool, got {type(vectorized).__name__}")
    # (as_float_array returns at least 1-D; the result keeps the shape of t)
    shape = np.shape(t)
    t_arr = _checks.as_float_array(func, "t", t, ndim=None).reshape(shape)
    flat = _checks.require_finite_positive(func, "t", t_arr.reshape(-1))
    vec = bool(vectorized)

    if flat.size == 0:
        out: Any = _Outcome(np.empty(0), np.empty(0), np.empty(0, dtype=str), np.empty(0, dtype=int), np.empty(0), 0)
        status = out.status
    elif method == "stehfest":
        out = _stehfest(F, flat, vec, abscissa)
        status = out.status
    else:
        out = _invert(F, flat, InvertMethod.__members__[method], tol, abscissa, vec)
        codes = out.status
        # The common case, every value converged and F real on the real axis,
        # costs two reductions over the engine's codes: no names are built
        # unless they are returned or something is to be said.
        clean = bool((codes == CONVERGED).all()) and not np.fmax.reduce(out.imaginary_part) > IMAGINARY_ROUNDOFF
        if clean and not full_output:
            f_values = out.f
            return np.float64(f_values[0]) if len(shape) == 0 else f_values.reshape(shape)
        status = _STATUS_NAMES[codes]
    f_values = np.asarray(out.f, dtype=np.float64)
    _warn_if_needed(flat, out, f_values, status, method, abscissa)

    shape = t_arr.shape
    if not full_output:
        f = f_values.reshape(shape)  # a new array, the caller's own
        return np.float64(f[()]) if f.ndim == 0 else f
    return InversionResult(
        t=_frozen(t_arr, shape, np.float64),
        f=_frozen(f_values, shape, np.float64),
        error=_frozen(out.error, shape, np.float64),
        status=_frozen(status, shape, str),
        order=_frozen(out.order, shape, int),
        calls=int(out.calls),
        method=str(method),
        check_calls=int(out.check_calls),
        abscissa=abscissa,
        singularity=float(out.singularity),
    )


def _warn_if_needed(
    t: FloatArray, out: Any, f: FloatArray, status: npt.NDArray[Any], method: str, abscissa: float
) -> None:
    """The one warning of a call: what is wrong, how often, and what to try."""
    parts = []
    imag = np.asarray(out.imaginary_part)
    if imag.size and np.fmax.reduce(imag) > IMAGINARY_ROUNDOFF:  # fmax: a NaN ratio is no evidence
        i = int(np.argmax(np.where(np.isnan(imag), -1.0, imag)))
        parts.append(
            f"F(s) is not real for real s (|Im F|/|F| = {imag[i]:.1e} at the abscissa for "
            f"t = {t[i]:g}), so f is complex; the methods invert real f only, and the imaginary part "
            "was dropped where it is not roundoff"
        )
    if method == "stehfest":
        flagged = np.flatnonzero(~np.isfinite(f))  # unverified by design; only what cannot be a value is flagged
        names = {"nonfinite": int(flagged.size)} if flagged.size else {}
    else:
        flagged = np.flatnonzero(status != "converged")
        names = {str(k): int(v) for k, v in zip(*np.unique(status[flagged], return_counts=True), strict=True)}
    if flagged.size:
        counts = ", ".join(f"{k}: {v}" for k, v in sorted(names.items()))
        why = "; ".join(_ADVICE[k] for k in sorted(names) if k in _ADVICE)
        first = float(t[flagged].min())
        tries = []
        if "singularity" in names and math.isfinite(out.singularity):
            tries.append(f"abscissa >= {out.singularity:.6g} (F has a singularity on the real axis near "
                         f"s = {out.singularity:.6g}, right of the contour)")
        if names.keys() & {"unreliable", "not_converged", "singularity"}:
            # Below 0 the abscissa was passed to say where F's singularities
            # end, and it is that claim the flags put in doubt, growth or not.
            tries.append(f"abscissa= above the real part of every singularity of F (now {abscissa:g})"
                         + (" if f grows" if abscissa >= 0 else ""))
            if abscissa > 0 and "not_converged" in names:
                # A contour far right of what F needs amplifies roundoff as e^{abscissa t}.
                last = float(t[flagged].max())
                tries.append(f"an abscissa no higher than F needs (the roundoff grows as e^(abscissa*t): "
                             f"{math.exp(min(abscissa * last, 700.0)):.1e} at t = {last:g})")
            if method == "talbot":
                tries.append("method='auto' (Talbot needs F analytic off (-inf, abscissa] and without delay)")
            elif method == "dehoog":
                tries.append("method='auto' (raises the order and reaches longer oscillations)")
            tries.append("fewer or smaller t, or a looser tol, where f oscillates beyond double precision")
        if method == "stehfest":
            tries.append("a complex-plane method (method='auto')")
        advice = "; try " + ", or ".join(tries) if tries else ""
        parts.append(
            f"{flagged.size} of {t.size} values are not converged ({counts}; first at t = {first:g}: "
            f"{why}){advice}; full_output=True gives the status per t"
        )
    if getattr(out, "note", None):
        parts.append(out.note)
    if parts:
        warnings.warn("invert: " + "; also ".join(parts), QuorvaneWarning, stacklevel=3)
