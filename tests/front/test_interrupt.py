"""Ctrl-C stops every long call of the package and leaves the process usable.

Each case runs in a fresh interpreter a call that would take minutes to hours
(tolerances of zero, builtin callables that run no bytecode of their own, so
that nothing but the package itself can notice the signal). This process
sends SIGINT from outside once the child is inside the call, and the child
reports when KeyboardInterrupt reached it, how many threads it has left, and
the result of a small call of the same function afterwards, which must be the
contract's bits. The bound on the delay is four times the promised half
second, since the machine may be busy (three times that again for the
instrumented build of the sanitizer run); the calls would otherwise not end
for minutes.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

BOUND = 6.0 if os.environ.get("QUORVANE_EXPECT_MODULE_DIR") else 2.0

# (id, set-up, the long call, a short call whose repr is compared with the contract's)
CASES = [
    (
        "fit",
        "t = np.linspace(0.0, 10.0, 400_000); y = 3 * np.exp(-t / 0.5) + np.exp(-t / 3) + 0.2 * np.cos(7 * t)",
        "qv.fit(t, y, max_components=8, oscillations=True)",
        None,
    ),
    (
        "fit_long",  # worked in blocks by two threads: both leave, and nothing large is left to free
        "t = np.linspace(0.0, 10.0, 10_000_000); y = 0.6 * np.exp(-0.7 * t) + 0.4 * np.exp(-5.0 * t)",
        "qv.fit(t, y, workers=2)",
        None,
    ),
    (
        "conf_int",
        "t = np.linspace(0.0, 10.0, 400_000); y = 3 * np.exp(-t / 0.5) + np.exp(-t / 3) + 0.2 + 0.01 * np.cos(37 * t)\n"
        "res = qv.fit(t, y, 2, offset=True)",
        "res.conf_int(0.95)",
        None,
    ),
    (
        "forward",
        "cfg = qv.TransformConfig(); cfg.tol = 0.0; cfg.rel_tol = 0.0; cfg.max_levels = 40",
        "qv.forward(math.cos, 1.0, cfg)",
        "M.forward(math.cos, 2.0)",
    ),
    (
        "forward_batch",
        "cfg = qv.TransformConfig(); cfg.tol = 0.0; cfg.rel_tol = 0.0; cfg.max_levels = 40",
        "qv.forward_batch(math.cos, [1.0, 2.0], cfg)",
        "M.forward_batch(math.cos, [1.0, 2.0 + 1j])",
    ),
    (
        "forward_discrete",
        "cfg = qv.TransformConfig(); cfg.tol = 0.0; cfg.rel_tol = 0.0; cfg.max_levels = 40\n"
        "t = np.linspace(0.0, 50.0, 2001); f = np.exp(-t) * np.cos(40 * t)",
        "qv.forward_discrete(t, f, [1.0, 2.0, 3.0, 4.0], cfg)",
        "M.forward_discrete(t, f, [1.0, 2.0, 3.0 + 1j])",
    ),
    (
        "inverse_weeks",
        "t = np.linspace(0.01, 100.0, 10_000_000)",
        "qv.inverse_weeks(cmath.sin, t, N=18)",
        "M.inverse_weeks(lambda s: 1 / (s + 1), [0.5, 1.0, 2.0])",
    ),
    (
        "decompose",
        "t = np.geomspace(0.01, 100.0, 20_000); f = np.exp(-t) + 0.5 * np.exp(-t / 10)\n"
        "cfg = qv.DecomposeConfig(); cfg.n_log_points = 40_000",
        "qv.decompose(t, f, cfg)",
        "M.decompose(t[::40], f[::40])",
    ),
    (
        "decompose_deflate",
        "t = np.linspace(0.01, 100.0, 3_000_000); f = np.exp(-t) + 0.5 * np.exp(-t / 10) + 0.2 * np.exp(-t / 30)",
        "qv.decompose_deflate(t, f, max_components=50, energy_tol=1e-300)",
        "M.decompose_deflate(t[::3000], f[::3000])",
    ),
]

CHILD = """
import cmath, math, os, signal, sys, threading, time, warnings
import numpy as np
import _quorvane, quorvane as qv
# A process started in the background may inherit SIGINT ignored; Ctrl-C's handler is what is tested.
signal.signal(signal.SIGINT, signal.default_int_handler)
warnings.simplefilter("ignore")
{setup}
tasks = len(os.listdir("/proc/self/task"))
print("ready", flush=True)
try:
    {call}
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", repr(time.time()), flush=True)
print("threads", len(os.listdir("/proc/self/task")) - tasks, threading.active_count(), flush=True)
if {short!r}:
    M = qv
    got = eval({short!r})
    M = _quorvane
    want = eval({short!r})
    print("same", repr(got) == repr(want), flush=True)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="counts threads through /proc")
@pytest.mark.parametrize(("setup", "call", "short"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_ctrl_c_ends_the_call_quickly_without_leftover_threads(setup, call, short):
    code = textwrap.dedent(CHILD).format(setup=setup, call=call, short=short)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()[-2000:]
        time.sleep(0.5)  # well inside the call
        sent = time.time()
        os.kill(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err[-2000:]
    lines = dict(line.split(" ", 1) for line in out.splitlines())
    assert "interrupted" in lines, out
    assert float(lines["interrupted"]) - sent < BOUND
    assert lines["threads"] == "0 1"  # no native or Python thread left behind
    if short:
        assert lines["same"] == "True"
