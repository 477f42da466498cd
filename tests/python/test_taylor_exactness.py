"""The truncated Taylor field against an independent high-precision reference
and against closed forms: every coefficient up to the order, none above it."""

import numpy as np
import pytest

import taylor_reference as reference
from engine_output import assert_fields_match, read_engine_output
from field_batch import build_batch, constant_vector
from random_cases import case_seeds
from random_inputs import random_complex, random_series


@pytest.fixture(scope="module")
def taylor():
    # Imported here so that the reference's own checks run without the engine,
    # while every engine test errors (not skips) when it is missing.
    from zyn_tools import _taylor

    return _taylor.biot_savart_taylor


# Input builders: a vector is three series, a series a list of (exponents, coeff).


def random_vector(rng, constants, dimension, input_degree):
    """Each constant plus up to three random terms of degree 1..input_degree."""
    return [random_series(rng, c, dimension, int(rng.integers(0, 4)), (1, input_degree),
                          lambda: random_complex(rng, 0.3)) for c in constants]


def random_geometry(seed, dimension, input_degree, n_sources, n_points):
    """Sources near the origin, field points at distance 2 to 3 with small
    imaginary parts, so that every r.r stays far from zero and from the
    branch cut; sources, dl vectors and field points all depend on variables."""
    rng = np.random.default_rng(seed)
    sources, dl_vectors, field_points = [], [], []
    for _ in range(n_sources):
        center = rng.uniform(-0.5, 0.5, 3) + 0.1j * rng.uniform(-1, 1, 3)
        sources.append(random_vector(rng, center, dimension, input_degree))
        dl = [random_complex(rng, 1.0) for _ in range(3)]
        dl_vectors.append(random_vector(rng, dl, dimension, input_degree))
    for _ in range(n_points):
        direction = rng.normal(size=3)
        position = direction / np.linalg.norm(direction) * rng.uniform(2, 3) + 0.1j * rng.uniform(-1, 1, 3)
        field_points.append(random_vector(rng, position, dimension, input_degree))
    return sources, dl_vectors, field_points


def scaled_vectors(vectors, factor):
    return [[[(e, c * factor) for e, c in series] for series in vector] for vector in vectors]


def engine_field(taylor, geometry, dimension, order):
    arrays = build_batch(*geometry, dimension)
    return read_engine_output(taylor(*arrays, order), len(geometry[2]), dimension)


def reference_field(geometry, dimension, order):
    return reference.biot_savart_taylor(*build_batch(*geometry, dimension), order)


# (variables, order, input degree, sources, field points): the reference's
# cost grows with the number of terms of degree <= order in that many variables.
RANDOM_CASES = [
    (1, 12, 2, 3, 2),
    (2, 12, 1, 2, 2),
    (2, 12, 2, 3, 2),
    (3, 10, 2, 2, 2),
    (4, 8, 1, 2, 2),
    (4, 6, 2, 2, 1),
    (5, 5, 2, 2, 2),
    (6, 6, 1, 3, 2),
    (6, 6, 2, 2, 2),
    (3, 1, 2, 3, 2),
    (4, 0, 2, 3, 2),
]


@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.parametrize("case", RANDOM_CASES, ids=[f"k{c[0]}-N{c[1]}-deg{c[2]}" for c in RANDOM_CASES])
@pytest.mark.slow
def test_field_equals_reference_randomized(taylor, case, seed):
    dimension, order, input_degree, n_sources, n_points = case
    geometry = random_geometry(seed, dimension, input_degree, n_sources, n_points)
    assert_fields_match(
        engine_field(taylor, geometry, dimension, order),
        reference_field(geometry, dimension, order),
        order,
        f"seed {seed}, case {case}",
    )


def single_element_geometry(a):
    """One element at the origin with dl = (0, 0, 1) and the field point
    (a + x0, 0, 0): B = (0, B_y, 0), B_y = 1e-7 (a + x0) (r.r)^(-3/2)."""
    source = constant_vector((0, 0, 0), 1)
    dl = constant_vector((0, 0, 1), 1)
    point = [[((0,), a), ((1,), 1.0)], [], []]
    return [source], [dl], [point]


def single_element_closed_form(a, sign, order):
    """With s the principal sqrt(a^2), (r.r)^(1/2) = (s / a) (a + x0) near
    x0 = 0, so B_y = 1e-7 (a / s) (a + x0)^(-2); `sign` is a / s."""
    b_y = {(k,): 1e-7 * sign * (-1) ** k * (k + 1) * a ** (-2 - k) for k in range(order + 1)}
    return [[{}, b_y, {}]]


# a: the field point's constant; sign: a / sqrt(a^2), written out by hand.
SINGLE_ELEMENT_CASES = [(1.0, 1), (-1.0, -1), (2j, 1), (-2j, -1), (1 + 1j, 1), (-1 - 1j, -1)]


@pytest.fixture(params=["reference", "engine"])
def field_of(request):
    """The field function of either implementation, so that closed forms check
    the reference too."""
    if request.param == "reference":
        return reference_field
    taylor = request.getfixturevalue("taylor")
    return lambda geometry, dimension, order: engine_field(taylor, geometry, dimension, order)


@pytest.mark.parametrize("order", [0, 1, 20])
@pytest.mark.parametrize("a, sign", SINGLE_ELEMENT_CASES)
def test_single_element_closed_form(field_of, a, sign, order):
    assert_fields_match(
        field_of(single_element_geometry(a), 1, order),
        single_element_closed_form(a, sign, order),
        order,
        f"field point ({a} + x0, 0, 0), order {order}",
    )


@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.parametrize("factor", [1e-30, 1e-150])
@pytest.mark.slow
def test_tiny_dl_scales_every_coefficient_randomized(taylor, factor, seed):
    dimension, order = 3, 6
    sources, dl_vectors, field_points = random_geometry(seed, dimension, 2, 2, 2)
    tiny = (sources, scaled_vectors(dl_vectors, factor), field_points)
    tiny_field = engine_field(taylor, tiny, dimension, order)
    context = f"dl scaled by {factor}, seed {seed}"
    assert_fields_match(tiny_field, reference_field(tiny, dimension, order), order, context)
    normal_field = engine_field(taylor, (sources, dl_vectors, field_points), dimension, order)
    scaled_normal = [[{e: c * factor for e, c in s.items()} for s in point] for point in normal_field]
    for tiny_point, scaled_point in zip(tiny_field, scaled_normal):
        for tiny_series, scaled_series in zip(tiny_point, scaled_point):
            assert tiny_series.keys() == scaled_series.keys(), context
    assert_fields_match(tiny_field, scaled_normal, order, context)


SOURCE_CENTER = np.array([0.5, -0.25, 0.75])  # dyadic, so that adding and removing it is exact


def random_dl(rng, dimension, input_degree):
    return random_vector(rng, [random_complex(rng, 1.0) for _ in range(3)], dimension, input_degree)


def negative_axis_geometry(r_constant, dimension, seed):
    """One random expanded element whose r = field point - source has the
    constant `r_constant` exactly."""
    rng = np.random.default_rng(seed)
    source = random_vector(rng, SOURCE_CENTER, dimension, 2)
    point = random_vector(rng, SOURCE_CENTER + np.asarray(r_constant), dimension, 2)
    return [source], [random_dl(rng, dimension, 2)], [point]


# r constants whose r.r constant is on the negative real axis, its imaginary
# part a sum of exact opposites; then two just above and below the cut.
NEGATIVE_AXIS_CASES = [
    (1 + 2j, 1 - 2j, 0),  # r.r = -6
    (0.5, 1j, 1.5j),  # r.r = -3
    (2j, 0, 0),  # r.r = -4
    (-2j, 0, 0),  # r.r = -4 from a product whose imaginary zero may come out as -0
    (1e-3 + 2j, 0, 0),
    (-1e-3 + 2j, 0, 0),
]


@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.parametrize("r_constant", NEGATIVE_AXIS_CASES, ids=str)
@pytest.mark.slow
def test_negative_real_r_squared_follows_principal_branch_randomized(taylor, r_constant, seed):
    dimension, order = 2, 8
    geometry = negative_axis_geometry(r_constant, dimension, seed)
    assert_fields_match(
        engine_field(taylor, geometry, dimension, order),
        reference_field(geometry, dimension, order),
        order,
        f"r constant {r_constant}, seed {seed}",
    )


# Offsets of a source from field point 0 that make the pair's r.r constant
# vanish or fall below 1e-16 of the problem's squared extent (about 25), and
# whether the pair alone (whose extent the offset is) still coincides.
COINCIDENT_OFFSETS = [
    ((0, 0, 0), True),
    ((1e-9, 0, 0), False),  # r.r = 1e-18
    ((1, 1j, 0), True),  # a complex null vector: r.r = 0 with r != 0
]


@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.parametrize("offset, coincident_alone", COINCIDENT_OFFSETS, ids=str)
@pytest.mark.slow
def test_source_on_field_point_contributes_nothing_randomized(taylor, offset, coincident_alone, seed):
    """Same constants, but different variable terms: the pair is still skipped,
    while the source still acts on the other field point. Alone, a pair is
    skipped only when it coincides: the tolerance is relative to the extent."""
    dimension, order = 2, 5
    rng = np.random.default_rng(seed)
    point_center = np.array([2.5, -0.5, 0.25])
    points = [random_vector(rng, point_center, dimension, 2), random_vector(rng, -point_center, dimension, 2)]
    on_point = random_vector(rng, point_center - np.asarray(offset), dimension, 2)
    on_point_dl = random_dl(rng, dimension, 2)
    sources, dl_vectors, _ = random_geometry(seed, dimension, 2, 1, 0)
    context = f"offset {offset}, seed {seed}"

    both = (sources + [on_point], dl_vectors + [on_point_dl], points)
    field = engine_field(taylor, both, dimension, order)
    assert_fields_match(field, reference_field(both, dimension, order), order, context)
    without_pair = reference_field((sources, dl_vectors, points[:1]), dimension, order)
    assert_fields_match(field[:1], without_pair, order, context)
    alone = ([on_point], [on_point_dl], points[:1])
    if coincident_alone:
        assert engine_field(taylor, alone, dimension, order) == [[{}, {}, {}]], context
    else:
        assert_fields_match(engine_field(taylor, alone, dimension, order), reference_field(alone, dimension, order),
                            order, context)


@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.parametrize("n_sources, n_points", [(2, 0), (0, 3), (0, 0)])
def test_no_field_points_or_no_sources_randomized(taylor, n_sources, n_points, seed):
    dimension = 2
    geometry = random_geometry(seed, dimension, 2, n_sources, n_points)
    result = taylor(*build_batch(*geometry, dimension), 4)
    assert list(result["shapes"]) == [n_points] + [0] * (3 * n_points)
    assert result["exponents"].shape == (0, dimension)
    assert len(result["coeffs"]) == 0


def value_at(series, values):
    MP = reference.MP
    return MP.fsum(c * MP.fprod(v**e for v, e in zip(values, exponents)) for exponents, c in series.items())


def direct_field_value(sources, dl_vectors, point, values):
    """The field at one point, every input series evaluated at `values` first."""
    MP = reference.MP
    p = [value_at(s, values) for s in point]
    total = [MP.mpc(0)] * 3
    for source, dl_series in zip(sources, dl_vectors):
        r = [pi - value_at(s, values) for pi, s in zip(p, source)]
        dl = [value_at(s, values) for s in dl_series]
        inverse_cube = (1 / MP.sqrt(r[0] ** 2 + r[1] ** 2 + r[2] ** 2)) ** 3
        crossed = [dl[1] * r[2] - dl[2] * r[1], dl[2] * r[0] - dl[0] * r[2], dl[0] * r[1] - dl[1] * r[0]]
        total = [t + reference.MU_0_4PI * c * inverse_cube for t, c in zip(total, crossed)]
    return total


def numerical_line_coefficients(sources, dl_vectors, point, component, direction, order):
    """mpmath's numerical Taylor coefficients in t of one field component
    with x_v = t * direction[v]."""

    def restricted(t):
        return direct_field_value(sources, dl_vectors, point, [t * v for v in direction])[component]

    return reference.MP.taylor(restricted, 0, order)


@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.parametrize("case", [(1, 12, 2, 2, 1), (2, 10, 2, 2, 1), (3, 6, 2, 1, 2)], ids=str)
@pytest.mark.slow
def test_reference_equals_numerical_derivatives_randomized(case, seed):
    """The reference's coefficients, summed along a line through the
    variables, equal mpmath's numerical Taylor coefficients of the field there."""
    dimension, order, input_degree, n_sources, n_points = case
    direction = np.random.default_rng(seed).uniform(-1, 1, dimension)
    arrays = build_batch(*random_geometry(seed, dimension, input_degree, n_sources, n_points), dimension)
    sources, dl_vectors, field_points, _ = reference.read_flat(*arrays)
    field = reference.biot_savart_taylor(*arrays, order)
    for point, point_field in zip(field_points, field):
        for component, series in enumerate(point_field):
            expected = numerical_line_coefficients(sources, dl_vectors, point, component, direction, order)
            errors = [abs(g - e) for g, e in zip(reference.along_line(series, direction, order), expected)]
            assert max(errors) <= 1e-25 * max(abs(c) for c in expected), f"seed {seed}, case {case}: {errors}"
