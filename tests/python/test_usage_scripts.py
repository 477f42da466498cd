"""Every Python block of docs/USAGE.md runs as a script of its own, as a
user pastes it into a file (the Dask block starts spawned workers, which
import the script: only its guard keeps them from starting clusters too)."""

import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

GUIDE = Path(__file__).resolve().parents[2] / "docs" / "USAGE.md"
TEXT = GUIDE.read_text(encoding="utf-8")
SCRIPTS = re.findall(r"```python\n(.*?)```", TEXT, re.S)
NEEDS_DISTRIBUTED = pytest.mark.skipif(importlib.util.find_spec("distributed") is None,
                                       reason="the Dask block needs distributed (the dask extra)")
# The guide's CSV coil file, which its coil script reads.
COIL_CSV = re.search(r"```\n(polyline,x,y,z,current\n.*?)```", TEXT, re.S)


def test_guide_has_scripts_and_the_coil_file():
    assert len(SCRIPTS) >= 5 and COIL_CSV is not None
    assert any("LocalCluster" in script for script in SCRIPTS)


@pytest.mark.slow
@pytest.mark.timeout(120)
@pytest.mark.parametrize("script", [pytest.param(script, id=f"block{k}",
                                                 marks=NEEDS_DISTRIBUTED if "distributed" in script else ())
                                    for k, script in enumerate(SCRIPTS)])
def test_guide_block_runs_as_a_script(script, tmp_path):
    (tmp_path / "coil.csv").write_text(COIL_CSV[1])
    path = tmp_path / "snippet.py"
    path.write_text(script)
    run = subprocess.run([sys.executable, str(path)], cwd=tmp_path, capture_output=True,
                         text=True, timeout=100)
    assert run.returncode == 0, run.stderr
    assert "Traceback" not in run.stderr
