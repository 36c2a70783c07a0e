import subprocess
import sys

import pytest


@pytest.fixture
def run_isolated():
    """Run Python source in a fresh interpreter; a crash there fails the test, not the run."""

    def run(source: str, timeout: float = 120.0) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=timeout)

    return run


def pytest_report_header(config):
    import _quorvane

    return f"_quorvane from {_quorvane.__file__}"


def pytest_configure(config):
    # The sanitizer run must test the instrumented module, not the installed one.
    import os

    want = os.environ.get("QUORVANE_EXPECT_MODULE_DIR")
    if want:
        import _quorvane

        if os.path.dirname(os.path.abspath(_quorvane.__file__)) != want:
            raise RuntimeError(f"expected _quorvane from {want}, got {_quorvane.__file__}")
