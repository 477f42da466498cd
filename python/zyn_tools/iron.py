"""An iron yoke around the coils by the image-current method.

A circular iron cylinder along z, of inner radius R_y about the axis
through c = (c_x, c_y) and relative permeability mu_r, acts in its bore on
the field of a line current I parallel to z at p as an image current k I at
p' = c + R_y^2 (p - c) / |p - c|^2 (transverse coordinates), with
k = (mu_r - 1) / (mu_r + 1), 1 for mu_r = infinity. Every segment of every
coil gets its image: its end points so mapped, z unchanged, its current
times k. A coil that moves moves its image, but not rigidly: the image end
points are series in the coil's own variables (the inversion composed
exactly with the motion), whose field the segments' engine computes exactly
to the order asked. Images that do move rigidly with their coils (those of
fixed coils, and of coils moved only along the yoke's axis, turned only
about it, or changed only in current) take the coils' own fast path.

Model and its limits: the field is exact for 2-D fields, of straight
conductors parallel to z in an unsaturated (constant mu_r), infinitely long
yoke; in the coil ends, where conductors are not parallel to z and the yoke
ends, it is an approximation (the standard first design step). Field points
must lie in the bore (refused otherwise), where the method holds; the field
in and beyond the iron is not modelled.
"""

from __future__ import annotations

import functools
import math
import operator
from collections.abc import Sequence
from dataclasses import dataclass, replace
from numbers import Real

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _checks, cost
from .coil_motion import CoilMotion, MovingCoil, VariableTriple
from .composition import (
    CoilPiece,
    CoilSources,
    check_composition_order,
    moved_currents,
    moved_points,
    segments_field,
    summed_terms,
)
from .flat import SeriesGroup
from .geometry import Segments
from .sources import TABLE_BYTE_NANOSECONDS, required_order, segment_pair_nanoseconds
from .truncated import TruncatedBasis

FloatArray = NDArray[np.float64]


@dataclass(frozen=True)
class CircularYoke:
    """An infinitely long circular iron cylinder along z: its bore of radius
    `inner_radius` [m] about the axis through `center` (x, y) [m], its iron
    of `relative_permeability` mu_r >= 1 (math.inf: ideal iron),
    unsaturated. FieldProblem.from_coils(..., iron=yoke) adds its response."""

    inner_radius: float
    relative_permeability: float = math.inf
    center: tuple[float, float] = (0.0, 0.0)

    def __post_init__(self) -> None:
        object.__setattr__(self, "inner_radius", _checks.positive(self.inner_radius, "inner_radius"))
        object.__setattr__(self, "relative_permeability", _permeability(self.relative_permeability))
        centre = _checks.real_array(self.center, "center")
        if centre.shape != (2,):
            raise ValueError(f"center must be two numbers (x, y), got shape {centre.shape}")
        object.__setattr__(self, "center", (float(centre[0]), float(centre[1])))

    @property
    def image_factor(self) -> float:
        """k = (mu_r - 1) / (mu_r + 1), 1 for ideal iron: an image's current per its coil's."""
        mu = self.relative_permeability
        return 1.0 if math.isinf(mu) else (mu - 1) / (mu + 1)

    def image_points(self, points: ArrayLike) -> FloatArray:
        """The images (n, 3) of points (n, 3) inside the bore, off its axis:
        c + R_y^2 (p - c) / |p - c|^2 across, z kept."""
        values = _checks.real_points(points, "points")
        self.check_inside(values, "points")
        across = values[:, :2] - self.center
        images = values.copy()
        images[:, :2] = self.center + self.inner_radius**2 * across / np.sum(across**2, axis=1, keepdims=True)
        return images

    def image(self, coil: Segments) -> Segments:
        """The image of a fixed coil in the bore: every end point mapped by
        image_points, every current times image_factor."""
        return Segments(self.image_points(coil.starts), self.image_points(coil.ends),
                        self.image_factor * coil.currents)

    def check_inside(self, points: FloatArray, name: str, off_axis: bool = True) -> None:
        """Refuses points (n, 3) not inside the bore, or (with `off_axis`)
        on its axis, where the image lies at infinity."""
        distances = np.hypot(points[:, 0] - self.center[0], points[:, 1] - self.center[1])
        outside = np.flatnonzero(~(distances < self.inner_radius) | (off_axis & (distances == 0)))
        if outside.size:
            index = int(outside[0])
            where = ("is on the yoke's axis, where its image would lie at infinity" if distances[index] == 0
                     else f"lies {distances[index]:g} m from the yoke's axis, not inside its bore of radius "
                     f"{self.inner_radius:g} m")
            point = ", ".join(f"{value:g}" for value in points[index])
            raise ValueError(f"{name}[{index}] at ({point}) {where}")

    def images(self, coils: Sequence[Segments | MovingCoil], expansion: VariableTriple) -> YokeImages:
        """The image currents of `coils` (in the bore, refused by name
        otherwise), field points getting the variables of `expansion`."""
        rigid: list[Segments | MovingCoil] = []
        general: list[MovingCoil] = []
        for index, coil in enumerate(coils):
            wires = coil if isinstance(coil, Segments) else coil.coil
            for name in ("starts", "ends"):
                self.check_inside(getattr(wires, name), f"coils[{index}].{name}")
            if isinstance(coil, Segments):
                rigid.append(self.image(coil))
            elif self._moves_rigidly(coil.motion):
                rigid.append(MovingCoil(self.image(coil.coil), coil.motion))
            else:
                general.append(coil)
        return YokeImages(self, CoilSources.from_coils(rigid, expansion), tuple(general))

    def _moves_rigidly(self, motion: CoilMotion) -> bool:
        """The inversion commutes with the motion, so the image moves as the
        coil: a displacement along z, a turn about the yoke's axis."""
        turns_about_axis = motion.rotation[2] is None or bool(np.array_equal(motion.pivot[:2], self.center))
        return motion.displacement[:2] == (None, None) and motion.rotation[:2] == (None, None) and turns_about_axis


def _series_images(yoke: CircularYoke, points: FloatArray, piece: CoilPiece, pivot: FloatArray) -> FloatArray:
    """The images of points (n, 3) of a coil moved as `piece` says, as
    series over its basis, shape (n, 3, size): the moved point
    pivot + R(w) (p - pivot) + d inverted with the truncated series' own
    products and reciprocal, exact to the basis' order."""
    basis = piece.basis
    moved = moved_points(points, piece, pivot)
    across = moved[:, :2].copy()
    across[:, :, 0] -= yoke.center
    squared = basis.multiply(across[:, 0], across[:, 0]) + basis.multiply(across[:, 1], across[:, 1])
    scale = yoke.inner_radius**2 * _reciprocal(basis, squared)
    moved[:, :2] = basis.multiply(across, scale[:, np.newaxis])
    moved[:, :2, 0] += yoke.center
    return moved


def _permeability(value: float) -> float:
    if isinstance(value, Real) and not isinstance(value, (bool, np.bool_)) and value == math.inf:
        return math.inf
    number = _checks.real_number(value, "relative_permeability")
    if not number >= 1:
        raise ValueError(f"relative_permeability must be at least 1 (math.inf for ideal iron), got {value}")
    return number


def _reciprocal(basis: TruncatedBasis, series: FloatArray) -> FloatArray:
    """1 / s of series s (..., size) with nonzero constant terms, exact to
    the basis' order: with s = s0 (1 + t), 1 / s0 times the sum of (-t)^n."""
    constant = series[..., :1]
    t = series / constant
    t[..., 0] = 0.0
    one = basis.constant(np.ones(series.shape[:-1]))
    total = one
    for _ in range(basis.order):
        total = one - basis.multiply(t, total)
    result: FloatArray = total / constant
    return result


@dataclass(frozen=True, eq=False)
class YokeImages:
    """The image currents of coils in a circular yoke (CircularYoke.images),
    a source of FieldProblem.from_coils: the images that move rigidly with
    their coils as coils (`rigid`), and the moving coils whose images are
    series in their variables (`general`)."""

    yoke: CircularYoke
    rigid: CoilSources
    general: tuple[MovingCoil, ...]

    @property
    def requires_order(self) -> bool:
        return True

    @property
    def n_segments(self) -> int:
        return len(self.rigid.currents) + sum(coil.coil.n_segments for coil in self.general)

    def check(self, field_points: SeriesGroup) -> None:
        self.rigid.check(field_points)
        beyond = sorted({index for coil in self.general for index in coil.variables()
                         if index >= field_points.dimension})
        if beyond:
            raise ValueError(f"the coils use variables {beyond}, which do not exist in "
                             f"dimension {field_points.dimension}")
        self.yoke.check_inside(field_points.constant_terms().real.reshape(-1, 3), "field_points",
                               off_axis=False)

    def exact_degree(self) -> int | None:
        return None

    def variable_units(self) -> dict[int, str]:
        units = self.rigid.variable_units()
        for coil in self.general:
            units.update(coil.motion.variable_units())
        return units

    def check_order(self, order: int) -> None:
        """The rigid images' compositions and the moving images' bases, as coils'."""
        self.rigid.check_order(order)
        check_composition_order([coil.motion for coil in self.general], self.rigid.expansion, order)

    def field(self, field_points: SeriesGroup, order: int | None) -> SeriesGroup:
        order = required_order(order, "a yoke's image currents")
        parts = [self.rigid.field(field_points, order)] if self.rigid.n_coils else []
        if self.general or not parts:
            points = self.rigid.point_values(field_points)
            pieces = [CoilPiece.of(coil.motion, self.rigid.expansion, order) for coil in self.general]
            fields = [self._general_field(coil, piece, points) for coil, piece in zip(self.general, pieces)]
            parts.append(SeriesGroup.from_engine(*summed_terms(pieces, fields, len(points),
                                                               field_points.dimension, order)))
        return parts[0] if len(parts) == 1 else SeriesGroup.add(*parts)

    def _general_field(self, coil: MovingCoil, piece: CoilPiece, points: FloatArray) -> FloatArray:
        """The field of a moving coil's image over its basis, shape (n, 3,
        size): the segments' engine in the coil's own variables and the
        expansion's only."""
        wires, pivot = coil.coil, coil.motion.pivot
        # Segments of a polyline share their vertices: each is inverted once.
        vertices, which = np.unique(np.concatenate((wires.starts, wires.ends)), axis=0, return_inverse=True)
        images = _series_images(self.yoke, vertices, piece, pivot)[which.reshape(-1)]
        starts, ends = images[:wires.n_segments], images[wires.n_segments:]
        currents = moved_currents(self.yoke.image_factor * wires.currents, piece)
        return segments_field(piece, starts, ends, currents, points)

    def memory_estimate(self, field_points: SeriesGroup, order: int, bound: bool) -> cost.TruncatedEstimate:
        """The rigid images' as coils', then one engine call per moving coil."""
        n_points = field_points.n_series // 3
        calls = [cost.engine_call(n_variables, n_variables, order, n_points, coil.coil.n_segments, 8,
                                  cost.SEGMENT_SCRATCH_SERIES)
                 for coil, n_variables in zip(self.general, self._variable_counts())]
        return functools.reduce(operator.add, calls, cost.coils_estimate(self.rigid, n_points, order))

    def nanoseconds_per_point(self, field_points: SeriesGroup, order: int) -> int:
        # The images' ends are series in all the coil's variables.
        general = sum(coil.coil.n_segments * segment_pair_nanoseconds(n_variables, order, len(coil.variables()))
                      for coil, n_variables in zip(self.general, self._variable_counts()))
        return self.rigid.nanoseconds_per_point(field_points, order) + general

    def call_nanoseconds(self, field_points: SeriesGroup, order: int) -> int:
        """The rigid images' as coils', and the engine's tables of each moving image."""
        tables = sum(TABLE_BYTE_NANOSECONDS * cost.engine_table_bytes(n_variables, order)
                     for n_variables in self._variable_counts())
        return self.rigid.call_nanoseconds(field_points, order) + tables

    def _variable_counts(self) -> list[int]:
        """How many variables each moving coil's image is computed in: its own and the expansion's."""
        expansion = {index for index in self.rigid.expansion if index is not None}
        return [len(expansion.union(coil.variables())) for coil in self.general]

    def outline(self) -> tuple[FloatArray, FloatArray]:
        """None: the images are virtual currents beyond the bore, not conductors to draw."""
        return np.zeros((0, 3)), np.zeros((0, 2, 3))

    def at_constant_points(self) -> YokeImages:
        return replace(self, rigid=self.rigid.at_constant_points())

    def summary(self) -> str:
        return f"{self.n_segments} image segments"
