"""Companion tools for zyn_c_backend: build field problems from NumPy arrays or
series, evaluate them (in one call, in chunks, or on a Dask cluster) and read
the field back as one Series per field point and component.

    >>> from zyn_tools import FieldProblem, evaluate_field
    >>> problem = FieldProblem.from_arrays(
    ...     source_points=[[0, 0, 0]], dl_vectors=[[0, 0, 1]],
    ...     field_points=[[1, 0, 0]], expansion={"x": 0})
    >>> b_x, b_y, b_z = evaluate_field(problem)[0]   # series in x0, with x = 1 + x0
    >>> b_y.coefficient((0,)), b_y.coefficient((1,))  # B_y and dB_y/dx at x = 1
    ((1e-07+0j), (-2e-07+0j))
"""

from importlib import metadata

from . import _openmp_wait  # noqa: F401  (first: before any module loads the OpenMP runtime)
from .coil_files import CoilFileError, read_coil
from .cost import ResultTooLarge
from .current_loop import CurrentLoop
from .evaluation import (
    DEFAULT_CHUNK_SIZE,
    ChunkedRunInterrupted,
    FieldOverflowError,
    evaluate_chunked,
    evaluate_field,
    split_field_points,
)
from .field_map import MapPlane, grid, plane_grid
from .flat import InputBatch, SeriesGroup, pack_input_batch, unpack_output_batch
from .geometry import (
    Segments,
    circular_loop,
    helix,
    polyline,
    rectangular_coil,
    rotation_matrix,
    solenoid,
)
from .harmonics import (
    HarmonicsTable,
    Multipoles,
    circle_points,
    cylinder_points,
    integrated_multipoles,
    multipoles,
)
from .problem import FieldProblem, expand_points
from .problem_file import ProblemFileError, load_problem
from .result import FieldResult, ResultFileError
from .series import Series
from .tolerances import (
    BlockContributions,
    HarmonicStatistics,
    SampledStatistics,
    Statistics,
    contributions,
    covariance_matrix,
    harmonic_statistics,
    monte_carlo,
    plot_sigma_per_block,
    second_order_statistics,
)

try:
    __version__ = metadata.version("zyn_c_backend")
except metadata.PackageNotFoundError:  # run from a source tree, not installed
    __version__ = "0+unknown"

__all__ = [
    "DEFAULT_CHUNK_SIZE",
    "BlockContributions",
    "ChunkedRunInterrupted",
    "CoilFileError",
    "CurrentLoop",
    "FieldOverflowError",
    "FieldProblem",
    "FieldResult",
    "HarmonicStatistics",
    "HarmonicsTable",
    "InputBatch",
    "MapPlane",
    "Multipoles",
    "ProblemFileError",
    "ResultFileError",
    "ResultTooLarge",
    "SampledStatistics",
    "Segments",
    "Series",
    "SeriesGroup",
    "Statistics",
    "circle_points",
    "circular_loop",
    "contributions",
    "covariance_matrix",
    "cylinder_points",
    "evaluate_chunked",
    "evaluate_field",
    "expand_points",
    "grid",
    "harmonic_statistics",
    "helix",
    "integrated_multipoles",
    "load_problem",
    "monte_carlo",
    "multipoles",
    "pack_input_batch",
    "plane_grid",
    "plot_sigma_per_block",
    "polyline",
    "read_coil",
    "rectangular_coil",
    "rotation_matrix",
    "second_order_statistics",
    "solenoid",
    "split_field_points",
    "unpack_output_batch",
]
