"""Building input batches series by series, reading output batches, and the
direct Biot-Savart sum that the series results are checked against."""

import numpy as np

MU_0_4PI = 1e-7


def constant(value, dimension):
    """A constant series; zero is the empty series."""
    return [] if value == 0 else [((0,) * dimension, value)]


def affine(value, linear, dimension):
    """value + sum of linear[v] * x_v, terms in canonical order (for exponents
    0 and 1 the byte order of the exponents is the numeric order)."""
    terms = constant(value, dimension)
    for variable, coeff in linear.items():
        exponents = [0] * dimension
        exponents[variable] = 1
        terms.append((tuple(exponents), coeff))
    return sorted(terms)


def constant_vector(vector, dimension):
    return [constant(value, dimension) for value in vector]


def build_batch(sources, dl_vectors, field_points, dimension):
    """Each group is a list of vectors, each vector three series, each series
    a list of (exponent tuple, coefficient). Returns the three input arrays
    (exponents, coefficients, counts) of the flat layout."""
    counts = [len(sources), len(dl_vectors), len(field_points), dimension]
    exponents, coeffs = [], []
    for group in (sources, dl_vectors, field_points):
        for vector in group:
            assert len(vector) == 3
            for series in vector:
                counts.append(len(series))
                for term_exponents, coeff in series:
                    assert len(term_exponents) == dimension
                    exponents.extend(term_exponents)
                    coeffs.append(coeff)
    return (
        np.array(exponents, dtype=np.int32),
        np.array(coeffs, dtype=np.complex128),
        np.array(counts, dtype=np.int32),
    )


def constant_vectors(points, dimension):
    return [constant_vector(point, dimension) for point in points]


def varying_point(point, dimension):
    """point + (x0, x1, x2)."""
    return [affine(c, {axis: 1.0}, dimension) for axis, c in enumerate(point)]


def segment_batch(starts, ends, currents, field_points, dimension):
    """The three input arrays of biot_savart_segments_taylor: starts, ends and
    field points are vectors, a current one series."""
    counts = [len(currents), len(field_points), dimension]
    exponents, coeffs = [], []
    all_series = [s for group in (starts, ends) for vector in group for s in vector]
    all_series += list(currents) + [s for vector in field_points for s in vector]
    for series in all_series:
        counts.append(len(series))
        for term_exponents, coeff in series:
            exponents.extend(term_exponents)
            coeffs.append(coeff)
    return (np.array(exponents, np.int32), np.array(coeffs, np.complex128), np.array(counts, np.int32))


def loop_batch(n_sources, field_points, dimension):
    """A circle of radius 1 carrying current 1 in n_sources straight elements,
    and field points whose coordinate c is its value plus x_c for c < dimension."""
    phi = 2 * np.pi * np.arange(n_sources) / n_sources
    step = 2 * np.pi / n_sources
    sources = [constant_vector((np.cos(p), np.sin(p), 0.0), dimension) for p in phi]
    dl_vectors = [constant_vector((-step * np.sin(p), step * np.cos(p), 0.0), dimension) for p in phi]
    points = [[affine(value, {c: 1.0} if c < dimension else {}, dimension) for c, value in enumerate(point)]
              for point in field_points]
    return build_batch(sources, dl_vectors, points, dimension)


def off_axis_points(n_points):
    return [(0.05 + 0.4 * k / n_points, 0.2, 0.5) for k in range(n_points)]


def random_affine_batch(rng, n_sources, n_field_points, dimension=2):
    """Affine series with complex coefficients in every coordinate."""

    def vector(offset):
        return [
            affine(
                complex(offset + rng.uniform(-1, 1), 0.01 * rng.uniform(-1, 1)),
                {v: complex(0.1 * rng.uniform(-1, 1), 0.01 * rng.uniform(-1, 1)) for v in range(dimension)},
                dimension,
            )
            for _ in range(3)
        ]

    sources = [vector(0.0) for _ in range(n_sources)]
    dl_vectors = [vector(0.0) for _ in range(n_sources)]
    field_points = [vector(3.0) for _ in range(n_field_points)]
    return build_batch(sources, dl_vectors, field_points, dimension)


def output_offsets(result):
    counts = result["shapes"][1:].astype(np.int64)
    return np.concatenate(([0], np.cumsum(counts)))


def coefficient(result, series, exponents):
    """Coefficient of the term with these exponents in output series `series`
    (3 * point + component), 0 when the series has no such term."""
    offsets = output_offsets(result)
    rows = result["exponents"][offsets[series] : offsets[series + 1]]
    matches = np.flatnonzero(np.all(rows == np.asarray(exponents), axis=1))
    assert len(matches) <= 1, "exponent vector repeated in one series"
    return result["coeffs"][offsets[series] + matches[0]] if len(matches) else 0j


def output_series(result):
    """All output series as lists of (exponent tuple, coefficient)."""
    offsets = output_offsets(result)
    return [
        [
            (tuple(int(e) for e in result["exponents"][k]), complex(result["coeffs"][k]))
            for k in range(offsets[s], offsets[s + 1])
        ]
        for s in range(len(offsets) - 1)
    ]


def evaluate_series(series, values):
    """The series' value with the variables set to `values`."""
    return sum(coeff * np.prod(np.power(values, exponents)) for exponents, coeff in series)


def evaluate_vectors(group, values):
    return np.array([[evaluate_series(s, values).real for s in vector] for vector in group])


def direct_field(sources, dl_vectors, point):
    """mu_0/4pi * sum_j dl_j x r_j / |r_j|^3 with r_j = point - source_j."""
    r = point - sources
    distance = np.linalg.norm(r, axis=1)
    return MU_0_4PI * np.sum(np.cross(dl_vectors, r) / distance[:, None] ** 3, axis=0)


def direct_field_of_series(sources, dl_vectors, field_points, values):
    """The direct sum at every field point, all series evaluated at `values`;
    shape (field points, 3)."""
    s = evaluate_vectors(sources, values)
    dl = evaluate_vectors(dl_vectors, values)[: len(s)]
    return np.array([direct_field(s, dl, p) for p in evaluate_vectors(field_points, values)])


# The worked example of the layout: P = L = F = 1, dimension 2, 8 terms.
WORKED_SHAPES = [1, 1, 1, 2, 1, 1, 2, 1, 0, 0, 1, 1, 1]
WORKED_EXPONENTS = [0] * 16
WORKED_COEFFS = [0.5, -0.2, 0.1, 0.05, 0.02, 1.0, 0.5, -0.4]


def worked_with(entry, value):
    shapes = list(WORKED_SHAPES)
    shapes[entry] = value
    return shapes
