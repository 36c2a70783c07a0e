"""Placeholder until the engine lands."""

from typing import Any


class RateDistribution:
    pass


def rate_distribution(*args: Any, **kwargs: Any) -> Any:
    raise NotImplementedError("rate_distribution")
