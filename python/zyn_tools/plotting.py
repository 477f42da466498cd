"""PNG plots (extra: zyn_c_backend[plot]): the loop example's axis field and
field maps of a plane. A plot is written whole or not at all: an
interrupted or failed write leaves an existing file as it was."""

from __future__ import annotations

import os
from collections.abc import Sequence

import numpy as np
from matplotlib import rcParams
from matplotlib.axes import Axes
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.colors import LogNorm, Normalize
from matplotlib.figure import Figure
from numpy.typing import NDArray

from .atomic_files import replaced_atomically
from .current_loop import CurrentLoop
from .field_map import MapPlane, source_outline
from .problem import AXES, FieldProblem
from .result import FieldResult

_LOG_SCALE_RANGE = 100.0
_DOTS_PER_INCH = 110


def figure_file(path: str | os.PathLike[str]) -> tuple[str, str]:
    """The file a figure is saved to for `path`, and its format, named as
    matplotlib names it: by the suffix, or with its default format (png)
    appended to a name without one."""
    name = os.fspath(path)
    suffix = os.path.splitext(name)[1][1:]
    if suffix:
        return name, suffix.lower()
    file_format = str(rcParams["savefig.format"])
    return f"{name.rstrip('.')}.{file_format}", file_format


def _save(figure: Figure, path: str | os.PathLike[str]) -> None:
    name, file_format = figure_file(path)
    with replaced_atomically(name) as temporary:
        figure.savefig(temporary, dpi=_DOTS_PER_INCH, format=file_format)


def plot_axis_expansions(
    loop: CurrentLoop,
    expansion_points: Sequence[float],
    taylor_coefficients: Sequence[NDArray[np.float64]],
    path: str | os.PathLike[str],
) -> None:
    """Draws the exact B_z on the axis and, around each expansion point z0,
    the polynomial sum_k c_k (z - z0)^k from the computed coefficients c_k."""
    # Drawn without pyplot, so no global backend is chosen or changed.
    figure = Figure(figsize=(8, 5), layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    span = 3 * loop.radius
    z = np.linspace(-span, span, 601)
    exact = loop.axis_field(z)
    axes.plot(z, exact, color="black", linewidth=2, label="closed form")
    # A Taylor polynomial is only good well inside its radius of convergence,
    # sqrt(R^2 + z0^2): the field has poles at z = +-iR.
    for z0, coefficients in zip(expansion_points, taylor_coefficients, strict=True):
        half_width = 0.6 * loop.radius
        local_z = np.linspace(z0 - half_width, z0 + half_width, 121)
        polynomial = np.polynomial.Polynomial(coefficients)(local_z - z0)
        (line,) = axes.plot(local_z, polynomial, linestyle="--",
                            label=f"degree {len(coefficients) - 1} at z0 = {z0:g} m")
        axes.plot([z0], [loop.axis_field(z0)], "o", color=line.get_color())
    axes.set_ylim(-0.1 * exact.max(), 1.15 * exact.max())
    axes.set_xlabel("z [m]")
    axes.set_ylabel("B_z [T]")
    axes.set_title(f"Current loop R = {loop.radius:g} m, I = {loop.current:g} A: field on the axis")
    axes.grid(alpha=0.3)
    axes.legend(fontsize="small")
    _save(figure, path)


def plot_field_map(
    plane: MapPlane,
    result: FieldResult,
    sources: FieldProblem,
    path: str | os.PathLike[str],
    title: str = "",
) -> None:
    """Draws |B| over the plane in colour (on a log scale when it spans more
    than LOG_SCALE_RANGE), field lines of the in-plane components, and the
    sources projected onto the plane: elements as dots, segments as lines.
    `result` holds the field at plane.points(), shape (n, n)."""
    figure = Figure(figsize=(7, 6), layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    coordinates = plane.coordinates()
    # Arrays indexed [across, up]; matplotlib wants rows going up.
    magnitude = result.magnitude().T
    colours = axes.pcolormesh(coordinates, coordinates, magnitude, shading="nearest",
                              norm=_magnitude_norm(magnitude), cmap="viridis")
    figure.colorbar(colours, ax=axes, label="|B| [T]")
    across, up = (np.nan_to_num(result.component_array(axis).real.T) for axis in plane.axes)
    if np.any(across) or np.any(up):
        axes.streamplot(coordinates, coordinates, across, up, color="white", linewidth=0.7,
                        density=1.2, arrowsize=0.8)
    _draw_sources(axes, plane, sources)
    names = [AXES[axis] for axis in plane.axes]
    axes.set_xlabel(f"{names[0]} [m]")
    axes.set_ylabel(f"{names[1]} [m]")
    axes.set_xlim(-plane.extent, plane.extent)
    axes.set_ylim(-plane.extent, plane.extent)
    axes.set_aspect("equal")
    normal = AXES[plane.normal_axis]
    axes.set_title(title or f"|B| and field lines in the {plane.plane} plane, "
                   f"{normal} = {plane.offset:g} m")
    _save(figure, path)


def _magnitude_norm(magnitude: NDArray[np.float64]) -> Normalize:
    """A log scale when the positive values span more than LOG_SCALE_RANGE
    (near a source |B| grows without bound), else a linear one."""
    positive = magnitude[np.isfinite(magnitude) & (magnitude > 0)]
    if positive.size == 0:
        return Normalize()
    low, high = float(positive.min()), float(positive.max())
    return LogNorm(low, high) if high > _LOG_SCALE_RANGE * low else Normalize(0.0, high)


def _draw_sources(axes: Axes, plane: MapPlane, sources: FieldProblem) -> None:
    elements, segments = source_outline(sources)
    if len(elements):
        across, up = plane.project(elements).T
        axes.plot(across, up, ".", color="red", markersize=3)
    for start, end in plane.project(segments):
        axes.plot([start[0], end[0]], [start[1], end[1]], color="red", linewidth=1.2)
