"""Coil builders refuse, before allocating anything, sizes that would make
more segments than a coil may have, naming the arguments; problem files and
zyn-field report them in one line. Coil geometry holds at any length scale."""

import re
import tracemalloc

import numpy as np
import pytest

from zyn_tools import _checks
from zyn_tools.coils import filament_bundle, racetrack, saddle_block, saddle_block_turns, saddle_turn
from zyn_tools.geometry import Segments, circular_loop, helix, polyline, solenoid

LOOP = circular_loop(1.0, 1.0, 8)
# (the call, the start of its message)
ABSURD = {
    "racetrack of 10^8 turns": (lambda: racetrack(1.0, 0.1, 1.0, 4, turns=10**8),
                                "turns x segments_per_end would make 1e+09 segments"),
    "racetrack ends of 10^12 chords": (lambda: racetrack(1.0, 0.1, 1.0, 10**12),
                                       "turns x segments_per_end would make 2e+12 segments"),
    "racetrack of 10^400 turns": (lambda: racetrack(1.0, 0.1, 1.0, 4, turns=10**400),
                                  "turns x segments_per_end would make more than 1e+308 segments"),
    "saddle arc_step of the least float": (lambda: saddle_turn(0.1, 1.0, 1.0, 1.0, arc_step=5e-324),
                                           "arc_step would make more than 1e+308 segments"),
    "saddle arc_step of 1e-9": (lambda: saddle_turn(0.1, 1.0, 1.0, 1.0, arc_step=1e-9),
                                "arc_step would make 4e+09 segments"),
    # 10^7 angles without 80 MB of them: a read-only view of one number.
    "block of 10^7 turns": (lambda: saddle_block_turns(0.1, 1.0, np.broadcast_to(0.5, (10**7,)), 1.0),
                            "half_angles would make 4e+07 segments"),
    "block of 10^4 turns of 2002 segments": (
        lambda: saddle_block(0.1, 1.0, np.broadcast_to(1.0, (10**4,)), 1.0, arc_step=0.002),
        "half_angles would make 2e+07 segments"),
    "bundle of 10^6 x 10^6 filaments": (lambda: filament_bundle(LOOP, 0.01, 0.01, 10**6, 10**6),
                                        "n_width x n_height would make 8e+12 segments"),
    "loop of 10^8 sides": (lambda: circular_loop(1.0, 1.0, 10**8), "n_segments would make 1e+08 segments"),
    "helix of 1e300 turns": (lambda: helix(1.0, 0.1, 1e300, 1.0, 8),
                             "turns x segments_per_turn would make 8e+300 segments"),
    "solenoid of 10^9 segments per turn": (lambda: solenoid(1.0, 1.0, 2.0, 1.0, 10**9),
                                           "segments_per_turn would make 1e+09 segments"),
    "helix of an integer beyond floats": (lambda: helix(1.0, 0.1, 10**400, 1.0, 8),
                                          "turns must be finite, got an integer beyond the range"),
}


@pytest.mark.parametrize(("build", "message"), ABSURD.values(), ids=ABSURD.keys())
def test_absurd_sizes_are_refused_before_allocating(build, message):
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="^" + re.escape(message)):
            build()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 2**20


# (the call, the arguments its message names)
BUILDERS = {
    "racetrack": (lambda: racetrack(1.0, 0.1, 1.0, 4, turns=3), "turns x segments_per_end"),
    "saddle turn": (lambda: saddle_turn(0.1, 1.0, 0.33, 1.0, arc_step=0.1), "arc_step"),
    "saddle block": (lambda: saddle_block(0.1, 1.0, [0.5, 1.0, 1.5], 1.0), "half_angles"),
    "bundle": (lambda: filament_bundle(racetrack(1.0, 0.1, 1.0, 4, turns=2), 0.01, 0.01, 3, 2),
               "n_width x n_height"),
    "loop": (lambda: circular_loop(1.0, 1.0, 12), "n_segments"),
    "helix": (lambda: helix(1.0, 0.1, 2.5, 1.0, 8), "turns x segments_per_turn"),
    "solenoid": (lambda: solenoid(1.0, 1.0, 3.3, 1.0, 7), "turns x segments_per_turn"),
}


@pytest.mark.parametrize(("build", "name"), BUILDERS.values(), ids=BUILDERS.keys())
def test_the_budget_counts_the_segments_a_builder_makes(monkeypatch, build, name):
    count = build().n_segments
    monkeypatch.setattr(_checks, "MAX_COIL_SEGMENTS", count)
    assert build().n_segments == count
    monkeypatch.setattr(_checks, "MAX_COIL_SEGMENTS", count - 1)
    with pytest.raises(ValueError, match=f"^{name} would make {count} segments; a coil may have at most"):
        build()


SQUARE = [[0.0, 0.0, 0.0], [4.0, 0.0, 0.0], [4.0, 1.0, 0.0], [0.0, 1.0, 0.0]]


# Powers of two scale exactly: from lengths whose squares vanish to lengths
# whose squares overflow.
@pytest.mark.parametrize("scale", [2.0**-1000, 2.0**-565, 2.0**530, 2.0**1000],
                         ids=["2^-1000", "2^-565", "2^530", "2^1000"])
def test_centroid_and_lengths_scale_exactly_with_the_coil(scale):
    coil = polyline(SQUARE, 1.0, closed=True)
    scaled = polyline(np.array(SQUARE) * scale, 1.0, closed=True)
    assert np.array_equal(scaled.segment_lengths(), coil.segment_lengths() * scale)
    assert np.array_equal(scaled.centroid(), coil.centroid() * scale)
    assert scaled.length() == coil.length() * scale


def test_a_coil_of_1e_170_m_has_its_centroid_and_moves_about_it():
    coil = Segments([[0.0, 0.0, 0.0], [3e-170, 0.0, 0.0]], [[3e-170, 0.0, 0.0], [3e-170, 1e-170, 0.0]], 1.0)
    np.testing.assert_allclose(coil.centroid(), [1.875e-170, 0.125e-170, 0.0], rtol=1e-15)
    np.testing.assert_array_equal(coil.moving(rotation=(0, 1, 2)).motion.pivot, coil.centroid())
