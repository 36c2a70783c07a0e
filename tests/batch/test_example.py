"""The fit_many example script runs and writes its lifetime map."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.mark.slow
def test_example_fits_the_image_and_writes_the_map(tmp_path):
    env = dict(os.environ, MPLBACKEND="Agg", QUORVANE_DEMO_OUTPUT=str(tmp_path))
    out = subprocess.run([sys.executable, str(EXAMPLES / "fit_many_example.py")], capture_output=True, text=True,
                         env=env, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    assert "fitted 2304 pixels: {'ok': 2304}" in out.stdout
    assert (tmp_path / "fit_many_lifetime_map.png").stat().st_size > 10_000
