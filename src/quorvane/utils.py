"""Signal utilities: log-time resampling, information criteria, generators and noise."""

from _quorvane.utils import (
    add_noise,
    aic,
    bic,
    estimate_noise,
    gen_damped_sine,
    gen_diffusion,
    gen_exp_sum,
    gen_step,
    suggest_log_range,
    to_log_plane,
)

__all__ = [
    "add_noise",
    "aic",
    "bic",
    "estimate_noise",
    "gen_damped_sine",
    "gen_diffusion",
    "gen_exp_sum",
    "gen_step",
    "suggest_log_range",
    "to_log_plane",
]
