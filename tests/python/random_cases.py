"""The one source of randomized test cases.

Case k of a test is seeded with ZYN_TEST_SEED + k (ZYN_TEST_SEED defaults to
0), so the seed in a failing test's id replays that case as the test's first;
ZYN_TEST_MULTIPLIER scales every test's number of cases (default 1) for a
soak. Tests that draw cases here carry "randomized" in their name, which the
soak selects.
"""

import os


def _environment_number(name: str, default: int) -> int:
    text = os.environ.get(name, "")
    if not text:
        return default
    if not text.isdigit():
        raise ValueError(f"{name} must be a non-negative integer, got {text!r}")
    return int(text)


def first_case_seed() -> int:
    return _environment_number("ZYN_TEST_SEED", 0)


def case_multiplier() -> int:
    return _environment_number("ZYN_TEST_MULTIPLIER", 1)


def case_seeds(base_cases: int) -> list[int]:
    """The seeds of a test's cases, for @pytest.mark.parametrize("seed", ...)."""
    first = first_case_seed()
    return list(range(first, first + base_cases * case_multiplier()))
