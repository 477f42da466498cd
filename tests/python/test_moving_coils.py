"""Coils moved as rigid bodies (Segments.moving, FieldProblem.from_coils): the
field-point expansion of each coil composed with its motion gives the exact
coefficients of the general path, which carries the motion through every
segment, with no terms across coils."""

import numpy as np
import pytest

import taylor_reference as reference
from random_cases import case_seeds
from zyn_tools import FieldProblem, Series, composition, evaluate_chunked, evaluate_field
from zyn_tools._taylor import segment_field_expansion
from zyn_tools.geometry import Segments, circular_loop, helix, polyline, rectangular_coil, rotation_matrix
from zyn_tools.truncated import MAX_PRODUCT_TABLE, product_table_size, truncated_basis

MU_0 = 4e-7 * np.pi  # the engine's: mu_0 / 4 pi = 1e-7 exactly
POINTS = np.array([[0.2, 0.0, 0.3], [0.0, 0.4, 0.5], [0.3, 0.3, -0.4]])
LOOP = circular_loop(0.7, 1.5, 20, center=(0.0, 0.1, 0.2))
TILTED = rectangular_coil(1.2, 0.8, 2.0, center=(0.1, -0.2, 0.05), normal=(0.3, 0.1, 1.0))
HELIX = helix(0.3, 0.1, 2.5, -1.0, 12, center=(0.2, 0.2, -0.1))


def relative_gap(result, reference_result):
    """The largest coefficient difference over the largest coefficient."""
    gap = (result - reference_result).field.coeffs
    return np.abs(gap).max(initial=0.0) / np.abs(reference_result.field.coeffs).max()


def general_field(coil, dimension, order, motion, expansion, current=None, pivot=None):
    """The field with the motion carried through every segment as series."""
    starts, ends, currents = coil.expanded(dimension, order=order, pivot=pivot, **motion)
    if current is not None:
        factor = 1 + Series.variable(current, dimension)
        currents = [c * factor for c in currents]
    problem = FieldProblem.from_segments(starts, ends, currents, POINTS, expansion=expansion,
                                         dimension=dimension)
    return evaluate_field(problem, order=order)


MOTIONS = {
    "displacement": (dict(displacement=(0, 1, 2)), None, {}),
    "rotation": (dict(rotation=(0, 1, 2)), None, {}),
    "everything": (dict(displacement=(0, 1, 2), rotation=(3, 4, 5)), 6, {"x": 7, "z": 8}),
    "some axes, shared order": (dict(displacement=(None, 4, None), rotation=(2, None, 0)), 1,
                                {"y": 3}),
}


@pytest.mark.parametrize("order", [0, 1, 2, 3, 5])
@pytest.mark.parametrize("name", list(MOTIONS))
def test_composed_field_equals_the_general_path(name, order):
    motion, current, expansion = MOTIONS[name]
    coil = TILTED + LOOP
    pivot = (0.05, -0.1, 0.2)
    moving = coil.moving(current=current, pivot=pivot, **motion)
    dimension = max(moving.variables() + tuple(expansion.values())) + 1
    result = evaluate_field(FieldProblem.from_coils([moving], POINTS, expansion=expansion),
                            order=order)
    expected = general_field(coil, dimension, order, motion, expansion, current, pivot)
    assert result.dimension == dimension and result.exact_degree == order
    assert relative_gap(result, expected) < 1e-13


@pytest.mark.parametrize("order", [1, 2, 3])
def test_coils_keep_to_their_own_variables(order):
    """Each moving coil's field has terms only in its variables and the field
    point's; together they equal the coils evaluated one by one."""
    motions = {0: dict(displacement=(0, 1, 2), rotation=(3, None, 4)),
               1: dict(rotation=(5, 6, 7), displacement=(None, 8, None))}
    coils = [TILTED.moving(**motions[0]), LOOP.moving(**motions[1]), HELIX]
    expansion = {"y": 9, "z": 10}
    result = evaluate_field(FieldProblem.from_coils(coils, POINTS, expansion=expansion),
                            order=order)
    separately = [general_field(coil, 11, order, motions.get(index, {}), expansion)
                  for index, coil in enumerate((TILTED, LOOP, HELIX))]
    assert relative_gap(result, separately[0] + separately[1] + separately[2]) < 1e-13
    used = result.field.exponents > 0
    own = [set(coil.variables()) | {9, 10} for coil in coils[:2]]
    for row in used:
        variables = set(np.flatnonzero(row))
        assert any(variables <= variables_of_coil for variables_of_coil in own)


def test_a_variable_shared_by_two_coils_adds_their_terms():
    """Two halves of one coil moved by the same variables are the whole coil."""
    halves = [Segments(TILTED.starts[:2], TILTED.ends[:2], TILTED.currents[:2]),
              Segments(TILTED.starts[2:], TILTED.ends[2:], TILTED.currents[2:])]
    motion = dict(displacement=(0, 1, 2), rotation=(3, 4, 5), pivot=(0.1, 0.0, 0.0))
    split = FieldProblem.from_coils([half.moving(**motion) for half in halves], POINTS)
    whole = FieldProblem.from_coils([TILTED.moving(**motion)], POINTS)
    assert relative_gap(evaluate_field(split, order=3), evaluate_field(whole, order=3)) < 1e-14


@pytest.mark.slow
@pytest.mark.parametrize("seed", case_seeds(2))
def test_composed_single_segment_equals_mpmath_randomized(seed):
    """One segment moved by all its variables against the 45-digit reference
    fed the motion as series, exact to the order."""
    rng = np.random.default_rng(seed)
    start = rng.normal(size=3)
    segment = Segments([start], [start + rng.normal(size=3)], [rng.normal()])
    point = rng.normal(size=(1, 3)) * 2
    order, dimension = 3, 8
    motion = dict(displacement=(0, 1, 2), rotation=(3, 4, 5))
    moving = segment.moving(current=6, **motion)
    result = evaluate_field(FieldProblem.from_coils([moving], point, expansion={"z": 7}),
                            order=order)
    starts, ends, currents = segment.expanded(dimension, order=order, **motion)
    currents = [c * (1 + Series.variable(6, dimension)) for c in currents]
    batch = FieldProblem.from_segments(starts, ends, currents, point, expansion={"z": 7},
                                       dimension=dimension).segment_batch()
    expected = reference.biot_savart_segments_taylor(*batch, order)
    for component, series in enumerate(result[0]):
        terms = series.as_dict()
        exact = expected[0][component]
        scale = max(abs(complex(c)) for c in exact.values())
        for exponent in set(terms) | set(exact):
            gap = abs(terms.get(exponent, 0) - complex(exact.get(exponent, 0)))
            assert gap <= 1e-12 * scale, exponent


def random_segments(rng, n):
    starts = rng.normal(size=(n, 3))
    return starts, starts + rng.normal(size=(n, 3)) * rng.choice([0.05, 2.0], size=(n, 1)), rng.normal(size=n)


@pytest.mark.parametrize("seed", case_seeds(3))
@pytest.mark.parametrize("order", [0, 1, 2, 3, 4])
def test_segment_field_expansion_equals_the_series_kernel_randomized(order, seed):
    """The vector kernel's expansions (orders up to 3) and the series kernel's
    (above) against the general engine with the field point expanded in x, y
    and z; coil sizes cross the vector width, some coils are empty, and
    points sit beside long segments, far along their axes and on a wire."""
    rng = np.random.default_rng(seed)
    starts, ends, currents = random_segments(rng, 23)
    bounds = np.array([0, 0, 5, 6, 6, 23])
    points = np.concatenate([rng.normal(size=(4, 3)) * 1.5,
                             [(starts[0] + ends[0]) / 2, starts[1] + 30 * (starts[1] - ends[1])]])
    expansions = segment_field_expansion(starts, ends, currents, bounds, points, order)
    basis = truncated_basis(3, order)
    assert expansions.shape == (len(points), len(bounds) - 1, 3, basis.size)
    for coil in range(len(bounds) - 1):
        part = slice(bounds[coil], bounds[coil + 1])
        problem = FieldProblem.from_segments(starts[part], ends[part], currents[part], points,
                                             expansion={"x": 0, "y": 1, "z": 2}, dimension=3)
        general = evaluate_field(problem, order=order)
        for point in range(len(points)):
            for component, series in enumerate(general[point]):
                expected = [series.coefficient(tuple(row)).real for row in basis.exponents]
                np.testing.assert_allclose(expansions[point, coil, component], expected,
                                           rtol=0, atol=1e-13 * max(1.0, np.abs(expected).max()))


@pytest.mark.parametrize(("arguments", "error", "message"), [
    (dict(coil_bounds=[0, 3]), ValueError, "end at the number of segments"),
    (dict(coil_bounds=[1, 4]), ValueError, "start at 0"),
    (dict(coil_bounds=[0, 3, 2, 4]), ValueError, "must not decrease"),
    (dict(coil_bounds=[]), ValueError, "at least one entry"),
    (dict(ends=np.zeros((3, 3))), ValueError, r"ends must have shape \(4, 3\)"),
    (dict(field_points=np.zeros((2, 2))), ValueError, r"field_points must have shape \(n, 3\)"),
    (dict(order=-1), ValueError, "must not be negative"),
    (dict(order=1.5), TypeError, "must be an integer"),
])
def test_segment_field_expansion_checks_its_arguments(arguments, error, message):
    rng = np.random.default_rng(0)
    starts, ends, currents = random_segments(rng, 4)
    call = dict(starts=starts, ends=ends, currents=currents, coil_bounds=[0, 4],
                field_points=rng.normal(size=(2, 3)), order=2)
    with pytest.raises(error, match=message):
        segment_field_expansion(**(call | arguments))


def test_field_points_of_any_shape_and_chunks():
    grid = np.stack(np.meshgrid([0.1, 0.2], [0.0, 0.3, 0.4], [0.25], indexing="ij"), axis=-1)
    problem = FieldProblem.from_coils([LOOP.moving(rotation=(0, 1, 2)), TILTED], grid,
                                      expansion={"x": 3})
    result = evaluate_field(problem, order=2)
    assert result.field_shape == (2, 3, 1)
    assert result.gradients().shape == (2, 3, 1, 3, 4)
    chunked = evaluate_chunked(problem, chunk_size=4, order=2, progress=False)
    assert chunked.field_shape == (2, 3, 1) and chunked.same_bits(result)
    flat = evaluate_field(FieldProblem.from_coils([LOOP.moving(rotation=(0, 1, 2)), TILTED],
                                                  grid.reshape(-1, 3), expansion={"x": 3}), order=2)
    assert flat.same_bits(result)


def test_a_map_of_a_coil_problem_keeps_the_coils_without_the_expansion():
    problem = FieldProblem.from_coils([LOOP.moving(rotation=(0, 1, 2))], POINTS, expansion={"x": 3})
    mapped = evaluate_field(problem.at_field_points(POINTS), order=1)
    expected = evaluate_field(FieldProblem.from_coils([LOOP.moving(rotation=(0, 1, 2))], POINTS,
                                                      dimension=4), order=1)
    assert mapped.same_bits(expected)


@pytest.mark.parametrize("expansion", [{"z": 0}, {}])
@pytest.mark.parametrize("order", [0, 2])
def test_fixed_coils_alone_equal_their_segments(order, expansion):
    """Also with no variable at all, where a coil's own basis has order 0."""
    result = evaluate_field(FieldProblem.from_coils([LOOP, HELIX], POINTS, expansion=expansion),
                            order=order)
    both = LOOP + HELIX
    expected = evaluate_field(FieldProblem.from_segments(both.starts, both.ends, both.currents,
                                                         POINTS, expansion=expansion), order=order)
    assert relative_gap(result, expected) < 1e-14


def test_a_fixed_coil_beside_a_moving_one_keeps_its_value():
    """The fixed coil has no variable of its own; at order 2 it adds its value only."""
    moving = LOOP.moving(displacement=(0, 1, 2))
    together = evaluate_field(FieldProblem.from_coils([moving, HELIX], POINTS), order=2)
    alone = evaluate_field(FieldProblem.from_coils([moving], POINTS), order=2)
    fixed = evaluate_field(FieldProblem.from_coils([HELIX], POINTS), order=0)
    gap = (together - alone).field
    assert np.all(gap.coeffs[gap.exponents.any(axis=1)] == 0)
    np.testing.assert_allclose((together - alone).constant_terms(), fixed.constant_terms(),
                               rtol=1e-14, atol=0)


@pytest.mark.parametrize("rotations", [((0, None, None), (None, 1, None)), ((None, 0, 1), (1, 0, None))],
                         ids=["other axis", "same angles, other roles"])
def test_coils_turned_about_other_axes_keep_their_own_axes(rotations):
    """Coils of as many variables whose angles turn them about other axes
    are composed apart: each keeps its own field, as when it is alone."""
    coils = [coil.moving(rotation=rotation, pivot=(0.1, 0.0, 0.2)) for coil, rotation in zip((LOOP, TILTED), rotations)]
    problem = FieldProblem.from_coils(coils, POINTS, dimension=2)
    assert problem.sources[0].paths(2) == (composition.COMPOSED, composition.COMPOSED)
    together = evaluate_field(problem, order=2)
    alone = [evaluate_field(FieldProblem.from_coils([coil], POINTS, dimension=2), order=2) for coil in coils]
    assert relative_gap(together, alone[0] + alone[1]) < 1e-14


@pytest.mark.parametrize(("make", "error", "message"), [
    (lambda: FieldProblem.from_coils(LOOP, POINTS), TypeError, "sequence of Segments"),
    (lambda: FieldProblem.from_coils([LOOP, "coil"], POINTS), TypeError, r"coils\[1\] is a str"),
    (lambda: FieldProblem.from_coils([LOOP.moving(displacement=(0, 1, 2))], POINTS, dimension=2),
     ValueError, r"variables \[2\]"),
    (lambda: FieldProblem.from_coils([LOOP], POINTS + 1j), ValueError, "must be real"),
    (lambda: LOOP.moving(displacement=(0, 1, 2), rotation=(2, 3, 4)), ValueError,
     r"variables \[2\] appear more than once"),
    (lambda: LOOP.moving(displacement=(0, 1, 2), current=1), ValueError,
     r"variables \[1\] appear more than once"),
    (lambda: LOOP.moving(rotation=(0, -1, None)), ValueError, r"rotation\[1\] is variable -1"),
    (lambda: LOOP.moving(current=True), TypeError, "current must be a variable index"),
    (lambda: LOOP.moving(pivot=(0, 0)), ValueError, "pivot must be three numbers"),
    (lambda: evaluate_field(FieldProblem.from_coils([LOOP], POINTS)), ValueError,
     r"evaluate_field\(problem, order=N\)"),
])
def test_bad_coil_problems_are_refused(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_field_points_that_are_not_the_expansion_are_refused():
    problem = FieldProblem.from_coils([LOOP.moving(rotation=(0, 1, 2))], POINTS, expansion={"x": 3})
    moved = problem.with_field_point_group(
        FieldProblem.from_arrays([[0, 0, 0]], [[1, 0, 0]], POINTS, expansion={"y": 3}).field_points)
    with pytest.raises(ValueError, match="plus the variables of the expansion"):
        evaluate_field(moved, order=1)


def test_no_coils_is_no_field():
    result = evaluate_field(FieldProblem.from_coils([], POINTS, expansion={"x": 0}), order=2)
    assert result.field.coeffs.size == 0 and result.n_field_points == len(POINTS)


def test_the_current_variable_scales_the_field():
    """I (1 + x) at x = 0.25 is the coil with 1.25 times the current."""
    coil = polyline([[0, 0, 0], [1, 0, 0], [1, 1, 0]], 2.0)
    result = evaluate_field(FieldProblem.from_coils([coil.moving(current=0)], POINTS), order=1)
    stronger = evaluate_field(FieldProblem.from_coils([Segments(coil.starts, coil.ends, 2.5)],
                                                      POINTS), order=0)
    at_quarter = [[b.evaluate([0.25]).real for b in point] for point in result]
    np.testing.assert_allclose(at_quarter, stronger.constant_terms().real, rtol=1e-15)


def moved_vertices(vertices, pivot, values):
    """The vertices turned by exp([w]x) about the pivot, then displaced: the
    motion of values = (dx, dy, dz, wx, wy, wz), exactly."""
    angles = np.asarray(values[3:])
    norm = np.linalg.norm(angles)
    turn = np.eye(3) if norm == 0 else rotation_matrix(angles / norm, norm)
    return pivot + (vertices - pivot) @ turn.T + values[:3]


def test_motion_derivatives_equal_magpylib_central_differences():
    """The convention (turn about the pivot first, then displace) against an
    independent field and the exact rotation, by central differences."""
    magpylib = pytest.importorskip("magpylib")
    vertices = np.array([[0.0, 0.0, 0.0], [0.8, 0.1, 0.0], [0.9, 0.7, 0.2], [0.1, 0.6, 0.1],
                         [0.0, 0.0, 0.0]])
    pivot = np.array([0.3, 0.2, 0.1])
    points = np.array([[0.4, 0.3, 0.5], [1.2, -0.3, 0.2]])
    coil = polyline(vertices, 3.0)
    moving = coil.moving(displacement=(0, 1, 2), rotation=(3, 4, 5), pivot=pivot)
    gradients = evaluate_field(FieldProblem.from_coils([moving], points), order=1).gradients().real

    def field(values):
        wire = magpylib.current.Polyline(current=3.0, vertices=moved_vertices(vertices, pivot, values))
        return MU_0 * magpylib.getH(wire, points)

    step = 1e-5
    differences = np.stack([(field(step * unit) - field(-step * unit)) / (2 * step)
                            for unit in np.eye(6)], axis=-1)
    np.testing.assert_allclose(gradients, differences, rtol=0, atol=1e-7 * np.abs(differences).max())


# (coils, expansion, order, what the refusal names): the variables of a
# coil's composition are its motion's and the field-point expansion's.
TOO_HIGH_ORDERS = {
    "motion": ([LOOP.moving(displacement=(0, 1, 2), rotation=(3, 4, 5))], None, 30,
               r"order 30 in 6 variables per coil \(0, 1, 2, 3, 4, 5 of the coil's motion\) needs a "
               r"table of 11,058,116,888 products, more than 8,388,608: use order 13 or lower, or move "
               r"the coil by fewer variables"),
    "expansion of a fixed coil": ([LOOP], {"x": 0, "y": 1, "z": 2}, 40,
                                  r"order 40 in 3 variables per coil \(0, 1, 2 of the field-point "
                                  r"expansion\) needs .*: use order 39 or lower, or expand fewer "
                                  r"field-point coordinates"),
    "both": ([TILTED, LOOP.moving(displacement=(3, None, None))], {"x": 0, "y": 1, "z": 2}, 25,
             r"order 25 in 4 variables per coil \(3 of the coil's motion; 0, 1, 2 of the field-point "
             r"expansion\) needs .*: use order 23 or lower, or fewer variables per coil"),
}


@pytest.mark.parametrize(("coils", "expansion", "order", "message"), TOO_HIGH_ORDERS.values(),
                         ids=TOO_HIGH_ORDERS.keys())
@pytest.mark.parametrize("run", [evaluate_field, evaluate_chunked], ids=["single", "chunked"])
def test_an_order_beyond_the_composition_tables_is_refused_before_computing(monkeypatch, coils, expansion,
                                                                           order, message, run):
    def refuse(*arguments):
        raise AssertionError("computed before the order was refused")
    monkeypatch.setattr("zyn_tools.composition._taylor.segment_field_expansion", refuse)
    monkeypatch.setattr("zyn_tools.composition.truncated_basis", refuse)
    monkeypatch.setattr("zyn_tools.evaluation.check_cost", refuse)
    problem = FieldProblem.from_coils(coils, POINTS, expansion=expansion)
    with pytest.raises(ValueError, match=message):
        run(problem, order=order)


def test_the_field_points_own_monomials_need_no_product_table():
    """A coil of one variable composes the powers of its shift in the point's
    three coordinates: at order 40 their basis has more products than any
    table may hold, but only its monomials are read."""
    basis = truncated_basis(3, 40)
    assert product_table_size(3, 40) > MAX_PRODUCT_TABLE
    shift = np.zeros((1, 3, 41))
    shift[0, :, 1] = [1.0, 2.0, 3.0]  # (x, 2x, 3x) in one variable
    powers = truncated_basis(1, 40).monomials_of(shift, basis)
    exponents = basis.exponents[-1]  # a monomial of degree 40
    assert powers[0, -1, 40] == 2.0 ** exponents[1] * 3.0 ** exponents[2]


@pytest.mark.parametrize(("make", "units"), [
    (lambda: FieldProblem.from_coils(
        [LOOP.moving(displacement=(0, None, 2), rotation=(None, 3, None), current=1), TILTED],
        POINTS, expansion={"y": 4}, dimension=6), ("m", "1", "m", "rad", "m", "1")),
    (lambda: FieldProblem.from_coils([LOOP], POINTS, dimension=2), ("1", "1")),
    (lambda: FieldProblem.from_arrays([[0, 0, 0]], [[0, 0, 1]], POINTS, expansion={"z": 1},
                                      dimension=3), ("1", "m", "1")),
    (lambda: FieldProblem.from_segments(
        [[0, 0, 0]], [[0, 0, 1]], [1.0],
        [[Series.variable(0, 2, 2.0), 0.0, 1 + Series.variable(1, 2)]]), ("1", "m")),
    (lambda: FieldProblem.from_coils([LOOP.moving(displacement=(0, 1, 2))], POINTS,
                                     expansion={"x": 3}).at_field_points(POINTS),
     ("m", "m", "m", "1")),
])
def test_variable_units_follow_the_variables_roles(make, units):
    """Displacements and field-point shifts in m, angles in rad, a current
    change, a variable of a fixed coil, a scaled shift and an unused one 1."""
    assert make().variable_units() == units


@pytest.mark.parametrize("points_per_chunk", [1, 2, 3])
def test_field_points_in_chunks_of_any_size_give_the_same_bits(monkeypatch, points_per_chunk):
    """Two coils moved alike, one moved otherwise and a fixed one, at 7
    points: every chunk boundary keeps each point's series as they were."""
    coils = [LOOP.moving(displacement=(0, 1, 2)), TILTED.moving(displacement=(3, 4, 5)),
             HELIX.moving(rotation=(6, None, 7), current=8), circular_loop(0.4, 2.0, 12)]
    points = np.concatenate([POINTS, 0.5 * POINTS, [[0.1, -0.2, 0.15]]])
    problem = FieldProblem.from_coils(coils, points, expansion={"y": 9})
    whole = evaluate_field(problem, order=3)
    coils = problem.sources[0]
    monkeypatch.setattr(composition, "POINT_CHUNK_NUMBERS", points_per_chunk * coils.numbers_per_point(3))
    assert coils.points_per_chunk(len(points), 3) == points_per_chunk
    assert evaluate_field(problem, order=3).same_bits(whole)


@pytest.mark.parametrize("scale", [1e-15, 1e-8, 1e8, 1e15], ids=repr)
def test_a_moving_coil_at_any_length_scale_scales_its_field(scale):
    """B(s q) = B(q) / s for the coil scaled by s: its derivatives by a
    displacement gain 1 / s, by an angle none (a pivot scales too)."""
    def field(s):
        coil = Segments(LOOP.starts * s, LOOP.ends * s, LOOP.currents)
        moved = coil.moving(displacement=(0, 1, 2), rotation=(3, 4, 5), pivot=(0.1 * s, 0.0, 0.2 * s))
        return evaluate_field(FieldProblem.from_coils([moved], POINTS * s, expansion={"z": 6}), order=2)

    unit, scaled = field(1.0), field(scale)
    np.testing.assert_allclose(scaled.values() * scale, unit.values(), rtol=1e-12,
                               atol=1e-12 * np.abs(unit.values()).max())
    gradients = scaled.gradients() * scale * np.array([scale] * 3 + [1.0] * 3 + [scale])
    np.testing.assert_allclose(gradients, unit.gradients(), rtol=1e-10, atol=1e-12 * np.abs(unit.gradients()).max())
