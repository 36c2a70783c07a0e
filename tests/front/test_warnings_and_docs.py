"""Warnings on valid but unreliable input, and the documentation users read:
numpydoc sections on every public function, examples that run."""

import ast
import doctest
import inspect
import re
import warnings

import numpy as np
import pytest

import quorvane as qv
from quorvane import decomposition, transforms
from quorvane import utils as qutils

T = np.geomspace(0.01, 100.0, 200)
F = np.exp(-0.5 * T)


@pytest.mark.parametrize(
    "call",
    [lambda t, f: qv.decompose(t, f), lambda t, f: qv.decompose_deflate(t, f)],
    ids=["decompose", "decompose_deflate"],
)
def test_a_late_window_warns_about_the_time_origin(call):
    # The same decay seen from t = 50 to 100: both methods measure time from t = 0.
    t = np.linspace(50.0, 100.0, 200)
    with pytest.warns(qv.QuorvaneWarning, match=r"samples cover t in \[50, 100\], less than a decade") as record:
        call(t, np.exp(-0.05 * t))
    assert len(record) == 1
    assert record[0].filename == __file__


@pytest.mark.parametrize(
    "call",
    [lambda: qv.decompose(T, F), lambda: qv.decompose_deflate(T, F), lambda: qv.decompose(T[5:120], F[5:120])],
    ids=["decompose", "decompose_deflate", "two-decades"],
)
def test_data_spanning_a_decade_or_more_do_not_warn(call):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        call()


def _tuned():
    cfg = qv.DecomposeConfig()
    cfg.scale_min, cfg.scale_max, cfg.use_aic = 0.1, 0.3, False
    return cfg


RNG = np.random.default_rng(11)
DECADE = 2.0 * np.exp(-0.5 * T) + np.exp(-5.0 * T)
# (call, whether its components leave more than noise): the verdict must match what they leave.
DESCRIBED = {
    "two decays a decade apart, default scales (merged)": (lambda: qv.decompose(T, DECADE), True),
    "the same, scales 0.1-0.3": (lambda: qv.decompose(T, DECADE, _tuned()), False),
    "the same by deflation": (lambda: qv.decompose_deflate(T, DECADE), False),
    "a stretched decay": (lambda: qv.decompose(T, np.exp(-np.sqrt(T))), True),
    "a stretched decay by deflation": (lambda: qv.decompose_deflate(T, np.exp(-np.sqrt(T))), True),
    "one decay with 1 % noise": (lambda: qv.decompose(T, 3.0 * np.exp(-T) + RNG.normal(0.0, 0.03, T.size)), False),
    "pure noise": (lambda: qv.decompose_deflate(T, RNG.normal(0.0, 1.0, T.size)), False),
}


@pytest.mark.parametrize(("call", "leaves_more"), DESCRIBED.values(), ids=DESCRIBED.keys())
def test_components_that_do_not_describe_the_samples_say_so(call, leaves_more):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        comps = call()
    said = [str(w.message) for w in caught if issubclass(w.category, qv.QuorvaneWarning)]
    assert len(said) == leaves_more, said
    if leaves_more:
        assert re.search(r"component\(s\) do not describe the samples: they leave an rms residual .* times the "
                         r"noise the samples show", said[0])
        assert caught[0].filename == __file__
        assert f"the {len(comps)} component(s)" in said[0]


def test_a_late_window_and_a_poor_model_are_one_warning():
    t = np.linspace(50.0, 100.0, 200)
    late = r"less than a decade.*subtract that time first; also (the \d+ component\(s\) do|no component was found)"
    with pytest.warns(qv.QuorvaneWarning, match=late) as rec:
        qv.decompose(t, np.exp(-np.sqrt(t)) + np.exp(-0.05 * t))
    assert len(rec) == 1


PUBLIC_FUNCTIONS = [
    *(getattr(transforms, n) for n in transforms.__all__),
    *(getattr(decomposition, n) for n in decomposition.__all__),
    *(getattr(qutils, n) for n in qutils.__all__),
]


@pytest.mark.parametrize("func", PUBLIC_FUNCTIONS, ids=lambda f: f.__name__)
def test_docstrings_have_the_sections_users_need(func):
    doc = inspect.getdoc(func)
    for section in ("Parameters", "Returns", "Raises", "Examples"):
        assert re.search(rf"^{section}\n-+$", doc, re.M), f"{func.__name__}: no {section} section"
    # Every parameter of the signature is described.
    params = re.search(r"^Parameters\n-+\n(.*?)\n\n?^\w+\n-+$", doc, re.M | re.S).group(1)
    described = set()
    for line in params.splitlines():
        m = re.match(r"^(\w+(?:, \w+)*)\s*:", line)
        if m:
            described |= {p.strip() for p in m.group(1).split(",")}
    assert set(inspect.signature(func).parameters) <= described, func.__name__
    assert func.__module__.startswith("quorvane")  # our wrapper, not the contract's builtin


@pytest.mark.parametrize("module", [transforms, decomposition, qutils], ids=lambda m: m.__name__)
def test_docstring_examples_run(module):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = doctest.testmod(module, optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0
    assert result.failed == 0


def test_help_shows_the_parameters():
    text = qv.decompose_deflate.__doc__
    assert "energy_tol" in text and "max_components" in text
    assert "ridge_threshold" in qv.decompose.__doc__


def test_record_documentation_covers_every_field_with_its_real_default():
    from quorvane.records import RECORDS

    assert {r.cls for r in RECORDS} == {qv.TransformConfig, qv.DecomposeConfig, qv.ExponentialComponent}
    for rec in RECORDS:
        fields = {n for n, v in vars(rec.cls).items() if isinstance(v, property)}
        assert [f.name for f in rec.fields] and {f.name for f in rec.fields} == fields, rec.cls.__name__
        fresh = rec.cls()
        for f in rec.fields:
            value = getattr(fresh, f.name)
            assert type(value).__name__ == f.type, f.name
            assert ast.literal_eval(f.default) == value, f.name


@pytest.mark.parametrize("func, record", [
    (qv.forward, qv.TransformConfig), (qv.forward_batch, qv.TransformConfig),
    (qv.forward_discrete, qv.TransformConfig), (qv.decompose, qv.DecomposeConfig),
    (qv.decompose_deflate, qv.DecomposeConfig),
])
def test_the_defaults_stated_for_cfg_are_the_records_real_ones(func, record):
    # The record's repr shows tol=0.000000; the documentation must give the values themselves.
    section = func.__doc__.split("cfg :", 1)[1].split("\n\n", 1)[0]
    stated = dict(re.findall(r"(\w+)=([^,`\s]+)", section))
    fresh = record()
    fields = {n for n, v in vars(record).items() if isinstance(v, property)}
    assert stated and set(stated) <= fields
    if func is not qv.decompose_deflate:  # which reads use_aic only
        assert set(stated) == fields
    for name, text in stated.items():
        assert ast.literal_eval(text) == getattr(fresh, name), (func.__name__, name)
