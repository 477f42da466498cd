"""Fresh interpreters for the cases where a new process is the point: fork,
Ctrl-C of a whole process, memory limits and peaks, OMP_NUM_THREADS."""

import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def child_env(threads=None):
    """This environment with the test helpers importable (before whatever
    PYTHONPATH gives, such as a checkout's package), and OMP_NUM_THREADS
    when `threads` is given."""
    paths = [str(HERE), *filter(None, os.environ.get("PYTHONPATH", "").split(os.pathsep))]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(paths)}
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    return env


def run_child(code, cwd, *args, threads=None, timeout=300):
    """The stdout of `python -c code args` run in cwd, which must succeed."""
    child = subprocess.run([sys.executable, "-c", code, *args], cwd=cwd, env=child_env(threads),
                           capture_output=True, text=True, timeout=timeout)
    assert child.returncode == 0, child.stderr
    return child.stdout
