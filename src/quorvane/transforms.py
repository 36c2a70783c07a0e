"""Forward Laplace transforms and the real-axis inverse."""

from _quorvane import forward, forward_batch, forward_discrete, inverse_weeks

__all__ = ["forward", "forward_batch", "forward_discrete", "inverse_weeks"]
