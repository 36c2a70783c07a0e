"""Placeholder until the engine lands."""

from typing import Any


class InversionResult:
    pass


def invert(*args: Any, **kwargs: Any) -> Any:
    raise NotImplementedError("invert")
