"""Timing shared by the benchmarks. They run in venvs of their own
(simsopt's, magpylib's), so this imports the standard library only."""

from __future__ import annotations

import statistics
import time
from collections.abc import Callable
from typing import Any


def median_seconds(run: Callable[[], Any], repeats: int, warm_up: bool = False) -> tuple[float, Any]:
    """The median wall time of `repeats` runs and the last run's result;
    with `warm_up`, one untimed run first (imports, tables, the thread team)."""
    if warm_up:
        run()
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result
