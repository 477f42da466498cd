"""Chunked evaluation, merging, the result's views and its .npz files."""

import io
import struct
import zipfile

import numpy as np
import pytest

from random_cases import case_seeds
from zyn_tools import (
    ChunkedRunInterrupted,
    FieldOverflowError,
    FieldProblem,
    FieldResult,
    ResultFileError,
    evaluate_chunked,
    evaluate_field,
    evaluation,
)
from zyn_tools.evaluation import _chunk_bounds


def random_problem(seed, n_sources=6, n_field_points=23):
    rng = np.random.default_rng(seed)
    sources = rng.normal(size=(n_sources, 3))
    dl = rng.normal(size=(n_sources, 3))
    points = rng.normal(size=(n_field_points, 3)) * 0.5 + [0.0, 3.0, 0.0]
    return FieldProblem.from_arrays(sources, dl, points, expansion={"x": 0, "y": 1})


@pytest.fixture(scope="module", params=case_seeds(1))
def problem(request):
    return random_problem(request.param)


@pytest.fixture(scope="module")
def single(problem):
    return evaluate_field(problem)


@pytest.mark.parametrize("chunk_size", [1, 4, 22, 23, 1000])
def test_chunked_equals_a_single_call_bit_for_bit_randomized(problem, single, chunk_size):
    chunked = evaluate_chunked(problem, chunk_size=chunk_size, progress=False)
    assert chunked.same_bits(single)
    assert chunked.n_field_points == problem.n_field_points


def test_same_bits_sees_a_one_ulp_change_randomized(single):
    arrays = single.flat_arrays()
    coeffs = arrays["coeffs"].copy()
    coeffs[-1] = np.nextafter(coeffs[-1].real, np.inf) + 1j * coeffs[-1].imag
    changed = FieldResult(type(single.field)(single.field.counts, single.field.exponents, coeffs))
    assert not changed.same_bits(single)


@pytest.mark.parametrize("seed", case_seeds(1))
def test_no_field_points_randomized(seed):
    problem = random_problem(seed, n_field_points=0)
    result = evaluate_chunked(problem, chunk_size=5, progress=False)
    assert result.n_field_points == 0
    assert result.flat_arrays()["shapes"].tolist() == [0]
    assert result.flat_arrays()["exponents"].shape == (0, 2)


@pytest.mark.parametrize(
    ("n", "size", "expected"),
    [(5, 2, [(0, 2), (2, 4), (4, 5)]), (4, 4, [(0, 4)]), (0, 3, []), (2, 9, [(0, 2)])],
)
def test_chunk_bounds(n, size, expected):
    assert _chunk_bounds(n, size) == expected


@pytest.mark.parametrize(("size", "error"), [(0, ValueError), (-3, ValueError), (2.0, TypeError)])
def test_chunk_size_is_checked_randomized(problem, size, error):
    with pytest.raises(error, match="chunk_size"):
        evaluate_chunked(problem, chunk_size=size)


def test_progress_bar_on_request_and_not_when_piped_randomized(problem, capsys):
    evaluate_chunked(problem, chunk_size=10, progress=True)
    assert "3/3" in capsys.readouterr().err
    evaluate_chunked(problem, chunk_size=10)  # stderr is captured: not a terminal
    assert capsys.readouterr().err == ""


def test_npz_round_trip_randomized(tmp_path, single):
    path = tmp_path / "field.npz"
    single.save_npz(path, note=np.arange(3))
    assert FieldResult.load_npz(path).same_bits(single)
    with np.load(path) as data:
        assert data["note"].tolist() == [0, 1, 2]


@pytest.fixture(scope="module")
def small():
    problem = FieldProblem.from_arrays([[1, 0, 0]], [[0, 1, 0]], [[0, 0, 0.5], [0, 0.1, 0.2]],
                                       expansion={"z": 0})
    return evaluate_field(problem, order=2)


@pytest.fixture
def saved(tmp_path, small):
    """The arrays save_npz writes for `small`."""
    small.save_npz(tmp_path / "good.npz")
    with np.load(tmp_path / "good.npz") as data:
        return dict(data)


def changed(path, arrays, **changes):
    """The arrays with `changes` (None leaves one out), as np.savez writes them."""
    np.savez(path, **{key: value for key, value in {**arrays, **changes}.items() if value is not None})


def npy_header(dtype, shape):
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, {
        "descr": np.lib.format.dtype_to_descr(dtype), "fortran_order": False, "shape": shape})
    return header.getvalue()


def header_claiming(path, arrays, name, shape):
    """The arrays as np.savez writes them, but the .npy header of `name` claims `shape`."""
    with zipfile.ZipFile(path, "w") as archive:
        for key, value in arrays.items():
            member = io.BytesIO()
            np.save(member, value)
            archive.writestr(f"{key}.npy", npy_header(value.dtype, shape) + value.tobytes()
                             if key == name else member.getvalue())


def directory_claiming(path, name, size):
    """Rewrites the zip directory's entry of the member `name` to say it holds `size` bytes."""
    data = bytearray(path.read_bytes())
    entry = data.rfind(f"{name}.npy".encode()) - 46  # a directory entry's name follows 46 bytes
    assert data[entry:entry + 4] == b"PK\x01\x02"
    struct.pack_into("<II", data, entry + 20, size, size)
    path.write_bytes(data)


def header_and_directory_claiming(path, arrays):
    """2 GiB of coefficients, claimed alike by the header and the zip directory."""
    shape = (2**27,)
    header_claiming(path, arrays, "coeffs", shape)
    claimed = len(npy_header(arrays["coeffs"].dtype, shape)) + 2**27 * arrays["coeffs"].itemsize
    directory_claiming(path, "coeffs", claimed)


def plain_npy(path, arrays):
    with open(path, "wb") as file:
        np.save(file, arrays["coeffs"])


def truncated(path, arrays):
    np.savez(path, **arrays)
    path.write_bytes(path.read_bytes()[:path.stat().st_size // 2])


def one_count_more(arrays):
    shapes = arrays["shapes"].copy()
    shapes[-1] += 1
    return shapes


# (id, writes the file at path from the saved arrays, the error's pattern).
BAD_NPZ = [
    ("empty", lambda path, arrays: path.write_bytes(b""), "is not an .npz file"),
    ("truncated", truncated, "is not an .npz file"),
    ("a plain .npy", plain_npy, "is not an .npz file"),
    ("missing", lambda path, arrays: None, "cannot read .*r.npz: No such file"),
    ("coeffs missing", lambda path, arrays: changed(path, arrays, coeffs=None),
     r"the arrays \['coeffs'\] are missing"),
    ("exponents of one axis",
     lambda path, arrays: changed(path, arrays, exponents=arrays["exponents"].ravel()),
     r"'exponents' must be a table of integers, got int32 of shape \(\d+,\)"),
    ("shapes of floats", lambda path, arrays: changed(path, arrays, shapes=arrays["shapes"] * 1.0),
     "'shapes' must be a list of integers, got float64"),
    ("shapes empty", lambda path, arrays: changed(path, arrays, shapes=np.zeros(0, np.int32)),
     "result shapes must be a list of integers led by the number of field points"),
    ("counts beyond the terms", lambda path, arrays: changed(path, arrays, shapes=one_count_more(arrays)),
     "the counts add up to"),
    ("coefficients of objects",
     lambda path, arrays: changed(path, arrays, coeffs=np.full(len(arrays["coeffs"]), None)),
     "'coeffs' must be a list of numbers, got object"),
    ("one variable name, not a list", lambda path, arrays: changed(path, arrays, variables=np.str_("z")),
     "'variables' must be a list of names"),
    ("header claiming 2**40 coefficients",
     lambda path, arrays: header_claiming(path, arrays, "coeffs", (2**40,)),
     r"'coeffs' claims shape \(1099511627776,\) of complex128, 17592186044416 bytes, but holds \d+"),
    ("header and directory claiming 2 GiB", header_and_directory_claiming,
     r"'coeffs' claims 21474837\d\d bytes, more than the \d+ bytes of the file can hold"),
]


@pytest.mark.parametrize(("write", "message"), [case[1:] for case in BAD_NPZ],
                         ids=[case[0] for case in BAD_NPZ])
def test_bad_npz_files_raise_one_error_naming_the_file(tmp_path, saved, write, message):
    path = tmp_path / "r.npz"
    write(path, saved)
    with pytest.raises(ResultFileError, match=message) as caught:
        FieldResult.load_npz(path)
    assert str(path) in str(caught.value)


def test_compressed_npz_files_load(tmp_path, saved, small):
    np.savez_compressed(tmp_path / "r.npz", **saved)
    assert FieldResult.load_npz(tmp_path / "r.npz").same_bits(small)


def test_a_field_beyond_double_precision_names_its_field_point():
    problem = FieldProblem.from_arrays([[0, 0, 0]], [[1, 0, 0]], [[0, 2, 0], [0, 1e-6, 0]],
                                       expansion={"y": 0})
    with pytest.raises(FieldOverflowError, match=r"the field at \(0, 1e-06, 0\) has a coefficient "
                       r"of degree \d+ beyond double precision"):
        evaluate_chunked(problem, chunk_size=1, progress=False)


def test_constant_terms_are_the_zero_exponent_coefficients_randomized(single):
    values = single.constant_terms()
    assert values.shape == (single.n_field_points, 3)
    for i in (0, 11, 22):
        for c in range(3):
            assert values[i, c] == single[i][c].coefficient((0, 0))


def test_iterating_gives_the_components_of_each_point_randomized(single):
    points = list(single)
    assert len(points) == single.n_field_points
    assert points[5] == (single.component(5, 0), single.component(5, 1), single.component(5, 2))


def test_component_index_checks_randomized(single):
    with pytest.raises(IndexError, match="field point 23"):
        single.component(23, 0)
    with pytest.raises(IndexError, match="axis 3"):
        single.component(0, 3)


@pytest.mark.parametrize(("interrupted_chunk", "points_done"), [(0, 0), (3, 12), (5, 20)])
def test_interrupted_chunked_run_keeps_the_finished_chunks_randomized(problem, single, monkeypatch,
                                                                      interrupted_chunk, points_done):
    calls = []

    def evaluate_or_interrupt(chunk, *arguments, **options):
        if chunk.n_field_points and len(calls) == interrupted_chunk:
            raise KeyboardInterrupt
        calls.append(chunk)
        return evaluate_field(chunk, *arguments, **options)

    monkeypatch.setattr(evaluation, "evaluate_field", evaluate_or_interrupt)
    with pytest.raises(ChunkedRunInterrupted, match=f"after {points_done} of 23 field points"
                       ) as stop:
        evaluate_chunked(problem, chunk_size=4, progress=False)
    assert isinstance(stop.value, KeyboardInterrupt) and stop.value.n_points_total == 23
    partial = stop.value.partial
    assert partial.n_field_points == points_done and partial.dimension == 2
    assert partial.field.counts.tolist() == single.field.counts[:3 * points_done].tolist()
    assert partial.same_bits(FieldResult(single.field.slice(0, 3 * points_done)))
