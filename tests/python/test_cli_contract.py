"""zyn-field's contract: every error one line on stderr and status 2, found
before computing; the files named as written; Ctrl-C keeps the finished
chunks and ends with status 130; --version."""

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
from zyn_tools import FieldResult, cost, evaluate_field, load_problem
from zyn_tools.cli import main

COMMAND = Path(sys.executable).with_name("zyn-field")
SMALL_EXAMPLE = ["--elements", "8", "--points", "3", "--no-progress"]
PROBLEM = {
    "elements": {"points": [[1, 0, 0], [0, 1, 0]], "dl": [[0, 0.5, 0], [-0.5, 0, 0]]},
    "field_points": [[0, 0, 0.5], [0.2, 0.1, -0.3]],
    "expansion": {"z": 0},
}


def exit_status(arguments):
    """main's status, whether it returns or argparse exits."""
    try:
        return main(arguments)
    except SystemExit as stop:
        return stop.code


@pytest.fixture
def problem_file(tmp_path):
    path = tmp_path / "p.json"
    path.write_text(json.dumps(PROBLEM))
    return path


@pytest.fixture
def never_computes(monkeypatch):
    """Fails the test if the command reaches the back end."""
    def refuse(*arguments, **options):
        raise AssertionError("computed before the error was found")
    monkeypatch.setattr("zyn_tools.cli.evaluate_chunked", refuse)


# Run in a folder holding p.json, a folder a_folder.npz and a file a_file.
ERRORS = [
    ("plot format", ["--plot", "x.xyz"], "matplotlib cannot write .xyz files"),
    ("map format", ["--map-plane", "xz", "--map-file", "m.docx"], "cannot write .docx"),
    ("npz folder missing", ["--npz", "missing/x.npz"], "folder missing does not exist"),
    ("npz is a folder", ["--npz", "a_folder"], "a_folder.npz: it is a folder"),
    ("output dir is a file", ["--output-dir", "a_file"], "File exists"),
    ("scheduler without port", ["--scheduler", "nonsense"], "missing port number"),
    ("scheduler protocol", ["--scheduler", "smtp://host:25"], "unknown protocol 'smtp'"),
    ("scheduler port", ["--scheduler", "tcp://host:99999"], "port 99999 out of range"),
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
    ("bad number", ["--elements", "2"], "argument --elements: must be at least 3"),
    ("unknown option", ["--elemnts", "9"], "unrecognized arguments: --elemnts"),
]


@pytest.mark.parametrize(("arguments", "message"), [case[1:] for case in ERRORS],
                         ids=[case[0] for case in ERRORS])
def test_errors_are_one_line_status_2_and_found_before_computing(
        arguments, message, tmp_path, problem_file, never_computes, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a_folder.npz").mkdir()
    (tmp_path / "a_file").write_text("")
    before = sorted(path.name for path in tmp_path.iterdir())
    assert exit_status(arguments) == 2
    err = capsys.readouterr().err
    assert len(err.splitlines()) == 1 and err.startswith("zyn-field: error: "), err
    assert re.search(re.escape(message), err), err
    assert sorted(path.name for path in tmp_path.iterdir()) == before


def nested(depth):
    return "[" * depth + "]" * depth


BIG = 10**400
COIL = {"polyline": [[1, 0, 0], [0, 1, 0], [-1, 0, 0]], "current": 1, "closed": True}
TOML_ELEMENTS = "[elements]\npoints = [[1, 0, 0]]\ndl = [[0, 1, 0]]\n"
# (id, {file name: text}, the error's pattern); the problem file is p.json or p.toml.
HOSTILE = [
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
     r"the dimension 1000000000 from 'dimension' needs 134 GiB for the exponents of the 6 points "
     r"and dl vectors, more than 25% of the 8 GiB available"),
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
]


@pytest.mark.parametrize(("files", "message"), [case[1:] for case in HOSTILE],
                         ids=[case[0] for case in HOSTILE])
@pytest.mark.usefixtures("never_computes")
def test_hostile_problem_files_are_one_line_errors_naming_file_and_key(
        tmp_path, capsys, monkeypatch, files, message):
    # Fixed, so that the dimension cases do not depend on this machine.
    monkeypatch.setattr(cost, "available_memory", lambda: 8 * 2**30)
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    before = sorted(path.name for path in tmp_path.iterdir())
    path = tmp_path / next(name for name in files if name.startswith("p."))
    assert exit_status([str(path), "--order", "1", "--output-dir", str(tmp_path)]) == 2
    err = capsys.readouterr().err
    assert len(err.splitlines()) == 1 and err.startswith(f"zyn-field: error: {path}"), err[:500]
    assert re.search(message, err), err
    assert sorted(path.name for path in tmp_path.iterdir()) == before


def test_a_field_beyond_double_precision_is_one_line_and_writes_nothing(tmp_path, capsys):
    # A field point 1 um from an element: the untruncated series overflows near degree 50.
    path = tmp_path / "p.json"
    path.write_text(json.dumps({"elements": {"points": [[0, 0, 0]], "dl": [[1, 0, 0]]},
                                "field_points": [[0, 1e-6, 0]], "expansion": {"y": 0}}))
    assert exit_status([str(path), "--output-dir", str(tmp_path), "--no-progress"]) == 2
    err = capsys.readouterr().err
    assert len(err.splitlines()) == 1, err
    assert re.match(r"zyn-field: error: the field at \(0, 1e-06, 0\) has a coefficient of "
                    r"degree \d+ beyond double precision", err), err
    assert sorted(path.name for path in tmp_path.iterdir()) == ["p.json"]


def test_unknown_keys_inside_elements_are_errors(tmp_path, capsys):
    path = tmp_path / "p.json"
    path.write_text(json.dumps({**PROBLEM, "elements": {**PROBLEM["elements"], "current": 2}}))
    assert main([str(path), "--output-dir", str(tmp_path)]) == 2
    assert "unknown keys ['elements.current']" in capsys.readouterr().err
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


# Room for the truncated call at order 3 (about 2 KiB), not for the
# untruncated one (56 KiB) nor for order 3 with 1 KiB.
@pytest.mark.parametrize("available, order, advice", [
    (4096, [], "use --order N"),
    (1024, ["--order", "3"], "lower --order"),
])
def test_cost_guard_refuses_and_allow_large_overrides(tmp_path, problem_file, capsys,
                                                      monkeypatch, available, order, advice):
    monkeypatch.setattr(cost, "available_memory", lambda: available)
    arguments = [str(problem_file), "--output-dir", str(tmp_path), "--no-progress", *order]
    assert main(arguments) == 2
    err = capsys.readouterr().err
    assert len(err.splitlines()) == 1
    assert advice in err and "--allow-large" in err and "allow_large" not in err
    assert not (tmp_path / "zyn_field.npz").exists()
    assert main(arguments + ["--allow-large"]) == 0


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


def test_ctrl_c_keeps_the_finished_chunks_and_exits_130(tmp_path):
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
