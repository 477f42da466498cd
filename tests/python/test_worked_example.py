"""The worked example of docs/examples runs as a user would run it and writes
what it says: a harmonics table that obeys the dipole's symmetry, and a plot."""

import csv
import subprocess
import sys
from pathlib import Path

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
