"""Field harmonics (multipoles) on a circle, and integrated along z, as series
in the field's variables: how a magnet's harmonics move with its coils.

Convention. In the plane of a circle of radius R_ref about (x0, y0),

    B_y + i B_x = sum_{n >= 1} (B_n + i A_n) ((x - x0 + i (y - y0)) / R_ref)^(n - 1),

n = 1 the dipole, 2 the quadrupole, ...; B_n is normal and A_n skew, in T
(T m integrated along z). The normalised harmonics are
b_n + i a_n = 1e4 (B_n + i A_n) / B_main, in units of 1e-4 of the main
harmonic (main = 1 for a dipole, 2 for a quadrupole, ...). R_ref is the
radius of the circle the field is sampled on.

From N field points at the angles theta_j = 2 pi j / N on the circle,

    B_n = (1/N) sum_j [B_y cos((n - 1) theta_j) + B_x sin((n - 1) theta_j)],
    A_n = (1/N) sum_j [B_x cos((n - 1) theta_j) - B_y sin((n - 1) theta_j)],

applied to every coefficient of the field's series, so that the harmonics
are series in the same variables, linear in the field: for real
coefficients, the real and imaginary parts of the discrete Fourier
transform of B_y + i B_x; for complex ones, the same real-linear sums.

Aliasing. In a 3-D field, B_y + i B_x on a circle also holds powers of
conj(x + i y), the z-dependent parts of each harmonic m (e^(-i (m + 1)
theta)); N points then mix harmonic n with harmonic n + N and with those
parts of harmonic N - n. So N points resolve the harmonics n < N / 2,
n_max = (N - 1) // 2, the same bound as an analysis of the radial field.

Integrated harmonics come from circles at the Gauss-Legendre nodes of
[z_min, z_max] (`cylinder_points`), summed with its weights. The magnetic
length is the integrated main harmonic over the main harmonic at the middle
of the range, which is the middle node of an odd number of nodes.
"""

from __future__ import annotations

import csv
import os
from dataclasses import dataclass
from functools import cached_property

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _checks
from .atomic_files import replaced_atomically
from .flat import SeriesGroup
from .result import FieldResult, first_derivatives, second_derivatives
from .series import Series, canonical_permutation

FloatArray = NDArray[np.float64]

POINT_TOLERANCE = 1e-9
"""How far a field point may be from its place on the circle, relative to
the circle's radius (or the cylinder's length, when longer)."""

ZERO_MAIN = 1e-12
"""A main harmonic at most this fraction of the largest harmonic is 0, up to
rounding: nothing to normalise by."""

UNITS = 1e4
"""b_n and a_n are in units of 1e-4 of the main harmonic."""


def circle_points(radius: float, n_points: int, center: ArrayLike = (0.0, 0.0),
                  z: float = 0.0) -> FloatArray:
    """`n_points` points on the circle of `radius` [m] about `center` (x0, y0)
    in the plane at `z`, at the angles 2 pi j / n_points counted from +x;
    shape (n_points, 3). `multipoles` reads the field there."""
    radius = _checks.positive(radius, "radius")
    x0, y0 = _center(center)
    angles = _angles(_checks.integer(n_points, "n_points", minimum=1))
    return np.stack([x0 + radius * np.cos(angles), y0 + radius * np.sin(angles),
                     np.full_like(angles, _checks.real_number(z, "z"))], axis=1)


def cylinder_points(radius: float, n_points: int, z_min: float, z_max: float, n_z: int,
                    center: ArrayLike = (0.0, 0.0)) -> FloatArray:
    """Circles of `circle_points` at the n_z Gauss-Legendre nodes of
    [z_min, z_max], ascending; shape (n_z, n_points, 3).
    `integrated_multipoles` reads the field there."""
    nodes, _ = _gauss_legendre(z_min, z_max, n_z)
    return np.stack([circle_points(radius, n_points, center, float(z)) for z in nodes])


@dataclass(frozen=True, eq=False)
class HarmonicsTable:
    """Harmonics, their first and second derivatives, in long format: row r
    is, for harmonic `harmonic[r]`, quantity `kind[r]`, its value (both
    variable columns ""), its first derivative by `variable_1[r]`
    (`variable_2[r]` ""), or its second derivative by both, factorials
    applied, where every variable is 0. Kinds: "B" and "A" (T, or T m
    integrated), "b" and "a" (1e-4 of B_main), "magnetic_length" (m).
    `pandas.DataFrame(dataclasses.asdict(table))` makes a data frame of it."""

    harmonic: NDArray[np.int64]
    kind: NDArray[np.str_]
    variable_1: NDArray[np.str_]
    variable_2: NDArray[np.str_]
    value: NDArray[np.complex128]

    def __len__(self) -> int:
        return len(self.value)

    def write_csv(self, path: str | os.PathLike[str]) -> None:
        """Writes the columns harmonic,kind,variable_1,variable_2,value (the
        real part), and value_imag last when any value is complex; whole or
        not at all (an interrupted write leaves an existing file as it was)."""
        columns = [self.harmonic, self.kind, self.variable_1, self.variable_2, self.value.real]
        header = ["harmonic", "kind", "variable_1", "variable_2", "value"]
        if np.any(self.value.imag):
            columns.append(self.value.imag)
            header.append("value_imag")
        with (replaced_atomically(path) as temporary,
              open(temporary, "w", newline="", encoding="utf-8") as file):
            writer = csv.writer(file)
            writer.writerow(header)
            writer.writerows(zip(*(column.tolist() for column in columns)))


@dataclass(frozen=True, eq=False)
class Multipoles:
    """The harmonics B_n + i A_n, n = 1 .. n_max, as series in the result's
    `variables`, exact to `exact_degree` (None: every degree), with
    B_y + i B_x = sum_n (B_n + i A_n) ((x - x0 + i (y - y0)) / radius)^(n - 1),
    (x0, y0) = `center`.

    On a circle (`multipoles`) they are in T; integrated along z
    (`integrated_multipoles`, `z_range` set) in T m, and `magnetic_length`
    gives the magnetic length.
    """

    normals: tuple[Series, ...]
    """B_1 .. B_n_max."""
    skews: tuple[Series, ...]
    """A_1 .. A_n_max."""
    radius: float
    main: int
    center: tuple[float, float]
    variables: tuple[str, ...]
    exact_degree: int | None
    z_range: tuple[float, float] | None = None
    main_at_middle: Series | None = None
    """Integrated: B_main at the middle of z_range (None for an even n_z)."""

    @property
    def n_max(self) -> int:
        return len(self.normals)

    def normal(self, n: int) -> Series:
        """B_n, the normal harmonic n (1: dipole), in T (T m integrated)."""
        return self.normals[self.checked_harmonic(n)]

    def skew(self, n: int) -> Series:
        """A_n, the skew harmonic n, in T (T m integrated)."""
        return self.skews[self.checked_harmonic(n)]

    def b(self, n: int) -> Series:
        """b_n = 1e4 B_n / B_main, in units of 1e-4 of the main harmonic: the
        series quotient, exact to `exact_degree`."""
        return self.per_main(UNITS * self.normal(n), self.main_harmonic(), self.largest, "B")

    def a(self, n: int) -> Series:
        """a_n = 1e4 A_n / B_main, in units of 1e-4 of the main harmonic."""
        return self.per_main(UNITS * self.skew(n), self.main_harmonic(), self.largest, "B")

    @property
    def magnetic_length(self) -> Series:
        """The integrated main harmonic over the main harmonic at the middle
        of z_range, in m, as a series quotient exact to `exact_degree`."""
        if self.z_range is None:
            raise ValueError("harmonics on a circle have no magnetic length: use "
                             "integrated_multipoles")
        if self.main_at_middle is None:
            raise ValueError(f"the magnetic length needs B_{self.main} at the middle of "
                             f"z = {self.z_range} m, which is a Gauss-Legendre node only for an "
                             "odd number of nodes: evaluate at cylinder_points with an odd n_z")
        low, high = self.z_range
        return self.per_main(self.main_harmonic(), self.main_at_middle, self.largest / (high - low),
                             "the central B")

    def main_harmonic(self) -> Series:
        return self.normal(self.main)

    @cached_property
    def largest(self) -> float:
        """The largest |B_n| or |A_n| where every variable is 0."""
        group = SeriesGroup.from_series(list(self.normals + self.skews), len(self.variables))
        return float(np.abs(group.constant_terms()).max())

    def per_main(self, series: Series, main: Series, largest: float, name: str) -> Series:
        """series / main, cut at the exact degree (at the highest degree held
        when every degree is exact); refuses a main harmonic that is 0 next
        to `largest`."""
        constant = abs(main.coefficient((0,) * main.dimension, all_terms=True))
        if constant <= ZERO_MAIN * largest:
            raise ValueError(f"{name}_{self.main} is 0 ({constant:.3g} against {largest:.3g} of "
                             "the largest harmonic): nothing to normalise by; choose main = the "
                             "magnet's own harmonic (1 dipole, 2 quadrupole, ...)")
        return series.quotient(main, self.quotient_degree())

    def quotient_degree(self) -> int:
        if self.exact_degree is not None:
            return self.exact_degree
        return max((int(s.degrees.max()) for s in self.normals + self.skews if s.n_terms),
                   default=0)

    def checked_harmonic(self, n: int) -> int:
        """The position of harmonic n in `normals` and `skews`."""
        n = _checks.integer(n, "harmonic", minimum=1)
        if n > self.n_max:
            raise ValueError(f"harmonic {n} is not computed: these are 1 .. {self.n_max}")
        return n - 1

    def table(self) -> HarmonicsTable:
        """For every harmonic n: B_n, A_n, b_n, a_n, each its value, then its
        first derivatives by every variable (exact degree >= 1), then its
        second derivatives by every pair of variables v <= w in the order of
        `variables` (exact degree >= 2); then the magnetic length, when
        integrated over an odd n_z."""
        entries = [(n, kind, quantity(n)) for n in range(1, self.n_max + 1)
                   for kind, quantity in (("B", self.normal), ("A", self.skew), ("b", self.b),
                                          ("a", self.a))]
        if self.z_range is not None and self.main_at_middle is not None:
            entries.append((self.main, "magnetic_length", self.magnetic_length))
        group = SeriesGroup.from_series([series for _, _, series in entries], len(self.variables))
        levels = 0 if not self.variables else min(2, self.quotient_degree())
        names = np.array(self.variables, np.str_)
        columns = [group.constant_terms()[:, np.newaxis]]
        first_names, second_names = [np.array([""])], [np.array([""])]
        if levels >= 1:
            columns.append(first_derivatives(group, None))
            first_names.append(names)
            second_names.append(np.full(len(names), ""))
        if levels >= 2:
            upper = np.triu_indices(len(names))
            columns.append(second_derivatives(group, None)[:, upper[0], upper[1]])
            first_names.append(names[upper[0]])
            second_names.append(names[upper[1]])
        values = np.concatenate(columns, axis=1)
        per_entry = values.shape[1]
        return HarmonicsTable(np.repeat([n for n, _, _ in entries], per_entry),
                              np.repeat([kind for _, kind, _ in entries], per_entry),
                              np.tile(np.concatenate(first_names), len(entries)),
                              np.tile(np.concatenate(second_names), len(entries)),
                              values.reshape(-1))

    def write_csv(self, path: str | os.PathLike[str]) -> None:
        """Writes `table()` as CSV (HarmonicsTable.write_csv)."""
        self.table().write_csv(path)


def multipoles(result: FieldResult, radius: float, n_max: int | None = None, main: int = 1,
               center: ArrayLike = (0.0, 0.0)) -> Multipoles:
    """The harmonics B_n + i A_n, n = 1 .. n_max, of a field computed at
    `circle_points(radius, N, center, z)` (a flat list of N points, or any
    field shape holding them in that order), with R_ref = radius:
    B_y + i B_x = sum_n (B_n + i A_n) ((x - x0 + i (y - y0)) / radius)^(n - 1).

    N points resolve n < N / 2 (3-D fields alias beyond): n_max defaults to
    (N - 1) // 2 and may not exceed it. `main` is the harmonic that b_n and
    a_n are normalised to. ValueError names the first field point that is
    not in its place on the circle."""
    points = _field_points(result)
    allowed = _allowed_n_max(len(points))
    z = float(points[0, 2].real)
    _check_points(points, circle_points(radius, len(points), center, z), radius,
                  result.field_shape, f"circle_points({radius}, {len(points)}, {_center(center)}, "
                                      f"z={z})")
    n_max = _checked_n_max(n_max, allowed, len(points))
    normals, skews = _harmonic_series(result, _angles(len(points)),
                                      np.full(len(points), 1 / len(points)), n_max)
    return Multipoles(normals, skews, float(radius), _checked_main(main, n_max), _center(center),
                      result.variables, result.exact_degree)


def integrated_multipoles(result: FieldResult, radius: float, z_min: float, z_max: float,
                          n_max: int | None = None, main: int = 1,
                          center: ArrayLike = (0.0, 0.0)) -> Multipoles:
    """The harmonics of `multipoles` integrated from z_min to z_max, in T m,
    from a field computed at `cylinder_points(radius, N, z_min, z_max, n_z,
    center)` (field shape (n_z, N)) by Gauss-Legendre quadrature; b_n and
    a_n are normalised to the integrated main harmonic.

    `magnetic_length` of the result is the integrated main harmonic over the
    main harmonic at the middle of [z_min, z_max], the middle node: it needs
    an odd n_z (choose the range symmetric about the magnet's centre)."""
    points = _field_points(result)
    if len(result.field_shape) != 2:
        raise ValueError(f"integrated harmonics need the field at cylinder_points, field shape "
                         f"(n_z, n_points); got {result.field_shape}")
    n_z, n_points = result.field_shape
    allowed = _allowed_n_max(n_points)
    nodes, weights = _gauss_legendre(z_min, z_max, n_z)
    _check_points(points, cylinder_points(radius, n_points, z_min, z_max, n_z, center).reshape(-1, 3),
                  max(float(radius), float(z_max) - float(z_min)), result.field_shape,
                  f"cylinder_points({radius}, {n_points}, {z_min}, {z_max}, {n_z}, {_center(center)})")
    n_max = _checked_n_max(n_max, allowed, n_points)
    main = _checked_main(main, n_max)
    angles = np.tile(_angles(n_points), n_z)
    normals, skews = _harmonic_series(result, angles, np.repeat(weights, n_points) / n_points,
                                      n_max)
    main_at_middle = None
    if n_z % 2:
        middle = np.repeat(np.arange(n_z) == n_z // 2, n_points) / n_points
        main_at_middle = _harmonic_series(result, angles, middle, main)[0][main - 1]
    return Multipoles(normals, skews, float(radius), main, _center(center), result.variables,
                      result.exact_degree, (float(z_min), float(z_max)), main_at_middle)


def _harmonic_series(result: FieldResult, angles: FloatArray, weights: FloatArray, n_max: int
                     ) -> tuple[tuple[Series, ...], tuple[Series, ...]]:
    """B_n and A_n, n = 1 .. n_max, from field point j at `angles[j]` counted
    with `weights[j]`, coefficient by coefficient."""
    field = result.field
    series = np.repeat(np.arange(field.n_series), field.counts)
    point, axis = np.divmod(series, 3)
    transverse = axis < 2
    rows, term = _distinct_rows(field.exponents[transverse])
    # values[t, j, c]: the coefficient of monomial t in B_x (c = 0) or B_y (c = 1) at point j.
    values = np.zeros((len(rows), len(angles), 2), np.complex128)
    values[term, point[transverse], axis[transverse]] = field.coeffs[transverse]
    phases = np.outer(np.arange(n_max), angles)
    cosines, sines = weights * np.cos(phases), weights * np.sin(phases)
    b_x, b_y = values[..., 0], values[..., 1]
    normal = b_y @ cosines.T + b_x @ sines.T
    skew = b_x @ cosines.T - b_y @ sines.T

    def series_of(coefficients: NDArray[np.complex128]) -> tuple[Series, ...]:
        kept = coefficients != 0
        return tuple(Series(rows[kept[:, n]], coefficients[kept[:, n], n], result.exact_degree)
                     for n in range(n_max))

    return series_of(normal), series_of(skew)


def _distinct_rows(rows: NDArray[np.int32]) -> tuple[NDArray[np.int32], NDArray[np.intp]]:
    """The distinct exponent rows, and the position of each row among them."""
    order = canonical_permutation(rows)
    ordered = rows[order]
    new = np.concatenate(([True], np.any(ordered[1:] != ordered[:-1], axis=1)))
    position = np.empty(len(rows), np.intp)
    position[order] = np.cumsum(new) - 1
    return ordered[new], position


def _field_points(result: FieldResult) -> NDArray[np.complex128]:
    if not isinstance(result, FieldResult):
        raise TypeError(f"harmonics are read from a FieldResult, got {type(result).__name__}")
    if result.field_points is None:
        raise ValueError("the result does not know its field points: evaluate it from a "
                         "FieldProblem at circle_points or cylinder_points")
    return result.field_points.reshape(-1, 3)


def _check_points(points: NDArray[np.complex128], expected: FloatArray, scale: float,
                  shape: tuple[int, ...], place: str) -> None:
    """Raises ValueError naming the first point farther from its expected
    place than POINT_TOLERANCE * scale."""
    off = np.linalg.norm(points - expected, axis=1) > POINT_TOLERANCE * scale
    if off.any():
        first = int(np.argmax(off))
        index = np.unravel_index(first, shape)
        where = index[0] if len(index) == 1 else tuple(int(i) for i in index)
        raise ValueError(f"field point {where} is at {_format_point(points[first])}, not "
                         f"{_format_point(expected[first])}, its place in {place}")


def _format_point(point: ArrayLike) -> str:
    values = np.asarray(point)
    if not np.any(np.imag(values)):
        values = np.real(values)
    return "(" + ", ".join(f"{value:.9g}" for value in values) + ")"


def _allowed_n_max(n_points: int) -> int:
    allowed = (n_points - 1) // 2
    if allowed < 1:
        raise ValueError(f"{n_points} field points on a circle resolve no harmonic: at least 3 "
                         "are needed")
    return allowed


def _checked_n_max(n_max: int | None, allowed: int, n_points: int) -> int:
    if n_max is None:
        return allowed
    n_max = _checks.integer(n_max, "n_max", minimum=1)
    if n_max > allowed:
        raise ValueError(f"n_max = {n_max} would alias: {n_points} points on a circle resolve "
                         f"the harmonics n < {n_points / 2:g}, up to n_max = {allowed} "
                         f"(take at least {2 * n_max + 1} points for n_max = {n_max})")
    return n_max


def _checked_main(main: int, n_max: int) -> int:
    main = _checks.integer(main, "main", minimum=1)
    if main > n_max:
        raise ValueError(f"main = {main} is not among the harmonics 1 .. {n_max}")
    return main


def _center(center: ArrayLike) -> tuple[float, float]:
    values = _checks.real_array(center, "center")
    if values.shape != (2,):
        raise ValueError(f"center must be two numbers (x0, y0), got shape {values.shape}")
    return float(values[0]), float(values[1])


def _angles(n_points: int) -> FloatArray:
    return 2 * np.pi * np.arange(n_points) / n_points


def _gauss_legendre(z_min: float, z_max: float, n_z: int) -> tuple[FloatArray, FloatArray]:
    """The nodes and weights of n_z-point Gauss-Legendre quadrature on [z_min, z_max]."""
    low, high = _checks.real_number(z_min, "z_min"), _checks.real_number(z_max, "z_max")
    if not high > low:
        raise ValueError(f"z_max must be above z_min, got {z_min} and {z_max}")
    nodes, weights = np.polynomial.legendre.leggauss(_checks.integer(n_z, "n_z", minimum=1))
    # Made symmetric to the bit, so that an odd count has the range's middle as a node.
    nodes, weights = (nodes - nodes[::-1]) / 2, (weights + weights[::-1]) / 2
    half = (high - low) / 2
    return low + half * (1 + nodes), half * weights
