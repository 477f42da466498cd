"""Field points of any shape, grids and planes, the metadata a result keeps
and saves, and the field maps of zyn-field."""

import json
import sys

import numpy as np
import pytest

from random_cases import case_seeds
from zyn_tools import CurrentLoop, FieldProblem, FieldResult, evaluate_chunked, evaluate_field
from zyn_tools.cli import main
from zyn_tools.field_map import MapPlane, default_extent, grid, plane_grid

PNG = b"\x89PNG\r\n\x1a\n"


def loop_sources():
    return CurrentLoop(0.5, 3.0).elements(12)


@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.parametrize("shape", [(), (1,), (4,), (2, 3), (3, 1, 2), (0, 4)])
@pytest.mark.parametrize("order", [None, 2])
def test_field_shape_survives_single_and_chunked_runs_randomized(shape, order, seed):
    rng = np.random.default_rng(seed)
    points = rng.normal(size=shape + (3,)) + [0.0, 0.0, 2.0]
    sources, dl = loop_sources()
    problem = FieldProblem.from_arrays(sources, dl, points, expansion={"y": 0})
    flat = FieldProblem.from_arrays(sources, dl, points.reshape(-1, 3), expansion={"y": 0})
    assert problem.field_shape == shape and flat.field_shape == (int(np.prod(shape)),)
    single = evaluate_field(problem, order)
    expected = evaluate_field(flat, order)
    for result in (single, evaluate_chunked(problem, chunk_size=4, progress=False, order=order)):
        assert result.field_shape == shape and result.same_bits(expected)
        assert result.values().shape == shape + (3,)
        assert np.array_equal(result.values().reshape(-1, 3), expected.constant_terms())
        assert np.array_equal(result.field_points, points.astype(complex))
        assert result.component_array("z").shape == shape
        assert result.magnitude().shape == shape


def test_grid_index_picks_the_same_point_as_the_flat_index():
    sources, dl = loop_sources()
    points = grid([0.1, 0.2], [-0.3, 0.0, 0.3], 1.0)
    result = evaluate_field(FieldProblem.from_arrays(sources, dl, points), 0)
    assert result.field_shape == (2, 3, 1)
    assert result[(1, 2, 0)] == result[5]
    assert result.component((0, 1, 0), "y") == result.component(1, 1)
    assert result.values()[1, 2, 0, 2] == result.component(5, 2).coefficient(())
    with pytest.raises(IndexError, match=r"not in the field shape \(2, 3, 1\)"):
        result.component((2, 0, 0), 0)


@pytest.mark.parametrize("make", ["from_vectors", "from_segments"])
def test_other_constructors_keep_the_shape_of_numeric_points(make):
    points = grid(np.linspace(-1, 1, 3), 0.5, [1.0, 2.0], squeeze=True)
    if make == "from_vectors":
        sources, dl = loop_sources()
        problem = FieldProblem.from_vectors(sources, dl, points)
    else:
        problem = FieldProblem.from_segments([[0, 0, -1]], [[0, 0, 1]], [2.0], points)
    assert problem.field_shape == (3, 2)
    result = evaluate_field(problem, 1)
    assert result.values().shape == (3, 2, 3)
    assert np.array_equal(problem.field_point_values().real, points)


def test_straight_wire_map_against_the_closed_form():
    # B of a long wire on the z axis: mu0 I / (2 pi rho), around the axis.
    plane = MapPlane("xy", extent=0.2, n_points=6, offset=0.0)
    wire = FieldProblem.from_segments([[0, 0, -1e3]], [[0, 0, 1e3]], [5.0], [[0, 0, 1]])
    result = evaluate_field(plane.problem(wire), 0)
    points = plane.points()
    rho = np.hypot(points[..., 0], points[..., 1])
    assert np.allclose(result.magnitude(), 2e-7 * 5.0 / rho, rtol=1e-6)
    assert np.allclose(result.component_array("x").real, -2e-7 * 5.0 * points[..., 1] / rho**2,
                       rtol=1e-6, atol=0)


@pytest.mark.parametrize(
    ("arguments", "shape", "corner", "last"),
    [
        (([0, 1, 2], [5], 7.0), (3, 1, 1, 3), [0, 5, 7], [2, 5, 7]),
        (([0, 1], 3.0, [4, 5, 6], True), (2, 3, 3), [0, 3, 4], [1, 3, 6]),
        ((1.0, 2.0, 3.0, True), (3,), [1, 2, 3], [1, 2, 3]),
        (([1.0], 2.0, [3.0], True), (1, 1, 3), [1, 2, 3], [1, 2, 3]),
    ],
)
def test_grid_shapes_and_squeezing(arguments, shape, corner, last):
    points = grid(*arguments)
    assert points.shape == shape
    assert points.reshape(-1, 3)[0].tolist() == corner
    assert points.reshape(-1, 3)[-1].tolist() == last


def test_grid_runs_x_first_then_y_then_z():
    points = grid([0, 1], [10, 20, 30], [100, 200])
    assert points[1, 2, 0].tolist() == [1, 30, 100]
    assert points[0, 1, 1].tolist() == [0, 20, 200]


def test_plane_grid_spans_the_parallelogram():
    points = plane_grid([1, 0, 0], [0, 2, 0], [0, 0, 3], 3, 4)
    assert points.shape == (3, 4, 3)
    assert points[0, 0].tolist() == [1, 0, 0]
    assert points[2, 3].tolist() == [1, 2, 3]
    assert points[1, 2].tolist() == [1, 1, 2]


@pytest.mark.parametrize(
    ("make", "error", "message"),
    [
        (lambda: grid([[0, 1]], 0, 0), ValueError, "x must be a number or a 1-D array"),
        (lambda: grid(0, np.nan, 0), ValueError, "y must be finite"),
        (lambda: plane_grid([0, 0], [1, 0, 0], [0, 1, 0], 2, 2), ValueError, "origin must be"),
        (lambda: plane_grid([0, 0, 0], [1, 0, 0], [0, 1, 0], 0, 2), ValueError, "nu must be"),
        (lambda: MapPlane("xw"), ValueError, "unknown plane 'xw'"),
        (lambda: MapPlane("xz", extent=0), ValueError, "positive length"),
        (lambda: MapPlane("xz", extent=(1.0, np.inf)), ValueError, "positive length or two"),
        (lambda: MapPlane("xz", extent=(1.0, 2.0, 3.0)), ValueError, "positive length or two"),
        (lambda: MapPlane("xz", n_points=1), ValueError, "n_points must be at least 2"),
        (lambda: FieldProblem.from_arrays([[0, 0, 0]], [[0, 0, 1]], [[[1, 0]]]), ValueError,
         r"field_points must have shape \(\.\.\., 3\)"),
        (lambda: FieldProblem.from_arrays([[0, 0, 0]], [[0, 0, 1]], 1.0), ValueError,
         r"field_points must have shape"),
        (lambda: FieldResult(evaluate_field(FieldProblem.from_arrays(
            [[0, 0, 0]], [[0, 0, 1]], [[1, 0, 0]] * 4)).field, field_shape=(3,)),
         ValueError, r"field_shape \(3,\) does not hold 4 field points"),
        (lambda: FieldResult(evaluate_field(FieldProblem.from_arrays(
            [[0, 0, 0]], [[0, 0, 1]], [[1, 0, 0]] * 4)).field, field_shape=(2.0, 2)),
         TypeError, r"field_shape must be a tuple of integers, got \(2.0, 2\)"),
        (lambda: FieldResult(evaluate_field(FieldProblem.from_arrays(
            [[0, 0, 0]], [[0, 0, 1]], [[1, 0, 0]] * 4)).field, field_shape="22"),
         TypeError, "field_shape must be a tuple of integers"),
        (lambda: FieldResult(evaluate_field(FieldProblem.from_arrays(
            [[0, 0, 0]], [[0, 0, 1]], [[1, 0, 0]] * 4)).field, field_shape=(-2, -2)),
         ValueError, r"field_shape must not have a negative size, got \(-2, -2\)"),
    ],
)
def test_bad_grids_and_shapes_are_named(make, error, message):
    with pytest.raises(error, match=message):
        make()


# Metadata and .npz files


def grid_result(order=3, variables=("dx", "dz")):
    sources, dl = loop_sources()
    points = grid([0.1, 0.3], 0.2, [0.5, 1.0, 1.5])
    problem = FieldProblem.from_arrays(sources, dl, points, expansion={"x": 0, "z": 1})
    return evaluate_field(problem, order, variables=variables)


@pytest.mark.parametrize(("order", "variables"), [(3, ("dx", "dz")), (None, ())])
def test_npz_round_trip_keeps_every_piece_of_metadata(tmp_path, order, variables):
    result = grid_result(order, variables)
    result.save_npz(tmp_path / "r.npz", note=np.arange(2))
    loaded = FieldResult.load_npz(tmp_path / "r.npz")
    assert loaded.same_bits(result)
    assert (loaded.order, loaded.exact_degree) == (result.order, result.exact_degree)
    assert loaded.field_shape == (2, 1, 3)
    assert loaded.variables == (variables or ("x0", "x1"))
    assert loaded.units == {"field": "T", "length": "m"}
    assert np.array_equal(loaded.field_points, result.field_points)
    assert loaded.field_points[1, 0, 2].tolist() == [0.3, 0.2, 1.5]
    with np.load(tmp_path / "r.npz") as data:
        assert str(data["field_unit"]) == "T" and str(data["length_unit"]) == "m"
        assert data["note"].tolist() == [0, 1]


def test_old_files_load_with_the_defaults(tmp_path):
    result = grid_result()
    np.savez(tmp_path / "old.npz", **result.flat_arrays())
    loaded = FieldResult.load_npz(tmp_path / "old.npz")
    assert loaded.same_bits(result)
    assert loaded.field_shape == (6,) and loaded.field_points is None
    assert loaded.variables == ("x0", "x1") and loaded.order is None


def test_variables_are_set_and_checked():
    result = grid_result(variables=())
    assert result.variables == ("x0", "x1")
    assert result.with_variables(["a", "b"]).variables == ("a", "b")
    with pytest.raises(ValueError, match="3 variable names for dimension 2"):
        result.with_variables(["a", "b", "c"])
    with pytest.raises(ValueError, match="must differ"):
        result.with_variables(["a", "a"])
    with pytest.raises(TypeError, match="non-empty strings"):
        result.with_variables("ab")


def test_reserved_keys_and_foreign_units_are_refused(tmp_path):
    result = grid_result()
    with pytest.raises(ValueError, match=r"may not be named \['variables'\]"):
        result.save_npz(tmp_path / "r.npz", variables=np.arange(2))
    np.savez(tmp_path / "gauss.npz", **result.flat_arrays(), field_unit=np.str_("G"))
    with pytest.raises(ValueError, match="the field is in G, zyn_tools works in T"):
        FieldResult.load_npz(tmp_path / "gauss.npz")


# zyn-field's maps


def test_example_map_writes_a_png(tmp_path, capsys):
    assert main(["--output-dir", str(tmp_path), "--no-plot", "--no-progress", "--points", "3",
                 "--elements", "16", "--map-plane", "xz", "--map-points", "12"]) == 0
    assert (tmp_path / "zyn_field_map.png").read_bytes()[:8] == PNG
    assert "12 x 12 points from -2 to 2 m" in capsys.readouterr().out


PROBLEM = {
    "elements": {"points": [[1, 0, 0], [0, 1, 0], [-1, 0, 0], [0, -1, 0]],
                 "dl": [[0, 1, 0], [-1, 0, 0], [0, -1, 0], [1, 0, 0]]},
    "field_points": [[0, 0, 0.5]],
}


@pytest.mark.parametrize("plane", ["xy", "xz", "yz"])
def test_problem_file_map_with_every_option(tmp_path, capsys, plane):
    path = tmp_path / "p.json"
    path.write_text(json.dumps(PROBLEM))
    assert main([str(path), "--output-dir", str(tmp_path), "--map-plane", plane,
                 "--map-points", "12", "--map-extent", "1.5", "--map-offset", "0.25",
                 "--map-file", "m.png", "--chunk-size", "50"]) == 0
    assert (tmp_path / "m.png").read_bytes()[:8] == PNG
    stdout = capsys.readouterr().out
    assert f"map of the {plane} plane, 12 x 12 points from -1.5 to 1.5 m" in stdout
    assert "144 field points x 4 elements" in stdout


@pytest.mark.parametrize(("plane", "span"), [
    ("xy", "from -1.25 to 1.25 m"),
    # The elements lie at z = 0: the map's height is a quarter of its width.
    ("xz", "x from -1.25 to 1.25 m, z from -0.3125 to 0.3125 m"),
])
def test_problem_file_map_extent_follows_the_sources(tmp_path, capsys, plane, span):
    path = tmp_path / "p.json"
    path.write_text(json.dumps(PROBLEM))
    assert main([str(path), "--output-dir", str(tmp_path), "--map-plane", plane,
                 "--map-points", "4"]) == 0
    assert f"4 x 4 points{',' if ',' in span else ''} {span}" in capsys.readouterr().out


@pytest.mark.parametrize(("extent", "across", "up"), [(0.5, 0.5, 0.5), ((0.2, 0.7), 0.2, 0.7)])
@pytest.mark.parametrize("plane", ["xy", "xz", "yz"])
def test_map_points_span_the_extent_of_each_axis(plane, extent, across, up):
    grid_plane = MapPlane(plane, extent, 5, offset=-0.3)
    points = grid_plane.points()
    first, second = grid_plane.axes
    assert grid_plane.extents == (across, up)
    assert np.array_equal(points[:, 0, first], np.linspace(-across, across, 5))
    assert np.array_equal(points[0, :, second], np.linspace(-up, up, 5))
    assert np.all(points[..., grid_plane.normal_axis] == -0.3)
    assert all(np.array_equal(values, expected) for values, expected in zip(
        grid_plane.coordinates(), (points[:, 0, first], points[0, :, second])))


def test_default_extent_per_axis_reaches_every_source_with_a_margin():
    wire = FieldProblem.from_segments([[0.1, -0.4, -2.0]], [[0.1, 0.2, 2.0]], [1.0], [[0, 0, 0]])
    # 1.25 times 0.4 across is below a quarter of 2.5 up.
    assert default_extent(wire, MapPlane("yz")) == (0.625, 2.5)
    assert default_extent(wire, MapPlane("xy")) == pytest.approx((0.125, 0.5))
    empty = FieldProblem.from_arrays(np.zeros((0, 3)), np.zeros((0, 3)), [[0, 0, 0]])
    assert default_extent(empty, MapPlane("xz")) == (1.0, 1.0)


def test_crossings_are_where_segments_pass_through_the_plane():
    plane = MapPlane("xy", offset=0.5)
    segments = [[[0, 0, 0], [0, 0, 1]],         # along z through the plane at its middle
                [[1, 2, 0], [3, 2, 1]],         # slanted, halfway
                [[0, 0, 0.5], [1, 0, 0.5]],     # in the plane: no crossing
                [[0, 0, 1], [1, 1, 2]],         # above it
                [[2, 2, 0.5], [2, 2, 0.0]]]     # ending on it
    assert plane.crossings(segments).tolist() == [[0, 0], [2, 2], [2, 2]]
    assert plane.crossings(np.zeros((0, 2, 3))).shape == (0, 2)


def test_plot_of_an_uneven_map_is_written(tmp_path):
    pytest.importorskip("matplotlib")
    from zyn_tools.plotting import plot_field_map

    plane = MapPlane("yz", (0.4, 1.2), 6)
    wire = FieldProblem.from_segments([[0, 0.2, -1.0]], [[0, 0.2, 1.0]], [5.0], [[0, 0, 1]])
    plot_field_map(plane, evaluate_field(plane.problem(wire), 0), wire, tmp_path / "m.png")
    assert (tmp_path / "m.png").read_bytes()[:8] == PNG


def test_command_takes_an_extent_per_axis(tmp_path, capsys, monkeypatch):
    drawn = {}
    monkeypatch.setattr("zyn_tools.plotting.plot_field_map",
                        lambda plane, result, sources, path: drawn.update(result=result))
    path = tmp_path / "p.json"
    path.write_text(json.dumps(PROBLEM))
    assert main([str(path), "--output-dir", str(tmp_path), "--map-plane", "yz",
                 "--map-points", "3", "--map-extent", "0.5", "2"]) == 0
    assert "3 x 3 points, y from -0.5 to 0.5 m, z from -2 to 2 m" in capsys.readouterr().out
    points = drawn["result"].field_points.real
    assert points.shape == (3, 3, 3)
    assert points[:, 0, 1].tolist() == [-0.5, 0.0, 0.5] and points[0, :, 2].tolist() == [-2, 0, 2]
    assert np.all(points[..., 0] == 0)


def test_map_without_matplotlib_is_skipped_with_a_note(tmp_path, capsys, monkeypatch):
    for name in [name for name in sys.modules if name.split(".")[0] == "matplotlib"]:
        monkeypatch.setitem(sys.modules, name, None)
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.delitem(sys.modules, "zyn_tools.plotting", raising=False)
    assert main(["--output-dir", str(tmp_path), "--no-plot", "--points", "3",
                 "--elements", "8", "--map-plane", "xz", "--map-points", "4"]) == 0
    assert "map skipped: matplotlib is missing" in capsys.readouterr().err
    assert [p.name for p in tmp_path.iterdir()] == ["zyn_field.npz"]


@pytest.mark.timeout(120)
def test_dask_chunks_keep_the_field_shape(dask_cluster):
    distributed = pytest.importorskip("distributed")
    from zyn_tools.cluster import evaluate_on_dask

    sources, dl = loop_sources()
    problem = FieldProblem.from_arrays(sources, dl, grid([0.1, 0.2, 0.3], [0.0, 0.4], 1.0),
                                       expansion={"z": 0})
    with distributed.Client(dask_cluster, timeout="60s") as client:
        result = evaluate_on_dask(problem, client, chunk_size=4, progress=False, order=2)
    single = evaluate_field(problem, 2)
    assert result.field_shape == (3, 2, 1) and result.same_bits(single)
    assert np.array_equal(result.field_points, single.field_points)
