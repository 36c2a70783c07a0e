"""Type stubs of `_quorvane` (the stub-only package `_quorvane-stubs`): committed stubs equal a fresh
pybind11-stubgen run and the installed copy, every function's stub signature matches the
signature line the module itself generates, record properties match, and mypy accepts typed use.
"""

import ast
import importlib
import importlib.metadata
import os
import re
import subprocess
import sys
from pathlib import Path

import _quorvane
import pytest

ROOT = Path(__file__).resolve().parents[2]
STUBS = ROOT / "stubs" / "_quorvane-stubs"
STUB_FILES = ["__init__.pyi", "utils.pyi", "py.typed"]
REGENERATE = "regenerate with: .venv/bin/python tools/gen_stubs.py"

MODULES = {"__init__.pyi": _quorvane, "utils.pyi": _quorvane.utils}
FUNCTIONS = [
    (stub, name)
    for stub, module in MODULES.items()
    for name, obj in vars(module).items()
    if callable(obj) and not isinstance(obj, type) and not name.startswith("_")
]
CLASSES = ["TransformConfig", "DecomposeConfig", "ExponentialComponent"]

# A record default appears in the generated signature line by its repr.
RECORD_REPR = re.compile(r"<[A-Za-z_]\w*(?: [^<>]*)?>")


def stub_tree(stub: str) -> ast.Module:
    return ast.parse((STUBS / stub).read_text(encoding="utf-8"))


def stub_defs(stub: str) -> dict[str, ast.stmt]:
    return {
        node.name: node
        for node in stub_tree(stub).body
        if isinstance(node, (ast.FunctionDef, ast.ClassDef))
    }


def normalize(annotation: str) -> str:
    # The stubs name their own classes unqualified and spell a plain `object` as typing.Any.
    annotation = re.sub(r"\b_quorvane\.(?:utils\.)?", "", annotation)
    return re.sub(r"\bobject\b", "typing.Any", annotation)


def describe(fn: ast.FunctionDef) -> tuple[list[tuple[str, str, str | None, str | None]], str | None]:
    """Parameters as (kind, name, annotation, default) and the return annotation."""
    a = fn.args

    def shown(node: ast.expr | None) -> str | None:
        return None if node is None else normalize(ast.unparse(node))

    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    params = [
        ("positional-only" if i < len(a.posonlyargs) else "positional-or-keyword",
         arg.arg, shown(arg.annotation), shown(default))
        for i, (arg, default) in enumerate(zip(positional, defaults))
    ]
    if a.vararg:
        params.append(("var-positional", a.vararg.arg, shown(a.vararg.annotation), None))
    params += [("keyword-only", arg.arg, shown(arg.annotation), shown(default))
               for arg, default in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        params.append(("var-keyword", a.kwarg.arg, shown(a.kwarg.annotation), None))
    return params, shown(fn.returns)


def runtime_def(signature_line: str) -> ast.FunctionDef:
    source = "def " + RECORD_REPR.sub("...", signature_line) + ": ..."
    fn = ast.parse(source).body[0]
    assert isinstance(fn, ast.FunctionDef)
    return fn


def returned(doc: str) -> str:
    """Return annotation of a one-line property accessor signature "(self: ...) -> T"."""
    return normalize(doc.strip().rsplit(" -> ", 1)[1])


def test_regenerated_stubs_equal_committed(tmp_path):
    importlib.import_module("pybind11_stubgen")  # a dev requirement: missing it is a failure
    run = subprocess.run([sys.executable, str(ROOT / "tools" / "gen_stubs.py"), str(tmp_path)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    generated = tmp_path / "_quorvane-stubs"
    assert sorted(p.name for p in generated.iterdir()) == ["__init__.pyi", "utils.pyi"]
    for stub in ["__init__.pyi", "utils.pyi"]:
        assert (generated / stub).read_text(encoding="utf-8") == (STUBS / stub).read_text(
            encoding="utf-8"
        ), f"stubs/_quorvane-stubs/{stub} is stale; {REGENERATE}"


def test_installed_distribution_ships_the_stubs():
    dist = importlib.metadata.distribution("quorvane")
    files = [str(f) for f in dist.files or []]
    shipped = sorted(f for f in files if f.startswith("_quorvane-stubs/"))
    assert shipped == sorted(f"_quorvane-stubs/{name}" for name in STUB_FILES)
    for name in STUB_FILES:
        installed = Path(dist.locate_file(f"_quorvane-stubs/{name}"))
        assert installed.read_bytes() == (STUBS / name).read_bytes(), name
    # A stub-only package beside the extension module, where type checkers look for it.
    (module,) = [f for f in files if f.startswith("_quorvane.") and f.endswith(".so")]
    assert "/" not in module
    assert not any(f.startswith("_quorvane/") for f in files)


@pytest.mark.parametrize("stub", list(MODULES))
def test_stub_names_match_module(stub):
    module = MODULES[stub]
    public = {
        name for name, obj in vars(module).items()
        if not name.startswith("_") and not isinstance(obj, type(module))
    }
    assert set(stub_defs(stub)) == public
    exported = next(
        node.value for node in stub_tree(stub).body
        if isinstance(node, ast.AnnAssign) and ast.unparse(node.target) == "__all__"
    )
    assert set(ast.literal_eval(exported)) == {name for name in vars(module) if not name.startswith("_")}


def test_all_eighteen_functions_are_checked():
    assert len(FUNCTIONS) == 18


@pytest.mark.parametrize(("stub", "name"), FUNCTIONS, ids=[name for _, name in FUNCTIONS])
def test_stub_signature_matches_generated_signature(stub, name):
    obj = getattr(MODULES[stub], name)
    line = obj.__doc__.splitlines()[0]
    assert line.startswith(name + "("), line
    fn = stub_defs(stub)[name]
    assert isinstance(fn, ast.FunctionDef)
    assert describe(fn) == describe(runtime_def(line))
    assert ast.get_docstring(fn) == obj.__doc__.split("\n\n", 1)[1].strip()


def test_record_defaults_are_elided_but_present():
    # The record repr is no expression; the stub keeps the parameter optional with `...`.
    params, _ = describe(stub_defs("__init__.pyi")["forward"])
    assert params[-1] == ("positional-or-keyword", "cfg", "TransformConfig", "...")
    params, _ = describe(stub_defs("__init__.pyi")["decompose_deflate"])
    assert params[2] == ("positional-or-keyword", "cfg", "DecomposeConfig", "...")


@pytest.mark.parametrize("cls_name", CLASSES)
def test_stub_record_properties_match_module(cls_name):
    cls = getattr(_quorvane, cls_name)
    # Accessor signature lines: "(self: C) -> T" and "(self: C, arg0: T) -> None".
    runtime = {
        name: (returned(prop.fget.__doc__), normalize(prop.fset.__doc__.split("arg0: ", 1)[1].rsplit(") -> ", 1)[0]))
        for name, prop in vars(cls).items()
        if isinstance(prop, property)
    }
    node = stub_defs("__init__.pyi")[cls_name]
    assert isinstance(node, ast.ClassDef)
    typed: dict[str, tuple[str, str]] = {}
    getters: dict[str, str] = {}
    methods: list[str] = []
    for item in node.body:
        if isinstance(item, ast.AnnAssign):
            # A plain attribute: read and written as the same type.
            typed[ast.unparse(item.target)] = (ast.unparse(item.annotation),) * 2
        elif isinstance(item, ast.FunctionDef):
            decorators = [ast.unparse(d) for d in item.decorator_list]
            if decorators == ["property"]:
                getters[item.name] = ast.unparse(item.returns)
            elif decorators == [f"{item.name}.setter"]:
                typed[item.name] = (getters.pop(item.name), ast.unparse(item.args.args[1].annotation))
            else:
                methods.append(item.name)
    assert getters == {}, "read-only in the stub, read/write in the module"
    assert typed == runtime
    assert sorted(methods) == ["__init__", "__repr__"]
    init = next(i for i in node.body if isinstance(i, ast.FunctionDef) and i.name == "__init__")
    assert [a.arg for a in init.args.args] == ["self"] and not init.args.kwonlyargs


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    importlib.import_module("mypy")  # a dev requirement: missing it is a failure
    cache = tmp_path_factory.mktemp("mypy-cache")
    # mypy reads files only; the sanitizer run's preloaded runtime has no business in it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

    def check(*args: str) -> subprocess.CompletedProcess:
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--cache-dir", str(cache), "--no-color-output", *args],
            capture_output=True, text=True, timeout=600, cwd=ROOT, env=env,
        )

    return check


def test_mypy_strict_accepts_typed_usage(mypy):
    result = mypy("--strict", "tests/contract/typing_usage.py")
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_rejects_a_misuse(mypy, tmp_path):
    # Guards the check above against passing vacuously (stubs not found, everything Any).
    bad = tmp_path / "bad.py"
    bad.write_text("import _quorvane as q\n\nx: int = q.utils.estimate_noise([1.0])\n")
    result = mypy("--strict", str(bad))
    assert result.returncode == 1
    assert 'Incompatible types in assignment (expression has type "float"' in result.stdout


def test_mypy_accepts_examples(mypy):
    examples = sorted(str(p.relative_to(ROOT)) for p in (ROOT / "examples").glob("**/*.py"))
    if not examples:
        pytest.skip("no example scripts")
    # Strict, except that calling a lambda from a table of cases is allowed.
    result = mypy("--strict", "--allow-untyped-calls", *examples)
    assert result.returncode == 0, result.stdout + result.stderr
