"""The rate-distribution example and demo run to the end and say what they should."""

import os
import subprocess
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parent.parent.parent / "examples"


def run(code: list[str], tmp_path: Path) -> str:
    env = dict(os.environ, MPLBACKEND="Agg", QUORVANE_DEMO_OUTPUT=str(tmp_path))
    out = subprocess.run([sys.executable, *code], capture_output=True, text=True, env=env, timeout=300,
                         cwd=EXAMPLES)
    assert out.returncode == 0, out.stderr[-3000:]
    return out.stdout


def test_nmr_example_finds_both_pore_populations(tmp_path):
    text = run([str(EXAMPLES / "rate_distribution_example.py")], tmp_path)
    lines = [line for line in text.splitlines() if line.startswith("T2 = ")]
    t2 = sorted(float(line.split()[2]) for line in lines)
    assert len(t2) == 2 and abs(t2[0] / 8.0 - 1) < 0.1 and abs(t2[1] / 150.0 - 1) < 0.1, text
    assert (tmp_path / "rate_distribution_example.png").stat().st_size > 10_000


def test_demo_prints_and_returns_its_figure(tmp_path):
    code = ("import pathlib, sys; sys.path.insert(0, '.'); import demo_rate_distribution as d; "
            f"print(d.show(pathlib.Path({str(tmp_path)!r})))")
    text = run(["-c", code], tmp_path)
    assert "gcv" in text and "lcurve" in text and "rate_distribution_many" in text
    assert "rate_distribution.png" in text
    assert (tmp_path / "rate_distribution.png").stat().st_size > 10_000
