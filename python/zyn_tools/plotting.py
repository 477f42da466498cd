"""PNG plots (extra: zyn_c_backend[plot]): the loop example's axis field,
field maps of a plane, and field harmonics with their sensitivities. A plot
is written whole or not at all: an interrupted or failed write leaves an
existing file as it was."""

from __future__ import annotations

import os
from collections.abc import Sequence

import numpy as np
from matplotlib import rcParams
from matplotlib.axes import Axes
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.collections import LineCollection
from matplotlib.colors import LogNorm, Normalize, SymLogNorm
from matplotlib.figure import Figure
from numpy.typing import NDArray

from . import _checks
from .atomic_files import replaced_atomically
from .current_loop import CurrentLoop
from .field_map import MapPlane, source_outline
from .harmonics import Multipoles
from .problem import AXES, FieldProblem
from .result import FieldResult
from .sensitivity import require_real, sensitivity_matrix

_LOG_SCALE_RANGE = 100.0
_MAP_INCHES = 5.5
_SOURCE_COLOUR = "red"
_SCALES = ("symlog", "linear")
_SYMLOG_RANGE = 1e-3
"""A symmetric log scale is linear within this fraction of the largest value."""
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


def save_figure(figure: Figure, path: str | os.PathLike[str]) -> None:
    """Saves `figure` to the file `figure_file` names, whole or not at all."""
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
    save_figure(figure, path)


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
    save_figure(figure, path)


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


def plot_harmonics(
    multipoles: Multipoles,
    path: str | os.PathLike[str],
    kinds: Sequence[str] = ("b", "a"),
    scale: str = "symlog",
) -> None:
    """Draws the harmonics of `kinds` as bars side by side per n: "b", "a"
    (units of 1e-4 of the main harmonic) or "B", "A" (T, T m integrated),
    b_main (1e4 by definition) and B_main left out, so that the others
    show. `scale` "symlog" (default: logarithmic beyond 1e-3 of the largest
    bar, either sign) or "linear"."""
    kinds = _checked_kinds(kinds)
    if scale not in _SCALES:
        raise ValueError(f"scale must be one of {', '.join(map(repr, _SCALES))}, got {scale!r}")
    shown = [(kind, _drawn_harmonics(multipoles, kind)) for kind in kinds]
    if not any(len(harmonics) for _, harmonics in shown):
        raise ValueError(f"nothing to draw: the main harmonic is the only one of {kinds}")
    figure = Figure(figsize=(min(12.0, 3.0 + 0.2 * multipoles.n_max * len(kinds)), 4.5),
                    layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    width = 0.8 / len(kinds)
    drawn = [np.zeros(1)]
    for position, (kind, harmonics) in enumerate(shown):
        require_real(multipoles, kind, "only real ones are drawn")
        values = multipoles.values(kind).real[harmonics - 1]
        drawn.append(values)
        axes.bar(harmonics + (position - (len(kinds) - 1) / 2) * width, values, width,
                 label=f"{kind}_n")
    axes.axhline(0.0, color="black", linewidth=0.6)
    low, high = float(np.concatenate(drawn).min()), float(np.concatenate(drawn).max())
    largest = max(-low, high)
    if scale == "symlog" and largest > 0:
        axes.set_yscale("symlog", linthresh=_linear_range(largest))
    if largest > 0:
        # Room above the tallest bar: a log scale's autoscale ends at its top.
        room = 3.0 if scale == "symlog" else 1.1
        axes.set_ylim(room * low, room * high)
    axes.set_xticks(range(1, multipoles.n_max + 1))
    axes.set_xlabel("harmonic n")
    axes.set_ylabel(f"{_kind_unit(multipoles, kinds[0])}"
                    + (", symmetric log scale" if scale == "symlog" else ""))
    axes.set_title(f"Harmonics at R_ref = {multipoles.radius * 1e3:g} mm"
                   + (", integrated" if multipoles.z_range is not None else ""))
    axes.grid(axis="y", alpha=0.3)
    axes.legend()
    save_figure(figure, path)


def plot_sensitivities(
    multipoles: Multipoles,
    path: str | os.PathLike[str],
    variable_units: Sequence[str] | None = None,
    units: str = "SI",
    top: int | None = 30,
    kinds: Sequence[str] = ("b", "a"),
    relative_step: float = 1.0,
) -> None:
    """Heat maps, one per kind, of the sensitivities d(kind_n)/d(variable)
    (sensitivity_matrix, in `units` per the `variable_units`) with the
    harmonics n up and the variables across: the `top` variables (None:
    all) that are among the strongest for some harmonic, ranked by their
    largest share of a harmonic's largest sensitivity, in their own order.
    A symmetric log colour scale shows either sign over three decades;
    the row of b_main, 0 by definition, is left out."""
    kinds = _checked_kinds(kinds)
    matrices = [sensitivity_matrix(multipoles, kind, variable_units, units, relative_step)
                for kind in kinds]
    rows = [_drawn_harmonics(multipoles, kind) for kind in kinds]
    columns = _strongest_variables([m.values[r - 1] for m, r in zip(matrices, rows)],
                                   len(multipoles.variables), top)
    figure = Figure(figsize=(min(40.0, max(6.5, 3.0 + 0.2 * len(columns))),
                             1.2 + sum(1.0 + 0.25 * len(r) for r in rows)),
                    layout="constrained")
    FigureCanvasAgg(figure)
    panels = figure.subplots(len(kinds), 1, sharex=True, squeeze=False)[:, 0]
    largest = max(float(np.abs(m.values[r - 1][:, columns]).max(initial=0.0))
                  for m, r in zip(matrices, rows))
    norm = SymLogNorm(_linear_range(largest), vmin=-largest or -1.0, vmax=largest or 1.0)
    for axes, matrix, harmonics in zip(panels, matrices, rows):
        image = axes.imshow(matrix.values[harmonics - 1][:, columns], cmap="RdBu_r", norm=norm,
                            aspect="auto", interpolation="nearest")
        axes.set_yticks(range(len(harmonics)), [f"{matrix.kind}{n}" for n in harmonics])
    steps = matrices[0].steps
    panels[-1].set_xticks(range(len(columns)), [multipoles.variables[v] for v in columns],
                          rotation=90, fontsize=7)
    figure.colorbar(image, ax=list(panels),
                    label=f"{_kind_unit(multipoles, kinds[0])} per "
                    + ", ".join(dict.fromkeys(steps[v] for v in columns)))
    shown = (f"the {len(columns)} of {len(multipoles.variables)} variables that move them most"
             if len(columns) < len(multipoles.variables) else "every variable")
    panels[0].set_title(f"Sensitivities of the harmonics at R_ref = {multipoles.radius * 1e3:g} mm"
                        f"\n{shown}")
    save_figure(figure, path)


def _linear_range(largest: float) -> float:
    """Where a symmetric log scale turns linear: a power of ten, for round
    ticks, near _SYMLOG_RANGE of the largest value (1 for none)."""
    if not largest > 0:
        return 1.0
    return float(10.0 ** np.floor(np.log10(_SYMLOG_RANGE * largest)))


def _checked_kinds(kinds: Sequence[str]) -> tuple[str, ...]:
    """Kinds of one unit: some of "b", "a" or some of "B", "A"."""
    given = (kinds,) if isinstance(kinds, str) else tuple(kinds)
    if not given or not (set(given) <= {"b", "a"} or set(given) <= {"B", "A"}):
        raise ValueError(f"kinds must be some of 'b', 'a' or some of 'B', 'A', got {kinds!r}")
    return given


def _drawn_harmonics(multipoles: Multipoles, kind: str) -> NDArray[np.int64]:
    """n = 1 .. n_max, without the main harmonic for "b" and "B"."""
    harmonics = np.arange(1, multipoles.n_max + 1)
    drawn: NDArray[np.int64] = harmonics[(harmonics != multipoles.main) | (kind in ("a", "A"))]
    return drawn


def _kind_unit(multipoles: Multipoles, kind: str) -> str:
    if kind in ("b", "a"):
        return f"units of 1e-4 of B_{multipoles.main}"
    return "T m" if multipoles.z_range is not None else "T"


def _strongest_variables(blocks: Sequence[NDArray[np.float64]], n_variables: int,
                         top: int | None) -> NDArray[np.intp]:
    """The `top` columns with the largest share of some row's largest
    |value| in any block, ascending."""
    if n_variables == 0:
        raise ValueError("the harmonics have no variables: no sensitivities to draw")
    if top is None:
        return np.arange(n_variables)
    top = _checks.integer(top, "top", minimum=1)
    rows = np.abs(np.concatenate(blocks))
    peaks = rows.max(axis=1, keepdims=True)
    share = np.divide(rows, peaks, out=np.zeros_like(rows), where=peaks > 0).max(axis=0,
                                                                                 initial=0.0)
    return np.sort(np.argsort(-share, kind="stable")[:top])
