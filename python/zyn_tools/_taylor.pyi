from typing import Any, SupportsIndex

from numpy.typing import ArrayLike, NDArray

UNTRUNCATED_ISQRT_TERMS: int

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
    group_bounds: ArrayLike,
    field_points: ArrayLike,
    order: SupportsIndex,
) -> NDArray[Any]: ...
def set_num_threads(count: int) -> None: ...
def max_threads() -> int: ...
