"""Long operations of the companion run in steps, so that Ctrl-C (a
KeyboardInterrupt, which Python raises only between steps of its own)
lands within a second: the steps give the bits of one step, and an
interruption between them leaves no file behind. tools/hostile.py
measures the latencies themselves."""

import csv

import numpy as np
import pytest

from random_cases import case_seeds
from zyn_tools import FieldProblem, atomic_files, composition, evaluate_field, harmonics, monomials
from zyn_tools.geometry import circular_loop
from zyn_tools.harmonics import circle_points, multipoles
from zyn_tools.monomials import DenseRows, KeyRows

LOOP = circular_loop(0.05, 100.0, 16)


def coils_at_circle():
    coils = [LOOP.translated((0.0, 0.0, 0.01 * k)).moving(displacement=(3 * k, 3 * k + 1, None),
                                                          rotation=(None, None, 3 * k + 2)) for k in range(3)]
    return FieldProblem.from_coils(coils, circle_points(0.017, 15), expansion={"z": 9})


# (module, step constant, small value, computation): each run whole and in small steps.
STEPPED = {
    "harmonics' sums": (harmonics, "_NUMBERS_PER_STEP", 40,
                        lambda: multipoles(evaluate_field(coils_at_circle(), order=2), 0.017)),
    "coils added up": (composition, "POINT_CHUNK_NUMBERS", 1, lambda: evaluate_field(coils_at_circle(), order=2)),
    "monomials found": (monomials, "_TERMS_PER_STEP", 7,
                        lambda: multipoles(evaluate_field(coils_at_circle(), order=2), 0.017)),
}


def same_bits(first, second):
    if isinstance(first, harmonics.Multipoles):
        group = [harmonics.SeriesGroup.from_series(list(m.normals + m.skews), len(m.variables))
                 for m in (first, second)]
        return group[0].coeffs.tobytes() == group[1].coeffs.tobytes() and np.array_equal(
            group[0].exponents, group[1].exponents)
    return first.same_bits(second)


@pytest.mark.parametrize(("module", "constant", "small", "compute"), STEPPED.values(), ids=STEPPED.keys())
def test_small_steps_give_the_bits_of_one(monkeypatch, module, constant, small, compute):
    whole = compute()
    monkeypatch.setattr(module, constant, small)
    assert same_bits(compute(), whole)


@pytest.mark.parametrize("seed", case_seeds(6))
@pytest.mark.parametrize("kind", ["keys", "dense"])
def test_distinct_monomials_match_numpy_randomized(monkeypatch, seed, kind):
    """Coded in steps of 5 terms: the same monomials as np.unique, and every term's place."""
    rng = np.random.default_rng(seed)
    storage = np.sort(rng.integers(0, 4, (40, 3)), axis=1).astype(np.int32)
    rows = KeyRows(storage, 3) if kind == "keys" else DenseRows(storage)
    monkeypatch.setattr(monomials, "_TERMS_PER_STEP", 5)
    unique, position = monomials.distinct(rows)
    assert type(unique) is type(rows)
    np.testing.assert_array_equal(unique.storage[position], storage)
    assert len(unique) == len(np.unique(storage, axis=0))


def test_distinct_rows_too_wide_to_code_fall_back_to_one_sort():
    storage = np.array([[0] * 40, [2**20] * 40, [0] * 40], np.int32)
    unique, position = monomials.distinct(DenseRows(storage))
    assert len(unique) == 2 and position[0] == position[2] != position[1]


def test_csv_rows_written_in_steps_read_back_whole(monkeypatch, tmp_path):
    monkeypatch.setattr(atomic_files, "_ROWS_PER_STEP", 3)
    columns = [np.arange(10), np.linspace(0.0, 1.0, 10)]
    atomic_files.write_csv_columns(tmp_path / "t.csv", ["n", "value"], columns)
    with open(tmp_path / "t.csv", newline="") as file:
        rows = list(csv.reader(file))
    assert rows[0] == ["n", "value"] and len(rows) == 11
    assert [float(row[1]) for row in rows[1:]] == columns[1].tolist()


def test_ctrl_c_between_csv_steps_leaves_the_old_file(monkeypatch, tmp_path):
    target = tmp_path / "t.csv"
    target.write_text("old\n")
    monkeypatch.setattr(atomic_files, "_ROWS_PER_STEP", 2)
    steps = []

    def interrupted(values):
        steps.append(1)
        if len(steps) == 3:
            raise KeyboardInterrupt
        return values

    rows = (interrupted(row) for row in zip(range(10), range(10)))
    with pytest.raises(KeyboardInterrupt):
        atomic_files.write_csv(target, ["a", "b"], rows)
    assert target.read_text() == "old\n" and sorted(tmp_path.iterdir()) == [target]
