"""Gauss-Kronrod quadrature, composite over panels: the rule along z of
integrated harmonics, with an error estimate from the same nodes.

The Kronrod extension of the n-point Gauss-Legendre rule adds the n + 1
zeros of the Stieltjes polynomial E_(n+1), orthogonal to every polynomial of
degree <= n with the weight P_n on [-1, 1]; its 2n + 1 nodes integrate
polynomials of degree 3n + 1 exactly (3n + 2 for odd n, by symmetry), the
Gauss rule on its own those of degree 2n - 1. The Kronrod rule gives the value and
|Kronrod - Gauss| estimates its error: in truth the Gauss rule's, so for an
integrand the rule resolves an upper bound, often by orders of magnitude.
"""

from __future__ import annotations

from dataclasses import dataclass
from functools import lru_cache

import numpy as np
from numpy.polynomial import legendre
from numpy.typing import ArrayLike, NDArray

from . import _checks

FloatArray = NDArray[np.float64]

MIDDLE_TOLERANCE = 1e-12
"""A node this close to the middle of the range, relative to its length, is
the middle node (moved there exactly)."""

_NEWTON_STEPS = 3


def gauss_kronrod(n_gauss: int) -> tuple[FloatArray, FloatArray, FloatArray]:
    """The (2 n_gauss + 1)-point Gauss-Kronrod rule on [-1, 1]: the nodes,
    ascending (the Gauss nodes at the odd positions, the middle one exactly
    0), the Kronrod weights, and the Gauss weights (0 at the Kronrod nodes);
    read-only arrays."""
    return _gauss_kronrod(_checks.integer(n_gauss, "n_gauss", minimum=1))


@lru_cache(maxsize=16)
def _gauss_kronrod(n: int) -> tuple[FloatArray, FloatArray, FloatArray]:
    """gauss_kronrod, computed once for the points and again for the harmonics."""
    gauss_nodes, gauss_weights = legendre.leggauss(n)
    nodes = np.empty(2 * n + 1)
    # The zeros of E_(n+1) interlace with those of P_n.
    nodes[0::2] = _stieltjes_zeros(n)
    nodes[1::2] = gauss_nodes
    nodes = (nodes - nodes[::-1]) / 2  # symmetric to the bit
    kronrod = _interpolatory_weights(nodes)
    gauss = np.zeros(2 * n + 1)
    gauss[1::2] = (gauss_weights + gauss_weights[::-1]) / 2
    rule = (nodes, (kronrod + kronrod[::-1]) / 2, gauss)
    for array in rule:
        array.setflags(write=False)
    return rule


def _stieltjes_zeros(n: int) -> FloatArray:
    """The n + 1 zeros of E_(n+1), ascending. E_(n+1) = P_(n+1) + sum_{j<=n}
    c_j P_j with int P_n P_k E_(n+1) = 0 for k = 0 .. n: a linear system in
    the c_j whose matrix, int P_n P_k P_j, is 0 above its anti-diagonal
    j + k = n and non-zero on it, so it is regular."""
    nodes, weights = legendre.leggauss((3 * n + 4) // 2)  # exact to degree 3n + 1
    basis = legendre.legvander(nodes, n + 1)
    triple = (basis[:, :n + 1] * (weights * basis[:, n])[:, np.newaxis]).T @ basis
    coefficients = np.append(np.linalg.solve(triple[:, :n + 1], -triple[:, n + 1]), 1.0)
    zeros = np.sort(legendre.legroots(coefficients).real)
    derivative = legendre.legder(coefficients)
    for _ in range(_NEWTON_STEPS):
        zeros = zeros - legendre.legval(zeros, coefficients) / legendre.legval(zeros, derivative)
    return zeros


def _interpolatory_weights(nodes: FloatArray) -> FloatArray:
    """The weights that integrate P_0 .. P_(k-1) over [-1, 1] exactly on k nodes."""
    moments = np.zeros(len(nodes))
    moments[0] = 2.0
    result: FloatArray = np.linalg.solve(legendre.legvander(nodes, len(nodes) - 1).T, moments)
    return result


@dataclass(frozen=True, eq=False)
class CompositeRule:
    """Gauss-Kronrod on every panel of [z_min, z_max]: the integral of f is
    weights @ f(nodes), and panel p's error estimate is
    |estimate_weights[p] @ f(nodes)| (its Kronrod minus its Gauss rule).
    The middle of the range is always the node `middle`, with weight 0 when
    no panel has a node there."""

    nodes: FloatArray
    weights: FloatArray
    estimate_weights: FloatArray
    """(n_panels, n_nodes)."""
    middle: int

    @property
    def n_panels(self) -> int:
        return len(self.estimate_weights)

    def integral(self, values: ArrayLike) -> NDArray[np.complex128]:
        """The integral of a function given at the nodes (first axis)."""
        return np.tensordot(self.weights, np.asarray(values), axes=1)

    def error_estimate(self, values: ArrayLike) -> FloatArray:
        """The sum over panels of |Kronrod - Gauss| of a function given at
        the nodes (first axis)."""
        per_panel = np.tensordot(self.estimate_weights, np.asarray(values), axes=1)
        result: FloatArray = np.abs(per_panel).sum(axis=0)
        return result


def composite_rule(z_min: float, z_max: float, n_gauss: int,
                   panels: ArrayLike | None = None) -> CompositeRule:
    """The Gauss-Kronrod rule of n_gauss Gauss nodes (2 n_gauss + 1 nodes)
    on each panel of [z_min, z_max] between the break points `panels`
    (ascending, inside the range; None or empty: one panel); the nodes
    ascend, then the middle of the range is added with weight 0 unless a
    node is there already (as for one panel, or an odd number of panels
    symmetric about the middle)."""
    bounds = panel_bounds(z_min, z_max, panels)
    unit_nodes, kronrod, gauss = gauss_kronrod(n_gauss)
    per_panel = len(unit_nodes)
    halves = np.diff(bounds) / 2
    nodes = (bounds[:-1, np.newaxis] + halves[:, np.newaxis] * (1 + unit_nodes)).reshape(-1)
    weights = (halves[:, np.newaxis] * kronrod).reshape(-1)
    estimates = np.zeros((len(halves), len(nodes)))
    for panel, half in enumerate(halves):
        estimates[panel, panel * per_panel:(panel + 1) * per_panel] = half * (kronrod - gauss)
    nodes, weights, estimates, middle = _with_middle(nodes, weights, estimates, bounds)
    return CompositeRule(nodes, weights, estimates, middle)


def _with_middle(nodes: FloatArray, weights: FloatArray, estimates: FloatArray,
                 bounds: FloatArray) -> tuple[FloatArray, FloatArray, FloatArray, int]:
    """The rule with the range's middle as a node, exactly: the nearest node
    moved there when within MIDDLE_TOLERANCE, else a node of weight 0 added
    in its place in the ascending order."""
    low, high = float(bounds[0]), float(bounds[-1])
    middle = low + (high - low) / 2
    nearest = int(np.argmin(np.abs(nodes - middle)))
    if abs(nodes[nearest] - middle) <= MIDDLE_TOLERANCE * (high - low):
        nodes = nodes.copy()
        nodes[nearest] = middle
        return nodes, weights, estimates, nearest
    place = int(np.searchsorted(nodes, middle))
    return (np.insert(nodes, place, middle), np.insert(weights, place, 0.0),
            np.insert(estimates, place, 0.0, axis=1), place)


def panel_bounds(z_min: float, z_max: float, panels: ArrayLike | None = None) -> FloatArray:
    """z_min, the break points, z_max: checked to ascend strictly."""
    low, high = _checks.real_number(z_min, "z_min"), _checks.real_number(z_max, "z_max")
    if not high > low:
        raise ValueError(f"z_max must be above z_min, got {z_min} and {z_max}")
    breaks = np.zeros(0) if panels is None else _checks.real_array(panels, "panels")
    if breaks.ndim != 1:
        raise ValueError(f"panels must be a list of break points, got shape {breaks.shape}")
    bounds = np.concatenate(([low], breaks, [high]))
    if np.any(np.diff(bounds) <= 0):
        raise ValueError(f"panels must ascend strictly inside ({low:g}, {high:g}), "
                         f"got {breaks.tolist()}")
    return bounds
