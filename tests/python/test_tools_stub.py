"""The stubs of zyn_c_backend and of zyn_tools._taylor agree with their
modules, and type checkers find them and zyn_tools' annotations
(test_installed_package.py checks that the installed copy is this one)."""

import ast
import sys
import typing
from pathlib import Path

import numpy as np
import pytest
from numpy.typing import NDArray

import zyn_c_backend
from zyn_tools import FieldResult, _taylor

REPO = Path(__file__).resolve().parents[2]
STUB = REPO / "python" / "zyn_c_backend-stubs" / "__init__.pyi"
TAYLOR_STUB = REPO / "python" / "zyn_tools" / "_taylor.pyi"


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


@pytest.fixture(scope="module")
def taylor_stub():
    return ast.parse(TAYLOR_STUB.read_text())


def stub_constants(stub):
    """{name: annotation} of the stub's module-level constants."""
    return {node.target.id: ast.unparse(node.annotation) for node in stub.body
            if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name)}


def stub_functions(stub):
    return {node.name: node for node in stub.body if isinstance(node, ast.FunctionDef)}


def parameters(header):
    """Each parameter's name, kind and default, as the stub or pybind11 writes them."""
    arguments = header.args
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + arguments.defaults
    return ([(a.arg, "positional", d and ast.unparse(d)) for a, d in zip(positional, defaults)]
            + [(a.arg, "keyword", d and ast.unparse(d))
               for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults)])


def test_taylor_stub_declares_exactly_the_module_names(taylor_stub):
    constants, functions = stub_constants(taylor_stub), stub_functions(taylor_stub)
    assert not constants.keys() & functions.keys()
    assert constants.keys() | functions.keys() == public_names(_taylor)
    assert {name for name in functions if not callable(getattr(_taylor, name))} == set()


def test_taylor_stub_constants_have_the_module_types(taylor_stub):
    for name, annotation in stub_constants(taylor_stub).items():
        assert type(getattr(_taylor, name)).__name__ == annotation, name


def test_taylor_stub_parameters_are_the_module_parameters(taylor_stub):
    for name, node in stub_functions(taylor_stub).items():
        header, docstring = generated_signature(getattr(_taylor, name))
        assert parameters(node) == parameters(header), name
        assert docstring, f"{name} has no docstring"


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
