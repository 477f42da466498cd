"""Files written whole or not at all.

Every file the package writes is first written to a temporary file in the
same folder, then renamed over its target: an interrupted or failed write
leaves the old file as it was, and no temporary behind.
"""

from __future__ import annotations

import csv
import itertools
import os
import secrets
import stat
from collections.abc import Iterable, Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import Any

from numpy.typing import NDArray

_NAME_ATTEMPTS = 100


@contextmanager
def replaced_atomically(target: str | os.PathLike[str]) -> Iterator[Path]:
    """Yields an empty temporary file beside `target`, with the same suffix,
    for the caller to write; when the block ends normally the temporary
    replaces `target` (os.replace), and when it raises (KeyboardInterrupt
    too) the temporary is removed and `target` is left untouched.

    A target that is a symbolic link is written where the link points, as
    open() would; an existing target keeps its permission bits. A target
    that exists but is not a regular file (/dev/null, a FIFO) is yielded
    itself, to be written in place: a rename would replace it."""
    final = Path(os.path.realpath(target))
    if final.exists() and not final.is_file():
        yield final
        return
    temporary = _new_temporary(final)
    try:
        _keep_mode(final, temporary)
        yield temporary
        os.replace(temporary, final)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def _new_temporary(final: Path) -> Path:
    """A new empty file beside `final`, named after it; created with mode
    0o666 so that the umask applies, as for any file open() creates."""
    for _ in range(_NAME_ATTEMPTS):
        candidate = final.with_name(f".{final.stem}.{secrets.token_hex(4)}.tmp{final.suffix}")
        try:
            os.close(os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
        except FileExistsError:
            continue
        return candidate
    raise FileExistsError(f"cannot find a free temporary name beside {final}")


def _keep_mode(final: Path, temporary: Path) -> None:
    try:
        mode = stat.S_IMODE(os.stat(final).st_mode)
    except FileNotFoundError:
        return
    os.chmod(temporary, mode)


# Rows written in one step: Ctrl-C lands between steps (csv.writer.writerows
# and NumPy's tolist run in C, which checks for it only when they return).
_ROWS_PER_STEP = 10_000


def write_csv(path: str | os.PathLike[str], header: Sequence[str], rows: Iterable[Sequence[object]]) -> None:
    """Writes a CSV file of `header`, then `rows`, whole or not at all."""
    with replaced_atomically(path) as temporary, open(temporary, "w", newline="", encoding="utf-8") as file:
        writer = csv.writer(file)
        writer.writerow(header)
        for batch in itertools.batched(rows, _ROWS_PER_STEP):
            writer.writerows(batch)


def write_csv_columns(path: str | os.PathLike[str], header: Sequence[str],
                      columns: Sequence[NDArray[Any]]) -> None:
    """Writes a CSV file of `header`, then row i of the equally long
    `columns`, whole or not at all."""
    length = len(columns[0]) if columns else 0
    write_csv(path, header, (row for first in range(0, length, _ROWS_PER_STEP)
                             for row in zip(*(column[first:first + _ROWS_PER_STEP].tolist()
                                              for column in columns))))
