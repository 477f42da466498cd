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
each {"polyline": [[x, y, z], ...], "current": I, "closed": false},
{"file": "coil.csv"} (read_coil; a relative path is taken from the problem
file's folder) or a builder with its keyword arguments, such as
{"saddle_block": {"radius": 0.03, "length": 0.08, "half_angles": [0.9, 1.1],
"current": 5000}} (racetrack, saddle_turn, saddle_block, circular_loop,
rectangular_coil, helix, solenoid, cos_theta_block; lengths in m, angles in
rad); "bundle": {"width": w, "height": h, "n_width": n, "n_height": m}
makes any of them a conductor of n x m filaments (filament_bundle), its
height along the cylinder's normal for the builders on a cylinder unless it
gives "up": [x, y, z]. A coil is moved by variables when it has any of
"displacement", "rotation" (three variable indices, null skipping an axis,
or a table such as {"x": 0, "z": 2}), "pivot" and "current_variable"
(Segments.moving).

"quadrants": "dipole" (or "quadrupole") beside "cos_theta_block" makes the
entry the 4 (8) blocks of cos_theta_quadrants, each a coil of its own:
"motions", a list of one motion object per block (its keys those above;
{} leaves a block fixed), moves each on its own; motion keys beside
"quadrants" instead move every block by the same variables.

"iron": {"inner_radius": R, "relative_permeability": mu_r, "center": [x, y]}
puts the coils in a circular iron yoke along z (zyn_tools.iron.CircularYoke;
mu_r defaults to ideal iron, as does "inf" in TOML; center to [0, 0]): every
coil's image current adds to the field. It needs "coils".

"variables": ["name", ...] names the variables, one name per variable of
the problem: the result (FieldProblem.variables) carries them.

Keys may not repeat. Numbers larger than 1e50, deep nesting and dimensions
whose exponent tables would not fit in memory are refused before anything
large is allocated, naming the key. Only regular files are read, the
problem file and its coil files alike. Builders' arguments that would make
more segments than a coil may have (10^7) are refused too.
"""

from __future__ import annotations

import math
import tomllib
from collections.abc import Callable
from dataclasses import replace
from inspect import signature
from pathlib import Path
from typing import Any

import numpy as np

from . import _checks, cost
from .coil_files import (
    CoilFileError,
    is_json_number,
    is_json_triple,
    json_content,
    json_floats,
    parsed_shallow,
    read_coil,
    regular_file_text,
)
from .coil_motion import MovingCoil
from .coils import cylinder_normal, filament_bundle, racetrack, saddle_block, saddle_turn
from .cos_theta import SYMMETRIES, cos_theta_block, cos_theta_quadrants
from .geometry import Segments, circular_loop, helix, polyline, rectangular_coil, solenoid
from .iron import CircularYoke
from .problem import AXES, FieldProblem, expand_points, normalized_expansion

_KNOWN_KEYS = {"elements", "coils", "field_points", "expansion", "dimension", "variables", "iron"}
_IRON_KEYS = {"inner_radius", "relative_permeability", "center"}
_ELEMENT_KEYS = {"points", "dl"}
_POLYLINE_KEYS = {"polyline", "current", "closed"}
_MOTION_KEYS = {"displacement", "rotation", "pivot", "current_variable"}
_BUILDERS: dict[str, Callable[..., Segments]] = {
    "racetrack": racetrack, "saddle_turn": saddle_turn, "saddle_block": saddle_block,
    "circular_loop": circular_loop, "rectangular_coil": rectangular_coil, "helix": helix,
    "solenoid": solenoid, "cos_theta_block": cos_theta_block, "bundle": filament_bundle,
}
"""Coil builders a file may name, and "bundle", which makes a conductor of
finite cross-section of any coil."""
_WIRE_KEYS = {"polyline", "file"} | (_BUILDERS.keys() - {"bundle"})
_ON_A_CYLINDER = {"saddle_turn", "saddle_block", "helix", "solenoid", "cos_theta_block"}
"""Builders whose "bundle" has its height along their cylinder's normal."""
_QUADRANT_KEYS = {"quadrants", "motions"}

Coil = Segments | MovingCoil
NamedCoil = tuple[str, Coil]
"""A coil and the key under which its motion is given."""

VariableUse = tuple[int, str, str]
"""(variable, role, the key that gives it)."""

# Distances a few times larger overflow double precision in the engines'
# powers of them (coil fields from about 1e60 m).
_LARGEST_NUMBER = 1e50
# The engines count variables in 32-bit integers.
_MOST_VARIABLES = _checks.INT32_MAX
# A result names every variable (cost.variable_names_bytes), the one cost
# of the dimension itself; the names may take this share of the available
# memory.
_NAMES_SHARE = 0.25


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
        text = regular_file_text(path)
    except (OSError, ValueError) as error:
        raise ProblemFileError(f"cannot read {path}: {error}") from error
    kind = "TOML" if path.suffix == ".toml" else "JSON"
    try:
        content = parsed_shallow(tomllib.loads, text) if kind == "TOML" else json_content(text)
    except ValueError as error:  # the decode errors among them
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
    points, dl = (_element_arrays(content["elements"]) if "elements" in content
                  else (np.zeros((0, 3)), np.zeros((0, 3))))
    named_coils = _coils(content["coils"], folder) if "coils" in content else []
    field_points = _number_table(_required(content, "field_points"), "field_points")
    expansion = content.get("expansion", {})
    uses = _variable_uses(named_coils, normalized_expansion(expansion))
    _check_variable_roles(uses)
    dimension = _dimension(content.get("dimension"), uses)
    names = _variable_names(content.get("variables"), dimension)
    iron = _yoke(content["iron"]) if "iron" in content else None
    if iron is not None and not named_coils:
        raise ValueError("'iron' needs 'coils': the yoke's image currents are those of the coils")
    if not named_coils:
        return replace(FieldProblem.from_arrays(points, dl, field_points, expansion=expansion,
                                                dimension=dimension), variables=names)
    problem = FieldProblem.from_coils([coil for _, coil in named_coils], field_points,
                                      expansion=expansion, dimension=dimension, iron=iron)
    return replace(problem, source_points=expand_points(points, {}, dimension, "elements.points"),
                   dl_vectors=expand_points(dl, {}, dimension, "elements.dl"), variables=names)


def _yoke(entry: Any) -> CircularYoke:
    """The "iron" object: a circular yoke, its arguments named in its keys."""
    if not isinstance(entry, dict):
        raise TypeError(f"'iron' must be an object with the keys {sorted(_IRON_KEYS)}")
    _check_keys(entry, _IRON_KEYS, "iron.")
    radius = _number(_required(entry, "inner_radius", "iron."), "iron.inner_radius")
    permeability = entry.get("relative_permeability", math.inf)
    if not (is_json_number(permeability) and math.isinf(permeability)):
        permeability = _number(permeability, "iron.relative_permeability")
    center = entry.get("center", [0.0, 0.0])
    if not (isinstance(center, list) and len(center) == 2 and all(map(is_json_number, center))):
        raise ValueError(f"'iron.center' must be [x, y], two numbers, got {center!r}")
    x, y = _checked_numbers(json_floats(center, "'iron.center'"), "iron.center")
    try:
        return CircularYoke(radius, permeability, (float(x), float(y)))
    except (ValueError, TypeError) as error:
        raise ValueError(f"iron: {error}") from error


def _element_arrays(elements: Any) -> tuple[np.ndarray, np.ndarray]:
    """The elements' source points and dl vectors."""
    if not isinstance(elements, dict):
        raise TypeError("'elements' must be an object with the keys 'points' and 'dl'")
    _check_keys(elements, _ELEMENT_KEYS, "elements.")
    return (_number_table(_required(elements, "points", "elements."), "elements.points"),
            _number_table(_required(elements, "dl", "elements."), "elements.dl"))


def _coils(entries: Any, folder: Path) -> list[NamedCoil]:
    if not isinstance(entries, list) or not entries:
        raise TypeError("'coils' must be a non-empty list of coil objects")
    return [named for index, entry in enumerate(entries)
            for named in _coil(entry, f"coils[{index}]", folder)]


def _variable_names(names: Any, dimension: int) -> tuple[str, ...]:
    """The names of "variables", one per variable of the problem."""
    if names is None:
        return ()
    if not isinstance(names, list):
        raise TypeError(f"'variables' must be a list of names, one per variable, got {names!r}")
    if len(names) != dimension:
        raise ValueError(f"'variables' names {len(names)} variables, but the problem has "
                         f"{dimension} (give 'dimension' to name variables nothing uses)")
    try:
        return _checks.variable_names(names, dimension)
    except (TypeError, ValueError) as error:
        raise ValueError(f"'variables': {error}") from None


def _dimension(given: Any, uses: list[VariableUse]) -> int:
    """`given`, else one more than the largest variable used; refused,
    naming its key, when the engines cannot count so many variables or
    their names would not fit in memory."""
    if given is None:
        largest, _, key = max(uses, default=(-1, "", "'dimension'"))
        dimension = largest + 1
    else:
        dimension, key = _checks.dimension(given), "'dimension'"
    if dimension > _MOST_VARIABLES:
        raise ValueError(f"the dimension from {key} exceeds {_MOST_VARIABLES}, the most "
                         "variables the engines take")
    names = cost.variable_names_bytes(dimension)
    available = cost.available_memory()
    if available is not None and names > _NAMES_SHARE * available:
        raise ValueError(f"the dimension {dimension} from {key} needs {names / 2**30:.3g} GiB "
                         f"for the names of its variables, more than {_NAMES_SHARE:.0%} of the "
                         f"{available / 2**30:.3g} GiB available")
    return dimension


def _coil(entry: Any, name: str, folder: Path) -> list[NamedCoil]:
    """One entry of "coils": its wires, as a bundle of filaments if it says
    so, as the blocks of a dipole or quadrupole if it has "quadrants", moved
    if it names motion variables."""
    if not isinstance(entry, dict):
        raise TypeError(f"'{name}' must be an object with one of the keys {sorted(_WIRE_KEYS)}")
    given = sorted(_WIRE_KEYS & entry.keys())
    if len(given) != 1:
        raise ValueError(f"'{name}' needs exactly one of the keys {sorted(_WIRE_KEYS)}, got {given}")
    _check_quadrant_keys(entry, given[0], name)
    if "polyline" in entry:
        _check_keys(entry, _POLYLINE_KEYS | _MOTION_KEYS | {"bundle"}, f"{name}.")
        wires = _polyline_coil(entry, name)
    elif "file" in entry:
        _check_keys(entry, {"file", "bundle"} | _MOTION_KEYS, f"{name}.")
        wires = _file_coil(entry["file"], name, folder)
        _check_size(np.concatenate((wires.starts.ravel(), wires.ends.ravel(), wires.currents)),
                    f"{name}.file")
    else:
        _check_keys(entry, {given[0], "bundle"} | _MOTION_KEYS | _QUADRANT_KEYS, f"{name}.")
        wires = _built_coil(given[0], entry[given[0]], f"{name}.{given[0]}")
    if "bundle" in entry:
        wires = _built_coil("bundle", entry["bundle"], f"{name}.bundle", wires,
                            **_bundle_defaults(given[0], entry))
    if "quadrants" in entry:
        return _quadrant_coils(wires, entry, name)
    return [(name, _moved(wires, entry, name) if _MOTION_KEYS & entry.keys() else wires)]


def _placement(builder: str, entry: dict[str, Any]) -> dict[str, Any]:
    """The builder's "center" and "axis", those given in the file."""
    return {key: value for key, value in entry[builder].items() if key in ("center", "axis")}


def _bundle_defaults(builder: str, entry: dict[str, Any]) -> dict[str, Any]:
    """filament_bundle's `up` for a builder on a cylinder, unless the file gives one:
    its cylinder's normal, the height radial."""
    bundle = entry["bundle"]
    if builder not in _ON_A_CYLINDER or not isinstance(bundle, dict) or "up" in bundle:
        return {}
    return {"up": cylinder_normal(**_placement(builder, entry))}


def _check_quadrant_keys(entry: dict[str, Any], wire_key: str, name: str) -> None:
    if "motions" in entry and "quadrants" not in entry:
        raise ValueError(f"'{name}.motions' needs '{name}.quadrants': it moves each of its blocks")
    if "quadrants" in entry and wire_key != "cos_theta_block":
        raise ValueError(f"'{name}.quadrants' needs 'cos_theta_block': it mirrors a cos-theta block "
                         f"into the other quadrants, not a {wire_key}")


def _quadrant_coils(block: Segments, entry: dict[str, Any], name: str) -> list[NamedCoil]:
    """The block and its images in the other quadrants (octants), each
    moved by its own entry of "motions", or all by the entry's motion keys."""
    symmetry = entry["quadrants"]
    if not isinstance(symmetry, str) or symmetry not in SYMMETRIES:
        raise ValueError(f"'{name}.quadrants' must be one of {sorted(SYMMETRIES)}, got {symmetry!r}")
    try:
        blocks = cos_theta_quadrants(block, symmetry, **_placement("cos_theta_block", entry))
    except ValueError as error:
        raise ValueError(f"{name}.quadrants: {error}") from error
    motions = entry.get("motions")
    if motions is None:
        moved = bool(_MOTION_KEYS & entry.keys())
        return [(name, _moved(image, entry, name) if moved else image) for image in blocks]
    shared = sorted(_MOTION_KEYS & entry.keys())
    if shared:
        raise ValueError(f"'{name}.motions' moves each block on its own: give {shared} in each "
                         "of its motions, not beside it")
    if not isinstance(motions, list) or len(motions) != len(blocks):
        got = f"{len(motions)} of them" if isinstance(motions, list) else repr(motions)
        raise ValueError(f"'{name}.motions' must be a list of {len(blocks)} motions, one per block "
                         f"of the {symmetry}, got {got}")
    named: list[NamedCoil] = []
    for index, (image, motion) in enumerate(zip(blocks, motions)):
        key = f"{name}.motions[{index}]"
        if not isinstance(motion, dict):
            raise TypeError(f"'{key}' must be an object of the keys {sorted(_MOTION_KEYS)}, got "
                            f"{motion!r}")
        _check_keys(motion, _MOTION_KEYS, f"{key}.")
        named.append((key, _moved(image, motion, key) if motion else image))
    return named


def _built_coil(builder: str, arguments: Any, name: str, *leading: Segments,
                **defaults: Any) -> Segments:
    """A builder's coil from its keyword arguments in the file: numbers and
    lists of numbers, lengths in m and angles in rad; `defaults` are
    keyword arguments the file may override."""
    if not isinstance(arguments, dict):
        raise TypeError(f"'{name}' must be an object of the arguments of {_BUILDERS[builder].__name__}")
    for key, value in arguments.items():
        values = value if isinstance(value, list) else [value]
        if not values or not all(map(is_json_number, values)):
            raise ValueError(f"'{name}.{key}' must be a number or a list of numbers, got {value!r}")
        _check_size(json_floats(values, f"'{name}.{key}'"), f"{name}.{key}")
    function = _BUILDERS[builder]
    keywords = {**defaults, **arguments}
    try:
        signature(function).bind(*leading, **keywords)
    except TypeError as error:
        raise ValueError(f"{name}: {error} (the arguments of {function.__name__}: "
                         f"{', '.join(list(signature(function).parameters)[len(leading):])})") from None
    try:
        return function(*leading, **keywords)
    except (ValueError, TypeError) as error:
        raise ValueError(f"{name}: {error}") from error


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
    # Read before the motion is built: their messages name their keys already.
    displacement = _variable_triple(entry.get("displacement"), f"{name}.displacement")
    rotation = _variable_triple(entry.get("rotation"), f"{name}.rotation")
    pivot_point = None if pivot is None else _number_triple(pivot, f"{name}.pivot")
    current_variable = None if current is None else _variable(current, f"{name}.current_variable")
    try:
        return wires.moving(displacement=displacement, rotation=rotation, pivot=pivot_point,
                            current=current_variable)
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
    if not _checks.is_integer(value) or value < 0:
        raise ValueError(f"'{name}' must be a variable index (an integer from 0), got {value!r}")
    if value >= _MOST_VARIABLES:
        raise ValueError(f"'{name}' is beyond variable {_MOST_VARIABLES - 1}, the last the "
                         "engines take")
    return int(value)


def _check_variable_roles(uses: list[VariableUse]) -> None:
    """A variable stands for one thing: a field-point coordinate or one kind
    of coil motion. Coils may share a motion variable, which moves them together."""
    first_use: dict[int, tuple[str, str]] = {}
    for variable, role, key in uses:
        first_role, first_key = first_use.setdefault(variable, (role, key))
        if role != first_role:
            raise ValueError(f"variable {variable} is both {first_key} and {key}; a variable "
                             "stands for one field-point coordinate or one kind of motion")


def _variable_uses(coils: list[NamedCoil], expansion: dict[int, int]) -> list[VariableUse]:
    """(variable, role, where it is given) for every variable the problem uses."""
    uses = [(variable, "expansion", f"expansion.{AXES[axis]}")
            for axis, variable in sorted(expansion.items())]
    for name, coil in coils:
        if not isinstance(coil, MovingCoil):
            continue
        motion = coil.motion
        for kind, triple in (("displacement", motion.displacement), ("rotation", motion.rotation)):
            uses += [(variable, f"{kind} {AXES[axis]}", f"{name}.{kind} ({AXES[axis]})")
                     for axis, variable in enumerate(triple) if variable is not None]
        if motion.current is not None:
            uses.append((motion.current, "current", f"{name}.current_variable"))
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
    if not (isinstance(value, list) and all(map(is_json_triple, value))):
        raise ValueError(f"'{name}' must be a list of [x, y, z] triples of numbers")
    return _checked_numbers(json_floats(value, f"'{name}'").reshape(-1, 3), name)


def _number_triple(value: Any, name: str) -> np.ndarray:
    if not is_json_triple(value):
        raise ValueError(f"'{name}' must be [x, y, z], three numbers, got {value!r}")
    return _checked_numbers(json_floats(value, f"'{name}'"), name)


def _number(value: Any, name: str) -> float:
    if not is_json_number(value):
        raise ValueError(f"'{name}' must be a number, got {value!r}")
    return float(_checked_numbers(json_floats(value, f"'{name}'"), name))


def _checked_numbers(values: np.ndarray, name: str) -> np.ndarray:
    # JSON and TOML both spell NaN and infinities.
    if not np.all(np.isfinite(values)):
        raise ValueError(f"'{name}' must be finite, found NaN or infinity")
    _check_size(values, name)
    return values


def _check_size(values: np.ndarray, name: str) -> None:
    largest = float(np.max(np.abs(values), initial=0.0))
    if largest > _LARGEST_NUMBER:
        raise ValueError(f"'{name}' holds {largest:.3g}; problem files take numbers up to "
                         f"{_LARGEST_NUMBER:.0e} in size, as powers of larger distances overflow "
                         "double precision")
