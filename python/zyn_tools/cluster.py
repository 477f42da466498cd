"""Field-point chunks on a dask.distributed cluster (extra: zyn_c_backend[dask]).

The back end holds the interpreter lock during a call, so a worker computes
one chunk at a time per process: give workers processes, not threads. Each
chunk runs on as many OpenMP threads as its worker has threads (Dask sets
OMP_NUM_THREADS=1 in the workers it starts), or on `omp_threads`.
"""

from __future__ import annotations

from distributed import Client, Future, as_completed, get_worker

from . import openmp
from .cost import check_cost
from .evaluation import (
    DEFAULT_CHUNK_SIZE,
    FieldResult,
    _check_order,
    _interrupted_run,
    _progress_bar,
    evaluate_field,
    split_field_points,
)
from .flat import SeriesGroup
from .problem import FieldProblem


def _use_worker_threads(omp_threads: int | None) -> int:
    """Sets the OpenMP threads of the calling worker thread: `omp_threads`,
    or the worker's thread count; returns the count set."""
    count = get_worker().state.nthreads if omp_threads is None else omp_threads
    openmp.set_threads(count)
    return count


def _evaluate_chunk(
    sources: FieldProblem,
    field_points: SeriesGroup,
    order: int | None = None,
    omp_threads: int | None = None,
    allow_large: bool = False,
) -> FieldResult:
    """Runs on a worker: one chunk of field points against the shared sources."""
    _use_worker_threads(omp_threads)
    return evaluate_field(sources.with_field_point_group(field_points), order,
                          allow_large=allow_large)


def evaluate_on_dask(
    problem: FieldProblem,
    client: Client,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    progress: bool | None = None,
    order: int | None = None,
    omp_threads: int | None = None,
    allow_large: bool = False,
) -> FieldResult:
    """The field of `problem`, its field-point chunks computed on `client`'s workers.

    The sources go to every worker once; each chunk is one task, computed on
    `omp_threads` OpenMP threads (default: the worker's thread count). The
    merged result equals evaluate_field(problem, order) bit for bit. The cost
    guard judges the merged result here and each chunk on its worker, unless
    `allow_large`. Ctrl-C cancels the tasks and raises ChunkedRunInterrupted
    with the chunks finished in order from the first.
    """
    order = _check_order(order)
    if omp_threads is not None:
        openmp.checked_thread_count(omp_threads)
    chunks = split_field_points(problem, chunk_size)
    if not chunks:
        return evaluate_field(problem, order)
    if not allow_large:
        check_cost(problem, order, chunk_size)
    sources = client.scatter(problem.with_field_points(0, 0), broadcast=True)
    futures = [
        client.submit(_evaluate_chunk, sources, chunk.field_points, order, omp_threads,
                      allow_large, pure=False)
        for chunk in chunks
    ]
    try:
        for _ in _progress_bar(as_completed(futures), len(futures), progress):
            pass
    except KeyboardInterrupt as interruption:
        client.cancel(futures)
        raise _interrupted_run(_finished_prefix(futures), problem, order, ()) from interruption
    return FieldResult.merge(client.gather(futures)).reshaped(problem.field_shape)


def _finished_prefix(futures: list[Future[FieldResult]]) -> list[FieldResult]:
    """The results of the chunks finished in order from the first."""
    done = []
    for future in futures:
        if future.status != "finished":
            break
        done.append(future.result())
    return done
