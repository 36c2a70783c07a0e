"""`quorvane fit-many STACK.npy --time-axis AX --out maps.nc`: the saved maps are those of fit_many on the same
data; times from --bin-width or --times; a progress bar; clear errors for a bad stack or bad options."""

from __future__ import annotations

import numpy as np
import pytest
from support.results import batch_differences, image_with_bad_pixels, warns_of_planted_faults

import quorvane
from quorvane.cli import main

pytest.importorskip("xarray")
pytest.importorskip("h5netcdf")


@pytest.fixture(scope="module")
def stack_file(tmp_path_factory):
    """Counts with time on axis 0, as some acquisition software stores them."""
    t, Y = image_with_bad_pixels((3, 4))
    path = tmp_path_factory.mktemp("stack") / "stack.npy"
    np.save(path, np.moveaxis(Y, -1, 0))
    return t, Y, path


def test_saved_maps_equal_fit_many_of_the_same_data(stack_file, tmp_path, capsys):
    t, Y, path = stack_file
    out = tmp_path / "maps.nc"
    dt = float(t[1] - t[0])
    rc = main(["fit-many", str(path), "--time-axis", "0", "--bin-width", repr(dt), "-k", "2", "--noise", "poisson",
               "--out", str(out), "--no-progress"])
    printed = capsys.readouterr()
    assert rc == 0, printed.err
    assert "12 decays of shape (3, 4), 64 samples" in printed.out and f"wrote {out}" in printed.out
    assert "ok 10, invalid data 1, too few counts 1" in printed.out
    with warns_of_planted_faults(12):
        reference = quorvane.fit_many(np.arange(64) * dt, Y, 2, noise="poisson")
    assert batch_differences(quorvane.load(out), reference) == []
    # No progress bar asked for: the fit's one warning is all stderr holds, one line as a command prints it.
    assert printed.err.splitlines() == [printed.err.rstrip("\n")]
    assert printed.err.startswith("warning: fit_many: 2 of 12 decays are not ok (1 invalid data, 1 too few counts); ")


def test_times_from_a_file_progress_bar_and_plot(stack_file, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    t, Y, path = stack_file
    np.save(tmp_path / "t.npy", t)
    rc = main(["fit-many", str(path), "--time-axis", "-3", "--times", str(tmp_path / "t.npy"), "-k", "2",
               "--noise", "poisson", "--out", str(tmp_path / "m.nc"), "--plot", str(tmp_path / "m.png")])
    printed = capsys.readouterr()
    assert rc == 0, printed.err
    assert "fit_many" in printed.err and "12/12" in printed.err  # the bar reached the end
    assert printed.err.count("warning: fit_many: 2 of 12 decays are not ok") == 1
    with warns_of_planted_faults(12):
        reference = quorvane.fit_many(t, Y, 2, noise="poisson")
    assert quorvane.load(tmp_path / "m.nc").rates.tobytes() == reference.rates.tobytes()
    assert (tmp_path / "m.png").stat().st_size > 5000


ERRORS = {
    "time axis out of range": (lambda p, tmp: [str(p), "--time-axis", "3"],
                               "--time-axis 3 is out of range for a stack of shape (64, 3, 4)"),
    "archive of arrays": (lambda p, tmp: [str(_npz(tmp))], "expected one array (.npy), got an archive"),
    "times of the wrong length": (lambda p, tmp: [str(p), "--time-axis", "0", "--times", str(_times(tmp, 10))],
                                  "expected 64 times (the length of the time axis), got shape (10,)"),
    "missing file": (lambda p, tmp: [str(tmp / "nope.npy")], "No such file"),
    "bad option for the fit": (lambda p, tmp: [str(p), "--time-axis", "0", "-k", "0"], "n_components"),
}


def _npz(tmp):
    np.savez(tmp / "two.npz", a=np.zeros(3), b=np.ones(3))
    return tmp / "two.npz"


def _times(tmp, n):
    np.save(tmp / "t.npy", np.arange(n, dtype=float))
    return tmp / "t.npy"


@pytest.mark.parametrize("args, message", ERRORS.values(), ids=ERRORS.keys())
def test_errors_are_reported_with_status_2(stack_file, tmp_path, capsys, args, message):
    rc = main(["fit-many", *args(stack_file[2], tmp_path), "--no-progress"])
    err = capsys.readouterr().err
    assert rc == 2 and err.startswith("quorvane fit-many: error:") and message in err


def test_a_missing_writer_is_reported_before_fitting(stack_file, tmp_path, capsys, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "h5netcdf", None)
    rc = main(["fit-many", str(stack_file[2]), "--time-axis", "0", "--out", str(tmp_path / "m.nc")])
    printed = capsys.readouterr()
    assert rc == 2 and "pip install 'quorvane[io]'" in printed.err and printed.out == ""


def test_a_shell_run_prints_the_warning_as_one_line_and_succeeds(stack_file, tmp_path):
    # As a user runs it: no traceback and no source line of the package, just the command's own warning line.
    import subprocess
    import sys

    t, Y, path = stack_file
    run = subprocess.run([sys.executable, "-m", "quorvane", "fit-many", str(path), "--time-axis", "0", "-k", "2",
                          "--noise", "poisson", "--no-progress"], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert "ok 10, invalid data 1, too few counts 1" in run.stdout
    lines = run.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("warning: fit_many: 2 of 12 decays are not ok"), run.stderr
