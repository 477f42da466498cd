"""C++ backend (C-style interface) for ZYNLibrary operations"""

import typing

import numpy
import numpy.typing

def biot_savart_c_from_flat_numpy(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.int32],
    arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128],
    arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.int32],
    /,
) -> dict[str, numpy.typing.NDArray[typing.Any]]:
    """Biot-Savart law with C-style backend"""
