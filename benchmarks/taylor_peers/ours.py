"""Our side of one benchmark case, in a process of its own so that its peak
memory is its own: times zyn_tools.evaluate_field and writes the median
seconds, the extra peak RSS and the dense coefficients to an .npz file."""

from __future__ import annotations

import argparse
import sys

import numpy as np

try:
    import zyn_tools._taylor  # noqa: F401  (fail here, not inside the timed run)
except ImportError as error:
    sys.exit(f"our side needs zyn_tools with the Taylor engine (zyn_tools._taylor), "
             f"install it with `pip install /work/main`: {error}")
from zyn_tools import FieldProblem, evaluate_field, expand_points

from workloads import (Workload, dense_coefficients, loop_elements, median_seconds, monomials,
                       repeat_limits, workload)


def status_mib(field: str) -> float:
    with open("/proc/self/status") as status:
        line = next(line for line in status if line.startswith(field + ":"))
    return int(line.split()[1]) / 1024


def peak_rss_mib() -> float:
    # This process's own peak: ru_maxrss would keep the parent's across exec.
    return status_mib("VmHWM")


def current_rss_mib() -> float:
    return status_mib("VmRSS")


def field_problem(work: Workload) -> FieldProblem:
    """The loop's elements and the field points, the sources shifted by the
    displacement variables and the field points by theirs."""
    sources, dl_vectors = loop_elements()
    n = work.n_variables
    return FieldProblem.from_vectors(
        expand_points(sources, work.shift_variables, n, "source_points"), dl_vectors,
        expand_points(work.field_points, work.field_variables, n, "field_points"), dimension=n)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("name", help="workload, e.g. T3")
    parser.add_argument("order", type=int)
    parser.add_argument("--out", required=True, help=".npz file to write")
    parser.add_argument("--quick", action="store_true", help="three repeats")
    args = parser.parse_args()
    baseline = current_rss_mib()
    work = workload(args.name)
    seconds, result = median_seconds(
        lambda: evaluate_field(field_problem(work), order=args.order), *repeat_limits(args.quick))
    extra_mib = peak_rss_mib() - baseline
    coeffs = dense_coefficients(len(result), monomials(work.n_variables, args.order),
                                lambda p, c, e: result.component(p, c).coefficient(e))
    np.savez(args.out, seconds=seconds, extra_mib=extra_mib, coeffs=coeffs)


if __name__ == "__main__":
    main()
