"""
Signal-processing utilities.
"""
from __future__ import annotations
import numpy
import numpy.typing
import typing
__all__: list[str] = ['add_noise', 'aic', 'bic', 'estimate_noise', 'gen_damped_sine', 'gen_diffusion', 'gen_exp_sum', 'gen_step', 'suggest_log_range', 'to_log_plane']
def add_noise(f: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], sigma: typing.SupportsFloat | typing.SupportsIndex, seed: typing.SupportsInt | typing.SupportsIndex = -1) -> numpy.typing.NDArray[numpy.float64]:
    """
    Add Gaussian white noise (returns numpy array).
    """
def aic(rss: typing.SupportsFloat | typing.SupportsIndex, n: typing.SupportsInt | typing.SupportsIndex, k: typing.SupportsInt | typing.SupportsIndex) -> float:
    """
    Akaike Information Criterion: n*log(rss/n) + 2k.
    """
def bic(rss: typing.SupportsFloat | typing.SupportsIndex, n: typing.SupportsInt | typing.SupportsIndex, k: typing.SupportsInt | typing.SupportsIndex) -> float:
    """
    Bayesian Information Criterion: n*log(rss/n) + k*log(n).
    """
def estimate_noise(f: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> float:
    """
    Estimate noise standard deviation from first differences (MAD estimator).
    """
def gen_damped_sine(t: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], amplitude: typing.SupportsFloat | typing.SupportsIndex = 1.0, rate: typing.SupportsFloat | typing.SupportsIndex = 0.5, omega: typing.SupportsFloat | typing.SupportsIndex = 2.0, phi: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> numpy.typing.NDArray[numpy.float64]:
    """
    Generate damped sinusoid (returns numpy array).
    """
def gen_diffusion(t: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], amplitude: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> numpy.typing.NDArray[numpy.float64]:
    """
    Generate diffusion-like tail (returns numpy array).
    """
def gen_exp_sum(t: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], amplitudes: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], rates: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> numpy.typing.NDArray[numpy.float64]:
    """
    Generate sum of real exponentials (returns numpy array).
    """
def gen_step(t: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], t0: typing.SupportsFloat | typing.SupportsIndex = 1.0, amplitude: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> numpy.typing.NDArray[numpy.float64]:
    """
    Generate Heaviside step function (returns numpy array).
    """
def suggest_log_range(t: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], f: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> tuple[float, float]:
    """
    Suggest (t_min, t_max) for logarithmic analysis based on signal dynamic range.
    """
def to_log_plane(t: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], f: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], n: typing.SupportsInt | typing.SupportsIndex = 512) -> tuple[list[float], list[float]]:
    """
    Resample (t, f) onto a uniform log-space grid; returns (x_grid, f_tilde).
    """
