"""The demo and the example scripts run to the end and say what they should."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def run(script: str, tmp_path: Path) -> str:
    env = dict(os.environ, MPLBACKEND="Agg", QUORVANE_DEMO_OUTPUT=str(tmp_path))
    out = subprocess.run([sys.executable, str(EXAMPLES / script)], capture_output=True, text=True,
                         env=env, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    return out.stdout


def test_demo_prints_tables_and_writes_figures(tmp_path):
    text = run("demo.py", tmp_path)
    assert "decompose_deflate" in text and "inverse_weeks" in text and "forward_discrete" in text
    for name in ("decomposition.png", "laplace.png"):
        assert (tmp_path / name).stat().st_size > 10_000


@pytest.mark.parametrize("script, expect", [
    ("fit_csv_decay.py", "300 samples from decay.csv"),
    ("transform_and_invert.py", "Σ A/(s+λ) at s = 1: (1+0j)"),
    ("noisy_decomposition_settings.py", "decompose_deflate, max_components 2:"),
])
def test_example_scripts(script, expect, tmp_path):
    assert expect in run(script, tmp_path)
