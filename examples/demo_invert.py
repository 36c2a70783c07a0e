"""The demo's part for quorvane.invert: sin t from 1/(s^2 + 1) by the
complex-plane inverse and by the contract's real-axis inverse_weeks, side by
side, with the error table of a few standard pairs."""

from __future__ import annotations

import cmath
import math
import time
import warnings
from collections.abc import Callable
from pathlib import Path

import numpy as np

import quorvane


def _sin_transform(s: complex) -> complex:
    return 1.0 / (s * s + 1.0)


PAIRS: list[tuple[str, Callable[[complex], complex], Callable[[float], float]]] = [
    ("1/(s+1)", lambda s: 1 / (s + 1), lambda t: math.exp(-t)),
    ("1/sqrt(s)", lambda s: 1 / cmath.sqrt(s), lambda t: 1 / math.sqrt(math.pi * t)),
    ("1/(s^2+1)", _sin_transform, math.sin),
    ("s/(s^2+1)", lambda s: s / (s * s + 1), math.cos),
    ("e^(-s)/s", lambda s: cmath.exp(-s) / s, lambda t: 1.0 if t > 1 else 0.0),
]


def show(out: Path) -> list[Path]:
    print("Inverse Laplace transform in the complex plane: quorvane.invert")
    print("-" * 60)
    t = np.linspace(0.05, 20.0, 400)
    start = time.perf_counter()
    ours = quorvane.invert(_sin_transform, t)
    ours_s = time.perf_counter() - start
    start = time.perf_counter()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", quorvane.QuorvaneWarning)
        weeks = np.array(quorvane.inverse_weeks(_sin_transform, t))
    weeks_s = time.perf_counter() - start
    exact = np.sin(t)
    print("f(t) = sin t from F(s) = 1/(s^2 + 1), 400 times in (0, 20]:")
    print(f"  invert (auto)  max |error| {np.max(np.abs(ours - exact)):.1e}  ({ours_s * 1e3:.1f} ms)")
    print(f"  inverse_weeks  max |error| {np.max(np.abs(weeks - exact)):.1e}  ({weeks_s * 1e3:.1f} ms)")
    for w in caught:  # what the real-axis method said of its own values
        print(f"    QuorvaneWarning: {str(w.message)[:110]}...")
    print()
    probe = [0.5, 2.0, 7.0, 15.0]
    print(f"  {'pair':<11}" + "".join(f"{'t=' + format(x, 'g'):>12}" for x in probe) + "   (|error| of invert)")
    for name, F, f in PAIRS:
        got = quorvane.invert(F, probe)
        print(f"  {name:<11}" + "".join(f"{abs(g - f(x)):>12.1e}" for g, x in zip(got, probe)))
    print()

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    out.mkdir(parents=True, exist_ok=True)
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(7, 5.5), sharex=True)
    top.plot(t, exact, color="0.6", lw=4, label="sin t (exact)")
    top.plot(t, ours, color="C0", lw=1.2, label="invert")
    top.plot(t, weeks, color="C3", lw=1.2, ls="--", label="inverse_weeks")
    top.set_ylim(-1.5, 1.5)
    top.set_ylabel("f(t)")
    top.set_title("Inverting F(s) = 1/(s² + 1)")
    top.legend(loc="lower left", fontsize=8)
    bottom.semilogy(t, np.abs(ours - exact) + 1e-18, color="C0", label="invert")
    bottom.semilogy(t, np.abs(weeks - exact) + 1e-18, color="C3", ls="--", label="inverse_weeks")
    bottom.set_xlabel("t")
    bottom.set_ylabel("|error|")
    bottom.legend(fontsize=8)
    fig.tight_layout()
    path = out / "invert_sin.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return [path]


if __name__ == "__main__":
    for p in show(Path(__file__).resolve().parent / "output"):
        print(f"wrote {p}")
