"""Truncated multivariate Taylor arithmetic in high precision, and the
Biot-Savart field built from it: a slow, plain oracle for the Taylor engine.

A series is a dict {exponent tuple: mpc}; every operation drops the terms of
total degree above `order` and never stores an exact zero."""

from fractions import Fraction

import mpmath

# A private context, so that tests using mpmath elsewhere keep their precision.
MP = mpmath.MPContext()
MP.dps = 45

MU_0_4PI = MP.mpf("1e-7")
# A pair whose r.r has a constant term of at most this fraction of the
# problem's squared extent (the engine's rule) is skipped.
COINCIDENT_LIMIT = 1e-16


def degree(exponents):
    return sum(exponents)


def add(a, b):
    total = dict(a)
    for exponents, coeff in b.items():
        total[exponents] = total.get(exponents, 0) + coeff
    return {e: c for e, c in total.items() if c != 0}


def scale(a, factor):
    scaled = {e: c * factor for e, c in a.items()}
    return {e: c for e, c in scaled.items() if c != 0}


def multiply(a, b, order):
    product = {}
    for ea, ca in a.items():
        room = order - degree(ea)
        for eb, cb in b.items():
            if degree(eb) <= room:
                exponents = tuple(x + y for x, y in zip(ea, eb))
                product[exponents] = product.get(exponents, 0) + ca * cb
    return {e: c for e, c in product.items() if c != 0}


def principal_power(value, alpha):
    """value**alpha on the principal branch, alpha an integer or a half-integer:
    the square root is mpmath's principal one, then raised to an integer."""
    if alpha.denominator == 1:
        return value ** alpha.numerator
    assert alpha.denominator == 2
    return MP.sqrt(value) ** alpha.numerator


def power(u, alpha, order):
    """u**alpha truncated at `order`, by the binomial series
    u0**alpha * sum_n binom(alpha, n) x**n with u = u0 * (1 + x)."""
    alpha = Fraction(alpha)
    dimension = len(next(iter(u)))
    zero = (0,) * dimension
    u0 = u.get(zero, 0)
    assert u0 != 0, "the binomial series needs a non-zero constant term"
    x = {e: c / u0 for e, c in u.items() if e != zero}
    lowest = min((degree(e) for e in x), default=order + 1)
    result = {zero: MP.mpc(1)}
    x_to_n = {zero: MP.mpc(1)}
    binomial = MP.mpf(1)
    alpha_value = MP.mpf(alpha.numerator) / alpha.denominator
    for n in range(1, order // lowest + 1):
        binomial *= (alpha_value - (n - 1)) / n
        x_to_n = multiply(x_to_n, x, order)
        result = add(result, scale(x_to_n, binomial))
    return scale(result, principal_power(u0, alpha))


def dot(a, b, order):
    """The bilinear dot product (no complex conjugation)."""
    total = {}
    for p, q in zip(a, b):
        total = add(total, multiply(p, q, order))
    return total


def cross(a, b, order):
    def component(i, j):
        return add(multiply(a[i], b[j], order), scale(multiply(a[j], b[i], order), -1))

    return [component(1, 2), component(2, 0), component(0, 1)]


def read_flat(all_exponents, all_coeffs, shapes):
    """The flat input layout as three lists (source points, dl vectors, field
    points) of vectors, each vector three series."""
    shapes = [int(s) for s in shapes]
    points, dl_count, _, dimension = shapes[:4]
    flat_exponents = [int(e) for e in all_exponents]
    exponent_rows = [tuple(flat_exponents[k : k + dimension]) for k in range(0, len(flat_exponents), dimension)]
    coeffs = [MP.mpc(complex(c)) for c in all_coeffs]
    series, start = [], 0
    for count in shapes[4:]:
        one = {}
        for k in range(start, start + count):
            one[exponent_rows[k]] = one.get(exponent_rows[k], 0) + coeffs[k]
        series.append({e: c for e, c in one.items() if c != 0})
        start += count
    vectors = [series[k : k + 3] for k in range(0, len(series), 3)]
    return vectors[:points], vectors[points : points + dl_count], vectors[points + dl_count :], dimension


def subtract(a, b):
    return add(a, scale(b, -1))


def squared_extent(vectors, dimension):
    """The squared diagonal of the box around the vectors' constant terms,
    real and imaginary parts alike."""
    total = 0
    for axis in range(3):
        values = [constant_of(vector[axis], dimension) for vector in vectors]
        for part in (MP.re, MP.im):
            parts = [part(value) for value in values] or [0]
            total += (max(parts) - min(parts)) ** 2
    return total


def field_at(point, sources, dl_vectors, order, dimension, coincident):
    """Three series: 1e-7 * sum_j dl_j x r_j * (r_j . r_j)**(-3/2), r_j = point - source_j;
    pairs with |r.r| at most `coincident` are skipped."""
    zero = (0,) * dimension
    field = [{}, {}, {}]
    for source, dl in zip(sources, dl_vectors):
        r = [subtract(p, s) for p, s in zip(point, source)]
        r_squared = dot(r, r, order)
        if abs(r_squared.get(zero, 0)) <= coincident:
            continue
        inverse_cube = power(r_squared, Fraction(-3, 2), order)
        for component, numerator in enumerate(cross(dl, r, order)):
            field[component] = add(field[component], scale(multiply(numerator, inverse_cube, order), MU_0_4PI))
    return field


def biot_savart_taylor(all_exponents, all_coeffs, shapes, order):
    """For every field point, its B_x, B_y, B_z as series truncated at `order`."""
    sources, dl_vectors, field_points, dimension = read_flat(all_exponents, all_coeffs, shapes)
    coincident = COINCIDENT_LIMIT * squared_extent(sources + field_points, dimension)
    return [field_at(point, sources, dl_vectors, order, dimension, coincident) for point in field_points]


# Straight current segments.

# Squared distance from the wire, relative to the squared length, below which
# a field point counts as on the segment (the engine's rule).
ON_SEGMENT_LIMIT = 1e-16


def read_series(all_exponents, all_coeffs, counts, dimension):
    """Consecutive series of the flat layout, one per count."""
    flat_exponents = [int(e) for e in all_exponents]
    series, start = [], 0
    for count in counts:
        one = {}
        for k in range(start, start + count):
            exponents = tuple(flat_exponents[k * dimension : (k + 1) * dimension])
            one[exponents] = one.get(exponents, 0) + MP.mpc(complex(all_coeffs[k]))
        series.append({e: c for e, c in one.items() if c != 0})
        start += count
    return series


def read_segment_flat(all_exponents, all_coeffs, shapes):
    """The segment layout as starts, ends and field points (lists of vectors,
    each three series), currents (one series per segment) and the dimension."""
    shapes = [int(s) for s in shapes]
    n_segments, n_points, dimension = shapes[:3]
    series = read_series(all_exponents, all_coeffs, shapes[3:], dimension)
    vectors = [series[k : k + 3] for k in range(0, 6 * n_segments, 3)]
    currents = series[6 * n_segments : 7 * n_segments]
    points = [series[k : k + 3] for k in range(7 * n_segments, 7 * n_segments + 3 * n_points, 3)]
    return vectors[:n_segments], vectors[n_segments:], currents, points, dimension


def constant_of(series, dimension):
    return series.get((0,) * dimension, MP.mpc(0))


def on_segment(start, end, r1_squared, r2_squared, crossed, dot_product, dimension):
    """The engine's rule: within 1e-8 of the length of an end, or, beside the
    segment, of the wire."""
    length_squared = abs(sum((constant_of(b, dimension) - constant_of(a, dimension)) ** 2 for a, b in zip(start, end)))
    limit = ON_SEGMENT_LIMIT * length_squared
    if min(abs(constant_of(u, dimension)) for u in (r1_squared, r2_squared)) <= limit:
        return True
    beside = MP.re(constant_of(dot_product, dimension)) < 0
    cross_squared = sum(constant_of(c, dimension) ** 2 for c in crossed)
    return beside and abs(cross_squared) <= limit * length_squared


def segment_field_at(point, start, end, current, order, dimension):
    """1e-7 I (r1 x r2) (|r1| + |r2|) / (|r1| |r2| (|r1| |r2| + r1.r2)),
    r1 = point - start, r2 = point - end, |r| = (r.r)**(1/2); zero on the segment."""
    r1 = [subtract(p, a) for p, a in zip(point, start)]
    r2 = [subtract(p, b) for p, b in zip(point, end)]
    r1_squared, r2_squared, dot_product = dot(r1, r1, order), dot(r2, r2, order), dot(r1, r2, order)
    crossed = cross(r1, r2, order)
    if on_segment(start, end, r1_squared, r2_squared, crossed, dot_product, dimension):
        return [{}, {}, {}]
    length1, length2 = power(r1_squared, Fraction(1, 2), order), power(r2_squared, Fraction(1, 2), order)
    lengths = multiply(length1, length2, order)
    denominator = multiply(lengths, add(lengths, dot_product), order)
    factor = multiply(add(length1, length2), power(denominator, -1, order), order)
    scaled = scale(multiply(current, factor, order), MU_0_4PI)
    return [multiply(c, scaled, order) for c in crossed]


def biot_savart_segments_taylor(all_exponents, all_coeffs, shapes, order):
    """For every field point, its B_x, B_y, B_z from all segments as series
    truncated at `order`."""
    starts, ends, currents, points, dimension = read_segment_flat(all_exponents, all_coeffs, shapes)
    field = []
    for point in points:
        total = [{}, {}, {}]
        for start, end, current in zip(starts, ends, currents):
            one = segment_field_at(point, start, end, current, order, dimension)
            total = [add(t, o) for t, o in zip(total, one)]
        field.append(total)
    return field


def along_line(series, direction, order):
    """The coefficients of t^0..t^order of the series with x_v = t * direction[v]."""
    line = [MP.mpc(0)] * (order + 1)
    for exponents, coeff in series.items():
        line[sum(exponents)] += coeff * MP.fprod(MP.mpf(v) ** e for v, e in zip(direction, exponents))
    return line
