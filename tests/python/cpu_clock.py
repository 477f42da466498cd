"""The clock of the latency checks: a process's CPU time, all its threads
together. A process waiting for a core spends none of it, so a bound on it
holds on a machine loaded by other work, where a wall-clock bound fails
without any fault. A process can spend at most one CPU second per core in a
second of wall-clock time, hence `per_wall_second`."""

import os

TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid="self"):
    """User and system time of process `pid` so far, from /proc (which
    another process can read, unlike its clock)."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND


def per_wall_second():
    """The most CPU seconds this process can spend in a wall-clock second."""
    return len(os.sched_getaffinity(0))
