"""Module spine: initialisation, layout, records and argument conversion."""

import math
import os
import shutil
import subprocess
import sys
import textwrap

import _quorvane as q
import numpy as np
import pytest


def test_module_attributes():
    assert q.__doc__ == "Quorvane C++ core — stable Laplace transforms via logarithmic-plane analysis"
    assert q.__version__ == "0.1.0"
    assert q.utils.__name__ == "_quorvane.utils"
    assert q.utils.__doc__ == "Signal-processing utilities."
    assert q.utils.__file__ == q.__file__
    assert sys.modules["_quorvane.utils"] is q.utils
    assert not hasattr(q, "aic") and hasattr(q.utils, "aic") and hasattr(q, "forward")


def test_submodule_imports_by_full_name():
    import _quorvane.utils as u
    from _quorvane.utils import to_log_plane  # noqa: F401

    assert u is q.utils


def test_reimport_returns_cached_module_without_rerunning_body():
    first = sys.modules.pop("_quorvane")
    first.marker = "kept"
    try:
        import _quorvane as again

        assert again is first
        assert again.marker == "kept"  # the body did not run again and reset anything
    finally:
        sys.modules["_quorvane"] = first
        del first.marker


def test_refused_in_subinterpreter():
    _interpreters = pytest.importorskip("_interpreters")
    interp = _interpreters.create()
    try:
        err = _interpreters.run_string(interp, "import _quorvane")
    finally:
        _interpreters.destroy(interp)
    assert err is not None and err.type.__name__ == "ImportError"
    assert "subinterpreters" in err.msg


def _python312():
    pyenv = shutil.which("pyenv")
    if pyenv:
        out = subprocess.run([pyenv, "prefix", "3.12"], capture_output=True, text=True)
        for prefix in out.stdout.split():
            exe = os.path.join(prefix, "bin", "python3.12")
            if os.path.exists(exe):
                return exe
    return shutil.which("python3.12")


def test_version_check_refuses_other_interpreter(tmp_path):
    exe = _python312()
    if exe is None:
        pytest.skip("no CPython 3.12 on this machine")
    shutil.copy(q.__file__, tmp_path / "_quorvane.so")
    code = textwrap.dedent("""
        import os, sys
        sys.setdlopenflags(os.RTLD_LAZY)  # reach the module's own check before any missing symbol
        try:
            import _quorvane
        except ImportError as e:
            print(e)
            print(sys.version)
    """)
    out = subprocess.run([exe, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    message, version = out.stdout.splitlines()[:2]
    assert message == (
        "Python version mismatch: module was compiled for Python 3.13, "
        f"but the interpreter version is incompatible: {version}."
    )


# --- records -----------------------------------------------------------------

RECORD_DEFAULTS = {
    q.TransformConfig: {"tol": 1e-10, "rel_tol": 1e-8, "max_levels": 20, "t_max": 1e6},
    q.DecomposeConfig: {
        "wavelet": "mexh", "n_scales": 64, "scale_min": 0.5, "scale_max": 4.0, "n_log_points": 512,
        "ridge_threshold": 0.05, "min_ridge_len": 4, "noise_sigma": -1.0, "snr_threshold": 3.0,
        "use_aic": True, "disable_als": False,
    },
    q.ExponentialComponent: dict.fromkeys(
        ["amplitude", "rate", "decay_time", "frequency", "phase", "significance", "log_time"], 0.0),
}


@pytest.mark.parametrize("cls", list(RECORD_DEFAULTS), ids=lambda c: c.__name__)
def test_record_defaults_types_and_property_order(cls):
    rec = cls()
    fields = RECORD_DEFAULTS[cls]
    for name, value in fields.items():
        got = getattr(rec, name)
        assert got == value and type(got) is type(value), name
    props = [k for k, v in vars(cls).items() if isinstance(v, property)]
    assert props == list(fields)


@pytest.mark.parametrize("cls, doc", [
    (q.TransformConfig, "Configuration for adaptive Gauss-Kronrod quadrature."),
    (q.DecomposeConfig, "Configuration for the exponential-component decomposition."),
    (q.ExponentialComponent, "A single exponential (or oscillatory-exponential) mode detected in a signal."),
])
def test_record_docstrings(cls, doc):
    assert cls.__doc__ == doc


def test_reprs():
    assert repr(q.TransformConfig()) == "<TransformConfig tol=0.000000 rel_tol=0.000000 max_levels=20>"
    assert repr(q.DecomposeConfig()) == "<DecomposeConfig wavelet=mexh n_scales=64 n_log_points=512>"
    assert repr(q.ExponentialComponent()) == (
        "<ExponentialComponent amplitude=0.000000 rate=0.000000 decay_time=0.000000 significance=0.000000>")
    cfg = q.TransformConfig()
    cfg.t_max = 5.0
    cfg.max_levels = -3
    assert repr(cfg) == "<TransformConfig tol=0.000000 rel_tol=0.000000 max_levels=-3>"
    c = q.ExponentialComponent()
    c.amplitude, c.rate, c.decay_time, c.significance = 1e6, -0.5, math.nan, math.inf
    c.frequency = 7.0  # not shown
    assert repr(c) == ("<ExponentialComponent amplitude=1000000.000000 rate=-0.500000 "
                       "decay_time=nan significance=inf>")
    d = q.DecomposeConfig()
    d.wavelet = "my hat"
    d.n_scales = 3
    assert repr(d) == "<DecomposeConfig wavelet=my hat n_scales=3 n_log_points=512>"
    assert repr(q.TransformConfig()) in q.forward.__doc__


def test_record_assignment_rules():
    cfg = q.TransformConfig()
    with pytest.raises(TypeError):
        cfg.max_levels = 2.5
    with pytest.raises(TypeError):
        cfg.max_levels = 2**31
    assert cfg.max_levels == 20
    cfg.tol = 3  # an int is fine for a double field
    assert cfg.tol == 3.0 and type(cfg.tol) is float
    cfg.tol = math.nan
    assert math.isnan(cfg.tol)
    d = q.DecomposeConfig()
    for value, stored in [(0, False), (None, False), (np.bool_(True), True), (2, True)]:
        d.use_aic = value
        assert d.use_aic is stored
    d.wavelet = b"morl"
    assert d.wavelet == "morl"
    d.wavelet = bytearray(b"x y")
    assert d.wavelet == "x y"
    with pytest.raises(AttributeError):
        d.not_a_field = 1
    with pytest.raises(TypeError):
        q.TransformConfig(tol=1e-6)
    with pytest.raises(TypeError):
        q.DecomposeConfig(1)


def test_records_are_independent_values():
    a = q.ExponentialComponent()
    b = q.ExponentialComponent()
    a.amplitude = 5.0
    assert b.amplitude == 0.0
    assert a != b and a == a  # identity comparison only


def test_record_subclass_accepted():
    class MyConfig(q.TransformConfig):
        pass

    cfg = MyConfig()
    cfg.max_levels = 2
    assert q.forward(lambda t: 1.0, 1.0, cfg) == q.forward(lambda t: 1.0, 1.0, _config(max_levels=2))


def _config(**fields):
    cfg = q.TransformConfig()
    for k, v in fields.items():
        setattr(cfg, k, v)
    return cfg


# --- argument conversion ---------------------------------------------------------

def test_keywords_and_defaults():
    f = lambda t: math.exp(-t)  # noqa: E731
    assert q.forward(f=f, s=1j) == q.forward(f, 1j, q.TransformConfig())
    assert q.forward_batch(f=f, s_vals=[1.0], cfg=q.TransformConfig()) == [q.forward(f, 1.0)]


def test_complex_argument_accepts_numbers():
    f = lambda t: math.exp(-t)  # noqa: E731
    assert q.forward(f, 2) == q.forward(f, 2.0) == q.forward(f, 2 + 0j) == q.forward(f, np.float32(2.0))
    with pytest.raises(TypeError):
        q.forward(f, "2")


def test_none_config_is_a_runtime_error():
    with pytest.raises(RuntimeError):
        q.forward(lambda t: 1.0, 1.0, None)


@pytest.mark.parametrize("s_vals", [
    [1.0, 2.0, 0.5],
    (1.0, 2.0, 0.5),
    np.array([1, 2], dtype=np.int64),
    np.array([1.0, 2.0, 0.5], dtype=np.float32),
    np.array([[1.0, 2.0], [0.5, 3.0]]),
    np.arange(8.0)[1::2],
    np.arange(1.0, 5.0)[::-1],
    np.array(2.0),
], ids=["list", "tuple", "int64", "float32", "2d", "strided", "reversed", "0d"])
def test_array_likes_read_as_flat_row_major_sequence(s_vals):
    f = lambda t: math.exp(-t)  # noqa: E731
    flat = np.asarray(s_vals).astype(np.complex128).ravel(order="C")
    assert q.forward_batch(f, s_vals) == [q.forward(f, complex(s)) for s in flat]


def test_unconvertible_array_is_a_type_error():
    with pytest.raises(TypeError):
        q.forward_batch(lambda t: 1.0, "not a number")


@pytest.mark.parametrize("t", [
    [0.5, 1.0, 2.0, 3.0],
    (0.5, 1.0, 2.0, 3.0),
    np.array([0, 1, 2, 3], dtype=np.int64),
    np.array([0.5, 1.0, 2.0, 3.0], dtype=np.float32),
    np.array([[0.5, 1.0], [2.0, 3.0]]),
    np.arange(8.0)[1::2],
    np.arange(4.0)[::-1],
    np.array(1.5),
], ids=["list", "tuple", "int64", "float32", "2d", "strided", "reversed", "0d"])
def test_real_array_likes_read_as_flat_row_major_sequence(t):
    flat = np.asarray(t).astype(np.float64).ravel(order="C")
    got = q.utils.gen_damped_sine(t)
    assert got.dtype == np.float64 and got.ndim == 1 and got.flags.c_contiguous
    assert np.array_equal(got, q.utils.gen_damped_sine(flat))


@pytest.mark.parametrize("call", [
    lambda: q.inverse_weeks(lambda s: 1 / s, [1.0], N=3.0),
    lambda: q.utils.add_noise([1.0], 0.1, seed=2**31),
    lambda: q.utils.aic(1.0, 10.0, 2),
    lambda: q.decompose_deflate([1.0, 2.0], [1.0, 2.0], max_components=1.5),
], ids=["N", "seed-out-of-range", "aic-n", "max_components"])
def test_int_parameter_refuses_float_and_out_of_range(call):
    with pytest.raises(TypeError):
        call()


def test_float_parameter_accepts_int():
    assert q.utils.aic(10, 10, 3) == q.utils.aic(10.0, 10, 3)


def test_string_that_is_not_a_number_is_refused():
    with pytest.raises(TypeError):
        q.utils.gen_step("abc")
