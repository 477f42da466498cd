"""The zyn-field command: the built-in example, problem files, and bad files."""

import json
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from zyn_tools import FieldProblem, FieldResult, evaluate_field
from zyn_tools.cli import main

COMMAND = Path(sys.executable).with_name("zyn-field")
ROW = re.compile(r"^\s*(-?\d+\.\d+)\s+(\d+)\s+(\S+)\s+(\S+)\s+(\S+)$")


def run_command(*args, cwd):
    return subprocess.run([str(COMMAND), *args], capture_output=True, text=True, cwd=cwd,
                          timeout=120)


def test_default_run_prints_the_table_and_writes_the_files(tmp_path):
    run = run_command(cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    rows = [ROW.match(line) for line in run.stdout.splitlines()]
    rows = [row for row in rows if row]
    assert len(rows) == 5 * 4
    for row in rows:
        series, closed_form, difference = float(row[3]), float(row[4]), row[5]
        if difference != "-":
            assert float(difference) < 1e-3
            assert series == pytest.approx(closed_form, rel=1e-3)
    assert (tmp_path / "zyn_field.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with np.load(tmp_path / "zyn_field.npz") as data:
        assert data["z0"].shape == (41,)
        assert data["taylor"].shape == data["closed_form_taylor"].shape == (41, 4)
        assert data["shapes"][0] == 41
    result = FieldResult.load_npz(tmp_path / "zyn_field.npz")
    assert result.dimension == 1 and result.n_field_points == 41


def test_output_options(tmp_path, capsys):
    out = tmp_path / "out" / "deeper"
    code = main(["--output-dir", str(out), "--npz", "f.npz", "--plot", "p.png",
                 "--elements", "16", "--points", "5", "--coefficients", "2", "--chunk-size", "2"])
    assert code == 0
    assert sorted(p.name for p in out.iterdir()) == ["f.npz", "p.png"]
    stdout = capsys.readouterr().out
    assert "16 elements" in stdout
    assert len([line for line in stdout.splitlines() if ROW.match(line)]) == 3 * 2
    assert main(["--output-dir", str(tmp_path / "plain"), "--no-plot", "--points", "3"]) == 0
    assert [p.name for p in (tmp_path / "plain").iterdir()] == ["zyn_field.npz"]


def table_rows(stdout):
    return [(int(row[2]), row[3], row[5]) for row in map(ROW.match, stdout.splitlines()) if row]


def test_order_option_gives_the_coefficients_above_degree_15(tmp_path, capsys):
    # 256 elements keep the polygon's own deviation from the circle below 1e-2 up to k = 19.
    assert main(["--output-dir", str(tmp_path), "--elements", "256", "--points", "5",
                 "--no-plot", "--no-progress", "--coefficients", "20", "--order", "19"]) == 0
    stdout = capsys.readouterr().out
    rows = table_rows(stdout)
    assert len(rows) == 3 * 20 and "-" not in {series for _, series, _ in rows}
    assert "not exact" not in stdout
    high = [float(difference) for k, _, difference in rows if k >= 16 and difference != "-"]
    assert len(high) >= 5 and max(high) < 1e-2
    result = FieldResult.load_npz(tmp_path / "zyn_field.npz")
    assert result.order == result.exact_degree == 19


def test_without_order_coefficients_above_degree_15_are_left_out(tmp_path, capsys):
    assert main(["--output-dir", str(tmp_path), "--elements", "16", "--points", "5",
                 "--no-plot", "--no-progress", "--coefficients", "20"]) == 0
    stdout = capsys.readouterr().out
    rows = table_rows(stdout)
    assert len(rows) == 3 * 20  # z0 = 0, 1, 2: the table leaves out the mirror images
    assert all((series == "-") == (k >= 16) for k, series, _ in rows)
    assert "coefficients above degree 15 are not exact" in stdout and "--order 19" in stdout
    with np.load(tmp_path / "zyn_field.npz") as data:
        assert np.isnan(data["taylor"][:, 16:]).all() and np.isfinite(data["taylor"][:, :16]).all()


def test_without_matplotlib_the_plot_is_skipped_with_a_note(tmp_path, capsys, monkeypatch):
    for name in [name for name in sys.modules if name.split(".")[0] == "matplotlib"]:
        monkeypatch.setitem(sys.modules, name, None)
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.delitem(sys.modules, "zyn_tools.plotting", raising=False)
    assert main(["--output-dir", str(tmp_path), "--points", "3", "--elements", "8"]) == 0
    assert "plot skipped: matplotlib is missing" in capsys.readouterr().err
    assert [p.name for p in tmp_path.iterdir()] == ["zyn_field.npz"]


PROBLEM = {
    "elements": {"points": [[1, 0, 0], [0, 1, 0], [-1, 0, 0]],
                 "dl": [[0, 0.5, 0], [-0.5, 0, 0], [0, -0.5, 0]]},
    "field_points": [[0, 0, 0.5], [0.2, 0.1, -0.3]],
    "expansion": {"z": 0, "x": 1},
}

PROBLEM_TOML = """
field_points = [[0, 0, 0.5], [0.2, 0.1, -0.3]]

[elements]
points = [[1, 0, 0], [0, 1, 0], [-1, 0, 0]]
dl = [[0, 0.5, 0], [-0.5, 0, 0], [0, -0.5, 0]]

[expansion]
z = 0
x = 1
"""


@pytest.mark.parametrize(("name", "text"), [("p.json", json.dumps(PROBLEM)),
                                            ("p.toml", PROBLEM_TOML)])
def test_problem_file_run(tmp_path, capsys, name, text):
    path = tmp_path / name
    path.write_text(text)
    assert main([str(path), "--output-dir", str(tmp_path)]) == 0
    stdout = capsys.readouterr().out
    expected = evaluate_field(FieldProblem.from_arrays(
        PROBLEM["elements"]["points"], PROBLEM["elements"]["dl"], PROBLEM["field_points"],
        expansion=PROBLEM["expansion"]))
    assert FieldResult.load_npz(tmp_path / "zyn_field.npz").same_bits(expected)
    first_row = next(line for line in stdout.splitlines() if line.split()[:1] == ["0"])
    b_z = expected.constant_terms()[0, 2].real
    assert float(first_row.split()[3]) == pytest.approx(b_z, rel=1e-6)
    assert not (tmp_path / "zyn_field.png").exists()


def test_long_tables_are_cut(tmp_path, capsys):
    path = tmp_path / "many.json"
    points = [[0.0, 0.0, 0.1 * k] for k in range(25)]
    path.write_text(json.dumps({**PROBLEM, "field_points": points, "expansion": {}}))
    assert main([str(path), "--output-dir", str(tmp_path), "--chunk-size", "7"]) == 0
    stdout = capsys.readouterr().out
    assert "... 5 more field points in the .npz file" in stdout
    assert FieldResult.load_npz(tmp_path / "zyn_field.npz").n_field_points == 25


def test_bad_file_from_the_installed_command_has_no_traceback(tmp_path):
    (tmp_path / "bad.json").write_text("{")
    run = run_command("bad.json", cwd=tmp_path)
    assert run.returncode == 2
    assert "is not valid JSON" in run.stderr and "Traceback" not in run.stderr


def test_help_points_to_the_guide_section_with_the_problem_file_format(capsys):
    with pytest.raises(SystemExit) as stop:
        main(["--help"])
    assert stop.value.code == 0
    assert "docs/USAGE.md, Problem files" in " ".join(capsys.readouterr().out.split())
    guide = Path(__file__).resolve().parents[2] / "docs" / "USAGE.md"
    assert "\n### Problem files\n" in guide.read_text(encoding="utf-8")
