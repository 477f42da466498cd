"""The OpenMP thread count of the native modules.

Both modules share the process's one OpenMP runtime; `_taylor` exposes its
setting. The thread count of the next parallel region is a setting of the
calling thread: set it on the thread that then calls the back end. This is how
a Dask worker, whose environment says OMP_NUM_THREADS=1, uses its cores.
"""

from __future__ import annotations

from . import _checks, _taylor


def max_threads() -> int:
    """Threads the calling thread's next back-end call may use: the
    untruncated module uses them all, the truncated engine as many as the
    call's work pays for."""
    return _taylor.max_threads()


def checked_thread_count(count: int, name: str = "the OpenMP thread count") -> int:
    """`count` (the argument `name`) as an int: TypeError unless it is an
    integer, ValueError below 1."""
    return _checks.integer(count, name, minimum=1)


def set_threads(count: int) -> None:
    """Back-end calls made later from the calling thread use up to `count` threads."""
    _taylor.set_num_threads(checked_thread_count(count))
