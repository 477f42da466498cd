"""Field-point chunks on a local dask.distributed cluster of two worker processes."""

import numpy as np
import pytest

from random_cases import case_seeds
from zyn_tools import ChunkedRunInterrupted, FieldProblem, FieldResult, evaluate_field, openmp
from zyn_tools.cli import main
from zyn_tools.geometry import circular_loop

distributed = pytest.importorskip("distributed")

from zyn_tools.cluster import _use_worker_threads, evaluate_on_dask  # noqa: E402


@pytest.fixture(scope="module")
def cluster():
    # The test process runs OpenMP before and while the workers exist, so they
    # must not be forked from it: LocalCluster's processes start by spawning.
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address=None, worker_dashboard_address=None,
    ) as local_cluster:
        yield local_cluster


@pytest.mark.timeout(120)
@pytest.mark.parametrize("seed", case_seeds(1))
def test_dask_chunks_equal_a_single_call_bit_for_bit_randomized(cluster, seed):
    rng = np.random.default_rng(seed)
    problem = FieldProblem.from_arrays(
        rng.normal(size=(5, 3)), rng.normal(size=(5, 3)),
        rng.normal(size=(13, 3)) + [0.0, 0.0, 3.0], expansion={"z": 0, "x": 1},
    )
    single = evaluate_field(problem)
    with distributed.Client(cluster, timeout="60s") as client:
        with distributed.get_task_stream(client) as stream:
            merged = evaluate_on_dask(problem, client, chunk_size=3, progress=False,
                                      variables=("dz", "dx"))
    chunk_tasks = [task for task in stream.data if "evaluate_chunk" in str(task["key"])]
    assert merged.same_bits(single)
    assert merged.variables == ("dz", "dx")
    assert merged.n_field_points == 13
    assert len(chunk_tasks) == 5
    assert len({task["worker"] for task in chunk_tasks}) == 2


def elements_with_variables(rng):
    return FieldProblem.from_arrays(
        rng.normal(size=(4, 3)), rng.normal(size=(4, 3)),
        rng.normal(size=(7, 3)) + [0.0, 3.0, 0.0], expansion={"x": 0, "y": 1},
    )


def moving_coils(rng):
    loop = circular_loop(1.0, 2.0, 12, center=tuple(rng.normal(size=3)))
    return FieldProblem.from_coils(
        [loop.moving(displacement=(0, 1, 2), rotation=(3, 4, 5)), loop.translated((0.0, 0.0, 2.5))],
        rng.normal(size=(7, 3)) * 0.3, expansion={"y": 6},
    )


@pytest.mark.timeout(120)
@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.parametrize("make_problem", [elements_with_variables, moving_coils])
def test_dask_chunks_with_an_order_equal_a_single_call_bit_for_bit_randomized(cluster, make_problem, seed):
    problem = make_problem(np.random.default_rng(seed))
    single = evaluate_field(problem, order=4)
    with distributed.Client(cluster, timeout="60s") as client:
        merged = evaluate_on_dask(problem, client, chunk_size=3, progress=False, order=4)
    assert merged.same_bits(single)
    assert merged.order == merged.exact_degree == 4


@pytest.mark.timeout(120)
def test_command_runs_on_a_scheduler_address(cluster, tmp_path, capsys):
    arguments = ["--output-dir", str(tmp_path), "--no-plot", "--points", "9",
                 "--elements", "32", "--chunk-size", "2"]
    assert main(arguments + ["--scheduler", cluster.scheduler_address]) == 0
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
def test_chunks_run_on_the_requested_openmp_threads_randomized(cluster, seed):
    rng = np.random.default_rng(seed)
    problem = FieldProblem.from_arrays(rng.normal(size=(3, 3)), rng.normal(size=(3, 3)),
                                       rng.normal(size=(8, 3)) + [0.0, 0.0, 3.0],
                                       expansion={"z": 0})
    with distributed.Client(cluster, timeout="60s") as client:
        # Dask starts its workers with OMP_NUM_THREADS=1.
        assert set(threads_on_each_worker(client).values()) == {1}
        merged = evaluate_on_dask(problem, client, chunk_size=1, progress=False, omp_threads=2)
        # The setting stays with the worker's task thread that ran the chunks.
        assert set(threads_on_each_worker(client).values()) == {2}
        evaluate_on_dask(problem, client, chunk_size=1, progress=False, omp_threads=1)
        assert set(threads_on_each_worker(client).values()) == {1}
    assert merged.same_bits(evaluate_field(problem))


@pytest.mark.timeout(120)
def test_default_openmp_threads_are_the_workers_threads():
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=2, processes=True, host="127.0.0.1",
        dashboard_address=":0", worker_dashboard_address=None,  # the module's cluster has 8787
    ) as two_threads, distributed.Client(two_threads, timeout="60s") as client:
        def set_and_read():
            return _use_worker_threads(None), openmp.max_threads()
        assert client.submit(set_and_read, pure=False).result() == (2, 2)


@pytest.mark.parametrize("threads", [0, -1, 1.5, True])
def test_bad_openmp_thread_counts_are_refused_before_submitting(threads):
    problem = FieldProblem.from_arrays([[1, 0, 0]], [[0, 1, 0]], [[0, 0, 1]])
    with pytest.raises(ValueError, match="OpenMP threads must be a positive integer"):
        evaluate_on_dask(problem, None, omp_threads=threads)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("seed", case_seeds(1))
def test_interrupted_dask_run_keeps_the_chunks_finished_in_order_randomized(cluster, monkeypatch, seed):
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
    with distributed.Client(cluster, timeout="60s") as client:
        with pytest.raises(ChunkedRunInterrupted) as stop:
            evaluate_on_dask(problem, client, chunk_size=3, progress=False)
    partial, total = stop.value.partial, stop.value.n_points_total
    assert total == 12 and partial.n_field_points % 3 == 0 and partial.n_field_points < 12
    expected = evaluate_field(problem.with_field_points(0, partial.n_field_points))
    assert partial.same_bits(expected)
