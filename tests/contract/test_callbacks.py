"""Python callables as integrands and transforms: the argument object handed to
the callable is reused between calls only when the callable kept no reference
to it, so whatever a callable keeps must never change under it."""

import math
import sys

import _quorvane as q
import pytest


def snapshot(x):
    """The exact value of x, as new objects."""
    return (float.hex(x.real), float.hex(x.imag)) if isinstance(x, complex) else float.hex(x)


class KeepsSome:
    """Keeps every k-th argument object and notes the value each call saw."""

    def __init__(self, f, every):
        self.f, self.every = f, every
        self.seen, self.kept = [], []

    def __call__(self, x):
        self.seen.append(snapshot(x))
        if len(self.seen) % self.every == 0:
            self.kept.append((len(self.seen) - 1, x))
        return self.f(x)


def run_forward(f):
    return q.forward(f, complex(0.5, 1.0))


def run_batch(f):
    return q.forward_batch(f, [0.3, complex(1.0, -2.0)])


def run_inverse(f):
    return q.inverse_weeks(f, [0.5, 1.0, 3.0])


CALLS = [
    pytest.param(run_forward, lambda t: math.exp(-t), float, id="forward"),
    pytest.param(run_batch, lambda t: math.exp(-t), float, id="forward_batch"),
    pytest.param(run_inverse, lambda s: 1 / (s + 1), complex, id="inverse_weeks"),
]


@pytest.mark.parametrize(("run", "f", "kind"), CALLS)
@pytest.mark.parametrize("every", [1, 2, 7])
def test_kept_arguments_keep_their_values(run, f, kind, every):
    keeper = KeepsSome(f, every)
    reference = run(f)
    assert run(keeper) == reference
    assert keeper.kept
    for index, x in keeper.kept:
        assert type(x) is kind
        assert snapshot(x) == keeper.seen[index]


@pytest.mark.parametrize(("run", "f", "kind"), CALLS)
def test_callable_returning_its_argument(run, f, kind):
    # The result object is the argument object; it is read before the argument is reused.
    assert run(lambda x: x) == run(lambda x: x * 1.0)


@pytest.mark.parametrize(("run", "f", "kind"), CALLS)
def test_no_reference_to_the_callable_is_leaked(run, f, kind):
    def g(x):
        return f(x)

    before = sys.getrefcount(g)
    for _ in range(3):
        run(g)
    assert sys.getrefcount(g) == before


@pytest.mark.parametrize(("run", "f", "kind"), CALLS)
def test_failure_after_reuse_leaves_later_calls_intact(run, f, kind):
    calls = 0

    def fails_on_fifth(x):
        nonlocal calls
        calls += 1
        if calls == 5:
            raise ArithmeticError("fifth call")
        return f(x)

    with pytest.raises(ArithmeticError, match="fifth call"):
        run(fails_on_fifth)
    assert run(fails_on_fifth) == run(f)


@pytest.mark.parametrize(
    "result",
    [lambda t: math.exp(-t), lambda t: FloatLike(math.exp(-t)), lambda t: Sub(math.exp(-t))],
    ids=["float", "__float__", "float subclass"],
)
def test_forward_result_conversions_agree(result):
    assert q.forward(result, 2.0) == q.forward(lambda t: math.exp(-t), 2.0)


class FloatLike:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class Sub(float):
    pass
