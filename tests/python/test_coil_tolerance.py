"""A tolerance study end to end: a coil moved by expansion variables gives the
field of the coil built in its moved place, to the order of the expansion."""

import numpy as np
import pytest

from zyn_tools import FieldProblem, evaluate_chunked, evaluate_field
from zyn_tools.geometry import circular_loop, rectangular_coil, rotation_matrix

FIELD_POINTS = np.array([[0.2, 0.0, 0.3], [0.0, 0.4, 0.5], [0.3, 0.3, -0.4]])
COILS = {
    "loop": circular_loop(1.0, 1.0, 24),
    "tilted rectangle": rectangular_coil(1.2, 0.8, 2.0, center=(0.1, -0.2, 0.05),
                                         normal=(0.3, 0.1, 1.0)),
}


def field_values(segments):
    problem = FieldProblem.from_segments(segments.starts, segments.ends, segments.currents,
                                         FIELD_POINTS)
    return evaluate_field(problem, order=0).constant_terms().real


def expanded_field(coil, order, **motion):
    starts, ends, currents = coil.expanded(3, order=order, **motion)
    problem = FieldProblem.from_segments(starts, ends, currents, FIELD_POINTS, dimension=3)
    return evaluate_field(problem, order=order)


def series_values(result, variables):
    return np.array([[b.evaluate(variables).real for b in point] for point in result])


def errors(coil, order, motion, moved):
    """Field of the expanded coil at variables t * w against the moved coil's,
    for t = h and h / 2."""
    result = expanded_field(coil, order, **motion)
    direction = np.array([0.7, -0.4, 0.5])
    gaps = []
    for t in (0.04, 0.02):
        exact = field_values(moved(coil, t * direction))
        gaps.append(np.abs(series_values(result, t * direction) - exact).max())
    return gaps


def displaced(coil, shift):
    return coil.translated(shift)


def rotated(coil, angles):
    angle = np.linalg.norm(angles)
    return coil.rotated(rotation_matrix(angles / angle, angle), about=coil.centroid())


@pytest.mark.parametrize("coil", COILS.values(), ids=COILS.keys())
@pytest.mark.parametrize("order", [1, 2, 3])
@pytest.mark.parametrize(
    ("motion", "moved"),
    [({"displacement": (0, 1, 2)}, displaced), ({"rotation": (0, 1, 2)}, rotated)],
    ids=["displaced", "rotated"],
)
def test_moved_coil_field_agrees_to_the_order_of_the_expansion(coil, order, motion, moved):
    coarse, fine = errors(coil, order, motion, moved)
    # The first neglected degree is order + 1: halving the motion divides the
    # error by about 2^(order + 1).
    assert coarse / fine == pytest.approx(2 ** (order + 1), rel=0.25)


def test_unmoved_expansion_is_the_coil_in_place():
    coil = COILS["tilted rectangle"]
    result = expanded_field(coil, 2, displacement=(0, 1, 2))
    assert np.allclose(result.constant_terms().real, field_values(coil), rtol=1e-14, atol=0)


def test_coil_built_in_place_equals_the_moved_standard_coil():
    normal = np.array([0.3, 0.1, 1.0]) / np.linalg.norm([0.3, 0.1, 1.0])
    centre = np.array([0.1, -0.2, 0.05])
    in_place = circular_loop(1.0, 1.0, 24, center=centre, normal=normal)
    axis = np.cross([0.0, 0.0, 1.0], normal)
    angle = np.arccos(normal[2])
    moved = circular_loop(1.0, 1.0, 24).rotated(rotation_matrix(axis, angle)).translated(centre)
    # The two polygons may start at different vertices: compare fields.
    assert np.allclose(field_values(in_place), field_values(moved), rtol=1e-12, atol=0)


# A result is exact no further than its inputs: the rotation's series cut at
# degree N make every field coefficient above degree N unknown.

TILTED = COILS["tilted rectangle"]


def rotated_field(rotation_order, order, evaluate=evaluate_field):
    starts, ends, currents = TILTED.expanded(3, rotation=(0, 1, 2), order=rotation_order)
    problem = FieldProblem.from_segments(starts, ends, currents, FIELD_POINTS)
    return problem, evaluate(problem, order=order)


def test_rotation_cut_below_the_order_limits_the_exact_degree():
    problem, cut = rotated_field(2, 3)
    assert problem.input_exact_degree() == 2
    assert cut.order == 3 and cut.exact_degree == 2
    assert {series.exact_degree for point in cut for series in point} == {2}
    with pytest.raises(ValueError, match="exact up to degree 2"):
        cut[0][1].derivative({2: 3})
    _, full = rotated_field(3, 3)
    assert full.exact_degree == 3
    # The degrees up to 2 are those of the rotation cut at 3; degree 3 is not.
    scale = np.abs(full.field.coeffs).max()
    for got, expected in zip(cut, full):
        for low, high in zip(got, expected):
            assert low.exact_terms().as_dict().keys() == high.up_to_degree(2).as_dict().keys()
            for exponent, value in high.up_to_degree(2).as_dict().items():
                assert abs(low.coefficient(exponent) - value) <= 1e-13 * scale
    third = (0, 0, 3)
    assert abs(cut[0][1].coefficient(third, all_terms=True)
               - full[0][1].coefficient(third)) > 1e-3 * abs(full[0][1].coefficient(third))


def test_chunked_run_keeps_the_inputs_exact_degree():
    _, single = rotated_field(2, 3)
    _, chunked = rotated_field(2, 3, lambda problem, order: evaluate_chunked(
        problem, chunk_size=2, progress=False, order=order))
    assert chunked.exact_degree == 2 and chunked.same_bits(single)


@pytest.mark.parametrize(
    ("motion", "order", "input_exact", "exact"),
    [({"displacement": (0, 1, 2)}, 3, None, 3),
     ({"rotation": (0, 1, 2), "order": 4}, 3, 4, 3),
     ({"rotation": (0, 1, 2), "order": 3}, 3, 3, 3),
     ({}, 2, None, 2)],
    ids=["displaced", "rotation above the order", "rotation at the order", "unmoved"],
)
def test_inputs_exact_to_the_order_keep_the_order(motion, order, input_exact, exact):
    starts, ends, currents = TILTED.expanded(3, **motion)
    problem = FieldProblem.from_segments(starts, ends, currents, FIELD_POINTS)
    assert problem.input_exact_degree() == input_exact
    assert evaluate_field(problem, order=order).exact_degree == exact
