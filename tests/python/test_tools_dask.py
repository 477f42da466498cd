"""Field-point chunks on a local dask.distributed cluster of two worker processes."""

import numpy as np
import pytest
from zyn_tools import FieldProblem, FieldResult, evaluate_field
from zyn_tools.cli import main

distributed = pytest.importorskip("distributed")

from zyn_tools.cluster import evaluate_on_dask  # noqa: E402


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
def test_dask_chunks_equal_a_single_call_bit_for_bit(cluster):
    rng = np.random.default_rng(11)
    problem = FieldProblem.from_arrays(
        rng.normal(size=(5, 3)), rng.normal(size=(5, 3)),
        rng.normal(size=(13, 3)) + [0.0, 0.0, 3.0], expansion={"z": 0, "x": 1},
    )
    single = evaluate_field(problem)
    with distributed.Client(cluster, timeout="60s") as client:
        with distributed.get_task_stream(client) as stream:
            merged = evaluate_on_dask(problem, client, chunk_size=3, progress=False)
    chunk_tasks = [task for task in stream.data if "evaluate_chunk" in str(task["key"])]
    assert merged.same_bits(single)
    assert merged.n_field_points == 13
    assert len(chunk_tasks) == 5
    assert len({task["worker"] for task in chunk_tasks}) == 2


@pytest.mark.timeout(120)
def test_dask_chunks_with_an_order_equal_a_single_call_bit_for_bit(cluster):
    rng = np.random.default_rng(12)
    problem = FieldProblem.from_arrays(
        rng.normal(size=(4, 3)), rng.normal(size=(4, 3)),
        rng.normal(size=(7, 3)) + [0.0, 3.0, 0.0], expansion={"x": 0, "y": 1},
    )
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
