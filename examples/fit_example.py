"""Fit a decay read from a CSV file: the table with ± errors, and a figure.

Usage: python examples/fit_example.py [file.csv]   (default: examples/data/decay.csv)

The file has two columns (t, y) or three (t, y, sigma), with an optional header
line. The number of components is chosen by BIC; no initial guess is needed.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import numpy as np

import quorvane

path = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("data") / "decay.csv"
data = np.genfromtxt(path, delimiter=",", skip_header=1)
t, y = data[:, 0], data[:, 1]
sigma = data[:, 2] if data.shape[1] > 2 else None

res = quorvane.fit(t, y, sigma=sigma)  # add offset=True for a baseline, noise="poisson" for counts
print(f"{len(t)} samples from {path.name}, t in [{t.min():g}, {t.max():g}]")
print(res.summary())

out = Path(os.environ.get("QUORVANE_DEMO_OUTPUT", Path(__file__).resolve().parent / "output"))
out.mkdir(parents=True, exist_ok=True)
fig = res.plot()
fig.savefig(out / "fit_example.png", dpi=120, bbox_inches="tight")
print(f"figure: {out / 'fit_example.png'}")
