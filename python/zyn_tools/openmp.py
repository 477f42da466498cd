"""The OpenMP runtime that both native modules share, reached through ctypes.

The thread count of the next parallel region is a setting of the calling
thread: set it on the thread that then calls the back end. This is how a
Dask worker, whose environment says OMP_NUM_THREADS=1, uses its cores.
"""

from __future__ import annotations

import ctypes
import functools

import zyn_c_backend  # noqa: F401  (loads the runtime)

# Loaded with the module; the runtime's file name, as the process maps it.
_RUNTIME_NAMES = ("libgomp", "libomp", "libiomp")


@functools.cache
def _runtime() -> ctypes.CDLL | None:
    """The process's loaded OpenMP runtime (None: not found)."""
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            paths = {line.split()[-1] for line in maps if len(line.split()) >= 6}
    except OSError:
        return None
    for path in sorted(paths):
        if any(name in path.rsplit("/", 1)[-1] for name in _RUNTIME_NAMES):
            try:
                return ctypes.CDLL(path)
            except OSError:
                continue
    return None


def max_threads() -> int | None:
    """Threads the calling thread's next back-end call uses (None: no runtime found)."""
    library = _runtime()
    return None if library is None else int(library.omp_get_max_threads())


def checked_thread_count(count: int) -> int:
    if isinstance(count, bool) or not isinstance(count, int) or count < 1:
        raise ValueError(f"OpenMP threads must be a positive integer, got {count!r}")
    return count


def set_threads(count: int) -> None:
    """Back-end calls made later from the calling thread use `count` threads."""
    count = checked_thread_count(count)
    library = _runtime()
    if library is not None:
        library.omp_set_num_threads(ctypes.c_int(count))
