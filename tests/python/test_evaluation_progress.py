"""Progress bars on long single calls: evaluate_field shows one on a
terminal for a call estimated to take more than a few seconds, none
elsewhere unless forced, and returns the bits of a call without one."""

import io
import sys
import threading

import numpy as np
import pytest

from zyn_tools import ChunkedRunInterrupted, FieldProblem, Series, evaluate_field, evaluation, grid
from zyn_tools.geometry import circular_loop, helix

POINTS = grid(np.linspace(-0.3, 0.3, 5), 0.1, np.linspace(0.2, 0.9, 8), squeeze=True)  # 40 points
COIL = helix(0.5, 0.1, 4, 3.0, 50)  # 200 segments: few-point calls add them in parts


class Terminal(io.StringIO):
    def isatty(self):
        return True


def segments_problem():
    return FieldProblem.from_segments(COIL.starts, COIL.ends, COIL.currents, POINTS,
                                      expansion={"x": 0, "z": 1})


def elements_problem():
    points, dl = circular_loop(0.5, 2.0, 64).starts, circular_loop(0.5, 2.0, 64).ends
    return FieldProblem.from_arrays(points, dl - points, POINTS, expansion={"z": 0})


def coils_problem():
    moving = COIL.moving(displacement=(1, 2, 3), rotation=(4, 5, 6), current=7)
    return FieldProblem.from_coils([moving, circular_loop(0.4, 1.0, 40)], POINTS,
                                   expansion={"y": 0})


PROBLEMS = {
    "untruncated elements": (elements_problem, None),
    "elements, order 3": (elements_problem, 3),
    "segments, order 2": (segments_problem, 2),
    "moving coils, order 2": (coils_problem, 2),
}


@pytest.mark.parametrize(("build", "order"), PROBLEMS.values(), ids=PROBLEMS.keys())
def test_a_forced_bar_writes_to_stderr_and_keeps_the_bits(build, order, capsys):
    problem = build()
    plain = evaluate_field(problem, order, progress=False)
    assert not capsys.readouterr().err
    shown = evaluate_field(problem, order, progress=True)
    err = capsys.readouterr().err
    assert "field points" in err and "100%" in err
    assert shown.same_bits(plain)
    assert shown.field_shape == plain.field_shape == (5, 8)
    np.testing.assert_array_equal(shown.field_points, plain.field_points)
    assert shown.exact_degree == plain.exact_degree and shown.variables == plain.variables


# (stderr a terminal, estimated seconds, progress, bar shown)
DECISIONS = [
    (True, 10.0, None, True),
    (True, 1.0, None, False),
    (False, 10.0, None, False),
    (False, 0.0, True, True),
    (True, 10.0, False, False),
]


@pytest.mark.parametrize(("on_terminal", "seconds", "progress", "shown"), DECISIONS)
def test_the_bar_shows_on_a_terminal_for_long_calls_or_when_forced(monkeypatch, on_terminal,
                                                                   seconds, progress, shown):
    stream = Terminal() if on_terminal else io.StringIO()
    monkeypatch.setattr(sys, "stderr", stream)
    monkeypatch.setattr(evaluation, "_estimated_nanoseconds",
                        lambda problem, order: int(seconds * 1e9))
    result = evaluate_field(segments_problem(), 2, progress=progress)
    assert ("100%" in stream.getvalue()) == shown
    assert result.same_bits(evaluate_field(segments_problem(), 2, progress=False))


@pytest.mark.parametrize(("threshold", "shown"), [(evaluation._PROGRESS_AFTER_SECONDS, False), (0, True)])
def test_the_estimate_of_the_call_decides(monkeypatch, threshold, shown):
    stream = Terminal()
    monkeypatch.setattr(sys, "stderr", stream)
    monkeypatch.setattr(evaluation, "_PROGRESS_AFTER_SECONDS", threshold)
    evaluate_field(segments_problem(), 2)
    assert ("100%" in stream.getvalue()) == shown


def test_no_bar_from_a_worker_thread(monkeypatch):
    stream = Terminal()
    monkeypatch.setattr(sys, "stderr", stream)
    monkeypatch.setattr(evaluation, "_estimated_nanoseconds", lambda problem, order: 10**12)
    results = []
    worker = threading.Thread(target=lambda: results.append(evaluate_field(segments_problem(), 2)))
    worker.start()
    worker.join()
    assert len(results) == 1 and not stream.getvalue()


# Without the bar the one back-end call is interrupted, with it the second chunk.
@pytest.mark.parametrize(("progress", "interrupted_call", "raised"),
                         [(False, 1, KeyboardInterrupt), (True, 2, ChunkedRunInterrupted)])
def test_ctrl_c_is_a_keyboard_interrupt_with_or_without_the_bar(monkeypatch, progress,
                                                              interrupted_call, raised):
    calls = []
    call_back_end = evaluation._call_back_end

    def interrupting(*arguments, **options):
        calls.append(1)
        if len(calls) == interrupted_call:
            raise KeyboardInterrupt
        return call_back_end(*arguments, **options)

    monkeypatch.setattr(evaluation, "_call_back_end", interrupting)
    with pytest.raises(KeyboardInterrupt) as stop:
        evaluate_field(segments_problem(), 2, progress=progress)
    assert type(stop.value) is raised
    if progress:
        first_chunk = evaluation._progress_chunk_size(len(POINTS.reshape(-1, 3)))
        expected = evaluate_field(segments_problem().with_field_points(0, first_chunk), 2)
        assert stop.value.partial.same_bits(expected)


def one_pair(k):
    """One element and one field point expanded in k coordinates."""
    return FieldProblem.from_arrays([[0.0, 0.0, 0.0]], [[0.0, 0.0, 1.0]], [[1.0, 0.2, 0.3]],
                                    expansion=dict(zip("xyz", range(k))))


def loop_elements(n_points, expansion, dimension=None):
    loop = circular_loop(1.0, 1.0, 256)
    points = np.column_stack([np.linspace(0.1, 0.5, n_points), np.zeros(n_points),
                              np.full(n_points, 0.3)])
    return FieldProblem.from_arrays(loop.starts, loop.ends - loop.starts, points,
                                    expansion=expansion, dimension=dimension)


def displaced_loop_elements(n_points):
    """T4: the field points expanded in x, y, z and the loop displaced by three more variables."""
    loop = circular_loop(1.0, 1.0, 256)
    x = [Series.variable(k, 6) for k in range(6)]
    sources = [tuple(value + x[3 + c] for c, value in enumerate(start)) for start in loop.starts]
    points = [(0.1 + 0.1 * j + x[0], x[1], 0.3 + x[2]) for j in range(n_points)]
    return FieldProblem.from_vectors(sources, loop.ends - loop.starts, points)


def moving_coils(n_coils, segments_per_coil, n_points):
    coils = [circular_loop(1.0, 1.0, segments_per_coil, center=(0.0, 0.0, 0.1 * i)).moving(
        displacement=(6 * i, 6 * i + 1, 6 * i + 2), rotation=(6 * i + 3, 6 * i + 4, 6 * i + 5))
        for i in range(n_coils)]
    return FieldProblem.from_coils(coils, np.full((n_points, 3), 0.01))


def helix_segments(n_points):
    coil = helix(1.0, 0.1, 10, 1.0, 100)
    return FieldProblem.from_segments(coil.starts, coil.ends, coil.currents,
                                      np.full((n_points, 3), 0.01))


# Timings the README states (measured on the idle development machine) and
# the problems they were measured on, as far as their size goes.
README_TIMINGS = {
    "cost table, 1 variable": (lambda: one_pair(1), None, 0.07e-3),
    "cost table, 2 variables": (lambda: one_pair(2), None, 1.5e-3),
    "cost table, 3 variables": (lambda: one_pair(3), None, 0.22),
    "segments against magpylib": (lambda: helix_segments(10_000), 0, 0.100),
    "tolerance A": (lambda: moving_coils(4, 490, 32), 2, 0.012),
    "tolerance B": (lambda: moving_coils(18, 109, 32), 2, 0.072),
    "tolerance C, order 1": (lambda: moving_coils(1, 19_276, 1000), 1, 0.182),
    "tolerance C, order 2": (lambda: moving_coils(1, 19_276, 1000), 2, 0.565),
    "T0": (lambda: loop_elements(1600, {}), 0, 0.006758),
    "T2, order 10": (lambda: loop_elements(8, {"x": 0, "y": 1}), 10, 0.007488),
    "T3, order 8": (lambda: loop_elements(4, {"x": 0, "y": 1, "z": 2}), 8, 0.006976),
    "T4, order 3": (lambda: displaced_loop_elements(4), 3, 0.003786),
}


@pytest.mark.parametrize(("build", "order", "seconds"), README_TIMINGS.values(),
                         ids=README_TIMINGS.keys())
def test_the_estimate_is_within_a_factor_3_of_the_stated_timings(build, order, seconds):
    estimate = evaluation._estimated_nanoseconds(build(), order) / 1e9
    assert seconds / 3 <= estimate <= 3 * seconds


def test_the_estimate_grows_with_the_field_points_and_the_order():
    one, few, many = (segments_problem().with_field_points(0, n) for n in (1, 11, 21))
    per_ten = evaluation._estimated_nanoseconds(few, 2) - evaluation._estimated_nanoseconds(one, 2)
    assert per_ten > 0
    assert evaluation._estimated_nanoseconds(many, 2) - evaluation._estimated_nanoseconds(few, 2) == per_ten
    assert evaluation._estimated_nanoseconds(few, 3) > evaluation._estimated_nanoseconds(few, 2)


@pytest.mark.parametrize("n_points", [1, 15, 16, 40, 1000, 1601, 100_003])
def test_chunks_of_a_bar_never_fall_below_a_whole_point_call(n_points):
    size = evaluation._progress_chunk_size(n_points)
    last = n_points % size
    assert size >= n_points or (size >= evaluation._WHOLE_POINT_CALL
                                and (last == 0 or last >= evaluation._WHOLE_POINT_CALL))
    assert -(-n_points // size) <= evaluation._PROGRESS_STEPS
