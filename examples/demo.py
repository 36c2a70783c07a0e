"""Quorvane demo: a noisy three-exponential decay decomposed two ways, and the
transforms checked against exact values. Prints tables and writes PNG figures
to examples/output/."""

from __future__ import annotations

import math
import os
import time
import warnings
from pathlib import Path

import numpy as np

import quorvane

OUT = Path(os.environ.get("QUORVANE_DEMO_OUTPUT", Path(__file__).resolve().parent / "output"))

# The "truth": three well-separated decay rates, as in a relaxation experiment.
TRUE_AMPLITUDES = [1.0, 0.6, 0.3]
TRUE_RATES = [5.0, 0.5, 0.05]
SIGMA = 0.002
SEED = 7


def make_signal() -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    t = np.geomspace(0.01, 100.0, 1000)
    clean = quorvane.utils.gen_exp_sum(t, TRUE_AMPLITUDES, TRUE_RATES)
    noisy = quorvane.utils.add_noise(clean, sigma=SIGMA, seed=SEED)
    return t, clean, noisy


def component_table(title: str, comps: list[quorvane.ExponentialComponent], t: np.ndarray, f: np.ndarray,
                    seconds: float) -> None:
    print(f"{title}  ({seconds * 1e3:.0f} ms, {len(comps)} components)")
    print(f"  {'':<8}{'amplitude':>11}{'rate':>11}{'decay time':>12}{'significance':>14}")
    for a, r in zip(TRUE_AMPLITUDES, TRUE_RATES):
        print(f"  {'truth':<8}{a:>11.4f}{r:>11.4f}{1 / r:>12.4f}")
    for c in comps:
        print(f"  {'found':<8}{c.amplitude:>11.4f}{c.rate:>11.4f}{c.decay_time:>12.4f}{c.significance:>14.4f}")
    model = np.array(quorvane.reconstruct(comps, t))
    rms = float(np.sqrt(np.mean((model - f) ** 2)))
    print(f"  residual rms {rms:.2e}  (noise sigma {SIGMA:.1e}, estimated {quorvane.utils.estimate_noise(f):.1e})")
    print()


def show_decompositions(t: np.ndarray, f: np.ndarray) -> dict[str, list[quorvane.ExponentialComponent]]:
    print("Decomposition of a noisy sum of three exponentials")
    print("-" * 60)
    # With the defaults, order selection (a penalty of 6 per component on the log
    # residual) and the coarse wavelet scales merge the three decays into one.
    with warnings.catch_warnings(record=True) as caught:  # the defaults' model leaves more than noise, and says so
        warnings.simplefilter("always", quorvane.QuorvaneWarning)
        merged = quorvane.decompose(t, f)
        deflated = quorvane.decompose_deflate(t, f)
    print(f"defaults: decompose keeps {len(merged)} component(s), decompose_deflate keeps "
          f"{len(deflated)}; the settings below keep them apart.")
    for w in caught:
        print(f"  QuorvaneWarning: {str(w.message)[:140]}...")
    print()

    results = {}
    # Finer wavelet scales (in units of ln t) separate decays a decade apart;
    # use_aic=False keeps every component that clears the noise.
    cfg = quorvane.DecomposeConfig()
    cfg.scale_min, cfg.scale_max, cfg.use_aic = 0.1, 0.3, False
    start = time.perf_counter()
    results["decompose"] = quorvane.decompose(t, f, cfg)
    component_table("decompose, scale_min=0.1, scale_max=0.3, use_aic=False", results["decompose"], t, f,
                    time.perf_counter() - start)

    cfg = quorvane.DecomposeConfig()
    cfg.use_aic = False
    start = time.perf_counter()
    results["decompose_deflate"] = quorvane.decompose_deflate(t, f, cfg, max_components=4)
    component_table("decompose_deflate, use_aic=False, max_components=4", results["decompose_deflate"], t, f,
                    time.perf_counter() - start)
    return results


def show_forward() -> None:
    print("Forward transform of a Python callable, F(s) = ∫ f(t) e^(-st) dt")
    print("-" * 60)
    print(f"  {'f(t)':<11}{'s':>8}  {'computed F(s)':>30}  {'exact':>26}  {'|error|':>8}")
    pairs = [
        ("exp(-2t)", lambda t: math.exp(-2.0 * t), lambda s: 1.0 / (s + 2.0)),
        ("t", lambda t: t, lambda s: 1.0 / (s * s)),
        ("sin(3t)", lambda t: math.sin(3.0 * t), lambda s: 3.0 / (s * s + 9.0)),
        ("1/sqrt(t)", lambda t: 1.0 / math.sqrt(t), lambda s: (math.pi / s) ** 0.5),
    ]
    flagged = []
    for name, f, exact in pairs:
        for s in (0.5, 2.0, 1.0 + 1.0j):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always", quorvane.QuorvaneWarning)
                got = quorvane.forward(f, s)
            flagged += [f"{name} at s = {s}" for w in caught if issubclass(w.category, quorvane.QuorvaneWarning)]
            want = complex(exact(s))
            print(f"  {name:<11}{str(s):>8}  {got.real:>14.10f}{got.imag:+15.10f}j  "
                  f"{want.real:>12.8f}{want.imag:+13.8f}j  {abs(got - want):8.1e}")
    print("  (1/sqrt(t) misses ∫ t^(-1/2) dt below the lower limit 1e-15, about 6e-8)")
    if flagged:
        print(f"  QuorvaneWarning (tolerance not met, the value may be wrong) for: {', '.join(flagged)}")
    print()


def show_discrete_and_inverse() -> tuple[np.ndarray, list[complex], np.ndarray, list[float]]:
    print("Sampled data and the numerical inverse")
    print("-" * 60)
    t = np.linspace(0.0, 40.0, 4001)
    s_vals = np.array([0.25, 0.5, 1.0, 2.0, 4.0, 1.0 + 2.0j])
    start = time.perf_counter()
    F = quorvane.forward_discrete(t, np.exp(-t), s_vals)
    ms = (time.perf_counter() - start) * 1e3
    print(f"  forward_discrete of 4001 samples of e^(-t), {len(s_vals)} frequencies in parallel ({ms:.0f} ms)")
    for s, got in zip(s_vals, F):
        want = 1.0 / (s + 1.0)
        print(f"    s = {complex(s)!s:<10} F = {got.real:.10f}{got.imag:+.10f}j   exact {want:.10f}   "
              f"|error| {abs(got - want):.1e}")
    times = np.array([0.1, 0.5, 1.0, 2.0, 5.0])
    f_inv = quorvane.inverse_weeks(lambda s: 1.0 / (s + 1.0), times)
    print("  inverse_weeks of F(s) = 1/(s+1) (18 Stehfest terms)")
    for ti, got in zip(times, f_inv):
        want = math.exp(-ti)
        print(f"    t = {ti:<5} f = {got:.8f}   exact {want:.8f}   rel. error {abs(got - want) / want:.1e}")
    print()
    return s_vals, F, times, f_inv


def write_figures(t: np.ndarray, clean: np.ndarray, f: np.ndarray,
                  results: dict[str, list[quorvane.ExponentialComponent]]) -> list[Path]:
    os.environ.setdefault("MPLBACKEND", "Agg")
    import matplotlib.pyplot as plt

    OUT.mkdir(parents=True, exist_ok=True)
    paths = []

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(8, 7), sharex=True, height_ratios=[3, 1])
    top.plot(t, f, ".", ms=2, color="0.6", label="noisy samples")
    top.plot(t, clean, "k-", lw=1, label="truth")
    styles = ["C0--", "C3:"]
    for (name, comps), style in zip(results.items(), styles):
        model = np.array(quorvane.reconstruct(comps, t))
        top.plot(t, model, style, lw=2, label=f"{name}: {len(comps)} components")
        bottom.plot(t, f - model, style[:2], lw=1, label=name)
    top.set_xscale("log")
    top.set_ylabel("signal f(t)")
    top.set_title("Three-exponential decay and the fitted models")
    top.legend()
    bottom.axhline(0.0, color="k", lw=0.5)
    bottom.legend(fontsize="small", loc="lower left")
    bottom.set_xlabel("time t (log scale)")
    bottom.set_ylabel("residual")
    fig.tight_layout()
    paths.append(OUT / "decomposition.png")
    fig.savefig(paths[-1], dpi=110)
    plt.close(fig)

    s = np.geomspace(0.05, 10.0, 40)
    comps = results["decompose_deflate"]
    F_model = np.array(quorvane.reconstruct_laplace(comps, s))
    F_data = np.array(quorvane.forward_discrete(t, f, s))
    F_exact = sum(a / (s + r) for a, r in zip(TRUE_AMPLITUDES, TRUE_RATES))
    fig, ax = plt.subplots(figsize=(8, 5))
    ax.plot(s, F_exact, "k-", lw=1, label="exact Σ A/(s+λ) of the truth")
    ax.plot(s, F_data.real, "C0o", ms=3, label="forward_discrete of the noisy samples")
    ax.plot(s, F_model.real, "C3--", label="reconstruct_laplace of the deflation result")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("Laplace variable s (real)")
    ax.set_ylabel("F(s)")
    ax.set_title("Laplace transform: sampled data and fitted model against exact")
    ax.legend()
    fig.tight_layout()
    paths.append(OUT / "laplace.png")
    fig.savefig(paths[-1], dpi=110)
    plt.close(fig)
    return paths


# The walkthrough of each engine of the public package lives in a file of its
# own, examples/demo_<engine>.py, with a show(out) that prints its part and
# returns the figures it wrote.
ENGINE_PARTS = ["demo_fit", "demo_fit_many", "demo_invert", "demo_rate_distribution"]


def main() -> None:
    import importlib
    import sys

    t, clean, f = make_signal()
    results = show_decompositions(t, f)
    show_forward()
    show_discrete_and_inverse()
    paths = write_figures(t, clean, f, results)
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    for name in ENGINE_PARTS:
        if (Path(__file__).resolve().parent / f"{name}.py").exists():
            print()
            paths += importlib.import_module(name).show(OUT)
    for path in paths:
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
