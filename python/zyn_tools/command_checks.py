"""What zyn-field checks before it computes: the files it will write and
the scheduler address. Each failure is a CommandError, reported in one line."""

from __future__ import annotations

import os
import tempfile
from pathlib import Path

from .result import npz_file


class CommandError(Exception):
    """A failure to report in one line, without a traceback."""


def output_file(folder: Path, name: str, option: str) -> Path:
    """The file `name` of the option `option` in `folder`; an empty name or
    one of a folder (".", "..", a trailing separator, an existing folder)
    is an error, as the writers would name a file after that folder."""
    if not name:
        raise CommandError(f"{option}: the name is empty; give a file name")
    path = folder / name
    separators = tuple(filter(None, (os.sep, os.altsep)))
    if name.endswith(separators) or Path(name).name in ("", ".", "..") or path.is_dir():
        raise CommandError(f"{option} {name}: that is a folder; give a file name")
    return path


def npz_path(path: Path) -> Path:
    """The file FieldResult.save_npz writes for `path`: it appends .npz to a name without it."""
    return Path(npz_file(path))


def figure_path(path: Path, option: str) -> Path:
    """The file matplotlib writes for `path` (it appends its default format
    to a name without a suffix); an unknown format is an error."""
    try:
        from matplotlib.backend_bases import FigureCanvasBase

        from .plotting import figure_file
    except ImportError:
        return path  # the figure is skipped with a note
    name, file_format = figure_file(path)
    known = set(FigureCanvasBase.get_supported_filetypes())
    if file_format not in known:
        raise CommandError(f"{option} {path.name}: matplotlib cannot write .{file_format} files; "
                           f"use one of {', '.join('.' + name for name in sorted(known))}")
    return Path(name)


def check_writable(path: Path) -> None:
    """Fails unless `path` can be written, and, for a regular file, a
    temporary file beside it (as the writers make one), without leaving a
    file behind."""
    if path.is_dir():
        raise CommandError(f"cannot write {path}: it is a folder")
    if not path.parent.is_dir():
        raise CommandError(f"cannot write {path}: the folder {path.parent} does not exist")
    existed = path.exists()
    try:
        with open(path, "ab"):
            pass
        if path.is_file():
            tempfile.TemporaryFile(dir=path.parent).close()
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
