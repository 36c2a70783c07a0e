import subprocess
import sys

import pytest


@pytest.fixture
def run_isolated():
    """Run Python source in a fresh interpreter; a crash there fails the test, not the run."""

    def run(source: str, timeout: float = 120.0) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=timeout)

    return run
