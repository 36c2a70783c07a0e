"""Run every benchmark area and write the table (what `make bench` runs).

    python benchmarks/run.py              # all areas
    python benchmarks/run.py --readme     # also put the table into README.md
    python benchmarks/run.py --quick      # fewer repeats, for trying things out
    python benchmarks/run.py fit invert   # only bench_fit.py and bench_invert.py

A new area is one new file, ``bench_<area>.py``, beside this one (see
harness.py for what it defines).
"""

from __future__ import annotations

import argparse
import datetime
import importlib
import json
import os
import sys
import time
from pathlib import Path

import harness

HERE = Path(__file__).resolve().parent


def areas(wanted: list[str]) -> list:
    modules = []
    for path in sorted(HERE.glob("bench_*.py")):
        name = path.stem.removeprefix("bench_")
        if wanted and name not in wanted:
            continue
        modules.append(importlib.import_module(path.stem))
    unknown = set(wanted) - {m.__name__.removeprefix("bench_") for m in modules}
    if unknown:
        raise SystemExit(f"run.py: no benchmark area {', '.join(sorted(unknown))}")
    return sorted(modules, key=lambda m: (m.ORDER, m.__name__))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("areas", nargs="*", help="areas to run (default: all)")
    parser.add_argument("--readme", action="store_true", help="also write the table into README.md")
    parser.add_argument("--quick", action="store_true", help="fewer repeats (for trying things out)")
    args = parser.parse_args()

    harness.quiet_integration_warnings()
    ctx = harness.Context(reps=5 if args.quick else 25, slow=3 if args.quick else 5, quick=args.quick)
    load_start = os.getloadavg()[0]
    started = time.perf_counter()
    rows: list[harness.Row] = []
    failures: list[str] = []
    for module in areas(args.areas):
        for name, make in module.sections(ctx):
            t0 = time.perf_counter()
            try:
                new = make()
            except Exception as exc:  # one broken section must not hide the others
                failures.append(f"{name}: {type(exc).__name__}: {exc}")
                print(f"[{time.perf_counter() - t0:6.1f} s] {name}: FAILED {exc!r}", file=sys.stderr, flush=True)
                continue
            rows += new
            print(f"[{time.perf_counter() - t0:6.1f} s] {name}: "
                  + "; ".join(f"{r.key} {r.ratio_text()} ({r.verdict()})" for r in new), file=sys.stderr, flush=True)

    info = harness.machine()
    info.update(date=datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC"),
                load_average=[load_start, os.getloadavg()[0]], repeats=ctx.reps, slow_repeats=ctx.slow,
                wall_s=time.perf_counter() - started)
    table = harness.render_markdown(rows, info)
    if failures:
        table += "\nNot measured: " + "; ".join(failures) + "\n"
    harness.RESULTS.mkdir(parents=True, exist_ok=True)
    (harness.RESULTS / "latest.md").write_text("# Benchmarks\n\n" + table)
    (harness.RESULTS / "latest.json").write_text(
        json.dumps({"machine": info, "rows": [r.as_json() for r in rows], "failures": failures}, indent=2) + "\n")
    if args.readme and not args.areas:
        harness.update_readme(table)
    print(table)
    print(f"written to {harness.RESULTS / 'latest.md'} and latest.json ({info['wall_s']:.0f} s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
