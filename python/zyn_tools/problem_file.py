"""Reading a field problem from a JSON or TOML file.

    {
      "elements": {"points": [[x, y, z], ...], "dl": [[dx, dy, dz], ...]},
      "field_points": [[x, y, z], ...],
      "expansion": {"z": 0},
      "dimension": 1
    }

"expansion" (which field-point coordinates get "+ x_k") and "dimension"
(default: one more than the largest variable used) may be left out.
"""

from __future__ import annotations

import json
import tomllib
from pathlib import Path
from typing import Any

import numpy as np

from .problem import FieldProblem

_KNOWN_KEYS = {"elements", "field_points", "expansion", "dimension"}
_ELEMENT_KEYS = {"points", "dl"}


class ProblemFileError(ValueError):
    """A problem file that cannot be read or does not describe a problem."""


def load_problem(path: str | Path) -> FieldProblem:
    """The problem in a .json or .toml file; ProblemFileError says what is wrong."""
    path = Path(path)
    content = _parse_file(path)
    try:
        return _problem_from_mapping(content)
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


def _problem_from_mapping(content: dict[str, Any]) -> FieldProblem:
    _check_keys(content, _KNOWN_KEYS, "")
    elements = _required(content, "elements")
    if not isinstance(elements, dict):
        raise TypeError("'elements' must be an object with the keys 'points' and 'dl'")
    _check_keys(elements, _ELEMENT_KEYS, "elements.")
    return FieldProblem.from_arrays(
        _number_table(_required(elements, "points", "elements."), "elements.points"),
        _number_table(_required(elements, "dl", "elements."), "elements.dl"),
        _number_table(_required(content, "field_points"), "field_points"),
        expansion=content.get("expansion", {}),
        dimension=content.get("dimension"),
    )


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
    """A list of [x, y, z] triples of numbers."""
    rows_ok = isinstance(value, list) and all(
        isinstance(row, list)
        and len(row) == 3
        and all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in row)
        for row in value
    )
    if not rows_ok:
        raise ValueError(f"'{name}' must be a list of [x, y, z] triples of numbers")
    return np.array(value, dtype=np.float64).reshape(-1, 3)
