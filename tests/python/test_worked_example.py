"""The worked examples of docs/examples run as a user would run them and write
what they say: a harmonics table that obeys the dipole's symmetry, and a plot;
a yoked dipole's harmonics beside those in air."""

import csv
import re
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parents[2] / "docs" / "examples" / "dipole_tolerances.py"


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
