"""Fixtures shared by the tests: this thread's OpenMP thread count, children
that Ctrl-C can stop, and one Dask cluster for the whole session."""

import signal

import pytest

from zyn_tools import openmp


@pytest.fixture
def use_threads():
    """openmp.set_threads for the test's own calls; the count before the test
    comes back afterwards."""
    before = openmp.max_threads()
    yield openmp.set_threads
    openmp.set_threads(before)


@pytest.fixture
def interruptible_children():
    """Children started during the test answer SIGINT. A shell that starts
    the tests in the background makes them ignore it, and children inherit
    an ignored signal (a handled one is reset to the default)."""
    before = signal.getsignal(signal.SIGINT)
    if before == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, before)


@pytest.fixture(scope="session")
def dask_cluster():
    """Two single-threaded worker processes, started by the first test that asks."""
    distributed = pytest.importorskip("distributed")
    # The test process runs OpenMP before and while the workers exist, so they
    # must not be forked from it: LocalCluster's processes start by spawning.
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address=":0", worker_dashboard_address=None,  # 8787 may be another cluster's
    ) as cluster:
        yield cluster
