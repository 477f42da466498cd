"""Field harmonics (multipoles) on a circle, and integrated along z, as series
in the field's variables: how a magnet's harmonics move with its coils.

Convention. On the circle of radius R_ref about (x0, y0), at the angle
theta from +x, the radial field B_r = B_x cos(theta) + B_y sin(theta) is

    B_r(R_ref, theta) = sum_{n >= 1} (B_n sin(n theta) + A_n cos(n theta)),

n = 1 the dipole, 2 the quadrupole, ...; B_n is normal and A_n skew, in T
(T m integrated along z). In a 2-D field this is, within the circle,

    B_y + i B_x = sum_{n >= 1} (B_n + i A_n) ((x - x0 + i (y - y0)) / R_ref)^(n - 1).

The normalised harmonics are b_n + i a_n = 1e4 (B_n + i A_n) / B_main, in
units of 1e-4 of the main harmonic (main = 1 for a dipole, 2 for a
quadrupole, ...). R_ref is the radius of the circle the field is sampled on.

Two analyses of N field points at the angles theta_j = 2 pi j / N. The
radial one (the default; what a rotating tangential coil measures and
magnet design codes report):

    B_n = (2/N) sum_j B_r(theta_j) sin(n theta_j),
    A_n = (2/N) sum_j B_r(theta_j) cos(n theta_j);

the complex one (`analysis="complex"`), the discrete Fourier transform of
B_y + i B_x:

    B_n = (1/N) sum_j [B_y cos((n - 1) theta_j) + B_x sin((n - 1) theta_j)],
    A_n = (1/N) sum_j [B_x cos((n - 1) theta_j) - B_y sin((n - 1) theta_j)].

Either is applied to every coefficient of the field's series, so that the
harmonics are series in the same variables, linear in the field; the
factors are real, so complex coefficients give the same real-linear sums.
The sums are taken by FFT over the points, in memory linear in N.

3-D fields. There B_y + i B_x on the circle also holds powers of
conj(x + i y), the z-dependent parts of each harmonic m (e^(-i (m + 1)
theta)). For real coefficients the radial B_n + i A_n is the complex one
less the conjugate of the coefficient of e^(-i (n + 1) theta) in
B_y + i B_x: the analyses differ by those parts (by 5.6 units in b_3 at the
centre of the 80 mm saddle dipole of benchmarks/saddle_dipole.py, at 17 mm)
and agree in a 2-D field, which has none.

Aliasing. cos(m theta_j) and sin(m theta_j) repeat at m + N and, up to sign,
at N - m; so N points mix harmonic n with harmonics n + N and N - n
(complex: in 3-D with the conj parts of harmonic N - n). They resolve the
harmonics n < N / 2, n_max = (N - 1) // 2, in either analysis.

Integrated harmonics come from circles at the nodes of a composite
Gauss-Kronrod rule along z (`cylinder_points`, `zyn_tools.quadrature`):
on each panel of [z_min, z_max] between the break points `panels`, n_z
Gauss-Legendre nodes and the n_z + 1 Kronrod nodes between them. The
Kronrod rule gives the harmonics; |Kronrod - Gauss| of each panel, summed
over the panels, is their error estimate (`Multipoles.integration_error`):
the Gauss rule's error, so a safe bound, often orders of magnitude above the
Kronrod value's once the panels resolve the field.
The magnetic length is the integrated main harmonic over the main harmonic
at the middle of the range, which the rule always has as a node.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from functools import cached_property
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _checks, monomials
from .atomic_files import write_csv_columns
from .cost import check_memory
from .flat import SeriesGroup
from .monomials import TermRows
from .quadrature import CompositeRule, composite_rule, panel_bounds
from .result import FieldResult, first_derivatives, second_derivatives
from .series import Series

FloatArray = NDArray[np.float64]
Coefficients = NDArray[np.inexact[Any]]
"""Real for real fields, complex otherwise."""

POINT_TOLERANCE = 1e-9
"""How far a field point may be from its place on the circle, relative to
the circle's radius (or the cylinder's length, when longer)."""

ZERO_MAIN = 1e-12
"""A main harmonic at most this fraction of the largest harmonic is 0, up to
rounding: nothing to normalise by."""

UNITS = 1e4
"""b_n and a_n are in units of 1e-4 of the main harmonic."""

ANALYSES = ("radial", "complex")
"""Harmonics of the radial field B_r (the default), or of B_y + i B_x."""

KINDS = ("b", "a", "B", "A")

# Arrays built from a table: the table, its FFT and one more copy at most.
_TABLE_COPIES = 3
_TERMS_AT_ONCE = 1 << 20
# Numbers of the field that one step of the harmonics' sums reads.
_NUMBERS_PER_STEP = 1 << 22
_HARMONICS_ADVICE = ("take fewer field points (circle points, z nodes) or fewer variables per call, "
                     "or a lower order")
"""The harmonics `Multipoles.values` and its kin read: normalised, in T."""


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
                    center: ArrayLike = (0.0, 0.0), panels: ArrayLike | None = None
                    ) -> FloatArray:
    """Circles of `circle_points` at the nodes of the composite
    Gauss-Kronrod rule along z, ascending; shape (n_nodes, n_points, 3).
    `integrated_multipoles` reads the field there.

    `panels` are the break points inside (z_min, z_max), ascending (None:
    one panel); put them where the field changes fast, about the coil ends.
    Each panel has 2 n_z + 1 nodes: n_z Gauss-Legendre nodes and the n_z + 1
    Kronrod nodes between them. One node more, of weight 0, is the middle of
    [z_min, z_max] when no panel has a node there (an even number of panels
    symmetric about it, or asymmetric ones): n_nodes = n_panels (2 n_z + 1),
    or one more."""
    return _cylinder(radius, n_points, composite_rule(z_min, z_max, n_z, panels), center)


def _cylinder(radius: float, n_points: int, rule: CompositeRule, center: ArrayLike
              ) -> FloatArray:
    return np.stack([circle_points(radius, n_points, center, float(z)) for z in rule.nodes])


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
        write_csv_columns(path, header, columns)


@dataclass(frozen=True, eq=False)
class Multipoles:
    """The harmonics B_n + i A_n, n = 1 .. n_max, as series in the result's
    `variables`, exact to `exact_degree` (None: every degree), on the circle
    of `radius` about `center` (x0, y0), from the radial field,
    B_r = sum_n (B_n sin(n theta) + A_n cos(n theta)), or from B_y + i B_x
    (`analysis`, "radial" or "complex": see the module's docstring).

    On a circle (`multipoles`) they are in T; integrated along z
    (`integrated_multipoles`, `z_range` set) in T m, `magnetic_length` gives
    the magnetic length and `integration_error` an error estimate.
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
    """Integrated: B_main at the middle of z_range."""
    analysis: str = "radial"
    rule: CompositeRule | None = None
    """Integrated: the rule along z, whose nodes the field was computed at."""
    profile: Coefficients | None = None
    """Integrated: B_n ([0]) and A_n ([1]) in T on the circle at every node of
    `rule` where every variable is 0, shape (2, n_nodes, n_max): the
    harmonics along z (real for a real field)."""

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
        if self.z_range is None or self.main_at_middle is None:
            raise ValueError("harmonics on a circle have no magnetic length: use "
                             "integrated_multipoles")
        low, high = self.z_range
        return self.per_main(self.main_harmonic(), self.main_at_middle, self.largest / (high - low),
                             "the central B")

    def main_harmonic(self) -> Series:
        return self.normal(self.main)

    def integration_error(self, kind: str = "b") -> FloatArray:
        """An estimate of the integration error of `values(kind)` along z,
        shape (n_max,): on each panel |Kronrod - Gauss|, summed over the
        panels. That is the Gauss rules' error (up to the Kronrod rule's), a
        safe bound for the Kronrod values, which are often orders of
        magnitude better once the panels resolve the field. b_n and a_n take
        it to first order through the quotient by the integrated main
        harmonic."""
        kind = _checked_kind(kind)
        if self.rule is None or self.profile is None:
            raise ValueError("harmonics on a circle are not integrated: they have no "
                             "integration error")
        normal, skew = self.profile
        along_z = normal if kind in ("B", "b") else skew
        if kind in ("b", "a"):
            main = normal[:, self.main - 1:self.main]
            along_z = (UNITS * along_z - self.values(kind) * main) / self.values("B")[self.main - 1]
        return self.rule.error_estimate(along_z)

    def values(self, kind: str = "b") -> NDArray[np.complex128]:
        """The harmonics of `kind` where every variable is 0, n = 1 .. n_max,
        shape (n_max,): "b", "a" (1e-4 of the main harmonic), "B", "A" (T,
        or T m integrated)."""
        return self.kind_group(kind, 0).constant_terms()

    def gradients(self, kind: str = "b") -> NDArray[np.complex128]:
        """The first derivatives of the harmonics of `kind` (as `values`) by
        every variable where every variable is 0, shape (n_max, dimension):
        row n - 1 is the gradient of harmonic n. Needs exact degree >= 1."""
        group = self.kind_group(kind, 1)
        return first_derivatives(group, group.exact_degree)

    def hessians(self, kind: str = "b") -> NDArray[np.complex128]:
        """The second derivatives of the harmonics of `kind` (as `values`)
        where every variable is 0, shape (n_max, dimension, dimension),
        symmetric, factorials applied. Needs exact degree >= 2."""
        group = self.kind_group(kind, 2)
        return second_derivatives(group, group.exact_degree)

    def kind_group(self, kind: str, degree: int) -> SeriesGroup:
        """The harmonics of `kind`, n = 1 .. n_max, as a group whose terms up
        to `degree` are those of `normal`, `b`, ...; the normalised ones are
        divided only to `degree`, all that the caller reads."""
        series = self.normals if _checked_kind(kind) in ("B", "b") else self.skews
        if kind in ("b", "a"):
            main = self.main_harmonic()
            series = tuple(self.per_main(UNITS * harmonic, main, self.largest, "B", degree)
                           for harmonic in series)
        return SeriesGroup.from_series(list(series), len(self.variables))

    @cached_property
    def largest(self) -> float:
        """The largest |B_n| or |A_n| where every variable is 0."""
        group = SeriesGroup.from_series(list(self.normals + self.skews), len(self.variables))
        return float(np.abs(group.constant_terms()).max())

    def per_main(self, series: Series, main: Series, largest: float, name: str,
                 degree: int | None = None) -> Series:
        """series / main, cut at the exact degree (at the highest degree held
        when every degree is exact), or at `degree` when lower; refuses a
        main harmonic that is 0 next to `largest`."""
        constant = abs(main.coefficient((0,) * main.dimension, all_terms=True))
        if constant <= ZERO_MAIN * largest:
            raise ValueError(f"{name}_{self.main} is 0 ({constant:.3g} against {largest:.3g} of "
                             "the largest harmonic): nothing to normalise by; choose main = the "
                             "magnet's own harmonic (1 dipole, 2 quadrupole, ...)")
        cut = self.quotient_degree() if degree is None else min(degree, self.quotient_degree())
        return series.quotient(main, cut)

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
        integrated. Refused (ResultTooLarge) when it would not fit in memory."""
        self.check_table_memory()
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

    def check_table_memory(self) -> None:
        """Refuses a `table()` whose rows (a value and three names each) and
        full Hessians would not fit in the available memory."""
        d = len(self.variables)
        n_entries = 4 * self.n_max + 1
        per_entry = 1 + d + d * (d + 1) // 2
        name_bytes = 4 * max([len("magnetic_length"), *map(len, self.variables)])
        row_bytes = _TABLE_COPIES * 16 + 8 + 3 * name_bytes
        check_memory(n_entries * (per_entry * row_bytes + _TABLE_COPIES * 16 * d * d),
                     f"a table of {n_entries * per_entry:,} rows (second derivatives in {d} variables)",
                     "read the arrays instead: gradients(kind) and hessians(kind), or the "
                     "sensitivity matrix")

    def write_csv(self, path: str | os.PathLike[str]) -> None:
        """Writes `table()` as CSV (HarmonicsTable.write_csv)."""
        self.table().write_csv(path)


def multipoles(result: FieldResult, radius: float, n_max: int | None = None, main: int = 1,
               center: ArrayLike = (0.0, 0.0), analysis: str = "radial") -> Multipoles:
    """The harmonics B_n + i A_n, n = 1 .. n_max, of a field computed at
    `circle_points(radius, N, center, z)` (a flat list of N points, or any
    field shape holding them in that order), with R_ref = radius: of the
    radial field, B_r = sum_n (B_n sin(n theta) + A_n cos(n theta)), or with
    `analysis="complex"` of B_y + i B_x =
    sum_n (B_n + i A_n) ((x - x0 + i (y - y0)) / radius)^(n - 1); the two
    agree in a 2-D field (the module's docstring has the 3-D difference).

    N points resolve n < N / 2: n_max defaults to (N - 1) // 2 and may not
    exceed it. `main` is the harmonic that b_n and a_n are normalised to.
    ValueError names the first field point that is not in its place on the
    circle."""
    analysis = _checked_analysis(analysis)
    points = _field_points(result)
    allowed = _allowed_n_max(len(points))
    z = float(points[0, 2].real)
    _check_points(points, circle_points(radius, len(points), center, z), radius,
                  result.field_shape, f"circle_points({radius}, {len(points)}, {_center(center)}, "
                                      f"z={z})")
    n_max = _checked_n_max(n_max, allowed, len(points))
    rows, values = _transverse_coefficients(result.field, len(points))
    normals, skews = _fourier(values, n_max, analysis)
    return Multipoles(_series(rows, normals, result.exact_degree),
                      _series(rows, skews, result.exact_degree), float(radius),
                      _checked_main(main, n_max), _center(center), result.variables,
                      result.exact_degree, analysis=analysis)


def integrated_multipoles(result: FieldResult, radius: float, z_min: float, z_max: float,
                          n_max: int | None = None, main: int = 1,
                          center: ArrayLike = (0.0, 0.0), panels: ArrayLike | None = None,
                          analysis: str = "radial") -> Multipoles:
    """The harmonics of `multipoles` integrated from z_min to z_max, in T m,
    from a field computed at `cylinder_points(radius, N, z_min, z_max, n_z,
    center, panels)` (field shape (n_nodes, N); n_z follows from n_nodes) by
    its Gauss-Kronrod rule; b_n and a_n are normalised to the integrated main
    harmonic, `integration_error` estimates the rule's error.

    `magnetic_length` of the result is the integrated main harmonic over the
    main harmonic at the middle of [z_min, z_max] (choose the range
    symmetric about the magnet's centre)."""
    analysis = _checked_analysis(analysis)
    points = _field_points(result)
    if len(result.field_shape) != 2:
        raise ValueError(f"integrated harmonics need the field at cylinder_points, field shape "
                         f"(n_nodes, n_points); got {result.field_shape}")
    n_nodes, n_points = result.field_shape
    allowed = _allowed_n_max(n_points)
    rule, n_z = _rule_of(n_nodes, z_min, z_max, panels)
    _check_points(points, _cylinder(radius, n_points, rule, center).reshape(-1, 3),
                  max(float(radius), float(z_max) - float(z_min)), result.field_shape,
                  f"cylinder_points({radius}, {n_points}, {z_min}, {z_max}, {n_z}, "
                  f"{_center(center)}, panels={_panels_text(panels)})")
    n_max = _checked_n_max(n_max, allowed, n_points)
    main = _checked_main(main, n_max)
    rows, values = _transverse_coefficients(result.field, n_points * n_nodes)
    circles = values.reshape(n_nodes, n_points, *values.shape[1:])
    normals, skews = _fourier(rule.integral(circles), n_max, analysis)
    main_at_middle = _fourier(circles[rule.middle], main, analysis)[0][main - 1]
    return Multipoles(_series(rows, normals, result.exact_degree),
                      _series(rows, skews, result.exact_degree), float(radius), main,
                      _center(center), result.variables, result.exact_degree,
                      (float(z_min), float(z_max)),
                      _series(rows, main_at_middle[np.newaxis], result.exact_degree)[0],
                      analysis, rule, _profile(rows, circles, n_max, analysis))


def _rule_of(n_nodes: int, z_min: float, z_max: float, panels: ArrayLike | None
             ) -> tuple[CompositeRule, int]:
    """The rule of `cylinder_points` with n_nodes nodes on these panels, and its n_z."""
    n_panels = len(panel_bounds(z_min, z_max, panels)) - 1
    n_z = (n_nodes // n_panels - 1) // 2
    rule = composite_rule(z_min, z_max, n_z, panels) if n_z >= 1 else None
    if rule is None or len(rule.nodes) != n_nodes:
        raise ValueError(f"{n_nodes} circles along z are not cylinder_points of {n_panels} "
                         f"panel(s): n_z makes {n_panels} (2 n_z + 1) circles, one more when "
                         "the middle of [z_min, z_max] is not among them")
    return rule, n_z


def _panels_text(panels: ArrayLike | None) -> str:
    return "None" if panels is None else str(np.asarray(panels).tolist())


def _transverse_coefficients(field: SeriesGroup, n_points: int
                             ) -> tuple[TermRows, Coefficients]:
    """The distinct monomials of the B_x and B_y series of the field
    points, and values[j, c, t]: the coefficient of monomial t in B_x
    (c = 0) or B_y (c = 1) at point j. Refused (ResultTooLarge) when that
    table, with the FFT's copies, would not fit in memory. The terms are
    read a range of points at a time: a whole magnet's field has millions."""
    ranges = _point_ranges(field, n_points)
    found = [monomials.distinct(_transverse_terms(field, points)[1])[0] for points in ranges]
    rows = monomials.distinct(monomials.concatenate(found, field.dimension))[0]
    check_memory(_TABLE_COPIES * 16 * n_points * 2 * len(rows),
                 f"harmonics of {len(rows):,} monomials at {n_points:,} field points", _HARMONICS_ADVICE)
    # Real fields (the rule) fill a real table: half the memory, and real harmonics.
    values = np.zeros((n_points, 2, len(rows)), np.complex128 if field.coeffs.imag.any() else np.float64)
    for points in ranges:
        series, part, coeffs = _transverse_terms(field, points)
        # Every monomial of the range is among `rows`, so theirs are the distinct ones of both.
        position = monomials.distinct(monomials.concatenate([rows, part], field.dimension))[1][len(rows):]
        values[points.start + series // 3, series % 3, position] = coeffs if values.dtype.kind == "c" \
            else coeffs.real
    return rows, values


def _point_ranges(field: SeriesGroup, n_points: int) -> list[slice]:
    """Ranges of points of about _TERMS_AT_ONCE terms each."""
    step = max(1, _TERMS_AT_ONCE * n_points // max(len(field.coeffs), 1))
    return [slice(first, min(first + step, n_points)) for first in range(0, n_points, step)]


def _transverse_terms(field: SeriesGroup, points: slice
                      ) -> tuple[NDArray[np.int32], TermRows, NDArray[np.complex128]]:
    """The B_x and B_y terms at a range of points: each term's series,
    counted from the range's first, its monomial and its coefficient."""
    part = field.slice(3 * points.start, 3 * points.stop)
    series = np.repeat(np.arange(part.n_series, dtype=np.int32), part.counts)
    transverse = series % 3 < 2
    return series[transverse], part.rows.take(transverse), part.coeffs[transverse]


def _fourier(values: Coefficients, n_max: int, analysis: str) -> tuple[Coefficients, Coefficients]:
    """B_n and A_n, n = 1 .. n_max (first axis), from values[j, c, ...]:
    B_x (c = 0) and B_y (c = 1) at the angle 2 pi j / N of N points; in
    steps of _NUMBERS_PER_STEP numbers, each monomial on its own, so that
    Ctrl-C lands between them."""
    columns = values.reshape(len(values), 2, -1)
    step = max(1, _NUMBERS_PER_STEP // (2 * len(values)))
    parts = [_fourier_step(columns[..., first:first + step], n_max, analysis)
             for first in range(0, max(1, columns.shape[-1]), step)]
    normals, skews = (np.concatenate([part[kind] for part in parts], axis=-1).reshape((n_max,) + values.shape[2:])
                      for kind in (0, 1))
    return normals, skews


def _fourier_step(values: Coefficients, n_max: int, analysis: str) -> tuple[Coefficients, Coefficients]:
    """_fourier of values[j, c, m] at once."""
    n_points = len(values)
    b_x, b_y = values[:, 0], values[:, 1]
    if analysis == "radial":
        angles = _angles(n_points).reshape((-1,) + (1,) * (b_x.ndim - 1))
        cosines, sines = _trigonometric_sums(b_x * np.cos(angles) + b_y * np.sin(angles),
                                             range(1, n_max + 1))
        return 2 * sines / n_points, 2 * cosines / n_points
    x_cosines, x_sines = _trigonometric_sums(b_x, range(n_max))
    y_cosines, y_sines = _trigonometric_sums(b_y, range(n_max))
    return (y_cosines + x_sines) / n_points, (x_cosines - y_sines) / n_points


def _trigonometric_sums(values: Coefficients, harmonics: range) -> tuple[Coefficients, Coefficients]:
    """sum_j values[j] cos(m theta_j) and sum_j values[j] sin(m theta_j) for
    every m of `harmonics` (m < N / 2), theta_j = 2 pi j / N: from real
    FFTs of the real and imaginary parts, F_m = sum_j x_j e^(-i m theta_j),
    as Re F_m and -Im F_m: real values have real sums."""
    m = np.asarray(harmonics)
    real = np.fft.rfft(values.real, axis=0)[m]
    if not np.iscomplexobj(values):
        return real.real, -real.imag
    imaginary = np.fft.rfft(values.imag, axis=0)[m]
    return real.real + 1j * imaginary.real, -real.imag - 1j * imaginary.imag


def _series(rows: TermRows, coefficients: Coefficients,
            exact_degree: int | None) -> tuple[Series, ...]:
    """One series per row of `coefficients` (harmonic, term)."""
    kept = coefficients != 0
    return tuple(Series(rows.take(mask), values[mask], exact_degree)
                 for mask, values in zip(kept, coefficients))


def _profile(rows: TermRows, circles: Coefficients, n_max: int, analysis: str) -> Coefficients:
    """B_n and A_n where every variable is 0 on every circle, shape (2, n_nodes, n_max)."""
    constant = rows.degrees() == 0
    at_zero = circles[..., constant].sum(axis=-1)  # (n_nodes, N, 2)
    normals, skews = _fourier(np.moveaxis(at_zero, 0, -1), n_max, analysis)
    return np.stack([normals.T, skews.T])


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


def _checked_analysis(analysis: str) -> str:
    if analysis not in ANALYSES:
        raise ValueError(f"analysis must be 'radial' or 'complex', got {analysis!r}")
    return analysis


def _checked_kind(kind: str) -> str:
    if kind not in KINDS:
        raise ValueError(f"kind must be one of 'b', 'a', 'B', 'A', got {kind!r}")
    return kind
