"""Reading a field problem from a JSON or TOML file.

    {
      "elements": {"points": [[x, y, z], ...], "dl": [[dx, dy, dz], ...]},
      "field_points": [[x, y, z], ...],
      "expansion": {"z": 0},
      "dimension": 1
    }

"expansion" (which field-point coordinates get "+ x_k") and "dimension"
(default: one more than the largest variable used) may be left out.

"coils" takes the place of "elements", or adds to them: a list of coils,
each {"polyline": [[x, y, z], ...], "current": I, "closed": false} or
{"file": "coil.csv"} (read_coil; a relative path is taken from the problem
file's folder), moved by variables when it has any of "displacement",
"rotation" (three variable indices, null skipping an axis, or a table such
as {"x": 0, "z": 2}), "pivot" and "current_variable" (Segments.moving).
"""

from __future__ import annotations

import json
import tomllib
from dataclasses import replace
from pathlib import Path
from typing import Any

import numpy as np

from .geometry import CoilFileError, Segments, _is_json_number, _is_json_triple, polyline, read_coil
from .moving import MovingCoil
from .problem import AXES, FieldProblem, _normalized_expansion, expand_points

_KNOWN_KEYS = {"elements", "coils", "field_points", "expansion", "dimension"}
_ELEMENT_KEYS = {"points", "dl"}
_POLYLINE_KEYS = {"polyline", "current", "closed"}
_MOTION_KEYS = {"displacement", "rotation", "pivot", "current_variable"}

Coil = Segments | MovingCoil


class ProblemFileError(ValueError):
    """A problem file that cannot be read or does not describe a problem."""


def load_problem(path: str | Path) -> FieldProblem:
    """The problem in a .json or .toml file; ProblemFileError says what is wrong."""
    path = Path(path)
    content = _parse_file(path)
    try:
        return _problem_from_mapping(content, path.parent)
    except (ValueError, TypeError) as error:
        raise ProblemFileError(f"{path}: {error}") from error


def _parse_file(path: Path) -> dict[str, Any]:
    try:
        text = path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        raise ProblemFileError(f"cannot read {path}: {error}") from error
    try:
        content = tomllib.loads(text) if path.suffix == ".toml" else json.loads(text)
    except (json.JSONDecodeError, tomllib.TOMLDecodeError) as error:
        kind = "TOML" if path.suffix == ".toml" else "JSON"
        raise ProblemFileError(f"{path} is not valid {kind}: {error}") from error
    if not isinstance(content, dict):
        raise ProblemFileError(f"{path}: the top level must be an object with the keys "
                               f"{sorted(_KNOWN_KEYS)}")
    return content


def _problem_from_mapping(content: dict[str, Any], folder: Path) -> FieldProblem:
    """`folder` is where relative coil file paths start."""
    _check_keys(content, _KNOWN_KEYS, "")
    if not {"elements", "coils"} & content.keys():
        raise ValueError("missing key 'elements' or 'coils': the problem has no sources")
    if "coils" not in content:
        points, dl = _element_arrays(content["elements"])
        return FieldProblem.from_arrays(
            points, dl, _number_table(_required(content, "field_points"), "field_points"),
            expansion=content.get("expansion", {}), dimension=content.get("dimension"))
    problem = _coil_problem(content, folder)
    if "elements" not in content:
        return problem
    points, dl = _element_arrays(content["elements"])
    return replace(problem,
                   source_points=expand_points(points, {}, problem.dimension, "elements.points"),
                   dl_vectors=expand_points(dl, {}, problem.dimension, "elements.dl"))


def _element_arrays(elements: Any) -> tuple[np.ndarray, np.ndarray]:
    """The elements' source points and dl vectors."""
    if not isinstance(elements, dict):
        raise TypeError("'elements' must be an object with the keys 'points' and 'dl'")
    _check_keys(elements, _ELEMENT_KEYS, "elements.")
    return (_number_table(_required(elements, "points", "elements."), "elements.points"),
            _number_table(_required(elements, "dl", "elements."), "elements.dl"))


def _coil_problem(content: dict[str, Any], folder: Path) -> FieldProblem:
    entries = content["coils"]
    if not isinstance(entries, list) or not entries:
        raise TypeError("'coils' must be a non-empty list of coil objects")
    coils = [_coil(entry, f"coils[{index}]", folder) for index, entry in enumerate(entries)]
    expansion = content.get("expansion", {})
    _check_variable_roles(coils, _normalized_expansion(expansion))
    return FieldProblem.from_coils(
        coils, _number_table(_required(content, "field_points"), "field_points"),
        expansion=expansion, dimension=content.get("dimension"))


def _coil(entry: Any, name: str, folder: Path) -> Coil:
    """One entry of "coils": its wires, moved if it names motion variables."""
    if not isinstance(entry, dict):
        raise TypeError(f"'{name}' must be an object with the key 'polyline' or 'file'")
    if ("polyline" in entry) == ("file" in entry):
        raise ValueError(f"'{name}' needs exactly one of the keys 'polyline' and 'file'")
    if "polyline" in entry:
        _check_keys(entry, _POLYLINE_KEYS | _MOTION_KEYS, f"{name}.")
        wires = _polyline_coil(entry, name)
    else:
        _check_keys(entry, {"file"} | _MOTION_KEYS, f"{name}.")
        wires = _file_coil(entry["file"], name, folder)
    return _moved(wires, entry, name) if _MOTION_KEYS & entry.keys() else wires


def _polyline_coil(entry: dict[str, Any], name: str) -> Segments:
    vertices = _number_table(_required(entry, "polyline", f"{name}."), f"{name}.polyline")
    current = _number(_required(entry, "current", f"{name}."), f"{name}.current")
    closed = entry.get("closed", False)
    if not isinstance(closed, bool):
        raise TypeError(f"'{name}.closed' must be true or false, got {closed!r}")
    try:
        return polyline(vertices, current, closed)
    except ValueError as error:
        raise ValueError(f"{name}.polyline: {error}") from error


def _file_coil(file: Any, name: str, folder: Path) -> Segments:
    if not isinstance(file, str) or not file:
        raise TypeError(f"'{name}.file' must be the path of a coil file, got {file!r}")
    try:
        return read_coil(folder / file)
    except CoilFileError as error:
        raise ValueError(f"{name}.file: {error}") from error


def _moved(wires: Segments, entry: dict[str, Any], name: str) -> MovingCoil:
    if "pivot" in entry and entry.get("rotation") is None:
        raise ValueError(f"'{name}.pivot' needs '{name}.rotation': it is the point turned about")
    pivot = entry.get("pivot")
    current = entry.get("current_variable")
    try:
        return wires.moving(
            displacement=_variable_triple(entry.get("displacement"), f"{name}.displacement"),
            rotation=_variable_triple(entry.get("rotation"), f"{name}.rotation"),
            pivot=None if pivot is None else _number_triple(pivot, f"{name}.pivot"),
            current=None if current is None else _variable(current, f"{name}.current_variable"))
    except ValueError as error:
        raise ValueError(f"{name}: {error}") from error


def _variable_triple(value: Any, name: str) -> tuple[int | None, ...] | None:
    """Variables for x, y and z: a list of three (null skips an axis) or, as
    TOML has no null, a table of the axes used."""
    if value is None:
        return None
    if isinstance(value, dict):
        _check_keys(value, set(AXES), f"{name}.")
        return tuple(_optional_variable(value.get(axis), f"{name}.{axis}") for axis in AXES)
    if isinstance(value, list) and len(value) == 3:
        return tuple(_optional_variable(index, f"{name}[{axis}]")
                     for axis, index in enumerate(value))
    raise TypeError(f"'{name}' must be three variable indices [x, y, z] (null skips an axis) "
                    f"or a table of axes such as {{\"x\": 0, \"z\": 2}}, got {value!r}")


def _optional_variable(value: Any, name: str) -> int | None:
    return None if value is None else _variable(value, name)


def _variable(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError(f"'{name}' must be a variable index (an integer from 0), got {value!r}")
    return value


def _check_variable_roles(coils: list[Coil], expansion: dict[int, int]) -> None:
    """A variable stands for one thing: a field-point coordinate or one kind
    of coil motion. Coils may share a motion variable, which moves them together."""
    first_use: dict[int, tuple[str, str]] = {}
    for variable, role, key in _variable_uses(coils, expansion):
        first_role, first_key = first_use.setdefault(variable, (role, key))
        if role != first_role:
            raise ValueError(f"variable {variable} is both {first_key} and {key}; a variable "
                             "stands for one field-point coordinate or one kind of motion")


def _variable_uses(coils: list[Coil], expansion: dict[int, int]) -> list[tuple[int, str, str]]:
    """(variable, role, where it is given) for every variable the problem uses."""
    uses = [(variable, "expansion", f"expansion.{AXES[axis]}")
            for axis, variable in sorted(expansion.items())]
    for index, coil in enumerate(coils):
        if not isinstance(coil, MovingCoil):
            continue
        motion = coil.motion
        for kind, triple in (("displacement", motion.displacement), ("rotation", motion.rotation)):
            uses += [(variable, f"{kind} {AXES[axis]}", f"coils[{index}].{kind} ({AXES[axis]})")
                     for axis, variable in enumerate(triple) if variable is not None]
        if motion.current is not None:
            uses.append((motion.current, "current", f"coils[{index}].current_variable"))
    return uses


def _check_keys(content: dict[str, Any], known: set[str], prefix: str) -> None:
    unknown = sorted(f"{prefix}{key}" for key in set(content) - known)
    if unknown:
        raise ValueError(f"unknown keys {unknown}; known keys are "
                         f"{sorted(prefix + key for key in known)}")


def _required(content: dict[str, Any], key: str, prefix: str = "") -> Any:
    if key not in content:
        raise ValueError(f"missing key '{prefix}{key}'")
    return content[key]


def _number_table(value: Any, name: str) -> np.ndarray:
    """A list of [x, y, z] triples of finite numbers."""
    if not (isinstance(value, list) and all(map(_is_json_triple, value))):
        raise ValueError(f"'{name}' must be a list of [x, y, z] triples of numbers")
    return _finite(np.array(value, dtype=np.float64).reshape(-1, 3), name)


def _number_triple(value: Any, name: str) -> np.ndarray:
    if not _is_json_triple(value):
        raise ValueError(f"'{name}' must be [x, y, z], three numbers, got {value!r}")
    return _finite(np.array(value, dtype=np.float64), name)


def _number(value: Any, name: str) -> float:
    if not _is_json_number(value):
        raise ValueError(f"'{name}' must be a number, got {value!r}")
    return float(_finite(np.array(value, dtype=np.float64), name))


def _finite(values: np.ndarray, name: str) -> np.ndarray:
    # JSON and TOML both spell NaN and infinities.
    if not np.all(np.isfinite(values)):
        raise ValueError(f"'{name}' must be finite, found NaN or infinity")
    return values
