"""Per (source, field point) pair against simsopt's BiotSavart, and the
thread cases of the truncated engine.

(a) 10 circular coils of 500 quadrature points each (simsopt's
    create_equally_spaced_curves, 100 kA) at 400 field points inside the
    torus they span: B, dB/dX and d2B/dX2 from simsopt (set_points, then B(),
    dB_by_dX() or d2B_by_dXdX()), and from zyn_tools' public API at order 0,
    1 and 2 (FieldProblem, evaluate_field, values/gradients/hessians), with
    the coils as current elements (simsopt's own quadrature: dl = I
    gamma'(phi) / 500, so the fields agree to rounding) and as exact straight
    segments through the quadrature points. Nanoseconds per pair: each case
    in a process of its own that times PAIR_REPEATS calls, the three side
    by side in rounds (3 with --quick, else 7), the median over the rounds;
    the largest difference from simsopt relative to its largest value. Our
    processes never import simsopt (it loads an OpenMP runtime of its own):
    the parent gives them the quadrature and compares their values.
(b) A tiny call (1 element, 1 field point, order 2 in x, y, z) with the
    default threads against a process of one thread, on a quiet machine and
    with a CPU hog per core; and a large call (the elements of (a) at
    LARGE_POINTS field points, order 2: 20 million pairs, a call whose
    serial part, building the problem and reading the result, is small
    beside its pairs) on one and on two threads, with the processor time it
    got over its wall time (below the thread count when other processes took
    the cores). Each pair of processes runs side by side in rounds, the
    median over the rounds.

Prints figures only. simsopt is a benchmark oracle (tools/benchmark_kernels.sh
puts it in a venv under build/), never a dependency of the package.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from typing import Any

import numpy as np
from timing import median_seconds

N_COILS, N_QUADRATURE, N_POINTS = 10, 500, 400
LARGE_POINTS = 4000
PAIR_KINDS = ("simsopt", "elements", "segments")
CHILD_REPEATS = 3
# Pair cases are calls of 1 to 20 ms, which a loaded moment sways: more of them.
PAIR_REPEATS = 15
CURRENT = 1e5
HERE = os.path.abspath(__file__)
# Where the parent keeps the coils' quadrature and the children their values.
WORK_DIRECTORY = "ZYN_KERNEL_BENCHMARK_DIRECTORY"


def coil_curves() -> tuple[Any, np.ndarray, np.ndarray]:
    """simsopt's coils, and their quadrature points and gamma' / n, stacked."""
    from simsopt.field import Coil, Current
    from simsopt.geo import create_equally_spaced_curves

    curves = create_equally_spaced_curves(N_COILS, 1, False, R0=1.0, R1=0.5, order=1,
                                          numquadpoints=N_QUADRATURE)
    coils = [Coil(curve, Current(CURRENT)) for curve in curves]
    gammas = np.stack([curve.gamma() for curve in curves])
    tangents = np.stack([curve.gammadash() for curve in curves]) / N_QUADRATURE
    return coils, gammas, tangents


def field_points(n_points: int = N_POINTS) -> np.ndarray:
    rng = np.random.default_rng(7)
    radius = rng.uniform(0.8, 1.2, n_points)
    phi = rng.uniform(0, 2 * np.pi, n_points)
    return np.stack([radius * np.cos(phi), radius * np.sin(phi), rng.uniform(-0.2, 0.2, n_points)], axis=1)


def simsopt_reads(coils: Any, points: np.ndarray, order: int) -> Callable[[], np.ndarray]:
    from simsopt.field import BiotSavart

    field = BiotSavart(coils)
    read = (field.B, field.dB_by_dX, field.d2B_by_dXdX)[order]

    def run() -> np.ndarray:
        field.set_points(points)  # clears simsopt's cache
        return np.array(read())
    return run


def our_reads(kind: str, gammas: np.ndarray, tangents: np.ndarray, points: np.ndarray,
              order: int) -> Callable[[], np.ndarray]:
    from zyn_tools import FieldProblem, evaluate_field

    expansion = None if order == 0 else {"x": 0, "y": 1, "z": 2}
    if kind == "elements":
        starts, dl = gammas.reshape(-1, 3), CURRENT * tangents.reshape(-1, 3)
    else:
        starts, ends = gammas.reshape(-1, 3), np.roll(gammas, -1, axis=1).reshape(-1, 3)
        currents = np.full(len(starts), CURRENT)

    def run() -> np.ndarray:
        if kind == "elements":
            problem = FieldProblem.from_arrays(starts, dl, points, expansion=expansion)
        else:
            problem = FieldProblem.from_segments(starts, ends, currents, points, expansion=expansion)
        result = evaluate_field(problem, order=order)
        if order == 0:
            return result.values().real
        if order == 1:
            return result.gradients().real  # (points, 3, 3): dB_c / dx_v
        return result.hessians().real  # (points, 3, 3, 3): d2B_c / dx_v dx_w
    return run


def as_simsopt_layout(values: np.ndarray, order: int) -> np.ndarray:
    """simsopt's [i, j, l] = d_j B_l and [i, j, k, l] = d_k d_j B_l."""
    if order == 1:
        return np.transpose(values, (0, 2, 1))
    if order == 2:
        return np.transpose(values, (0, 3, 2, 1))
    return values


def pair_case(kind: str, order: int, repeats: int) -> dict[str, float]:
    if kind == "simsopt":
        coils, _, _ = coil_curves()
        seconds, _ = median_seconds(simsopt_reads(coils, field_points(), order), repeats, warm_up=True)
        return {"seconds": seconds}
    # Our processes never load simsopt, which brings its own OpenMP runtime:
    # two runtimes in one process slowed our calls by 10 to 25 %. The
    # geometry comes from the parent, our values go back to it.
    gammas, tangents = saved_coils()
    seconds, ours = median_seconds(our_reads(kind, gammas, tangents, field_points(), order), repeats,
                                   warm_up=True)
    np.save(values_file(kind, order), ours)
    return {"seconds": seconds}


def coils_file() -> str:
    return os.path.join(os.environ[WORK_DIRECTORY], "coils.npz")


def values_file(kind: str, order: int) -> str:
    return os.path.join(os.environ[WORK_DIRECTORY], f"{kind}-{order}.npy")


def saved_coils() -> tuple[np.ndarray, np.ndarray]:
    """The parent's coil_curves quadrature, without simsopt."""
    with np.load(coils_file()) as saved:
        return saved["gammas"], saved["tangents"]


def save_coils() -> Any:
    """simsopt's coils, their quadrature saved for our processes."""
    coils, gammas, tangents = coil_curves()
    np.savez(coils_file(), gammas=gammas, tangents=tangents)
    return coils


def difference_from_simsopt(coils: Any, kind: str, order: int) -> float:
    """Our last values against simsopt's, relative to simsopt's largest."""
    theirs = simsopt_reads(coils, field_points(), order)()
    ours = as_simsopt_layout(np.load(values_file(kind, order)), order)
    return float(np.max(np.abs(ours - theirs)) / np.max(np.abs(theirs)))


def tiny_case(calls: int) -> dict[str, float]:
    from zyn_tools import FieldProblem, evaluate_field

    problem = FieldProblem.from_arrays([[1.0, 0.0, 0.0]], [[0.0, 1e-3, 0.0]], [[0.2, 0.1, 0.3]],
                                       expansion={"x": 0, "y": 1, "z": 2})
    for _ in range(50):
        evaluate_field(problem, order=2)
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        evaluate_field(problem, order=2)
        times.append(time.perf_counter() - start)
    return {"seconds": statistics.median(times)}


def large_case(repeats: int) -> dict[str, float]:
    gammas, tangents = saved_coils()
    run = our_reads("elements", gammas, tangents, field_points(LARGE_POINTS), 2)
    cpu = time.process_time()
    start = time.perf_counter()
    seconds, _ = median_seconds(run, repeats, warm_up=True)
    utilization = (time.process_time() - cpu) / (time.perf_counter() - start)
    return {"seconds": seconds, "utilization": utilization}


def child(case: list[str], repeats: int) -> dict[str, float]:
    if case[0] == "pair":
        return pair_case(case[1], int(case[2]), repeats)
    if case[0] == "tiny":
        return tiny_case(200 * repeats)
    return large_case(repeats)


def run_child(case: list[str], repeats: int, threads: int | None = None) -> dict[str, float]:
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    output = subprocess.run([sys.executable, HERE, "--child", *case, "--repeats", str(repeats)], env=env,
                            check=True, capture_output=True, text=True).stdout
    return json.loads(output.splitlines()[-1])


class Hogs:
    """A busy loop per core, in processes of their own, while the block runs."""

    def __enter__(self) -> Hogs:
        self.processes = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                          for _ in range(os.cpu_count() or 1)]
        time.sleep(0.5)
        return self

    def __exit__(self, *exc: object) -> None:
        for process in self.processes:
            process.kill()
            process.wait()


def rounds_median(results: list[dict[str, float]]) -> dict[str, float]:
    """One case over the rounds: the median time, the last round's other figures."""
    return {**results[-1], "seconds": statistics.median(r["seconds"] for r in results)}


def pair_table(repeats: int, coils: Any) -> None:
    pairs = N_COILS * N_QUADRATURE * N_POINTS
    print(f"{N_COILS} coils x {N_QUADRATURE} quadrature points x {N_POINTS} field points, "
          f"{os.environ.get('OMP_NUM_THREADS', 'default')} threads, ns per (source, field point) pair")
    print(f"{'quantity':10s} {'simsopt':>9s} {'elements':>9s} {'segments':>9s} {'elements/simsopt':>17s}"
          f" {'segments/simsopt':>17s} {'elements vs simsopt':>20s}")
    for order, name in enumerate(("B", "dB/dX", "d2B/dX2")):
        # Rounds of the three side by side, so that a change in the load
        # falls on all three alike; the median over rounds.
        rounds = [[run_child(["pair", kind, str(order)], PAIR_REPEATS) for kind in PAIR_KINDS]
                  for _ in range(repeats)]
        simsopt, elements, segments = (rounds_median([r[k] for r in rounds]) for k in range(3))
        ns = [1e9 * r["seconds"] / pairs for r in (simsopt, elements, segments)]
        difference = difference_from_simsopt(coils, "elements", order)
        print(f"{name:10s} {ns[0]:9.1f} {ns[1]:9.1f} {ns[2]:9.1f} {ns[1] / ns[0]:16.2f}x {ns[2] / ns[0]:16.2f}x"
              f" {difference:20.1e}", flush=True)
    print("(segments are exact straight wires through the quadrature points, simsopt's elements are not:"
          " they differ by the discretization)")


def side_by_side(case: list[str], repeats: int, threads: tuple[int | None, ...]) -> list[dict[str, float]]:
    """The case in a process per thread count, side by side in rounds; the
    median over the rounds of each."""
    rounds = [[run_child(case, CHILD_REPEATS, count) for count in threads] for _ in range(repeats)]
    return [rounds_median([r[k] for r in rounds]) for k in range(len(threads))]


def thread_table(repeats: int) -> None:
    default = os.environ.get("OMP_NUM_THREADS", "default")
    print(f"\nthreads (default {default})")
    for label, hogs in (("quiet", False), (f"{os.cpu_count()} CPU hogs", True)):
        with Hogs() if hogs else contextlib.nullcontext():
            one, many = side_by_side(["tiny"], repeats, (1, None))
        print(f"tiny call (1 element, 1 point, order 2), {label}: one-thread process "
              f"{1e6 * one['seconds']:.0f} us, default threads {1e6 * many['seconds']:.0f} us, "
              f"ratio {many['seconds'] / one['seconds']:.2f}", flush=True)
    print(f"(load average {os.getloadavg()[0]:.2f})")
    one, two = side_by_side(["large"], repeats, (1, 2))
    print(f"large call ({N_COILS * N_QUADRATURE} elements x {LARGE_POINTS} points, order 2): "
          f"1 thread {one['seconds']:.3f} s, 2 threads {two['seconds']:.3f} s "
          f"(cpu/wall {two['utilization']:.2f}), gain {one['seconds'] / two['seconds']:.2f}x; "
          f"load average {os.getloadavg()[0]:.2f}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="3 rounds or repeats instead of 7")
    parser.add_argument("--repeats", type=int, default=None, help=argparse.SUPPRESS)
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    repeats = args.repeats or (3 if args.quick else 7)
    if args.child:
        print(json.dumps(child(args.child, repeats)))
        return
    print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f} before the run")
    with tempfile.TemporaryDirectory() as directory:
        os.environ[WORK_DIRECTORY] = directory  # the children inherit it
        coils = save_coils()
        pair_table(repeats, coils)
        thread_table(repeats)


if __name__ == "__main__":
    main()
