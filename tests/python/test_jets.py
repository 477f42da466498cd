"""Constant sources at field points that move in their own coordinates
(FieldProblem.from_arrays and from_segments with expansion=) take the vector
jets up to order 3, order 0 included, instead of the series engine: the
series engine at order 4, cut at the order, is the reference, with a field
point on a source among the points."""

import numpy as np
import pytest

from engine_output import assert_fields_match, read_engine_output
from random_cases import case_seeds
from zyn_tools import FieldProblem
from zyn_tools._taylor import biot_savart_segments_taylor, biot_savart_taylor


def elements(rng, size, expansion):
    sources = size * rng.uniform(-1, 1, (40, 3))
    points = size * rng.uniform(-1.5, 1.5, (6, 3))
    points[0] = sources[5]
    problem = FieldProblem.from_arrays(sources, 1e-2 * size * rng.uniform(-1, 1, (40, 3)), points,
                                       expansion=expansion)
    return lambda order: biot_savart_taylor(*problem.input_batch(), order)


def segments(rng, size, expansion):
    vertices = size * rng.uniform(-1, 1, (41, 3))
    points = size * rng.uniform(-1.5, 1.5, (6, 3))
    points[0] = (vertices[3] + vertices[4]) / 2  # on a segment
    points[1] = vertices[10]  # on two segments' ends
    problem = FieldProblem.from_segments(vertices[:-1], vertices[1:], rng.uniform(-2, 2, 40), points,
                                         expansion=expansion)
    return lambda order: biot_savart_segments_taylor(*problem.segment_batch(), order)


@pytest.mark.parametrize("seed", case_seeds(3))
@pytest.mark.parametrize("size", [1.0, 1e25], ids=["metres", "beyond_the_engines_unit"])
@pytest.mark.parametrize("expansion", [{"x": 0, "y": 1, "z": 2}, {"z": 1, "x": 3}, {"y": 0}],
                         ids=["xyz", "z_and_x_of_four", "y"])
@pytest.mark.parametrize("kind", [elements, segments], ids=["elements", "segments"])
def test_jets_equal_the_series_engine_randomized(kind, expansion, size, seed):
    call = kind(np.random.default_rng(seed), size, expansion)
    dimension = max(expansion.values()) + 1
    series = read_engine_output(call(4), 6, dimension)
    for order in (0, 1, 2, 3):
        cut = [[{e: c for e, c in terms.items() if sum(e) <= order} for terms in point] for point in series]
        assert_fields_match(read_engine_output(call(order), 6, dimension), cut, order, f"order {order}")


@pytest.mark.parametrize("distance", [0.3, 1e-3, 1e-6], ids=["apart", "near", "very_near"])
def test_segment_jets_beside_and_along_a_segment_equal_the_series_engine(distance):
    """Points beside a segment (where n1 n2 + d cancels and the other form
    is taken), along its line beyond an end, and near an end; with other
    segments in the block, so that lanes of both forms mix."""
    rng = np.random.default_rng(5)
    vertices = np.array([[0.0, 0, 0], [1.0, 0, 0], [1.0, 1.0, 0], [0.3, 0.8, 0.5], [0.0, 0, 0.2]])
    side = distance * np.array([0.0, 0.6, 0.8])
    points = np.array([[0.5, 0, 0] + side, [0.01, 0, 0] + side, [0.99, 0, 0] - side,
                       [1.5, distance, 0], [-distance, 0, distance]])
    problem = FieldProblem.from_segments(vertices[:-1], vertices[1:], rng.uniform(0.5, 2, 4), points,
                                         expansion={"x": 0, "y": 1, "z": 2})
    series = read_engine_output(biot_savart_segments_taylor(*problem.segment_batch(), 4), 5, 3)
    for order in (0, 1, 2, 3):
        cut = [[{e: c for e, c in terms.items() if sum(e) <= order} for terms in point] for point in series]
        got = read_engine_output(biot_savart_segments_taylor(*problem.segment_batch(), order), 5, 3)
        assert_fields_match(got, cut, order, f"order {order}")
