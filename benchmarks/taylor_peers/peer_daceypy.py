"""daceypy side of the Taylor benchmark (CPython 3.12): DA series, a Python
loop over the loop's elements."""

from __future__ import annotations

import sys
from typing import Callable, Tuple

from daceypy import DA

from workloads import Workload, run_peer


def daceypy_variables(work: Workload, order: int) -> Callable[[int], DA]:
    DA.init(order, work.n_variables)
    # daceypy numbers its variables from 1.
    return lambda k: DA(k + 1)


def daceypy_coefficient(series: DA, exponent: Tuple[int, ...]) -> float:
    return series.getCoefficient(list(exponent))


if __name__ == "__main__":
    run_peer("daceypy", sys.argv[1:], daceypy_variables, daceypy_coefficient)
