"""Field maps and coils as VTK files for ParaView (the `vtk` extra: pyevtk).

Both are VTK XML unstructured grids (.vtu), lengths in m. A field map
keeps its grid: the field points joined into hexahedra, quadrilaterals or
lines along the axes of its field shape longer than one (a single point is
a vertex), with the point data "B" (the vector, T, real part) and "|B|"
(its length) at the expansion point (every variable 0). A coil is one line
cell per segment, from its start to its end, with the cell data "current"
(A) and "coil" (the coil's position in the list given). A file is written
whole or not at all: an interrupted or failed write leaves an existing file
as it was.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from pathlib import Path

import numpy as np
from numpy.typing import NDArray

from .atomic_files import replaced_atomically
from .geometry import Segments
from .result import FieldResult

try:
    from pyevtk.hl import unstructuredGridToVTK
    from pyevtk.vtk import VtkHexahedron, VtkLine, VtkQuad, VtkVertex
except ImportError as error:
    raise ImportError("writing VTK files needs pyevtk: pip install 'zyn_c_backend[vtk]'"
                      ) from error

_SUFFIX = ".vtu"

# The corners of a grid cell as index offsets, in VTK's order for the cell
# type, by the number of grid axes the cell spans.
_CELL_CORNERS = {
    0: ((),),
    1: ((0,), (1,)),
    2: ((0, 0), (1, 0), (1, 1), (0, 1)),
    3: ((0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)),
}
_CELL_TYPES = {0: VtkVertex.tid, 1: VtkLine.tid, 2: VtkQuad.tid, 3: VtkHexahedron.tid}


def vtu_path(path: str | os.PathLike[str]) -> Path:
    """The file written for `path`: .vtu is appended to a name without it."""
    target = Path(path)
    return target if target.name.endswith(_SUFFIX) else target.with_name(target.name + _SUFFIX)


def write_field_vtk(path: str | os.PathLike[str], result: FieldResult) -> Path:
    """Writes the field map `result` (its field points on a grid of up to
    three axes longer than one) and returns the file's path."""
    if result.field_points is None:
        raise ValueError("the result does not know its field points (an old .npz file?); "
                         "evaluate it again to write a map")
    if result.n_field_points == 0:
        raise ValueError("the result has no field points")
    connectivity, corners, cell_type = _grid_cells(result.field_shape)
    points = result.field_points.real.reshape(-1, 3)
    field = result.values().real.reshape(-1, 3)
    return _write(path, points, connectivity, corners, cell_type,
                  point_data={"B": _columns(field), "|B|": np.linalg.norm(field, axis=1)},
                  cell_data={})


def write_coil_vtk(path: str | os.PathLike[str], coils: Segments | Sequence[Segments]) -> Path:
    """Writes the segments of one coil or of several and returns the file's
    path; vertices that segments share are one point, so polylines stay
    connected."""
    parts = [coils] if isinstance(coils, Segments) else list(coils)
    if not any(part.n_segments for part in parts):
        raise ValueError("there are no segments to write")
    ends = np.concatenate([np.stack((part.starts, part.ends), axis=1) for part in parts])
    points, connectivity = np.unique(ends.reshape(-1, 3), axis=0, return_inverse=True)
    coil_index = np.repeat(np.arange(len(parts), dtype=np.int32),
                           [part.n_segments for part in parts])
    currents = np.concatenate([part.currents for part in parts])
    return _write(path, points, connectivity.reshape(-1), 2, VtkLine.tid, point_data={},
                  cell_data={"current": currents, "coil": coil_index})


def _grid_cells(shape: tuple[int, ...]) -> tuple[NDArray[np.int64], int, int]:
    """The point indices of every cell of a grid of `shape` (flat, cell
    after cell), the corners per cell and the cell type."""
    axes = tuple(size for size in shape if size > 1)
    if len(axes) not in _CELL_CORNERS:
        raise ValueError(f"a map has at most three axes longer than one; the field shape "
                         f"{shape} has {len(axes)}")
    index = np.arange(int(np.prod(axes)), dtype=np.int64).reshape(axes)
    corners = _CELL_CORNERS[len(axes)]
    per_corner = [index[tuple(slice(c, size - 1 + c) for c, size in zip(corner, axes))].reshape(-1)
                  for corner in corners]
    return np.stack(per_corner, axis=1).reshape(-1), len(corners), _CELL_TYPES[len(axes)]


def _columns(vectors: NDArray[np.float64]) -> tuple[NDArray[np.float64], ...]:
    """x, y and z of (n, 3) vectors as contiguous arrays, as pyevtk takes them."""
    return tuple(np.ascontiguousarray(vectors[:, c]) for c in range(3))


def _write(path: str | os.PathLike[str], points: NDArray[np.float64],
           connectivity: NDArray[np.int64], corners: int, cell_type: int,
           point_data: dict[str, object], cell_data: dict[str, object]) -> Path:
    target = vtu_path(path)
    n_cells = len(connectivity) // corners
    x, y, z = _columns(points)
    with replaced_atomically(target) as temporary:
        # pyevtk appends the suffix itself; the temporary has it too.
        unstructuredGridToVTK(str(temporary)[:-len(_SUFFIX)], x, y, z,
                              connectivity=np.ascontiguousarray(connectivity, np.int64),
                              offsets=corners * np.arange(1, n_cells + 1, dtype=np.int64),
                              cell_types=np.full(n_cells, cell_type, np.uint8),
                              cellData=cell_data or None, pointData=point_data or None)
    return target
