"""Forward Laplace transforms and the real-axis inverse.

The four functions here are the original module's ``forward``,
``forward_batch``, ``forward_discrete`` and ``inverse_weeks`` behind input
checks: for valid input they return exactly what ``_quorvane`` returns, bit
for bit; input the methods cannot handle raises ``ValueError`` or
``TypeError`` naming the function and the problem before any work is done.

They run the same core functions through ``quorvane._engine`` rather than
through the contract module, for two things the contract does not do: a call
stops on Ctrl-C (the callable's transforms look for signals before each
evaluation, the transform of samples runs on a helper thread that polls a
cancel flag), and the quadrature reports the pieces it accepted at
``max_levels`` without meeting its tolerance, which this module turns into a
``QuorvaneWarning`` instead of returning the value as if it were converged.

Callables are passed to the computation as they are, never wrapped, so a check
costs nothing per evaluation. What a wrapper would catch on every call is
caught otherwise:

* a callable that returns something that is not a number makes the computation
  raise its cast error; the call is then repeated once with the callable
  recorded, so that the ``TypeError`` can say what was returned and where;
* an integrand that is NaN somewhere would make the adaptive quadrature bisect
  the NaN to ``max_levels`` in every segment it touches (minutes of work for
  a NaN result). Before the run the integrand is probed at the centre of each
  top-level segment, a point the quadrature evaluates first anyway; a NaN
  there gives one ``QuorvaneWarning`` and a run with ``max_levels = 0`` (15
  evaluations per segment), whose result is NaN as the full run's would be.
"""

from __future__ import annotations

import bisect
import math
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
from _quorvane import TransformConfig

from quorvane import _checks as ck
from quorvane import _engine
from quorvane._warnings import warn

__all__ = ["forward", "forward_batch", "forward_discrete", "inverse_weeks"]

RealFunction = Callable[[float], Any]
ComplexFunction = Callable[[complex], Any]

_min = np.minimum.reduce
_max = np.maximum.reduce
_DEFAULT_CFG = TransformConfig()

# The contract's message when a callable's result cannot be read as a number.
_CAST_ERROR = "Unable to cast Python instance"


def _check_transform_config(func: str, cfg: TransformConfig | None) -> TransformConfig | None:
    """The record, or None for the defaults; fields that would hang or corrupt the run are refused."""
    if cfg is None:
        return None
    ck.as_record(func, "cfg", cfg, TransformConfig)
    tol, rel_tol, max_levels, t_max = cfg.tol, cfg.rel_tol, cfg.max_levels, cfg.t_max
    if tol >= 0.0 and rel_tol >= 0.0 and max_levels >= 0 and 0.0 < t_max < math.inf:
        return cfg
    # NaN tolerances never accept a piece: every segment is bisected to max_levels.
    if not tol >= 0.0:
        raise ValueError(f"{func}: cfg.tol must be >= 0 and not NaN, got {tol!r}")
    if not rel_tol >= 0.0:
        raise ValueError(f"{func}: cfg.rel_tol must be >= 0 and not NaN, got {rel_tol!r}")
    if max_levels < 0:
        raise ValueError(f"{func}: cfg.max_levels must be >= 0, got {max_levels}")
    # An infinite t_max makes the last segment infinitely wide (NaN nodes); t_max <= 0
    # integrates backwards from the grid's first point.
    raise ValueError(f"{func}: cfg.t_max must be finite and > 0, got {t_max!r}")


# The grid's fixed lower part, 1e-6·4^k by repeated multiplication as in the core,
# far enough to pass any τ = 1/|s|, and the centres of its segments.
_LOW_GRID: list[float] = []
_m = 1e-6
while math.isfinite(_m):
    _LOW_GRID.append(_m)
    _m *= 4.0
del _m
_FIRST_CENTRE = (1e-15 + _LOW_GRID[0]) * 0.5
_LOW_CENTRES = [(a + b) * 0.5 for a, b in zip(_LOW_GRID, _LOW_GRID[1:])]


def _segment_centres(s: complex, t_max: float) -> list[float]:
    """Centres of the top-level quadrature segments for this s, computed as the core computes them.

    The grid: 1e-15, 1e-6·4^k below τ = 1/|s|, τ, τ·4^k below t_max, t_max;
    sorted, without duplicates. The centre (a + b)·0.5 is the quadrature's
    first node on each segment, so probing there calls the integrand only
    where the run itself will.
    """
    modulus = math.hypot(s.real, s.imag)  # as in the core
    tau = 1.0 / modulus if modulus > 0.0 else 1.0
    if tau == math.inf:
        tau = 1.0
    k = bisect.bisect_left(_LOW_GRID, tau)  # grid points below τ
    if not (1e-15 < tau < t_max):
        # Rare orders (τ beyond t_max or below 1e-15): build, sort and pair the grid.
        bp = [1e-15, *_LOW_GRID[:k], tau]
        x = tau
        while True:
            x *= 4.0
            if t_max > x:
                bp.append(x)
            else:
                bp.append(t_max)
                break
        bp = sorted(set(bp))
        return [(a + b) * 0.5 for a, b in zip(bp, bp[1:])]
    # The usual order: the fixed lower part, then τ·4^k up to t_max.
    if k == 0:
        centres = [(1e-15 + tau) * 0.5]
    else:
        centres = [_FIRST_CENTRE, *_LOW_CENTRES[: k - 1], (_LOW_GRID[k - 1] + tau) * 0.5]
    prev = x = tau
    while True:
        x *= 4.0
        if t_max > x:
            centres.append((prev + x) * 0.5)
            prev = x
        else:
            centres.append((prev + t_max) * 0.5)
            return centres


def _probe(f: RealFunction, s_values: Sequence[complex], t_max: float) -> tuple[tuple[int, float] | None,
                                                                               list[tuple[float, Any]]]:
    """f at every segment centre: (index of s, t) of the first centre where f is NaN, or None; and, per s
    probed in full, (c, f(c)) at the last centre, which the cut-off check reads instead of calling f again."""
    last: list[tuple[float, Any]] = []
    for i, s in enumerate(s_values):
        t, y = 0.0, None
        for t in _segment_centres(s, t_max):
            y = f(t)
            # Only floats are read: anything else is left to the contract's own conversion.
            if y != y if type(y) is float else isinstance(y, np.floating) and y != y:
                return (i, t), last
        last.append((t, y))
    return None, last


def _shallow(cfg: TransformConfig | None) -> TransformConfig:
    """A copy of ``cfg`` (or the defaults) that accepts every top-level segment at once."""
    out = TransformConfig()
    if cfg is not None:
        out.tol, out.rel_tol, out.t_max = cfg.tol, cfg.rel_tol, cfg.t_max
    out.max_levels = 0
    return out


def _warn_nan(func: str, name: str, t: float, s: complex) -> None:
    warn(
        func,
        f"{name}(t) is nan at t = {t!r} (s = {s!r}), so the transform is NaN; the quadrature was cut short "
        f"(max_levels = 0) instead of bisecting the NaN to max_levels. If {name} only turns NaN where "
        "it overflows at large t, set cfg.t_max below that point.",
        stacklevel=4,
    )


def _cfg_args(cfg: TransformConfig | None) -> tuple[float, float, int, float]:
    """The quadrature settings as the engine takes them."""
    c = _DEFAULT_CFG if cfg is None else cfg
    return c.tol, c.rel_tol, c.max_levels, c.t_max


def _which_s(count: int, s_values: Sequence[complex], first: int) -> str:
    """Which values of s a transform's note is about: the one s, or how many and the first."""
    z = complex(s_values[first])  # a Python complex's repr, from a list or an array alike
    return f"s = {z!r}" if len(s_values) == 1 else f"{count} of {len(s_values)} values of s (first s = {z!r})"


def _truncation_note(last: Sequence[tuple[float, Any]], s_values: Sequence[complex], values: Sequence[complex],
                     cfg: TransformConfig | None) -> str | None:
    """What the call owes if f·e^{-st} has not decayed by the end of the range, or None.

    The integral stops at max(t_max, 1/|s|): for a constant or growing f, or
    one that decays only later, the value is the integral cut off there, not
    F(s). ``last`` holds, per s, f at the centre c of the last top-level
    segment [a, end], as the NaN probe read it; the part of the
    integrand left at the cutoff is taken as |f(c)|·e^{-Re(s)·c}·(end - c),
    and it matters when it exceeds what the settings ask of the whole
    integral, max(tol, rel_tol·|F|).
    """
    tol, rel_tol, _, t_max = _cfg_args(cfg)
    bad: list[tuple[int, float, float, float]] = []
    for i, (s, v, (c, fc)) in enumerate(zip(s_values, values, last)):
        modulus = math.hypot(s.real, s.imag)
        end = max(t_max, 1.0 / modulus) if 0.0 < modulus < math.inf else t_max
        try:
            y = abs(float(fc))
        except (TypeError, ValueError, OverflowError):
            continue  # the run has said what it had to about such values
        g = y * math.exp(-s.real * c)
        left = g * (end - c)
        if left > max(tol, rel_tol * abs(v)):
            bad.append((i, g, c, end))
    if not bad:
        return None
    i, g, c, end = bad[0]
    which = _which_s(len(bad), s_values, i)
    return (f"the integrand f(t)·e^(-st) has not decayed by the end of the range at {which}: |f·e^(-st)| = {g:.3g} "
            f"at t = {c:.6g}, and the integral stops at t = {end:.6g} (cfg.t_max, or 1/|s| if larger), so the "
            "value is the integral cut off there, not F(s) (a constant or growing f has no transform at this s); "
            "raise cfg.t_max if f decays later, or take a larger Re(s)")


def _warn_unconverged(
    func: str,
    reports: Sequence[Any],
    values: Sequence[complex],
    s_values: Sequence[complex],
    cfg: TransformConfig | None,
    truncated: str | None = None,
) -> None:
    """One QuorvaneWarning if some value's quadrature missed its tolerance, or the range cut it short.

    Pieces accepted at max_levels above both tolerances are counted by the
    engine; they matter when their summed error estimate exceeds what the
    settings ask of the whole integral, max(tol, rel_tol·|F|). An integrable
    singularity (1/√t at 0) ends at max_levels with an error far below that
    and is not reported; a divergent one (1/t) is, and so is a NaN piece.
    ``truncated`` is the note of :func:`_truncation_note`, said in the same
    warning.
    """
    tol, rel_tol = _cfg_args(cfg)[:2]
    bad = [
        i
        for i, (r, v) in enumerate(zip(reports, values))
        if r.unconverged and not r.unconverged_error <= max(tol, rel_tol * abs(v))
    ]
    notes = []
    if bad:
        i = bad[0]
        r = reports[i]
        where = f"[{r.worst_a:.6g}, {r.worst_b:.6g}]"
        which = _which_s(len(bad), s_values, i)
        levels = _cfg_args(cfg)[2]
        notes.append(
            f"the adaptive quadrature did not meet its tolerance at {which}: {r.unconverged} of {r.pieces} pieces "
            f"were accepted at max_levels = {levels} with |K - G| above tol and rel_tol, summing to "
            f"{r.unconverged_error:.3g} (worst {r.worst_error:.3g} on t in {where}), so the value may be wrong. The "
            "integral may diverge there (a non-integrable singularity such as 1/t at 0) or need more levels or "
            "looser tolerances in cfg."
        )
    if truncated is not None:
        notes.append(truncated)
    if notes:
        warn(func, "; also ".join(notes), stacklevel=4)


class _Recorder:
    """A callable that remembers its last argument and result (used only to explain a failure)."""

    __slots__ = ("f", "arg", "result")

    def __init__(self, f: Callable[[Any], Any]) -> None:
        self.f = f
        self.arg: Any = None
        self.result: Any = None

    def __call__(self, x: Any) -> Any:
        self.arg = x
        self.result = y = self.f(x)
        return y


def _explain_cast_error(
    func: str, name: str, variable: str, wanted: str, err: RuntimeError, rerun: Callable[[_Recorder], object], f: Any
) -> TypeError:
    """The TypeError for a callable whose result the contract could not convert.

    The contract's message names neither the value nor the argument, so the
    call is repeated once with the callable recorded; the last evaluation
    before the same failure is the offending one.
    """
    rec = _Recorder(f)
    try:
        rerun(rec)
    except RuntimeError as again:
        if _CAST_ERROR in str(again):
            return TypeError(
                f"{func}: {name}({variable}) returned {rec.result!r} (type {type(rec.result).__name__}) "
                f"at {variable} = {rec.arg!r}; {name} must return {wanted}"
            )
        raise
    return TypeError(f"{func}: {name} returned something that is not {wanted} (not reproduced when called again)")


def _call_with_callable[Result](
    func: str,
    name: str,
    variable: str,
    wanted: str,
    call: Callable[[Any], Result],
    f: Any,
) -> Result:
    """``call(f)``, turning the contract's cast error for f's result into a clear TypeError."""
    try:
        return call(f)
    except RuntimeError as err:
        if _CAST_ERROR not in str(err):
            raise  # the callable's own RuntimeError, unchanged
        raise _explain_cast_error(func, name, variable, wanted, err, call, f) from None


def forward(f: RealFunction, s: complex, cfg: TransformConfig | None = None) -> complex:
    r"""Laplace transform :math:`F(s) = \int_0^\infty f(t)\,e^{-st}\,dt` of a Python callable at one s.

    Parameters
    ----------
    f : callable
        ``f(t) -> float`` for a real ``t > 0``. It is called a few hundred
        times per value of s, one float at a time, on the calling thread.
    s : complex
        The transform variable; real numbers are accepted. Must be finite
        with ``Re(s) >= 0``.
    cfg : TransformConfig, optional
        Quadrature settings. None uses the defaults ``TransformConfig()``:
        ``tol=1e-10, rel_tol=1e-08, max_levels=20, t_max=1e6`` (its repr rounds
        ``tol`` and ``rel_tol`` to six decimals and shows ``0.000000``).

    Returns
    -------
    complex
        The transform at ``s``.

    Raises
    ------
    ValueError
        If ``s`` is NaN or infinite, ``Re(s) < 0``, or a field of ``cfg`` is
        out of range (``tol`` or ``rel_tol`` negative or NaN,
        ``max_levels < 0``, ``t_max`` not finite and positive).
    TypeError
        If ``f`` is not callable, ``s`` is not a number, ``cfg`` is not a
        :class:`TransformConfig`, or ``f`` returns something that is not a
        real number (the message gives the value and the ``t`` at which it
        was returned).

    Warns
    -----
    QuorvaneWarning
        If ``f`` is NaN at the centre of a quadrature segment. The result is
        then NaN, and the run is cut short instead of bisecting the NaN to
        ``max_levels`` everywhere.
    QuorvaneWarning
        If the quadrature accepted a piece at ``max_levels`` whose error
        estimate was above both tolerances: the value is returned (the same
        as the contract's) but may be wrong. The message gives the worst
        piece; a divergent integral such as that of ``1/t`` at 0 ends here.
    QuorvaneWarning
        If ``f·e^(-st)`` has not decayed where the range ends (``t_max``, or
        ``1/|s|`` if larger) by more than those tolerances: the value is the
        integral cut off there (see Notes). Said in the same one warning as
        the above when both apply.

    See Also
    --------
    forward_batch : The same at many values of s.
    forward_discrete : The transform of sampled data.

    Notes
    -----
    The integral is taken over :math:`[10^{-15}, \max(t_{max}, 1/|s|)]`,
    split at a geometric grid of breakpoints (factors of 4 around
    :math:`\tau = 1/|s|`), and each segment is integrated by adaptive
    15-point Gauss–Kronrod quadrature: a piece is accepted when the
    Kronrod–Gauss difference is below ``tol`` (halved per level) or below
    ``rel_tol`` relative to the piece, or at depth ``max_levels``. A piece
    that never converges costs :math:`15 \cdot 2^{max\_levels + 1}`
    evaluations, so a NaN or a non-integrable singularity is expensive; the
    NaN probe described above catches integrands that are NaN at a segment
    centre (the usual case: an overflow such as ``inf * 0`` beyond some t),
    not a NaN confined to a small interval between centres.

    A long run stops on Ctrl-C (``KeyboardInterrupt``) before the next
    evaluation of ``f``, even when ``f`` is a builtin such as ``math.cos``.

    Anything ``f`` does not decay by ``t_max`` (1e6 by default) is cut off
    there: for growing or constant f the result is that of the truncated
    integral, not the analytic continuation, and a warning says so. It
    reads ``f`` once more, at the centre of the last segment, where the run
    itself evaluates.

    References
    ----------
    .. [1] R. Piessens, E. de Doncker-Kapenga, C. W. Überhuber, D. K. Kahaner,
       *QUADPACK: A Subroutine Package for Automatic Integration*, Springer
       (1983), ch. 2 (Gauss–Kronrod rules).

    Examples
    --------
    >>> import math
    >>> import quorvane as qv
    >>> F = qv.forward(lambda t: math.exp(-2.0 * t), 1.0)
    >>> round(F.real, 12), F.imag
    (0.333333333333, 0.0)
    """
    func = "forward"
    ck.require_callable(func, "f", f)
    z = ck.as_complex(func, "s", s)
    if z.real < 0.0:
        raise ValueError(f"forward: Re(s) must be >= 0 for the integral to converge, got s = {z!r}")
    if math.hypot(z.real, z.imag) == math.inf:
        raise ValueError(f"forward: |s| must be finite, got s = {z!r} (|s| overflows)")
    cfg = _check_transform_config(func, cfg)
    t_max = 1e6 if cfg is None else cfg.t_max
    run_cfg = cfg
    nan_at, last = _probe(f, (z,), t_max)
    if nan_at is not None:
        _warn_nan(func, "f", nan_at[1], z)
        run_cfg = _shallow(cfg)
    s_arr = np.array([z], dtype=np.complex128)
    args = _cfg_args(run_cfg)
    values, reports = _call_with_callable(
        func, "f", "t", "a real number", lambda g: _engine.forward(g, s_arr, *args), f
    )
    if nan_at is None:  # the NaN warning has said it already
        _warn_unconverged(func, reports, values, (z,), cfg, _truncation_note(last, (z,), values, cfg))
    return values[0]


def forward_batch(
    f: RealFunction, s_vals: npt.ArrayLike, cfg: TransformConfig | None = None
) -> list[complex]:
    r"""Laplace transform of a Python callable at many values of s.

    The same as ``[forward(f, s, cfg) for s in s_vals]``, bit for bit, with
    one check of the arguments.

    Parameters
    ----------
    f : callable
        ``f(t) -> float`` for a real ``t > 0``.
    s_vals : array_like of complex, 1-D
        Values of s, each finite with ``Re(s) >= 0``.
    cfg : TransformConfig, optional
        Quadrature settings. None uses the defaults ``TransformConfig()``:
        ``tol=1e-10, rel_tol=1e-08, max_levels=20, t_max=1e6`` (its repr rounds
        ``tol`` and ``rel_tol`` to six decimals and shows ``0.000000``).

    Returns
    -------
    list of complex
        ``F(s)`` for each value of ``s_vals``, in order.

    Raises
    ------
    ValueError
        If ``s_vals`` is not 1-D, holds a NaN or infinite value or one with
        ``Re(s) < 0`` (the first is named), or ``cfg`` is out of range (see
        :func:`forward`).
    TypeError
        As for :func:`forward`.

    Warns
    -----
    QuorvaneWarning
        Once, if ``f`` is NaN at the centre of a quadrature segment for some
        s; those values of s are computed with ``max_levels = 0`` (and are
        NaN), the others as usual. Otherwise once if the quadrature missed
        its tolerance, or the range cut the integral short, for some s (see
        :func:`forward`); the message names the first such s and how many
        there were.

    See Also
    --------
    forward : One value of s, and the method.

    Notes
    -----
    Evaluation is sequential on the calling thread: every evaluation of
    ``f`` is a call into Python, so threads would gain nothing. The NaN probe
    costs one evaluation of ``f`` per quadrature segment and value of s,
    against at least fifteen per segment for the run itself.

    Examples
    --------
    >>> import math
    >>> import quorvane as qv
    >>> F = qv.forward_batch(lambda t: math.exp(-t), [1.0, 3.0])
    >>> [round(v.real, 12) for v in F]
    [0.5, 0.25]
    """
    func = "forward_batch"
    ck.require_callable(func, "f", f)
    s_arr = ck.as_complex_array(func, "s_vals", s_vals)
    _check_s_values(func, "s_vals", s_arr)
    cfg = _check_transform_config(func, cfg)
    t_max = 1e6 if cfg is None else cfg.t_max
    s_list = s_arr.tolist()
    nan_at, last = _probe(f, s_list, t_max)
    if nan_at is None:
        args = _cfg_args(cfg)
        values, reports = _call_with_callable(
            func, "f", "t", "a real number", lambda g: _engine.forward(g, s_arr, *args), f
        )
        _warn_unconverged(func, reports, values, s_list, cfg, _truncation_note(last, s_list, values, cfg))
        return values

    # Some s meet the NaN: those run shallow, the rest exactly as the batch would
    # (the batch is forward at each s in turn, so per-s calls give the same bits).
    _warn_nan(func, "f", nan_at[1], s_list[nan_at[0]])
    shallow = _cfg_args(_shallow(cfg))
    full = _cfg_args(cfg)
    out: list[complex] = []
    for s in s_list:
        use = shallow if _probe(f, (s,), t_max)[0] is not None else full
        one = np.array([s], dtype=np.complex128)
        call = lambda g, one=one, use=use: _engine.forward(g, one, *use)[0][0]  # noqa: E731
        out.append(_call_with_callable(func, "f", "t", "a real number", call, f))
    return out


def _check_s_values(func: str, name: str, s_arr: npt.NDArray[np.complex128]) -> None:
    """Every s finite, of finite modulus, with Re(s) >= 0; two reductions when all is well."""
    if not s_arr.size:
        return
    parts = s_arr.view(np.float64)  # re, im, re, im, ...: min and max propagate NaN
    lo, hi = float(_min(parts)), float(_max(parts))
    if not (math.isfinite(lo) and math.isfinite(hi)):
        ck.require_finite(func, name, s_arr)
    if lo < 0.0:  # some real or imaginary part is negative: look at the real parts
        re = s_arr.real
        if _min(re) < 0.0:
            i = int(np.argmax(re < 0.0))
            raise ValueError(
                f"{func}: Re({name}[{i}]) must be >= 0 for the integral to converge, got {s_arr[i].item()!r}"
            )
    if max(-lo, hi) > 1e307:  # only then can |s| overflow
        big = ~np.isfinite(np.abs(s_arr))
        if big.any():
            i = int(np.argmax(big))
            raise ValueError(f"{func}: |{name}[{i}]| overflows; values must have a finite modulus")


def forward_discrete(
    t: npt.ArrayLike, f: npt.ArrayLike, s_vals: npt.ArrayLike, cfg: TransformConfig | None = None
) -> list[complex]:
    r"""Laplace transform of sampled data, through a natural cubic spline.

    Parameters
    ----------
    t : array_like of float, 1-D
        Sample times, finite and strictly increasing, at least 2.
    f : array_like of float, 1-D
        Sample values at ``t``, finite, as many as ``t``.
    s_vals : array_like of complex, 1-D
        Values of s, each finite with ``Re(s) >= 0``.
    cfg : TransformConfig, optional
        Quadrature settings. None uses the defaults ``TransformConfig()``:
        ``tol=1e-10, rel_tol=1e-08, max_levels=20, t_max=1e6`` (its repr rounds
        ``tol`` and ``rel_tol`` to six decimals and shows ``0.000000``). ``cfg.t_max`` is where the integral stops
        (see Notes).

    Returns
    -------
    list of complex
        ``F(s)`` for each value of ``s_vals``, in order.

    Raises
    ------
    ValueError
        If ``t`` or ``f`` is not 1-D (a 2-D ``f`` of several decays: see
        :func:`quorvane.fit_many`), their lengths differ, there are fewer
        than 2 samples, a value is NaN or infinite, ``t`` is not strictly
        increasing (the first offending index is named), a value of
        ``s_vals`` is NaN, infinite or has ``Re(s) < 0``, or ``cfg`` is out
        of range.
    TypeError
        If an argument is not numeric or ``cfg`` is not a
        :class:`TransformConfig`.

    Warns
    -----
    QuorvaneWarning
        Once, if the quadrature accepted a piece at ``max_levels`` above both
        tolerances for some s (see :func:`forward`); those values may be
        wrong.

    See Also
    --------
    forward : The transform of a callable, and the quadrature.

    Notes
    -----
    The samples become a natural cubic spline, held constant before the
    first sample and after the last; the spline is integrated like a
    callable by :func:`forward`, all values of s in parallel threads (the
    results do not depend on the number of threads). A signal that has not
    decayed to zero at its last sample therefore gains a constant tail up
    to ``cfg.t_max`` (1e6 by default): set ``cfg.t_max`` to the end of your
    data if that is not what you want. The spline's interpolation error
    bounds the accuracy, whatever ``tol``. Ctrl-C stops the threads within
    one quadrature piece and raises ``KeyboardInterrupt``.

    The spline needs its knots in order: unsorted or repeated times would
    silently give a wrong transform, so they are refused here.

    Examples
    --------
    >>> import numpy as np
    >>> import quorvane as qv
    >>> t = np.linspace(0.0, 40.0, 4001)
    >>> F = qv.forward_discrete(t, np.exp(-t), [1.0])
    >>> round(F[0].real, 6)
    0.5
    """
    func = "forward_discrete"
    t_arr = ck.as_float_array(func, "t", t, batch_hint=ck.FIT_MANY_HINT)
    f_arr = ck.as_float_array(func, "f", f, batch_hint=ck.FIT_MANY_HINT)
    ck.require_same_length(func, "t", t_arr, "f", f_arr)
    ck.require_min_length(func, "t", t_arr, 2, "the spline needs two knots")
    ck.require_increasing_finite(func, "t", t_arr)
    ck.require_finite(func, "f", f_arr)
    s_arr = ck.as_complex_array(func, "s_vals", s_vals)
    _check_s_values(func, "s_vals", s_arr)
    cfg = _check_transform_config(func, cfg)
    values, reports = _engine.forward_discrete(t_arr, f_arr, s_arr, *_cfg_args(cfg))
    _warn_unconverged(func, reports, values, s_arr, cfg)  # the array itself: read only if something is said
    return values


# The Gaver–Stehfest formula has no error estimate of its own; the same
# formula with four terms fewer gives one (the change is about the error of
# the shorter one, several times that of the value kept). Over the eleven
# standard transform pairs and four more of the test corpus, at 7 and
# 40 times each, every value off by more than 1e-2 moves by more than 3e-3
# between the two (relative to |f|, and to 1e-3 of the largest |f| of the
# call below that); of the 176 that move, 20 are within 1e-3 of the truth.
STEHFEST_CHECK_DROP = 4
STEHFEST_CHECK_CHANGE = 3e-3


def stehfest_note(t: npt.NDArray[np.float64], values: npt.ArrayLike, fewer: npt.ArrayLike, terms: int) -> str | None:
    """What a Stehfest call owes when values move between ``terms`` and four terms fewer, or None.

    One place words it for inverse_weeks and invert(method="stehfest").
    """
    f, g = np.asarray(values, dtype=np.float64), np.asarray(fewer, dtype=np.float64)
    finite = np.isfinite(f)
    top = float(np.abs(f[finite]).max()) if finite.any() else 0.0
    with np.errstate(invalid="ignore"):
        moved = np.abs(f - g) > STEHFEST_CHECK_CHANGE * np.maximum(np.abs(f), 1e-3 * top)
    moved &= finite
    if not moved.any():
        return None
    first = float(t[moved].min())
    return (f"{int(moved.sum())} of {t.size} values move by more than {STEHFEST_CHECK_CHANGE:g} (relative) between "
            f"{terms} and {terms - STEHFEST_CHECK_DROP} Stehfest terms (first at t = {first:g}), so they may be off "
            "by more than 1e-3: f oscillates, jumps or changes sharply there, or t lies far out in the decay, where "
            "the formula loses its digits; quorvane.invert (method='auto') verifies its values on the complex plane")


def inverse_weeks(
    F: ComplexFunction,
    t_eval: npt.ArrayLike,
    sigma: float = 0.0,
    b: float = 0.0,
    N: int = 64,
    cfg: TransformConfig | None = None,
) -> list[float]:
    r"""Inverse Laplace transform of a Python callable F(s), on the real axis.

    Parameters
    ----------
    F : callable
        ``F(s) -> complex`` (or float) for a complex ``s`` with zero
        imaginary part and ``s > 0``; only the real part of the result is
        used.
    t_eval : array_like of float, 1-D
        Times at which f(t) is wanted, each finite and > 0.
    sigma, b : float, optional
        Accepted for compatibility and not used by the method. A non-zero
        value gives a :class:`QuorvaneWarning`.
    N : int, optional
        Number of terms requested, at least 2. The method uses
        ``min(N, 18)`` terms, rounded up to an even number.
    cfg : TransformConfig, optional
        Accepted for compatibility and not used. Passing one gives a
        :class:`QuorvaneWarning`.

    Returns
    -------
    list of float
        f(t) at each value of ``t_eval``, in order.

    Raises
    ------
    ValueError
        If ``t_eval`` is not 1-D, holds a value that is NaN, infinite or
        ``<= 0`` (the unchecked function returns 0 there), ``N < 2`` (it
        returns zeros for ``N <= 0``), or ``sigma`` or ``b`` is not finite.
    TypeError
        If ``F`` is not callable, an argument has the wrong type, or ``F``
        returns something that is not a number (the message gives the value
        and the ``s`` at which it was returned).

    Warns
    -----
    QuorvaneWarning
        Once per call: if ``sigma``, ``b`` or ``cfg`` is given, since none of
        them is used; and if values move by more than 3e-3 (relative to
        ``|f|``, and to 1e-3 of the largest ``|f|`` of the call below that)
        when the formula is taken with four terms fewer. Over the standard
        transform pairs every value off by more than 1e-2 is among them: f
        oscillates, jumps or changes sharply there, or t lies far out in the
        decay.

    Notes
    -----
    The Gaver–Stehfest formula

    .. math:: f(t) \approx \frac{\ln 2}{t} \sum_{k=1}^{M} V_k\,
              \mathrm{Re}\,F\!\left(\frac{k \ln 2}{t}\right)

    with the Stehfest weights :math:`V_k`, :math:`M = \min(N, 18)` rounded
    up to even: M evaluations of F per time, on the real axis only, and M - 4
    more for the check above (for M >= 6). The values are the formula's at M
    terms, whatever the check says. It suits
    smooth, non-oscillating f(t), where it gives 4–6 correct digits;
    beyond 18 terms double precision loses the alternating sum, which is why
    N is capped. Oscillating or discontinuous f(t) come out smoothed.

    References
    ----------
    .. [1] H. Stehfest, "Algorithm 368: Numerical inversion of Laplace
       transforms", *Commun. ACM* 13(1), 47–49 (1970).

    Examples
    --------
    >>> import quorvane as qv
    >>> f = qv.inverse_weeks(lambda s: 1.0 / (s + 1.0), [1.0, 2.0], N=18)
    >>> [round(v, 4) for v in f]
    [0.3679, 0.1353]
    """
    func = "inverse_weeks"
    ck.require_callable(func, "F", F)
    t_arr = ck.as_float_array(func, "t_eval", t_eval)
    ck.require_finite(func, "t_eval", t_arr)
    if t_arr.size and t_arr.min() <= 0.0:
        ck.require_positive(func, "t_eval", t_arr, "the formula samples F at k·ln2/t")
    sigma_f = ck.as_float(func, "sigma", sigma)
    b_f = ck.as_float(func, "b", b)
    n = ck.as_int(func, "N", N, minimum=2, maximum=2**31 - 1)
    cfg = ck.as_record(func, "cfg", cfg, TransformConfig)
    unused = [name for name, given in (("sigma", sigma_f != 0.0), ("b", b_f != 0.0), ("cfg", cfg is not None)) if given]
    notes = []
    if unused:
        notes.append(f"{', '.join(unused)} given but not used: the Gaver–Stehfest formula takes only N (up to 18 "
                     "terms)")
    values = _call_with_callable(func, "F", "s", "a number", lambda g: _engine.inverse_weeks(g, t_arr, n), F)
    terms = _engine.stehfest_terms(n)  # the formula's own rule (min(n, 18), rounded up to even)
    if terms - STEHFEST_CHECK_DROP >= 2 and t_arr.size:
        fewer = _call_with_callable(
            func, "F", "s", "a number", lambda g: _engine.inverse_weeks(g, t_arr, terms - STEHFEST_CHECK_DROP), F)
        note = stehfest_note(t_arr, values, fewer, terms)
        if note is not None:
            notes.append(note)
    if notes:
        warn(func, "; also ".join(notes))
    return values
