"""The invert example script and the demo part run to the end and show what they claim."""

import os
import re
import subprocess
import sys
from pathlib import Path

from support import load_script

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def test_example_script(tmp_path):
    env = dict(os.environ, MPLBACKEND="Agg")
    out = subprocess.run([sys.executable, str(EXAMPLES / "invert_example.py")], capture_output=True, text=True,
                         env=env, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    errors = dict(re.findall(r"sin t by +'(\w+)': max error (\S+)", out.stdout))
    assert float(errors["auto"]) < 1e-10 < 1e-2 < float(errors["stehfest"])
    assert "status={converged: 6}" in out.stdout


def test_demo_part_shows_invert_beside_inverse_weeks(tmp_path, capsys):
    paths = load_script(EXAMPLES / "demo_invert.py").show(tmp_path)
    text = capsys.readouterr().out
    ours = float(re.search(r"invert \(auto\)\s+max \|error\| (\S+)", text).group(1))
    weeks = float(re.search(r"inverse_weeks\s+max \|error\| (\S+)", text).group(1))
    assert ours < 1e-10 and weeks > 0.1
    assert [p.name for p in paths] == ["invert_sin.png"] and paths[0].stat().st_size > 10_000
