"""zyn-field's contract: every error one line on stderr and status 2, found
before computing and leaving no file behind; the files named as written;
Ctrl-C keeps the finished chunks and ends with status 130; --version."""

import importlib.util
import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import zyn_tools
from command_support import (
    CSV_COIL,
    DIPOLE,
    FIELD_POINTS,
    MAP_EXAMPLE,
    OPEN,
    PROBLEM,
    SQUARE,
    coil_entry,
    coil_problem,
    exit_status,
    without_pyevtk,
)
from zyn_tools import FieldResult, cost, evaluate_field, load_problem
from zyn_tools.cli import main

COMMAND = Path(sys.executable).with_name("zyn-field")
SMALL_EXAMPLE = ["--elements", "8", "--points", "3", "--no-progress"]
# Fixed, so that the memory cases do not depend on this machine.
AVAILABLE_MEMORY = 8 * 2**30


@pytest.fixture
def problem_file(tmp_path):
    path = tmp_path / "p.json"
    path.write_text(json.dumps(PROBLEM))
    return path


def error_case(name, arguments, pattern, files=None, *, available=AVAILABLE_MEMORY, computes=False, leaves=(),
               setup=None, marks=()):
    """A row of ONE_LINE_ERRORS: the command line, the error's pattern, the
    files written first, the memory the cost guard sees, whether the error is
    found only by computing, the files it leaves, and a setup step taking
    monkeypatch."""
    return pytest.param(arguments, pattern, files or {}, available, computes, leaves, setup, id=name, marks=marks)


def in_file(pattern, name="p.json"):
    """The error names the problem file first."""
    return rf"^zyn-field: error: {re.escape(name)}\b.*{pattern}"


def problem_files(rows):
    """Rows (id, {file name: text}, pattern) whose problem file is p.json or p.toml."""
    cases = []
    for name, files, pattern in rows:
        path = next(file for file in files if file.startswith("p."))
        cases.append(error_case(name, [path, "--order", "1", "--output-dir", "."], in_file(pattern, path), files))
    return cases


def nested(depth):
    return "[" * depth + "]" * depth


NEEDS_DISTRIBUTED = pytest.mark.skipif(importlib.util.find_spec("distributed") is None,
                                       reason="scheduler addresses are checked by distributed (the dask extra)")
BIG = 10**400
COIL = {"polyline": [[1, 0, 0], [0, 1, 0], [-1, 0, 0]], "current": 1, "closed": True}
BAD_CSV = "polyline,x,y,z,amps\n0,0,0,0,1\n"
COS_BLOCK = {"radius": 0.028, "first_angle": 0.1, "n_turns": 3, "cable_width": 0.015, "mid_thickness": 0.0018,
             "insulation": 0.0001, "keystone_angle": 0.026, "length": 0.2, "current": 5000.0}


def quadrants(motions=None, **keys):
    """A dipole's blocks from one cos-theta block; `motions` per block."""
    entry = {"cos_theta_block": {**COS_BLOCK, **keys.pop("block", {})}, "quadrants": "dipole", **keys}
    return entry if motions is None else {**entry, "motions": motions}
COILS_WITHOUT_ORDER = json.dumps({"coils": [{"polyline": SQUARE, "current": 10, "closed": True}],
                                  "field_points": FIELD_POINTS})
# Every error of the command, run in a folder holding p.json (PROBLEM),
# coil.csv, a folder a_folder.npz and a file a_file, plus the row's files.
ONE_LINE_ERRORS = [
    *(error_case(name, arguments, re.escape(message)) for name, arguments, message in [
    ("plot format", ["--plot", "x.xyz"], "matplotlib cannot write .xyz files"),
    ("map format", ["--map-plane", "xz", "--map-file", "m.docx"], "cannot write .docx"),
    ("npz folder missing", ["--npz", "missing/x.npz"], "folder missing does not exist"),
    ("npz is a folder", ["--npz", "a_folder"], "a_folder.npz: it is a folder"),
    ("output dir is a file", ["--output-dir", "a_file"], "File exists"),
    ("example option with a file", ["p.json", "--points", "5"],
     "--points applies to the built-in example"),
    ("plot with a file", ["p.json", "--plot", "p.png"], "--plot applies"),
    ("no-plot with a file", ["p.json", "--no-plot"], "--no-plot applies"),
    ("map option alone", ["--map-points", "5"], "--map-points needs --map-plane"),
    ("harmonics option alone", ["p.json", "--harmonics-points", "16"],
     "--harmonics-points needs --harmonics"),
    ("harmonics of the example", ["--harmonics", "0.01"], "--harmonics applies to a problem file"),
    ("harmonics radius", ["p.json", "--harmonics", "-1"], "argument --harmonics: must be positive"),
    ("harmonics file folder missing", ["p.json", "--harmonics", "0.01", "--harmonics-file",
                                       "missing/h.csv"], "folder missing does not exist"),
    ("units alone", ["p.json", "--units", "mm"], "--units needs --harmonics"),
    ("harmonics plot alone", ["p.json", "--harmonics-plot", "h"], "--harmonics-plot needs --harmonics"),
    ("units choice", ["p.json", "--harmonics", "0.01", "--units", "cm"],
     "argument --units: invalid choice: 'cm'"),
    ("harmonics plot format", ["p.json", "--harmonics", "0.01", "--harmonics-plot", "h.docx"],
     "--harmonics-plot h.docx: matplotlib cannot write .docx"),
    ("z range alone", ["p.json", "--z-range", "0", "1"], "--z-range needs --harmonics"),
    ("centre alone", ["p.json", "--center", "0", "0"], "--center needs --harmonics"),
    ("z nodes without a z range", ["p.json", "--harmonics", "0.01", "--z-nodes", "3"],
     "--z-nodes needs --z-range"),
    ("z panels without a z range", ["p.json", "--harmonics", "0.01", "--z-panels", "0.1"],
     "--z-panels needs --z-range"),
    ("z range reversed", ["p.json", "--harmonics", "0.01", "--z-range", "1", "0"],
     "argument --z-range: z_max must be above z_min, got 1.0 and 0.0"),
    ("z range not finite", ["p.json", "--harmonics", "0.01", "--z-range", "nan", "1"],
     "argument --z-range: must be a finite number, got nan"),
    ("z panels outside the range", ["p.json", "--harmonics", "0.01", "--z-range", "0", "1",
                                    "--z-panels", "0.5", "1.5"],
     "argument --z-panels: panels must ascend strictly inside (0, 1), got [0.5, 1.5]"),
    ("z panels descending", ["p.json", "--harmonics", "0.01", "--z-range", "0", "1",
                             "--z-panels", "0.6", "0.4"], "panels must ascend strictly inside"),
    ("z nodes", ["p.json", "--harmonics", "0.01", "--z-range", "0", "1", "--z-nodes", "0"],
     "argument --z-nodes: must be at least 1"),
    ("centre of one number", ["p.json", "--harmonics", "0.01", "--center", "0"],
     "argument --center: expected 2 arguments"),
    ("bad number", ["--elements", "2"], "argument --elements: must be at least 3"),
    ("unknown option", ["--elemnts", "9"], "unrecognized arguments: --elemnts"),
        ("map plane", ["--map-plane", "xw"], "argument --map-plane: invalid choice: 'xw'"),
        ("map points", ["--map-plane", "xz", "--map-points", "1"], "argument --map-points: must be at least 2"),
        ("map extent", ["--map-plane", "xz", "--map-extent", "0"], "argument --map-extent: must be positive"),
        ("map offset", ["--map-plane", "xz", "--map-offset", "nan"], "argument --map-offset: must be a finite"),
        ("map extent alone", ["--map-extent", "2"], "--map-extent needs --map-plane"),
        ("three map extents", ["--map-plane", "xz", "--map-extent", "1", "2", "3"],
         "--map-extent takes one or two lengths, got 3"),
        ("map file alone", ["--map-file", "m.png"], "--map-file needs --map-plane"),
        ("vtk without a plane", ["--map-vtk", "m"], "--map-vtk needs --map-plane"),
        ("vtk folder missing", [*MAP_EXAMPLE, "--map-vtk", "missing/m"], "the folder missing does not exist"),
        # Empty names and folders: the writers would name a file after the folder, beside it.
        ("npz empty", ["--npz", ""], "--npz: the name is empty; give a file name"),
        ("npz empty in a new folder", ["--output-dir", "new/out", "--npz", ""], "--npz: the name is empty"),
        ("npz dot", ["--output-dir", "new/out", "--npz", "."], "--npz .: that is a folder; give a file name"),
        ("npz parent", ["--output-dir", "a_folder.npz", "--npz", ".."], "--npz ..: that is a folder"),
        ("npz trailing separator", ["--npz", "results/"], "--npz results/: that is a folder"),
        ("npz an existing folder", ["--npz", "a_folder.npz"], "--npz a_folder.npz: that is a folder"),
        ("vtk empty", [*MAP_EXAMPLE, "--map-vtk", ""], "--map-vtk: the name is empty"),
        ("vtk dot", [*MAP_EXAMPLE, "--output-dir", "new/out", "--map-vtk", "."], "--map-vtk .: that is a folder"),
        ("plot empty", ["--plot", ""], "--plot: the name is empty"),
        ("map file dot", ["--map-plane", "xz", "--map-file", "."], "--map-file .: that is a folder"),
        ("harmonics file empty", ["p.json", "--harmonics", "0.01", "--harmonics-file", ""],
         "--harmonics-file: the name is empty"),
    ]),
    *(error_case(name, arguments, re.escape(message), marks=NEEDS_DISTRIBUTED) for name, arguments, message in [
    ("scheduler without port", ["--scheduler", "nonsense"], "missing port number"),
    ("scheduler protocol", ["--scheduler", "smtp://host:25"], "unknown protocol 'smtp'"),
    ("scheduler port", ["--scheduler", "tcp://host:99999"], "port 99999 out of range"),
    ]),
    error_case("sensitivity file is a folder", ["p.json", "--harmonics", "0.01", "--harmonics-file", "h.csv"],
               re.escape("h_sensitivities.csv: it is a folder"),
               setup=lambda monkeypatch: Path("h_sensitivities.csv").mkdir()),
    error_case("vtk without pyevtk", [*MAP_EXAMPLE, "--map-vtk", "m"],
               re.escape("--map-vtk: writing VTK files needs pyevtk"), setup=without_pyevtk),
    *(error_case(f"option {' '.join(arguments)}", arguments, "zyn-field --help lists the options")
      for arguments in [["--elements", "2"], ["--points", "0"], ["--radius", "-1"], ["--radius", "inf"],
                        ["--current", "nan"], ["--chunk-size", "x"], ["--order", "-1"], ["--order", "1.5"],
                        ["--unknown"]]),
    *(error_case(name, [name, "--output-dir", "new/out"], message,
                 {} if text is None else {name: text if isinstance(text, str) else json.dumps(text)})
      for name, text, message in [
    ("missing.json", None, "cannot read"),
    ("bad.json", "{\"elements\": ", "is not valid JSON"),
    ("bad.toml", "elements = [", "is not valid TOML"),
    ("list.json", "[1, 2]", "top level must be an object"),
    ("no_elements.json", {"field_points": [[0, 0, 1]]}, "missing key 'elements'"),
    ("no_dl.json", {"elements": {"points": [[1, 0, 0]]}, "field_points": [[0, 0, 1]]},
     "missing key 'elements.dl'"),
    ("typo.json", {**PROBLEM, "feild_points": []}, "unknown keys \\['feild_points'\\]"),
    ("pairs.json", {**PROBLEM, "field_points": [[0, 0]]},
     "'field_points' must be a list of \\[x, y, z\\] triples"),
    ("text.json", {**PROBLEM, "elements": {"points": [["a", 0, 0]], "dl": [[0, 1, 0]]}},
     "'elements.points' must be a list"),
    ("count.json", {**PROBLEM, "elements": {"points": [[1, 0, 0]], "dl": []}},
     "1 source points but 0 dl vectors"),
    ("axis.json", {**PROBLEM, "expansion": {"w": 0}}, "unknown coordinate 'w'"),
    ("variable.json", {**PROBLEM, "expansion": {"z": 0, "x": 1}, "dimension": 1}, "variable index 1 does not exist"),
    ("dimension.json", {**PROBLEM, "dimension": "two"}, "dimension must be an integer"),
    ("nan.json", "{\"elements\": {\"points\": [[NaN, 0, 0]], \"dl\": [[0, 1, 0]]}, "
                 "\"field_points\": [[0, 0, 1]]}", "must be finite"),
        ("nested.json", {**PROBLEM, "elements": {**PROBLEM["elements"], "current": 2}},
         r"unknown keys \['elements.current'\]"),
    ]),
    *problem_files([
    ("401-digit integer", {"p.json": json.dumps({**PROBLEM, "field_points": [[0, 0, BIG]]})},
     "'field_points' has an integer beyond the range of floating-point numbers"),
    ("401-digit integer in TOML",
     {"p.toml": f"field_points = [[0, 0, 0.5]]\n[elements]\npoints = [[1, 0, 0]]\ndl = [[0, {BIG}, 0]]\n"},
     "'elements.dl' has an integer beyond"),
    ("5000-digit integer", {"p.json": json.dumps(PROBLEM)[:-1] + ', "dimension": ' + "9" * 5000 + "}"},
     r"is not valid JSON: Exceeds the limit \(4300 digits\)"),
    ("100,000 nested brackets", {"p.json": '{"elements": ' + nested(100_000) + "}"},
     "is not valid JSON: arrays and objects nest more than 16 levels deep"),
    ("100,000 nested brackets in TOML", {"p.toml": "elements = " + nested(100_000)},
     "is not valid TOML: arrays and objects nest more than 16 levels deep"),
    ("nesting the parser takes", {"p.json": json.dumps(PROBLEM)[:-1] + ', "dimension": ' + nested(900) + "}"},
     "arrays and objects nest more than 16 levels deep"),
    ("duplicate key", {"p.json": json.dumps(PROBLEM)[:-1] + ', "field_points": [[0, 0, 1]]}'},
     "is not valid JSON: the key 'field_points' appears twice in one object"),
    ("duplicate key in a coil", {"p.json": json.dumps({"coils": [COIL], "field_points": [[0, 0, 1]]})
                                 .replace('"current": 1', '"current": 1, "current": 2')},
     "the key 'current' appears twice"),
    ("dimension 10**9", {"p.json": json.dumps({**PROBLEM, "dimension": 10**9})},
     r"the dimension 1000000000 from 'dimension' needs 67.1 GiB for the names of its variables, "
     r"more than 25% of the 8 GiB available"),
    ("expansion variable 10**9", {"p.json": json.dumps({**PROBLEM, "expansion": {"y": 10**9}})},
     "the dimension 1000000001 from expansion.y needs"),
    ("coil variable 10**9", {"p.json": json.dumps({"coils": [{**COIL, "rotation": {"z": 10**9}}],
                                                   "field_points": [[0, 0, 1]]})},
     r"the dimension 1000000001 from coils\[0\].rotation \(z\) needs"),
    ("401-digit dimension", {"p.json": json.dumps({**PROBLEM, "dimension": BIG})},
     "the dimension from 'dimension' exceeds 2147483647, the most variables the engines take"),
    ("401-digit coil variable", {"p.json": json.dumps({"coils": [{**COIL, "rotation": [0, 1, BIG]}],
                                                       "field_points": [[0, 0, 1]]})},
     r"'coils\[0\].rotation\[2\]' is beyond variable 2147483646, the last the engines take"),
    ("coordinates of 1e308", {"p.json": json.dumps({**PROBLEM, "field_points": [[1e308, -1e308, 0]]})},
     r"'field_points' holds 1e\+308; problem files take numbers up to 1e\+50 in size"),
    ("coil current of 1e300", {"p.json": json.dumps({"coils": [{**COIL, "current": 1e300}],
                                                     "field_points": [[0, 0, 1]]})},
     r"'coils\[0\].current' holds 1e\+300"),
    ("coil file of 1e60", {"p.json": json.dumps({"coils": [{"file": "c.csv"}], "field_points": [[0, 0, 1]]}),
                           "c.csv": "polyline,x,y,z,current\n0,0,0,0,1\n0,1,0,1e60,\n"},
     r"'coils\[0\].file' holds 1e\+60"),
    ("coil file of a 401-digit integer",
     {"p.json": json.dumps({"coils": [{"file": "c.json"}], "field_points": [[0, 0, 1]]}),
      "c.json": json.dumps({"polylines": [{"vertices": COIL["polyline"], "current": BIG}]})},
     r"coils\[0\].file: \S*c.json: polylines\[0\].current has an integer beyond"),
    ("coils not a list", {"p.json": json.dumps({"coils": coil_entry(), "field_points": FIELD_POINTS})},
     "'coils' must be a non-empty list"),
    ("no coils", {"p.json": coil_problem()}, "'coils' must be a non-empty list"),
    ("neither elements nor coils", {"p.json": json.dumps({"field_points": FIELD_POINTS})},
     "missing key 'elements' or 'coils'"),
    ("entry not an object", {"p.json": coil_problem(5)}, r"'coils\[0\]' must be an object"),
    ("polyline and file", {"p.json": coil_problem(coil_entry(file="coil.csv"))},
     r"'coils\[0\]' needs exactly one of the keys \[.*\], got \['file', 'polyline'\]"),
    ("neither polyline nor file", {"p.json": coil_problem({"current": 1})},
     r"'coils\[0\]' needs exactly one"),
    ("unknown key", {"p.json": coil_problem(coil_entry(), coil_entry(currrent=2))},
     r"unknown keys \['coils\[1\].currrent'\]"),
    ("current of a file coil", {"p.json": coil_problem({"file": "coil.csv", "current": 2})},
     r"unknown keys \['coils\[0\].current'\]"),
    ("pairs as vertices", {"p.json": coil_problem(coil_entry(polyline=[[0, 0], [1, 1], [1, 0]]))},
     r"'coils\[0\].polyline' must be a list of \[x, y, z\] triples"),
    ("current missing", {"p.json": coil_problem({"polyline": OPEN})},
     r"missing key 'coils\[0\].current'"),
    ("current text", {"p.json": coil_problem(coil_entry(current="1 A"))},
     r"'coils\[0\].current' must be a number, got '1 A'"),
    ("closed text", {"p.json": coil_problem(coil_entry(closed="yes"))},
     r"'coils\[0\].closed' must be true or false"),
    ("NaN vertex", {"p.json": coil_problem(coil_entry(polyline=[[0, 0, 0], [1, 0, 0],
                                                           [float("nan"), 1, 0]]))},
     r"'coils\[0\].polyline' must be finite"),
    ("infinite current", {"p.toml": f"field_points = {FIELD_POINTS}\n[[coils]]\n"
                                    f"polyline = {OPEN}\ncurrent = inf\n"},
     r"'coils\[0\].current' must be finite"),
    ("closed with two vertices", {"p.json": coil_problem(coil_entry(polyline=SQUARE[:2]))},
     r"coils\[0\].polyline: a closed polyline needs at least 3 vertices"),
    ("zero-length segment", {"p.json": coil_problem(coil_entry(polyline=[SQUARE[0]] + SQUARE))},
     r"coils\[0\].polyline: segment 0 has zero length"),
    ("missing coil file", {"p.json": coil_problem({"file": "missing.csv"})},
     r"coils\[0\].file: cannot read \S*missing.csv"),
    ("bad coil file", {"p.json": coil_problem(coil_entry(), {"file": "bad.csv"}), "bad.csv": BAD_CSV},
     r"coils\[1\].file: \S*bad.csv: line 1: columns \[5\] \(counted from 1\) are not among"),
    ("coil file type", {"p.json": coil_problem({"file": "coil.txt"}), "coil.txt": CSV_COIL},
     r"coils\[0\].file: \S*coil.txt: unknown coil file type '.txt'"),
    ("file not a path", {"p.json": coil_problem({"file": 5})},
     r"'coils\[0\].file' must be the path of a coil file, got 5"),
    ("rotation of two", {"p.json": coil_problem(coil_entry(), coil_entry(rotation=[0, 1]))},
     r"'coils\[1\].rotation' must be three variable indices"),
    ("negative variable", {"p.json": coil_problem(coil_entry(rotation=[0, 1, -1]))},
     r"'coils\[0\].rotation\[2\]' must be a variable index \(an integer from 0\), got -1"),
    ("float variable", {"p.json": coil_problem(coil_entry(displacement=[0.0, None, None]))},
     r"'coils\[0\].displacement\[0\]' must be a variable index"),
    ("unknown axis", {"p.json": coil_problem(coil_entry(displacement={"w": 0}))},
     r"unknown keys \['coils\[0\].displacement.w'\]"),
    ("negative variable in a TOML table",
     {"p.toml": f"field_points = {FIELD_POINTS}\n[[coils]]\nfile = 'coil.csv'\n"
                "displacement = {x = 0, z = -1}\n"},
     r"'coils\[0\].displacement.z' must be a variable index"),
    ("pivot without rotation", {"p.json": coil_problem(coil_entry(displacement=[0, 1, 2],
                                                             pivot=[0, 0, 0]))},
     r"'coils\[0\].pivot' needs 'coils\[0\].rotation'"),
    ("pivot of two", {"p.json": coil_problem(coil_entry(rotation=[0, 1, 2], pivot=[0, 0]))},
     r"'coils\[0\].pivot' must be \[x, y, z\]"),
    ("current variable true", {"p.json": coil_problem(coil_entry(current_variable=True))},
     r"'coils\[0\].current_variable' must be a variable index"),
    ("variable twice in a coil", {"p.json": coil_problem(coil_entry(displacement=[0, 1, 2],
                                                               rotation=[3, 1, None]))},
     r"coils\[0\]: variables \[1\] appear more than once"),
    ("variable in two kinds of motion",
     {"p.json": coil_problem(coil_entry(displacement=[1, None, None]),
                        coil_entry(rotation={"z": 1}))},
     r"variable 1 is both coils\[0\].displacement \(x\) and coils\[1\].rotation \(z\)"),
    ("expansion variable moves a coil",
     {"p.json": coil_problem(coil_entry(current_variable=0), expansion={"z": 0})},
     r"variable 0 is both expansion.z and coils\[0\].current_variable"),
    ("dimension too small",
     {"p.json": coil_problem(coil_entry(rotation=[None, None, 3]), dimension=2)},
     r"the coils use variables \[3\], which do not exist in dimension 2"),
    ("no field points", {"p.json": json.dumps({"coils": [coil_entry()]})},
     "missing key 'field_points'"),
    ("bad elements beside coils",
     {"p.json": coil_problem(coil_entry(), elements={"points": [[1, 0, 0]], "dl": []})},
     "1 source points but 0 dl vectors"),
    ("quadrants beside another builder",
     {"p.json": coil_problem({"saddle_turn": {"radius": 0.03, "length": 0.1, "half_angle": 1, "current": 1},
                              "quadrants": "dipole"})},
     r"'coils\[0\].quadrants' needs 'cos_theta_block'"),
    ("unknown symmetry", {"p.json": coil_problem(quadrants(quadrants="sextupole"))},
     r"'coils\[0\].quadrants' must be one of \['dipole', 'quadrupole'\], got 'sextupole'"),
    ("motions without quadrants", {"p.json": coil_problem({"cos_theta_block": COS_BLOCK, "motions": [{}] * 4})},
     r"'coils\[0\].motions' needs 'coils\[0\].quadrants'"),
    ("three motions for four blocks", {"p.json": coil_problem(quadrants([{}] * 3))},
     r"'coils\[0\].motions' must be a list of 4 motions, one per block of the dipole, got 3 of them"),
    ("motion keys beside motions", {"p.json": coil_problem(quadrants([{}] * 4, current_variable=0))},
     r"'coils\[0\].motions' moves each block on its own: give \['current_variable'\] in each"),
    ("unknown key of a block's motion",
     {"p.json": coil_problem(quadrants([{}, {"displacment": [0, 1, 2]}, {}, {}]))},
     r"unknown keys \['coils\[0\].motions\[1\].displacment'\]"),
    ("motion not an object", {"p.json": coil_problem(quadrants([{}, {}, 5, {}]))},
     r"'coils\[0\].motions\[2\]' must be an object of the keys"),
    ("variable of two kinds in two blocks",
     {"p.json": coil_problem(quadrants([{"displacement": {"x": 0}}, {}, {}, {"rotation": {"z": 0}}]))},
     r"variable 0 is both coils\[0\].motions\[0\].displacement \(x\) and coils\[0\].motions\[3\].rotation"),
    ("dipole block as a quadrupole's", {"p.json": coil_problem(quadrants(quadrants="quadrupole"))},
     r"coils\[0\].quadrants: block: a quadrupole's block must lie between the mid-plane and the pole"),
    ("block past the pole", {"p.json": coil_problem(quadrants(block={"n_turns": 40}))},
     r"coils\[0\].cos_theta_block: n_turns: turn \d+ reaches beyond the pole plane"),
    ("turns 10**8", {"p.json": coil_problem(quadrants(block={"n_turns": 10**8}))},
     r"coils\[0\].cos_theta_block: n_turns 100000000 cannot fit: at most \d+ cables"),
    ("filaments 10**6 x 10**6", {"p.json": coil_problem(quadrants(block={"filaments": [10**6, 10**6]}))},
     r"coils\[0\].cos_theta_block: filaments \(1000000, 1000000\) in 3 turns would make 9e\+12 segments; a coil"),
    ("filaments not whole", {"p.json": coil_problem(quadrants(block={"filaments": [1.5, 2]}))},
     r"coils\[0\].cos_theta_block: filaments\[0\] must be an integer"),
    ("bundle of 10**6 x 10**6",
     {"p.json": coil_problem(coil_entry(bundle={"width": 0.01, "height": 0.01, "n_width": 10**6,
                                                "n_height": 10**6}))},
     r"coils\[0\].bundle: n_width x n_height would make 4e\+12 segments"),
    ("fewer names than variables", {"p.json": coil_problem(coil_entry(current_variable=1), variables=["a"])},
     r"'variables' names 1 variables, but the problem has 2 \(give 'dimension'"),
    ("a name twice", {"p.json": coil_problem(coil_entry(current_variable=1), variables=["a", "a"])},
     r"'variables': variable names must differ, got \['a'\] more than once"),
    ("names not text", {"p.json": coil_problem(coil_entry(current_variable=1), variables=["a", 2])},
     r"'variables': variables must be a sequence of non-empty strings"),
    ("names not a list", {"p.json": coil_problem(coil_entry(current_variable=0), variables="a")},
     r"'variables' must be a list of names, one per variable"),
    ]),
    *(error_case(f"builder {message}", ["bad.json", "--order", "1", "--output-dir", "new/out"],
                 in_file(message, "bad.json"),
                 {"bad.json": json.dumps({"coils": [entry], "field_points": [[0, 0, 0]]})})
      for entry, message in [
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
    # Sizes beyond the segments a coil may have, refused before building.
    ({"racetrack": {"straight_length": 1, "radius": 0.1, "current": 1, "segments_per_end": 4, "turns": 10**8}},
     r"coils\[0\]\.racetrack: turns x segments_per_end would make 1e\+09 segments; a coil may have at most"),
    ({"saddle_turn": {"radius": 0.03, "length": 0.1, "half_angle": 1, "current": 1, "arc_step": 5e-324}},
     r"coils\[0\]\.saddle_turn: arc_step would make more than 1e\+308 segments"),
    ({"circular_loop": {"radius": 1, "current": 1, "n_segments": 8},
      "bundle": {"width": 0.01, "height": 0.01, "n_width": 10**6, "n_height": 10**6}},
     r"coils\[0\]\.bundle: n_width x n_height would make 8e\+12 segments"),
    ({"rectangular_coil": {"width": 1, "height": 1, "current": 1, "turns": BIG}},
     r"'coils\[0\]\.rectangular_coil\.turns' has an integer beyond the range"),
    ]),
    error_case("coils without order", ["p.json"], in_file("--order N"), {"p.json": COILS_WITHOUT_ORDER}),
    # Room for the truncated call at order 3 (about 2 KiB), not for the
    # untruncated one (56 KiB) nor for order 3 with 1 KiB. The guard is
    # evaluate_chunked's own, before it computes.
    error_case("cost of an untruncated call", ["p.json", "--output-dir", "new/out", "--no-progress"],
               "^(?!.*allow_large).*use --order N.*--allow-large", available=4096, computes=True),
    error_case("cost at an order", ["p.json", "--output-dir", "new/out", "--no-progress", "--order", "3"],
               "^(?!.*allow_large).*lower --order.*--allow-large", available=1024, computes=True),
    # A field point 1 um from an element: the untruncated series overflows near degree 50.
    error_case("field beyond double precision", ["p.json", "--output-dir", "new/out", "--no-progress"],
               r"^zyn-field: error: the field at \(0, 1e-06, 0\) has a coefficient of degree \d+ beyond double "
               r"precision", {"p.json": json.dumps({"elements": {"points": [[0, 0, 0]], "dl": [[1, 0, 0]]},
                                                   "field_points": [[0, 1e-6, 0]], "expansion": {"y": 0}})},
               computes=True),
    error_case("integrated harmonics without a main harmonic",
               ["dipole.toml", "--order", "1", "--harmonics", "0.01", "--harmonics-main", "2", "--output-dir", ".",
                "--no-progress", "--harmonics-points", "8", "--z-range", "-0.3", "0.3", "--z-nodes", "2"],
               "^zyn-field: error: --harmonics: B_2 is 0", {"dipole.toml": DIPOLE},
               computes=True, leaves=["zyn_field.npz"]),
    error_case("harmonics without a main harmonic",
               ["dipole.toml", "--order", "1", "--harmonics", "0.01", "--harmonics-main", "2", "--output-dir", ".",
                "--no-progress"], "^zyn-field: error: --harmonics: B_2 is 0", {"dipole.toml": DIPOLE},
               computes=True, leaves=["zyn_field.npz"]),
]


def listing(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*"))


@pytest.mark.parametrize(("arguments", "pattern", "files", "available", "computes", "leaves", "setup"),
                         ONE_LINE_ERRORS)
def test_errors_are_one_line_status_2_and_leave_nothing_behind(
        arguments, pattern, files, available, computes, leaves, setup, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a_folder.npz").mkdir()
    (tmp_path / "a_file").write_text("")
    for name, text in {"p.json": json.dumps(PROBLEM), "coil.csv": CSV_COIL, **files}.items():
        (tmp_path / name).write_text(text)
    monkeypatch.setattr(cost, "available_memory", lambda: available)
    if not computes:
        monkeypatch.setattr("zyn_tools.cli.evaluate_chunked", refuse_to_compute)
    if setup is not None:
        setup(monkeypatch)
    before = listing(tmp_path)
    assert exit_status(arguments) == 2
    err = capsys.readouterr().err
    assert len(err.splitlines()) == 1 and err.startswith("zyn-field: error: "), err[:500]
    assert re.search(pattern, err), err[:500]
    assert listing(tmp_path) == sorted([*before, *leaves])


def refuse_to_compute(*arguments, **options):
    raise AssertionError("computed before the error was found")


def test_unknown_keys_inside_elements_are_errors_of_load_problem(tmp_path):
    path = tmp_path / "p.json"
    path.write_text(json.dumps({**PROBLEM, "elements": {**PROBLEM["elements"], "current": 2}}))
    with pytest.raises(zyn_tools.ProblemFileError, match="elements.current"):
        load_problem(path)


@pytest.mark.parametrize(("npz", "plot", "written"), [
    ("result", "figure", ["figure.png", "result.npz"]),
    ("result.npz", "figure.svg", ["figure.svg", "result.npz"]),
    ("r.v2", "f.PDF", ["f.PDF", "r.v2.npz"]),
])
def test_messages_name_the_files_really_written(tmp_path, capsys, npz, plot, written):
    assert main(["--output-dir", str(tmp_path), "--npz", npz, "--plot", plot,
                 *SMALL_EXAMPLE]) == 0
    assert sorted(path.name for path in tmp_path.iterdir()) == written
    reported = {line.removeprefix("wrote ") for line in capsys.readouterr().out.splitlines()
                if line.startswith("wrote ")}
    assert reported == {str(tmp_path / name) for name in written}


def test_completed_runs_say_they_are_complete(tmp_path, problem_file):
    assert main([str(problem_file), "--output-dir", str(tmp_path), "--no-progress"]) == 0
    with np.load(tmp_path / "zyn_field.npz") as data:
        assert bool(data["complete"]) and data["n_points_done"] == data["n_points_total"] == 2


@pytest.mark.parametrize("available, order", [(4096, []), (1024, ["--order", "3"])])
def test_allow_large_overrides_the_cost_guard(tmp_path, problem_file, monkeypatch, available, order):
    monkeypatch.setattr(cost, "available_memory", lambda: available)
    assert main([str(problem_file), "--output-dir", str(tmp_path), "--no-progress", "--allow-large", *order]) == 0


def test_cost_guard_passes_a_truncated_call_that_fits(tmp_path, problem_file, monkeypatch):
    monkeypatch.setattr(cost, "available_memory", lambda: 4096)
    assert main([str(problem_file), "--output-dir", str(tmp_path), "--no-progress",
                 "--order", "3"]) == 0


def test_version(capsys):
    with pytest.raises(SystemExit) as stop:
        main(["--version"])
    assert stop.value.code == 0
    assert capsys.readouterr().out.strip() == f"zyn-field {zyn_tools.__version__}"
    from importlib.metadata import version
    assert zyn_tools.__version__ == version("zyn_c_backend")


# Two variables at 400 field points: a few seconds in chunks of 10 points.
LONG_PROBLEM = {
    "elements": {"points": [[np.cos(t), np.sin(t), 0] for t in np.linspace(0, 6, 16)],
                 "dl": [[-np.sin(t), np.cos(t), 0] for t in np.linspace(0, 6, 16)]},
    "field_points": [[0.01 * k, 0.0, 0.3] for k in range(400)],
    "expansion": {"x": 0, "z": 1},
}
CHUNK = 10


@pytest.mark.slow
def test_ctrl_c_keeps_the_finished_chunks_and_exits_130(tmp_path, interruptible_children):
    path = tmp_path / "long.json"
    path.write_text(json.dumps(LONG_PROBLEM))
    problem = load_problem(path)
    # Long enough for a few of the 40 chunks under this machine's load now.
    started = time.perf_counter()
    evaluate_field(problem.with_field_points(0, CHUNK))
    wait_before_signal = 0.5 + 4 * (time.perf_counter() - started)
    with subprocess.Popen([str(COMMAND), str(path), "--output-dir", str(tmp_path),
                           "--npz", "partial", "--chunk-size", str(CHUNK)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env={**os.environ, "PYTHONUNBUFFERED": "1"}) as child:
        try:
            assert child.stdout.readline().startswith("Problem ")
            time.sleep(wait_before_signal)
            child.send_signal(signal.SIGINT)
            stdout, stderr = child.communicate(timeout=30)
        finally:
            child.kill()
    assert child.returncode == 130, stderr
    assert len(stderr.splitlines()) == 1 and stderr.startswith("zyn-field: interrupted after ")
    assert f"of 400 field points; wrote them to {tmp_path / 'partial.npz'}" in stderr
    with np.load(tmp_path / "partial.npz") as data:
        done, total, complete = int(data["n_points_done"]), int(data["n_points_total"]), bool(data["complete"])
    assert 0 < done < total == 400 and done % CHUNK == 0 and not complete
    assert f"after {done} of 400" in stderr
    partial = FieldResult.load_npz(tmp_path / "partial.npz")
    for start in (0, done - CHUNK):
        expected = evaluate_field(problem.with_field_points(start, start + CHUNK))
        got = FieldResult(partial.field.slice(3 * start, 3 * (start + CHUNK)))
        assert got.same_bits(expected)
