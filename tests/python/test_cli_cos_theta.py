"""Problem files with cos-theta blocks: quadrants moving each on its own,
named variables through the command's printout, CSV and .npz, "bundle"
beside every builder, and the example file docs/examples/cos_theta_dipole.toml
(errors of these keys are test_cli_contract.py's)."""

import csv
import json
import math
import re
from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest

from command_support import FIELD_POINTS, SQUARE
from test_usage_scripts import TEXT
from zyn_tools import FieldProblem, FieldResult, evaluate_chunked, evaluate_field, load_problem, polyline
from zyn_tools.cli import main
from zyn_tools.coils import cylinder_normal, filament_bundle, racetrack, saddle_block, saddle_turn
from zyn_tools.cos_theta import TWO_LAYER_DIPOLE, cos_theta_block, cos_theta_dipole_blocks, cos_theta_quadrants
from zyn_tools.geometry import circular_loop, helix, rectangular_coil, solenoid

EXAMPLE = Path(__file__).resolve().parents[2] / "docs" / "examples" / "cos_theta_dipole.toml"
BLOCK = {"radius": 0.028, "first_angle": 0.1, "n_turns": 3, "cable_width": 0.015, "mid_thickness": 0.0018,
         "insulation": 0.0001, "keystone_angle": 0.026, "length": 0.2, "current": 5000.0, "arc_step": 0.1}


def write(folder, name, content):
    path = folder / name
    path.write_text(content if isinstance(content, str) else json.dumps(content))
    return path


def test_quadrants_move_each_on_its_own_under_the_files_names(tmp_path):
    motions = [{"displacement": [0, 1, None], "current_variable": 6}, {},
               {"rotation": {"z": 2}, "pivot": [0, 0, 0]}, {"displacement": {"y": 3}, "current_variable": 6}]
    names = ["q1_dx", "q1_dy", "q3_rz", "q4_dy", "point_z", "unused", "current"]
    content = {"coils": [{"cos_theta_block": {**BLOCK, "filaments": [2, 1]}, "quadrants": "dipole",
                          "motions": motions}],
               "field_points": FIELD_POINTS, "expansion": {"z": 4}, "dimension": 7, "variables": names}
    problem = load_problem(write(tmp_path, "p.json", content))
    blocks = cos_theta_quadrants(cos_theta_block(**{**BLOCK, "filaments": (2, 1)}))
    coils = [blocks[0].moving((0, 1, None), current=6), blocks[1],
             blocks[2].moving(rotation=(None, None, 2), pivot=(0, 0, 0)),
             blocks[3].moving((None, 3, None), current=6)]
    expected = evaluate_field(FieldProblem.from_coils(coils, FIELD_POINTS, expansion={"z": 4}, dimension=7),
                              order=1)
    got = evaluate_field(problem, order=1)
    assert problem.variables == tuple(names) and got.variables == tuple(names)
    assert got.same_bits(expected.with_variables(names))


def test_motion_keys_beside_quadrants_move_every_block_by_the_same_variables(tmp_path):
    content = {"coils": [{"cos_theta_block": {**BLOCK, "pole_angle": math.pi / 4}, "quadrants": "quadrupole",
                          "current_variable": 0, "displacement": {"x": 1}}],
               "field_points": FIELD_POINTS}
    problem = load_problem(write(tmp_path, "p.json", content))
    blocks = cos_theta_quadrants(cos_theta_block(**BLOCK, pole_angle=math.pi / 4), "quadrupole")
    expected = FieldProblem.from_coils([block.moving((1, None, None), current=0) for block in blocks],
                                       FIELD_POINTS)
    assert problem.sources[0].n_coils == 8 and problem.dimension == 2
    assert evaluate_field(problem, order=2).same_bits(evaluate_field(expected, order=2))


def test_problem_names_reach_chunked_results_and_other_field_points():
    problem = FieldProblem.from_coils([polyline(SQUARE, 1.0, closed=True).moving(current=0)], FIELD_POINTS,
                                      expansion={"z": 1})
    named = replace(problem, variables=("current", "z"))
    assert evaluate_chunked(named, 1, False, order=1).variables == ("current", "z")
    assert evaluate_field(named.at_field_points([[0, 0, 0.1]]), order=1).variables == ("current", "z")
    assert evaluate_field(named, order=1, variables=("a", "b")).variables == ("a", "b")
    assert evaluate_field(problem, order=1).variables == ("x0", "x1")
    with pytest.raises(ValueError, match="3 variable names for dimension 2"):
        replace(problem, variables=("a", "b", "c"))


def bundled(coil, up=None):
    return filament_bundle(coil, 0.002, 0.001, 2, 2, up=up)


TILT = {"center": [0.01, 0.0, 0.02], "axis": [0.0, 1.0, 1.0]}
# (builder, its arguments, the bundle built in Python): the builders on a
# cylinder take its normal as up, the flat ones their plane's.
BUNDLED = [
    ("racetrack", {"straight_length": 0.1, "radius": 0.02, "current": 100.0, "segments_per_end": 6},
     lambda: bundled(racetrack(0.1, 0.02, 100.0, 6))),
    ("saddle_turn", {"radius": 0.03, "length": 0.08, "half_angle": 1.0, "current": 100.0, **TILT},
     lambda: bundled(saddle_turn(0.03, 0.08, 1.0, 100.0, **TILT), cylinder_normal(**TILT))),
    ("saddle_block", {"radius": 0.03, "length": 0.08, "half_angles": [0.9, 1.1], "current": 100.0},
     lambda: bundled(saddle_block(0.03, 0.08, [0.9, 1.1], 100.0), cylinder_normal())),
    ("circular_loop", {"radius": 0.05, "current": 10.0, "n_segments": 16, "normal": [1.0, 0.0, 0.0]},
     lambda: bundled(circular_loop(0.05, 10.0, 16, normal=(1.0, 0.0, 0.0)))),
    ("rectangular_coil", {"width": 0.1, "height": 0.05, "current": 10.0},
     lambda: bundled(rectangular_coil(0.1, 0.05, 10.0))),
    ("helix", {"radius": 0.02, "pitch": 0.005, "turns": 3, "current": 5.0, "segments_per_turn": 16, **TILT},
     lambda: bundled(helix(0.02, 0.005, 3, 5.0, 16, **TILT), cylinder_normal(**TILT))),
    ("solenoid", {"radius": 0.02, "length": 0.05, "turns": 4, "current": 5.0, "segments_per_turn": 12},
     lambda: bundled(solenoid(0.02, 0.05, 4, 5.0, 12), cylinder_normal())),
    ("cos_theta_block", BLOCK, lambda: bundled(cos_theta_block(**BLOCK), cylinder_normal())),
]


@pytest.mark.parametrize(("builder", "arguments", "expected"), BUNDLED,
                         ids=[case[0] for case in BUNDLED])
def test_bundle_beside_every_builder_is_the_librarys_bundle(tmp_path, builder, arguments, expected):
    content = {"coils": [{builder: arguments, "bundle": {"width": 0.002, "height": 0.001, "n_width": 2,
                                                          "n_height": 2}}],
               "field_points": FIELD_POINTS}
    (coils,) = load_problem(write(tmp_path, "p.json", content)).sources
    wanted = expected()
    np.testing.assert_array_equal(coils.starts, wanted.starts)
    np.testing.assert_array_equal(coils.ends, wanted.ends)
    np.testing.assert_array_equal(coils.currents, wanted.currents)


def test_bundle_takes_the_files_up(tmp_path):
    arguments = {"radius": 0.03, "length": 0.08, "half_angle": 1.0, "current": 100.0}
    content = {"coils": [{"saddle_turn": arguments, "bundle": {"width": 0.002, "height": 0.001, "n_width": 2,
                                                                "n_height": 1, "up": [1.0, 0.0, 0.0]}},
                         {"polyline": [[0, 0, 0], [1, 0, 0], [1, 1, 1]], "current": 1.0,
                          "bundle": {"width": 0.002, "height": 0.001, "n_width": 1, "n_height": 2,
                                     "up": [0.0, 0.0, 1.0]}}],
               "field_points": FIELD_POINTS}
    (coils,) = load_problem(write(tmp_path, "p.json", content)).sources
    wanted = (filament_bundle(saddle_turn(**arguments), 0.002, 0.001, 2, 1, up=(1.0, 0.0, 0.0))
              + filament_bundle(polyline([[0, 0, 0], [1, 0, 0], [1, 1, 1]], 1.0), 0.002, 0.001, 1, 2,
                                up=(0.0, 0.0, 1.0)))
    np.testing.assert_array_equal(coils.starts, wanted.starts)


def test_example_file_is_the_recipes_first_layer_at_order_1():
    problem = load_problem(EXAMPLE)
    assert problem.dimension == 73 and problem.sources[0].n_coils == 12
    assert problem.variables[:7] == ("b1q1_dx", "b1q1_dy", "b1q1_dz", "b1q1_rx", "b1q1_ry", "b1q1_rz",
                                     "b1q2_dx") and problem.variables[-1] == "layer1_current"
    result = evaluate_field(problem, order=1)
    layer = TWO_LAYER_DIPOLE[0]
    # The file's angles and keystone are the recipe's to 6 digits: the same
    # magnet, to 1e-4 of its field.
    blocks = cos_theta_dipole_blocks([layer], 1.0, end_step=0.002)
    moving = [block.moving(tuple(range(6 * k, 6 * k + 3)), tuple(range(6 * k + 3, 6 * k + 6)), current=72)
              for k, block in enumerate(blocks)]
    expected = evaluate_field(FieldProblem.from_coils(moving, problem.field_point_values().real), order=1)
    scale = np.abs(expected.constant_terms()).max()
    np.testing.assert_allclose(result.constant_terms(), expected.constant_terms(), rtol=0, atol=1e-4 * scale)
    np.testing.assert_allclose(result.gradients(), expected.gradients(), rtol=0,
                               atol=1e-4 * np.abs(expected.gradients()).max())
    # B_y of a dipole with the current up the legs at x > 0: along -y.
    assert np.all(result.constant_terms().real[:, 1] < -3.0)
    assert result.gradients().real[0, 1, 72] == pytest.approx(result.constant_terms().real[0, 1], rel=1e-12)


def test_the_guides_cos_theta_file_moves_four_blocks_under_its_names(tmp_path):
    study = next(block for block in re.findall(r"```toml\n(.*?)```", TEXT, re.S) if "cos_theta_block" in block)
    problem = load_problem(write(tmp_path, "guide.toml", study))
    assert problem.sources[0].n_coils == 4 and problem.variables[-1] == "current"
    assert evaluate_field(problem, order=1).variables == problem.variables


def test_command_names_the_variables_in_its_printout_csv_and_npz(tmp_path, capsys):
    assert main([str(EXAMPLE), "--order", "1", "--harmonics", "0.017", "--harmonics-points", "16",
                 "--output-dir", str(tmp_path), "--no-progress"]) == 0
    printed = capsys.readouterr().out
    assert re.search(r"^b_3 +b1q\d_dy ", printed, re.M) and "x72" not in printed
    with open(tmp_path / "zyn_harmonics.csv", newline="", encoding="utf-8") as file:
        named = {row["variable_1"] for row in csv.DictReader(file)}
    assert named == {"", *load_problem(EXAMPLE).variables}
    saved = FieldResult.load_npz(tmp_path / "zyn_field.npz")
    assert saved.variables == load_problem(EXAMPLE).variables


def test_two_layer_dipole_recipe_builds_24_blocks_quickly_enough_to_move():
    blocks = cos_theta_dipole_blocks(TWO_LAYER_DIPOLE, 1.0)
    moving = [block.moving(tuple(range(6 * k, 6 * k + 3)), tuple(range(6 * k + 3, 6 * k + 6)),
                           current=144 + k // 12) for k, block in enumerate(blocks)]
    problem = FieldProblem.from_coils(moving, [[0.0, 0.0, 0.0], [0.01, 0.0, 0.0]])
    result = evaluate_field(problem, order=1)
    assert problem.dimension == 146 and sum(block.n_segments for block in blocks) > 10_000
    # Both layers' current variables carry the whole field between them.
    gradients = result.gradients().real
    np.testing.assert_allclose(gradients[:, :, 144] + gradients[:, :, 145], result.constant_terms().real,
                               rtol=1e-12, atol=1e-15)
