"""Side-by-side benchmark of the truncated Taylor engine (zyn_tools.evaluate_field
with order=N) against daceypy and pyaudi, and of order 0 against a NumPy direct
sum. Runs every side in its own process and prints one table.

    python run.py [--quick] [--peers-only] [--python38 PATH]

--peers-only skips our side and checks the peers against each other and
against NumPy (constant term, and first derivatives by central differences).
"""

from __future__ import annotations

import argparse
import os
import platform
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from workloads import (DIRECT, EXPANDED, Workload, case_key, direct_field, loop_elements,
                       median_seconds, monomials, repeat_limits)

HERE = Path(__file__).resolve().parent
DEFAULT_PYTHON38 = HERE.parents[1] / "build" / "peers-py38" / "bin" / "python"
DEFAULT_THREADS = "2"
FINITE_DIFFERENCE_STEP = 1e-5
DIFFERENCE_LEGEND = ("max rel. diff: the larger over both peers of, at the worst field point, the "
                     "largest coefficient difference over the largest coefficient, degree d "
                     "weighted by rho^d (rho: distance to the nearest element)")


def child_environment() -> dict[str, str]:
    env = dict(os.environ)
    env.setdefault("OMP_NUM_THREADS", DEFAULT_THREADS)
    return env


def run_to_npz(command: list[str], out: Path, quick: bool, what: str) -> dict[str, np.ndarray]:
    """Runs one side in its own process and reads the .npz file it writes."""
    command = command + ["--out", str(out)] + (["--quick"] if quick else [])
    completed = subprocess.run(command, cwd=HERE, env=child_environment())
    if completed.returncode:
        sys.exit(f"{what} failed (exit code {completed.returncode}): {' '.join(command)}")
    with np.load(out) as data:
        return dict(data)


def run_peer(python: str, script: str, out: Path, quick: bool) -> dict[str, np.ndarray]:
    return run_to_npz([python, script], out, quick, script)


def run_ours(work: Workload, order: int, out: Path, quick: bool) -> dict[str, np.ndarray]:
    return run_to_npz([sys.executable, "ours.py", work.name, str(order)], out, quick,
                      f"our side of {case_key(work, order)}")


ENGINE_PROBE = ("import inspect, zyn_tools._taylor, zyn_tools; "
                "assert 'order' in inspect.signature(zyn_tools.evaluate_field).parameters")


def engine_available() -> bool:
    """zyn_tools._taylor imports and evaluate_field takes an order."""
    probe = subprocess.run([sys.executable, "-c", ENGINE_PROBE], cwd=HERE, capture_output=True)
    return probe.returncode == 0


def nearest_source_distance(field_points: np.ndarray) -> np.ndarray:
    sources, _ = loop_elements()
    return np.linalg.norm(field_points[:, None, :] - sources[None, :, :], axis=2).min(axis=1)


def max_relative_difference(work: Workload, order: int, ours: np.ndarray,
                            theirs: np.ndarray) -> float:
    """Largest difference at a field point relative to that point's largest
    coefficient, a degree-d coefficient weighted by rho^d (rho: distance to
    the nearest element), so that every degree counts at the size it has on
    the series' convergence disk and exact zeros (symmetry) stay harmless."""
    degrees = np.array([sum(e) for e in monomials(work.n_variables, order)])
    weight = nearest_source_distance(work.field_points)[:, None, None] ** degrees
    difference = (np.abs(ours - theirs) * weight).max(axis=(1, 2))
    size = (np.abs(theirs) * weight).max(axis=(1, 2))
    return float((difference / size).max())


def displaced(work: Workload, variable: int, step: float) -> tuple[np.ndarray, np.ndarray]:
    """Sources and field points with `variable` set to `step`, all others 0."""
    sources, _ = loop_elements()
    field_points = work.field_points.copy()
    for c, k in work.field_variables.items():
        field_points[:, c] += step * (k == variable)
    for c, k in work.shift_variables.items():
        sources[:, c] += step * (k == variable)
    return sources, field_points


def numpy_first_order(work: Workload) -> np.ndarray:
    """Constant term and first derivatives from the NumPy direct sum (central
    differences), laid out like monomials(n, 1)."""
    sources, dl_vectors = loop_elements()
    exponents = monomials(work.n_variables, 1)
    out = np.empty((len(work.field_points), 3, len(exponents)))
    out[:, :, 0] = direct_field(sources, dl_vectors, work.field_points)
    h = FINITE_DIFFERENCE_STEP
    for m, exponent in enumerate(exponents[1:], start=1):
        variable = exponent.index(1)
        plus, minus = displaced(work, variable, h), displaced(work, variable, -h)
        out[:, :, m] = (direct_field(plus[0], dl_vectors, plus[1])
                        - direct_field(minus[0], dl_vectors, minus[1])) / (2 * h)
    return out


def expanded_cases() -> list[tuple[Workload, int]]:
    return [(work, order) for work in EXPANDED for order in work.orders]


def format_row(cells: list[str], widths: list[int]) -> str:
    return "  ".join(cell.ljust(width) if i < 3 else cell.rjust(width)
                     for i, (cell, width) in enumerate(zip(cells, widths)))


def print_table(header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(row[i]) for row in [header] + rows) for i in range(len(header))]
    print(format_row(header, widths))
    for row in rows:
        print(format_row(row, widths))


def peers_only_rows(dace: dict[str, np.ndarray], audi: dict[str, np.ndarray]) -> list[list[str]]:
    rows = []
    for work, order in expanded_cases():
        key = case_key(work, order)
        n_first = work.n_variables + 1
        reference = numpy_first_order(work)
        versus_numpy = max(
            max_relative_difference(work, 1, peer[key + "_coeffs"][:, :, :n_first], reference)
            for peer in (dace, audi))
        rows.append([work.name, str(order), work.variable_names(),
                     f"{dace[key + '_seconds']:.4g}", f"{audi[key + '_seconds']:.4g}",
                     f"{max_relative_difference(work, order, dace[key + '_coeffs'], audi[key + '_coeffs']):.1e}",
                     f"{versus_numpy:.1e}"])
    return rows


def comparison_rows(dace: dict[str, np.ndarray], audi: dict[str, np.ndarray],
                    ours: dict[str, dict[str, np.ndarray]]) -> list[list[str]]:
    rows = []
    for work, order in expanded_cases():
        key = case_key(work, order)
        mine = ours[key]
        peer_seconds = (float(dace[key + "_seconds"]), float(audi[key + "_seconds"]))
        difference = max(max_relative_difference(work, order, mine["coeffs"], peer[key + "_coeffs"])
                         for peer in (dace, audi))
        rows.append([work.name, str(order), work.variable_names(),
                     f"{float(mine['seconds']):.4g}", f"{peer_seconds[0]:.4g}",
                     f"{peer_seconds[1]:.4g}", f"{min(peer_seconds) / float(mine['seconds']):.1f}x",
                     f"{float(mine['extra_mib']):.2f}", f"{difference:.1e}"])
    return rows


def direct_line(mine: dict[str, np.ndarray], quick: bool) -> str:
    sources, dl_vectors = loop_elements()
    numpy_seconds, field = median_seconds(
        lambda: direct_field(sources, dl_vectors, DIRECT.field_points), *repeat_limits(quick))
    ours_field = mine["coeffs"][:, :, 0]
    difference = float((np.linalg.norm(ours_field - field, axis=1)
                        / np.linalg.norm(field, axis=1)).max())
    seconds = float(mine["seconds"])
    return (f"T0  {len(DIRECT.field_points)} points x {len(sources)} elements, order 0: "
            f"ours {seconds:.4g} s, numpy {numpy_seconds:.4g} s, numpy/ours {numpy_seconds / seconds:.2f}, "
            f"max rel. diff {difference:.1e} (target 1e-12), our extra memory {float(mine['extra_mib']):.2f} MiB")


def print_conditions(args: argparse.Namespace) -> None:
    print(f"OMP_NUM_THREADS={child_environment()['OMP_NUM_THREADS']}, {os.cpu_count()} cores, "
          f"load average {' '.join(Path('/proc/loadavg').read_text().split()[:3])}, "
          f"{'--quick: 3 repeats' if args.quick else 'median of 5-20 repeats'} per case, "
          f"CPython {platform.python_version()} (ours, daceypy) and {args.python38} (pyaudi)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="three repeats per case")
    parser.add_argument("--peers-only", action="store_true",
                        help="check the peers against each other and NumPy, without our side")
    parser.add_argument("--python38", default=str(DEFAULT_PYTHON38),
                        help="interpreter with pyaudi (default: %(default)s)")
    args = parser.parse_args()
    if not args.peers_only and not engine_available():
        sys.exit("zyn_tools._taylor, or evaluate_field(problem, order=N), is missing in this "
                 f"interpreter ({sys.executable}): install the package (pip install /work/main), "
                 "or run with --peers-only to check the peers alone")
    print_conditions(args)
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)
        dace = run_peer(sys.executable, "peer_daceypy.py", folder / "daceypy.npz", args.quick)
        audi = run_peer(args.python38, "peer_pyaudi.py", folder / "pyaudi.npz", args.quick)
        if args.peers_only:
            print_table(["workload", "order", "variables", "daceypy [s]", "pyaudi [s]",
                         "daceypy vs pyaudi", "peers vs numpy (order <= 1)"],
                        peers_only_rows(dace, audi))
            return
        ours = {case_key(work, order): run_ours(work, order, folder / f"{case_key(work, order)}.npz",
                                                 args.quick)
                for work, order in expanded_cases() + [(DIRECT, 0)]}
    print_table(["workload", "order", "variables", "ours [s]", "daceypy [s]", "pyaudi [s]",
                 "speedup vs faster peer", "our extra memory [MiB]", "max rel. diff vs peers"],
                comparison_rows(dace, audi, ours))
    print(DIFFERENCE_LEGEND)
    print(direct_line(ours[case_key(DIRECT, 0)], args.quick))


if __name__ == "__main__":
    main()
