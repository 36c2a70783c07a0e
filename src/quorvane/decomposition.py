"""Decomposition of a sampled decay into exponential components, and their models."""

from _quorvane import decompose, decompose_deflate, reconstruct, reconstruct_laplace

__all__ = ["decompose", "decompose_deflate", "reconstruct", "reconstruct_laplace"]
