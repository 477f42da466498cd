"""How the exponents of many terms are stored: as dense rows of one exponent
per variable, or as monomial keys, each term's variables with repetition.

A key lists a monomial's variables ascending, once per power, padded with
the dimension: x0^2 x3 in 146 variables is 0, 0, 3, 146 at width 4. A
field of order N in many variables has at most N variables per term, so
its keys take N numbers a term where dense rows take one per variable:
a magnet's 146 variables at order 2 cost 2 instead of 146. Series of high
degree in few variables (the untruncated engine's) stay dense.

The terms of a series go in the back end's order and repeated monomials
are added up here alone (`canonical_series_terms`, `merge_terms`); the
graded order of a dense basis is the engine's (`truncated.TruncatedBasis`).

Names, here and in the package: `dimension` is the number of variables of
a series, a group or a problem, the width of its exponent rows;
`n_variables` the number a basis or an engine call is built over (the
variables used, renumbered: engine_variables.py, or a coil's own); k
stands for either in formulas such as C(N + k, k).
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from . import _checks

Index = slice | NDArray[np.intp] | NDArray[np.bool_]

BYTE_ORDER_WIDTH = 256
"""Keys narrower than this hold exponents below 256, where the back end's
byte order of exponent rows is their numeric order: a key ordering then
gives it (`canonical_keyed_terms`)."""


def keys_to_dense(keys: NDArray[np.integer], dimension: int) -> NDArray[np.int32]:
    """The exponent rows of monomial keys (padding: `dimension`)."""
    # The padding lands in an extra column, dropped at the end.
    exponents = np.zeros((len(keys), dimension + 1), np.int32)
    rows = np.arange(len(keys))
    for slot in np.asarray(keys).T:
        # One entry per row and slot, so no index repeats within a slot.
        exponents[rows, slot] += 1
    return exponents[:, :dimension]


def dense_to_keys(exponents: NDArray[np.int32], width: int) -> NDArray[np.int32]:
    """The key of every exponent row, cut short above degree `width`."""
    remaining = exponents.astype(np.int64)
    dimension = exponents.shape[1]
    keys = np.full((exponents.shape[0], width), dimension, np.int32)
    for slot in range(width):
        rows = np.flatnonzero(remaining.any(axis=1))
        if not rows.size:
            break
        lowest = np.argmax(remaining[rows] > 0, axis=1)
        keys[rows, slot] = lowest
        remaining[rows, lowest] -= 1
    return keys


@dataclass(frozen=True, eq=False)
class DenseRows:
    """Exponent rows, shape (terms, dimension)."""

    exponents: NDArray[np.int32]

    @property
    def dimension(self) -> int:
        return int(self.exponents.shape[1])

    @property
    def storage(self) -> NDArray[np.int32]:
        return self.exponents

    def __len__(self) -> int:
        return int(self.exponents.shape[0])

    def degrees(self) -> NDArray[np.int64]:
        return self.exponents.sum(axis=1, dtype=np.int64)

    def dense(self) -> NDArray[np.int32]:
        return self.exponents

    def take(self, index: Index) -> DenseRows:
        return DenseRows(self.exponents[index])

    def keys(self, width: int) -> NDArray[np.int32]:
        """Keys of `width` entries; only terms of degree <= width are whole."""
        return dense_to_keys(self.exponents, width)

    def matches(self, exponent: NDArray[np.integer]) -> NDArray[np.bool_]:
        """Which terms have this exponent row."""
        result: NDArray[np.bool_] = np.all(self.exponents == exponent, axis=1)
        return result

    def used_variables(self) -> NDArray[np.int64]:
        """The variables some term has, ascending."""
        return np.unique(np.nonzero(self.exponents)[1]).astype(np.int64)

    def first_variables(self) -> NDArray[np.int64]:
        """Each term's lowest variable; `dimension` for a constant."""
        present = self.exponents != 0
        if not self.dimension:
            return np.zeros(len(self), np.int64)
        return np.where(present.any(axis=1), np.argmax(present, axis=1), self.dimension).astype(np.int64)

    def monomial_values(self, points: NDArray[np.complex128]) -> NDArray[np.complex128]:
        """Every term's monomial at x_v = points[v] (arrays of one shape)."""
        # Powers by products, multiplied in only where a term has the variable:
        # far faster than complex powers, and no (terms, variables, ...) array.
        powers = np.ones((int(self.exponents.max(initial=0)) + 1,) + points.shape, np.complex128)
        for k in range(1, powers.shape[0]):
            powers[k] = powers[k - 1] * points
        values = np.ones((len(self),) + points.shape[1:], np.complex128)
        for variable in range(self.dimension):
            terms = np.flatnonzero(self.exponents[:, variable])
            values[terms] *= powers[self.exponents[terms, variable], variable]
        return values


@dataclass(frozen=True, eq=False)
class KeyRows:
    """Monomial keys, shape (terms, width), padded with `dimension`."""

    key_array: NDArray[np.int32]
    dimension: int

    @classmethod
    def checked(cls, keys: NDArray[np.integer], dimension: int) -> KeyRows:
        """Keys from outside (a file): integers in 0 .. dimension, each row
        ascending, so that every monomial has one key."""
        dimension = _checks.dimension(dimension)
        array = np.asarray(keys)
        if array.ndim != 2 or (array.size and not np.issubdtype(array.dtype, np.integer)):
            raise ValueError(f"monomial keys must be a table of integers, got {array.dtype} "
                             f"of shape {array.shape}")
        if array.size and (array.min() < 0 or array.max() > dimension):
            raise ValueError(f"monomial keys must lie in 0 .. {dimension}")
        if np.any(array[:, 1:] < array[:, :-1]):
            raise ValueError("every monomial key must be ascending")
        return cls(np.ascontiguousarray(array, dtype=np.int32), dimension)

    @property
    def storage(self) -> NDArray[np.int32]:
        return self.key_array

    @property
    def width(self) -> int:
        return int(self.key_array.shape[1])

    def __len__(self) -> int:
        return int(self.key_array.shape[0])

    def degrees(self) -> NDArray[np.int64]:
        degrees: NDArray[np.int64] = np.count_nonzero(self.key_array < self.dimension, axis=1)
        return degrees.astype(np.int64)

    def dense(self) -> NDArray[np.int32]:
        return keys_to_dense(self.key_array, self.dimension)

    def take(self, index: Index) -> KeyRows:
        return KeyRows(self.key_array[index], self.dimension)

    def keys(self, width: int) -> NDArray[np.int32]:
        return self.widened(width)[:, :width]

    def matches(self, exponent: NDArray[np.integer]) -> NDArray[np.bool_]:
        if int(exponent.sum()) > self.width:
            return np.zeros(len(self), bool)
        key = dense_to_keys(exponent.reshape(1, -1).astype(np.int32), self.width)
        result: NDArray[np.bool_] = np.all(self.key_array == key, axis=1)
        return result

    def used_variables(self) -> NDArray[np.int64]:
        return np.unique(self.key_array[self.key_array < self.dimension]).astype(np.int64)

    def first_variables(self) -> NDArray[np.int64]:
        if not self.width:
            return np.full(len(self), self.dimension, np.int64)
        return self.key_array[:, 0].astype(np.int64)

    def monomial_values(self, points: NDArray[np.complex128]) -> NDArray[np.complex128]:
        # The padding picks a 1 appended to the variables' values.
        extended = np.concatenate((points, np.ones((1,) + points.shape[1:], np.complex128)))
        values = np.ones((len(self),) + points.shape[1:], np.complex128)
        for slot in self.key_array.T:
            values *= extended[slot]
        return values

    def renumbered(self, variables: NDArray[np.integer], dimension: int) -> KeyRows:
        """These keys, in variables 0 .. k - 1 (k = self.dimension), as keys
        in variables[0] .. variables[k - 1] of `dimension`: ascending
        `variables` keep every key ascending."""
        numbers = np.append(np.asarray(variables, np.int64), dimension).astype(np.int32)
        return KeyRows(numbers[self.key_array], dimension)

    def widened(self, width: int) -> NDArray[np.int32]:
        """The keys padded to at least `width` entries."""
        if width <= self.width:
            return self.key_array
        padding = np.full((len(self), width - self.width), self.dimension, np.int32)
        return np.concatenate((self.key_array, padding), axis=1)


TermRows = DenseRows | KeyRows


def concatenate(parts: Sequence[TermRows], dimension: int) -> TermRows:
    """The terms of every part in order: keys when every part has keys
    (padded to the widest), dense rows otherwise."""
    if parts and all(isinstance(part, KeyRows) for part in parts):
        width = max(part.width for part in parts if isinstance(part, KeyRows))
        return KeyRows(np.concatenate([part.widened(width) for part in parts
                                       if isinstance(part, KeyRows)]), dimension)
    return DenseRows(np.concatenate([np.zeros((0, dimension), np.int32)]
                                    + [part.dense() for part in parts]))


def products(left: TermRows, right: TermRows) -> TermRows:
    """The monomials of term t of `left` times term t of `right`."""
    if isinstance(left, DenseRows) and isinstance(right, DenseRows):
        return DenseRows(_checks.exponent_rows(left.exponents.astype(np.int64) + right.exponents))
    widths = [int(part.degrees().max(initial=0)) for part in (left, right)]
    return compact_rows(KeyRows(product_keys(left.keys(widths[0]), right.keys(widths[1])), left.dimension))


def product_keys(left: NDArray[np.int32], right: NDArray[np.int32]) -> NDArray[np.int32]:
    """The key of row t of `left` times row t of `right`: their entries
    joined and sorted (the padding, the dimension, last)."""
    joined = np.concatenate((left, right), axis=1)
    joined.sort(axis=1)
    return joined


def sparse_rows(keys: NDArray[np.integer], dimension: int) -> TermRows:
    """Terms given by their keys (padding: `dimension`), as keys, or as
    dense rows where those take no more memory: never a row of `dimension`
    zeros per term in many variables. Beyond 32-bit dimensions (which the
    engines refuse by name) they are dense."""
    if dimension > _checks.INT32_MAX:
        return DenseRows(keys_to_dense(keys, dimension))
    return compact_rows(KeyRows(np.ascontiguousarray(keys, dtype=np.int32), dimension))


def constant_rows(n_terms: int, dimension: int) -> TermRows:
    """The rows of `n_terms` constant terms, as sparse_rows gives them: keys
    of no entry, or dense rows of none where there are no variables."""
    empty = np.zeros((n_terms, 0), np.int32)
    return KeyRows(empty, dimension) if dimension > 0 else DenseRows(empty)


def compact_rows(rows: KeyRows) -> TermRows:
    """Keys without columns of padding alone, or dense rows where those
    take less memory."""
    width = int(rows.degrees().max(initial=0))
    if width >= rows.dimension:
        return DenseRows(rows.dense())
    return KeyRows(np.ascontiguousarray(rows.key_array[:, :width]), rows.dimension)


def canonical_keyed_terms(rows: KeyRows, coeffs: NDArray[np.complex128]
                          ) -> tuple[KeyRows, NDArray[np.complex128]]:
    """The terms of one series in the back end's order, repeated monomials
    added up. Of two ascending keys the one with the smaller entry where
    they first differ has more of that variable, so the greater exponent
    row: descending keys are ascending rows (exponents below 256)."""
    merged, coeffs, _ = merge_keyed_terms(rows, coeffs, np.zeros(len(coeffs), np.intp), descending=True)
    return merged, coeffs


def merge_keyed_terms(rows: KeyRows, coeffs: NDArray[np.complex128], series_ids: NDArray[np.intp],
                      descending: bool = False
                      ) -> tuple[KeyRows, NDArray[np.complex128], NDArray[np.intp]]:
    """Keyed terms of many series (term t in series series_ids[t]) sorted by
    series, then key (ascending, or descending), repeated monomials of one
    series added up in the order given."""
    keys = rows.key_array
    sort_keys = -keys.astype(np.int64) if descending else keys
    order = np.lexsort(list(sort_keys.T[::-1]) + [series_ids])
    keys, series_ids, coeffs = keys[order], series_ids[order], coeffs[order]
    if len(coeffs) > 1:
        new_run = np.concatenate(([True], np.any(keys[1:] != keys[:-1], axis=1)
                                  | (series_ids[1:] != series_ids[:-1])))
        first = np.flatnonzero(new_run)
        keys, series_ids, coeffs = keys[first], series_ids[first], np.add.reduceat(coeffs, first)
    return KeyRows(np.ascontiguousarray(keys), rows.dimension), coeffs, series_ids


def canonical_permutation(exponents: NDArray[np.int32],
                           series_ids: NDArray[np.intp] | None = None) -> NDArray[np.intp]:
    """Order of the rows under the back end's term order (within each series
    of `series_ids`, series by series, when given); stable.

    The back end compares exponent vectors as raw little-endian bytes, which
    agrees with numeric order only for exponents up to 255, so sorting by the
    bytes themselves is what keeps larger exponents where it expects them.
    """
    raw = np.ascontiguousarray(exponents, dtype="<i4").view(np.uint8)
    raw = raw.reshape(exponents.shape[0], 4 * exponents.shape[1])
    # lexsort's last key decides first.
    keys = list(raw.T[::-1]) + ([] if series_ids is None else [series_ids])
    return np.lexsort(keys) if keys else np.arange(exponents.shape[0])


def canonical_terms(
    exponents: NDArray[np.int32], coeffs: NDArray[np.complex128], series_ids: NDArray[np.intp]
) -> tuple[NDArray[np.int32], NDArray[np.complex128], NDArray[np.intp]]:
    """Terms of many series (term t belongs to series series_ids[t]) sorted
    series by series into the back end's order, repeated exponent vectors of
    one series added up in the order given."""
    order = canonical_permutation(exponents, series_ids)
    # Indexing copies, so the caller's arrays are never shared.
    exponents, coeffs, series_ids = exponents[order], coeffs[order], series_ids[order]
    if len(coeffs) > 1:
        starts_new = (np.any(exponents[1:] != exponents[:-1], axis=1)
                      | (series_ids[1:] != series_ids[:-1]))
        first_of_run = np.flatnonzero(np.concatenate(([True], starts_new)))
        exponents, series_ids = exponents[first_of_run], series_ids[first_of_run]
        coeffs = np.add.reduceat(coeffs, first_of_run)
    return np.ascontiguousarray(exponents), np.ascontiguousarray(coeffs), series_ids


def canonical_series_terms(rows: TermRows, coeffs: NDArray[np.complex128]
                           ) -> tuple[TermRows, NDArray[np.complex128]]:
    """The terms of one series in the back end's order, repeated monomials
    added up: keys as they are where their order gives it, dense rows
    otherwise."""
    if len(rows) <= 1:  # in order already, in any dimension
        return rows, coeffs
    if isinstance(rows, KeyRows) and rows.width < BYTE_ORDER_WIDTH:
        return canonical_keyed_terms(rows, coeffs)
    exponents, coeffs, _ = canonical_terms(rows.dense(), coeffs, np.zeros(len(coeffs), np.intp))
    return DenseRows(exponents), coeffs


def merge_terms(rows: TermRows, coeffs: NDArray[np.complex128], series_ids: NDArray[np.intp]
                ) -> tuple[TermRows, NDArray[np.complex128], NDArray[np.intp]]:
    """Terms of many series (term t in series series_ids[t]) sorted by
    series, repeated monomials of one series added up in the order given:
    keys by merge_keyed_terms, dense rows by canonical_terms."""
    if isinstance(rows, KeyRows):
        return merge_keyed_terms(rows, coeffs, series_ids)
    exponents, coeffs, series_ids = canonical_terms(rows.exponents, coeffs, series_ids)
    return DenseRows(exponents), coeffs, series_ids


# Terms coded, sorted or placed in one step of `distinct`: Ctrl-C lands between steps.
_TERMS_PER_STEP = 1 << 20


def distinct(rows: TermRows) -> tuple[TermRows, NDArray[np.intp]]:
    """The distinct monomials, and the position of each term among them.
    Rows are coded as integers (their entries' digits) and sorted in steps
    of _TERMS_PER_STEP terms, where the codes fit in 63 bits."""
    storage = rows.storage
    if not len(rows):
        return rows, np.zeros(0, np.intp)
    radix, width = int(storage.max(initial=0)) + 1, storage.shape[1]
    if radix ** width >= 2**63:
        unique, position = np.unique(storage, axis=0, return_inverse=True)
        return _same_kind(rows, unique), position.reshape(-1)
    steps = [slice(first, first + _TERMS_PER_STEP) for first in range(0, len(rows), _TERMS_PER_STEP)]
    codes = [_row_codes(storage[step], radix) for step in steps]
    uniques = np.unique(np.concatenate([np.unique(code) for code in codes]))
    position = np.concatenate([np.searchsorted(uniques, code) for code in codes])
    digits = radix ** np.arange(width - 1, -1, -1, dtype=np.int64)
    unique = (uniques[:, np.newaxis] // digits % radix).astype(np.int32)
    return _same_kind(rows, unique), position


def _row_codes(storage: NDArray[np.int32], radix: int) -> NDArray[np.int64]:
    """Each row's entries as the digits of one integer, the first most significant."""
    codes = np.zeros(len(storage), np.int64)
    for column in storage.T:
        codes = codes * radix + column
    return codes


def _same_kind(rows: TermRows, storage: NDArray[np.int32]) -> TermRows:
    return DenseRows(storage) if isinstance(rows, DenseRows) else KeyRows(storage, rows.dimension)
