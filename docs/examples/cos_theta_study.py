"""A whole 2-layer cos-theta dipole's tolerance study in one call: integrated
harmonics with their exact first and second derivatives by every block's
motion and both layers' currents, and the spread of the harmonics that
tolerances on them give.

The magnet (`cos_theta.TWO_LAYER_DIPOLE`, 1 m long): 24 blocks of keystoned
cables, 3 per quadrant and layer, each a rigid body of its own (dx, dy, dz
in m, rx, ry, rz in rad about its centroid), and a relative current change
per layer: 146 variables. The field comes to order 2 on circles of 17 mm at
the nodes of a composite Gauss-Kronrod rule along z, with panels over the
coil ends; the harmonics are those of the radial field, as a rotating coil
measures them, integrated through the ends.

    python cos_theta_study.py [OUTPUT_FOLDER] [--quick]

prints b_n and a_n with a bound of their integration error and the standard deviation
that tolerances of 0.05 mm, 0.5 mrad and 1e-4 of the current give them, and
writes cos_theta_sensitivities.csv (d b_n / d variable per mm and mrad),
cos_theta_statistics.csv, cos_theta_harmonics.png,
cos_theta_sensitivities.png and cos_theta_sigma_per_layer.png. --quick takes
coarser arcs and fewer nodes (a test runs it).
"""

import sys
import time
from pathlib import Path

import numpy as np

from zyn_tools import FieldProblem, evaluate_field
from zyn_tools.cos_theta import TWO_LAYER_DIPOLE, cos_theta_dipole_blocks
from zyn_tools.harmonics import cylinder_points, integrated_multipoles
from zyn_tools.plotting import plot_harmonics, plot_sensitivities
from zyn_tools.sensitivity import write_sensitivity_csv
from zyn_tools.tolerances import contributions, harmonic_statistics, plot_sigma_per_block

LENGTH, REFERENCE_RADIUS, N_MAX = 1.0, 0.017, 15
Z_RANGE = (-0.75, 0.75)  # m: the magnet and its ends, to where the field has gone
PANELS = (-0.62, -0.5, -0.4, 0.4, 0.5, 0.62)  # short panels over the ends
MOTIONS = ("dx", "dy", "dz", "rx", "ry", "rz")
TOLERANCES = {"dx": 5e-5, "dy": 5e-5, "dz": 5e-5, "rx": 5e-4, "ry": 5e-4, "rz": 5e-4, "current": 1e-4}
FULL = {"arc_step": np.radians(2.0), "n_angles": 32, "n_gauss": 3}
QUICK = {"arc_step": np.radians(6.0), "n_angles": 32, "n_gauss": 1}


def block_names(blocks):
    """Blocks come layer by layer, block by block from the mid-plane, Q1 to Q4."""
    per_layer = len(blocks) // len(TWO_LAYER_DIPOLE)
    return [f"l{k // per_layer + 1}b{k % per_layer // 4 + 1}q{k % 4 + 1}" for k in range(len(blocks))]


def moving_blocks(blocks):
    """Block k moved by variables 6k .. 6k + 5, its layer's current by 6 n + layer."""
    per_layer = len(blocks) // len(TWO_LAYER_DIPOLE)
    first_current = 6 * len(blocks)
    return [block.moving(displacement=(6 * k, 6 * k + 1, 6 * k + 2),
                         rotation=(6 * k + 3, 6 * k + 4, 6 * k + 5),
                         current=first_current + k // per_layer) for k, block in enumerate(blocks)]


def main(output: Path, settings: dict) -> None:
    start = time.perf_counter()
    blocks = cos_theta_dipole_blocks(TWO_LAYER_DIPOLE, LENGTH, arc_step=settings["arc_step"])
    names = [f"{block}_{motion}" for block in block_names(blocks) for motion in MOTIONS]
    names += [f"layer{layer + 1}_current" for layer in range(len(TWO_LAYER_DIPOLE))]
    points = cylinder_points(REFERENCE_RADIUS, settings["n_angles"], *Z_RANGE, settings["n_gauss"],
                             panels=PANELS)
    problem = FieldProblem.from_coils(moving_blocks(blocks), points)
    result = evaluate_field(problem, order=2, variables=names)
    harmonics = integrated_multipoles(result, REFERENCE_RADIUS, *Z_RANGE, n_max=N_MAX, panels=PANELS)
    sigma = {name: TOLERANCES[name.rsplit("_", 1)[1]] for name in names}
    statistics = harmonic_statistics(harmonics, sigma=sigma)
    computed = time.perf_counter() - start

    print(f"{len(blocks)} blocks, {sum(b.n_segments for b in blocks):,} segments, {len(names)} "
          f"variables, {points.shape[0]} z nodes x {points.shape[1]} angles: {computed:.1f} s")
    print(f"integrated B_1 = {harmonics.values('B')[0].real:.4f} T m, magnetic length "
          f"{harmonics.magnetic_length.coefficient((0,) * len(names)).real:.4f} m")
    # The error bound is the Gauss rules' |Kronrod - Gauss|: the Kronrod values are far better.
    print("   n        b_n   bound b_n   sigma(b_n)        a_n   sigma(a_n)   [units at 17 mm]")
    error = harmonics.integration_error("b")
    for n in range(1, N_MAX + 1):
        print(f"{n:4d} {statistics.value['b'][n - 1]:10.4f} {error[n - 1]:11.1e} "
              f"{statistics.standard_deviation['b'][n - 1]:12.4f} {statistics.value['a'][n - 1]:10.4f} "
              f"{statistics.standard_deviation['a'][n - 1]:12.4f}")

    units = problem.variable_units()
    write_sensitivity_csv(output / "cos_theta_sensitivities.csv", harmonics, variable_units=units,
                          units="mm")
    statistics.write_csv(output / "cos_theta_statistics.csv")
    plot_harmonics(harmonics, output / "cos_theta_harmonics.png")
    plot_sensitivities(harmonics, output / "cos_theta_sensitivities.png", variable_units=units,
                       units="mm")
    layers = {f"layer {layer + 1}": [name for name in names if name.startswith(f"l{layer + 1}")
                                     or name == f"layer{layer + 1}_current"]
              for layer in range(len(TWO_LAYER_DIPOLE))}
    plot_sigma_per_block(contributions(harmonics, layers, sigma=sigma),
                         output / "cos_theta_sigma_per_layer.png")
    print(f"wrote the sensitivities, statistics and three plots to {output} "
          f"in {time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    arguments = [argument for argument in sys.argv[1:] if argument != "--quick"]
    main(Path(arguments[0]) if arguments else Path.cwd(), QUICK if "--quick" in sys.argv else FULL)
