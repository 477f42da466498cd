from typing import Any, SupportsIndex

from numpy.typing import ArrayLike, NDArray

def biot_savart_taylor(
    all_exponents: ArrayLike, all_coeffs: ArrayLike, shapes: ArrayLike, order: SupportsIndex
) -> dict[str, NDArray[Any]]: ...
def biot_savart_segments_taylor(
    all_exponents: ArrayLike, all_coeffs: ArrayLike, shapes: ArrayLike, order: SupportsIndex
) -> dict[str, NDArray[Any]]: ...
