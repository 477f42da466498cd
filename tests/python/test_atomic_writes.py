"""Files written whole or not at all: every writer of the package writes a
temporary file beside its target and renames it over the target, so a write
that fails or is interrupted half-way leaves the old file byte for byte and
no temporary behind; the files keep the names they always had."""

import csv
import os
import stat
import threading
from pathlib import Path

import meshio
import numpy as np
import pytest
from matplotlib.figure import Figure

from zyn_tools import CurrentLoop, FieldProblem, FieldResult, MapPlane, evaluate_field
from zyn_tools.atomic_files import replaced_atomically
from zyn_tools.cli import main
from zyn_tools.geometry import circular_loop
from zyn_tools.harmonics import circle_points, multipoles
from zyn_tools.plotting import figure_file, plot_axis_expansions, plot_field_map
from zyn_tools.vtk_export import write_coil_vtk, write_field_vtk

LOOP = CurrentLoop(1.0, 1.0)
PLANE = MapPlane("xz", 1.5, 4)
SOURCES = FieldProblem.from_arrays(*LOOP.elements(8), [[0.0, 0.0, 0.0]])
FIELD_MAP = evaluate_field(PLANE.problem(SOURCES), order=0)
# A straight wire beside the z axis: a dipole on the reference circle.
WIRE_AT_CIRCLE = evaluate_field(FieldProblem.from_segments(
    [[0.1, 0.0, -1.0]], [[0.1, 0.0, 1.0]], [1.0], circle_points(0.01, 8)), order=0)
OLD = b"the old file, which a failed write must leave as it is"


def half_savez(error):
    def savez(file, **arrays):
        file.write(b"PK\x03\x04 half an archive")
        raise error
    return "numpy.savez", savez


def half_vtu(error):
    def unstructured_grid(name, *arguments, **options):
        with open(name + ".vtu", "wb") as file:
            file.write(b"<VTKFile half")
        raise error
    return "zyn_tools.vtk_export.unstructuredGridToVTK", unstructured_grid


def half_figure(error):
    def savefig(figure, name, **options):
        with open(name, "wb") as file:
            file.write(b"\x89PNG half")
        raise error
    return "matplotlib.figure.Figure.savefig", savefig


def half_csv(error):
    class Writer:
        def __init__(self, file):
            self.file = file

        def writerow(self, row):
            self.file.write(",".join(row) + "\n")

        def writerows(self, rows):
            self.file.write("1,B,")
            raise error
    return "csv.writer", Writer


# (target as given, the write, the writer it calls made to fail half-way)
WRITERS = {
    "FieldResult.save_npz": ("r.npz", lambda path: FIELD_MAP.save_npz(path), half_savez),
    "write_field_vtk": ("m.vtu", lambda path: write_field_vtk(path, FIELD_MAP), half_vtu),
    "write_coil_vtk": ("c.vtu", lambda path: write_coil_vtk(path, circular_loop(1.0, 1.0, 6)), half_vtu),
    "HarmonicsTable.write_csv": ("h.csv", lambda path: multipoles(WIRE_AT_CIRCLE, 0.01).table().write_csv(path),
                                 half_csv),
    "Multipoles.write_csv": ("h.csv", lambda path: multipoles(WIRE_AT_CIRCLE, 0.01).write_csv(path), half_csv),
    "plot_axis_expansions": ("a.png", lambda path: plot_axis_expansions(LOOP, [0.5], [np.array([0.3, 0.1])], path),
                             half_figure),
    # A field of 0 has no field lines, which take a second to draw.
    "plot_field_map": ("f.png", lambda path: plot_field_map(PLANE, FIELD_MAP * 0.0, SOURCES, path), half_figure),
}
FAILURES = [pytest.param(OSError(28, "No space left on device"), id="disk full"),
            pytest.param(KeyboardInterrupt(), id="Ctrl-C")]


@pytest.mark.parametrize("error", FAILURES)
@pytest.mark.parametrize(("name", "write", "half_writer"), WRITERS.values(), ids=WRITERS.keys())
def test_a_write_failing_half_way_leaves_the_old_file_whole(tmp_path, monkeypatch, name, write, half_writer,
                                                            error):
    target = tmp_path / name
    target.write_bytes(OLD)
    monkeypatch.setattr(*half_writer(error))
    with pytest.raises(type(error)):
        write(target)
    assert target.read_bytes() == OLD
    assert os.listdir(tmp_path) == [name]


@pytest.mark.parametrize(("error", "status"), [(OSError(28, "No space left on device"), 2),
                                               (KeyboardInterrupt(), 130)], ids=["disk full", "Ctrl-C"])
def test_the_command_failing_to_write_its_npz_leaves_the_old_one_whole(tmp_path, monkeypatch, capsys, error,
                                                                       status):
    (tmp_path / "zyn_field.npz").write_bytes(OLD)
    monkeypatch.setattr(*half_savez(error))
    assert main(["--output-dir", str(tmp_path), "--no-plot", "--elements", "8", "--points", "3",
                 "--no-progress"]) == status
    assert len(capsys.readouterr().err.splitlines()) == 1
    assert (tmp_path / "zyn_field.npz").read_bytes() == OLD
    assert os.listdir(tmp_path) == ["zyn_field.npz"]


@pytest.mark.parametrize("name", ["r", "r.npz", "r.NPZ", "r.json"])
def test_npz_files_are_named_as_numpy_names_them(tmp_path, name):
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    ours.mkdir()
    theirs.mkdir()
    FIELD_MAP.save_npz(ours / name)
    np.savez(theirs / name, a=np.zeros(1))
    assert os.listdir(ours) == os.listdir(theirs)


@pytest.mark.parametrize("name", ["a", "a.", "a.png", "a.PNG", "a.svg", "a.b.pdf"])
def test_figures_are_named_as_matplotlib_names_them(tmp_path, name):
    Figure().savefig(tmp_path / name)
    assert os.listdir(tmp_path) == [Path(figure_file(tmp_path / name)[0]).name]


def test_plots_are_written_under_the_figure_name(tmp_path):
    plot_axis_expansions(LOOP, [0.5], [np.array([0.3])], tmp_path / "a")
    assert os.listdir(tmp_path) == ["a.png"]
    assert (tmp_path / "a.png").read_bytes().startswith(b"\x89PNG")


@pytest.mark.parametrize(("name", "written"), [("m", "m.vtu"), ("m.vtu", "m.vtu"), ("m.VTU", "m.VTU.vtu")])
def test_vtk_files_have_the_vtu_suffix_once(tmp_path, name, written):
    assert write_field_vtk(tmp_path / name, FIELD_MAP) == tmp_path / written
    assert os.listdir(tmp_path) == [written]
    np.testing.assert_array_equal(meshio.read(tmp_path / written).points, PLANE.points().reshape(-1, 3))


def test_a_successful_write_replaces_the_old_file(tmp_path):
    path = tmp_path / "r.npz"
    path.write_bytes(OLD)
    FIELD_MAP.save_npz(path)
    assert FieldResult.load_npz(path).same_bits(FIELD_MAP)
    multipoles(WIRE_AT_CIRCLE, 0.01).write_csv(tmp_path / "h.csv")
    with open(tmp_path / "h.csv", newline="") as file:
        assert next(csv.reader(file)) == ["harmonic", "kind", "variable_1", "variable_2", "value"]
    assert sorted(os.listdir(tmp_path)) == ["h.csv", "r.npz"]


def test_an_existing_file_keeps_its_permissions_and_a_new_one_follows_the_umask(tmp_path):
    kept = tmp_path / "kept"
    kept.write_bytes(OLD)
    kept.chmod(0o604)
    before = os.umask(0o027)
    try:
        for path in (kept, tmp_path / "new"):
            with replaced_atomically(path) as temporary:
                temporary.write_bytes(b"new")
    finally:
        os.umask(before)
    assert stat.S_IMODE(kept.stat().st_mode) == 0o604
    assert stat.S_IMODE((tmp_path / "new").stat().st_mode) == 0o640
    assert kept.read_bytes() == (tmp_path / "new").read_bytes() == b"new"


def test_a_symbolic_link_is_written_through(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "r.npz").write_bytes(OLD)
    (tmp_path / "link.npz").symlink_to(tmp_path / "real" / "r.npz")
    FIELD_MAP.save_npz(tmp_path / "link.npz")
    assert (tmp_path / "link.npz").is_symlink()
    assert FieldResult.load_npz(tmp_path / "real" / "r.npz").same_bits(FIELD_MAP)
    assert os.listdir(tmp_path / "real") == ["r.npz"]


@pytest.mark.timeout(10)
def test_a_target_that_is_no_regular_file_is_written_in_place(tmp_path):
    # A FIFO stands for /dev/null and its like: renaming over it would replace it.
    fifo = tmp_path / "h.csv"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_text()))
    reader.start()
    multipoles(WIRE_AT_CIRCLE, 0.01).write_csv(fifo)
    reader.join()
    assert received[0].startswith("harmonic,kind,variable_1,variable_2,value\n1,B,")
    assert stat.S_ISFIFO(fifo.stat().st_mode) and os.listdir(tmp_path) == ["h.csv"]
