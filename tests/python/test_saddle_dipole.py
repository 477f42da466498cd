"""The saddle dipole of the tolerance benchmark: about 2,000 segments in 18
closed turns on the winding cylinder, and a dipole field with the magnet's
two mirror symmetries."""

import importlib
import sys
from pathlib import Path

import numpy as np
import pytest

from zyn_tools import FieldProblem, evaluate_field

sys.path.append(str(Path(__file__).resolve().parents[2] / "benchmarks"))
saddle_dipole = importlib.import_module("saddle_dipole")


def field(coil, points):
    problem = FieldProblem.from_segments(coil.starts, coil.ends, coil.currents, points)
    return evaluate_field(problem, order=0).constant_terms().real


def test_four_blocks_of_5_and_4_turns_make_about_2000_segments():
    assert [len(block) for block in saddle_dipole.block_turns()] == [5, 4, 5, 4]
    assert len(saddle_dipole.turns()) == 18
    counts = [block.n_segments for block in saddle_dipole.blocks()]
    assert 1900 <= sum(counts) <= 2100
    assert saddle_dipole.magnet().n_segments == sum(counts)


def test_every_turn_is_closed_on_the_cylinder_with_two_legs_and_fine_arcs():
    radius, half_length = saddle_dipole.RADIUS, saddle_dipole.STRAIGHT_LENGTH / 2
    longest_arc_step = 2 * radius * np.sin(np.radians(saddle_dipole.ARC_STEP_DEGREES) / 2)
    for turn in saddle_dipole.turns():
        np.testing.assert_array_equal(turn.ends, np.roll(turn.starts, -1, axis=0))
        np.testing.assert_allclose(np.hypot(turn.starts[:, 0], turn.starts[:, 1]), radius, rtol=1e-14)
        assert set(np.abs(turn.starts[:, 2])) == {half_length}
        along_z = turn.starts[:, 2] != turn.ends[:, 2]
        assert along_z.sum() == 2
        assert turn.segment_lengths()[~along_z].max() <= longest_arc_step * (1 + 1e-12)


def test_field_points_are_32_on_the_17_mm_circle_at_z_0():
    points = saddle_dipole.field_points()
    assert points.shape == (32, 3)
    np.testing.assert_allclose(np.hypot(points[:, 0], points[:, 1]), 0.017, rtol=1e-14)
    assert np.all(points[:, 2] == 0)
    assert len(np.unique(np.round(np.arctan2(points[:, 1], points[:, 0]), 12))) == 32


def test_every_block_adds_to_a_pure_b_y_at_the_centre():
    fields = np.array([field(block, np.zeros((1, 3)))[0] for block in saddle_dipole.blocks()])
    assert np.all(np.sign(fields[:, 1]) == np.sign(fields[0, 1]))
    total = fields.sum(axis=0)
    assert abs(total[1]) > 0.5  # T: 18 turns of 5 kA around a 30 mm bore
    assert np.abs(total[[0, 2]]).max() < 1e-14 * abs(total[1])


# Mirroring y keeps the currents, mirroring x reverses them; B is an axial vector.
MIRRORS = {"y to -y": ((1, -1, 1), (-1, 1, -1)), "x to -x": ((-1, 1, 1), (-1, 1, 1))}


@pytest.mark.parametrize(("mirror", "signs"), MIRRORS.values(), ids=MIRRORS.keys())
def test_field_at_mirrored_points_is_the_mirrored_field(mirror, signs):
    points = saddle_dipole.field_points() + (0.0, 0.0, 0.01)
    magnet = saddle_dipole.magnet()
    direct = field(magnet, points)
    np.testing.assert_allclose(field(magnet, points * mirror), direct * signs,
                               rtol=0, atol=1e-13 * np.abs(direct).max())
