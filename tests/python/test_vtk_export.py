"""Field maps and coils as VTK files, written with pyevtk and read back
with meshio, an independent reader; zyn-field --map-vtk."""

import importlib
import itertools

import meshio
import numpy as np
import pytest

from command_support import MAP_EXAMPLE, without_pyevtk
from zyn_tools import (
    CurrentLoop,
    FieldProblem,
    FieldResult,
    MapPlane,
    circular_loop,
    evaluate_field,
    grid,
    plane_grid,
    polyline,
)
from zyn_tools.cli import main
from zyn_tools.coils import racetrack
from zyn_tools.vtk_export import vtu_path, write_coil_vtk, write_field_vtk

COIL = racetrack(0.2, 0.05, 100.0, 6, turns=2, pitch=0.01)


def map_of(points, expansion=None, order=0):
    problem = FieldProblem.from_segments(COIL.starts, COIL.ends, COIL.currents, points,
                                         expansion=expansion)
    return evaluate_field(problem, order=order)


def grid_cells(shape):
    """Point indices of every cell of a grid, in VTK's corner order, by loops."""
    index = np.arange(np.prod(shape)).reshape(shape)
    if len(shape) == 1:
        return [[index[i], index[i + 1]] for i in range(shape[0] - 1)]
    if len(shape) == 2:
        return [[index[i, j], index[i + 1, j], index[i + 1, j + 1], index[i, j + 1]]
                for i in range(shape[0] - 1) for j in range(shape[1] - 1)]
    return [[index[i, j, k], index[i + 1, j, k], index[i + 1, j + 1, k], index[i, j + 1, k],
             index[i, j, k + 1], index[i + 1, j, k + 1], index[i + 1, j + 1, k + 1],
             index[i, j + 1, k + 1]]
            for i, j, k in itertools.product(*(range(size - 1) for size in shape))]


MAPS = {
    "box": (grid(np.linspace(-0.2, 0.2, 4), np.linspace(-0.1, 0.1, 3), [0.02, 0.03]),
            "hexahedron", (4, 3, 2)),
    "tilted plane": (plane_grid((0.0, -0.1, -0.1), (0.3, 0.0, 0.1), (0.0, 0.2, 0.05), 5, 3),
                     "quad", (5, 3)),
    "plane of a box": (grid(np.linspace(-0.2, 0.2, 4), 0.01, np.linspace(0.01, 0.1, 5)),
                       "quad", (4, 5)),
    "line": (grid(0.0, 0.0, np.linspace(0.01, 0.3, 7), squeeze=True), "line", (7,)),
    "point": (np.array([0.01, 0.02, 0.03]), "vertex", ()),
}


@pytest.mark.parametrize(("points", "cell_type", "shape"), MAPS.values(), ids=MAPS.keys())
def test_field_map_reads_back_with_its_grid_and_field(tmp_path, points, cell_type, shape):
    result = map_of(points)
    path = write_field_vtk(tmp_path / "map", result)
    assert path == tmp_path / "map.vtu"
    mesh = meshio.read(path)
    np.testing.assert_array_equal(mesh.points, points.reshape(-1, 3))
    (cells,) = mesh.cells
    assert cells.type == cell_type
    expected = grid_cells(shape) if shape else [[0]]
    np.testing.assert_array_equal(cells.data, expected)
    field = result.values().real.reshape(-1, 3)
    np.testing.assert_array_equal(mesh.point_data["B"], field)
    np.testing.assert_allclose(mesh.point_data["|B|"].reshape(-1), np.linalg.norm(field, axis=1),
                               rtol=1e-15)


def test_a_map_with_variables_holds_the_field_at_the_expansion_point(tmp_path):
    points = grid(np.linspace(-0.1, 0.1, 3), np.linspace(-0.1, 0.1, 3), 0.02, squeeze=True)
    result = map_of(points, expansion={"x": 0, "z": 1}, order=2)
    mesh = meshio.read(write_field_vtk(tmp_path / "map.vtu", result))
    plain = map_of(points).values().real.reshape(-1, 3)
    np.testing.assert_allclose(mesh.point_data["B"], plain, rtol=1e-12, atol=1e-14 * np.abs(plain).max())


def test_coils_read_back_as_directed_lines_with_their_currents(tmp_path):
    loop = circular_loop(0.1, -3.0, 8, center=(0, 0, 0.5))
    wire = polyline([[0, 0, 0], [0, 0, 1], [0, 1, 1]], 2.0)
    path = write_coil_vtk(tmp_path / "coils.v2", [COIL, loop, wire])
    assert path == tmp_path / "coils.v2.vtu"
    mesh = meshio.read(path)
    (cells,) = mesh.cells
    assert cells.type == "line"
    ends = mesh.points[cells.data]
    np.testing.assert_array_equal(ends[:, 0], np.concatenate([COIL.starts, loop.starts, wire.starts]))
    np.testing.assert_array_equal(ends[:, 1], np.concatenate([COIL.ends, loop.ends, wire.ends]))
    # Each closed turn has as many points as segments; the open wire one more.
    assert len(mesh.points) == COIL.n_segments + loop.n_segments + wire.n_segments + 1
    currents, coils = (mesh.cell_data[name][0].reshape(-1) for name in ("current", "coil"))
    np.testing.assert_array_equal(currents, np.concatenate([COIL.currents, loop.currents,
                                                            wire.currents]))
    np.testing.assert_array_equal(coils, np.repeat([0, 1, 2], [COIL.n_segments, 8, 2]))


def test_one_coil_is_coil_zero(tmp_path):
    mesh = meshio.read(write_coil_vtk(tmp_path / "c.vtu", COIL))
    assert len(mesh.cells[0].data) == COIL.n_segments
    assert not np.any(mesh.cell_data["coil"][0])


@pytest.mark.parametrize(("name", "written"), [("m", "m.vtu"), ("m.vtu", "m.vtu"), ("m.vtk", "m.vtk.vtu")])
def test_vtu_is_appended_to_a_name_without_it(tmp_path, name, written):
    assert vtu_path(tmp_path / name) == tmp_path / written


@pytest.mark.parametrize(
    ("write", "message"),
    [
        (lambda path: write_field_vtk(path, FieldResult(map_of(np.zeros((2, 3)) + 0.5).field)),
         "does not know its field points"),
        (lambda path: write_field_vtk(path, map_of(np.full((2, 2, 2, 2, 3), 0.5))),
         "at most three axes longer than one; the field shape \\(2, 2, 2, 2\\) has 4"),
        (lambda path: write_field_vtk(path, map_of(np.zeros((0, 3)))), "no field points"),
        (lambda path: write_coil_vtk(path, []), "no segments"),
    ],
    ids=["no field points known", "four axes", "empty map", "no coils"],
)
def test_what_cannot_be_written_is_refused_before_writing(tmp_path, write, message):
    with pytest.raises(ValueError, match=message):
        write(tmp_path / "x")


def test_without_pyevtk_the_import_names_the_extra(monkeypatch):
    without_pyevtk(monkeypatch)
    with pytest.raises(ImportError, match=r"pip install 'zyn_c_backend\[vtk\]'"):
        importlib.import_module("zyn_tools.vtk_export")


def test_command_writes_the_map_for_paraview(tmp_path, capsys):
    assert main(["--output-dir", str(tmp_path), *MAP_EXAMPLE, "--map-vtk", "map"]) == 0
    assert f"wrote {tmp_path / 'map.vtu'}" in capsys.readouterr().out.splitlines()
    mesh = meshio.read(tmp_path / "map.vtu")
    plane = MapPlane("xz", 1.5, 5)
    loop = FieldProblem.from_arrays(*CurrentLoop(1.0, 1.0).elements(8), plane.points())
    expected = evaluate_field(loop, order=0).values().real.reshape(-1, 3)
    np.testing.assert_array_equal(mesh.points, plane.points().reshape(-1, 3))
    np.testing.assert_allclose(mesh.point_data["B"], expected, rtol=1e-14, atol=1e-22)
    assert mesh.cells[0].type == "quad" and len(mesh.cells[0].data) == 16
