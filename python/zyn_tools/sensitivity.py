"""Sensitivities of the field harmonics to the variables of a tolerance study:
d b_n / d x_v for every harmonic n (rows) and variable v (columns), per a
chosen step of each variable.

A variable's unit (FieldProblem.variable_units) is "m" (a displacement or a
field-point shift), "rad" (a rotation angle) or "1" (a relative current
change, or any other variable). Units "SI" give sensitivities per m and per
rad, units "mm" per mm and per mrad; "1" variables are per `relative_step`
of them in either (default 1, a doubled current; 1e-4 gives them per
"unit", a change of 1e-4 of the current).
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from . import _checks
from .atomic_files import write_csv
from .harmonics import Multipoles

FloatArray = NDArray[np.float64]

VARIABLE_UNITS = ("m", "rad", "1")
"""What FieldProblem.variable_units gives for each variable."""

_UNITS_OF = {"b": ("b", "a"), "a": ("b", "a"), "B": ("B", "A"), "A": ("B", "A")}
"""The kinds of harmonics in the unit of each."""

UNIT_STEPS = {"SI": {"m": (1.0, "m"), "rad": (1.0, "rad")},
              "mm": {"m": (1e-3, "mm"), "rad": (1e-3, "mrad")}}
"""For each choice of units, the step of a variable in m and in rad that a
sensitivity is per, and its name."""

@dataclass(frozen=True, eq=False)
class SensitivityMatrix:
    """values[n - 1, v]: the change of harmonic n of `kind` per `steps[v]`
    of variable v, where every variable is 0 (the first derivative times
    the step). Kinds "b", "a" in units of 1e-4 of the main harmonic, "B",
    "A" in T (T m integrated)."""

    kind: str
    values: FloatArray
    """Shape (n_max, number of variables)."""
    variables: tuple[str, ...]
    steps: tuple[str, ...]
    """The step of each variable: "m", "mm", "rad", "mrad", "1", "0.0001", ..."""

    @property
    def row_names(self) -> list[str]:
        """b1, b2, ... for kind "b"."""
        return [f"{self.kind}{n}" for n in range(1, len(self.values) + 1)]

    def largest(self, count: int) -> NDArray[np.intp]:
        """The columns of the `count` largest |values| of each row, largest
        first, shape (n_max, min(count, number of variables))."""
        count = _checks.integer(count, "count", minimum=1)
        order = np.argsort(-np.abs(self.values), axis=1, kind="stable")
        result: NDArray[np.intp] = order[:, :count]
        return result


def sensitivity_matrix(multipoles: Multipoles, kind: str = "b",
                       variable_units: Sequence[str] | None = None, units: str = "SI",
                       relative_step: float = 1.0) -> SensitivityMatrix:
    """d(kind_n) / d(variable) of `multipoles` for n = 1 .. n_max and every
    variable, per the variable's step: per m and rad (`units="SI"`) or per
    mm and mrad (`units="mm"`) as `variable_units` (one of "m", "rad", "1"
    per variable, FieldProblem.variable_units(); None: all "1") says, and
    per `relative_step` of a "1" variable. Needs harmonics exact to degree
    >= 1 and real (complex field points or sources give complex ones)."""
    if not isinstance(multipoles, Multipoles):
        raise TypeError(f"multipoles must be Multipoles, got {type(multipoles).__name__}")
    factors, names = variable_steps(variable_units, len(multipoles.variables), units,
                                    relative_step)
    require_real(multipoles, kind, "sensitivities are read from real ones")
    return SensitivityMatrix(kind, multipoles.gradients(kind).real * factors, multipoles.variables,
                             names)


def require_real(multipoles: Multipoles, kind: str, use: str) -> None:
    """Refuses harmonics of `kind` whose values, or those of the other kind
    of their unit ("b" and "a", "B" and "A"), are complex, saying what needs
    real ones: real fields give real harmonics."""
    # An unknown kind goes to `values`, which names it.
    values = np.concatenate([multipoles.values(each) for each in _UNITS_OF.get(kind, (kind,))])
    if np.any(values.imag):
        raise ValueError(f"the harmonics are complex (complex field points or sources): {use}")


def variable_steps(variable_units: Sequence[str] | None, dimension: int, units: str = "SI",
                   relative_step: float = 1.0) -> tuple[FloatArray, tuple[str, ...]]:
    """The step of every variable in its own unit, and its name: for units
    "m" and "rad" from UNIT_STEPS[units], for "1" `relative_step`."""
    if units not in UNIT_STEPS:
        raise ValueError(f"units must be one of {', '.join(map(repr, UNIT_STEPS))}, "
                         f"got {units!r}")
    relative = (_checks.positive(relative_step, "relative_step"), f"{relative_step:g}")
    steps = {**UNIT_STEPS[units], "1": relative}
    given = _checked_units(variable_units, dimension)
    return (np.array([steps[unit][0] for unit in given], np.float64),
            tuple(steps[unit][1] for unit in given))


def write_sensitivity_csv(path: str | os.PathLike[str], multipoles: Multipoles,
                          kinds: Sequence[str] = ("b", "a"),
                          variable_units: Sequence[str] | None = None, units: str = "SI",
                          relative_step: float = 1.0) -> None:
    """Writes the sensitivity matrices of `kinds` (sensitivity_matrix) one
    below the other: the header harmonic,<variable names>, then one row per
    harmonic named by its kind and n (b1, b2, ..., a1, ...)."""
    if isinstance(kinds, str) or not kinds:
        raise ValueError(f"kinds must be a non-empty sequence such as ('b', 'a'), got {kinds!r}")
    matrices = [sensitivity_matrix(multipoles, kind, variable_units, units, relative_step)
                for kind in kinds]
    write_csv(path, ["harmonic", *multipoles.variables],
              [[name, *row] for matrix in matrices
               for name, row in zip(matrix.row_names, matrix.values.tolist())])


def _checked_units(variable_units: Sequence[str] | None, dimension: int) -> tuple[str, ...]:
    if variable_units is None:
        return ("1",) * dimension
    if isinstance(variable_units, str):
        raise TypeError("variable_units must be a sequence of units, one per variable, such as "
                        "FieldProblem.variable_units() gives")
    given = tuple(variable_units)
    if len(given) != dimension:
        raise ValueError(f"variable_units holds {len(given)} units for {dimension} variables")
    unknown = [unit for unit in given if unit not in VARIABLE_UNITS]
    if unknown:
        raise ValueError(f"variable_units holds {unknown[0]!r}: use "
                         f"{', '.join(map(repr, VARIABLE_UNITS))}")
    return given
