"""Quorvane demo: transforms of analytic pairs and decompositions of a noisy decay."""

import math

import _quorvane as q


def show_forward() -> None:
    print("Forward Laplace transform of a Python callable, F(s) = ∫ f(t) e^(-st) dt")
    print(f"{'f(t)':<14}{'s':>10}  {'F(s) computed':>34}  {'exact':>24}  {'|error|':>9}")
    pairs = [
        ("exp(-2t)", lambda t: math.exp(-2.0 * t), lambda s: 1.0 / (s + 2.0)),
        ("t", lambda t: t, lambda s: 1.0 / (s * s)),
        ("sin(3t)", lambda t: math.sin(3.0 * t), lambda s: 3.0 / (s * s + 9.0)),
        ("1/sqrt(t)", lambda t: 1.0 / math.sqrt(t), lambda s: (math.pi / s) ** 0.5),
    ]
    for name, f, exact in pairs:
        for s in (0.5, 2.0, 1.0 + 1.0j):
            got = q.forward(f, s)
            want = complex(exact(s))
            print(f"{name:<14}{str(s):>10}  {got.real:>16.12f}{got.imag:+17.12f}j  "
                  f"{want.real:>11.8f}{want.imag:+12.8f}j  {abs(got - want):9.1e}")
    print()


if __name__ == "__main__":
    show_forward()
