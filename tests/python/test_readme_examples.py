"""The Python examples of the README run as printed."""

import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"
EXAMPLES = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)


def test_readme_has_examples():
    assert len(EXAMPLES) >= 2


@pytest.mark.parametrize("code", EXAMPLES, ids=[f"example{k}" for k in range(len(EXAMPLES))])
def test_readme_example_runs(code, capsys):
    exec(compile(code, str(README), "exec"), {})
    assert capsys.readouterr().out.strip()


def test_flat_layout_example_prints_documented_counts(capsys):
    flat_example = next(code for code in EXAMPLES if "biot_savart_c_from_flat_numpy" in code)
    exec(compile(flat_example, str(README), "exec"), {})
    first_line = capsys.readouterr().out.splitlines()[0]
    assert first_line == "[ 1  0 92  0]"
