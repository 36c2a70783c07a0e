"""Helpers shared by the test suites: record builders, exact bit comparison,
and a harness that runs code in a fresh interpreter so that a crash fails one
test rather than the whole run."""

from __future__ import annotations

import math
import runpy
import struct
import subprocess
import sys
import textwrap
import types
from pathlib import Path
from typing import Any

import _quorvane as q
import numpy as np

COMPONENT_FIELDS = ("amplitude", "rate", "decay_time", "frequency", "phase", "significance", "log_time")


def _record(cls: type, fields: dict[str, Any]) -> Any:
    rec = cls()
    for name, value in fields.items():
        setattr(rec, name, value)
    return rec


def transform_config(**fields: Any) -> q.TransformConfig:
    """A TransformConfig with the given fields set, the rest at their defaults."""
    return _record(q.TransformConfig, fields)


def decompose_config(**fields: Any) -> q.DecomposeConfig:
    """A DecomposeConfig with the given fields set, the rest at their defaults."""
    return _record(q.DecomposeConfig, fields)


def component(amplitude: float, rate: float, frequency: float = 0.0, phase: float = 0.0) -> q.ExponentialComponent:
    """An ExponentialComponent A e^(-rate t) cos(frequency t + phase)."""
    return _record(q.ExponentialComponent, {"amplitude": amplitude, "rate": rate, "frequency": frequency,
                                            "phase": phase})


def bits(value: Any) -> Any:
    """Exact bit pattern of a result, NaN payloads and signed zeros included."""
    if isinstance(value, np.ndarray):
        return value.dtype.str, value.shape, value.tobytes()
    if isinstance(value, complex):
        return struct.pack("<dd", value.real, value.imag)
    if isinstance(value, float):
        return struct.pack("<d", value)
    if isinstance(value, (list, tuple)):
        return tuple(bits(v) for v in value)
    if isinstance(value, q.ExponentialComponent):
        return tuple(struct.pack("<d", getattr(value, f)) for f in COMPONENT_FIELDS)
    raise AssertionError(f"unexpected result type {type(value)!r}")


def same_bits(got: Any, reference: Any) -> bool:
    """Bit-identical; NaNs of either sign agree (the sign of a NaN from log or fma is not specified)."""
    if isinstance(got, float) and math.isnan(got):
        return isinstance(reference, float) and math.isnan(reference)
    return bits(got) == bits(reference)


# A process started in the background inherits SIGINT ignored, and Python then
# keeps it ignored: the child's Ctrl-C handler is set explicitly, so that the
# signal tests test it wherever the suite runs.
_CTRL_C = "import signal as _signal; _signal.signal(_signal.SIGINT, _signal.default_int_handler)\n"


def run_isolated(code: str, timeout: float = 120.0) -> subprocess.CompletedProcess[str]:
    """Run Python source in a fresh interpreter (dedented first), with Ctrl-C's usual handler."""
    return subprocess.run([sys.executable, "-c", _CTRL_C + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


def run_isolated_ok(code: str, timeout: float = 120.0) -> str:
    """Run Python source in a fresh interpreter; its exit status must be 0. Returns its stdout."""
    proc = run_isolated(code, timeout)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def load_script(path: Path) -> types.SimpleNamespace:
    """The names a script file defines (its ``__main__`` block not run), for
    scripts that live outside any package: examples, documentation helpers."""
    return types.SimpleNamespace(**runpy.run_path(str(path), run_name=path.stem))
