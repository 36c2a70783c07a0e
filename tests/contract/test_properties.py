"""Robustness properties of all eighteen functions under hostile input: arrays of any
length with NaN, ±inf, subnormals and huge values, unsorted and repeated times,
mismatched lengths, 0-d and 2-D shapes, and records with extreme fields. Each
function's properties run in a child interpreter, so a crash fails one test."""

import cmath
import collections
import faulthandler
import json
import math
import os
import resource
import subprocess
import sys
import warnings

import _quorvane as q
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from support import COMPONENT_FIELDS, bits, same_bits, transform_config

# The sanitizer run is 2-3x slower: fewer examples there. QUORVANE_PROPERTY_EXAMPLES
# asks for a longer (or shorter) search.
UNDER_SANITIZER = bool(os.environ.get("QUORVANE_EXPECT_MODULE_DIR"))
MAX_EXAMPLES = int(os.environ.get("QUORVANE_PROPERTY_EXAMPLES", 300 if UNDER_SANITIZER else 400))
PROFILE = settings(max_examples=MAX_EXAMPLES, deadline=None, derandomize=True, database=None,
                   print_blob=False, suppress_health_check=list(HealthCheck))

ALLOWED = (ValueError, TypeError, IndexError, OverflowError, MemoryError, RuntimeError)
INT_MIN, INT_MAX = -2**31, 2**31 - 1
NAN, INF = math.nan, math.inf
DBL_MAX = 1.7976931348623157e308
RE_S = "quorvane::forward requires Re(s) >= 0 for convergence"

# Inputs each function received in this process, by outcome (the child reports them).
COUNTS = collections.defaultdict(collections.Counter)


# ------------------------------------------------------------------ helpers


def call(name, fn, *args, **kwargs):
    """One counted call: (result, None) or (None, exception of an allowed kind).
    Any other exception, or a crash, fails the property."""
    trace(name, args)
    try:
        result = fn(*args, **kwargs)
    except ALLOWED as exc:
        COUNTS[name][type(exc).__name__] += 1
        return None, exc
    COUNTS[name]["ok"] += 1
    return result, None


def expect(err, kind=None, message=None):
    """The call raised exactly `kind` (with `message`, when given), or nothing if kind is None."""
    if kind is None:
        assert err is None, f"unexpected {type(err).__name__}: {err}"
        return
    assert type(err) is kind, f"expected {kind.__name__}, got {err!r}"
    if message is not None:
        assert str(err) == message


def is_float_list(value, n):
    return type(value) is list and len(value) == n and all(type(v) is float for v in value)


def flat(obj, dtype):
    """What the binding reads: the values as one row-major sequence, or None when
    NumPy cannot convert the object (the binding then raises TypeError)."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        try:
            return np.asarray(obj, dtype=dtype).reshape(-1)
        except (TypeError, ValueError, OverflowError):
            return None


def sorted_by_significance(components):
    """Descending significance with NaN last (the sort need not be stable)."""
    keys = [c.significance for c in components]
    for a, b in zip(keys, keys[1:]):
        if math.isnan(a):
            assert math.isnan(b), keys
        elif not math.isnan(b):
            assert a >= b, keys


def safe_exp(x):
    return math.exp(x) if x < 709.0 else INF


def log_or_special(x):
    """C's log, including log(0) = -inf and log(negative) = NaN."""
    if x > 0.0:
        return math.log(x)
    return -INF if x == 0.0 else NAN


def effective_terms(n):
    """The Stehfest term count: min(N, 18) rounded up to even (two's complement)."""
    return (min(n, 18) + 1) & ~1


# --------------------------------------------------------------- strategies

SPECIAL = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-300, 1.0, -1.0, 1e300, -1e300,
           1.7976931348623157e308, -1.7976931348623157e308, NAN, INF, -INF]
any_float = st.one_of(st.floats(), st.sampled_from(SPECIAL))
ordinary = st.floats(-1e3, 1e3)
value_float = st.one_of(ordinary, any_float)
int32 = st.one_of(st.integers(-3, 70), st.sampled_from([INT_MIN, INT_MIN + 1, INT_MAX - 1, INT_MAX]),
                  st.integers(INT_MIN, INT_MAX))
MAX_LEN = 24


POSITIVE_SPECIAL = [5e-324, 2.2250738585072014e-308, 1e-300, 1e300, 1.7976931348623157e308, NAN, INF]


@st.composite
def corrupted(draw, values, pool=SPECIAL):
    """Replace a few entries by special values (gaps, overflows, underflows)."""
    values = list(values)
    if values and draw(st.booleans()):
        for _ in range(draw(st.integers(1, 3))):
            values[draw(st.integers(0, len(values) - 1))] = draw(st.sampled_from(pool))
    return values


@st.composite
def time_lists(draw, min_size=0, max_size=MAX_LEN, positive=False):
    """Sample times: grids, ascending, descending, with repeats, or anything; with
    NaN gaps and extreme entries. `positive` keeps them > 0 (or NaN)."""
    n = draw(st.integers(min_size, max_size))
    kind = draw(st.sampled_from(("grid", "ascending", "descending", "repeated", "arbitrary")))
    if kind == "arbitrary":
        if positive:
            return draw(st.lists(st.floats(5e-324, INF), min_size=n, max_size=n))
        return draw(st.lists(any_float, min_size=n, max_size=n))
    if kind == "grid":
        start = draw(st.sampled_from([1e-3, 0.01, 0.1, 1.0]))
        step = draw(st.sampled_from([0.01, 0.1, 0.5, 1.0]))
        values = [start + step * i for i in range(n)]
    else:
        values = sorted(draw(st.lists(st.floats(1e-9, 1e9), min_size=n, max_size=n)))
        if kind == "descending":
            values.reverse()
        elif kind == "repeated" and n:
            reps = draw(st.lists(st.integers(1, 3), min_size=n, max_size=n))
            values = [v for v, r in zip(values, reps) for _ in range(r)][:n]
    return draw(corrupted(values, POSITIVE_SPECIAL if positive else SPECIAL))


@st.composite
def value_lists(draw, n):
    kind = draw(st.sampled_from(("decay", "constant", "arbitrary")))
    if kind == "arbitrary":
        return draw(st.lists(value_float, min_size=n, max_size=n))
    if kind == "constant":
        return [draw(value_float)] * n
    amp = draw(st.floats(-1e3, 1e3))
    rate = draw(st.floats(0.0, 10.0))
    return draw(corrupted([amp * math.exp(-rate * 0.1 * i) for i in range(n)]))


@st.composite
def length_delta(draw):
    """Mostly 0; otherwise a small mismatch of lengths."""
    return 0 if draw(st.integers(0, 9)) < 8 else draw(st.integers(-3, 3))


@st.composite
def array_like(draw, values, complex_values=False):
    """The values in one of the forms a caller may pass: array, list, tuple,
    single precision, strided view, 2-D (C or Fortran order), 0-d; rarely an
    entry NumPy cannot convert."""
    n = len(values)
    base = np.array(values, dtype=np.complex128 if complex_values else np.float64)
    forms = ["array", "list", "tuple", "single", "strided", "reversed", "2d", "fortran"]
    if n == 1:
        forms.append("0d")
    form = draw(st.sampled_from(forms))
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        if form == "list":
            obj = list(values)
            if draw(st.integers(0, 19)) == 0:
                obj.append(draw(st.sampled_from([10**400, "x", None, [1.0]])))
            return obj
        if form == "tuple":
            return tuple(values)
        if form == "single":
            return base.astype(np.complex64 if complex_values else np.float32)
        if form == "strided":
            wide = np.zeros(2 * n, dtype=base.dtype)
            wide[::2] = base
            return wide[::2]
        if form == "reversed":
            return base[::-1].copy()[::-1]
        if form in ("2d", "fortran"):
            if n == 0:
                return np.zeros((draw(st.sampled_from([0, 3])), 0), dtype=base.dtype)
            rows = draw(st.sampled_from([d for d in range(1, n + 1) if n % d == 0]))
            grid = base.reshape(rows, n // rows)
            return np.asfortranarray(grid) if form == "fortran" else grid
        if form == "0d":
            return base.reshape(())
        return base


@st.composite
def real_arrays(draw, max_size=MAX_LEN):
    n = draw(st.integers(0, max_size))
    return draw(array_like(draw(st.lists(value_float, min_size=n, max_size=n))))


@st.composite
def time_arrays(draw, min_size=0, max_size=MAX_LEN):
    return draw(array_like(draw(time_lists(min_size, max_size))))


@st.composite
def samples(draw, max_size=MAX_LEN, min_size=0, positive=False):
    """(t, f) with len(f) = len(t) + a small, mostly zero, difference; with
    `positive`, the times are mostly > 0."""
    t = draw(time_lists(min_size, max_size, positive=positive and draw(st.integers(0, 7)) > 0))
    m = max(0, len(t) + draw(length_delta()))
    f = draw(value_lists(m))
    return draw(array_like(t)), draw(array_like(f))


@st.composite
def decay_samples(draw, max_size=MAX_LEN):
    """A sum of one to three decays on a log-spaced grid, as an instrument would
    record it, sometimes with gaps or spikes: inputs that do yield components."""
    n = draw(st.integers(4, max_size))
    t0 = draw(st.sampled_from([1e-3, 1e-2, 0.1]))
    ratio = draw(st.sampled_from([1.2, 1.5, 2.0]))
    t = [t0 * ratio**i for i in range(n)]
    terms = draw(st.lists(st.tuples(st.floats(-10, 10), st.floats(1e-3, 1e3)), min_size=1, max_size=3))
    f = [sum(a * math.exp(-r * ti) for a, r in terms) for ti in t]
    if draw(st.booleans()):
        f = draw(corrupted(f))
    return draw(array_like(t)), draw(array_like(f))


nonneg_float = st.one_of(st.floats(0.0, 1e3), st.sampled_from([0.0, -0.0, 5e-324, 1e-300, 1e300, INF, NAN]))
# Finite parts, yet |s| overflows; and the largest finite |s|.
OVERFLOWING_MODULUS = [complex(1.5e308, 1.5e308), complex(DBL_MAX, DBL_MAX), complex(1e308, -1.5e308)]
EXTREME_S = OVERFLOWING_MODULUS + [complex(0.0, DBL_MAX), complex(1e-310, 0.0), complex(5e-324, -5e-324)]

# Mostly Re(s) >= 0, so that a batch is not nearly always refused.
complex_value = st.one_of(
    st.builds(complex, nonneg_float, value_float),
    st.builds(complex, nonneg_float, any_float),
    st.builds(complex, any_float, any_float),
    st.sampled_from(EXTREME_S),
)


@st.composite
def complex_arrays(draw, max_size=5):
    n = draw(st.integers(0, max_size))
    return draw(array_like(draw(st.lists(complex_value, min_size=n, max_size=n)), complex_values=True))


scalar_s = st.one_of(
    complex_value,
    nonneg_float,
    st.integers(-3, 10**6),
    st.builds(np.complex128, complex_value),
    st.sampled_from([10**400]),  # beyond any double: refused by the conversion
)


@st.composite
def transform_configs(draw, max_levels=4):
    cfg = q.TransformConfig()
    cfg.tol = draw(st.one_of(st.just(1e-10), any_float))
    cfg.rel_tol = draw(st.one_of(st.just(1e-8), any_float))
    cfg.max_levels = draw(st.one_of(st.integers(-2, max_levels), st.just(INT_MIN)))
    cfg.t_max = draw(st.one_of(st.sampled_from([1e6, 10.0, 1e-20, 0.0, -5.0, 1e300, INF, -INF, NAN]), any_float))
    return cfg


def describe_transform_config(cfg):
    return f"tol={cfg.tol!r} rel_tol={cfg.rel_tol!r} max_levels={cfg.max_levels} t_max={cfg.t_max!r}"


@st.composite
def decompose_configs(draw):
    cfg = q.DecomposeConfig()
    # Grid and scale counts: the transform costs S·N², so one of them stays small.
    size_kind = draw(st.integers(0, 9))
    if size_kind < 5:  # sizes that find ridges in short decays
        n_points, n_scales = draw(st.integers(16, 64)), draw(st.integers(4, 16))
    elif size_kind < 7:
        n_points, n_scales = draw(st.integers(-1, 64)), draw(st.integers(-1, 16))
    elif size_kind == 7:  # many scales on a grid too short for a transform
        n_points, n_scales = draw(st.integers(0, 1)), draw(st.sampled_from([1000, 100000]))
    elif size_kind == 8:  # a long grid without scales
        n_points, n_scales = draw(st.sampled_from([2000, 20000])), draw(st.integers(-1, 0))
    else:  # a negative grid size is refused before any scale is made
        n_points, n_scales = draw(st.sampled_from([INT_MIN, -1])), draw(st.sampled_from([INT_MIN, INT_MAX]))
    cfg.n_log_points = n_points
    cfg.n_scales = n_scales
    # Each field keeps its default three times in four, so that some inputs find ridges.
    def sometimes(default, strategy):
        return draw(strategy) if draw(st.integers(0, 3)) == 0 else default

    cfg.wavelet = sometimes("mexh", st.text(st.characters(exclude_categories=["Cs"]), max_size=6))
    cfg.scale_min = sometimes(0.5, any_float)
    cfg.scale_max = sometimes(4.0, any_float)
    cfg.ridge_threshold = sometimes(0.05, any_float)
    cfg.min_ridge_len = sometimes(draw(st.integers(-2, 4)), st.sampled_from([INT_MIN, INT_MAX]))
    cfg.noise_sigma = sometimes(-1.0, any_float)
    cfg.snr_threshold = sometimes(3.0, any_float)
    cfg.use_aic = draw(st.booleans())
    cfg.disable_als = draw(st.booleans())
    return cfg


component_fields = st.tuples(*[st.one_of(ordinary, any_float) for _ in COMPONENT_FIELDS])


def make_component(fields):
    c = q.ExponentialComponent()
    for name, v in zip(COMPONENT_FIELDS, fields):
        setattr(c, name, v)
    return c


CONTAINERS = {
    "list": list,
    "tuple": tuple,
    "generator": lambda cs: (c for c in cs),
    "dict_values": lambda cs: dict(enumerate(cs)).values(),
    "map": lambda cs: map(lambda c: c, cs),
}


class Floaty:
    """Not a float, but convertible to one."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class Complexy:
    def __init__(self, v):
        self.v = v

    def __complex__(self):
        return self.v


class Signal:
    """A callable f(t) that never raises, with a readable repr for failure reports."""

    def __init__(self, kind, c):
        self.kind, self.c = kind, c
        c_ = c
        self.fn = {
            "const": lambda t: c_,
            "identity": lambda t: t,
            "decay": lambda t: safe_exp(-abs(c_) * t),
            "step": lambda t: 1.0 if t >= c_ else 0.0,
            "int": lambda t: 3,
            "bool": lambda t: t > c_,
            "numpy": lambda t: np.float64(c_),
            "floaty": lambda t: Floaty(c_),
            "cosine": lambda t: math.cos(c_ * t) if math.isfinite(c_ * t) else NAN,
        }[kind]

    def __repr__(self):
        return f"Signal({self.kind!r}, {self.c!r})"


signals = st.builds(Signal, st.sampled_from(["const", "identity", "decay", "step", "int", "bool", "numpy",
                                              "floaty", "cosine"]), value_float)


class Spectrum:
    """A callable F(s) that never raises and counts its calls."""

    def __init__(self, kind, c):
        self.kind, self.c, self.calls = kind, c, 0
        c_ = c
        self.fn = {
            "pole": lambda s: 1.0 / (s + 1.0),
            "real": lambda s: c_ / (s.real + 1.0),
            "int": lambda s: 2,
            "complex": lambda s: complex(c_, -c_),
            "numpy": lambda s: np.complex128(c_),
            "complexy": lambda s: Complexy(complex(c_, 1.0)),
        }[kind]

    def __call__(self, s):
        self.calls += 1
        return self.fn(s)

    def __repr__(self):
        return f"Spectrum({self.kind!r}, {self.c!r})"


spectra = st.builds(Spectrum, st.sampled_from(["pole", "real", "int", "complex", "numpy", "complexy"]), value_float)


def forward_failure(s, cfg):
    """(kind, message) of the error forward must raise for s, or None."""
    if s.real < 0.0:
        return ValueError, RE_S
    with np.errstate(all="ignore"):
        modulus = float(np.hypot(s.real, s.imag))  # the C library's hypot, as the core's |s|
    if math.isinf(modulus):
        return ValueError, "quorvane::forward: s must have a finite modulus"  # 1/|s| = 0: no finite grid
    if math.isnan(cfg.t_max):
        return ValueError, None  # a NaN breakpoint cannot be ordered
    return None


# --------------------------------------------------------------- properties


@PROFILE
@given(sig=signals, s=scalar_s, cfg=transform_configs())
def prop_forward(sig, s, cfg):
    try:
        s_c = complex(s)
    except OverflowError:
        s_c = None
    result, err = call("forward", q.forward, sig.fn, s, cfg)
    if s_c is None:
        return expect(err, TypeError)
    failure = forward_failure(s_c, cfg)
    if failure:
        return expect(err, *failure)
    expect(err)
    assert type(result) is complex
    assert bits(q.forward(sig.fn, s, cfg)) == bits(result), describe_transform_config(cfg)


@PROFILE
@given(sig=signals, s_vals=complex_arrays(), cfg=transform_configs())
def prop_forward_batch(sig, s_vals, cfg):
    values = flat(s_vals, np.complex128)
    result, err = call("forward_batch", q.forward_batch, sig.fn, s_vals, cfg)
    if values is None:
        return expect(err, TypeError)
    # Element by element through forward, stopping at the first failure.
    reference = []
    for s in values:
        failure = forward_failure(complex(s), cfg)
        if failure:
            return expect(err, *failure)
        reference.append(q.forward(sig.fn, complex(s), cfg))
    expect(err)
    assert type(result) is list and len(result) == values.size
    assert bits(result) == bits(reference), describe_transform_config(cfg)


@PROFILE
@given(data=samples(max_size=16), s_vals=complex_arrays(), cfg=transform_configs(max_levels=5))
def prop_forward_discrete(data, s_vals, cfg):
    t, f = data
    tv, fv, sv = flat(t, np.float64), flat(f, np.float64), flat(s_vals, np.complex128)
    result, err = call("forward_discrete", q.forward_discrete, t, f, s_vals, cfg)
    if tv is None or fv is None or sv is None:
        return expect(err, TypeError)
    if tv.size < 2:
        return expect(err, ValueError, "Need at least 2 points")
    if fv.size != tv.size:
        return expect(err, ValueError)
    for s in sv:  # the lowest failing frequency decides the error
        failure = forward_failure(complex(s), cfg)
        if failure:
            return expect(err, *failure)
    expect(err)
    assert type(result) is list and len(result) == sv.size
    assert all(type(v) is complex for v in result)
    # The parallel batch must give the bits of the same transform taken one frequency at a time.
    single = [q.forward_discrete(tv, fv, [s], cfg)[0] for s in sv]
    assert bits(result) == bits(single), describe_transform_config(cfg)
    assert bits(q.forward_discrete(t, f, s_vals, cfg)) == bits(result)


@PROFILE
@given(F=spectra, t_eval=time_arrays(max_size=8), sigma=value_float, b=value_float, N=int32,
       cfg=transform_configs())
def prop_inverse_weeks(F, t_eval, sigma, b, N, cfg):
    tv = flat(t_eval, np.float64)
    result, err = call("inverse_weeks", q.inverse_weeks, F, t_eval, sigma, b, N, cfg)
    if tv is None:
        return expect(err, TypeError)
    m = effective_terms(N)
    if m < 0:
        expect(err, ValueError)
        assert F.calls == 0  # the weights fail before F is ever called
        return
    expect(err)
    assert is_float_list(result, tv.size)
    evaluated = [not (t <= 0.0) for t in tv.tolist()]
    assert F.calls == m * sum(evaluated)  # M calls per positive (or NaN) time, none otherwise
    for value, ev in zip(result, evaluated):
        if not ev:
            assert bits(value) == bits(0.0)
    # sigma, b and cfg take no part; same inputs give the same bits.
    assert bits(q.inverse_weeks(F, t_eval, N=N)) == bits(result)


@PROFILE
@given(data=st.one_of(decay_samples(), samples(max_size=24, min_size=2, positive=True)), cfg=decompose_configs())
def prop_decompose(data, cfg):
    t, f = data
    tv, fv = flat(t, np.float64), flat(f, np.float64)
    result, err = call("decompose", q.decompose, t, f, cfg)
    if tv is None or fv is None:
        return expect(err, TypeError)
    if tv.size != fv.size or tv.size < 4:
        return expect(err, ValueError, "quorvane::decompose: need at least 4 (t,f) pairs")
    if any(v <= 0.0 for v in tv):
        return expect(err, ValueError, "quorvane::decompose: all t values must be > 0")
    if cfg.n_log_points < 0 or cfg.n_scales < 0:
        return expect(err, ValueError)
    expect(err)
    assert type(result) is list and all(type(c) is q.ExponentialComponent for c in result)
    assert all(bits(c.phase) == bits(0.0) for c in result)
    sorted_by_significance(result)
    # Frequencies come from sign changes, c·π/(2s) with s > 0, and nothing later changes them.
    assert not any(c.frequency < 0.0 for c in result)
    assert bits(q.decompose(t, f, cfg)) == bits(result)


@PROFILE
@given(data=st.one_of(decay_samples(max_size=20), samples(max_size=20)), cfg=decompose_configs(),
       # A budget is a cost: a step can be undone by its refinement (a decay faster than
       # 4 / t_min drifts off the grid), so the loop may run to the budget; keep it small.
       max_components=st.one_of(st.integers(-2, 8), st.just(INT_MIN)),
       energy_tol=st.one_of(st.just(1e-6), any_float))
def prop_decompose_deflate(data, cfg, max_components, energy_tol):
    t, f = data
    tv, fv = flat(t, np.float64), flat(f, np.float64)
    result, err = call("decompose_deflate", q.decompose_deflate, t, f, cfg, max_components, energy_tol)
    if tv is None or fv is None:
        return expect(err, TypeError)
    if fv.size < tv.size or (tv.size == 0 and fv.size > 0):
        return expect(err, ValueError)  # the fits would read beyond the samples
    expect(err)
    budget = max_components if max_components > 0 else 5
    assert type(result) is list and len(result) <= budget
    for c in result:
        assert type(c) is q.ExponentialComponent
        assert bits(c.frequency) == bits(0.0) and bits(c.phase) == bits(0.0)
    sorted_by_significance(result)
    assert bits(q.decompose_deflate(t, f, cfg, max_components, energy_tol)) == bits(result)


@st.composite
def paired_components(draw, max_size=6):
    """Components sharing rate, frequency and phase, with two amplitude sets A and B."""
    k = draw(st.integers(0, max_size))
    rows = draw(st.lists(component_fields, min_size=k, max_size=k))
    other = draw(st.lists(value_float, min_size=k, max_size=k))
    return rows, other


def with_amplitudes(rows, amplitudes):
    return [make_component((a,) + tuple(r[1:])) for r, a in zip(rows, amplitudes)]


@PROFILE
@given(comps=paired_components(), t_eval=time_arrays(), container=st.sampled_from(sorted(CONTAINERS)))
def prop_reconstruct(comps, t_eval, container):
    rows, b_amps = comps
    a_amps = [r[0] for r in rows]
    tv = flat(t_eval, np.float64)
    wrap = CONTAINERS[container]
    result, err = call("reconstruct", q.reconstruct, wrap(with_amplitudes(rows, a_amps)), t_eval)
    if tv is None:
        return expect(err, TypeError)
    expect(err)
    assert is_float_list(result, tv.size)
    assert bits(q.reconstruct(wrap(with_amplitudes(rows, a_amps)), t_eval)) == bits(result)
    # Linear in the amplitudes: r(A + B) = r(A) + r(B) to rounding where everything is finite.
    with np.errstate(all="ignore"):
        sums = [a + b for a, b in zip(a_amps, b_amps)]
    r_b = q.reconstruct(with_amplitudes(rows, b_amps), tv)
    r_sum = q.reconstruct(with_amplitudes(rows, sums), tv)
    eps = 2.0**-52
    for i, t in enumerate(tv.tolist()):
        scale = 0.0
        for r, a, b in zip(rows, a_amps, b_amps):
            scale += (abs(a) + abs(b)) * safe_exp(-r[1] * t) if not math.isnan(r[1] * t) else NAN
        values = (result[i], r_b[i], r_sum[i], scale)
        if all(math.isfinite(v) for v in values) and scale < 1e300:
            tol = 8 * (len(rows) + 1) * (eps * scale + 5e-324)
            assert abs(r_sum[i] - (result[i] + r_b[i])) <= tol, (t, values)


@PROFILE
@given(comps=paired_components(), s_eval=complex_arrays(max_size=MAX_LEN),
       container=st.sampled_from(sorted(CONTAINERS)))
def prop_reconstruct_laplace(comps, s_eval, container):
    rows, b_amps = comps
    a_amps = [r[0] for r in rows]
    sv = flat(s_eval, np.complex128)
    wrap = CONTAINERS[container]
    result, err = call("reconstruct_laplace", q.reconstruct_laplace, wrap(with_amplitudes(rows, a_amps)), s_eval)
    if sv is None:
        return expect(err, TypeError)
    expect(err)
    assert type(result) is list and len(result) == sv.size and all(type(v) is complex for v in result)
    assert bits(q.reconstruct_laplace(wrap(with_amplitudes(rows, a_amps)), s_eval)) == bits(result)
    with np.errstate(all="ignore"):
        sums = [a + b for a, b in zip(a_amps, b_amps)]
    r_b = q.reconstruct_laplace(with_amplitudes(rows, b_amps), sv)
    r_sum = q.reconstruct_laplace(with_amplitudes(rows, sums), sv)
    eps = 2.0**-52
    for i, s in enumerate(sv.tolist()):
        scale, skipped_all = 0.0, True
        for r, a, b in zip(rows, a_amps, b_amps):
            d = math.hypot(s.real + r[1], s.imag - r[3]) if math.isfinite(r[1]) and math.isfinite(r[3]) else NAN
            if d > 1e-30:
                skipped_all = False
                # |A/d| <= |A| / max(|Re d|, |Im d|), also where |d| itself overflows
                scale += (abs(a) + abs(b)) / max(abs(s.real + r[1]), abs(s.imag - r[3]))
            elif not d <= 1e-30:
                scale = NAN  # |d| not computable here; no bound
        if skipped_all and not math.isnan(scale):
            # Every term within the pole guard (or NaN): exactly zero.
            assert bits(result[i]) == bits(0j)
        values = (result[i], r_b[i], r_sum[i])
        if all(cmath.isfinite(v) for v in values) and math.isfinite(scale) and scale < 1e300:
            tol = 8 * (len(rows) + 1) * (eps * scale + 5e-324)
            assert abs(r_sum[i] - (result[i] + r_b[i])) <= tol, (s, values)


@PROFILE
@given(data=samples(), n=st.one_of(st.integers(-3, 70), st.sampled_from([INT_MIN, 0, 1, 2, 100000])))
def prop_to_log_plane(data, n):
    t, f = data
    tv, fv = flat(t, np.float64), flat(f, np.float64)
    result, err = call("to_log_plane", q.utils.to_log_plane, t, f, n)
    if tv is None or fv is None:
        return expect(err, TypeError)
    if tv.size == 0 or fv.size != tv.size:
        return expect(err, ValueError, "to_log_plane: t and f must be non-empty and same size")
    if n < 0:
        return expect(err, ValueError)
    expect(err)
    assert type(result) is tuple and len(result) == 2
    x_grid, f_tilde = result
    assert is_float_list(x_grid, n) and is_float_list(f_tilde, n)
    if n >= 1:
        # The first grid point is ln t[0] unless the step is infinite or NaN (0·inf).
        x0 = log_or_special(float(tv[0]))
        step_finite = math.isfinite(x0) and math.isfinite(log_or_special(float(tv[-1])))
        if step_finite and n >= 2:
            assert bits(x_grid[0]) == bits(x0)
    assert bits(q.utils.to_log_plane(t, f, n)) == bits(result)


@PROFILE
@given(data=samples())
def prop_suggest_log_range(data):
    t, f = data
    tv, fv = flat(t, np.float64), flat(f, np.float64)
    result, err = call("suggest_log_range", q.utils.suggest_log_range, t, f)
    if tv is None or fv is None:
        return expect(err, TypeError)
    if tv.size == 0:
        return expect(err, ValueError, "suggest_log_range: empty input")
    if fv.size < tv.size:
        return expect(err, ValueError)  # f is read at every index of t
    expect(err)
    assert type(result) is tuple and len(result) == 2 and all(type(v) is float for v in result)
    # Reference: signed peak of all of f, strict comparisons so NaN never qualifies.
    peak = float(fv[0])
    for v in fv[1:]:
        if v > peak:
            peak = float(v)
    threshold = peak * 0.01
    lo, hi = float(tv[-1]), float(tv[0])
    for ti, fi in zip(tv, fv):
        if abs(fi) > threshold:
            if ti < lo:
                lo = float(ti)
            if ti > hi:
                hi = float(ti)
    assert bits(result) == bits((lo * 0.1, hi * 10.0))


def criterion_reference(name, rss, n, k):
    if rss <= 0.0 or n <= 0:
        return 1e30
    with np.errstate(all="ignore"):
        ratio = rss / n
    log_ratio = log_or_special(ratio)
    addend = float(k) + float(k) if name == "aic" else float(k) * math.log(n)
    return math.fma(float(n), log_ratio, addend)


BEYOND_INT32 = st.sampled_from([None] * 5 + [2**31, -2**31 - 1, 2**63])


@PROFILE
@given(rss=value_float, n=int32, k=int32, beyond=BEYOND_INT32)
def prop_aic(rss, n, k, beyond):
    criterion_property("aic", rss, n, k, beyond)


@PROFILE
@given(rss=value_float, n=int32, k=int32, beyond=BEYOND_INT32)
def prop_bic(rss, n, k, beyond):
    criterion_property("bic", rss, n, k, beyond)


def criterion_property(name, rss, n, k, beyond):
    fn = getattr(q.utils, name)
    if beyond is not None:  # outside the 32-bit range: refused by the conversion
        _, err = call(name, fn, rss, beyond, k)
        return expect(err, TypeError)
    result, err = call(name, fn, rss, n, k)
    expect(err)
    assert type(result) is float
    assert same_bits(result, criterion_reference(name, rss, n, k))


def check_generated(result, n):
    assert type(result) is np.ndarray and result.dtype == np.float64 and result.shape == (n,)
    assert result.flags.c_contiguous


@PROFILE
@given(t=real_arrays(), t0=value_float, amplitude=value_float)
def prop_gen_step(t, t0, amplitude):
    tv = flat(t, np.float64)
    result, err = call("gen_step", q.utils.gen_step, t, t0, amplitude)
    if tv is None:
        return expect(err, TypeError)
    expect(err)
    check_generated(result, tv.size)
    reference = np.array([amplitude if v >= t0 else 0.0 for v in tv], dtype=np.float64)
    assert bits(result) == bits(reference)


@PROFILE
@given(t=real_arrays(), amplitude=value_float, rate=value_float, omega=value_float, phi=value_float)
def prop_gen_damped_sine(t, amplitude, rate, omega, phi):
    tv = flat(t, np.float64)
    result, err = call("gen_damped_sine", q.utils.gen_damped_sine, t, amplitude, rate, omega, phi)
    if tv is None:
        return expect(err, TypeError)
    expect(err)
    check_generated(result, tv.size)
    assert bits(q.utils.gen_damped_sine(t, amplitude, rate, omega, phi)) == bits(result)


@st.composite
def exp_sum_parameters(draw):
    k = draw(st.integers(0, 5))
    m = max(0, k + draw(length_delta()))
    return (draw(array_like(draw(st.lists(value_float, min_size=k, max_size=k)))),
            draw(array_like(draw(st.lists(value_float, min_size=m, max_size=m)))))


@PROFILE
@given(t=real_arrays(), parameters=exp_sum_parameters())
def prop_gen_exp_sum(t, parameters):
    amplitudes, rates = parameters
    tv, av, rv = flat(t, np.float64), flat(amplitudes, np.float64), flat(rates, np.float64)
    result, err = call("gen_exp_sum", q.utils.gen_exp_sum, t, amplitudes, rates)
    if tv is None or av is None or rv is None:
        return expect(err, TypeError)
    if av.size != rv.size:
        return expect(err, ValueError, "gen_exp_sum: amplitudes and rates must have equal length")
    expect(err)
    check_generated(result, tv.size)
    assert bits(q.utils.gen_exp_sum(t, amplitudes, rates)) == bits(result)


@PROFILE
@given(t=real_arrays(), amplitude=value_float)
def prop_gen_diffusion(t, amplitude):
    tv = flat(t, np.float64)
    result, err = call("gen_diffusion", q.utils.gen_diffusion, t, amplitude)
    if tv is None:
        return expect(err, TypeError)
    expect(err)
    check_generated(result, tv.size)
    with np.errstate(all="ignore"):
        reference = np.array([amplitude / math.sqrt(v) if v > 0.0 else 0.0 for v in tv], dtype=np.float64)
    assert bits(result) == bits(reference)


@PROFILE
@given(f=real_arrays(), sigma=value_float, seed=int32)
def prop_add_noise(f, sigma, seed):
    fv = flat(f, np.float64)
    result, err = call("add_noise", q.utils.add_noise, f, sigma, seed)
    if fv is None:
        return expect(err, TypeError)
    expect(err)
    check_generated(result, fv.size)
    if seed >= 0:
        assert bits(q.utils.add_noise(f, sigma, seed)) == bits(result)
    if sigma == 0.0:
        assert np.array_equal(result, fv, equal_nan=True)


@PROFILE
@given(f=real_arrays())
def prop_estimate_noise(f):
    fv = flat(f, np.float64)
    result, err = call("estimate_noise", q.utils.estimate_noise, f)
    if fv is None:
        return expect(err, TypeError)
    expect(err)
    assert type(result) is float
    if fv.size <= 1:
        assert bits(result) == bits(0.0)
        return
    # Upper median of the absolute differences, NaN sorted last (as np.sort does).
    with np.errstate(all="ignore"):
        d = np.sort(np.abs(np.diff(fv)))
    assert bits(result) == bits(float(d[(fv.size - 1) // 2]) / 0.9538870478206527)


PROPERTIES = {
    "forward": prop_forward,
    "forward_batch": prop_forward_batch,
    "forward_discrete": prop_forward_discrete,
    "inverse_weeks": prop_inverse_weeks,
    "decompose": prop_decompose,
    "decompose_deflate": prop_decompose_deflate,
    "reconstruct": prop_reconstruct,
    "reconstruct_laplace": prop_reconstruct_laplace,
    "to_log_plane": prop_to_log_plane,
    "suggest_log_range": prop_suggest_log_range,
    "aic": prop_aic,
    "bic": prop_bic,
    "gen_step": prop_gen_step,
    "gen_damped_sine": prop_gen_damped_sine,
    "gen_exp_sum": prop_gen_exp_sum,
    "gen_diffusion": prop_gen_diffusion,
    "add_noise": prop_add_noise,
    "estimate_noise": prop_estimate_noise,
}


# ------------------------------------------------------------ child processes

# A runaway allocation must end as MemoryError (or an ASan abort), never as the
# machine's OOM killer; a hang ends with the stacks dumped and the last input shown.
MEMORY_CAP = 4 << 30
CHILD_SECONDS = 600 if UNDER_SANITIZER else 300
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
TRACE = None  # child side: file holding the input of the call in progress


def describe(value):
    """A repr that shows every field of the records (their own repr hides some)."""
    if isinstance(value, q.TransformConfig):
        return f"TransformConfig({describe_transform_config(value)})"
    if isinstance(value, q.DecomposeConfig):
        fields = ("wavelet", "n_scales", "scale_min", "scale_max", "n_log_points", "ridge_threshold",
                  "min_ridge_len", "noise_sigma", "snr_threshold", "use_aic", "disable_als")
        return "DecomposeConfig(" + ", ".join(f"{k}={getattr(value, k)!r}" for k in fields) + ")"
    if isinstance(value, q.ExponentialComponent):
        return "ExponentialComponent(" + ", ".join(f"{k}={getattr(value, k)!r}" for k in COMPONENT_FIELDS) + ")"
    if isinstance(value, (list, tuple)):
        return type(value).__name__ + "(" + ", ".join(describe(v) for v in value) + ")"
    if isinstance(value, np.ndarray):  # full precision, unlike the array's repr
        return f"np.array({value.tolist()!r}, dtype={value.dtype.name!r}) (strides {value.strides})"
    return repr(value)


def trace(name, args):
    if TRACE is not None:
        TRACE.seek(0)
        TRACE.write(f"{name}({', '.join(describe(a) for a in args)})")
        TRACE.truncate()
        TRACE.flush()


def limit_child():
    """Child side, first thing: cap memory and time, and open the trace file."""
    global TRACE
    if not UNDER_SANITIZER:  # ASan reserves terabytes of address space; it gets hard_rss_limit_mb
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_CAP, MEMORY_CAP))
    faulthandler.enable()
    faulthandler.dump_traceback_later(CHILD_SECONDS - 30, exit=True)
    path = os.environ.get("QUORVANE_PROPERTY_TRACE")
    if path:
        TRACE = open(path, "w")
    warnings.simplefilter("error")
    want = os.environ.get("QUORVANE_EXPECT_MODULE_DIR")
    if want:
        assert os.path.dirname(os.path.abspath(q.__file__)) == want, q.__file__


def run_property(name):
    """Child side: run one function's properties, then report the input counts."""
    PROPERTIES[name]()
    print(json.dumps(COUNTS[name]))


def run_in_child(code, tmp_path):
    """Run `code` after `import test_properties as p` in a fresh, limited interpreter."""
    trace_path = tmp_path / "last_input.txt"
    env = dict(os.environ, QUORVANE_PROPERTY_TRACE=str(trace_path))
    if UNDER_SANITIZER:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + f":hard_rss_limit_mb={MEMORY_CAP >> 20}"
    parent = os.path.dirname(TESTS_DIR)
    source = (f"import sys; sys.path[:0] = [{TESTS_DIR!r}, {parent!r}]; import test_properties as p; "
              f"p.limit_child(); {code}")
    try:
        proc = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                              timeout=CHILD_SECONDS, env=env)
        failure = None if proc.returncode == 0 else (
            f"child exited with {proc.returncode}\n--- stdout\n{proc.stdout[-4000:]}\n"
            f"--- stderr\n{proc.stderr[-12000:]}")
    except subprocess.TimeoutExpired as exc:
        proc, failure = None, f"child timed out\n{exc.stderr!r:.4000}"
    if failure:
        last = trace_path.read_text() if trace_path.exists() else "(none)"
        pytest.fail(f"{failure}\n--- last input\n{last}")
    return proc


# ------------------------------------------------------------------- tests


@pytest.mark.parametrize("name", list(PROPERTIES))
def test_properties_hold_in_a_child_process(name, tmp_path):
    proc = run_in_child(f"p.run_property({name!r})", tmp_path)
    outcomes = json.loads(proc.stdout.strip().splitlines()[-1])
    total = sum(outcomes.values())
    print(f"generated inputs: {name} {total} {outcomes}")
    # Every generated example reaches the function, and most get past validation.
    assert total >= MAX_EXAMPLES // 2, outcomes
    assert outcomes.get("ok", 0) >= total // 4, outcomes


# Inputs that once broke a function, replayed one by one, each in a child.

FINITE_MODULUS = "quorvane::forward: s must have a finite modulus"


def regression_overflowing_modulus():
    # Finite parts whose modulus overflows gave τ = 1/|s| = 0, and the breakpoint
    # grid x = 4x from 0 grew without end until memory ran out.
    one = transform_config(max_levels=0)
    for s in OVERFLOWING_MODULUS:
        for run in (lambda: q.forward(lambda t: 1.0, s, one),
                    lambda: q.forward_batch(lambda t: 1.0, [1.0, s], one),
                    lambda: q.forward_discrete([1.0, 2.0], [1.0, 0.5], [s, 1.0], one)):
            _, err = call("regression", run)
            expect(err, ValueError, FINITE_MODULUS)
    # |s| = DBL_MAX is still finite: τ is subnormal and the grid is finite.
    assert type(q.forward(lambda t: 1.0, complex(0.0, DBL_MAX), one)) is complex


def regression_unbounded_bisection_path():
    # A NaN integrand is bisected down to max_levels, depth first; with
    # max_levels = INT_MAX the path's stack grew by 48 bytes a level until the
    # machine ran out of memory. The path now stops at 2^22 levels.
    cfg = transform_config(max_levels=INT_MAX)
    _, err = call("regression", q.forward_discrete, [1.0, 2.0, 3.0], [1.0, NAN, 1.0], [1.0, 2.0], cfg)
    expect(err, MemoryError, "quorvane::forward: adaptive bisection path deeper than 4194304 levels")
    # Paths far deeper than any divisible segment are still honoured (one NaN path, then zeros).
    depth, calls = 10**5, [0]

    def f(t):
        calls[0] += 1
        return NAN if calls[0] <= 15 * depth else 0.0

    deep = transform_config(tol=INF, rel_tol=0.0, max_levels=depth, t_max=1e-15)
    assert q.forward(f, 1e6, deep) == 0j and calls[0] == 15 * (2 * depth + 1)


REGRESSIONS = {
    "overflowing-modulus": regression_overflowing_modulus,
    "unbounded-bisection-path": regression_unbounded_bisection_path,
}


def run_regression(name):
    REGRESSIONS[name]()
    print("ok")


@pytest.mark.parametrize("name", list(REGRESSIONS))
def test_regression_in_a_child_process(name, tmp_path):
    proc = run_in_child(f"p.run_regression({name!r})", tmp_path)
    assert proc.stdout.strip().splitlines()[-1] == "ok"
