"""The stub of zyn_c_backend agrees with the module, and type checkers find it
(test_installed_package.py checks that the installed copy is this one)."""

import ast
import subprocess
import sys
from pathlib import Path

import pytest

import zyn_c_backend

REPO = Path(__file__).resolve().parents[2]
STUB = REPO / "python" / "zyn_c_backend-stubs" / "__init__.pyi"


@pytest.fixture(scope="module")
def stub():
    return ast.parse(STUB.read_text())


def public_names(module):
    return {name for name in vars(module) if not name.startswith("_")}


def generated_signature(function):
    """The signature line that pybind11 puts first in the docstring, parsed."""
    signature_line, _, docstring = function.__doc__.partition("\n\n")
    header = ast.parse(f"def {signature_line}: ...").body[0]
    return header, docstring.rstrip("\n")


def test_stub_declares_exactly_the_module_functions(stub):
    declared = {node.name for node in stub.body if isinstance(node, ast.FunctionDef)}
    assert declared == public_names(zyn_c_backend)
    assert ast.get_docstring(stub) == zyn_c_backend.__doc__


def test_stub_signatures_and_docstrings_match(stub):
    for node in stub.body:
        if not isinstance(node, ast.FunctionDef):
            continue
        header, docstring = generated_signature(getattr(zyn_c_backend, node.name))
        assert ast.get_docstring(node) == docstring
        generated = header.args.args
        # The function takes no keywords, so the stub's parameters are positional-only.
        declared = node.args.posonlyargs
        assert not node.args.args and not node.args.kwonlyargs and not node.args.defaults
        assert [a.arg for a in declared] == [a.arg for a in generated]
        assert [ast.unparse(a.annotation) for a in declared] == [
            ast.unparse(a.annotation) for a in generated
        ]
        returned = node.returns
        base = returned.value if isinstance(returned, ast.Subscript) else returned
        assert ast.unparse(base) == ast.unparse(header.returns)


def test_mypy_uses_the_stub_and_zyn_tools_is_typed(tmp_path):
    pytest.importorskip("mypy")
    use = tmp_path / "use_stub.py"
    use.write_text(
        "import zyn_c_backend\n"
        "from zyn_tools import FieldProblem, evaluate_field\n"
        "zyn_c_backend.biot_savart_c_from_flat_numpy([0], [0j])\n"
        "problem = FieldProblem.from_arrays([[0, 0, 0]], [[0, 0, 1]], [[1, 0, 0]])\n"
        "reveal_type(evaluate_field(problem)[0][1].coeffs)\n"
    )
    command = [sys.executable, "-m", "mypy", "--config-file", str(REPO / "pyproject.toml"),
               "--cache-dir", str(tmp_path / "cache"), "--no-error-summary"]
    checked = subprocess.run(command + [str(use)], capture_output=True, text=True,
                             cwd=tmp_path, timeout=300)
    lines = checked.stdout.splitlines()
    assert len(lines) == 2, checked.stdout
    assert 'Too few arguments for "biot_savart_c_from_flat_numpy"' in lines[0]
    assert "complex128" in lines[1]
    package = subprocess.run(command + ["-p", "zyn_tools"], capture_output=True, text=True,
                             cwd=tmp_path, timeout=300)
    assert package.returncode == 0, package.stdout
