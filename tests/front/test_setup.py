"""The set-up split: what `make demo` and `make docs` install is what the
package's extras promise, and the demo path stays clear of the test toolchain."""

import re
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def requirement_lines(path: Path) -> set[str]:
    return {
        line.split("#", 1)[0].strip()
        for line in path.read_text().splitlines()
        if line.split("#", 1)[0].strip()
    }


def project() -> dict:
    return tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]


@pytest.mark.parametrize(
    ("requirements", "extra"),
    [("requirements-demo.txt", "plot"), ("docs/requirements.txt", "docs")],
)
def test_requirement_files_match_the_extras(requirements, extra):
    proj = project()
    promised = set(proj["optional-dependencies"][extra]) | set(proj["dependencies"])
    listed = requirement_lines(ROOT / requirements)
    assert set(proj["optional-dependencies"][extra]) <= listed <= promised


def test_demo_and_docs_pins_have_an_upper_bound_on_the_major_version():
    proj = project()
    pins = [*proj["dependencies"], *proj["optional-dependencies"]["plot"], *proj["optional-dependencies"]["docs"]]
    for pin in pins:
        assert re.search(r",<\d+$", pin), pin


def recipe_prerequisites(target: str) -> list[str]:
    text = (ROOT / "Makefile").read_text()
    m = re.search(rf"^{re.escape(target)}:([^\n]*)$", text, re.M)
    assert m, target
    return m.group(1).split()


def test_demo_and_docs_do_not_pull_in_the_test_toolchain():
    # .ready is the layer with requirements-dev.txt; install depends on it.
    for target in ("demo", "docs", "package"):
        assert not {"install", "$(VENV)/.ready"} & set(recipe_prerequisites(target)), target


def test_the_test_target_builds_the_documentation():
    assert "test-docs" in recipe_prerequisites("test")
    assert "docs" in recipe_prerequisites("test-docs")
