"""Python callables under stress: exceptions of any kind raised mid-integration
(KeyboardInterrupt, SystemExit, a real SIGINT, exceptions that cannot even be
printed) leave forward, forward_batch and inverse_weeks unchanged and without
leaks; unconvertible results are conversion errors; callables may call back
into the module, mutate the caller's arrays, or yield to other threads."""

import gc
import math
import os
import signal
import sys
import threading

import _quorvane as q
import numpy as np
import pytest
from support import transform_config

# s = 1e6 with t_max = 1e-15 leaves one segment [1e-15, 1e-6]; max_levels = 0
# makes it exactly 15 evaluations per frequency, so call counts are known.
ONE_SEGMENT = transform_config(max_levels=0, t_max=1e-15)
PER_FREQUENCY = 15
S_VALS = np.full(6, 1e6 + 0j)
T_EVAL = np.array([0.5, 1.0, 2.0, 4.0])
N_TERMS = 6


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("str() of this exception fails")


class Boom(Exception):
    pass


EXCEPTIONS = {
    "KeyboardInterrupt": lambda: KeyboardInterrupt(),
    "SystemExit": lambda: SystemExit(3),
    "GeneratorExit": lambda: GeneratorExit(),
    "StopIteration": lambda: StopIteration("done"),
    "custom": lambda: Boom("mid-integration"),
    "unprintable": lambda: Unprintable(),
    "ZeroDivisionError": lambda: ZeroDivisionError("raised by the callable"),
}

# Each entry: run(callable) for one of the three functions that take callables,
# the value the callable returns, and the call at which it raises.
RUNNERS = {
    "forward": (lambda g: q.forward(g, 1e6, ONE_SEGMENT), 1.0, 9),
    "forward-deep": (lambda g: q.forward(g, 1.0 + 2j), 1.0, 400),
    "forward_batch": (lambda g: q.forward_batch(g, S_VALS, ONE_SEGMENT), 1.0, 3 * PER_FREQUENCY + 7),
    "inverse_weeks": (lambda g: q.inverse_weeks(g, T_EVAL, N=N_TERMS), 1.0 + 0j, 2 * N_TERMS + 4),
}


class RaiseAt:
    """Returns `value` for the first n - 1 calls, then raises `exc` on the n-th."""

    def __init__(self, n, value, exc):
        self.n, self.value, self.exc, self.calls = n, value, exc, 0

    def __call__(self, x):
        self.calls += 1
        if self.calls == self.n:
            raise self.exc
        return self.value


@pytest.mark.parametrize("runner", list(RUNNERS))
@pytest.mark.parametrize("kind", list(EXCEPTIONS))
def test_exception_from_callable_propagates_unchanged(runner, kind):
    run, value, n = RUNNERS[runner]
    exc = EXCEPTIONS[kind]()
    g = RaiseAt(n, value, exc)
    baseline = sys.getrefcount(exc)
    callable_baseline = sys.getrefcount(g)
    with pytest.raises(type(exc)) as info:
        run(g)
    assert info.value is exc
    assert exc.__context__ is None and exc.__cause__ is None
    assert g.calls == n  # nothing is evaluated after the failure
    del info
    exc.__traceback__ = None
    gc.collect()
    assert sys.getrefcount(exc) == baseline
    assert sys.getrefcount(g) == callable_baseline
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize("runner", list(RUNNERS))
def test_real_sigint_interrupts_the_integration(runner):
    run, value, n = RUNNERS[runner]
    calls = []

    def g(x):
        calls.append(x)
        if len(calls) == n:
            os.kill(os.getpid(), signal.SIGINT)  # handled at the next bytecode boundary
        return value

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            run(g)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert n <= len(calls) <= n + 1


class Floaty:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v

    def __complex__(self):
        return self.v


class RaisingFloat:
    """Its float and complex conversions raise: not convertible."""

    def __float__(self):
        raise KeyboardInterrupt

    def __complex__(self):
        raise Boom("no complex value")


BAD_RESULTS = {
    "str": lambda: "1.0",
    "None": lambda: None,
    "list": lambda: [1.0],
    "float-returns-str": lambda: Floaty("1.0"),
    "conversion-raises": lambda: RaisingFloat(),
}


@pytest.mark.parametrize("runner", list(RUNNERS))
@pytest.mark.parametrize("bad", list(BAD_RESULTS))
def test_unconvertible_result_is_a_conversion_error(runner, bad):
    run, value, n = RUNNERS[runner]
    calls = []

    def g(x):
        calls.append(x)
        return BAD_RESULTS[bad]() if len(calls) == n else value

    with pytest.raises(RuntimeError, match="Unable to cast"):
        run(g)
    assert len(calls) == n
    assert sys.exc_info() == (None, None, None)


def test_complex_result_is_refused_for_a_real_callable_but_accepted_for_a_spectrum():
    with pytest.raises(RuntimeError):
        q.forward(lambda t: 1j, 1e6, ONE_SEGMENT)
    got = q.inverse_weeks(lambda s: complex(1.0, 5.0), [1.0], N=2)
    assert got == q.inverse_weeks(lambda s: 1.0, [1.0], N=2)


# ----------------------------------------------------------------- reentrancy


class Recorder:
    """Wraps an inner computation; records its value at every t so that a second,
    non-reentrant run can replay exactly the same integrand."""

    def __init__(self, inner):
        self.inner, self.values = inner, {}

    def __call__(self, t):
        v = self.inner(t)
        self.values[t] = v
        return v

    def replay(self, t):
        return self.values[t]


COMPONENTS = [q.ExponentialComponent() for _ in range(2)]
COMPONENTS[0].amplitude, COMPONENTS[0].rate = 2.0, 0.5
COMPONENTS[1].amplitude, COMPONENTS[1].rate, COMPONENTS[1].frequency = 1.0, 3.0, 2.0
SMALL = transform_config(max_levels=3)
SAMPLE_T = np.linspace(0.1, 5.0, 12)

INNER = {
    "forward": lambda t: q.forward(lambda u: math.exp(-u * (1.0 + t)), 1.0, SMALL).real,
    "reconstruct": lambda t: q.reconstruct(COMPONENTS, [t])[0],
    "forward_discrete": lambda t: q.forward_discrete(SAMPLE_T, np.exp(-SAMPLE_T * t), [1.0], SMALL)[0].real,
    "inverse_weeks": lambda t: q.inverse_weeks(lambda s: 1.0 / (s + t), [1.0], N=4)[0],
    "decompose_deflate": lambda t: float(len(q.decompose_deflate(SAMPLE_T, np.exp(-SAMPLE_T * (1 + t)),
                                                                 max_components=1))),
    "caught-inner-failure": lambda t: _caught(t),
}


def _caught(t):
    try:
        q.forward(lambda u: 1.0 / 0.0, 1.0, SMALL)
    except ZeroDivisionError:
        pass
    try:
        q.forward(lambda u: u, -1.0)
    except ValueError:
        pass
    return math.exp(-t)


OUTER = {
    "forward": lambda g: q.forward(g, 2.0 + 1j, transform_config(max_levels=1, t_max=20.0)),
    "forward_batch": lambda g: q.forward_batch(g, [1.0, 3.0 - 1j], transform_config(max_levels=0, t_max=20.0)),
    "inverse_weeks": lambda g: q.inverse_weeks(lambda s: g(s.real), [0.5, 2.0], N=4),
}


def bits(values):
    values = values if isinstance(values, list) else [values]
    return [(complex(v).real.hex(), complex(v).imag.hex()) for v in values]


@pytest.mark.parametrize("outer", list(OUTER))
@pytest.mark.parametrize("inner", list(INNER))
def test_callable_may_call_back_into_the_module(outer, inner):
    recorder = Recorder(INNER[inner])
    reentrant = OUTER[outer](recorder)
    assert recorder.values
    # The same integrand without reentrancy gives the same bits, and every inner
    # result equals the same call made on its own.
    assert bits(OUTER[outer](recorder.replay)) == bits(reentrant)
    for t, v in list(recorder.values.items())[:3]:
        assert bits(INNER[inner](t)) == bits(v)


def test_inner_failure_escapes_through_the_outer_call():
    exc = ZeroDivisionError("inner")

    def inner_f(u):
        raise exc

    with pytest.raises(ZeroDivisionError) as info:
        q.forward(lambda t: q.forward(inner_f, 1.0), 1.0, SMALL)
    assert info.value is exc


# -------------------------------------------------- arguments changed mid-call


def test_arrays_mutated_by_the_callable_do_not_change_the_call():
    # The binding copies array arguments before the core starts, so writes
    # through the caller's array during the call are not seen.
    s = np.array([1e6 + 0j, 2e6 + 0j, 3e6 + 0j])
    expected = q.forward_batch(lambda t: 1.0, s.copy(), ONE_SEGMENT)

    def mutating(t):
        s[:] = -1.0
        return 1.0

    assert q.forward_batch(mutating, s, ONE_SEGMENT) == expected

    t_eval = np.array([0.5, 1.0, 2.0])
    expected = q.inverse_weeks(lambda x: 1.0 / (x + 1.0), t_eval.copy(), N=6)

    def mutating_spectrum(x):
        t_eval[:] = 0.0
        return 1.0 / (x + 1.0)

    assert q.inverse_weeks(mutating_spectrum, t_eval, N=6) == expected


def test_config_changed_by_the_callable_affects_later_frequencies_only():
    cfg = transform_config(max_levels=0, t_max=1e-15)
    calls = []

    def widening(t):
        calls.append(t)
        cfg.t_max = 1e-3  # more segments for every frequency evaluated from now on
        return 1.0

    q.forward_batch(widening, [1e6, 1e6], cfg)
    first = calls[:PER_FREQUENCY]
    assert all(1e-15 <= t <= 1e-6 for t in first)  # the first frequency kept its grid
    assert len(calls) > 2 * PER_FREQUENCY


# --------------------------------------------------------------------- threads


def test_callables_yielding_to_other_threads_give_the_serial_results():
    # No function releases the GIL, but a callable's bytecode lets other Python
    # threads run: several transforms then interleave inside their callables.
    def slow_exp(rate):
        def g(t):
            for _ in range(3):
                pass
            return math.exp(-rate * t)
        return g

    jobs = [
        lambda: q.forward(slow_exp(1.0), 1.0 + 1j, SMALL),
        lambda: q.forward_batch(slow_exp(2.0), [0.5, 1.0, 4.0], SMALL),
        lambda: q.inverse_weeks(lambda s: 1.0 / (s + 1.0), np.linspace(0.1, 3, 50), N=18),
        lambda: q.forward_discrete(SAMPLE_T, np.exp(-SAMPLE_T), [1.0, 2.0], SMALL),
    ]
    serial = [bits(job()) for job in jobs]
    results = {}

    def worker(i):
        for rep in range(3):
            results[(i, rep)] = bits(jobs[i]())

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(jobs))]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    finally:
        sys.setswitchinterval(previous)
    for (i, rep), got in results.items():
        assert got == serial[i], (i, rep)
    assert len(results) == 3 * len(jobs)


def test_signal_during_the_parallel_stage_is_handled_after_the_call():
    # forward_discrete waits for its workers with the GIL held: a signal that
    # arrives meanwhile is neither lost nor able to disturb the result.
    t = np.linspace(0.01, 10.0, 200)
    f = np.exp(-t) * np.cos(3 * t)
    s = np.linspace(0.5, 4.0, 8) + 1j
    cfg = transform_config(tol=0.0, rel_tol=0.0, max_levels=10)  # full depth: ~0.1 s of work
    expected = q.forward_discrete(t, f, s, cfg)
    seen = []
    previous = signal.signal(signal.SIGALRM, lambda signum, frame: seen.append(signum))
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        got = q.forward_discrete(t, f, s, cfg)
        signal.setitimer(signal.ITIMER_REAL, 0.0)
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert seen == [signal.SIGALRM]
    assert bits(got) == bits(expected)
