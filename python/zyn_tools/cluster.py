"""Field-point chunks on a dask.distributed cluster (extra: zyn_c_backend[dask]).

The back end holds the interpreter lock during a call, so a worker computes
one chunk at a time per process: give workers processes, not threads.
"""

from __future__ import annotations

from distributed import Client, as_completed

from .evaluation import (
    DEFAULT_CHUNK_SIZE,
    FieldResult,
    check_order,
    evaluate_field,
    progress_bar,
    split_field_points,
)
from .flat import SeriesGroup
from .problem import FieldProblem


def evaluate_chunk(
    sources: FieldProblem, field_points: SeriesGroup, order: int | None = None
) -> FieldResult:
    """Runs on a worker: one chunk of field points against the shared sources."""
    return evaluate_field(sources.with_field_point_group(field_points), order)


def evaluate_on_dask(
    problem: FieldProblem,
    client: Client,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    progress: bool | None = None,
    order: int | None = None,
) -> FieldResult:
    """The field of `problem`, its field-point chunks computed on `client`'s workers.

    The sources go to every worker once; each chunk is one task. The merged
    result equals evaluate_field(problem, order) bit for bit.
    """
    order = check_order(order)
    chunks = split_field_points(problem, chunk_size)
    if not chunks:
        return evaluate_field(problem, order)
    sources = client.scatter(problem.with_field_points(0, 0), broadcast=True)
    futures = [
        client.submit(evaluate_chunk, sources, chunk.field_points, order, pure=False)
        for chunk in chunks
    ]
    for _ in progress_bar(as_completed(futures), len(futures), progress):
        pass
    return FieldResult.merge(client.gather(futures)).reshaped(problem.field_shape)
