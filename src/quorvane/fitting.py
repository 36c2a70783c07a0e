"""Placeholder until the engine lands."""

from typing import Any


class FitResult:
    pass


def fit(*args: Any, **kwargs: Any) -> Any:
    raise NotImplementedError("fit")
