"""The package under test is this checkout's, so that no test passes or fails
against a stale install. An installed copy (what CI runs) must hold the
checkout's Python files and stubs byte for byte; an editable install imports
them from the checkout itself. Either way each compiled module must be newer
than its C++ sources under backends/."""

from pathlib import Path

import pytest

import zyn_c_backend
import zyn_tools
from zyn_tools import _taylor

ROOT = Path(__file__).resolve().parents[2]
PACKAGE_SOURCE = ROOT / "python" / "zyn_tools"
STUBS_SOURCE = ROOT / "python" / "zyn_c_backend-stubs"
REINSTALL = ("reinstall with `python -m pip install --no-build-isolation .`, or use the editable "
             "install of the README's quick loop")


def source_files(folder):
    """Relative path -> file, for every file the wheel copies from `folder`."""
    return {path.relative_to(folder).as_posix(): path for path in sorted(folder.rglob("*"))
            if path.is_file() and "__pycache__" not in path.parts and not path.name.endswith(".so")}


def differing_files(source, installed):
    """Files missing from either folder, or whose bytes differ."""
    ours, theirs = source_files(source), source_files(installed)
    return sorted(name for name in ours.keys() | theirs.keys()
                  if name not in ours or name not in theirs
                  or ours[name].read_bytes() != theirs[name].read_bytes())


def is_editable():
    return Path(zyn_tools.__file__).resolve().parent == PACKAGE_SOURCE


def test_differing_files_sees_a_changed_missing_or_extra_file(tmp_path):
    source, installed = tmp_path / "source", tmp_path / "installed"
    for folder in (source, installed):
        (folder / "__pycache__").mkdir(parents=True)
        (folder / "same.py").write_text("x = 1\n")
        (folder / "changed.py").write_text("y = 2\n")
        (folder / "__pycache__" / "ignored.pyc").write_bytes(b"\0")
    (installed / "changed.py").write_text("y = 3\n")
    (source / "added.pyi").write_text("")
    (installed / "removed.py").write_text("")
    (installed / "_module.cpython-312-x86_64-linux-gnu.so").write_bytes(b"\0")
    assert differing_files(source, installed) == ["added.pyi", "changed.py", "removed.py"]


def test_python_files_and_stubs_are_the_checkouts():
    if is_editable():
        pytest.skip("editable install: the package is imported from the checkout")
    installed = Path(zyn_tools.__file__).resolve().parent
    for source, copy in ((PACKAGE_SOURCE, installed), (STUBS_SOURCE, installed.parent / STUBS_SOURCE.name)):
        differences = differing_files(source, copy)
        assert not differences, f"{differences} differ between {copy} and {source}: {REINSTALL}"


# Each module's own sources; backends/common is shared by both.
MODULE_SOURCES = {zyn_c_backend: ("c", "common"), _taylor: ("taylor", "common")}


@pytest.mark.parametrize("module", list(MODULE_SOURCES), ids=lambda module: module.__name__)
def test_compiled_module_is_newer_than_the_cpp_sources(module):
    sources = [path for folder in MODULE_SOURCES[module] for path in (ROOT / "backends" / folder).rglob("*")
               if path.is_file()]
    newest = max(sources, key=lambda path: path.stat().st_mtime)
    built = Path(module.__file__)
    built_at, edited_at = built.stat().st_mtime, newest.stat().st_mtime
    assert built_at >= edited_at, f"{built} is older than {newest}: {REINSTALL}"
