"""zyn-field with coils in the problem file: the same field as
FieldProblem.from_coils built in Python, the map of a coil problem, and bad
coil entries (their errors are test_cli_contract.py's)."""

import csv
import json
import re
import sys

import numpy as np
import pytest

from command_support import CSV_COIL, DIPOLE, FIELD_POINTS, OPEN, SQUARE
from test_usage_scripts import COIL_CSV, TEXT
from zyn_tools import FieldProblem, FieldResult, evaluate_field, polyline, read_coil
from zyn_tools.cli import main
from zyn_tools.coils import filament_bundle, racetrack, saddle_block
from zyn_tools.field_map import source_outline
from zyn_tools.harmonics import circle_points, cylinder_points, integrated_multipoles, multipoles
from zyn_tools.sensitivity import sensitivity_matrix, write_sensitivity_csv

JSON_COIL = json.dumps({"polylines": [{"vertices": OPEN, "current": 3.0}]})
ELEMENTS = {"points": [[1, 0, 0.2], [0, 1, 0.2]], "dl": [[0, 0.5, 0], [-0.5, 0, 0]]}


def square():
    return polyline(SQUARE, 10.0, closed=True)


def file_coil(folder, name):
    return read_coil(folder / name)


# (id, problem file name, its text, the coils in Python from the coil
# files' folder, from_coils' keyword arguments); coil files sit beside it.
VALID = [
    ("json fixed polyline",
     "p.json", json.dumps({"coils": [{"polyline": SQUARE, "current": 10, "closed": True}],
                           "field_points": FIELD_POINTS, "expansion": {"z": 0}}),
     lambda folder: [square()], {"expansion": {"z": 0}}),
    ("toml fixed open polyline and moving csv file",
     "p.toml", f"""
field_points = {FIELD_POINTS}
[expansion]
z = 0
[[coils]]
polyline = {OPEN}
current = -2
[[coils]]
file = "coil.csv"
displacement = {{x = 1, z = 2}}
rotation = [3, 4, 5]
current_variable = 6
""",
     lambda folder: [polyline(OPEN, -2.0),
                     file_coil(folder, "coil.csv").moving((1, None, 2), (3, 4, 5), current=6)],
     {"expansion": {"z": 0}}),
    ("json moving file and polyline sharing a displacement, pivot given",
     "p.json", json.dumps({"coils": [
         {"file": "coil.json", "displacement": [0, None, 1], "rotation": [None, 2, None],
          "pivot": [0, 0, 0.5]},
         {"polyline": SQUARE, "current": 10, "closed": True, "displacement": {"x": 0},
          "current_variable": 3}],
         "field_points": FIELD_POINTS}),
     lambda folder: [file_coil(folder, "coil.json").moving((0, None, 1), (None, 2, None),
                                                           pivot=(0, 0, 0.5)),
                     square().moving((0, None, None), current=3)],
     {}),
    ("toml dimension above the variables used",
     "p.toml", f"""
field_points = {FIELD_POINTS}
dimension = 3
[[coils]]
file = "coil.csv"
current_variable = 1
""",
     lambda folder: [file_coil(folder, "coil.csv").moving(current=1)], {"dimension": 3}),
]


@pytest.fixture
def problem_folder(tmp_path, monkeypatch):
    """A folder with the coil files, the command run from elsewhere, so that
    coil paths must be taken from the problem file's folder."""
    folder = tmp_path / "study"
    folder.mkdir()
    (folder / "coil.csv").write_text(CSV_COIL)
    (folder / "coil.json").write_text(JSON_COIL)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    return folder


def run_file(folder, name, text, *options):
    path = folder / name
    path.write_text(text)
    assert main([str(path), "--output-dir", str(folder / "out"), "--no-progress",
                 *options]) == 0
    return FieldResult.load_npz(folder / "out" / "zyn_field.npz")


@pytest.mark.parametrize(("name", "text", "coils", "keywords"), [case[1:] for case in VALID],
                         ids=[case[0] for case in VALID])
def test_coil_file_gives_the_field_of_the_same_coils_built_in_python(
        problem_folder, name, text, coils, keywords):
    got = run_file(problem_folder, name, text, "--order", "2")
    problem = FieldProblem.from_coils(coils(problem_folder), FIELD_POINTS, **keywords)
    expected = evaluate_field(problem, order=2)
    assert got.dimension == problem.dimension and got.order == 2
    assert got.same_bits(expected)


def test_elements_beside_coils_add_their_field(problem_folder):
    text = json.dumps({"elements": ELEMENTS, "field_points": FIELD_POINTS, "expansion": {"x": 1},
                       "coils": [{"file": "coil.csv", "rotation": {"z": 0}}]})
    got = run_file(problem_folder, "p.json", text, "--order", "2")
    coils = evaluate_field(FieldProblem.from_coils(
        [file_coil(problem_folder, "coil.csv").moving(rotation=(None, None, 0))], FIELD_POINTS,
        expansion={"x": 1}), order=2)
    elements = evaluate_field(FieldProblem.from_arrays(
        ELEMENTS["points"], ELEMENTS["dl"], FIELD_POINTS, expansion={"x": 1}, dimension=2),
        order=2)
    assert np.allclose((got - (coils + elements)).flat_arrays()["coeffs"], 0, atol=1e-20)
    assert not np.allclose(elements.constant_terms(), 0)


def test_map_of_a_coil_problem_is_the_coils_field_on_the_plane(problem_folder, monkeypatch):
    drawn = {}

    def capture(plane, result, sources, path):
        drawn.update(plane=plane, result=result, sources=sources)
    monkeypatch.setattr("zyn_tools.plotting.plot_field_map", capture)
    text = json.dumps({"coils": [{"polyline": SQUARE, "current": 10, "closed": True},
                                 {"polyline": OPEN, "current": -2, "displacement": [0, 1, 2]}],
                       "field_points": FIELD_POINTS, "expansion": {"y": 3}})
    run_file(problem_folder, "p.json", text, "--order", "1", "--map-plane", "xz",
             "--map-points", "4", "--map-offset", "0.1")
    plane = drawn["plane"]
    # The wires reach the square's 1 m across and the open polyline's 0.7 m up.
    assert plane.extents == (1.25, 0.875) and plane.offset == 0.1
    coils = [square(), polyline(OPEN, -2.0)]
    expected = evaluate_field(FieldProblem.from_coils(coils, plane.points()), order=0)
    assert np.allclose(drawn["result"].values(), expected.values(), rtol=1e-13, atol=0)
    assert not np.allclose(expected.values(), 0)
    wires = coils[0] + coils[1]
    assert np.array_equal(source_outline(drawn["sources"])[1],
                          np.stack((wires.starts, wires.ends), axis=1))


def test_the_guides_tolerance_study_runs(problem_folder):
    study = next(block for block in re.findall(r"```toml\n(.*?)```", TEXT, re.S)
                 if "[[coils]]" in block)
    (problem_folder / "coil.csv").write_text(COIL_CSV[1])
    result = run_file(problem_folder, "study.toml", study, "--order", "1")
    assert result.dimension == 7 and result.n_field_points == 2


def dipole_coils():
    """DIPOLE's coils, built in Python."""
    upper, lower = (polyline(np.array(vertices), current, closed=True) for vertices, current in (
        ([[0.05, 0.03, -0.2], [0.05, 0.03, 0.2], [-0.05, 0.03, 0.2], [-0.05, 0.03, -0.2]], 1000.0),
        ([[0.05, -0.03, -0.2], [0.05, -0.03, 0.2], [-0.05, -0.03, 0.2], [-0.05, -0.03, -0.2]], 1000.0)))
    return [upper.moving(displacement=(0, 1, None)), lower.moving(current=2)]


def dipole_harmonics(order):
    """The harmonics of DIPOLE's coils at 16 points on the 10 mm circle."""
    result = evaluate_field(FieldProblem.from_coils(dipole_coils(), circle_points(0.01, 16)),
                            order=order)
    return multipoles(result, 0.01)


def run_harmonics(folder, *options):
    run_file(folder, "dipole.toml", DIPOLE, "--harmonics", "0.01", "--harmonics-points", "16",
             *options)


PANELS = (-0.22, -0.18, 0.18, 0.22)
# (options after --harmonics 0.01, the field points, the library's harmonics of the field there).
HARMONICS_RUNS = {
    "on the circle": (["--harmonics-points", "16"], circle_points(0.01, 16),
                      lambda result: multipoles(result, 0.01)),
    "on a circle about a centre": (
        ["--harmonics-points", "16", "--center", "0.002", "-0.001"],
        circle_points(0.01, 16, (0.002, -0.001)),
        lambda result: multipoles(result, 0.01, center=(0.002, -0.001))),
    "integrated over panels about the ends": (
        ["--harmonics-points", "8", "--z-range", "-0.3", "0.3", "--z-nodes", "3", "--z-panels",
         *map(str, PANELS), "--center", "0.001", "0"],
        cylinder_points(0.01, 8, -0.3, 0.3, 3, (0.001, 0.0), PANELS),
        lambda result: integrated_multipoles(result, 0.01, -0.3, 0.3, center=(0.001, 0.0),
                                             panels=PANELS)),
    "integrated with the default nodes": (
        ["--harmonics-points", "8", "--z-range", "-0.25", "0.25"],
        cylinder_points(0.01, 8, -0.25, 0.25, 10),
        lambda result: integrated_multipoles(result, 0.01, -0.25, 0.25)),
}


@pytest.mark.parametrize(("options", "points", "harmonics"), HARMONICS_RUNS.values(),
                         ids=HARMONICS_RUNS.keys())
def test_harmonics_table_and_csv_are_the_librarys(problem_folder, capsys, options, points,
                                                  harmonics):
    """--harmonics evaluates the sources on the reference circle, or on the
    circles along z: the CSV is the table of the library's harmonics there,
    and the printout shows them, their sensitivities and, integrated, the
    magnetic length and the integration error."""
    run_file(problem_folder, "dipole.toml", DIPOLE, "--order", "2", "--harmonics", "0.01", *options)
    printed = capsys.readouterr().out
    integrated = "--z-range" in options
    assert "Field harmonics at R_REF = 0.01 m" in printed and "Largest sensitivities" in printed
    result = evaluate_field(FieldProblem.from_coils(dipole_coils(), points), order=2)
    poles = harmonics(result)
    table = poles.table()
    with open(problem_folder / "out" / "zyn_harmonics.csv", newline="", encoding="utf-8") as file:
        rows = list(csv.DictReader(file))
    assert len(rows) == len(table)
    assert [row["kind"] for row in rows] == table.kind.tolist()
    np.testing.assert_array_equal([float(row["value"]) for row in rows], table.value.real)
    b_3 = next(float(row["value"]) for row in rows if row["kind"] == "b" and row["harmonic"] == "3"
               and not row["variable_1"])
    assert f"{b_3:12.4f}" in printed
    assert ("magnetic_length" in table.kind) == integrated == ("T m]" in printed)
    if integrated:
        length = float(table.value[table.kind == "magnetic_length"][0].real)
        assert f"magnetic length {length:.9g} m" in printed
        a_3 = poles.values("a")[2].real
        assert (f"{a_3:12.4f} {poles.integration_error('b')[2]:10.2e} "
                f"{poles.integration_error('a')[2]:10.2e}") in printed
        assert f"{len(points)} circles" in printed


ENTRY = re.compile(r"(x\d+) ([-+][0-9.e+-]+)/(\w+)")


@pytest.mark.parametrize(("units", "steps"), [("SI", ("m", "m", "1")), ("mm", ("mm", "mm", "1"))])
def test_harmonics_printout_names_the_variables_that_move_each_most(
        problem_folder, capsys, units, steps):
    """Per harmonic, the largest sensitivities of the library's matrix in
    the chosen units, largest first, rounding errors of 0 left out; the
    matrix is written beside the long CSV."""
    run_harmonics(problem_folder, "--order", "1", "--units", units)
    lines = capsys.readouterr().out.splitlines()
    assert max(len(line) for line in lines if str(problem_folder) not in line) <= 100
    poles = dipole_harmonics(1)
    for kind in "ba":
        matrix = sensitivity_matrix(poles, kind, ("m", "m", "1"), units)
        noise = 1e-9 * np.abs(matrix.values).max()
        for n in range(2 if kind == "b" else 1, poles.n_max + 1):
            row = matrix.values[n - 1]
            expected = [v for v in np.argsort(-np.abs(row)) if abs(row[v]) > noise]
            line = next(line for line in lines if line.startswith(f"{kind}_{n} "))
            entries = ENTRY.findall(line)
            assert [name for name, _, _ in entries] == [f"x{v}" for v in expected]
            assert [step for _, _, step in entries] == [steps[v] for v in expected]
            np.testing.assert_allclose([float(value) for _, value, _ in entries], row[expected],
                                       rtol=5e-3)
    assert not any(line.startswith("b_1 ") for line in lines)
    # The upper coil's x leads a_1, its y b_3; the lower coil's current moves a_2.
    assert [sorted(name for name, _, _ in ENTRY.findall(next(line for line in lines
                                                              if line.startswith(start))))
            for start in ("a_1 ", "b_3 ", "a_2 ")] == [["x0"], ["x1"], ["x1", "x2"]]
    write_sensitivity_csv(problem_folder / "expected.csv", poles, ("b", "a"), ("m", "m", "1"),
                          units)
    assert ((problem_folder / "out" / "zyn_harmonics_sensitivities.csv").read_text()
            == (problem_folder / "expected.csv").read_text())


def test_harmonics_values_alone_have_no_sensitivities(problem_folder, capsys):
    run_harmonics(problem_folder, "--order", "0", "--harmonics-plot", "h")
    printed = capsys.readouterr().out
    assert "b_n" in printed and "sensitivities" not in printed
    assert sorted(path.name for path in (problem_folder / "out").iterdir()) == [
        "h.png", "zyn_field.npz", "zyn_harmonics.csv"]


def test_harmonics_files_are_written_beside_each_other(problem_folder, capsys):
    run_harmonics(problem_folder, "--order", "1", "--harmonics-plot", "h.png",
                  "--harmonics-file", "h.csv")
    folder = problem_folder / "out"
    printed = capsys.readouterr().out
    for name in ("h.csv", "h_sensitivities.csv", "h.png", "h_sensitivities.png"):
        assert f"wrote {folder / name}" in printed
    for name in ("h.png", "h_sensitivities.png"):
        assert (folder / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_harmonics_plots_without_matplotlib_are_skipped_with_a_note(problem_folder, capsys,
                                                                     monkeypatch):
    for name in [name for name in sys.modules if name.split(".")[0] == "matplotlib"]:
        monkeypatch.setitem(sys.modules, name, None)
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.delitem(sys.modules, "zyn_tools.plotting", raising=False)
    run_harmonics(problem_folder, "--order", "1", "--harmonics-plot", "h")
    assert "harmonics plot skipped: matplotlib is missing" in capsys.readouterr().err
    assert not list((problem_folder / "out").glob("h*"))


BUILT = """
field_points = [[0.0, 0.0, 0.0], [0.005, 0.002, 0.01]]

[[coils]]
rotation = {z = 0}
[coils.saddle_block]
radius = 0.03
length = 0.08
half_angles = [0.9, 1.1]
current = 5000.0
arc_step = 0.1

[[coils]]
displacement = {y = 1}
[coils.racetrack]
straight_length = 0.1
radius = 0.02
current = 100.0
segments_per_end = 6
center = [0.0, 0.0, 0.05]
[coils.bundle]
width = 0.004
height = 0.002
n_width = 2
n_height = 3
"""


def test_builders_in_a_problem_file_are_the_librarys(problem_folder):
    got = run_file(problem_folder, "built.toml", BUILT, "--order", "2")
    saddle = saddle_block(0.03, 0.08, [0.9, 1.1], 5000.0, arc_step=0.1)
    track = filament_bundle(racetrack(0.1, 0.02, 100.0, 6, center=(0.0, 0.0, 0.05)),
                            0.004, 0.002, 2, 3)
    coils = [saddle.moving(rotation=(None, None, 0)), track.moving(displacement=(None, 1, None))]
    expected = evaluate_field(FieldProblem.from_coils(
        coils, [[0.0, 0.0, 0.0], [0.005, 0.002, 0.01]]), order=2)
    assert got.same_bits(expected)
