"""mypy --strict accepts typed use of the public package and rejects misuse
(the annotations of the wrappers are what IDEs and type checkers see)."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.slow
def test_mypy_strict_on_typed_use_of_the_package(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path), "--no-color-output",
         "tests/front/typing_front.py"],
        capture_output=True, text=True, timeout=600, cwd=ROOT, env=env,
    )
    assert result.returncode == 0, result.stdout + result.stderr
