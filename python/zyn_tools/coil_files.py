"""Coil files: the straight segments of a coil from a ``.csv`` or a
``.json`` file, and the JSON reading that problem files share.

`read_coil(path)` reads a ``.csv`` or a ``.json`` file.

CSV: a header row naming the columns ``polyline,x,y,z,current`` (in any
order), then one row per vertex. Rows with the same integer ``polyline`` id
form one polyline, in file order, and must follow each other. ``current`` is
the current of the segment from this vertex to the next vertex of its
polyline, so it is empty on the last vertex of every polyline. A closed loop
repeats its first vertex at the end. Blank lines are skipped::

    polyline,x,y,z,current
    0,0,0,0,2.5
    0,1,0,0,2.5
    0,1,1,0,2.5
    0,0,0,0,
    1,0,0,1,-1
    1,0,0,2,

JSON: an object with the one key ``"polylines"``, a list of objects with the
keys ``"vertices"`` (a list of [x, y, z]), ``"current"`` (one number for the
whole polyline) and, optionally, ``"closed"`` (default false; true adds the
segment from the last vertex back to the first)::

    {"polylines": [
      {"vertices": [[0, 0, 0], [1, 0, 0], [1, 1, 0]], "current": 2.5, "closed": true},
      {"vertices": [[0, 0, 1], [0, 0, 2]], "current": -1}
    ]}

Both formats describe the same coil above. Unknown columns or keys, keys given
twice, missing or non-finite numbers (integers beyond the float range among
them), deep nesting, polylines of fewer than two vertices and zero-length
segments are errors: `CoilFileError` names the file, the line or key, and the
problem. Its messages quote only names the formats know and positions,
never other content of the file: a problem file may name any file as its
coil. Only regular files are read (symbolic links followed): a FIFO, a
device or a folder is refused before it is read.
"""

from __future__ import annotations

import csv
import io
import json
import os
import stat
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .geometry import Segments, polyline

FloatArray = NDArray[np.float64]


class CoilFileError(ValueError):
    """A coil file that cannot be read or does not describe a coil."""


_CSV_COLUMNS = ("polyline", "x", "y", "z", "current")
_JSON_POLYLINE_KEYS = ("vertices", "current", "closed")
_JSON_KEYS = {"polylines", *_JSON_POLYLINE_KEYS}
_NOT_REGULAR = ((stat.S_ISDIR, "folder"), (stat.S_ISFIFO, "FIFO"), (stat.S_ISCHR, "character device"),
                (stat.S_ISBLK, "block device"), (stat.S_ISSOCK, "socket"))
# Coil and problem files nest five levels; deeper ones are not files of ours.
_DEEPEST_NESTING = 16


def read_coil(path: str | Path) -> Segments:
    """The segments of a .csv or .json coil file (formats in the module's
    documentation); CoilFileError says what is wrong and where."""
    path = Path(path)
    readers = {".csv": _coil_from_csv, ".json": _coil_from_json}
    reader = readers.get(path.suffix.lower())
    if reader is None:
        raise CoilFileError(f"{path}: unknown coil file type {path.suffix!r}; "
                            "use .csv or .json")
    try:
        text = regular_file_text(path)
    except (OSError, ValueError) as error:
        raise CoilFileError(f"cannot read {path}: {error}") from error
    try:
        return reader(text)
    except (ValueError, TypeError) as error:
        raise CoilFileError(f"{path}: {error}") from error


def regular_file_text(path: Path) -> str:
    """The UTF-8 text of the regular file `path`, symbolic links followed.
    Anything else (a FIFO, a device, a folder) is refused with ValueError
    before it is read, and a FIFO put in its place meanwhile cannot block
    the opening; OSError when the file cannot be read."""
    _require_regular(os.stat(path).st_mode)
    with open(os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC), "rb") as file:
        _require_regular(os.fstat(file.fileno()).st_mode)
        content = file.read()
    try:
        return content.decode("utf-8")
    except UnicodeDecodeError as error:  # its message would quote the file's bytes
        raise ValueError(f"it is not UTF-8 text (at byte offset {error.start})") from None


def _require_regular(mode: int) -> None:
    if not stat.S_ISREG(mode):
        kind = next((name for is_kind, name in _NOT_REGULAR if is_kind(mode)), "special file")
        raise ValueError(f"it is a {kind}, not a regular file")


@dataclass
class _CsvPolyline:
    """The rows of one polyline while a CSV file is read."""

    ident: int
    lines: list[int] = field(default_factory=list)
    vertices: list[tuple[float, float, float]] = field(default_factory=list)
    currents: list[float | None] = field(default_factory=list)

    def add(self, line: int, vertex: tuple[float, float, float], current: float | None) -> None:
        if self.currents and self.currents[-1] is None:
            raise ValueError(f"line {line}: polyline {self.ident} goes on after line "
                             f"{self.lines[-1]}, whose current is empty; only the last vertex "
                             "of a polyline has no current")
        if self.vertices and self.vertices[-1] == vertex:
            raise ValueError(f"line {line}: the vertex repeats the one on line "
                             f"{self.lines[-1]}, a segment of zero length")
        self.lines.append(line)
        self.vertices.append(vertex)
        self.currents.append(current)

    def segments(self) -> Segments:
        if len(self.vertices) < 2:
            raise ValueError(f"line {self.lines[0]}: polyline {self.ident} has only one vertex; "
                             "a polyline needs at least two")
        if self.currents[-1] is not None:
            raise ValueError(f"line {self.lines[-1]}: the last vertex of polyline {self.ident} "
                             "must have an empty current, as no segment starts there")
        points = np.array(self.vertices)
        return Segments(points[:-1], points[1:], np.array(self.currents[:-1], np.float64))


def _coil_from_csv(text: str) -> Segments:
    rows = _csv_rows(text)
    header = next(rows, None)
    if header is None:
        raise ValueError(f"the file is empty; the first row must name the columns "
                         f"{','.join(_CSV_COLUMNS)}")
    header_line, names = header
    columns = _csv_columns(header_line, names)
    # By id, in file order: a lookup, not a scan, keeps reading linear.
    polylines: dict[int, _CsvPolyline] = {}
    last: _CsvPolyline | None = None
    for line, cells in rows:
        if len(cells) != len(columns):
            raise ValueError(f"line {line}: {len(cells)} values, but the header names "
                             f"{len(columns)} columns")
        record = dict(zip(columns, cells, strict=True))
        ident = _csv_integer(record["polyline"], line, "polyline")
        if last is None or last.ident != ident:
            if ident in polylines:
                raise ValueError(f"line {line}: polyline {ident} appears again after polyline "
                                 f"{next(reversed(polylines))}; the rows of a polyline must "
                                 "follow each other")
            last = polylines[ident] = _CsvPolyline(ident)
        vertex = (_csv_number(record["x"], line, "x"), _csv_number(record["y"], line, "y"),
                  _csv_number(record["z"], line, "z"))
        current = None if record["current"] == "" else _csv_number(record["current"], line, "current")
        last.add(line, vertex, current)
    if not polylines:
        raise ValueError("the file has a header but no vertices")
    return Segments.concatenate([polyline.segments() for polyline in polylines.values()])


def _csv_rows(text: str) -> Iterator[tuple[int, list[str]]]:
    """(line number, stripped cells) of every row that is not blank."""
    reader = csv.reader(io.StringIO(text), strict=True)
    try:
        for cells in reader:
            if any(cell.strip() for cell in cells):
                yield reader.line_num, [cell.strip() for cell in cells]
    except csv.Error as error:
        raise ValueError(f"line {reader.line_num}: {error}") from error


def _csv_columns(line: int, names: list[str]) -> list[str]:
    unknown = [position for position, name in enumerate(names, 1) if name not in _CSV_COLUMNS]
    if unknown:
        raise ValueError(f"line {line}: columns {unknown} (counted from 1) are not among the "
                         f"columns {list(_CSV_COLUMNS)}")
    repeated = sorted({name for name in names if names.count(name) > 1})
    if repeated:
        raise ValueError(f"line {line}: columns {repeated} appear more than once")
    missing = [name for name in _CSV_COLUMNS if name not in names]
    if missing:
        raise ValueError(f"line {line}: missing columns {missing}; the columns are "
                         f"{list(_CSV_COLUMNS)}")
    return names


def _csv_number(cell: str, line: int, column: str) -> float:
    try:
        value = float(cell)
    except ValueError:
        raise ValueError(f"line {line}: column '{column}' is not a number") from None
    if not np.isfinite(value):
        raise ValueError(f"line {line}: column '{column}' is not finite")
    return value


def _csv_integer(cell: str, line: int, column: str) -> int:
    try:
        return int(cell)
    except ValueError:
        raise ValueError(f"line {line}: column '{column}' is not an integer id") from None


def _coil_from_json(text: str) -> Segments:
    try:
        content = json_content(text)
    except RepeatedKeyError as error:
        key = f"the key {error.key!r}" if error.key in _JSON_KEYS else "a key"
        raise ValueError(f"not valid JSON: {key} appears twice in one object") from error
    except ValueError as error:
        raise ValueError(f"not valid JSON: {error}") from error
    if not isinstance(content, dict):
        raise ValueError("the top level must be an object with the key 'polylines'")
    if set(content) - {"polylines"}:
        raise ValueError("the top level has keys other than 'polylines', its only key")
    polylines = content.get("polylines")
    if not isinstance(polylines, list) or not polylines:
        raise ValueError("'polylines' must be a non-empty list of polyline objects")
    return Segments.concatenate([_json_polyline(entry, f"polylines[{index}]")
                           for index, entry in enumerate(polylines)])


def _json_polyline(entry: Any, name: str) -> Segments:
    if not isinstance(entry, dict):
        raise ValueError(f"{name} must be an object with the keys {list(_JSON_POLYLINE_KEYS)}")
    if set(entry) - set(_JSON_POLYLINE_KEYS):
        raise ValueError(f"{name} has keys other than {list(_JSON_POLYLINE_KEYS)}")
    for key in ("vertices", "current"):
        if key not in entry:
            raise ValueError(f"{name}: missing key '{key}'")
    vertices = entry["vertices"]
    if not isinstance(vertices, list) or not all(is_json_triple(vertex) for vertex in vertices):
        raise ValueError(f"{name}.vertices must be a list of [x, y, z] triples of numbers")
    current = entry["current"]
    if not is_json_number(current):
        raise ValueError(f"{name}.current must be a number")
    closed = entry.get("closed", False)
    if not isinstance(closed, bool):
        raise ValueError(f"{name}.closed must be true or false")
    points = json_floats(vertices, f"{name}.vertices")
    amperes = float(json_floats(current, f"{name}.current"))
    try:
        return polyline(points, amperes, closed)
    except ValueError as error:
        raise ValueError(f"{name}: {error}") from error


def json_content(text: str) -> Any:
    """The value of a JSON text; a key twice in one object is an error, as
    is nesting too deep (ValueError)."""
    return parsed_shallow(lambda source: json.loads(source, object_pairs_hook=_unique_keys), text)


class RepeatedKeyError(ValueError):
    """A key given twice in one JSON object; `key` is the key."""

    def __init__(self, key: str) -> None:
        super().__init__(f"the key {key!r} appears twice in one object")
        self.key = key


def _unique_keys(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    """One JSON object, refused when a key repeats: JSON would keep the last silently."""
    content: dict[str, Any] = {}
    for key, value in pairs:
        if key in content:
            raise RepeatedKeyError(key)
        content[key] = value
    return content


def parsed_shallow(parse: Callable[[str], Any], text: str) -> Any:
    """What `parse` reads from `text`, refused (ValueError) when arrays and
    objects nest deeper than any coil or problem file does: the parsers and
    the messages quoting values recurse, and would overflow the stack."""
    try:
        content = parse(text)
        too_deep = _nests_deeper(content, _DEEPEST_NESTING)
    except RecursionError:
        too_deep = True
    if too_deep:
        raise ValueError(f"arrays and objects nest more than {_DEEPEST_NESTING} levels deep")
    return content


def _nests_deeper(content: Any, levels: int) -> bool:
    """Whether arrays and objects in `content` nest deeper than `levels`;
    level by level, without recursion."""
    level = [content]
    for _ in range(levels + 1):
        level = [child for value in level if isinstance(value, (list, dict))
                 for child in (value.values() if isinstance(value, dict) else value)]
        if not level:
            return False
    return True


def json_floats(value: Any, name: str) -> FloatArray:
    """Numbers of a JSON or TOML file as float64; Python reads integers of
    any size, beyond the range of float64."""
    try:
        return np.array(value, dtype=np.float64)
    except OverflowError:
        raise ValueError(f"{name} has an integer beyond the range of floating-point numbers "
                         "(about 1.8e308)") from None


def is_json_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def is_json_triple(value: Any) -> bool:
    return isinstance(value, list) and len(value) == 3 and all(map(is_json_number, value))
