"""Tolerances as statistics: the mean and spread of a magnet's harmonics
when its coils move at random, from the harmonics' series.

The variables x (rigid motions of each coil, relative current changes, ...)
are Gaussian with mean 0 and covariance Sigma. A quantity known to second
order, f(x) = f0 + g.x + x.H.x / 2, then has exactly

    mean shift  E[f] - f0 = tr(H Sigma) / 2,
    variance    Var[f] = g.Sigma.g + tr(H Sigma H Sigma) / 2,

and to first order the standard deviation sqrt(g.Sigma.g) alone. For an
order-2 field these are the statistics of the whole series; `monte_carlo`
samples the series itself to check them (or to see the higher degrees of a
higher-order field).

Units: b_n and a_n in 1e-4 of the main harmonic, B_n and A_n in T (T m
integrated); the variables in theirs (m, rad, relative current).
"""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _checks
from .atomic_files import write_csv_columns
from .harmonics import Multipoles
from .series import Series

FloatArray = NDArray[np.float64]

KINDS = ("b", "a", "B", "A")
"""The kinds of harmonics: normalised normal and skew, then in T."""

ROUNDING = 1e-10
"""How far a covariance may be from symmetric positive semi-definite, in its
correlations: asymmetry, or a negative eigenvalue against the largest."""

SAMPLE_BUDGET = 1 << 22
"""Entries of the monomials and powers (terms x samples, powers x variables x
samples) that `monte_carlo` forms at a time: about 64 MiB of complex numbers."""


@dataclass(frozen=True, eq=False)
class Statistics:
    """Second-order statistics of n quantities f0 + g.x + x.H.x / 2 of
    Gaussian variables x with mean 0, each an array of shape (n,)."""

    value: FloatArray
    """f0, the value where every variable is 0."""
    mean_shift: FloatArray
    """E[f] - f0 = tr(H Sigma) / 2."""
    standard_deviation: FloatArray
    """sqrt(g.Sigma.g + tr(H Sigma H Sigma) / 2), second order."""
    first_order_sigma: FloatArray
    """sqrt(g.Sigma.g), from the gradient alone."""

    @property
    def mean(self) -> FloatArray:
        return self.value + self.mean_shift


def second_order_statistics(value: ArrayLike, gradient: ArrayLike, hessian: ArrayLike,
                            sigma: ArrayLike | None = None,
                            covariance: ArrayLike | None = None) -> Statistics:
    """The statistics of n quantities with values `value` (n,), gradients
    `gradient` (n, d) and Hessians `hessian` (n, d, d) where every variable
    is 0, for Gaussian variables of mean 0 and either standard deviations
    `sigma` (d,) (independent) or `covariance` (d, d), symmetric positive
    semi-definite. Only the symmetric part of each Hessian counts, as in
    x.H.x. Memory O(n d^2)."""
    f0 = _checks.real_array(value, "value")
    if f0.ndim != 1:
        raise ValueError(f"value must have one axis (quantities,), got shape {f0.shape}")
    g = _checks.real_array(gradient, "gradient")
    if g.ndim != 2 or g.shape[0] != f0.shape[0]:
        raise ValueError(f"gradient must have shape ({f0.shape[0]}, dimension), got {g.shape}")
    h = _checks.real_array(hessian, "hessian")
    n, dimension = g.shape
    if h.shape != (n, dimension, dimension):
        raise ValueError(f"hessian must have shape ({n}, {dimension}, {dimension}), got {h.shape}")
    return _statistics(f0, g, h, covariance_matrix(dimension, sigma, covariance))


def covariance_matrix(dimension: int, sigma: ArrayLike | None = None,
                      covariance: ArrayLike | None = None) -> FloatArray:
    """The covariance of `dimension` variables from exactly one of `sigma`
    (standard deviations >= 0: diag(sigma^2)) and `covariance` (checked
    symmetric positive semi-definite within ROUNDING of its correlations,
    and made exactly symmetric)."""
    dimension = _checks.dimension(dimension)
    if covariance is not None and sigma is None:
        return _checked_covariance(covariance, dimension)
    if sigma is None or covariance is not None:
        raise ValueError("give exactly one of sigma and covariance")
    deviations = _checks.real_array(sigma, "sigma")
    if deviations.shape != (dimension,):
        raise ValueError(f"sigma must have shape ({dimension},), one per variable, "
                         f"got {deviations.shape}")
    if np.any(deviations < 0):
        raise ValueError(f"sigma must not be negative, found {deviations.min()}")
    return np.diag(deviations**2)


def _checked_covariance(covariance: ArrayLike, dimension: int) -> FloatArray:
    matrix = _checks.real_array(covariance, "covariance")
    if matrix.shape != (dimension, dimension):
        raise ValueError(f"covariance must have shape ({dimension}, {dimension}), "
                         f"got {matrix.shape}")
    variances = np.diagonal(matrix)
    if np.any(variances < 0):
        raise ValueError(f"covariance has a negative variance, {variances.min()}, on its diagonal")
    # As correlations, so that variables of very different units weigh alike.
    scale = np.sqrt(np.where(variances > 0, variances, 1.0))
    correlation = matrix / np.outer(scale, scale)
    asymmetry = float(np.abs(correlation - correlation.T).max(initial=0.0))
    if asymmetry > ROUNDING:
        raise ValueError(f"covariance must be symmetric, its correlations differ by {asymmetry:.3g}")
    eigenvalues = np.linalg.eigvalsh((correlation + correlation.T) / 2)
    if eigenvalues.size and eigenvalues[0] < -ROUNDING * max(eigenvalues[-1], 1.0):
        raise ValueError("covariance must be positive semi-definite, its correlation matrix has "
                         f"the eigenvalue {eigenvalues[0]:.3g}")
    return (matrix + matrix.T) / 2


def _statistics(value: FloatArray, gradient: FloatArray, hessian: FloatArray,
                covariance: FloatArray) -> Statistics:
    symmetric = (hessian + hessian.transpose(0, 2, 1)) / 2
    weighted = symmetric @ covariance  # H Sigma, (n, d, d)
    linear = np.einsum("ni,ni->n", gradient @ covariance, gradient)
    quadratic = np.einsum("nij,nji->n", weighted, weighted) / 2
    # Both are >= 0 for a positive semi-definite Sigma; rounding may not be.
    linear, quadratic = np.maximum(linear, 0.0), np.maximum(quadratic, 0.0)
    return Statistics(value, np.trace(weighted, axis1=1, axis2=2) / 2,
                      np.sqrt(linear + quadratic), np.sqrt(linear))


@dataclass(frozen=True, eq=False)
class HarmonicStatistics:
    """The statistics of harmonics n = 1 .. n_max of each kind ("b", "a",
    "B", "A"), each {kind: array of shape (n_max,)}: `standard_deviation["b"][2]`
    is sigma(b_3)."""

    variables: tuple[str, ...]
    """The variables that vary."""
    value: dict[str, FloatArray]
    """The harmonics where every variable is 0."""
    mean_shift: dict[str, FloatArray]
    standard_deviation: dict[str, FloatArray]
    """Second order."""
    first_order_sigma: dict[str, FloatArray]

    @property
    def kinds(self) -> tuple[str, ...]:
        return tuple(self.value)

    @property
    def n_max(self) -> int:
        return len(next(iter(self.value.values())))

    @property
    def mean(self) -> dict[str, FloatArray]:
        """value + mean_shift."""
        return {kind: self.value[kind] + self.mean_shift[kind] for kind in self.kinds}

    def table(self) -> dict[str, NDArray[np.int64] | FloatArray]:
        """Columns in wide form, one row per harmonic: n, then for each kind
        k its value k, k_mean_shift, k_sigma and k_sigma_first_order.
        `pandas.DataFrame(statistics.table())` makes a data frame of it."""
        columns: dict[str, NDArray[np.int64] | FloatArray] = {"n": np.arange(1, self.n_max + 1)}
        for kind in self.kinds:
            columns[kind] = self.value[kind]
            columns[f"{kind}_mean_shift"] = self.mean_shift[kind]
            columns[f"{kind}_sigma"] = self.standard_deviation[kind]
            columns[f"{kind}_sigma_first_order"] = self.first_order_sigma[kind]
        return columns

    def write_csv(self, path: str | os.PathLike[str]) -> None:
        """Writes `table()` as CSV, its column names as the header; whole or
        not at all."""
        columns = self.table()
        write_csv_columns(path, list(columns), list(columns.values()))


Sigma = ArrayLike | Mapping[str, float]
"""Standard deviations: one per variable, or {variable name: sigma} (the
variables not named do not vary)."""


def harmonic_statistics(multipoles: Multipoles, sigma: Sigma | None = None,
                        covariance: ArrayLike | None = None,
                        kinds: Sequence[str] = ("b", "a")) -> HarmonicStatistics:
    """The second-order statistics of the harmonics of `kinds` ("b", "a",
    "B", "A"), from their values, gradients and Hessians, for Gaussian
    variables of mean 0 with standard deviations `sigma` (independent) or
    `covariance` (in the order of `multipoles.variables`); exactly one of
    them. Needs harmonics exact to degree 2."""
    kinds = _checked_kinds(kinds)
    arrays = _harmonic_arrays(multipoles, sigma, covariance, kinds)
    return _by_kind(multipoles.variables, kinds, _statistics(*arrays))


@dataclass(frozen=True, eq=False)
class BlockContributions:
    """The statistics of the harmonics when only one block's variables
    vary, the others 0, for each block; and those when all vary. For
    independent blocks (no covariance and no second derivative across
    blocks) the blocks' variances add up to the total."""

    total: HarmonicStatistics
    blocks: dict[str, HarmonicStatistics]


def contributions(multipoles: Multipoles, blocks: Mapping[str, Sequence[int | str]],
                  sigma: Sigma | None = None, covariance: ArrayLike | None = None,
                  kinds: Sequence[str] = ("b", "a")) -> BlockContributions:
    """The harmonics' statistics per block, as `harmonic_statistics`: a block
    is a group of variables (the motions of one coil, say), given as
    {block name: variable indices or names}; no variable in two blocks."""
    variables = multipoles.variables
    members = _block_members(blocks, variables)
    kinds = _checked_kinds(kinds)
    value, gradient, hessian, covariance = _harmonic_arrays(multipoles, sigma, covariance, kinds)
    total = _by_kind(variables, kinds, _statistics(value, gradient, hessian, covariance))
    per_block = {}
    for name, indices in members.items():
        # The other variables at 0: the block's rows and columns alone.
        statistics = _statistics(value, gradient[:, indices], hessian[:, indices][:, :, indices],
                                 covariance[np.ix_(indices, indices)])
        per_block[name] = _by_kind(tuple(variables[i] for i in indices), kinds, statistics)
    return BlockContributions(total, per_block)


@dataclass(frozen=True, eq=False)
class SampledStatistics:
    """The sample mean and standard deviation of the harmonics of each kind,
    n = 1 .. n_max, over `n_samples` draws of the variables, with their
    statistical errors (one standard error each)."""

    n_samples: int
    mean: dict[str, FloatArray]
    standard_deviation: dict[str, FloatArray]
    mean_error: dict[str, FloatArray]
    """standard_deviation / sqrt(n_samples)."""
    standard_deviation_error: dict[str, FloatArray]
    """From the sample's fourth central moment m4: sqrt((m4 - s^4) / n_samples) / (2 s)."""

    @property
    def kinds(self) -> tuple[str, ...]:
        return tuple(self.mean)


def monte_carlo(multipoles: Multipoles, sigma: Sigma | None = None,
                covariance: ArrayLike | None = None, n_samples: int = 10_000, seed: int = 0,
                kinds: Sequence[str] = ("b", "a")) -> SampledStatistics:
    """The harmonics' statistics from `n_samples` Gaussian draws of the
    variables (NumPy's default Generator from `seed`; sigma and covariance
    as for `harmonic_statistics`), the series evaluated at all of them
    (its exact degrees): for an order-2 field a check of
    `harmonic_statistics` within the statistical errors."""
    kinds = _checked_kinds(kinds)
    n_samples = _checks.integer(n_samples, "n_samples", minimum=2)
    seed = _checks.integer(seed, "seed", minimum=0)
    matrix = _covariance_of(multipoles, sigma, covariance)
    # Checked above, so NumPy's own check, which warns, is not needed.
    samples = np.random.default_rng(seed).multivariate_normal(
        np.zeros(len(matrix)), matrix, size=n_samples, method="eigh", check_valid="ignore")
    values = {kind: np.array([_sampled(series, samples.T, f"{kind}_{n}")
                              for n, series in enumerate(_kind_series(multipoles, kind), 1)])
              for kind in kinds}
    mean = {kind: sampled.mean(axis=1) for kind, sampled in values.items()}
    deviation = {kind: sampled.std(axis=1, ddof=1) for kind, sampled in values.items()}
    return SampledStatistics(
        n_samples, mean, deviation,
        {kind: deviation[kind] / np.sqrt(n_samples) for kind in kinds},
        {kind: _deviation_error(values[kind], mean[kind], deviation[kind]) for kind in kinds})


def _sampled(series: Series, samples: FloatArray, name: str) -> FloatArray:
    """The series at every sample (samples: one row per variable), in blocks
    of about SAMPLE_BUDGET entries."""
    per_sample = series.n_terms + (int(series.exponents.max(initial=0)) + 1) * series.dimension
    size = max(1, SAMPLE_BUDGET // per_sample)
    parts = [series.evaluate(samples[:, start:start + size])
             for start in range(0, samples.shape[1], size)]
    return _real(np.concatenate(parts), f"the values of {name}")


def _deviation_error(values: FloatArray, mean: FloatArray, deviation: FloatArray) -> FloatArray:
    n_samples = values.shape[1]
    fourth = np.mean((values - mean[:, np.newaxis]) ** 4, axis=1)
    variance_error = np.sqrt(np.maximum(fourth - deviation**4, 0.0) / n_samples)
    error: FloatArray = np.divide(variance_error, 2 * deviation, out=np.zeros_like(deviation),
                                  where=deviation > 0)
    return error


def plot_sigma_per_block(statistics: HarmonicStatistics | BlockContributions,
                         path: str | os.PathLike[str]) -> None:
    """Draws sigma of each harmonic (second order) as bars, one panel per
    kind: for contributions, a bar per block at each n and the total as a
    black mark; for statistics, one bar per n. Needs matplotlib (the extra
    zyn_c_backend[plot])."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure

        from .plotting import save_figure
    except ImportError as error:
        raise ImportError("plot_sigma_per_block needs matplotlib: "
                          "pip install 'zyn_c_backend[plot]'") from error
    if isinstance(statistics, BlockContributions):
        total, groups = statistics.total, statistics.blocks
    else:
        total, groups = statistics, {"all variables": statistics}
    # Drawn without pyplot, so no global backend is chosen or changed.
    figure = Figure(figsize=(8, 2.5 + 2.2 * len(total.kinds)), layout="constrained")
    FigureCanvasAgg(figure)
    n = np.arange(1, total.n_max + 1)
    width = 0.8 / len(groups)
    for row, kind in enumerate(total.kinds, 1):
        axes = figure.add_subplot(len(total.kinds), 1, row)
        for k, (name, group) in enumerate(groups.items()):
            axes.bar(n - 0.4 + (k + 0.5) * width, group.standard_deviation[kind], width, label=name)
        if isinstance(statistics, BlockContributions):
            axes.plot(n, total.standard_deviation[kind], "_", color="black", markersize=18,
                      markeredgewidth=2, label="all blocks")
        axes.set_xticks(n)
        axes.set_ylabel(f"σ({kind}_n) [{_UNITS[kind]}]")
        axes.grid(axis="y", alpha=0.3)
    axes.set_xlabel("n")
    axes.legend(fontsize="small")
    save_figure(figure, path)


_UNITS = {"b": "units", "a": "units", "B": "T", "A": "T"}


def _checked_kinds(kinds: Sequence[str]) -> tuple[str, ...]:
    chosen = (kinds,) if isinstance(kinds, str) else tuple(kinds)
    if not chosen:
        raise ValueError("kinds must name at least one kind of harmonic")
    for kind in chosen:
        if kind not in KINDS:
            raise ValueError(f"kinds must be among {KINDS}, got {kind!r}")
    if len(set(chosen)) != len(chosen):
        raise ValueError(f"kinds must not repeat a kind, got {chosen}")
    return chosen


def _covariance_of(multipoles: Multipoles, sigma: Sigma | None,
                   covariance: ArrayLike | None) -> FloatArray:
    """covariance_matrix of the harmonics' variables, sigma by name or not."""
    variables = multipoles.variables
    return covariance_matrix(len(variables), _sigma_array(sigma, variables), covariance)


def _sigma_array(sigma: Sigma | None, variables: tuple[str, ...]) -> ArrayLike | None:
    """sigma as one entry per variable (a mapping by name: 0 where unnamed)."""
    if not isinstance(sigma, Mapping):
        return sigma
    deviations = np.zeros(len(variables))
    for name, deviation in sigma.items():
        if name not in variables:
            raise ValueError(f"sigma names {name!r}, which is not one of the variables {variables}")
        deviations[variables.index(name)] = _checks.non_negative(deviation, f"sigma[{name!r}]")
    return deviations


def _block_members(blocks: Mapping[str, Sequence[int | str]], variables: tuple[str, ...]
                   ) -> dict[str, NDArray[np.intp]]:
    """Each block's variable positions; refuses empty blocks and shared variables."""
    if not isinstance(blocks, Mapping) or not blocks:
        raise TypeError("blocks must be a non-empty mapping {block name: variable indices or names}")
    owner: dict[int, str] = {}
    members = {}
    for name, entries in blocks.items():
        if isinstance(entries, str):
            raise TypeError(f"blocks[{name!r}] must be a sequence of variable indices or names, "
                            f"got the string {entries!r}")
        indices = [_variable_position(entry, variables, f"blocks[{name!r}]") for entry in entries]
        if not indices:
            raise ValueError(f"blocks[{name!r}] has no variables")
        for index in indices:
            if index in owner:
                raise ValueError(f"variable {variables[index]!r} is in blocks[{owner[index]!r}] "
                                 f"and blocks[{name!r}]: a variable belongs to one block")
            owner[index] = name
        members[name] = np.array(indices, np.intp)
    return members


def _variable_position(entry: int | str, variables: tuple[str, ...], name: str) -> int:
    if isinstance(entry, str):
        if entry not in variables:
            raise ValueError(f"{name} names {entry!r}, which is not one of the variables {variables}")
        return variables.index(entry)
    if not _checks.is_integer(entry):
        raise TypeError(f"{name} must hold variable indices or names, got {type(entry).__name__}")
    if not 0 <= entry < len(variables):
        raise ValueError(f"{name} holds the variable index {entry}, not among 0 .. "
                         f"{len(variables) - 1}")
    return int(entry)


def _harmonic_arrays(multipoles: Multipoles, sigma: Sigma | None, covariance: ArrayLike | None,
                     kinds: tuple[str, ...]
                     ) -> tuple[FloatArray, FloatArray, FloatArray, FloatArray]:
    """The values (n,), gradients (n, d) and Hessians (n, d, d) of the
    harmonics of `kinds`, kind after kind, as real arrays, and the
    variables' covariance (d, d)."""
    matrix = _covariance_of(multipoles, sigma, covariance)
    parts = [(multipoles.values(kind), multipoles.gradients(kind), multipoles.hessians(kind))
             for kind in kinds]
    value, gradient, hessian = (np.concatenate(column) for column in zip(*parts))
    return (_real(value, "the harmonics"), _real(gradient, "their gradients"),
            _real(hessian, "their Hessians"), matrix)


def _real(values: NDArray[np.complex128], what: str) -> FloatArray:
    """The real part of `values`, which must have none other: real coils
    give real harmonics."""
    if np.any(values.imag != 0):
        raise ValueError(f"{what} are complex: statistics need real harmonics "
                         "(real coils and real expansion points)")
    return np.ascontiguousarray(values.real)


def _by_kind(variables: tuple[str, ...], kinds: tuple[str, ...],
             statistics: Statistics) -> HarmonicStatistics:
    """Statistics of the harmonics of `kinds`, kind after kind, split by kind."""

    def split(array: FloatArray) -> dict[str, FloatArray]:
        return dict(zip(kinds, np.split(array, len(kinds)), strict=True))

    return HarmonicStatistics(variables, split(statistics.value), split(statistics.mean_shift),
                              split(statistics.standard_deviation),
                              split(statistics.first_order_sigma))


def _kind_series(multipoles: Multipoles, kind: str) -> list[Series]:
    """The harmonics of `kind` as series, n = 1 .. n_max."""
    quantity: Callable[[int], Series] = {"b": multipoles.b, "a": multipoles.a,
                                         "B": multipoles.normal, "A": multipoles.skew}[kind]
    return [quantity(n) for n in range(1, multipoles.n_max + 1)]
