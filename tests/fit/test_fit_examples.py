"""The fit example script, the demo part and the docstring examples run and say what they should."""

from __future__ import annotations

import doctest
import os
import subprocess
import sys
from pathlib import Path

from support import load_script

import quorvane.fitting

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def test_example_script_prints_table_and_writes_figure(tmp_path):
    env = dict(os.environ, MPLBACKEND="Agg", QUORVANE_DEMO_OUTPUT=str(tmp_path))
    out = subprocess.run([sys.executable, str(EXAMPLES / "fit_example.py")], capture_output=True, text=True,
                         env=env, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert "300 samples from decay.csv" in out.stdout and "±" in out.stdout
    assert (tmp_path / "fit_example.png").stat().st_size > 10_000


def test_demo_part_shows_fit_beside_the_decompositions(tmp_path, capsys):
    paths = load_script(EXAMPLES / "demo_fit.py").show(tmp_path)
    text = capsys.readouterr().out
    assert "decompose_deflate" in text and "K = 3" in text
    assert all(p.stat().st_size > 10_000 for p in paths)


def test_docstring_examples():
    failures, tried = doctest.testmod(quorvane.fitting, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert tried > 0 and failures == 0
