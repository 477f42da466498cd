"""Field-point chunks on the session's dask.distributed cluster of two worker processes."""

import types

import numpy as np
import pytest

from random_cases import case_seeds
from zyn_tools import ChunkedRunInterrupted, FieldProblem, FieldResult, circular_loop, evaluate_field, openmp
from zyn_tools.cli import main

distributed = pytest.importorskip("distributed")

from zyn_tools.cluster import _use_worker_threads, evaluate_on_dask  # noqa: E402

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


@pytest.mark.parametrize("threads", [0, -1, 1.5, True])
def test_bad_openmp_thread_counts_are_refused_before_submitting(threads):
    problem = FieldProblem.from_arrays([[1, 0, 0]], [[0, 1, 0]], [[0, 0, 1]])
    with pytest.raises(ValueError, match="OpenMP threads must be a positive integer"):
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
    assert total == 12 and partial.n_field_points % 3 == 0 and partial.n_field_points < 12
    expected = evaluate_field(problem.with_field_points(0, partial.n_field_points))
    assert partial.same_bits(expected)
