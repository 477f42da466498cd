"""zyn-field with coils in the problem file: the same field as
FieldProblem.from_coils built in Python, the map of a coil problem, and bad
coil entries as one-line errors."""

import csv
import json
import re

import numpy as np
import pytest

from test_cli_contract import exit_status, never_computes  # noqa: F401 (a fixture)
from test_usage_scripts import COIL_CSV, TEXT
from zyn_tools import FieldProblem, FieldResult, evaluate_field
from zyn_tools.cli import main
from zyn_tools.coil_files import read_coil
from zyn_tools.coils import filament_bundle, racetrack, saddle_block
from zyn_tools.field_map import source_outline
from zyn_tools.geometry import polyline
from zyn_tools.harmonics import circle_points, multipoles

SQUARE = [[1, 0, 0], [0, 1, 0], [-1, 0, 0], [0, -1, 0]]
OPEN = [[0, 0, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0.7]]
FIELD_POINTS = [[0.3, 0.2, 0.5], [0.1, -0.1, -0.3]]
CSV_COIL = "polyline,x,y,z,current\n0,0,0,0,2.5\n0,1,0,0,2.5\n0,1,1,0,2.5\n0,0,0,0,\n"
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
    # The largest in-plane coordinate of the wires is the square's 1 m.
    assert plane.extent == 1.25 and plane.offset == 0.1
    coils = [square(), polyline(OPEN, -2.0)]
    expected = evaluate_field(FieldProblem.from_coils(coils, plane.points()), order=0)
    assert np.allclose(drawn["result"].values(), expected.values(), rtol=1e-13, atol=0)
    assert not np.allclose(expected.values(), 0)
    wires = coils[0] + coils[1]
    assert np.array_equal(source_outline(drawn["sources"])[1],
                          np.stack((wires.starts, wires.ends), axis=1))


@pytest.mark.usefixtures("never_computes")
def test_coils_without_order_is_a_one_line_error(problem_folder, capsys):
    path = problem_folder / "p.json"
    path.write_text(VALID[0][2])
    assert exit_status([str(path)]) == 2
    err = capsys.readouterr().err
    assert len(err.splitlines()) == 1 and err.startswith("zyn-field: error: ")
    assert str(path) in err and "--order N" in err


def test_the_guides_tolerance_study_runs(problem_folder):
    study = next(block for block in re.findall(r"```toml\n(.*?)```", TEXT, re.S)
                 if "[[coils]]" in block)
    (problem_folder / "coil.csv").write_text(COIL_CSV[1])
    result = run_file(problem_folder, "study.toml", study, "--order", "1")
    assert result.dimension == 7 and result.n_field_points == 2


def coil_entry(**keys):
    return {"polyline": SQUARE, "current": 1, "closed": True, **keys}


def problem(*coils, **keys):
    return json.dumps({"coils": list(coils), "field_points": FIELD_POINTS, **keys})


BAD_CSV = "polyline,x,y,z,amps\n0,0,0,0,1\n"
# (id, {file name: text}, the problem file, the error's pattern).
BAD = [
    ("coils not a list", {"p.json": json.dumps({"coils": coil_entry(), "field_points": FIELD_POINTS})},
     "p.json: 'coils' must be a non-empty list"),
    ("no coils", {"p.json": problem()}, "'coils' must be a non-empty list"),
    ("neither elements nor coils", {"p.json": json.dumps({"field_points": FIELD_POINTS})},
     "missing key 'elements' or 'coils'"),
    ("entry not an object", {"p.json": problem(5)}, r"'coils\[0\]' must be an object"),
    ("polyline and file", {"p.json": problem(coil_entry(file="coil.csv"))},
     r"'coils\[0\]' needs exactly one of the keys \[.*\], got \['file', 'polyline'\]"),
    ("neither polyline nor file", {"p.json": problem({"current": 1})},
     r"'coils\[0\]' needs exactly one"),
    ("unknown key", {"p.json": problem(coil_entry(), coil_entry(currrent=2))},
     r"unknown keys \['coils\[1\].currrent'\]"),
    ("current of a file coil", {"p.json": problem({"file": "coil.csv", "current": 2})},
     r"unknown keys \['coils\[0\].current'\]"),
    ("pairs as vertices", {"p.json": problem(coil_entry(polyline=[[0, 0], [1, 1], [1, 0]]))},
     r"'coils\[0\].polyline' must be a list of \[x, y, z\] triples"),
    ("current missing", {"p.json": problem({"polyline": OPEN})},
     r"missing key 'coils\[0\].current'"),
    ("current text", {"p.json": problem(coil_entry(current="1 A"))},
     r"'coils\[0\].current' must be a number, got '1 A'"),
    ("closed text", {"p.json": problem(coil_entry(closed="yes"))},
     r"'coils\[0\].closed' must be true or false"),
    ("NaN vertex", {"p.json": problem(coil_entry(polyline=[[0, 0, 0], [1, 0, 0],
                                                           [float("nan"), 1, 0]]))},
     r"'coils\[0\].polyline' must be finite"),
    ("infinite current", {"p.toml": f"field_points = {FIELD_POINTS}\n[[coils]]\n"
                                    f"polyline = {OPEN}\ncurrent = inf\n"},
     r"p.toml: 'coils\[0\].current' must be finite"),
    ("closed with two vertices", {"p.json": problem(coil_entry(polyline=SQUARE[:2]))},
     r"coils\[0\].polyline: a closed polyline needs at least 3 vertices"),
    ("zero-length segment", {"p.json": problem(coil_entry(polyline=[SQUARE[0]] + SQUARE))},
     r"coils\[0\].polyline: segment 0 has zero length"),
    ("missing coil file", {"p.json": problem({"file": "missing.csv"})},
     r"p.json: coils\[0\].file: cannot read \S*missing.csv"),
    ("bad coil file", {"p.json": problem(coil_entry(), {"file": "bad.csv"}), "bad.csv": BAD_CSV},
     r"p.json: coils\[1\].file: \S*bad.csv: line 1: unknown columns \['amps'\]"),
    ("coil file type", {"p.json": problem({"file": "coil.txt"}), "coil.txt": CSV_COIL},
     r"coils\[0\].file: \S*coil.txt: unknown coil file type '.txt'"),
    ("file not a path", {"p.json": problem({"file": 5})},
     r"'coils\[0\].file' must be the path of a coil file, got 5"),
    ("rotation of two", {"p.json": problem(coil_entry(), coil_entry(rotation=[0, 1]))},
     r"'coils\[1\].rotation' must be three variable indices"),
    ("negative variable", {"p.json": problem(coil_entry(rotation=[0, 1, -1]))},
     r"'coils\[0\].rotation\[2\]' must be a variable index \(an integer from 0\), got -1"),
    ("float variable", {"p.json": problem(coil_entry(displacement=[0.0, None, None]))},
     r"'coils\[0\].displacement\[0\]' must be a variable index"),
    ("unknown axis", {"p.json": problem(coil_entry(displacement={"w": 0}))},
     r"unknown keys \['coils\[0\].displacement.w'\]"),
    ("negative variable in a TOML table",
     {"p.toml": f"field_points = {FIELD_POINTS}\n[[coils]]\nfile = 'coil.csv'\n"
                "displacement = {x = 0, z = -1}\n"},
     r"'coils\[0\].displacement.z' must be a variable index"),
    ("pivot without rotation", {"p.json": problem(coil_entry(displacement=[0, 1, 2],
                                                             pivot=[0, 0, 0]))},
     r"'coils\[0\].pivot' needs 'coils\[0\].rotation'"),
    ("pivot of two", {"p.json": problem(coil_entry(rotation=[0, 1, 2], pivot=[0, 0]))},
     r"'coils\[0\].pivot' must be \[x, y, z\]"),
    ("current variable true", {"p.json": problem(coil_entry(current_variable=True))},
     r"'coils\[0\].current_variable' must be a variable index"),
    ("variable twice in a coil", {"p.json": problem(coil_entry(displacement=[0, 1, 2],
                                                               rotation=[3, 1, None]))},
     r"coils\[0\]: variables \[1\] appear more than once"),
    ("variable in two kinds of motion",
     {"p.json": problem(coil_entry(displacement=[1, None, None]),
                        coil_entry(rotation={"z": 1}))},
     r"variable 1 is both coils\[0\].displacement \(x\) and coils\[1\].rotation \(z\)"),
    ("expansion variable moves a coil",
     {"p.json": problem(coil_entry(current_variable=0), expansion={"z": 0})},
     r"variable 0 is both expansion.z and coils\[0\].current_variable"),
    ("dimension too small",
     {"p.json": problem(coil_entry(rotation=[None, None, 3]), dimension=2)},
     r"the coils use variables \[3\], which do not exist in dimension 2"),
    ("no field points", {"p.json": json.dumps({"coils": [coil_entry()]})},
     "missing key 'field_points'"),
    ("bad elements beside coils",
     {"p.json": problem(coil_entry(), elements={"points": [[1, 0, 0]], "dl": []})},
     "1 source points but 0 dl vectors"),
]


@pytest.mark.parametrize(("files", "message"), [case[1:] for case in BAD],
                         ids=[case[0] for case in BAD])
@pytest.mark.usefixtures("never_computes")
def test_bad_coil_entries_are_one_line_errors_before_computing(tmp_path, capsys, files, message):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    (tmp_path / "coil.csv").write_text(CSV_COIL)
    before = sorted(path.name for path in tmp_path.iterdir())
    problem_file = next(name for name in files if name.startswith("p."))
    assert exit_status([str(tmp_path / problem_file), "--order", "1",
                        "--output-dir", str(tmp_path)]) == 2
    err = capsys.readouterr().err
    assert len(err.splitlines()) == 1 and err.startswith("zyn-field: error: "), err
    assert re.search(re.escape(str(tmp_path / problem_file)) + ": ", err), err
    assert re.search(message, err), err
    assert sorted(path.name for path in tmp_path.iterdir()) == before


DIPOLE = """
field_points = [[0.0, 0.0, 0.0]]

[[coils]]
polyline = [[0.05, 0.03, -0.2], [0.05, 0.03, 0.2], [-0.05, 0.03, 0.2], [-0.05, 0.03, -0.2]]
current = 1000.0
closed = true
displacement = {x = 0, y = 1}

[[coils]]
polyline = [[0.05, -0.03, -0.2], [0.05, -0.03, 0.2], [-0.05, -0.03, 0.2], [-0.05, -0.03, -0.2]]
current = 1000.0
closed = true
current_variable = 2
"""


def test_harmonics_table_and_csv_are_the_librarys(problem_folder, capsys):
    """--harmonics evaluates the sources on the reference circle: the CSV is
    the table of multipoles there, and the printout shows the derivatives."""
    run_file(problem_folder, "dipole.toml", DIPOLE, "--order", "2", "--harmonics", "0.01",
             "--harmonics-points", "16")
    printed = capsys.readouterr().out
    assert "Field harmonics at R_REF = 0.01 m" in printed and "derivatives by the variables" in printed
    upper, lower = (polyline(np.array(vertices), current, closed=True) for vertices, current in (
        ([[0.05, 0.03, -0.2], [0.05, 0.03, 0.2], [-0.05, 0.03, 0.2], [-0.05, 0.03, -0.2]], 1000.0),
        ([[0.05, -0.03, -0.2], [0.05, -0.03, 0.2], [-0.05, -0.03, 0.2], [-0.05, -0.03, -0.2]], 1000.0)))
    coils = [upper.moving(displacement=(0, 1, None)), lower.moving(current=2)]
    result = evaluate_field(FieldProblem.from_coils(coils, circle_points(0.01, 16)), order=2)
    table = multipoles(result, 0.01).table()
    with open(problem_folder / "out" / "zyn_harmonics.csv", newline="", encoding="utf-8") as file:
        rows = list(csv.DictReader(file))
    assert len(rows) == len(table)
    assert [row["kind"] for row in rows] == table.kind.tolist()
    np.testing.assert_array_equal([float(row["value"]) for row in rows], table.value.real)
    b_3 = next(float(row["value"]) for row in rows if row["kind"] == "b" and row["harmonic"] == "3"
               and not row["variable_1"])
    assert f"{b_3:12.4f}" in printed


def test_harmonics_without_a_main_harmonic_is_a_one_line_error(problem_folder, capsys):
    path = problem_folder / "dipole.toml"
    path.write_text(DIPOLE)
    status = exit_status([str(path), "--order", "1", "--harmonics", "0.01", "--harmonics-main",
                          "2", "--output-dir", str(problem_folder / "out"), "--no-progress"])
    error = capsys.readouterr().err.strip()
    assert status == 2 and "\n" not in error
    assert error.startswith("zyn-field: error: --harmonics: B_2 is 0")
    assert not (problem_folder / "out" / "zyn_harmonics.csv").exists()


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


@pytest.mark.parametrize(("entry", "message"), [
    ({"racetrack": {"radius": 0.1}}, r"coils\[0\]\.racetrack: missing a required argument"),
    ({"racetrack": {"straight_length": 1, "radius": 0.1, "current": 1, "segments_per_end": 4,
                    "colour": 3}}, r"unexpected keyword argument 'colour'"),
    ({"saddle_turn": {"radius": "wide"}}, r"'coils\[0\]\.saddle_turn\.radius' must be a number"),
    ({"saddle_turn": [0.03]}, r"must be an object of the arguments of saddle_turn"),
    ({"circular_loop": {"radius": 1, "current": 1, "n_segments": 8}, "file": "coil.csv"},
     r"exactly one of the keys"),
    ({"circular_loop": {"radius": -1, "current": 1, "n_segments": 8}},
     r"coils\[0\]\.circular_loop: radius must be positive"),
    ({"circular_loop": {"radius": 1, "current": 1, "n_segments": 8}, "bundle": {"width": 1}},
     r"coils\[0\]\.bundle: missing a required argument"),
])
def test_bad_builders_are_one_line_errors(problem_folder, capsys, entry, message):
    path = problem_folder / "bad.json"
    path.write_text(json.dumps({"coils": [entry], "field_points": [[0, 0, 0]]}))
    status = exit_status([str(path), "--order", "1", "--output-dir", str(problem_folder / "out")])
    error = capsys.readouterr().err.strip()
    assert status == 2 and "\n" not in error and str(path) in error
    assert re.search(message, error), error
