"""The worked examples of docs/examples run as a user would run them and
write what they say: tables that obey the dipoles' symmetry, and plots; a
yoked dipole's harmonics beside those in air."""

import csv
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "docs" / "examples"
EXAMPLE = EXAMPLES / "dipole_tolerances.py"
COS_THETA_STUDY = EXAMPLES / "cos_theta_study.py"


def test_dipole_tolerances_example_writes_its_table_and_plot(tmp_path):
    run = subprocess.run([sys.executable, str(EXAMPLE), str(tmp_path)], capture_output=True,
                         text=True, timeout=300, check=True)
    assert "24 variables" in run.stdout
    with open(tmp_path / "dipole_harmonics.csv", newline="", encoding="utf-8") as file:
        rows = list(csv.DictReader(file))
    values = {(int(row["harmonic"]), row["kind"]): float(row["value"])
              for row in rows if not row["variable_1"]}
    assert values[(1, "b")] == 10000.0
    # Both poles mirror each other: the unmoved magnet has only odd normal harmonics.
    assert abs(values[(3, "b")]) > 100
    assert all(abs(values[(n, "b")]) < 1e-6 for n in (2, 4, 6, 8))
    assert all(abs(values[(n, "a")]) < 1e-6 for n in range(1, 10))
    # b_1 is B_1 over itself: no derivative, of any order.
    assert all(float(row["value"]) == 0 for row in rows
               if row["kind"] == "b" and row["harmonic"] == "1" and row["variable_1"])
    second = [row for row in rows if row["variable_2"]]
    assert len(second) == 4 * 9 * (24 * 25 // 2)
    assert (tmp_path / "dipole_sensitivities.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.slow
def test_cos_theta_study_example_writes_its_statistics_sensitivities_and_plots(tmp_path):
    run = subprocess.run([sys.executable, str(COS_THETA_STUDY), str(tmp_path), "--quick"], capture_output=True,
                         text=True, timeout=600, check=True)
    assert "24 blocks" in run.stdout and "146 variables" in run.stdout
    with open(tmp_path / "cos_theta_statistics.csv", newline="", encoding="utf-8") as file:
        statistics = list(csv.DictReader(file))
    b, sigma_b, a = (np.array([float(row[key]) for row in statistics]) for key in ("b", "b_sigma", "a"))
    assert b[0] == 10000.0 and len(b) == 15
    # The four quadrants mirror each other: the unmoved magnet has only odd normal harmonics.
    assert np.all(np.abs(b[1::2]) < 1e-6) and np.all(np.abs(a) < 1e-6) and abs(b[2]) > 1
    # Tolerances spread every harmonic but b_1, which is B_1 over itself.
    assert sigma_b[0] == 0 and np.all(sigma_b[1:] > 0)
    with open(tmp_path / "cos_theta_sensitivities.csv", newline="", encoding="utf-8") as file:
        header, *rows = list(csv.reader(file))
    assert header[:2] == ["harmonic", "l1b1q1_dx"] and header[-1] == "layer2_current" and len(header) == 147
    assert [row[0] for row in rows] == [f"{kind}{n}" for kind in "ba" for n in range(1, 16)]
    for name in ("harmonics", "sensitivities", "sigma_per_layer"):
        assert (tmp_path / f"cos_theta_{name}.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
YOKE_EXAMPLE = EXAMPLE.with_name("yoke_dipole.py")


def test_yoke_dipole_example_gains_the_yokes_main_field_and_writes_both_tables(tmp_path):
    run = subprocess.run([sys.executable, str(YOKE_EXAMPLE), str(tmp_path)], capture_output=True,
                         text=True, timeout=300, check=True)
    gain, shell_gain = (float(value) for value in re.findall(r"x (\d\.\d+)", run.stdout))
    # Thick blocks about the thin shell's radius: their gain is the shell's within a few percent.
    assert 1.2 < gain and abs(gain - shell_gain) < 0.05 * shell_gain
    tables = {}
    for case in ("air", "yoke"):
        with open(tmp_path / f"{case}_dipole_harmonics.csv", newline="", encoding="utf-8") as file:
            rows = list(csv.DictReader(file))
        tables[case] = {(int(row["harmonic"]), row["kind"]): float(row["value"])
                        for row in rows if not row["variable_1"]}
        assert sum(1 for row in rows if row["variable_1"]) == 4 * 9 * 36
    # The yoke lifts B_1 more than B_3: b_3 shrinks by about the gain.
    b3_air, b3_yoke = tables["air"][(3, "b")], tables["yoke"][(3, "b")]
    assert abs(b3_yoke) < abs(b3_air) and b3_yoke * gain == pytest.approx(b3_air, rel=0.05)
