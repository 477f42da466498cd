"""Random series and vectors of series for the engine tests: a series is a
sorted list of (exponents, coefficient), a vector three series."""

import numpy as np

from field_batch import build_batch


def random_exponents(rng, dimension, degree):
    return tuple(int(n) for n in np.bincount(rng.integers(0, dimension, size=degree), minlength=dimension))


def random_complex(rng, size):
    return complex(*rng.uniform(-size, size, 2))


def random_series(rng, constant, dimension, n_terms, degrees, coefficient, linear=False):
    """The constant, with `linear` a term in every variable, and n_terms terms
    of a degree in the closed range `degrees`; coefficient() draws each value
    (terms drawn twice add up). Exponents below 256, so sorted tuples are in
    the kernels' canonical order."""
    terms = {(0,) * dimension: complex(constant)}
    for variable in range(dimension if linear else 0):
        terms[tuple(int(v == variable) for v in range(dimension))] = coefficient()
    for _ in range(n_terms):
        exponents = random_exponents(rng, dimension, int(rng.integers(degrees[0], degrees[1] + 1)))
        terms[exponents] = terms.get(exponents, 0) + coefficient()
    return sorted((e, c) for e, c in terms.items() if c != 0)


def random_vectors(rng, n_sources, n_points, dimension, complex_values=True, input_degree=1, term_size=0.2,
                   dl_scale=1.0, extra_dl_vectors=0):
    """Sources within 0.5 of the origin, field points 2 to 3 away (with small
    imaginary parts when complex), so that every r.r is far from zero and
    from the branch cut; every coordinate depends on every variable, plus up
    to two terms of degree 2 .. input_degree. Returns the sources, dl vectors
    and field points as vectors of series."""
    imaginary = 0.05 if complex_values else 0.0

    def coefficient():
        value = rng.uniform(-term_size, term_size)
        return complex(value, rng.uniform(-term_size, term_size)) if complex_values else value

    def vector(center):
        center = center if complex_values else center.real
        return [random_series(rng, c, dimension, int(rng.integers(0, 3)) if input_degree > 1 and dimension else 0,
                              (2, input_degree), coefficient, linear=True) for c in center]

    def point_center():
        direction = rng.normal(size=3)
        return direction / np.linalg.norm(direction) * rng.uniform(2, 3) + 1j * imaginary * rng.uniform(-1, 1, 3)

    sources = [vector(rng.uniform(-0.5, 0.5, 3) + 1j * imaginary * rng.uniform(-1, 1, 3)) for _ in range(n_sources)]
    dl_vectors = [vector(dl_scale * (rng.uniform(-1, 1, 3) + 1j * imaginary * rng.uniform(-1, 1, 3)))
                  for _ in range(n_sources + extra_dl_vectors)]
    field_points = [vector(point_center()) for _ in range(n_points)]
    return sources, dl_vectors, field_points


def random_batch(rng, n_sources, n_points, dimension, complex_values=True, **options):
    """random_vectors as a flat batch."""
    return build_batch(*random_vectors(rng, n_sources, n_points, dimension, complex_values, **options), dimension)
