"""pyaudi side of the Taylor benchmark (run on CPython 3.8, which pyaudi
supports): gdual_double series, a Python loop over the loop's elements."""

from __future__ import annotations

import sys
from typing import Callable, Tuple

from pyaudi import gdual_double

from workloads import Workload, run_peer


def symbol(k: int) -> str:
    return f"v{k}"


def pyaudi_variables(work: Workload, order: int) -> Callable[[int], gdual_double]:
    return lambda k: gdual_double(0.0, symbol(k), order)


def pyaudi_coefficient(series: gdual_double, exponent: Tuple[int, ...]) -> float:
    # find_cf takes exponents over the series' own symbols, in sorted order;
    # a product can lack a symbol, so extend it to all of them first.
    series.extend_symbol_set(["d" + symbol(k) for k in range(len(exponent))])
    return series.find_cf(list(exponent))


if __name__ == "__main__":
    run_peer("pyaudi", sys.argv[1:], pyaudi_variables, pyaudi_coefficient)
