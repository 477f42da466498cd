"""Coil and problem files are read only when they are regular files: a FIFO,
a device or a folder is refused at once, without blocking. A coil file's
errors quote no content of the file beyond the names its format knows: a
problem file may name any readable file as its coil."""

import json
import os
import re

import pytest

from zyn_tools import CoilFileError, load_problem, read_coil
from zyn_tools.problem_file import ProblemFileError

READERS = {
    "coil .csv": ("coil.csv", read_coil, CoilFileError),
    "coil .json": ("coil.json", read_coil, CoilFileError),
    "problem .json": ("p.json", load_problem, ProblemFileError),
    "problem .toml": ("p.toml", load_problem, ProblemFileError),
}


def fifo(path):
    os.mkfifo(path)


def link_to_zero_device(path):
    path.symlink_to("/dev/zero")


def link_to_fifo(path):
    os.mkfifo(path.with_name("fifo"))
    path.symlink_to(path.with_name("fifo"))


# (makes the path, what it is)
NOT_REGULAR = {
    "FIFO": (fifo, "a FIFO"),
    "symbolic link to /dev/zero": (link_to_zero_device, "a character device"),
    "symbolic link to a FIFO": (link_to_fifo, "a FIFO"),
    "folder": (lambda path: path.mkdir(), "a folder"),
}


# A FIFO without a writer blocks a plain open() for ever; /dev/zero never ends.
@pytest.mark.timeout(10)
@pytest.mark.parametrize(("make", "kind"), NOT_REGULAR.values(), ids=NOT_REGULAR.keys())
@pytest.mark.parametrize(("name", "read", "error"), READERS.values(), ids=READERS.keys())
def test_readers_refuse_what_is_not_a_regular_file(tmp_path, name, read, error, make, kind):
    path = tmp_path / name
    make(path)
    with pytest.raises(error, match=rf"^cannot read {re.escape(str(path))}: it is {kind}, not a regular file$"):
        read(path)


@pytest.mark.timeout(10)
def test_a_fifo_put_in_place_of_a_checked_file_cannot_block(tmp_path, monkeypatch):
    regular, path = tmp_path / "regular.csv", tmp_path / "coil.csv"
    regular.write_text("polyline,x,y,z,current\n")
    os.mkfifo(path)
    real_stat = os.stat
    # The path was a regular file when it was looked at, a FIFO when opened.
    monkeypatch.setattr(os, "stat", lambda name, *rest, **options: real_stat(
        regular if os.fspath(name) == os.fspath(path) else name, *rest, **options))
    with pytest.raises(CoilFileError, match="it is a FIFO, not a regular file"):
        read_coil(path)


SECRET = "sk-live-7Hq2XbW9"
GOOD_POLYLINE = {"vertices": [[0, 0, 0], [1, 0, 0]], "current": 1}
HEADER = "polyline,x,y,z,current"
# (coil file, its content, where the error is); the secret is unknown content.
LEAKS = {
    "CSV header": ("coil.csv", f"{SECRET},password\n1,2\n", "line 1"),
    "CSV header among the known columns": ("coil.csv", f"{HEADER},{SECRET}\n", "line 1"),
    "CSV coordinate": ("coil.csv", f"{HEADER}\n0,{SECRET},0,0,1\n", "line 2"),
    "CSV current": ("coil.csv", f"{HEADER}\n0,0,0,0,{SECRET}\n", "line 2"),
    "CSV polyline id": ("coil.csv", f"{HEADER}\n{SECRET},0,0,0,1\n", "line 2"),
    "JSON key": ("coil.json", json.dumps({"polylines": [GOOD_POLYLINE], SECRET: 1}), "top level"),
    "JSON key of a polyline": ("coil.json", json.dumps({"polylines": [{**GOOD_POLYLINE, SECRET: 1}]}),
                               r"polylines\[0\]"),
    "JSON current": ("coil.json", json.dumps({"polylines": [{**GOOD_POLYLINE, "current": SECRET}]}),
                     r"polylines\[0\]\.current"),
    "JSON closed": ("coil.json", json.dumps({"polylines": [{**GOOD_POLYLINE, "closed": SECRET}]}),
                    r"polylines\[0\]\.closed"),
    "repeated JSON key": ("coil.json", f'{{"{SECRET}": 1, "{SECRET}": 2}}', "a key appears twice"),
}


@pytest.mark.parametrize(("name", "content", "place"), LEAKS.values(), ids=LEAKS.keys())
def test_errors_of_a_problem_files_coil_quote_nothing_unknown_from_it(tmp_path, name, content, place):
    (tmp_path / name).write_text(content)
    (tmp_path / "p.json").write_text(json.dumps({"coils": [{"file": name}], "field_points": [[0, 0, 0]]}))
    with pytest.raises(ProblemFileError) as caught:
        load_problem(tmp_path / "p.json")
    message = str(caught.value)
    assert SECRET not in message
    assert re.search(rf"coils\[0\]\.file: {re.escape(str(tmp_path / name))}: .*{place}", message), message


def test_text_that_is_not_utf8_is_refused_by_position_without_its_bytes(tmp_path):
    path = tmp_path / "coil.csv"
    path.write_bytes(b"polyline,x,y,z,current\n\xfe\xed\n")
    with pytest.raises(CoilFileError, match=r"cannot read .*coil.csv: it is not UTF-8 text \(at byte offset 23\)$"
                       ) as caught:
        read_coil(path)
    assert "0xfe" not in str(caught.value)
