"""What zyn-field checks before it computes: the files it will write and
the scheduler address. Each failure is a CommandError, reported in one line."""

from __future__ import annotations

import os
from pathlib import Path


class CommandError(Exception):
    """A failure to report in one line, without a traceback."""


def npz_path(path: Path) -> Path:
    """The file np.savez writes for `path`: it appends .npz to a name without it."""
    return path if path.name.endswith(".npz") else path.with_name(path.name + ".npz")


def _figure_formats() -> tuple[set[str], str] | None:
    """matplotlib's writable formats and its default one (None: no matplotlib)."""
    try:
        import matplotlib
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError:
        return None
    return set(FigureCanvasBase.get_supported_filetypes()), str(matplotlib.rcParams["savefig.format"])


def figure_path(path: Path, option: str) -> Path:
    """The file matplotlib writes for `path` (it appends its default format
    to a name without a suffix); an unknown format is an error."""
    formats = _figure_formats()
    if formats is None:
        return path  # the figure is skipped with a note
    known, default = formats
    suffix = path.suffix[1:].lower()
    if not suffix:
        return path.with_name(f"{path.name}.{default}")
    if suffix not in known:
        raise CommandError(f"{option} {path.name}: matplotlib cannot write .{suffix} files; "
                           f"use one of {', '.join('.' + name for name in sorted(known))}")
    return path


def check_writable(path: Path) -> None:
    """Fails unless `path` can be written, without leaving a file behind."""
    if path.is_dir():
        raise CommandError(f"cannot write {path}: it is a folder")
    if not path.parent.is_dir():
        raise CommandError(f"cannot write {path}: the folder {path.parent} does not exist")
    existed = path.exists()
    try:
        with open(path, "ab"):
            pass
    except OSError as error:
        raise CommandError(f"cannot write {path}: {error.strerror or error}") from error
    if not existed:
        os.remove(path)


def check_scheduler_address(address: str) -> None:
    """A dask.distributed address such as tcp://host:8786 (dask is needed)."""
    try:
        from distributed.comm.addressing import parse_address, parse_host_port
        from distributed.comm.registry import backends
    except ImportError as error:
        raise CommandError(f"--scheduler needs dask: pip install 'zyn_c_backend[dask]' "
                           f"({error})") from error
    example = "such as tcp://scheduler:8786"
    try:
        protocol, location = parse_address(address)
        if protocol not in backends:
            raise ValueError(f"unknown protocol {protocol!r}, known: {', '.join(sorted(backends))}")
        if protocol != "inproc":
            _, port = parse_host_port(location)
            if not 0 < int(port) < 2**16:
                raise ValueError(f"port {port} out of range")
    except (ValueError, TypeError) as error:
        raise CommandError(f"--scheduler {address!r} is not an address {example}: "
                           f"{error}") from error
