"""Small batch results with every kind of decay, and field-by-field comparison of results."""

from __future__ import annotations

import contextlib
import dataclasses
import math
import re
import warnings
from collections.abc import Iterator
from typing import Any

import numpy as np
import pytest

import quorvane
from support.batch import two_lifetime_counts

BATCH_ARRAYS = ("status", "n_components", "rates", "rates_err", "amplitudes", "amplitudes_err", "lifetimes",
                "lifetimes_err", "frequencies", "phases", "offset", "offset_err", "chi2", "dof", "reduced_chi2",
                "converged", "mean_lifetime", "iterations", "rates_at_bound")


def image_with_bad_pixels(shape=(3, 4), photons=3000.0, seed=5) -> tuple[np.ndarray, np.ndarray]:
    """(t, counts) of a small lifetime image with one NaN pixel and one empty pixel (statuses 4 and 5)."""
    t, Y = two_lifetime_counts(shape, photons, seed=seed)
    Y[(0,) * (len(shape) - 1) + (1,)][7] = np.nan
    Y[(0,) * (len(shape) - 1) + (2,)] = 0.0
    return t, Y


@contextlib.contextmanager
def planted_faults_known() -> Iterator[None]:
    """Build a shared fixture from ``image_with_bad_pixels`` without its warning (the tests using it are not
    about the warning; tests/batch/test_status_warning.py is)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quorvane.QuorvaneWarning)
        yield


def warns_of_planted_faults(n_decays: int, func: str = "fit_many") -> Any:
    """``pytest.warns`` for one fit of ``image_with_bad_pixels`` counts (Poisson, K = 2): its NaN pixel and
    its empty pixel are counted, the other decays are ok."""
    return pytest.warns(quorvane.QuorvaneWarning, match=rf"^{re.escape(func)}: 2 of {n_decays} decays are not ok "
                                                         r"\(1 invalid data, 1 too few counts\); ")


def same_array(a: Any, b: Any) -> bool:
    """Same dtype, shape and bits (NaN payloads included), or both None."""
    if a is None or b is None:
        return a is None and b is None
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def same_value(a: Any, b: Any) -> bool:
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return same_array(a, b)
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same_value(a[k], b[k]) for k in a)
    if isinstance(a, (tuple, list)) and isinstance(b, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def record_differences(a: Any, b: Any) -> list[str]:
    """Names of the dataclass fields (private ones included) that differ between two records."""
    assert type(a) is type(b)
    return [f.name for f in dataclasses.fields(a) if not same_value(getattr(a, f.name), getattr(b, f.name))]


def batch_differences(a: quorvane.BatchResult, b: quorvane.BatchResult, *, source: bool = True) -> list[str]:
    """Names of what differs between two batch results: arrays, scalars, labels and (optionally) the data kept."""
    out = [n for n in BATCH_ARRAYS if not same_array(getattr(a, n), getattr(b, n))]
    out += [n for n in ("global_rates", "global_rates_err", "rate_covariance") if not same_array(getattr(a, n),
                                                                                                   getattr(b, n))]
    out += [n for n in ("shape", "width", "shared_rates", "irf_shift", "dims") if getattr(a, n) != getattr(b, n)]
    la, lb = a._labels, b._labels
    if (la is None) != (lb is None):
        out.append("labels")
    elif la is not None:
        if la.coords.keys() != lb.coords.keys() or any(
                la.coords[k][0] != lb.coords[k][0] or not same_array(la.coords[k][1], lb.coords[k][1])
                or la.coords[k][2] != lb.coords[k][2] for k in la.coords):
            out.append("coords")
        if (la.time_dim, la.time_attrs) != (lb.time_dim, lb.time_attrs):
            out.append("time labels")
    if source:
        sa, sb = a._source, b._source
        if (sa is None) != (sb is None):
            out.append("source")
        elif sa is not None:
            out += [f"source.{n}" for n in record_differences(sa, sb)]
    return out
