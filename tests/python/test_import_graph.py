"""The package's modules import one another without a cycle: every import
counts, at the top of a module or inside a function, but those under
`if TYPE_CHECKING:`, which only the type checker runs."""

import ast
import importlib
import pkgutil
from pathlib import Path

import pytest

import zyn_tools

PACKAGE = Path(zyn_tools.__file__).parent
MODULES = sorted(info.name for info in pkgutil.iter_modules([str(PACKAGE)]))


def _runtime_nodes(tree: ast.AST) -> list[ast.AST]:
    """The nodes of `tree` that run: all but the bodies of `if TYPE_CHECKING:`."""
    nodes: list[ast.AST] = []
    pending = [tree]
    while pending:
        node = pending.pop()
        nodes.append(node)
        if isinstance(node, ast.If) and _is_type_checking(node.test):
            pending.extend(node.orelse)
            continue
        pending.extend(ast.iter_child_nodes(node))
    return nodes


def _is_type_checking(test: ast.expr) -> bool:
    return ((isinstance(test, ast.Name) and test.id == "TYPE_CHECKING")
            or (isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"))


def _imported(node: ast.AST) -> set[str]:
    """The package's modules an import statement loads ("__init__" for the package itself)."""
    if isinstance(node, ast.Import):
        return {_within_package(alias.name.split(".")) for alias in node.names
                if alias.name.split(".")[0] == "zyn_tools"}
    if not isinstance(node, ast.ImportFrom):
        return set()
    base = (node.module or "").split(".") if node.module else []
    if node.level == 0:
        if not base or base[0] != "zyn_tools":
            return set()
        base = base[1:]
    if base:
        return {_within_package(["zyn_tools", *base])}
    # `from . import a, b`: submodules, or names of the package's __init__.
    return {alias.name if alias.name in MODULES else "__init__" for alias in node.names}


def _within_package(parts: list[str]) -> str:
    return parts[1] if len(parts) > 1 else "__init__"


def import_graph() -> dict[str, set[str]]:
    """{module: the package's modules it imports at run time}."""
    graph = {}
    for name in MODULES + ["__init__"]:
        path = PACKAGE / f"{name}.py"
        if not path.exists():  # compiled modules import nothing of the package
            graph[name] = set()
            continue
        tree = ast.parse(path.read_text(encoding="utf-8"))
        graph[name] = set().union(*map(_imported, _runtime_nodes(tree))) - {name}
    return graph


def find_cycle(graph: dict[str, set[str]]) -> list[str] | None:
    """A cycle of `graph` as the modules along it, the first repeated at the end; None without one."""
    finished: set[str] = set()
    path: list[str] = []

    def visit(module: str) -> list[str] | None:
        if module in path:
            return path[path.index(module):] + [module]
        if module in finished:
            return None
        path.append(module)
        for target in sorted(graph.get(module, ())):
            cycle = visit(target)
            if cycle:
                return cycle
        path.pop()
        finished.add(module)
        return None

    for module in sorted(graph):
        cycle = visit(module)
        if cycle:
            return cycle
    return None


@pytest.mark.parametrize("module", [name for name in MODULES if name != "__main__"])  # that one runs the command
def test_every_module_imports(module):
    assert importlib.import_module(f"zyn_tools.{module}").__name__ == f"zyn_tools.{module}"


def test_the_package_has_no_import_cycle():
    cycle = find_cycle(import_graph())
    assert cycle is None, "import cycle: " + " -> ".join(cycle)


@pytest.mark.parametrize("graph, cycle", [
    ({"a": {"b"}, "b": {"c"}, "c": set()}, None),
    ({"a": {"b", "c"}, "b": {"c"}, "c": set()}, None),
    ({"a": {"b"}, "b": {"c"}, "c": {"a"}}, ["a", "b", "c", "a"]),
    ({"a": {"b"}, "b": {"b", "c"}, "c": set()}, ["b", "b"]),
])
def test_find_cycle(graph, cycle):
    assert find_cycle(graph) == cycle


def test_the_graph_sees_lazy_imports_but_not_type_checking_ones():
    tree = ast.parse("from typing import TYPE_CHECKING\n"
                     "from . import cost, _checks\n"
                     "if TYPE_CHECKING:\n    from .problem import FieldProblem\n"
                     "def f():\n    from .geometry import Segments\n    import zyn_tools.iron\n"
                     "from zyn_tools import Series\n")
    assert set().union(*map(_imported, _runtime_nodes(tree))) == {
        "cost", "_checks", "geometry", "iron", "__init__"}


@pytest.mark.parametrize("name", ["CoilMotion", "MovingCoil", "VariableTriple", "CoilSources", "CoilPiece",
                                  "check_composition_order"])
def test_the_moving_coils_names_stay_importable_from_moving(name):
    from zyn_tools import coil_motion, composition, moving

    home = coil_motion if hasattr(coil_motion, name) else composition
    assert getattr(moving, name) is getattr(home, name)
