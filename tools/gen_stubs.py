"""Generate the type stubs of the importable `_quorvane` module with pybind11-stubgen.

Writes the stub-only package `_quorvane-stubs/` (`__init__.pyi`, `utils.pyi`) under
OUTPUT_DIR (default: `stubs/` next to this directory's parent); `py.typed` is kept by hand.
Regenerate the committed stubs after a binding change with: .venv/bin/python tools/gen_stubs.py
"""

from __future__ import annotations

import logging
import re
import sys
from pathlib import Path

from pybind11_stubgen import Printer, Writer, arg_parser, run, stub_parser_from_args

MODULE = "_quorvane"
ROOT_SUFFIX = "-stubs"
DEFAULT_OUTPUT = Path(__file__).resolve().parent.parent / "stubs"

# A record default is shown in the signature line by its repr, e.g.
# "<TransformConfig tol=0.000000 rel_tol=0.000000 max_levels=20>"; the '=' inside it
# would be taken for the one separating the default, so the whole repr is replaced by
# `...`, which is how a stub spells a default that has no literal.
_RECORD_REPR = re.compile(r"<[A-Za-z_]\w*(?: [^<>]*)?>")


class _RecordReprDefaults:
    def parse_args_str(self, args_str: str):  # type: ignore[no-untyped-def]
        return super().parse_args_str(_RECORD_REPR.sub("...", args_str))  # type: ignore[misc]


def generate(output_dir: Path) -> Path:
    """Write the stubs under output_dir and return the package directory."""
    args = arg_parser().parse_args(
        ["--exit-code", "--root-suffix=" + ROOT_SUFFIX, "-o", str(output_dir), MODULE]
    )
    base = type(stub_parser_from_args(args))
    parser = type("Parser", (_RecordReprDefaults, base), {})()
    printer = Printer(invalid_expr_as_ellipses=True, print_value_comments=False)
    run(parser, printer, args.module_names, args.output_dir, root_suffix=ROOT_SUFFIX,
        dry_run=False, writer=Writer(stub_ext="pyi"))
    return output_dir / (MODULE + ROOT_SUFFIX)


def main(argv: list[str]) -> int:
    logging.basicConfig(level=logging.INFO, format="%(name)s - [%(levelname)7s] %(message)s")
    output_dir = Path(argv[1]) if len(argv) > 1 else DEFAULT_OUTPUT
    package = generate(output_dir)
    for path in sorted(package.glob("*.pyi")):
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
