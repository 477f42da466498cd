import numpy as np
import pytest

import zyn_c_backend
from field_batch import (
    affine,
    build_batch,
    coefficient,
    constant,
    constant_vector,
    direct_field_of_series,
    output_series,
)

biot_savart = zyn_c_backend.biot_savart_c_from_flat_numpy


def field_of(sources, dl_vectors, field_points, dimension):
    return biot_savart(*build_batch(sources, dl_vectors, field_points, dimension))


def assert_matches_direct_sum(sources, dl_vectors, field_points, dimension, result, step=1e-5):
    """The constant term of every field component equals the direct sum with
    all variables 0, and the coefficient of x_v equals the central difference
    of the direct sum in x_v."""
    origin = np.zeros(dimension)
    direct = direct_field_of_series(sources, dl_vectors, field_points, origin)
    scale = np.abs(direct).max()
    for point in range(len(field_points)):
        for component in range(3):
            series = 3 * point + component
            constant_term = coefficient(result, series, (0,) * dimension)
            assert constant_term.imag == 0
            assert constant_term.real == pytest.approx(direct[point, component], rel=1e-11, abs=1e-13 * scale)
    for variable in range(dimension):
        shift = np.zeros(dimension)
        shift[variable] = step
        derivative = (
            direct_field_of_series(sources, dl_vectors, field_points, shift)
            - direct_field_of_series(sources, dl_vectors, field_points, -shift)
        ) / (2 * step)
        unit = tuple(int(v == variable) for v in range(dimension))
        linear = np.array(
            [[coefficient(result, 3 * p + c, unit) for c in range(3)] for p in range(len(field_points))]
        )
        np.testing.assert_allclose(linear.real, derivative, rtol=1e-7, atol=1e-8 * np.abs(derivative).max())
        assert np.all(linear.imag == 0)


def test_worked_example_of_the_layout():
    """P = L = F = 1, dimension 2; source z has two terms, dl y and z none."""
    d = 2
    sources = [[affine(0.3, {}, d), affine(-0.2, {}, d), affine(0.1, {1: 0.05}, d)]]
    dl_vectors = [[affine(0.02, {}, d), [], []]]
    field_points = [constant_vector((1.0, 0.5, -0.4), d)]
    exponents, coeffs, shapes = build_batch(sources, dl_vectors, field_points, d)
    assert shapes.tolist() == [1, 1, 1, 2, 1, 1, 2, 1, 0, 0, 1, 1, 1]
    assert len(exponents) == 16 and len(coeffs) == 8
    assert exponents[4:8].tolist() == [0, 0, 0, 1] and coeffs[2:4].tolist() == [0.1, 0.05]
    assert coeffs[4] == 0.02 and coeffs[5:8].tolist() == [1.0, 0.5, -0.4]

    result = biot_savart(exponents, coeffs, shapes)
    assert result["shapes"][0] == 1
    assert result["shapes"][1] == 0  # dl is along x: no x component
    assert_matches_direct_sum(sources, dl_vectors, field_points, d, result)


def unit_source_at_origin(dimension, dl_vectors=1):
    """One source at the origin with dl = (0, 0, 1), and surplus dl vectors."""
    sources = [constant_vector((0, 0, 0), dimension)]
    dls = [constant_vector((0, 0, 1), dimension)] + [constant_vector((5, 6, 7), dimension)] * (dl_vectors - 1)
    return sources, dls


FIELD_EXAMPLES = {
    "one_source_one_point": (
        *unit_source_at_origin(2),
        [constant_vector((1, 0, 0), 2)],
        [1, 0, 1, 0],
        [[0, 0]],
        [1e-7],
    ),
    "surplus_dl_vectors": (
        *unit_source_at_origin(2, dl_vectors=3),
        [constant_vector((1, 0, 0), 2)],
        [1, 0, 1, 0],
        [[0, 0]],
        [1e-7],
    ),
    "field_point_on_its_source": (
        [constant_vector((1, 2, 3), 2)],
        [constant_vector((0, 0, 1), 2)],
        [constant_vector((1, 2, 3), 2)],
        [1, 0, 0, 0],
        [],
        [],
    ),
    "equal_constants_differing_in_degree_one": (
        [constant_vector((1, 2, 3), 2)],
        [constant_vector((0, 0, 1), 2)],
        [[affine(1, {0: 0.5}, 2), affine(2, {1: 0.25}, 2), constant(3, 2)]],
        [1, 0, 0, 0],
        [],
        [],
    ),
    "no_sources": ([], [], [constant_vector((1, 0, 0), 2), constant_vector((0, 1, 0), 2)],
                   [2, 0, 0, 0, 0, 0, 0], [], []),
    "no_field_points": (*unit_source_at_origin(2), [], [0], [], []),
    "nothing_at_all": ([], [], [], [0], [], []),
}


@pytest.mark.parametrize(
    "sources, dl_vectors, field_points, shapes, exponents, coeffs",
    list(FIELD_EXAMPLES.values()),
    ids=list(FIELD_EXAMPLES),
)
def test_field_examples(sources, dl_vectors, field_points, shapes, exponents, coeffs):
    result = field_of(sources, dl_vectors, field_points, 2)
    assert result["shapes"].tolist() == shapes
    assert result["exponents"].shape == (len(coeffs), 2)
    assert result["exponents"].tolist() == exponents
    assert result["coeffs"].shape == (len(coeffs),)
    assert result["coeffs"].tolist() == coeffs


def test_dimension_zero_terms_are_coefficients_only():
    result = field_of(*unit_source_at_origin(0), [constant_vector((2, 0, 0), 0)], 0)
    assert result["shapes"].tolist() == [1, 0, 1, 0]
    assert result["exponents"].shape == (1, 0)
    assert result["coeffs"].tolist() == [pytest.approx(1e-7 / 4)]


def ring_coil(n_elements, radius=1.0, height=0.0):
    """Current elements on a circle in a plane z = height: positions and dl."""
    angles = 2 * np.pi * (np.arange(n_elements) + 0.5) / n_elements
    positions = np.stack([radius * np.cos(angles), radius * np.sin(angles), np.full(n_elements, height)], axis=1)
    tangents = np.stack([-np.sin(angles), np.cos(angles), np.zeros(n_elements)], axis=1)
    return positions, tangents * (2 * np.pi * radius / n_elements)


def test_field_of_a_coil_with_one_variable_per_coordinate():
    """Field points (p + h x0, q + h x1, r + h x2): the series carries the
    field and its gradient."""
    d, h = 3, 0.05
    positions, dls = ring_coil(4)
    sources = [constant_vector(p, d) for p in positions]
    dl_vectors = [constant_vector(v, d) for v in dls]
    field_points = [[affine(value, {c: h}, d) for c, value in enumerate((0.3, -0.2, 0.8))]]
    result = field_of(sources, dl_vectors, field_points, d)
    assert_matches_direct_sum(sources, dl_vectors, field_points, d, result)


def test_field_of_a_coil_along_a_line():
    """Many elements and points, one variable moving every point along a line."""
    d = 1
    positions, dls = ring_coil(12, radius=0.7, height=-0.1)
    sources = [constant_vector(p, d) for p in positions]
    dl_vectors = [constant_vector(v, d) for v in dls]
    points = [(0.1, 0.0, 0.5), (-0.3, 0.2, -0.6), (1.5, -1.0, 0.3)]
    direction = (0.02, -0.03, 0.01)
    field_points = [[affine(p[c], {0: direction[c]}, d) for c in range(3)] for p in points]
    result = field_of(sources, dl_vectors, field_points, d)
    assert_matches_direct_sum(sources, dl_vectors, field_points, d, result)


def test_moving_coil_with_varying_current():
    """x0 moves the sources, x1 scales the dl vectors."""
    d = 2
    positions, dls = ring_coil(5)
    sources = [[affine(p[c], {0: 0.04 * (c + 1)}, d) for c in range(3)] for p in positions]
    dl_vectors = [[affine(v[c], {1: 0.1 * v[c]}, d) if v[c] else [] for c in range(3)] for v in dls]
    field_points = [constant_vector((0.2, 0.1, 0.4), d), constant_vector((-0.5, 0.3, -0.2), d)]
    result = field_of(sources, dl_vectors, field_points, d)
    assert_matches_direct_sum(sources, dl_vectors, field_points, d, result)


def test_output_series_are_in_canonical_order():
    d = 2
    positions, dls = ring_coil(3)
    sources = [constant_vector(p, d) for p in positions]
    dl_vectors = [constant_vector(v, d) for v in dls]
    field_points = [[affine(0.2, {0: 0.1}, d), affine(0.1, {1: 0.1}, d), constant(0.3, d)]]
    result = field_of(sources, dl_vectors, field_points, d)
    for series in output_series(result):
        exponents = [e for e, _ in series]
        assert exponents == sorted(set(exponents))  # exponents here are 0..255
