"""Native engines of quorvane: fitting, inversion and rate distributions (internal)."""

import enum
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int32]

__version__: str

def hardware_threads() -> int: ...

# rate distributions (bindings/engine/distribution.cpp): the core's records.
class DistributionStatus:
    converged: DistributionStatus
    iteration_limit: DistributionStatus
    breakdown: DistributionStatus
    non_finite: DistributionStatus
    alpha_at_scan_end: DistributionStatus
    no_clear_corner: DistributionStatus
    @property
    def value(self) -> int: ...

class AlphaScan:
    @property
    def alpha(self) -> npt.NDArray[np.float64]: ...
    @property
    def chi2(self) -> npt.NDArray[np.float64]: ...
    @property
    def norm(self) -> npt.NDArray[np.float64]: ...
    @property
    def gcv(self) -> npt.NDArray[np.float64]: ...
    @property
    def curvature(self) -> npt.NDArray[np.float64]: ...

class DistributionSolution:
    @property
    def distribution(self) -> npt.NDArray[np.float64]: ...
    @property
    def fit(self) -> npt.NDArray[np.float64]: ...
    @property
    def offset(self) -> float: ...
    @property
    def alpha(self) -> float: ...
    @property
    def chi2(self) -> float: ...
    @property
    def dof(self) -> float: ...
    @property
    def gcv(self) -> float: ...
    @property
    def status(self) -> int: ...
    @property
    def nnls_iterations(self) -> int: ...
    @property
    def alpha_evaluations(self) -> int: ...
    @property
    def rank(self) -> int: ...
    @property
    def scan(self) -> AlphaScan: ...

class DistributionBatch:
    @property
    def distribution(self) -> npt.NDArray[np.float64]: ...
    @property
    def offset(self) -> npt.NDArray[np.float64]: ...
    @property
    def alpha(self) -> npt.NDArray[np.float64]: ...
    @property
    def chi2(self) -> npt.NDArray[np.float64]: ...
    @property
    def dof(self) -> npt.NDArray[np.float64]: ...
    @property
    def status(self) -> npt.NDArray[np.int32]: ...
    @property
    def rank(self) -> int: ...

class BootstrapResult:
    @property
    def distributions(self) -> npt.NDArray[np.float64]: ...
    @property
    def alpha(self) -> npt.NDArray[np.float64]: ...
    @property
    def status(self) -> npt.NDArray[np.int32]: ...

def rate_distribution_memory(n_samples: int, n_rates: int) -> float: ...
def rate_distribution_memory_limit() -> float: ...
def rate_distribution(
    t: npt.ArrayLike,
    y: npt.ArrayLike,
    rates: npt.ArrayLike,
    sigma: npt.ArrayLike,
    offset: bool,
    rule: str,
    alpha: float,
    penalty: str,
) -> DistributionSolution: ...
def rate_distribution_many(
    t: npt.ArrayLike,
    y: npt.ArrayLike,
    rates: npt.ArrayLike,
    sigma: npt.ArrayLike,
    offset: bool,
    rule: str,
    alpha: float,
    penalty: str,
    workers: int,
) -> DistributionBatch: ...
def rate_distribution_bootstrap(
    t: npt.ArrayLike,
    y: npt.ArrayLike,
    rates: npt.ArrayLike,
    sigma: npt.ArrayLike,
    offset: bool,
    rule: str,
    alpha: float,
    penalty: str,
    distribution: npt.ArrayLike,
    fit_offset: float,
    dof: float,
    n_boot: int,
    seed: int,
    workers: int,
) -> BootstrapResult: ...

# invert: the verified complex-plane inverse Laplace transform. Returns the
# bound core record; status holds the codes of InvertStatus.
class InvertStatus(enum.IntEnum):
    converged = 0
    not_converged = 1
    nonfinite = 2
    breakdown = 3
    unreliable = 4
    overflow = 5
    singularity = 6

class InvertMethod(enum.IntEnum):
    auto = 0
    dehoog = 1
    talbot = 2

class InvertOutcome:
    @property
    def f(self) -> npt.NDArray[np.float64]: ...
    @property
    def error(self) -> npt.NDArray[np.float64]: ...
    @property
    def status(self) -> npt.NDArray[np.int8]: ...
    @property
    def order(self) -> npt.NDArray[np.int32]: ...
    @property
    def imaginary_part(self) -> npt.NDArray[np.float64]: ...
    @property
    def calls(self) -> int: ...
    @property
    def check_calls(self) -> int: ...
    @property
    def singularity(self) -> float: ...

def invert(
    F: Callable[..., Any],
    t: npt.ArrayLike,
    method: InvertMethod,
    tol: float,
    abscissa: float,
    vectorized: bool,
    verify: bool = True,
    check_period_factor: float = ...,
    check_alias_exponent: float = ...,
    check_share_ratio: float = ...,
    check_tol_factor: float = ...,
    share_ratio: float = ...,
    check_period_multiple: int = ...,
) -> InvertOutcome: ...

# fitting (bindings/engine/fit.cpp): the engine's limits, options and result
MAX_COMPONENTS: int
MAX_WORKERS: int

def min_samples(n_components: int, oscillations: bool, offset: bool) -> int: ...

class NoiseModel(enum.Enum):
    gaussian = 0
    poisson = 1

class FitCriterion(enum.Enum):
    bic = 0
    aicc = 1

class FitStatus(enum.Enum):
    converged = 0
    max_iterations = 1
    degenerate = 2
    failed = 3
    invalid_input = 4
    no_decay = 5
    @property
    def text(self) -> str: ...

class FitOptions:
    n_components: int
    max_components: int
    noise: NoiseModel
    criterion: FitCriterion
    offset: bool
    oscillations: bool
    rate_low: float
    rate_high: float
    max_iterations: int
    tolerance: float
    fixed_rates: list[float]
    component_rate_low: list[float]
    component_rate_high: list[float]
    start_rates: list[float]
    nonnegative: bool
    def __init__(self) -> None: ...

class FitScore:
    @property
    def n_components(self) -> int: ...
    @property
    def score(self) -> float: ...
    @property
    def objective(self) -> float: ...
    @property
    def degenerate(self) -> bool: ...

class FitResult:
    @property
    def status(self) -> FitStatus: ...
    @property
    def message(self) -> str: ...
    @property
    def iterations(self) -> int: ...
    @property
    def evaluations(self) -> int: ...
    @property
    def n_components(self) -> int: ...
    @property
    def rates(self) -> FloatArray: ...
    @property
    def rates_err(self) -> FloatArray: ...
    @property
    def amplitudes(self) -> FloatArray: ...
    @property
    def amplitudes_err(self) -> FloatArray: ...
    @property
    def amplitudes_first(self) -> FloatArray: ...
    @property
    def amplitudes_first_err(self) -> FloatArray: ...
    @property
    def t_first(self) -> float: ...
    @property
    def frequencies(self) -> FloatArray: ...
    @property
    def frequencies_err(self) -> FloatArray: ...
    @property
    def phases(self) -> FloatArray: ...
    @property
    def phases_err(self) -> FloatArray: ...
    @property
    def offset(self) -> float: ...
    @property
    def offset_err(self) -> float: ...
    @property
    def parameter_names(self) -> list[str]: ...
    @property
    def covariance(self) -> FloatArray: ...
    @property
    def rss(self) -> float: ...
    @property
    def chi2(self) -> float: ...
    @property
    def deviance(self) -> float: ...
    @property
    def dof(self) -> int: ...
    @property
    def sigma_known(self) -> bool: ...
    @property
    def rate_low(self) -> float: ...
    @property
    def rate_high(self) -> float: ...
    @property
    def scores(self) -> list[FitScore]: ...
    @property
    def residuals(self) -> FloatArray: ...
    @property
    def fitted(self) -> FloatArray: ...
    @property
    def warnings(self) -> list[str]: ...

class ProfileParameter(enum.Enum):
    rate = 0
    amplitude = 1
    offset = 2

class ProfileProblem:
    t: list[float]
    y: list[float]
    sigma: list[float]
    options: FitOptions
    rates: list[float]
    amplitudes: list[float]
    amplitudes_first: list[float]
    offset: float
    objective: float
    cutoff: float
    scratch_only: bool
    def __init__(self) -> None: ...

class ProfileRequest:
    def __init__(self, parameter: ProfileParameter, component: int, step: float) -> None: ...
    @property
    def parameter(self) -> ProfileParameter: ...
    @property
    def component(self) -> int: ...
    @property
    def step(self) -> float: ...

class ProfileInterval:
    @property
    def lower(self) -> float: ...
    @property
    def upper(self) -> float: ...
    @property
    def points(self) -> int: ...
    @property
    def scratch_fits(self) -> int: ...
    @property
    def rescued(self) -> bool: ...

class ProfileResult:
    @property
    def intervals(self) -> list[ProfileInterval]: ...
    @property
    def message(self) -> str: ...

def profile(
    problem: ProfileProblem,
    requests: list[ProfileRequest],
    irf: FloatArray | None = None,
    bin_width: float = 1.0,
    irf_shift: float = 0.0,
    period: float = 0.0,
) -> ProfileResult: ...
def profile_values(
    problem: ProfileProblem,
    request: ProfileRequest,
    at: list[float],
    irf: FloatArray | None = None,
    bin_width: float = 1.0,
    irf_shift: float = 0.0,
    period: float = 0.0,
) -> FloatArray: ...

def fit(
    t: FloatArray,
    y: FloatArray,
    sigma: FloatArray | None,
    options: FitOptions,
    irf: FloatArray | None = None,
    bin_width: float = 1.0,
    irf_shift: float = 0.0,
    period: float = 0.0,
) -> FitResult: ...

# fit_many (bindings/engine/batch.cpp): per-decay fits, global analysis, the
# response's shift search, response-convolved exponentials
class DecayStatus(enum.Enum):
    ok = 0
    not_converged = 1
    degenerate = 2
    failed = 3
    invalid_data = 4
    too_few_counts = 5
    cancelled = 6
    no_decay = 7

class BatchStart(enum.Enum):
    per_decay = 0
    global_ = 1
    automatic = 2

class BatchArrays:
    @property
    def n_decays(self) -> int: ...
    @property
    def width(self) -> int: ...
    @property
    def status(self) -> IntArray: ...
    @property
    def n_components(self) -> IntArray: ...
    @property
    def iterations(self) -> IntArray: ...
    @property
    def dof(self) -> IntArray: ...
    @property
    def rates_at_bound(self) -> IntArray: ...
    @property
    def rates(self) -> FloatArray: ...
    @property
    def rates_err(self) -> FloatArray: ...
    @property
    def amplitudes(self) -> FloatArray: ...
    @property
    def amplitudes_err(self) -> FloatArray: ...
    @property
    def frequencies(self) -> FloatArray: ...
    @property
    def phases(self) -> FloatArray: ...
    @property
    def offset(self) -> FloatArray: ...
    @property
    def offset_err(self) -> FloatArray: ...
    @property
    def chi2(self) -> FloatArray: ...
    @property
    def start_rates(self) -> FloatArray: ...

class GlobalResult:
    @property
    def status(self) -> DecayStatus: ...
    @property
    def message(self) -> str: ...
    @property
    def iterations(self) -> int: ...
    @property
    def evaluations(self) -> int: ...
    @property
    def rates(self) -> FloatArray: ...
    @property
    def rates_err(self) -> FloatArray: ...
    @property
    def rate_covariance(self) -> FloatArray: ...
    @property
    def objective(self) -> float: ...
    @property
    def decay_status(self) -> IntArray: ...
    @property
    def amplitudes(self) -> FloatArray: ...
    @property
    def amplitudes_err(self) -> FloatArray: ...
    @property
    def offset(self) -> FloatArray: ...
    @property
    def offset_err(self) -> FloatArray: ...
    @property
    def chi2(self) -> FloatArray: ...
    @property
    def deviance(self) -> FloatArray: ...
    @property
    def decay_dof(self) -> int: ...
    @property
    def rates_at_bound(self) -> int: ...

def fit_many(
    t: FloatArray,
    Y: FloatArray,
    sigma: FloatArray | None,
    options: FitOptions,
    irf: FloatArray | None,
    bin_width: float,
    irf_shift: float,
    period: float,
    start: BatchStart,
    workers: int,
    progress: Callable[[int], Any] | None,
) -> BatchArrays: ...
def fit_global(
    t: FloatArray,
    Y: FloatArray,
    sigma: FloatArray | None,
    options: FitOptions,
    start_rates: FloatArray | None,
    irf: FloatArray | None,
    bin_width: float,
    irf_shift: float,
    period: float,
    workers: int,
    progress: Callable[[int], Any] | None,
) -> GlobalResult: ...
def estimate_shift(
    t: FloatArray,
    y: FloatArray,
    sigma: FloatArray | None,
    options: FitOptions,
    irf: FloatArray,
    bin_width: float,
    period: float,
) -> float: ...
def shared_start_applies(options: FitOptions) -> bool: ...
def convolved_exponential(
    irf: npt.NDArray[np.float64], bin_width: float, shift: float, period: float, rate: float
) -> npt.NDArray[np.float64]: ...

# forward transforms, inverse and decompositions (bindings/engine/transform.cpp):
# the contract's core functions, stopping on Ctrl-C.
class QuadratureReport:
    @property
    def evaluations(self) -> int: ...
    @property
    def pieces(self) -> int: ...
    @property
    def unconverged(self) -> int: ...
    @property
    def unconverged_error(self) -> float: ...
    @property
    def worst_error(self) -> float: ...
    @property
    def worst_a(self) -> float: ...
    @property
    def worst_b(self) -> float: ...

def forward(
    f: Callable[[float], Any],
    s_vals: npt.ArrayLike,
    tol: float,
    rel_tol: float,
    max_levels: int,
    t_max: float,
) -> tuple[list[complex], list[QuadratureReport]]: ...
def forward_discrete(
    t: npt.ArrayLike,
    f: npt.ArrayLike,
    s_vals: npt.ArrayLike,
    tol: float,
    rel_tol: float,
    max_levels: int,
    t_max: float,
) -> tuple[list[complex], list[QuadratureReport]]: ...
def inverse_weeks(F: Callable[[complex], Any], t_eval: npt.ArrayLike, N: int) -> list[float]: ...
def stehfest_terms(N: int) -> int: ...
def decompose(t: npt.ArrayLike, f: npt.ArrayLike, cfg: Any) -> list[Any]: ...
def decompose_deflate(
    t: npt.ArrayLike, f: npt.ArrayLike, max_components: int, energy_tol: float, use_aic: bool
) -> list[Any]: ...
