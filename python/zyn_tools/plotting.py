"""PNG plots (extra: zyn_c_backend[plot]): the loop example's axis field and
field maps of a plane."""

from __future__ import annotations

import os
from collections.abc import Sequence

import numpy as np
from matplotlib.axes import Axes
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.collections import LineCollection
from matplotlib.colors import LogNorm, Normalize
from matplotlib.figure import Figure
from numpy.typing import NDArray

from .current_loop import CurrentLoop
from .field_map import MapPlane, source_outline
from .problem import AXES, FieldProblem
from .result import FieldResult

_LOG_SCALE_RANGE = 100.0
_MAP_INCHES = 5.5
_SOURCE_COLOUR = "red"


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
    figure.savefig(path, dpi=110)


def plot_field_map(
    plane: MapPlane,
    result: FieldResult,
    sources: FieldProblem,
    path: str | os.PathLike[str],
    title: str = "",
) -> None:
    """Draws |B| over the plane in colour (on a log scale when it spans more
    than LOG_SCALE_RANGE), field lines of the in-plane components, and the
    sources' outline: segments projected onto the plane as thin lines, the
    points where they pass through it as rings, elements as dots.
    `result` holds the field at plane.points(), shape (n, n)."""
    figure = Figure(figsize=_map_figure_size(plane.extents), layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    across_values, up_values = plane.coordinates()
    # Arrays indexed [across, up]; matplotlib wants rows going up.
    magnitude = result.magnitude().T
    colours = axes.pcolormesh(across_values, up_values, magnitude, shading="nearest",
                              norm=_magnitude_norm(magnitude), cmap="viridis")
    figure.colorbar(colours, ax=axes, label="|B| [T]")
    across, up = (np.nan_to_num(result.component_array(axis).real.T) for axis in plane.axes)
    if np.any(across) or np.any(up):
        axes.streamplot(across_values, up_values, across, up, color="white", linewidth=0.7,
                        density=1.2, arrowsize=0.8)
    _draw_sources(axes, plane, sources)
    names = [AXES[axis] for axis in plane.axes]
    axes.set_xlabel(f"{names[0]} [m]")
    axes.set_ylabel(f"{names[1]} [m]")
    half_across, half_up = plane.extents
    axes.set_xlim(-half_across, half_across)
    axes.set_ylim(-half_up, half_up)
    axes.set_aspect("equal")
    normal = AXES[plane.normal_axis]
    axes.set_title(title or f"|B| and field lines in the {plane.plane} plane, "
                   f"{normal} = {plane.offset:g} m")
    figure.savefig(path, dpi=110)


def _map_figure_size(extents: tuple[float, float]) -> tuple[float, float]:
    """Inches for a map of these half-widths at equal scales: its longer
    side _MAP_INCHES, the other at least a fifth of it, room for the labels."""
    across, up = extents
    longer = max(across, up)
    width, height = (_MAP_INCHES * max(side / longer, 0.2) for side in (across, up))
    return width + 1.8, height + 1.0


def _magnitude_norm(magnitude: NDArray[np.float64]) -> Normalize:
    """A log scale when the positive values span more than LOG_SCALE_RANGE
    (near a source |B| grows without bound), else a linear one."""
    positive = magnitude[np.isfinite(magnitude) & (magnitude > 0)]
    if positive.size == 0:
        return Normalize()
    low, high = float(positive.min()), float(positive.max())
    return LogNorm(low, high) if high > _LOG_SCALE_RANGE * low else Normalize(0.0, high)


def _draw_sources(axes: Axes, plane: MapPlane, sources: FieldProblem) -> None:
    """Thin, half-transparent lines, so that many turns side by side stay an
    outline that the field shows through, not a filled box."""
    elements, segments = source_outline(sources)
    if len(elements):
        across, up = plane.project(elements).T
        axes.plot(across, up, ".", color=_SOURCE_COLOUR, markersize=3)
    if len(segments):
        axes.add_collection(LineCollection(list(plane.project(segments)), colors=_SOURCE_COLOUR,
                                           linewidths=0.5, alpha=0.6))
        across, up = plane.crossings(segments).T
        axes.plot(across, up, "o", markersize=3, markerfacecolor="none",
                  markeredgecolor=_SOURCE_COLOUR, markeredgewidth=0.8)
