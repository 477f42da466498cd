"""The stub of zyn_c_backend agrees with the module, and type checkers find it
and zyn_tools' annotations (test_installed_package.py checks that the
installed copy is this one)."""

import ast
import sys
import typing
from pathlib import Path

import numpy as np
import pytest
from numpy.typing import NDArray

import zyn_c_backend
from zyn_tools import FieldResult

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


def test_type_checkers_find_the_stub_and_the_typed_package():
    # mypy's own search, without a type check: tools/run_tests.sh runs strict mypy once.
    modulefinder = pytest.importorskip("mypy.modulefinder")
    options = pytest.importorskip("mypy.options").Options()
    options.python_executable = sys.executable
    finder = modulefinder.FindModuleCache(modulefinder.compute_search_paths([], options, str(REPO)), None, options)
    assert Path(finder.find_module("zyn_c_backend")).read_text() == STUB.read_text()
    assert isinstance(finder.find_module("zyn_tools"), str)  # a reason instead: no py.typed
    point = typing.get_args(typing.get_type_hints(FieldResult.__getitem__)["return"])
    assert typing.get_type_hints(point[1])["coeffs"] == NDArray[np.complex128]
