"""
Quorvane C++ core — stable Laplace transforms via logarithmic-plane analysis
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
from . import utils
__all__: list[str] = ['DecomposeConfig', 'ExponentialComponent', 'TransformConfig', 'decompose', 'decompose_deflate', 'forward', 'forward_batch', 'forward_discrete', 'inverse_weeks', 'reconstruct', 'reconstruct_laplace', 'utils']
class TransformConfig:
    """
    Configuration for adaptive Gauss-Kronrod quadrature.
    """
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def max_levels(self) -> int:
        ...
    @max_levels.setter
    def max_levels(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def rel_tol(self) -> float:
        ...
    @rel_tol.setter
    def rel_tol(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def t_max(self) -> float:
        ...
    @t_max.setter
    def t_max(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def tol(self) -> float:
        ...
    @tol.setter
    def tol(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class DecomposeConfig:
    """
    Configuration for the exponential-component decomposition.
    """
    disable_als: bool
    use_aic: bool
    wavelet: str
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def min_ridge_len(self) -> int:
        ...
    @min_ridge_len.setter
    def min_ridge_len(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def n_log_points(self) -> int:
        ...
    @n_log_points.setter
    def n_log_points(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def n_scales(self) -> int:
        ...
    @n_scales.setter
    def n_scales(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def noise_sigma(self) -> float:
        ...
    @noise_sigma.setter
    def noise_sigma(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def ridge_threshold(self) -> float:
        ...
    @ridge_threshold.setter
    def ridge_threshold(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def scale_max(self) -> float:
        ...
    @scale_max.setter
    def scale_max(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def scale_min(self) -> float:
        ...
    @scale_min.setter
    def scale_min(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def snr_threshold(self) -> float:
        ...
    @snr_threshold.setter
    def snr_threshold(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class ExponentialComponent:
    """
    A single exponential (or oscillatory-exponential) mode detected in a signal.
    """
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def amplitude(self) -> float:
        ...
    @amplitude.setter
    def amplitude(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def decay_time(self) -> float:
        ...
    @decay_time.setter
    def decay_time(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def frequency(self) -> float:
        ...
    @frequency.setter
    def frequency(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def log_time(self) -> float:
        ...
    @log_time.setter
    def log_time(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def phase(self) -> float:
        ...
    @phase.setter
    def phase(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def rate(self) -> float:
        ...
    @rate.setter
    def rate(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def significance(self) -> float:
        ...
    @significance.setter
    def significance(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
def decompose(t: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], f: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], cfg: DecomposeConfig = ...) -> list[ExponentialComponent]:
    """
    Decompose a time-series into exponential components using wavelet ridges in log-plane.
    """
def decompose_deflate(t: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], f: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], cfg: DecomposeConfig = ..., max_components: typing.SupportsInt | typing.SupportsIndex = 5, energy_tol: typing.SupportsFloat | typing.SupportsIndex = 1e-06) -> list[ExponentialComponent]:
    """
    Decompose using iterative deflation: extracts dominant mode from residual repeatedly, then joint ALS refinement.
    """
def forward(f: typing.Any, s: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, cfg: TransformConfig = ...) -> complex:
    """
    Compute F(s) = ∫₀^∞ f(t) exp(-st) dt via adaptive Gauss-Kronrod quadrature.
    """
def forward_batch(f: typing.Any, s_vals: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128], cfg: TransformConfig = ...) -> list[complex]:
    """
    Compute F(s) for an array of complex frequencies (sequential evaluation, GIL-safe).
    """
def forward_discrete(t: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], f: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], s_vals: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128], cfg: TransformConfig = ...) -> list[complex]:
    """
    Forward Laplace transform from discrete samples (cubic-spline interpolated).
    """
def inverse_weeks(F: typing.Any, t_eval: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], sigma: typing.SupportsFloat | typing.SupportsIndex = 0.0, b: typing.SupportsFloat | typing.SupportsIndex = 0.0, N: typing.SupportsInt | typing.SupportsIndex = 64, cfg: TransformConfig = ...) -> list[float]:
    """
    Approximate inverse Laplace transform via Weeks–Laguerre method.
    """
def reconstruct(components: collections.abc.Sequence[ExponentialComponent], t_eval: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> list[float]:
    """
    Reconstruct f(t) = Σ A_k exp(-λ_k t) from ExponentialComponent list.
    """
def reconstruct_laplace(components: collections.abc.Sequence[ExponentialComponent], s_eval: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128]) -> list[complex]:
    """
    Compute F(s) = Σ A_k / (s + λ_k) analytically from ExponentialComponent list.
    """
__version__: str = '0.1.0'
