import numpy as np
import zyn_c_backend


def test_single_source_field():
    shapes = np.array([1, 1, 1, 2, 0, 0, 0, 0, 0, 1, 1, 0, 0], dtype=np.int32)
    result = zyn_c_backend.biot_savart_c_from_flat_numpy(
        np.zeros((3, 2), dtype=np.int32), np.ones(3, dtype=complex), shapes
    )
    assert result["shapes"].tolist() == [1, 0, 1, 0]
    assert result["coeffs"].tolist() == [1e-7 + 0j]
