"""PNG plot of the loop example (extra: zyn_c_backend[plot])."""

from __future__ import annotations

import os
from collections.abc import Sequence

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from numpy.typing import NDArray

from .current_loop import CurrentLoop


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
