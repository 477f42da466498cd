"""Problem files and helpers shared by the zyn-field tests."""

import json
import sys

from zyn_tools.cli import main

PROBLEM = {
    "elements": {"points": [[1, 0, 0], [0, 1, 0]], "dl": [[0, 0.5, 0], [-0.5, 0, 0]]},
    "field_points": [[0, 0, 0.5], [0.2, 0.1, -0.3]],
    "expansion": {"z": 0},
}
# The built-in example, small, with a map of the xz plane.
MAP_EXAMPLE = ["--no-plot", "--elements", "8", "--points", "3", "--no-progress",
               "--map-plane", "xz", "--map-points", "5", "--map-extent", "1.5"]
SQUARE = [[1, 0, 0], [0, 1, 0], [-1, 0, 0], [0, -1, 0]]
OPEN = [[0, 0, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0.7]]
FIELD_POINTS = [[0.3, 0.2, 0.5], [0.1, -0.1, -0.3]]
CSV_COIL = "polyline,x,y,z,current\n0,0,0,0,2.5\n0,1,0,0,2.5\n0,1,1,0,2.5\n0,0,0,0,\n"
# Two loops without B_2 at the origin: --harmonics-main 2 is refused.
DIPOLE = """
field_points = [[0.0, 0.0, 0.0]]

[[coils]]
polyline = [[0.05, 0.03, -0.2], [0.05, 0.03, 0.2], [-0.05, 0.03, 0.2], [-0.05, 0.03, -0.2]]
current = 1000.0
closed = true
displacement = {x = 0, y = 1}

[[coils]]
polyline = [[0.05, -0.03, -0.2], [0.05, -0.03, 0.2], [-0.05, -0.03, 0.2], [-0.05, -0.03, -0.2]]
current = 1000.0
closed = true
current_variable = 2
"""


def coil_entry(**keys):
    return {"polyline": SQUARE, "current": 1, "closed": True, **keys}


def coil_problem(*coils, **keys):
    return json.dumps({"coils": list(coils), "field_points": FIELD_POINTS, **keys})


def exit_status(arguments):
    """main's status, whether it returns or argparse exits."""
    try:
        return main(arguments)
    except SystemExit as stop:
        return stop.code


def without_pyevtk(monkeypatch):
    for name in ("pyevtk", "pyevtk.hl", "pyevtk.vtk"):
        monkeypatch.setitem(sys.modules, name, None)
    monkeypatch.delitem(sys.modules, "zyn_tools.vtk_export")
