"""Inverse Laplace transforms with quorvane.invert.

A transform you can write down but not invert by hand -- here the response of a
damped oscillator driven through a diffusive delay, F(s) = e^(-sqrt(s)) / ((s + 0.2)^2 + 4)
-- is turned back into f(t). The script prints f on a few times, the error estimate
and the work spent, and checks the method on a pair with a known answer.

Run:  python examples/invert_example.py
"""

from __future__ import annotations

import cmath
import warnings

import numpy as np

import quorvane


def F(s: complex) -> complex:
    """Damped oscillation (poles at -0.2 ± 2i) seen through a diffusive delay."""
    return cmath.exp(-cmath.sqrt(s)) / ((s + 0.2) ** 2 + 4.0)


def F_vectorized(s: np.ndarray) -> np.ndarray:
    """The same F for a whole array of s: one Python call per round."""
    return np.exp(-np.sqrt(s)) / ((s + 0.2) ** 2 + 4.0)


def main() -> None:
    t = np.array([0.5, 1.0, 2.0, 5.0, 10.0, 20.0])

    res = quorvane.invert(F, t, full_output=True)
    print(res)
    print(f"{'t':>6} {'f(t)':>22} {'error estimate':>15}  status")
    for ti, fi, ei, st in zip(res.t, res.f, res.error, res.status):
        print(f"{ti:6.2f} {fi:22.15e} {ei:15.1e}  {st}")

    # The vectorized route gives the same values within the accuracy, much
    # faster on many points (nearby t share tables of F values).
    many = np.geomspace(0.1, 20.0, 500)
    f_many = quorvane.invert(F_vectorized, many, vectorized=True)
    print(f"\n500 points, vectorized: f(20) = {f_many[-1]:.15e}")

    # A check with a known answer: 1/(s^2 + 1) is sin t. The real-axis route
    # (method="stehfest") cannot see the oscillation; the complex plane can.
    t_check = np.array([1.0, 5.0, 15.0])
    for method in ("auto", "stehfest"):
        with warnings.catch_warnings(record=True) as caught:  # Stehfest's own check warns: printed as a line
            warnings.simplefilter("always", quorvane.QuorvaneWarning)
            got = quorvane.invert(lambda s: 1 / (s * s + 1), t_check, method=method)
        err = np.max(np.abs(got - np.sin(t_check)))
        print(f"sin t by {method!r:>10}: max error {err:.1e}")
        for w in caught:
            print(f"  QuorvaneWarning: {str(w.message)[:100]}...")

    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6.4, 3.6))
    ax.plot(many, f_many, "C0")
    ax.plot(res.t, res.f, "o", color="C3", label="the table above")
    ax.set_xlabel("t")
    ax.set_ylabel("f(t)")
    ax.set_title("f from F(s) = e^(-√s) / ((s + 0.2)² + 4)")
    ax.legend()
    fig.tight_layout()


if __name__ == "__main__":
    main()
