"""Field-point chunks on the session's dask.distributed cluster of two worker processes."""

import types

import numpy as np
import pytest

from random_cases import case_seeds
from zyn_tools import (
    ChunkedRunInterrupted,
    CurrentLoop,
    FieldProblem,
    FieldResult,
    circular_loop,
    evaluate_field,
    openmp,
)
from zyn_tools.cli import main

distributed = pytest.importorskip("distributed")

from zyn_tools.cluster import _DaskRun, _use_worker_threads, evaluate_on_dask  # noqa: E402

NAMES = ("dx", "dy", "dz", "wx", "wy", "wz", "y")


def elements_with_variables(rng):
    return FieldProblem.from_arrays(
        rng.normal(size=(4, 3)), rng.normal(size=(4, 3)),
        rng.normal(size=(13, 3)) + [0.0, 3.0, 0.0], expansion={"x": 0, "y": 1},
    )


def moving_coils(rng):
    loop = circular_loop(1.0, 2.0, 12, center=tuple(rng.normal(size=3)))
    return FieldProblem.from_coils(
        [loop.moving(displacement=(0, 1, 2), rotation=(3, 4, 5)), loop.translated((0.0, 0.0, 2.5))],
        rng.normal(size=(13, 3)) * 0.3, expansion={"y": 6},
    )


@pytest.mark.timeout(120)
@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.parametrize(("make_problem", "order"), [(elements_with_variables, None), (elements_with_variables, 4),
                                                     (moving_coils, 4)])
def test_dask_chunks_equal_a_single_call_bit_for_bit_randomized(dask_cluster, make_problem, order, seed):
    problem = make_problem(np.random.default_rng(seed))
    single = evaluate_field(problem, order=order)
    with distributed.Client(dask_cluster, timeout="60s") as client:
        with distributed.get_task_stream(client) as stream:
            merged = evaluate_on_dask(problem, client, chunk_size=3, progress=False, order=order,
                                      variables=NAMES[:problem.dimension])
    chunk_tasks = [task for task in stream.data if "evaluate_chunk" in str(task["key"])]
    assert merged.same_bits(single)
    assert merged.n_field_points == 13 and merged.order == order
    assert merged.variables == NAMES[:problem.dimension]
    assert len(chunk_tasks) == 5
    assert len({task["worker"] for task in chunk_tasks}) == 2


@pytest.mark.timeout(120)
def test_command_runs_on_a_scheduler_address(dask_cluster, tmp_path, capsys):
    arguments = ["--output-dir", str(tmp_path), "--no-plot", "--points", "9",
                 "--elements", "32", "--chunk-size", "2"]
    assert main(arguments + ["--scheduler", dask_cluster.scheduler_address]) == 0
    on_cluster = FieldResult.load_npz(tmp_path / "zyn_field.npz")
    assert main(arguments) == 0
    assert on_cluster.same_bits(FieldResult.load_npz(tmp_path / "zyn_field.npz"))
    assert capsys.readouterr().err == ""


def threads_on_each_worker(client):
    """OpenMP threads of each worker's task thread, by worker address."""
    return {worker: client.submit(openmp.max_threads, workers=[worker], pure=False).result()
            for worker in client.scheduler_info()["workers"]}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("seed", case_seeds(1))
def test_chunks_run_on_the_requested_openmp_threads_randomized(dask_cluster, seed):
    rng = np.random.default_rng(seed)
    problem = FieldProblem.from_arrays(rng.normal(size=(3, 3)), rng.normal(size=(3, 3)),
                                       rng.normal(size=(8, 3)) + [0.0, 0.0, 3.0],
                                       expansion={"z": 0})
    with distributed.Client(dask_cluster, timeout="60s") as client:
        # Dask starts its workers with OMP_NUM_THREADS=1.
        assert set(threads_on_each_worker(client).values()) == {1}
        merged = evaluate_on_dask(problem, client, chunk_size=1, progress=False, omp_threads=2)
        # The setting stays with the worker's task thread that ran the chunks.
        assert set(threads_on_each_worker(client).values()) == {2}
        # By default, the worker's thread count.
        evaluate_on_dask(problem, client, chunk_size=1, progress=False)
        assert set(threads_on_each_worker(client).values()) == {1}
    assert merged.same_bits(evaluate_field(problem))


def test_default_openmp_threads_are_the_workers_threads(monkeypatch, use_threads):
    two_threads = types.SimpleNamespace(state=types.SimpleNamespace(nthreads=2))
    monkeypatch.setattr("zyn_tools.cluster.get_worker", lambda: two_threads)
    use_threads(3)
    assert _use_worker_threads(None) == 2 and openmp.max_threads() == 2


@pytest.mark.parametrize(("threads", "error", "message"), [
    (0, ValueError, "must be at least 1, got 0"),
    (-1, ValueError, "must be at least 1, got -1"),
    (1.5, TypeError, "must be an integer, got float"),
    (True, TypeError, "must be an integer, got bool"),
])
def test_bad_openmp_thread_counts_are_refused_before_submitting(threads, error, message):
    problem = FieldProblem.from_arrays([[1, 0, 0]], [[0, 1, 0]], [[0, 0, 1]])
    with pytest.raises(error, match=f"omp_threads {message}"):
        evaluate_on_dask(problem, None, omp_threads=threads)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("seed", case_seeds(1))
def test_interrupted_dask_run_keeps_the_chunks_finished_in_order_randomized(dask_cluster, monkeypatch, seed):
    rng = np.random.default_rng(seed)
    problem = FieldProblem.from_arrays(rng.normal(size=(3, 3)), rng.normal(size=(3, 3)),
                                       rng.normal(size=(12, 3)) + [0.0, 3.0, 0.0],
                                       expansion={"x": 0})

    def interrupted_after_two(futures, total, show):
        for count, future in enumerate(futures):
            if count == 2:
                raise KeyboardInterrupt
            yield future

    monkeypatch.setattr("zyn_tools.evaluation._progress_bar", interrupted_after_two)
    with distributed.Client(dask_cluster, timeout="60s") as client:
        with pytest.raises(ChunkedRunInterrupted) as stop:
            evaluate_on_dask(problem, client, chunk_size=3, progress=False)
    partial, total = stop.value.partial, stop.value.n_points_total
    # Every chunk finished by the interrupt is kept: on a busy machine that may be all four.
    assert total == 12 and partial.n_field_points % 3 == 0 and partial.n_field_points <= 12
    expected = evaluate_field(problem.with_field_points(0, partial.n_field_points))
    assert partial.same_bits(expected)


class FakeFuture:
    def __init__(self, index, status):
        self.index, self.status = index, status


class FakeClient:
    """Cancels as Dask does: a cancelled future, finished or not, has no result any more."""

    def cancel(self, futures):
        for future in futures:
            future.status = "cancelled"

    def gather(self, futures):
        assert all(future.status == "finished" for future in futures), "gathered a cancelled future"
        return [future.index for future in futures]


@pytest.mark.parametrize(("statuses", "kept"), [
    (["finished"] * 4, 4),
    (["finished", "finished", "pending", "finished"], 2),
    (["pending", "finished", "finished"], 0),
    (["finished", "error", "finished"], 1),
    (["finished", "lost", "pending"], 1),
], ids=["all finished", "a gap", "the first pending", "an error", "a lost chunk"])
def test_an_interrupted_run_reads_the_finished_prefix_before_it_cancels_the_rest(statuses, kept):
    run = object.__new__(_DaskRun)  # its chunks as they stand at Ctrl-C, without a cluster
    run.client, run.futures = FakeClient(), [FakeFuture(i, status) for i, status in enumerate(statuses)]
    assert run.finished() == list(range(kept))
    assert all(future.status == "cancelled" for future in run.futures[kept:])


@pytest.fixture
def interrupt_after_first_chunks(monkeypatch):
    """Arms Ctrl-C in the progress loop of the next Dask run, once its
    first `count` chunks have finished."""
    def arm(count):
        submitted = []

        def recording(futures):
            submitted.extend(futures)
            return distributed.as_completed(futures)

        def interrupted(steps, total, show):
            distributed.wait(submitted[:count])
            raise KeyboardInterrupt
            yield

        monkeypatch.setattr("zyn_tools.cluster.as_completed", recording)
        monkeypatch.setattr("zyn_tools.evaluation._progress_bar", interrupted)
    return arm


@pytest.mark.timeout(120)
def test_interrupted_dask_run_keeps_every_chunk_finished_from_the_first(dask_cluster, interrupt_after_first_chunks):
    problem = CurrentLoop(1.0, 1.0).axis_problem(16, np.linspace(-1.0, 1.0, 12))
    interrupt_after_first_chunks(2)
    with distributed.Client(dask_cluster, timeout="60s") as client:
        with pytest.raises(ChunkedRunInterrupted) as stop:
            evaluate_on_dask(problem, client, chunk_size=3, progress=False)
    partial = stop.value.partial
    assert 6 <= partial.n_field_points <= 12 and partial.n_field_points % 3 == 0
    assert partial.same_bits(evaluate_field(problem.with_field_points(0, partial.n_field_points)))


@pytest.mark.timeout(120)
def test_command_interrupted_on_a_scheduler_writes_the_finished_chunks(dask_cluster, interrupt_after_first_chunks,
                                                                      tmp_path, capsys):
    interrupt_after_first_chunks(2)
    assert main(["--output-dir", str(tmp_path), "--no-plot", "--points", "9", "--elements", "16",
                 "--chunk-size", "2", "--scheduler", dask_cluster.scheduler_address]) == 130
    with np.load(tmp_path / "zyn_field.npz") as saved:
        done, total, complete = int(saved["n_points_done"]), int(saved["n_points_total"]), bool(saved["complete"])
    assert 4 <= done <= 9 and total == 9 and complete == (done == 9)
    assert FieldResult.load_npz(tmp_path / "zyn_field.npz").n_field_points == done
    assert f"interrupted after {done} of 9 field points" in capsys.readouterr().err
