"""Field-point chunks on a dask.distributed cluster (extra: zyn_c_backend[dask]).

The back end holds the interpreter lock during a call, so a worker computes
one chunk at a time per process: give workers processes, not threads.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from .evaluation import (
    DEFAULT_CHUNK_SIZE,
    FieldResult,
    chunk_bounds,
    evaluate_field,
    progress_bar,
)
from .flat import SeriesGroup
from .problem import FieldProblem

if TYPE_CHECKING:
    from distributed import Client


def evaluate_chunk(
    source_points: SeriesGroup, dl_vectors: SeriesGroup, field_points: SeriesGroup
) -> FieldResult:
    """Runs on a worker: one chunk of field points against the shared sources."""
    return evaluate_field(FieldProblem(source_points, dl_vectors, field_points))


def evaluate_on_dask(
    problem: FieldProblem,
    client: Client,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    progress: bool | None = None,
) -> FieldResult:
    """The field of `problem`, its field-point chunks computed on `client`'s workers.

    The sources go to every worker once; each chunk is one task. The merged
    result equals evaluate_field(problem) bit for bit.
    """
    from distributed import as_completed

    bounds = chunk_bounds(problem.n_field_points, chunk_size)
    if not bounds:
        return evaluate_field(problem)
    source_points, dl_vectors = client.scatter(
        [problem.source_points, problem.dl_vectors], broadcast=True
    )
    futures = [
        client.submit(
            evaluate_chunk, source_points, dl_vectors,
            problem.field_points.slice(3 * start, 3 * stop), pure=False,
        )
        for start, stop in bounds
    ]
    for _ in progress_bar(as_completed(futures), len(futures), progress):
        pass
    return FieldResult.merge(client.gather(futures))
