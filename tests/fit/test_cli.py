"""The command line `quorvane fit FILE`."""

from __future__ import annotations

import json
import subprocess
import sys

import numpy as np
import pytest
from support.fit import exp_sum

from quorvane.cli import main

T = np.linspace(0.01, 10.0, 200)


def write(path, cols, sep=",", header="t,y"):
    lines = ([header] if header else []) + [sep.join(repr(float(v)) for v in row) for row in np.c_[cols].T]
    path.write_text("\n".join(lines) + "\n")
    return path


def test_fit_csv_prints_table_and_writes_json_and_plot(tmp_path, capsys):
    y = exp_sum(T, [0.5, 0.5], [1.0, 10.0]) + 1e-3 * np.random.default_rng(1).standard_normal(T.size)
    f = write(tmp_path / "d.csv", [T, y])
    out_json, out_png = tmp_path / "r.json", tmp_path / "r.png"
    assert main(["fit", str(f), "--json", str(out_json), "--plot", str(out_png)]) == 0
    text = capsys.readouterr().out
    assert "±" in text and "2 component(s)" in text
    data = json.loads(out_json.read_text())
    assert data["n_components"] == 2
    np.testing.assert_allclose(data["rates"], [1.0, 10.0], rtol=0.02)
    assert len(data["covariance"]) == len(data["parameter_names"]) == 4
    assert out_png.read_bytes()[:4] == b"\x89PNG"


def test_tsv_with_sigma_column_and_options(tmp_path, capsys):
    y = exp_sum(T, [2.0], [0.7], 0.3) + 1e-2 * np.random.default_rng(2).standard_normal(T.size)
    f = write(tmp_path / "d.tsv", [T, y, np.full(T.size, 1e-2)], sep="\t", header=None)
    out_json = tmp_path / "r.json"
    assert main(["fit", str(f), "--components", "1", "--offset", "--json", str(out_json)]) == 0
    data = json.loads(out_json.read_text())
    assert data["sigma_known"] is True
    assert data["offset"] == pytest.approx(0.3, abs=0.05)
    assert "offset" in capsys.readouterr().out


def test_poisson_counts(tmp_path):
    t = (np.arange(128) + 0.5) * 0.1
    y = np.random.default_rng(3).poisson(exp_sum(t, [500.0], [0.8])).astype(float)
    out_json = tmp_path / "r.json"
    assert main(["fit", str(write(tmp_path / "c.csv", [t, y])), "--noise", "poisson", "-k", "1",
                 "--json", str(out_json)]) == 0
    assert json.loads(out_json.read_text())["noise"] == "poisson"


@pytest.mark.parametrize("content, match", [("t,y\n1,2,3,4\n", "2 or 3 columns"), ("t,y\n", "no data"),
                                            ("t,y\n1,2\n2,x\n", "not numbers")])
def test_bad_files_exit_2_with_a_message(tmp_path, capsys, content, match):
    f = tmp_path / "bad.csv"
    f.write_text(content)
    assert main(["fit", str(f)]) == 2
    assert match in capsys.readouterr().err


def test_module_entry_point(tmp_path):
    y = exp_sum(T, [1.0], [0.5])
    f = write(tmp_path / "d.csv", [T, y])
    proc = subprocess.run([sys.executable, "-m", "quorvane", "fit", str(f), "-k", "1"], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "1 component(s)" in proc.stdout
