"""Layout of the ``_quorvane`` module: registration order, the split between
top level and ``utils``, docstrings, parameter names and defaults, and calls by
keyword.
"""

import math
import types

import _quorvane
import numpy as np
import pytest

u = _quorvane.utils

TOP_LEVEL = [
    "forward",
    "forward_batch",
    "forward_discrete",
    "inverse_weeks",
    "decompose",
    "decompose_deflate",
    "reconstruct",
    "reconstruct_laplace",
]
UTILS = [
    "to_log_plane",
    "suggest_log_range",
    "aic",
    "bic",
    "gen_step",
    "gen_damped_sine",
    "gen_exp_sum",
    "gen_diffusion",
    "add_noise",
    "estimate_noise",
]
CLASSES = ["TransformConfig", "DecomposeConfig", "ExponentialComponent"]

TC = "<TransformConfig tol=0.000000 rel_tol=0.000000 max_levels=20>"
DC = "<DecomposeConfig wavelet=mexh n_scales=64 n_log_points=512>"

# name -> (docstring, [(parameter, default repr or None)])
FUNCTIONS = {
    "forward": (
        "Compute F(s) = ∫₀^∞ f(t) exp(-st) dt via adaptive Gauss-Kronrod quadrature.",
        [("f", None), ("s", None), ("cfg", TC)],
    ),
    "forward_batch": (
        "Compute F(s) for an array of complex frequencies (sequential evaluation, GIL-safe).",
        [("f", None), ("s_vals", None), ("cfg", TC)],
    ),
    "forward_discrete": (
        "Forward Laplace transform from discrete samples (cubic-spline interpolated).",
        [("t", None), ("f", None), ("s_vals", None), ("cfg", TC)],
    ),
    "inverse_weeks": (
        "Approximate inverse Laplace transform via Weeks\u2013Laguerre method.",
        [("F", None), ("t_eval", None), ("sigma", "0.0"), ("b", "0.0"), ("N", "64"), ("cfg", TC)],
    ),
    "decompose": (
        "Decompose a time-series into exponential components using wavelet ridges in log-plane.",
        [("t", None), ("f", None), ("cfg", DC)],
    ),
    "decompose_deflate": (
        "Decompose using iterative deflation: extracts dominant mode from residual repeatedly, "
        "then joint ALS refinement.",
        [("t", None), ("f", None), ("cfg", DC), ("max_components", "5"), ("energy_tol", "1e-06")],
    ),
    "reconstruct": (
        "Reconstruct f(t) = Σ A_k exp(-λ_k t) from ExponentialComponent list.",
        [("components", None), ("t_eval", None)],
    ),
    "reconstruct_laplace": (
        "Compute F(s) = Σ A_k / (s + λ_k) analytically from ExponentialComponent list.",
        [("components", None), ("s_eval", None)],
    ),
    "to_log_plane": (
        "Resample (t, f) onto a uniform log-space grid; returns (x_grid, f_tilde).",
        [("t", None), ("f", None), ("n", "512")],
    ),
    "suggest_log_range": (
        "Suggest (t_min, t_max) for logarithmic analysis based on signal dynamic range.",
        [("t", None), ("f", None)],
    ),
    "aic": (
        "Akaike Information Criterion: n*log(rss/n) + 2k.",
        [("rss", None), ("n", None), ("k", None)],
    ),
    "bic": (
        "Bayesian Information Criterion: n*log(rss/n) + k*log(n).",
        [("rss", None), ("n", None), ("k", None)],
    ),
    "gen_step": (
        "Generate Heaviside step function (returns numpy array).",
        [("t", None), ("t0", "1.0"), ("amplitude", "1.0")],
    ),
    "gen_damped_sine": (
        "Generate damped sinusoid (returns numpy array).",
        [("t", None), ("amplitude", "1.0"), ("rate", "0.5"), ("omega", "2.0"), ("phi", "0.0")],
    ),
    "gen_exp_sum": (
        "Generate sum of real exponentials (returns numpy array).",
        [("t", None), ("amplitudes", None), ("rates", None)],
    ),
    "gen_diffusion": (
        "Generate diffusion-like tail (returns numpy array).",
        [("t", None), ("amplitude", "1.0")],
    ),
    "add_noise": (
        "Add Gaussian white noise (returns numpy array).",
        [("f", None), ("sigma", None), ("seed", "-1")],
    ),
    "estimate_noise": (
        "Estimate noise standard deviation from first differences (MAD estimator).",
        [("f", None)],
    ),
}

CLASS_DOCS = {
    "TransformConfig": "Configuration for adaptive Gauss-Kronrod quadrature.",
    "DecomposeConfig": "Configuration for the exponential-component decomposition.",
    "ExponentialComponent": "A single exponential (or oscillatory-exponential) mode detected in a signal.",
}


def owner(name):
    return _quorvane if name in TOP_LEVEL else u


def functions_of(module):
    return [k for k, v in vars(module).items() if isinstance(v, types.BuiltinFunctionType)]


def split_top_level(text, sep=", "):
    """Split at sep outside of (), [] and {}."""
    parts, depth, start, i = [], 0, 0, 0
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0 and text.startswith(sep, i):
            parts.append(text[start:i])
            i += len(sep)
            start = i
            continue
        i += 1
    parts.append(text[start:])
    return parts


def parse_signature(name, line):
    """[(parameter, default repr or None)] from a generated signature line."""
    assert line.startswith(name + "(")
    depth = 0
    for end, c in enumerate(line):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                break
    inner = line[len(name) + 1 : end]
    params = []
    for part in split_top_level(inner) if inner else []:
        pname = part.split(":", 1)[0]
        default = part.split(" = ", 1)[1] if " = " in part else None
        params.append((pname, default))
    return params


# ---------------------------------------------------------------- namespace


def test_module_attributes_in_registration_order():
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    own = [k for k in vars(_quorvane) if k not in standard]
    assert own == CLASSES + TOP_LEVEL + ["utils", "__version__"]
    assert functions_of(_quorvane) == TOP_LEVEL


def test_utils_functions_in_registration_order():
    assert functions_of(u) == UTILS
    assert isinstance(u, types.ModuleType)


def test_eighteen_functions_each_in_one_place():
    assert len(FUNCTIONS) == 18
    assert set(TOP_LEVEL) | set(UTILS) == set(FUNCTIONS)
    assert not set(functions_of(_quorvane)) & set(functions_of(u))
    assert not hasattr(_quorvane, "aic")
    assert hasattr(_quorvane, "forward") and hasattr(u, "to_log_plane")


def test_module_docstrings_and_version():
    assert _quorvane.__doc__ == "Quorvane C++ core \u2014 stable Laplace transforms via logarithmic-plane analysis"
    assert u.__doc__ == "Signal-processing utilities."
    assert _quorvane.__version__ == "0.1.0"


@pytest.mark.parametrize("name", CLASSES)
def test_class_docstrings(name):
    assert getattr(_quorvane, name).__doc__ == CLASS_DOCS[name]


# ---------------------------------------------------------------- functions


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_docstring_after_signature_line(name):
    doc = getattr(owner(name), name).__doc__
    first, rest = doc.split("\n", 1)
    assert first.startswith(name + "(")
    assert rest.strip("\n") == FUNCTIONS[name][0]


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_parameter_names_and_defaults(name):
    doc = getattr(owner(name), name).__doc__
    assert parse_signature(name, doc.split("\n", 1)[0]) == FUNCTIONS[name][1]


def test_signature_parser_reads_nested_hints():
    line = "g(a: typing.Annotated[x.Y, x.z], b: int = <R p=1 q=2>, c: float = 1e-06) -> list[float]"
    assert parse_signature("g", line) == [("a", None), ("b", "<R p=1 q=2>"), ("c", "1e-06")]


# ---------------------------------------------------------------- calls by keyword


def normalise(value):
    """A comparable form of any result: repr of floats (NaN-safe), fields of records."""
    if isinstance(value, np.ndarray):
        return ("ndarray", value.dtype.str, value.shape, normalise(value.tolist()))
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [normalise(v) for v in value])
    if isinstance(value, _quorvane.ExponentialComponent):
        fields = ("amplitude", "rate", "decay_time", "frequency", "phase", "significance", "log_time")
        return ("component", [repr(getattr(value, f)) for f in fields])
    return (type(value).__name__, repr(value))


def outcome(fn, *args, **kwargs):
    try:
        return ("ok", normalise(fn(*args, **kwargs)))
    except Exception as exc:  # the comparison is of whatever happens
        return ("raised", type(exc).__name__, str(exc))


def decay(t):
    return math.exp(-2.0 * t)


def pole(s):
    return 1.0 / (s + 1.0)


T = np.linspace(0.05, 10.0, 60)
Y = np.exp(-T) + 0.5 * np.exp(-0.2 * T)


def component():
    c = _quorvane.ExponentialComponent()
    c.amplitude = 1.0
    c.rate = 0.5
    c.decay_time = 2.0
    return c


# name -> (required arguments as keywords, defaulted arguments written out)
CALLS = {
    "forward": ({"f": decay, "s": 1.0 + 0.5j}, {"cfg": _quorvane.TransformConfig()}),
    "forward_batch": ({"f": decay, "s_vals": [1.0, 2.0 + 1.0j]}, {"cfg": _quorvane.TransformConfig()}),
    "forward_discrete": (
        {"t": T, "f": Y, "s_vals": [1.0, 2.0 + 1.0j]},
        {"cfg": _quorvane.TransformConfig()},
    ),
    "inverse_weeks": (
        {"F": pole, "t_eval": [0.5, 1.0]},
        {"sigma": 0.0, "b": 0.0, "N": 64, "cfg": _quorvane.TransformConfig()},
    ),
    "decompose": ({"t": T, "f": Y}, {"cfg": _quorvane.DecomposeConfig()}),
    "decompose_deflate": (
        {"t": T, "f": Y},
        {"cfg": _quorvane.DecomposeConfig(), "max_components": 5, "energy_tol": 1e-6},
    ),
    "reconstruct": ({"components": [component()], "t_eval": [0.0, 1.0, 2.0]}, {}),
    "reconstruct_laplace": ({"components": [component()], "s_eval": [1.0, 2.0j]}, {}),
    "to_log_plane": ({"t": T, "f": Y}, {"n": 512}),
    "suggest_log_range": ({"t": T, "f": Y}, {}),
    "aic": ({"rss": 2.0, "n": 10, "k": 2}, {}),
    "bic": ({"rss": 2.0, "n": 10, "k": 2}, {}),
    "gen_step": ({"t": T}, {"t0": 1.0, "amplitude": 1.0}),
    "gen_damped_sine": ({"t": T}, {"amplitude": 1.0, "rate": 0.5, "omega": 2.0, "phi": 0.0}),
    "gen_exp_sum": ({"t": T, "amplitudes": [1.0, 0.5], "rates": [1.0, 0.2]}, {}),
    "gen_diffusion": ({"t": T}, {"amplitude": 1.0}),
    "add_noise": ({"f": Y, "sigma": 0.1}, {"seed": 7}),
    "estimate_noise": ({"f": Y}, {}),
}


def test_call_table_covers_every_parameter():
    for name, (required, defaulted) in CALLS.items():
        assert list(required) + list(defaulted) == [p for p, _ in FUNCTIONS[name][1]], name
        assert [p for p, d in FUNCTIONS[name][1] if d is not None] == list(defaulted), name


@pytest.mark.parametrize("name", list(CALLS))
def test_every_parameter_by_keyword_equals_positional(name):
    fn = getattr(owner(name), name)
    required, defaulted = CALLS[name]
    everything = {**required, **defaulted}
    assert outcome(fn, **everything) == outcome(fn, *everything.values())


@pytest.mark.parametrize("name", [n for n, (_, d) in CALLS.items() if d and n != "add_noise"])
def test_omitted_defaults_equal_written_defaults(name):
    fn = getattr(owner(name), name)
    required, defaulted = CALLS[name]
    assert outcome(fn, **required) == outcome(fn, **required, **defaulted)


@pytest.mark.parametrize("name", list(CALLS))
def test_unknown_keyword_is_refused(name):
    fn = getattr(owner(name), name)
    required, defaulted = CALLS[name]
    with pytest.raises(TypeError):
        fn(**required, **defaulted, not_a_parameter=1)


def test_add_noise_requires_sigma():
    with pytest.raises(TypeError):
        u.add_noise(Y)
    with pytest.raises(TypeError):
        u.add_noise(f=Y, seed=3)
