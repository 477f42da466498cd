"""Field points on grids and planes, and the map of a coordinate plane that
zyn-field draws."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _checks
from .problem import AXES, FieldProblem

FloatArray = NDArray[np.float64]

PLANES = ("xy", "xz", "yz")

MIN_ASPECT = 0.25
"""The smallest ratio of a default map's half-widths: sources flat in one
direction still get a map around them."""


def grid(x: ArrayLike, y: ArrayLike, z: ArrayLike, squeeze: bool = False) -> FloatArray:
    """The points (x[i], y[j], z[k]), shape (len(x), len(y), len(z), 3).

    Each argument is a 1-D array or a number; a number counts as one value.
    With `squeeze=True` the axes given as numbers are left out, so
    grid(xs, 0.0, zs, squeeze=True) has shape (len(xs), len(zs), 3).
    """
    axes = [_coordinate_values(values, name) for values, name in zip((x, y, z), AXES)]
    points = np.stack(np.meshgrid(*[values.reshape(-1) for values in axes], indexing="ij"),
                      axis=-1)
    if squeeze:
        given_as_numbers = tuple(c for c, values in enumerate(axes) if values.ndim == 0)
        points = points.squeeze(axis=given_as_numbers)
    return points


def plane_grid(origin: ArrayLike, u: ArrayLike, v: ArrayLike, nu: int, nv: int) -> FloatArray:
    """The points origin + s u + t v for s in linspace(0, 1, nu) and t in
    linspace(0, 1, nv), shape (nu, nv, 3): a parallelogram with the corner
    `origin` and the edges `u` and `v`."""
    corner, edge_u, edge_v = (_checks.vector3(value, name)
                              for value, name in ((origin, "origin"), (u, "u"), (v, "v")))
    s = np.linspace(0.0, 1.0, _checks.integer(nu, "nu", 1))[:, np.newaxis, np.newaxis]
    t = np.linspace(0.0, 1.0, _checks.integer(nv, "nv", 1))[np.newaxis, :, np.newaxis]
    result: FloatArray = corner + s * edge_u + t * edge_v
    return result


@dataclass(frozen=True)
class MapPlane:
    """n_points x n_points field points in a coordinate plane: the first
    named axis runs across, the second up, from -extent to extent [m], or
    from -extent[0] to extent[0] across and -extent[1] to extent[1] up;
    the third coordinate is `offset` [m]."""

    plane: str = "xz"
    extent: float | tuple[float, float] = 1.0
    n_points: int = 40
    offset: float = 0.0

    def __post_init__(self) -> None:
        if self.plane not in PLANES:
            raise ValueError(f"unknown plane {self.plane!r}: use one of {', '.join(PLANES)}")
        _half_widths(self.extent)
        if not np.isfinite(self.offset):
            raise ValueError(f"the map offset must be finite, got {self.offset}")
        # Field lines need at least two points per side.
        _checks.integer(self.n_points, "n_points", 2)

    @property
    def extents(self) -> tuple[float, float]:
        """The half-widths across and up [m]."""
        return _half_widths(self.extent)

    @property
    def axes(self) -> tuple[int, int]:
        """The coordinates across and up, as indices 0, 1, 2."""
        return AXES.index(self.plane[0]), AXES.index(self.plane[1])

    @property
    def normal_axis(self) -> int:
        return 3 - sum(self.axes)

    def coordinates(self) -> tuple[FloatArray, FloatArray]:
        """The values of the coordinates across and up, each shape (n_points,)."""
        across, up = (np.linspace(-extent, extent, self.n_points) for extent in self.extents)
        return across, up

    def points(self) -> FloatArray:
        """Shape (n_points, n_points, 3): index [i, j] is across i, up j."""
        across, up = np.eye(3)[list(self.axes)]
        half_across, half_up = self.extents
        corner = self.offset * np.eye(3)[self.normal_axis] - half_across * across - half_up * up
        return plane_grid(corner, 2 * half_across * across, 2 * half_up * up,
                          self.n_points, self.n_points)

    def problem(self, sources: FieldProblem) -> FieldProblem:
        """The sources of `sources` with this plane's points as field points."""
        return sources.at_field_points(self.points())

    def project(self, points: ArrayLike) -> FloatArray:
        """Points (..., 3) as their (across, up) coordinates, shape (..., 2)."""
        result: FloatArray = np.asarray(points, np.float64)[..., list(self.axes)]
        return result

    def crossings(self, segments: ArrayLike) -> FloatArray:
        """Where the segments (n, 2, 3) (start-end pairs) pass through the
        plane, as (across, up) coordinates, shape (m, 2); a segment lying in
        the plane does not pass through it."""
        pairs = np.asarray(segments, np.float64).reshape(-1, 2, 3)
        height = pairs[:, :, self.normal_axis] - self.offset
        through = (np.minimum(height[:, 0], height[:, 1]) <= 0) & (
            np.maximum(height[:, 0], height[:, 1]) >= 0) & (height[:, 0] != height[:, 1])
        start, end = pairs[through, 0], pairs[through, 1]
        fraction = height[through, 0] / (height[through, 0] - height[through, 1])
        return self.project(start + fraction[:, np.newaxis] * (end - start))


def source_outline(problem: FieldProblem) -> tuple[FloatArray, FloatArray]:
    """Where the sources are, for a drawing: the element positions (n, 3) and
    the segments, the coils' included (unmoved), as (n, 2, 3) start-end pairs,
    from their constant terms."""
    outlines = [source.outline() for source in (problem.elements, *problem.sources)]
    return (np.concatenate([points for points, _ in outlines]),
            np.concatenate([segments for _, segments in outlines]))


def default_extent(problem: FieldProblem, plane: MapPlane) -> tuple[float, float]:
    """The half-widths across and up that show all the sources with a
    margin: 1.25 times their largest coordinate along each axis, and at
    least MIN_ASPECT of the other half-width (1 m without any source)."""
    elements, segments = source_outline(problem)
    coordinates = np.concatenate((plane.project(elements).reshape(-1, 2),
                                  plane.project(segments).reshape(-1, 2)))
    largest = 1.25 * np.max(np.abs(coordinates), axis=0, initial=0.0)
    if not np.any(largest > 0):
        return 1.0, 1.0
    across, up = np.maximum(largest, MIN_ASPECT * largest[::-1])
    return float(across), float(up)


def _half_widths(extent: float | tuple[float, float]) -> tuple[float, float]:
    values = np.asarray(extent, dtype=np.float64)
    if values.shape not in ((), (2,)) or not np.all(np.isfinite(values) & (values > 0)):
        raise ValueError(f"the map extent must be a positive length or two (across, up), "
                         f"got {extent}")
    across, up = np.broadcast_to(values, (2,))
    return float(across), float(up)


def _coordinate_values(values: ArrayLike, name: str) -> FloatArray:
    array = np.asarray(values, dtype=np.float64)
    if array.ndim > 1:
        raise ValueError(f"{name} must be a number or a 1-D array, got shape {array.shape}")
    if not np.all(np.isfinite(array)):
        raise ValueError(f"{name} must be finite")
    return array
