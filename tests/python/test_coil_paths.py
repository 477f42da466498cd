"""Each coil's path, the faster by the time model: its expansion composed
with its motion, or its segments moved as series through the segments'
engine. Both give the same field to rounding, and the choice follows the
model, for every chunking of the points alike."""

import numpy as np
import pytest

from zyn_tools import FieldProblem, evaluate_chunked, evaluate_field
from zyn_tools.composition import COMPOSED, SERIES, CoilSources
from zyn_tools.geometry import circular_loop, helix, rectangular_coil

POINTS = np.array([[0.2, 0.0, 0.3], [0.0, 0.4, 0.5], [0.3, 0.3, -0.4], [-0.1, 0.05, 0.1]])
LOOP = circular_loop(0.7, 1.5, 20, center=(0.0, 0.1, 0.2))
TILTED = rectangular_coil(1.2, 0.8, 2.0, center=(0.1, -0.2, 0.05), normal=(0.3, 0.1, 1.0))
HELIX = helix(0.3, 0.1, 2.5, -1.0, 12, center=(0.2, 0.2, -0.1))
XYZ = {"x": 0, "y": 1, "z": 2}


def on_path(monkeypatch, path):
    monkeypatch.setattr(CoilSources, "paths", lambda self, order: (path,) * self.n_coils)


def relative_gap(result, reference):
    gap = (result - reference).field.coeffs
    return np.abs(gap).max(initial=0.0) / np.abs(reference.field.coeffs).max()


PROBLEMS = {
    "turned, displaced, current": lambda: FieldProblem.from_coils(
        [LOOP.moving(displacement=(0, 1, 2), rotation=(3, 4, 5), current=6, pivot=(0.1, 0.0, 0.2))], POINTS),
    "some axes and an expansion": lambda: FieldProblem.from_coils(
        [TILTED.moving(displacement=(None, 4, None), rotation=(2, None, 0)), HELIX.moving(rotation=(None, 1, None))],
        POINTS, expansion={"y": 3}),
    "fixed coils expanded": lambda: FieldProblem.from_coils([LOOP, HELIX], POINTS, expansion=XYZ),
    "fixed coil alone": lambda: FieldProblem.from_coils([TILTED], POINTS),
}


@pytest.mark.parametrize("order", [0, 1, 3, 5])
@pytest.mark.parametrize("name", list(PROBLEMS))
def test_both_paths_give_the_same_field(monkeypatch, name, order):
    problem = PROBLEMS[name]()
    on_path(monkeypatch, COMPOSED)
    composed = evaluate_field(problem, order=order)
    on_path(monkeypatch, SERIES)
    series = evaluate_field(problem, order=order)
    assert series.dimension == composed.dimension and series.exact_degree == composed.exact_degree == order
    assert relative_gap(series, composed) < 1e-13


def moving_loop():
    """The moving coil of 64 segments in 6 variables."""
    loop = circular_loop(1.0, 1.0, 64)
    return FieldProblem.from_coils([loop.moving(displacement=(0, 1, 2), rotation=(3, 4, 5))], POINTS).sources[0]


def fixed_loop_expanded():
    """A fixed coil of 64 segments, the field point expanded in x, y and z."""
    return FieldProblem.from_coils([circular_loop(1.0, 1.0, 64)], POINTS, expansion=XYZ).sources[0]


# Measured (benchmarks/coil_paths.py): the moving coil composes faster up to
# order 5 and goes faster through the segments' engine from order 6; the
# fixed coil expanded in x, y, z goes 30 to 100 times faster through the
# segments' engine at order 20.
@pytest.mark.parametrize(("coils", "order", "path"), [
    (moving_loop, 2, COMPOSED), (moving_loop, 4, COMPOSED), (moving_loop, 6, SERIES), (moving_loop, 8, SERIES),
    (fixed_loop_expanded, 2, COMPOSED), (fixed_loop_expanded, 20, SERIES),
], ids=["moving order 2", "moving order 4", "moving order 6", "moving order 8", "fixed xyz order 2",
        "fixed xyz order 20"])
def test_each_coil_takes_the_path_the_time_model_finds_faster(coils, order, path):
    sources = coils()
    costs = sources.path_nanoseconds(0, order)
    assert sources.paths(order) == (path,)
    assert costs[path] == min(costs.values())


def test_the_time_estimate_follows_the_chosen_paths(monkeypatch):
    sources, points = moving_loop(), FieldProblem.from_coils([LOOP], POINTS).field_points
    chosen = sources.nanoseconds_per_point(points, 8)
    assert chosen == sources.path_nanoseconds(0, 8)[SERIES]
    on_path(monkeypatch, COMPOSED)
    assert sources.nanoseconds_per_point(points, 8) == sources.path_nanoseconds(0, 8)[COMPOSED] > chosen


def test_coils_on_both_paths_keep_their_bits_in_chunks():
    """At order 3 the rectangle turned in three angles takes the segments'
    engine, the other coils the composition: each point's series are the
    same bits in chunks of any size."""
    coils = [LOOP.moving(displacement=(0, 1, 2)), TILTED.moving(rotation=(3, 4, 5)), HELIX,
             circular_loop(0.4, 2.0, 12).moving(displacement=(6, None, None))]
    points = np.concatenate([POINTS, 0.5 * POINTS, [[0.1, -0.2, 0.15]]])
    problem = FieldProblem.from_coils(coils, points)
    assert problem.sources[0].paths(3) == (COMPOSED, COMPOSED, SERIES, COMPOSED)  # the fixed coil first
    whole = evaluate_field(problem, order=3)
    for chunk_size in (1, 3, 4):
        assert evaluate_chunked(problem, chunk_size, order=3).same_bits(whole)


def test_coils_on_the_series_path_are_not_expanded(monkeypatch):
    def refuse(*arguments):
        raise AssertionError("a coil on the series path was expanded")
    monkeypatch.setattr("zyn_tools.composition._taylor.segment_field_expansion", refuse)
    problem = FieldProblem.from_coils([TILTED], POINTS, expansion=XYZ)
    assert problem.sources[0].paths(12) == (SERIES,)
    assert evaluate_field(problem, order=12).exact_degree == 12


def test_a_coil_of_many_segments_on_the_series_path_keeps_its_bits_in_chunks(monkeypatch):
    """The engine cuts a call of few points' segments into ranges (48
    segments: 3), a call of 16 points or more not: a chunk of one point
    gives the bits of all 20 at once."""
    on_path(monkeypatch, SERIES)
    points = np.concatenate([POINTS * scale for scale in np.linspace(0.2, 1.0, 5)])  # 20 points
    problem = FieldProblem.from_coils([circular_loop(0.5, 1.0, 48).moving(rotation=(0, 1, None))], points,
                                      expansion={"z": 2})
    whole = evaluate_field(problem, order=2)
    for chunk_size in (1, 7):
        assert evaluate_chunked(problem, chunk_size, order=2).same_bits(whole)
