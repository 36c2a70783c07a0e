"""The shared check helpers: exact on the edges their fast paths skip
(huge but finite values, NaN among ordered values, 0-d and 2-D arrays,
complex parts), and silent on good input even with warnings as errors."""

import math
import re

import numpy as np
import pytest

from quorvane import _checks as ck


@pytest.mark.parametrize(
    ("arr", "message"),
    [
        (np.array([1e308, 1e308, -1e308]), None),  # a sum would overflow: still finite
        (np.array([1.0, math.nan, math.inf]), r"^f: a\[1\] is nan; values must be finite$"),
        (np.array([-math.inf, 2.0]), r"^f: a\[0\] is -inf;"),
        (np.array([[1.0, 2.0], [3.0, math.nan]]), r"^f: a\[1, 1\] is nan;"),
        (np.array(math.nan), r"^f: a is nan; it must be finite$"),
        (np.array([1e308 + 1e308j, 0j]), None),
        (np.array([1 + 0j, complex(0.0, -math.inf)]), r"^f: a\[1\] is -infj;"),
        (np.array([1 + 0j, complex(math.nan, 0.0)])[::-1], r"^f: a\[0\] is \(nan\+0j\);"),  # a strided view
        (np.zeros(0), None),
    ],
    ids=["huge", "nan", "minus-inf", "2d", "0d", "huge-complex", "complex-inf", "complex-view", "empty"],
)
def test_require_finite(arr, message):
    if message is None:
        assert ck.require_finite("f", "a", arr) is arr
    else:
        with pytest.raises(ValueError, match=message):
            ck.require_finite("f", "a", arr)


@pytest.mark.parametrize(
    ("values", "message"),
    [
        ([0.0, 1.0, 2.0], None),
        ([5.0], None),
        ([], None),
        ([0.0, math.nan, 2.0], r"^f: t\[1\] is nan; values must be finite$"),  # NaN named as NaN, not disorder
        ([0.0, 1.0, math.inf], r"^f: t\[2\] is inf;"),
        ([0.0, 2.0, 1.0], r"^f: t must be strictly increasing; t\[2\] = 1\.0 follows 2\.0$"),
        ([0.0, 1.0, 1.0], r"^f: t must be strictly increasing; t\[2\] = 1\.0 follows 1\.0$"),
    ],
)
def test_require_increasing_finite(values, message):
    arr = np.array(values, dtype=float)
    if message is None:
        ck.require_increasing_finite("f", "t", arr)
    else:
        with pytest.raises(ValueError, match=message):
            ck.require_increasing_finite("f", "t", arr)


def test_require_increasing_alone_fails_nan():
    # Used without a finiteness check, a NaN must not pass as "in order".
    with pytest.raises(ValueError, match=r"strictly increasing; t\[1\] = nan"):
        ck.require_increasing("f", "t", np.array([0.0, math.nan, 2.0]))


@pytest.mark.parametrize(
    ("value", "exc", "message"),
    [
        ([[1.0, 2.0], [3.0]], TypeError, r"^f: x must be an array of numbers"),
        (["a"], TypeError, r"^f: x must be an array of numbers, got dtype <U1$"),
        ([1 + 1j], TypeError, r"^f: x must be real, got a complex array$"),
        (np.ones((2, 3)), ValueError, r"^f: x must be a 1-D array, got shape \(2, 3\); hint$"),
        (3.0, ValueError, r"^f: x must be a 1-D array, got shape \(\)$"),
    ],
)
def test_as_float_array_refusals(value, exc, message):
    with pytest.raises(exc, match=message):
        ck.as_float_array("f", "x", value, batch_hint="hint")


def test_as_float_array_converts_views_and_other_dtypes_to_contiguous_float64():
    base = np.arange(10, dtype=np.int32)
    for value in (base[::2], base.astype(">f8"), list(range(5)), np.arange(5.0)[::-1]):
        arr = ck.as_float_array("f", "x", value)
        assert arr.dtype == np.float64 and arr.flags.c_contiguous
        assert np.array_equal(arr, np.asarray(value, dtype=float))


@pytest.mark.parametrize(
    ("call", "exc", "message"),
    [
        (lambda: ck.as_int("f", "n", True), TypeError, r"^f: n must be an integer, got bool$"),
        (lambda: ck.as_int("f", "n", 2.0), TypeError, r"^f: n must be an integer, got float$"),
        (lambda: ck.as_int("f", "n", 0, minimum=1), ValueError, r"^f: n must be >= 1, got 0$"),
        (lambda: ck.as_int("f", "n", 2**40, maximum=2**31 - 1), ValueError, r"^f: n must be <= 2147483647"),
        (lambda: ck.as_float("f", "x", math.nan), ValueError, r"^f: x must be finite, got nan$"),
        (lambda: ck.as_float("f", "x", -1.0, minimum=0.0), ValueError, r"^f: x must be >= 0\.0, got -1\.0$"),
        (lambda: ck.as_float("f", "x", 0.0, positive=True), ValueError, r"^f: x must be > 0, got 0\.0$"),
        (lambda: ck.as_complex("f", "s", "1"), TypeError, r"^f: s must be a number, got str$"),
        (lambda: ck.choice("f", "kind", "b", ("a",)), ValueError, r"^f: unknown kind 'b'; expected one of 'a'$"),
        (lambda: ck.require_callable("f", "g", 1), TypeError, r"^f: g must be callable, got int$"),
    ],
)
def test_scalar_helpers(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert re.match(message, str(info.value)), str(info.value)


def test_scalar_helpers_return_plain_values():
    assert ck.as_int("f", "n", np.int64(7), minimum=1) == 7 and type(ck.as_int("f", "n", np.int64(7))) is int
    assert ck.as_float("f", "x", np.float32(0.5)) == 0.5
    assert ck.as_complex("f", "s", np.complex64(1 + 2j)) == 1 + 2j
