"""The ``quorvane`` command line."""

import sys


def main(argv: list[str] | None = None) -> int:
    print("quorvane: no commands yet", file=sys.stderr)
    return 2
