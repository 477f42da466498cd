"""Chunked evaluation, merging and the result's views."""

import numpy as np
import pytest

from random_cases import case_seeds
from zyn_tools import (
    ChunkedRunInterrupted,
    FieldProblem,
    FieldResult,
    evaluate_chunked,
    evaluate_field,
    evaluation,
)
from zyn_tools.evaluation import _chunk_bounds


def random_problem(seed, n_sources=6, n_field_points=23):
    rng = np.random.default_rng(seed)
    sources = rng.normal(size=(n_sources, 3))
    dl = rng.normal(size=(n_sources, 3))
    points = rng.normal(size=(n_field_points, 3)) * 0.5 + [0.0, 3.0, 0.0]
    return FieldProblem.from_arrays(sources, dl, points, expansion={"x": 0, "y": 1})


@pytest.fixture(scope="module", params=case_seeds(1))
def problem(request):
    return random_problem(request.param)


@pytest.fixture(scope="module")
def single(problem):
    return evaluate_field(problem)


@pytest.mark.parametrize("chunk_size", [1, 4, 22, 23, 1000])
def test_chunked_equals_a_single_call_bit_for_bit_randomized(problem, single, chunk_size):
    chunked = evaluate_chunked(problem, chunk_size=chunk_size, progress=False)
    assert chunked.same_bits(single)
    assert chunked.n_field_points == problem.n_field_points


def test_same_bits_sees_a_one_ulp_change_randomized(single):
    arrays = single.flat_arrays()
    coeffs = arrays["coeffs"].copy()
    coeffs[-1] = np.nextafter(coeffs[-1].real, np.inf) + 1j * coeffs[-1].imag
    changed = FieldResult(type(single.field)(single.field.counts, single.field.exponents, coeffs))
    assert not changed.same_bits(single)


@pytest.mark.parametrize("seed", case_seeds(1))
def test_no_field_points_randomized(seed):
    problem = random_problem(seed, n_field_points=0)
    result = evaluate_chunked(problem, chunk_size=5, progress=False)
    assert result.n_field_points == 0
    assert result.flat_arrays()["shapes"].tolist() == [0]
    assert result.flat_arrays()["exponents"].shape == (0, 2)


@pytest.mark.parametrize(
    ("n", "size", "expected"),
    [(5, 2, [(0, 2), (2, 4), (4, 5)]), (4, 4, [(0, 4)]), (0, 3, []), (2, 9, [(0, 2)])],
)
def test_chunk_bounds(n, size, expected):
    assert _chunk_bounds(n, size) == expected


@pytest.mark.parametrize(("size", "error"), [(0, ValueError), (-3, ValueError), (2.0, TypeError)])
def test_chunk_size_is_checked_randomized(problem, size, error):
    with pytest.raises(error, match="chunk_size"):
        evaluate_chunked(problem, chunk_size=size)


def test_progress_bar_on_request_and_not_when_piped_randomized(problem, capsys):
    evaluate_chunked(problem, chunk_size=10, progress=True)
    assert "3/3" in capsys.readouterr().err
    evaluate_chunked(problem, chunk_size=10)  # stderr is captured: not a terminal
    assert capsys.readouterr().err == ""


def test_npz_round_trip_randomized(tmp_path, single):
    path = tmp_path / "field.npz"
    single.save_npz(path, note=np.arange(3))
    assert FieldResult.load_npz(path).same_bits(single)
    with np.load(path) as data:
        assert data["note"].tolist() == [0, 1, 2]


def test_constant_terms_are_the_zero_exponent_coefficients_randomized(single):
    values = single.constant_terms()
    assert values.shape == (single.n_field_points, 3)
    for i in (0, 11, 22):
        for c in range(3):
            assert values[i, c] == single[i][c].coefficient((0, 0))


def test_iterating_gives_the_components_of_each_point_randomized(single):
    points = list(single)
    assert len(points) == single.n_field_points
    assert points[5] == (single.component(5, 0), single.component(5, 1), single.component(5, 2))


def test_component_index_checks_randomized(single):
    with pytest.raises(IndexError, match="field point 23"):
        single.component(23, 0)
    with pytest.raises(IndexError, match="axis 3"):
        single.component(0, 3)


@pytest.mark.parametrize(("interrupted_chunk", "points_done"), [(0, 0), (3, 12), (5, 20)])
def test_interrupted_chunked_run_keeps_the_finished_chunks_randomized(problem, single, monkeypatch,
                                                                      interrupted_chunk, points_done):
    calls = []

    def evaluate_or_interrupt(chunk, *arguments, **options):
        if chunk.n_field_points and len(calls) == interrupted_chunk:
            raise KeyboardInterrupt
        calls.append(chunk)
        return evaluate_field(chunk, *arguments, **options)

    monkeypatch.setattr(evaluation, "evaluate_field", evaluate_or_interrupt)
    with pytest.raises(ChunkedRunInterrupted, match=f"after {points_done} of 23 field points"
                       ) as stop:
        evaluate_chunked(problem, chunk_size=4, progress=False)
    assert isinstance(stop.value, KeyboardInterrupt) and stop.value.n_points_total == 23
    partial = stop.value.partial
    assert partial.n_field_points == points_done and partial.dimension == 2
    assert partial.field.counts.tolist() == single.field.counts[:3 * points_done].tolist()
    assert partial.same_bits(FieldResult(single.field.slice(0, 3 * points_done)))
