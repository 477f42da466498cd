"""zyn-field: the magnetic field as power series, from a problem file or the
built-in current-loop example."""

from __future__ import annotations

import argparse
import math
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, NoReturn

import numpy as np
from numpy.typing import NDArray

from . import __version__
from .command_checks import (
    CommandError,
    check_scheduler_address,
    check_writable,
    figure_path,
    npz_path,
    output_file,
)
from .cost import ResultTooLarge
from .current_loop import CurrentLoop
from .evaluation import DEFAULT_CHUNK_SIZE, ChunkedRunInterrupted, FieldOverflowError, evaluate_chunked
from .field_map import PLANES, MapPlane, default_extent
from .harmonics import (
    Multipoles,
    circle_points,
    cylinder_points,
    integrated_multipoles,
    multipoles,
)
from .problem import AXES, FieldProblem
from .problem_file import ProblemFileError, load_problem
from .quadrature import panel_bounds
from .result import FieldResult
from .sensitivity import UNIT_STEPS, SensitivityMatrix, sensitivity_matrix, write_sensitivity_csv

_PROGRAM = "zyn-field"
_TABLE_POINTS = 5
_PLOT_POINTS = (-1.5, 0.0, 0.75, 1.5)
_MAX_FILE_ROWS = 20
_MAP_FILE = "zyn_field_map.png"
_MAP_POINTS = 40
_MAP_OPTIONS = ("map_extent", "map_points", "map_offset", "map_file", "map_vtk")
_HARMONICS_OPTIONS = ("harmonics_points", "harmonics_main", "harmonics_file", "z_range", "center",
                      "units", "harmonics_plot")
_Z_OPTIONS = ("z_nodes", "z_panels")
_HARMONICS_POINTS = 32
_Z_NODES = 10
_HARMONICS_FILE = "zyn_harmonics.csv"
_SENSITIVITIES = "_sensitivities"
"""Appended to the stem of the harmonics' CSV file and plot for their sensitivities."""
_LARGEST_SENSITIVITIES = 4
_ROUNDING = 1e-9
"""Sensitivities at most this fraction of the largest are rounding errors of 0."""
_LINE_WIDTH = 100
_EXAMPLE_DEFAULTS: dict[str, Any] = {"elements": 256, "points": 41, "radius": 1.0,
                                     "current": 1.0, "coefficients": 4,
                                     "plot": "zyn_field.png", "no_plot": False}
"""Options of the built-in example only, and their defaults."""
_INTERRUPTED = 130  # the shell's status for SIGINT
_FAILED = 2


class _CommandInterrupted(Exception):
    """Ctrl-C, reported in one line with what was kept."""


class _Parser(argparse.ArgumentParser):
    """Reports a bad option in one line, like every other error."""

    def error(self, message: str) -> NoReturn:
        self.exit(_FAILED, f"{self.prog}: error: {message} ({self.prog} --help lists the "
                  "options)\n")


def _int_at_least(minimum: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        value = int(text)
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, got {value}")
        return value

    parse.__name__ = "integer"  # argparse names the type in its messages
    return parse


def _finite_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, got {text}")
    return value


def _positive_float(text: str) -> float:
    value = _finite_float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be positive, got {value}")
    return value


def _build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=_PROGRAM,
        description="Magnetic field of current elements by the Biot-Savart law, every "
        "coordinate a power series. Without PROBLEM, runs the built-in example: a "
        "circular current loop, field points on its axis expanded in z = z0 + x0.",
    )
    parser.add_argument("problem", nargs="?", type=Path, metavar="PROBLEM",
                        help="problem file (.json or .toml); its format is in docs/USAGE.md, "
                        "Problem files")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    output = parser.add_argument_group("output")
    output.add_argument("--output-dir", type=Path, default=Path("."), metavar="DIR",
                        help="directory for the files written (default: current directory)")
    output.add_argument("--npz", default="zyn_field.npz", metavar="NAME",
                        help="result file, relative to --output-dir; .npz is appended to a "
                        "name without it (default: %(default)s)")
    example = parser.add_argument_group(
        "built-in loop example", "these options do not apply to a problem file")
    example.add_argument("--plot", metavar="NAME",
                         help="plot of the loop example, relative to --output-dir "
                         f"(default: {_EXAMPLE_DEFAULTS['plot']})")
    example.add_argument("--no-plot", action="store_true", default=None,
                         help="do not draw the plot")
    example.add_argument("--elements", type=_int_at_least(3), metavar="N",
                         help="straight elements the loop is cut into "
                         f"(default: {_EXAMPLE_DEFAULTS['elements']})")
    example.add_argument("--points", type=_int_at_least(1), metavar="N",
                         help=f"field points from z = -2R to 2R (default: {_EXAMPLE_DEFAULTS['points']})")
    example.add_argument("--radius", type=_positive_float, metavar="R",
                         help=f"loop radius R in m (default: {_EXAMPLE_DEFAULTS['radius']})")
    example.add_argument("--current", type=_finite_float, metavar="I",
                         help=f"loop current I in A (default: {_EXAMPLE_DEFAULTS['current']})")
    example.add_argument("--coefficients", type=_int_at_least(1), metavar="K",
                         help="Taylor coefficients shown and plotted "
                         f"(default: {_EXAMPLE_DEFAULTS['coefficients']})")
    field_map = parser.add_argument_group(
        "field map", "|B| in colour with field lines over a rectangle of a coordinate plane, "
        "for a problem file or the example (order-0 fields; needs matplotlib)")
    field_map.add_argument("--map-plane", choices=PLANES, metavar="PLANE",
                           help="draw the map of this plane: xy, xz or yz (the first "
                           "coordinate across, the second up)")
    field_map.add_argument("--map-extent", type=_positive_float, nargs="+", metavar="L",
                           help="the map runs from -L to L m in both directions, or given two "
                           "lengths from -L1 to L1 across and -L2 to L2 up (default: 2R for "
                           "the example, else 1.25 times the sources' largest coordinate along "
                           "each axis, at least a quarter of the other)")
    field_map.add_argument("--map-points", type=_int_at_least(2), metavar="N",
                           help=f"N x N field points (default: {_MAP_POINTS})")
    field_map.add_argument("--map-offset", type=_finite_float, metavar="D",
                           help="the third coordinate of the plane in m (default: 0)")
    field_map.add_argument("--map-file", metavar="NAME",
                           help=f"map file, relative to --output-dir (default: {_MAP_FILE})")
    field_map.add_argument("--map-vtk", metavar="NAME",
                           help="also write the map's points and field as a VTK file for "
                           "ParaView, relative to --output-dir; .vtu is appended to a name "
                           "without it (needs the vtk extra)")
    harmonics = parser.add_argument_group(
        "field harmonics", "B_r = sum_n (B_n sin(n theta) + A_n cos(n theta)), the radial field "
        "on a circle of radius R_REF about (X0, Y0) in the plane z = 0, or integrated along z, "
        "for a problem file: the sources evaluated there, to --order when given (docs/USAGE.md, "
        "Field harmonics)")
    harmonics.add_argument("--harmonics", type=_positive_float, metavar="R_REF",
                           help="print the normal and skew harmonics at the reference radius "
                           "R_REF in m with the variables that move each most, and write every "
                           "value and derivative as CSV, the first derivatives also as a matrix "
                           f"of harmonics by variables (NAME{_SENSITIVITIES}.csv beside it)")
    harmonics.add_argument("--harmonics-points", type=_int_at_least(3), metavar="N",
                           help=f"points on the circle (default: {_HARMONICS_POINTS}); harmonics "
                           "up to n = (N - 1) // 2")
    harmonics.add_argument("--harmonics-main", type=_int_at_least(1), metavar="N",
                           help="the main harmonic that b_n and a_n are normalised to, in units "
                           "of 1e-4 (default: 1, a dipole)")
    harmonics.add_argument("--harmonics-file", metavar="NAME",
                           help="CSV file of every value and derivative, relative to "
                           f"--output-dir (default: {_HARMONICS_FILE})")
    harmonics.add_argument("--center", type=_finite_float, nargs=2, metavar=("X0", "Y0"),
                           help="the circle's centre in m (default: 0 0)")
    harmonics.add_argument("--z-range", type=_finite_float, nargs=2, metavar=("Z_MIN", "Z_MAX"),
                           help="integrate the harmonics from Z_MIN to Z_MAX in m (in T m), "
                           "with the magnetic length and an estimate of the integration error: "
                           "the field is evaluated on circles at the Gauss-Kronrod nodes of "
                           "each panel")
    harmonics.add_argument("--z-nodes", type=_int_at_least(1), metavar="N",
                           help=f"Gauss nodes per panel (default: {_Z_NODES}); each panel has "
                           "2 N + 1 circles, the Kronrod nodes between them")
    harmonics.add_argument("--z-panels", type=_finite_float, nargs="+", metavar="Z",
                           help="break points between panels, ascending inside the z range: "
                           "put them about the coil ends, where the field changes fast "
                           "(default: one panel)")
    harmonics.add_argument("--units", choices=UNIT_STEPS, metavar="SI|mm",
                           help="sensitivities per m and rad (SI, the default) or per mm and "
                           "mrad (mm) of a displacement and a rotation angle; per 1 of a "
                           "relative current change in either")
    harmonics.add_argument("--harmonics-plot", metavar="NAME",
                           help="draw the harmonics as bars to NAME and their sensitivities as "
                           f"heat maps to NAME{_SENSITIVITIES}, relative to --output-dir "
                           "(needs matplotlib)")
    run = parser.add_argument_group("running")
    run.add_argument("--order", type=_int_at_least(0), metavar="N",
                     help="exact Taylor coefficients up to total degree N (default: the "
                     "untruncated series, exact only below degree 16; required for a "
                     "problem file with coils)")
    run.add_argument("--allow-large", action="store_true",
                     help="run an untruncated computation even when its estimated memory "
                     "exceeds what is available")
    run.add_argument("--chunk-size", type=_int_at_least(1), default=DEFAULT_CHUNK_SIZE, metavar="N",
                     help="field points per back-end call (default: %(default)s)")
    run.add_argument("--no-progress", action="store_true", help="no progress bar")
    run.add_argument("--scheduler", metavar="ADDRESS",
                     help="run the chunks on a dask.distributed cluster, "
                     "e.g. tcp://scheduler:8786 (needs the dask extra)")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = _build_parser()
    args = parser.parse_args(argv)
    _check_option_combinations(parser, args)
    new_folders = _missing_folders(args.output_dir)
    try:
        return _run(args)
    finally:
        # Made to check that the outputs can be written: a run that wrote
        # nothing leaves no folder of its own behind.
        _remove_empty(new_folders)


def _run(args: argparse.Namespace) -> int:
    try:
        outputs = _planned_outputs(args)
        if args.scheduler:
            check_scheduler_address(args.scheduler)
        if args.problem is None:
            _run_loop_example(args, outputs)
        else:
            _run_problem_file(args, outputs)
    except (_CommandInterrupted, KeyboardInterrupt) as stop:
        print(f"{_PROGRAM}: {stop or 'interrupted'}", file=sys.stderr)
        return _INTERRUPTED
    except ResultTooLarge as error:
        print(f"{_PROGRAM}: error: {error.summary}: {_too_large_advice(args.order)}", file=sys.stderr)
        return _FAILED
    except (CommandError, ProblemFileError, FieldOverflowError, OSError) as error:
        print(f"{_PROGRAM}: error: {error}", file=sys.stderr)
        return _FAILED
    return 0


def _missing_folders(folder: Path) -> list[Path]:
    """`folder` and those of its parents that do not exist yet, deepest first."""
    missing = []
    while not folder.exists() and folder != folder.parent:
        missing.append(folder)
        folder = folder.parent
    return missing


def _remove_empty(folders: Sequence[Path]) -> None:
    """Removes the folders, deepest first, up to the first that is not empty."""
    for folder in folders:
        try:
            folder.rmdir()
        except OSError:
            return


def _too_large_advice(order: int | None) -> str:
    if order is None:
        return ("use --order N for the exact Taylor coefficients up to degree N, "
                "or --allow-large to run it anyway")
    return ("lower --order or the number of variables, use a smaller --chunk-size, "
            "or --allow-large to run it anyway")


def _check_option_combinations(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Options that do not apply are errors; the example's take their defaults."""
    if args.map_plane is None:
        given = [option for option in _MAP_OPTIONS if getattr(args, option) is not None]
        if given:
            parser.error(f"{_option_name(given[0])} needs --map-plane")
    if args.map_extent is not None and len(args.map_extent) > 2:
        parser.error(f"--map-extent takes one or two lengths, got {len(args.map_extent)}")
    if args.harmonics is None:
        given = [option for option in _HARMONICS_OPTIONS if getattr(args, option) is not None]
        if given:
            parser.error(f"{_option_name(given[0])} needs --harmonics")
    elif args.problem is None:
        parser.error("--harmonics applies to a problem file, not to the built-in example")
    if args.z_range is None:
        given = [option for option in _Z_OPTIONS if getattr(args, option) is not None]
        if given:
            parser.error(f"{_option_name(given[0])} needs --z-range")
    else:
        _check_z_range(parser, args.z_range, args.z_panels)
    example_options = [name for name in _EXAMPLE_DEFAULTS if getattr(args, name) is not None]
    if args.problem is not None and example_options:
        parser.error(f"{_option_name(example_options[0])} applies to the built-in example, "
                     "not to a problem file")
    for name, default in _EXAMPLE_DEFAULTS.items():
        if getattr(args, name) is None:
            setattr(args, name, default)


def _check_z_range(parser: argparse.ArgumentParser, z_range: Sequence[float],
                   panels: Sequence[float] | None) -> None:
    z_min, z_max = z_range
    for option, breaks in (("--z-range", None), ("--z-panels", panels)):
        try:
            panel_bounds(z_min, z_max, breaks)
        except ValueError as error:
            parser.error(f"argument {option}: {error}")


def _option_name(attribute: str) -> str:
    return "--" + attribute.replace("_", "-")


@dataclass(frozen=True)
class _Outputs:
    """The files a run writes, as they will be named on disk (None: not written)."""

    npz: Path
    plot: Path | None
    field_map: Path | None
    map_vtk: Path | None = None
    harmonics: Path | None = None
    sensitivities: Path | None = None
    harmonics_plot: Path | None = None
    sensitivity_plot: Path | None = None


def _planned_outputs(args: argparse.Namespace) -> _Outputs:
    """The files to write, checked writable before anything is computed."""
    args.output_dir.mkdir(parents=True, exist_ok=True)

    def named(option: str, name: str | None, default: str = "") -> Path:
        return output_file(args.output_dir, default if name is None else name, option)

    plot = None
    if args.problem is None and not args.no_plot:
        plot = figure_path(named("--plot", args.plot), "--plot")
    field_map = None
    if args.map_plane:
        field_map = figure_path(named("--map-file", args.map_file, _MAP_FILE), "--map-file")
    map_vtk = None if args.map_vtk is None else _vtk_file(named("--map-vtk", args.map_vtk))
    harmonics = sensitivities = harmonics_plot = sensitivity_plot = None
    if args.harmonics is not None:
        harmonics = named("--harmonics-file", args.harmonics_file, _HARMONICS_FILE)
        sensitivities = _beside(harmonics, _SENSITIVITIES)
    if args.harmonics_plot is not None:
        harmonics_plot = figure_path(named("--harmonics-plot", args.harmonics_plot), "--harmonics-plot")
        sensitivity_plot = _beside(harmonics_plot, _SENSITIVITIES)
    outputs = _Outputs(npz_path(named("--npz", args.npz)), plot, field_map, map_vtk, harmonics,
                       sensitivities, harmonics_plot, sensitivity_plot)
    for path in (outputs.npz, outputs.plot, outputs.field_map, outputs.map_vtk, outputs.harmonics,
                 outputs.sensitivities, outputs.harmonics_plot, outputs.sensitivity_plot):
        if path is not None:
            check_writable(path)
    return outputs


def _beside(path: Path, addition: str) -> Path:
    """The file beside `path` whose stem has `addition` appended."""
    return path.with_name(path.stem + addition + path.suffix)


def _vtk_file(path: Path) -> Path:
    """The VTK file written for `path`; an error without pyevtk."""
    try:
        from .vtk_export import vtu_path
    except ImportError as error:
        raise CommandError(f"--map-vtk: {error}") from error
    return vtu_path(path)


def _compute(problem: FieldProblem, args: argparse.Namespace, order: int | None) -> FieldResult:
    progress = False if args.no_progress else None
    started = time.perf_counter()
    if args.scheduler:
        result = _compute_on_cluster(problem, args, progress, order)
    else:
        result = evaluate_chunked(problem, args.chunk_size, progress, order,
                                  allow_large=args.allow_large)
    print(f"{problem.n_field_points} field points x {_sources_text(problem)}, "
          f"dimension {problem.dimension}: {time.perf_counter() - started:.2f} s")
    return result


def _sources_text(problem: FieldProblem) -> str:
    return " + ".join(source.summary() for source in problem.evaluated_sources)


def _compute_keeping_partial(problem: FieldProblem, args: argparse.Namespace, path: Path,
                             extra_arrays: Callable[[FieldResult], dict[str, Any]]
                             ) -> FieldResult:
    """The field; after Ctrl-C the finished field points are written to `path`."""
    try:
        return _compute(problem, args, args.order)
    except ChunkedRunInterrupted as stop:
        _write_npz(stop.partial, path, stop.n_points_total, extra_arrays(stop.partial))
        raise _CommandInterrupted(f"{stop}; wrote them to {path}") from stop


def _write_npz(result: FieldResult, path: Path, n_points_total: int,
               extra: dict[str, Any]) -> None:
    """The result with how many of the run's field points it holds."""
    result.save_npz(path, complete=np.array(len(result) == n_points_total),
                    n_points_done=np.array(len(result), np.int64),
                    n_points_total=np.array(n_points_total, np.int64), **extra)
    print(f"wrote {path}")


def _compute_on_cluster(problem: FieldProblem, args: argparse.Namespace,
                        progress: bool | None, order: int | None) -> FieldResult:
    from distributed import Client

    from .cluster import evaluate_on_dask

    try:
        client = Client(args.scheduler, timeout="10s")
    except OSError as error:
        raise CommandError(f"cannot reach the scheduler at {args.scheduler}: {error}") from error
    with client:
        return evaluate_on_dask(problem, client, args.chunk_size, progress, order,
                                allow_large=args.allow_large)


def _run_loop_example(args: argparse.Namespace, outputs: _Outputs) -> None:
    loop = CurrentLoop(args.radius, args.current)
    z0 = np.linspace(-2 * args.radius, 2 * args.radius, args.points)
    problem = loop.axis_problem(args.elements, z0)
    print(f"Current loop: R = {loop.radius:g} m, I = {loop.current:g} A, cut into "
          f"{args.elements} elements; field points (0, 0, z0) with z = z0 + x0")

    def loop_arrays(result: FieldResult) -> dict[str, Any]:
        points = z0[:len(result)]
        return {"z0": points, "taylor": _axis_coefficients(result, args.coefficients),
                "closed_form_taylor": np.array([loop.axis_taylor(z, args.coefficients)
                                                for z in points]).reshape(len(points), -1)}

    result = _compute_keeping_partial(problem, args, outputs.npz, loop_arrays)
    arrays = loop_arrays(result)
    computed, exact = arrays["taylor"], arrays["closed_form_taylor"]
    vanishing = np.abs(exact) < 1e-9 * _coefficient_scale(loop, z0, args.coefficients)
    print(_loop_table(z0, computed, np.where(vanishing, 0.0, exact), _table_rows(len(z0))))
    _print_unknown_coefficients(result, args.coefficients)
    _write_npz(result, outputs.npz, len(result), arrays)
    if outputs.plot is not None:
        _plot_loop(loop, z0, computed, outputs.plot)
    if outputs.field_map is not None:
        _draw_map(problem, args, 2 * loop.radius, outputs)


def _exact_coefficient_count(result: FieldResult, count: int) -> int:
    return count if result.exact_degree is None else min(count, result.exact_degree + 1)


def _axis_coefficients(result: FieldResult, count: int) -> NDArray[np.float64]:
    """c_k of B_z at every field point, k < count; NaN where the result does
    not hold c_k exactly."""
    known = _exact_coefficient_count(result, count)
    values = np.full((len(result), count), np.nan)
    for i in range(len(result)):
        b_z = result.component(i, 2)
        values[i, :known] = [b_z.coefficient((k,)).real for k in range(known)]
    return values


def _print_unknown_coefficients(result: FieldResult, count: int) -> None:
    known = _exact_coefficient_count(result, count)
    if known < count:
        print(f"coefficients above degree {known - 1} are not exact in this result and are "
              f"left out ('-'); --order {count - 1} computes them")


def _table_rows(n_points: int) -> list[int]:
    """Field points from the loop's centre outwards: the field is symmetric in z0."""
    return sorted({round(i) for i in np.linspace((n_points - 1) / 2, n_points - 1, _TABLE_POINTS)})


def _loop_table(z0: NDArray[np.float64], computed: NDArray[np.float64],
                exact: NDArray[np.float64], rows: Sequence[int]) -> str:
    lines = [
        "Taylor coefficients of B_z on the axis, c_k = (1/k!) d^k B_z / dz^k at z0 [T/m^k]:",
        "the series of the elements next to the closed form mu0 I R^2 / (2 (R^2 + z^2)^(3/2))",
        "(rel. diff '-' where the closed form vanishes)",
        f"{'z0 [m]':>8} {'k':>2} {'series c_k':>14} {'closed form':>14} {'rel. diff':>10}",
    ]
    for i in rows:
        for k in range(computed.shape[1]):
            value = f"{computed[i, k]:14.6e}" if np.isfinite(computed[i, k]) else f"{'-':>14}"
            lines.append(f"{z0[i]:8.3f} {k:2d} {value} {exact[i, k]:14.6e} "
                         f"{_relative_difference(computed[i, k], exact[i, k]):>10}")
    return "\n".join(lines)


def _coefficient_scale(loop: CurrentLoop, z0: NDArray[np.float64], n: int
                       ) -> NDArray[np.float64]:
    """The size that c_k has at z0 unless it vanishes: B_z(z0) / (R^2 + z0^2)^(k/2)."""
    distance = np.sqrt(loop.radius**2 + z0**2)[:, np.newaxis]
    return np.abs(loop.axis_field(z0))[:, np.newaxis] / distance ** np.arange(n)


def _relative_difference(value: float, reference: float) -> str:
    if reference == 0 or not np.isfinite(value):
        return "-"
    return f"{abs(value - reference) / abs(reference):.2e}"


def _plot_loop(loop: CurrentLoop, z0: NDArray[np.float64], computed: NDArray[np.float64],
               path: Path) -> None:
    try:
        from .plotting import plot_axis_expansions
    except ImportError:
        print("plot skipped: matplotlib is missing (pip install 'zyn_c_backend[plot]')",
              file=sys.stderr)
        return
    chosen = sorted({int(np.argmin(np.abs(z0 - z * loop.radius))) for z in _PLOT_POINTS})
    known = [computed[i][np.isfinite(computed[i])] for i in chosen]
    plot_axis_expansions(loop, [float(z0[i]) for i in chosen], known, path)
    print(f"wrote {path}")


def _run_problem_file(args: argparse.Namespace, outputs: _Outputs) -> None:
    problem = load_problem(args.problem)
    if problem.requires_order and args.order is None:
        raise CommandError(f"{args.problem} has coils, whose field is computed to a chosen "
                           "order: use --order N for the exact Taylor coefficients up to degree N")
    print(f"Problem {args.problem}")
    result = _compute_keeping_partial(problem, args, outputs.npz, lambda partial: {})
    print(_field_table(result))
    _write_npz(result, outputs.npz, len(result), {})
    if outputs.harmonics is not None:
        _report_harmonics(problem, args, outputs)
    if outputs.field_map is not None:
        _draw_map(problem, args, None, outputs)


def _report_harmonics(sources: FieldProblem, args: argparse.Namespace, outputs: _Outputs) -> None:
    """The harmonics at the reference circle, or integrated along z, and the
    variables that move them most, printed; every value and derivative
    written as CSV, the first derivatives also as a matrix, and with
    --harmonics-plot drawn."""
    radius, center = args.harmonics, tuple(args.center or (0.0, 0.0))
    n_points, main = args.harmonics_points or _HARMONICS_POINTS, args.harmonics_main or 1
    circle = f"R_REF = {radius:g} m about ({center[0]:g}, {center[1]:g}), {n_points} points"
    if args.z_range is None:
        points = circle_points(radius, n_points, center)
        print(f"Field harmonics at {circle} in the plane z = 0")
    else:
        (z_min, z_max), n_z = args.z_range, args.z_nodes or _Z_NODES
        points = cylinder_points(radius, n_points, z_min, z_max, n_z, center, args.z_panels)
        n_panels = 1 + len(args.z_panels or ())
        print(f"Field harmonics at {circle} on each of {len(points)} circles from z = "
              f"{z_min:g} to {z_max:g} m, integrated along z ({n_panels} panel(s) of "
              f"{2 * n_z + 1} Gauss-Kronrod nodes)")
    result = _compute(sources.at_field_points(points), args, args.order)
    units, variable_units = args.units or "SI", sources.variable_units()
    try:
        if args.z_range is None:
            poles = multipoles(result, radius, main=main, center=center)
        else:
            poles = integrated_multipoles(result, radius, z_min, z_max, main=main,
                                          center=center, panels=args.z_panels)
        table = poles.table()
        matrices = ([sensitivity_matrix(poles, kind, variable_units, units) for kind in "ba"]
                    if _has_sensitivities(poles) else [])
        text = _harmonics_text(poles)
    except ValueError as error:
        raise CommandError(f"--harmonics: {error}") from error
    print(text)
    if matrices:
        print(_sensitivities_text(poles, matrices))
    _write_and_report(outputs.harmonics, table.write_csv)
    if matrices:
        _write_and_report(outputs.sensitivities, lambda path: write_sensitivity_csv(
            path, poles, ("b", "a"), variable_units, units))
    if outputs.harmonics_plot is not None:
        _plot_harmonics(poles, variable_units, units, outputs)


def _has_sensitivities(poles: Multipoles) -> bool:
    """Whether the harmonics have variables and first derivatives by them."""
    return bool(poles.variables) and (poles.exact_degree is None or poles.exact_degree >= 1)


def _write_and_report(path: Path | None, write: Callable[[Path], None]) -> None:
    if path is not None:
        write(path)
        print(f"wrote {path}")


def _harmonics_text(poles: Multipoles) -> str:
    """n, B_n, A_n, b_n, a_n where every variable is 0, integrated with the
    estimated integration errors of b_n and a_n and the magnetic length."""
    integrated = poles.z_range is not None
    unit = "T m" if integrated else "T"
    values = [poles.values(kind).real for kind in ("B", "A", "b", "a")]
    header = f"{'n':>3} {f'B_n [{unit}]':>13} {f'A_n [{unit}]':>13} {'b_n':>12} {'a_n':>12}"
    errors = [poles.integration_error(kind) for kind in ("b", "a")] if integrated else []
    if integrated:
        header += f" {'error b_n':>10} {'error a_n':>10}"
    lines = [header]
    for n in range(poles.n_max):
        line = (f"{n + 1:3d} {values[0][n]:13.6e} {values[1][n]:13.6e} {values[2][n]:12.4f} "
                f"{values[3][n]:12.4f}")
        lines.append(line + "".join(f" {error[n]:10.2e}" for error in errors))
    if integrated:
        length = poles.magnetic_length.coefficient((0,) * len(poles.variables)).real
        lines.append(f"magnetic length {length:.9g} m; errors: |Kronrod - Gauss| of each panel, "
                     "summed, in units")
    return "\n".join(lines)


def _sensitivities_text(poles: Multipoles, matrices: Sequence[SensitivityMatrix]) -> str:
    """The variables that move each harmonic most, with their sensitivity,
    in lines of at most _LINE_WIDTH characters; b_main is 1e4 by definition,
    and sensitivities within _ROUNDING of the largest are left out as 0."""
    *others, last = dict.fromkeys(matrices[0].steps)
    steps = " or ".join([", ".join(others), last] if others else [last])
    relative = "1: a relative current change; " if "1" in matrices[0].steps else ""
    lines = [f"Largest sensitivities, in units of 1e-4 of B_{poles.main} per {steps} of a "
             "variable", f"({relative}every variable in the sensitivity CSV):"]
    noise = _ROUNDING * max(float(np.abs(matrix.values).max()) for matrix in matrices)
    for matrix in matrices:
        largest = matrix.largest(_LARGEST_SENSITIVITIES)
        for n in range(1, poles.n_max + 1):
            if matrix.kind == "b" and n == poles.main:
                continue
            entries = [f"{matrix.variables[v]} {matrix.values[n - 1, v]:+.3g}/{matrix.steps[v]}"
                       for v in largest[n - 1] if abs(matrix.values[n - 1, v]) > noise]
            lines.append(_fitted_line(f"{matrix.kind}_{n:<4d}",
                                      entries or ["0 by every variable, to rounding"]))
    return "\n".join(lines)


def _fitted_line(start: str, entries: Sequence[str]) -> str:
    """`start` and the first entry, then as many more as fit in _LINE_WIDTH."""
    line = start + entries[0]
    for entry in entries[1:]:
        if len(line) + 3 + len(entry) > _LINE_WIDTH:
            break
        line += "   " + entry
    return line


def _plot_harmonics(poles: Multipoles, variable_units: Sequence[str], units: str,
                    outputs: _Outputs) -> None:
    """The harmonics' bars and, when there are any, their sensitivities' heat
    maps; a note instead when matplotlib is missing."""
    try:
        from .plotting import plot_harmonics, plot_sensitivities
    except ImportError:
        print("harmonics plot skipped: matplotlib is missing (pip install "
              "'zyn_c_backend[plot]')", file=sys.stderr)
        return
    _write_and_report(outputs.harmonics_plot, lambda path: plot_harmonics(poles, path))
    if _has_sensitivities(poles):
        _write_and_report(outputs.sensitivity_plot, lambda path: plot_sensitivities(
            poles, path, variable_units, units))


def _draw_map(sources: FieldProblem, args: argparse.Namespace, extent: float | None,
              outputs: _Outputs) -> None:
    """The field map of the chosen plane, drawn and, with --map-vtk, written
    for ParaView; `extent` is the default half-width (None: from the sources)."""
    plot_field_map = _map_plotter()
    if plot_field_map is None and outputs.map_vtk is None:
        return
    plane = MapPlane(args.map_plane, 1.0, args.map_points or _MAP_POINTS, args.map_offset or 0.0)
    plane = MapPlane(plane.plane, _map_extents(sources, args, extent, plane), plane.n_points,
                     plane.offset)
    print(f"Field map of the {plane.plane} plane, {plane.n_points} x {plane.n_points} points"
          f"{_map_span(plane)}")
    try:
        problem = plane.problem(sources)
    except ValueError as error:  # points beyond a yoke's bore
        raise CommandError(f"the field map: {error}; give --map-extent (and --map-offset) within "
                           "the yoke's bore") from error
    result = _compute(problem, args, 0)
    if outputs.map_vtk is not None:
        from .vtk_export import write_field_vtk

        print(f"wrote {write_field_vtk(outputs.map_vtk, result)}")
    if plot_field_map is not None and outputs.field_map is not None:
        plot_field_map(plane, result, sources, outputs.field_map)
        print(f"wrote {outputs.field_map}")


def _map_extents(sources: FieldProblem, args: argparse.Namespace, extent: float | None,
                 plane: MapPlane) -> tuple[float, float]:
    """--map-extent's one length for both axes or two, else `extent` for
    both, else default_extent's."""
    if args.map_extent is not None:
        across, up = (args.map_extent * 2)[:2]
        return across, up
    if extent is not None:
        return extent, extent
    return default_extent(sources, plane)


def _map_span(plane: MapPlane) -> str:
    """The text after "N x N points": the span of both axes, or of each
    when the half-widths differ."""
    (across, up), names = plane.extents, [AXES[axis] for axis in plane.axes]
    if across == up:
        return f" from -{across:g} to {across:g} m"
    return f", {names[0]} from -{across:g} to {across:g} m, {names[1]} from -{up:g} to {up:g} m"


def _map_plotter() -> Callable[[MapPlane, FieldResult, FieldProblem, Path], None] | None:
    """plotting.plot_field_map, or None with a note when matplotlib is missing."""
    try:
        from .plotting import plot_field_map
    except ImportError:
        print("map skipped: matplotlib is missing (pip install 'zyn_c_backend[plot]')",
              file=sys.stderr)
        return None
    return plot_field_map


def _field_table(result: FieldResult) -> str:
    # Problem files hold real numbers only, so the field is real.
    values = result.constant_terms().real
    width = 14
    lines = [
        "Field at the expansion point (every variable 0) in T, and the terms of its three series:",
        f"{'point':>6} " + " ".join(f"{name:>{width}}" for name in ("B_x", "B_y", "B_z"))
        + f" {'terms':>8}",
    ]
    counts = result.field.counts.reshape(-1, 3).sum(axis=1)
    for i in range(min(len(result), _MAX_FILE_ROWS)):
        cells = (f"{v:{width}.6e}" for v in values[i])
        lines.append(f"{i:6d} " + " ".join(cells) + f" {counts[i]:8d}")
    if len(result) > _MAX_FILE_ROWS:
        lines.append(f"... {len(result) - _MAX_FILE_ROWS} more field points in the .npz file")
    return "\n".join(lines)

