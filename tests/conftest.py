import pytest
import support


@pytest.fixture
def run_isolated():
    """Run Python source in a fresh interpreter; a crash there fails the test, not the run."""
    return support.run_isolated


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
        from quorvane import _engine

        if os.path.dirname(os.path.dirname(os.path.abspath(_engine.__file__))) != want:
            raise RuntimeError(f"expected quorvane._engine under {want}, got {_engine.__file__}")
