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


def test_cost_guard_refuses_and_allow_large_overrides(tmp_path, problem_file, capsys,
                                                      monkeypatch):
    monkeypatch.setattr(cost, "_available_memory", lambda: 1024)
    arguments = [str(problem_file), "--output-dir", str(tmp_path), "--no-progress"]
    assert main(arguments) == 2
    err = capsys.readouterr().err
    assert len(err.splitlines()) == 1
    assert "--order N" in err and "--allow-large" in err and "allow_large" not in err
    assert not (tmp_path / "zyn_field.npz").exists()
    assert main(arguments + ["--allow-large"]) == 0
    assert main(arguments + ["--order", "3"]) == 0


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
