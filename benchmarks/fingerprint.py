"""Bit-level fingerprint of the results that speed work may touch.

Runs a fixed battery of calls of all eighteen functions of _quorvane and prints
one SHA-256 per group over the exact bits of every result (and of every error
raised), then one over all groups. Run it against two builds and compare: a
speed or layout change is accepted only if every line is the same.

    python benchmarks/fingerprint.py            # the installed _quorvane
    PYTHONPATH=some/build python benchmarks/fingerprint.py
"""

from __future__ import annotations

import hashlib
import math
import struct
import sys

import _quorvane as q
import numpy as np


def _bits(value) -> bytes:
    if isinstance(value, complex):
        return struct.pack("<dd", value.real, value.imag)
    if isinstance(value, float):
        return struct.pack("<d", value)
    if isinstance(value, q.ExponentialComponent):
        return b"".join(
            struct.pack("<d", getattr(value, name))
            for name in ("amplitude", "rate", "decay_time", "frequency", "phase", "significance", "log_time")
        )
    if isinstance(value, np.ndarray):
        return b"a" + np.ascontiguousarray(value, dtype=np.float64).tobytes()
    if isinstance(value, int):
        return struct.pack("<q", value)
    if isinstance(value, (list, tuple)):
        return b"[" + b"".join(_bits(v) for v in value) + b"]"
    if isinstance(value, Exception):
        return f"{type(value).__name__}:{value}".encode()
    raise TypeError(type(value))


def _outcome(call):
    try:
        return call()
    except Exception as exc:  # errors are part of the behaviour being fingerprinted
        return exc


def _cfg(**fields):
    cfg = q.TransformConfig()
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


class _Float(float):
    pass


class _AsFloat:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


def forward_group():
    kept = []

    def keeps_every_third(t):
        kept.append(t) if len(kept) % 3 == 0 else kept.append(None)
        return math.exp(-t) * math.cos(2.0 * t)

    functions = [
        lambda t: math.exp(-t) * math.cos(2.0 * t),
        lambda t: t,                        # returns its argument object
        lambda t: 1,                        # int result
        lambda t: _Float(math.exp(-2.0 * t)),  # float subclass
        lambda t: np.float64(1.0 / (1.0 + t * t)),
        lambda t: _AsFloat(math.sin(t) * math.exp(-0.5 * t)),
        keeps_every_third,
        lambda t: 1j,                       # not convertible: an error
    ]
    frequencies = [0.05, 1.0, 37.5, 1e6, complex(0.5, 1.0), complex(2.0, -7.0)]
    # Extreme frequencies only with a shallow bisection: an integrand that
    # overflows, or oscillates without decay up to t_max, is bisected deeply.
    extremes = [0.0, 1e-300, 1e300, complex(0.0, 3.0), complex(-0.0, 1.0), complex(0.0, 1e-200),
                complex(1e-3, 1e3)]
    configs = [_cfg(), _cfg(tol=0.0, rel_tol=0.0, max_levels=3), _cfg(t_max=0.0), _cfg(t_max=-5.0, max_levels=6),
               _cfg(t_max=0.5), _cfg(max_levels=0)]
    shallow = [_cfg(max_levels=1), _cfg(t_max=math.inf, max_levels=0)]
    out = [[q.forward(lambda t: math.nan if t > 3.0 else 1.0, s, _cfg(max_levels=4)) for s in frequencies]]
    for fn in functions:
        for cfg_list, s_list in ((configs, frequencies), (shallow, extremes)):
            for cfg in cfg_list:
                out.append(_outcome(lambda: [_outcome(lambda s=s: q.forward(fn, s, cfg)) for s in s_list]))
                out.append(_outcome(lambda: q.forward_batch(fn, s_list, cfg)))
    out.append([x for x in kept if x is not None])
    return out


def discrete_group():
    t = np.linspace(0.0, 40.0, 2000)
    f = np.exp(-t) * np.cos(2.0 * t)
    s = (np.geomspace(0.1, 10.0, 15)[:, None] * np.array([1, 1 + 1j, 1 + 5j, 0.2 + 1j])[None, :]).ravel()
    out = [q.forward_discrete(t, f, s)]
    out.append(q.forward_discrete(t[::-1], f, s[:8]))
    out.append(q.forward_discrete(t, f, s[:8], _cfg(t_max=-1.0, max_levels=5)))
    out.append(q.forward_discrete([0.0, 1.0], [1.0, 1.0], [1.0, 0.0, 2j]))
    return out


def inverse_group():
    times = list(np.linspace(-1.0, 10.0, 60)) + [0.0, 1e-300, 1e300]
    functions = [
        lambda s: 1 / (s + 1),
        lambda s: 1 / s,
        lambda s: s,              # returns its argument object
        lambda s: 2.5,            # float result
        lambda s: 3,              # int result
        lambda s: np.complex128(1 / (s * s + 1)),
        lambda s: "x",            # not convertible: an error
    ]
    out = []
    for fn in functions:
        for n in (64, 18, 6, 2, 0):
            out.append(_outcome(lambda: q.inverse_weeks(fn, times, N=n)))
    return out


def decompose_group():
    t = np.geomspace(0.01, 100.0, 1000)
    f = q.utils.add_noise(q.utils.gen_exp_sum(t, [1.0, 0.6, 0.3], [5.0, 0.5, 0.05]), sigma=0.002, seed=7)
    damped = q.utils.gen_damped_sine(t, 1.0, 0.3, 4.0, 0.2)
    out = []
    for signal in (f, damped):
        out.append(_outcome(lambda: q.decompose(t, signal)))
        cfg = q.DecomposeConfig()
        cfg.use_aic = False
        cfg.disable_als = True
        out.append(_outcome(lambda: q.decompose(t, signal, cfg)))
        cfg = q.DecomposeConfig()
        cfg.n_log_points = 300
        cfg.n_scales = 20
        out.append(_outcome(lambda: q.decompose(t, signal, cfg)))
        cfg = q.DecomposeConfig()
        cfg.use_aic = False
        out.append(_outcome(lambda: q.decompose_deflate(t, signal, cfg, max_components=3)))
    return out


def model_group():
    comps = []
    for amp, rate, omega, phase in ((1.0, 5.0, 0.0, 0.0), (0.6, 0.5, 2.0, 0.3), (-0.3, 0.05, 0.0, 1.0),
                                    (2.0, 0.0, 7.0, -1.2), (1e300, 1e-300, 0.0, 0.0)):
        c = q.ExponentialComponent()
        c.amplitude, c.rate, c.frequency, c.phase = amp, rate, omega, phase
        comps.append(c)
    t = list(np.linspace(-1.0, 20.0, 97)) + [0.0, math.inf, math.nan, 1e300]
    s = [0.0, 1.0, 1j, complex(2.0, -3.0), complex(-5.0, 0.0), complex(math.nan, 1.0), 1e300]
    out = []
    for k in range(len(comps) + 1):
        out.append(_outcome(lambda: q.reconstruct(comps[:k], t)))
        out.append(_outcome(lambda: q.reconstruct_laplace(comps[:k], s)))
    return out


def utils_group():
    u = q.utils
    t = np.geomspace(0.01, 100.0, 400)
    f = u.gen_exp_sum(t, [1.0, 0.6, 0.3], [5.0, 0.5, 0.05])
    noisy = u.add_noise(f, 0.01, seed=3)
    lin = np.linspace(-2.0, 10.0, 121)
    out = [f, noisy, u.add_noise(f, 0.0, seed=0), u.add_noise([1.0, math.nan], 1.0, seed=12345),
           u.gen_step(lin), u.gen_step(lin, 0.0, -2.0),
           u.gen_damped_sine(lin), u.gen_damped_sine(lin, 2.0, 0.1, 9.0, 1.0),
           u.gen_diffusion(lin), u.gen_diffusion(lin, 3.0), u.gen_exp_sum(lin, [], []),
           u.estimate_noise(noisy), u.estimate_noise(f), _outcome(lambda: u.estimate_noise([1.0]))]
    for n in (512, 64, 3, 1, 0):
        out.append(_outcome(lambda: list(u.to_log_plane(t, noisy, n))))
    out.append(_outcome(lambda: list(u.to_log_plane(lin, np.sin(lin), 50))))
    out.append(_outcome(lambda: list(u.suggest_log_range(t, noisy))))
    out.append(_outcome(lambda: list(u.suggest_log_range(lin, np.zeros_like(lin)))))
    for rss, n, k in ((1.0, 100, 3), (1e-12, 1000, 7), (0.0, 10, 1), (2.0, 0, 1), (math.nan, 5, 2), (3.0, 7, 9)):
        out.append(u.aic(rss, n, k))
        out.append(u.bic(rss, n, k))
    return out


GROUPS = {
    "forward+forward_batch": forward_group,
    "forward_discrete": discrete_group,
    "inverse_weeks": inverse_group,
    "decompose+decompose_deflate": decompose_group,
    "reconstruct+reconstruct_laplace": model_group,
    "utils": utils_group,
}


def main(argv: list[str]) -> int:
    wanted = argv[1:] or list(GROUPS)
    print(f"# {q.__file__}")
    total = hashlib.sha256()
    for name in wanted:
        digest = hashlib.sha256(_bits(GROUPS[name]())).hexdigest()
        total.update(digest.encode())
        print(f"{name:32s} {digest}")
    print(f"{'all':32s} {total.hexdigest()}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
