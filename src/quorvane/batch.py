"""Placeholder until the engine lands."""

from typing import Any


class BatchResult:
    pass


def fit_many(*args: Any, **kwargs: Any) -> Any:
    raise NotImplementedError("fit_many")
