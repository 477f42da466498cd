from typing import Any, SupportsIndex

import numpy as np
from numpy.typing import ArrayLike, NDArray

UNTRUNCATED_ISQRT_TERMS: int
MU_0_4PI: float
POINTS_FOR_WHOLE_POINT_ITEMS: int
MAX_SOURCE_RANGES: int
MIN_RANGE_SOURCES: int
MAX_PARTIAL_SUM_BYTES: int
PRODUCT_TABLE_ENTRIES: int
MAX_JET_ORDER: int
ELEMENT_SCRATCH_SERIES: int
SEGMENT_SCRATCH_SERIES: int

def biot_savart_taylor(
    all_exponents: ArrayLike, all_coeffs: ArrayLike, shapes: ArrayLike, order: SupportsIndex,
    *, keyed: bool = False
) -> dict[str, NDArray[Any]]: ...
def biot_savart_segments_taylor(
    all_exponents: ArrayLike, all_coeffs: ArrayLike, shapes: ArrayLike, order: SupportsIndex,
    *, keyed: bool = False
) -> dict[str, NDArray[Any]]: ...
def segment_field_expansion(
    starts: ArrayLike,
    ends: ArrayLike,
    currents: ArrayLike,
    coil_bounds: ArrayLike,
    field_points: ArrayLike,
    order: SupportsIndex,
) -> NDArray[Any]: ...
def element_point_jets(
    source_points: ArrayLike, dl_vectors: ArrayLike, field_points: ArrayLike, order: SupportsIndex
) -> NDArray[np.float64]: ...
def segment_point_jets(
    starts: ArrayLike, ends: ArrayLike, currents: ArrayLike, field_points: ArrayLike, order: SupportsIndex
) -> NDArray[np.float64]: ...
def monomial_exponents(n_variables: SupportsIndex, order: SupportsIndex) -> NDArray[np.int32]: ...
def monomial_indices(exponents: ArrayLike, order: SupportsIndex) -> NDArray[np.int64]: ...
def set_num_threads(count: int) -> None: ...
def max_threads() -> int: ...
