"""Field-point chunks on a dask.distributed cluster (extra: zyn_c_backend[dask]).

The untruncated module holds the interpreter lock during a call; the
truncated engine releases it while it computes, but the companion's work
around each call (packing, composing moving coils, building the result)
holds it. So a worker computes about one chunk at a time per process: give
workers processes, not threads. Each
chunk runs on as many OpenMP threads as its worker has threads (Dask sets
OMP_NUM_THREADS=1 in the workers it starts), or on `omp_threads`.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence

from distributed import Client, Future, as_completed, get_worker

from . import openmp
from .evaluation import DEFAULT_CHUNK_SIZE, ChunkRun, evaluate_field, run_in_chunks
from .flat import SeriesGroup
from .problem import FieldProblem
from .result import FieldResult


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
    variables: Sequence[str] = (),
    omp_threads: int | None = None,
    allow_large: bool = False,
) -> FieldResult:
    """Runs on a worker: one chunk of field points against the shared sources."""
    _use_worker_threads(omp_threads)
    return evaluate_field(sources.with_field_point_group(field_points), order, variables,
                          allow_large=allow_large)


def evaluate_on_dask(
    problem: FieldProblem,
    client: Client,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    progress: bool | None = None,
    order: int | None = None,
    omp_threads: int | None = None,
    allow_large: bool = False,
    variables: Sequence[str] = (),
) -> FieldResult:
    """The field of `problem`, its field-point chunks computed on `client`'s workers.

    The sources go to every worker once; each chunk is one task, computed on
    `omp_threads` OpenMP threads (default: the worker's thread count). The
    merged result equals evaluate_field(problem, order, variables) bit for
    bit; `variables` names the variables, as there. The cost guard judges
    the merged result here and each chunk on its worker, unless
    `allow_large`. Ctrl-C cancels the tasks still running or waiting and
    raises ChunkedRunInterrupted holding every chunk finished in order from
    the first (their results are fetched before anything is cancelled).
    """
    if omp_threads is not None:
        openmp.checked_thread_count(omp_threads, "omp_threads")

    def start(chunks: list[FieldProblem], order: int | None, variables: tuple[str, ...]) -> ChunkRun:
        return _DaskRun(client, chunks, order, variables, omp_threads, allow_large)

    return run_in_chunks(problem, chunk_size, progress, order, variables, allow_large, start)


class _DaskRun:
    """The chunks as tasks on the workers of `client`."""

    def __init__(self, client: Client, chunks: list[FieldProblem], order: int | None,
                 variables: tuple[str, ...], omp_threads: int | None, allow_large: bool) -> None:
        self.client = client
        sources = client.scatter(chunks[0].with_field_points(0, 0), broadcast=True)
        self.futures = [
            client.submit(_evaluate_chunk, sources, chunk.field_points, order, variables,
                          omp_threads, allow_large, pure=False)
            for chunk in chunks
        ]

    def steps(self) -> Iterator[Future[FieldResult]]:
        return as_completed(self.futures)

    def finished(self) -> list[FieldResult]:
        # Cancelling a finished future drops its result too: only the
        # futures after the finished prefix are cancelled.
        count = next((index for index, future in enumerate(self.futures)
                      if future.status != "finished"), len(self.futures))
        self.client.cancel(self.futures[count:])
        done: list[FieldResult] = self.client.gather(self.futures[:count])
        return done

    def results(self) -> list[FieldResult]:
        results: list[FieldResult] = self.client.gather(self.futures)
        return results
