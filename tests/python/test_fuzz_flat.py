"""Seeded mutation fuzzing of the flat entry points (zyn_c_backend's and the
truncated engine's two). Valid batches are mutated (counts, header entries,
exponents up to huge ones, lengths, dtypes, NaN and infinite coefficients,
every length scaled by up to 1e±15, wrong types, orders); every call must
succeed with a well-formed result or raise ValueError, TypeError or
MemoryError, and the next valid call must give the same bits as before.
The truncated engine must refuse non-finite input with ValueError, and on a
sample of calls its result must equal a high-precision reference's. Now and
then a costly valid batch (a large basis, one pair of order 90, segments in
six variables) runs under a short time budget: its alarm must stop it
within a second. The loop runs in a child process, so a crash fails the
test instead of ending it.

Seeds come from random_cases; each case makes ZYN_FUZZ_CALLS calls (1500 by
default), the same ones for the same seed, so ZYN_TEST_MULTIPLIER scales
the whole run with the cases. ZYN_FUZZ_TRACE=1 prints every call to
stderr before it is made."""

import json
import math
import os
import random
import resource
import signal
import subprocess
import sys
import time
import warnings

import numpy as np
import pytest

import taylor_reference
from child_process import child_env
from cpu_clock import per_wall_second
from engine_output import assert_fields_match, read_engine_output
from random_cases import case_seeds

CALLS = int(os.environ.get("ZYN_FUZZ_CALLS", "1500"))

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
# Inputs whose estimated work is above these are counted, not called: a few
# huge exponents legitimately make millions of distinct terms.
MAX_UNTRUNCATED_TERMS = 100_000  # distinct terms per pair times pairs
MAX_TAYLOR_WORK = 2_000_000  # basis size times pairs
MAX_TAYLOR_BASIS = 100_000
# And every call gets a budget of the process's CPU time (a loaded machine
# stretches neither budgets nor latencies): both modules answer signals
# during a call, the truncated engine within a second of work per core.
CALL_SECONDS = 5.0
COSTLY_SECONDS = 0.3
MAX_ALARM_LATENCY = 1.0
# One call in this many is a costly valid batch of the truncated engine.
COSTLY_EVERY = 100
# The truncated engine's results of one call in this many that succeed are
# checked against the reference (when it is quick: small orders).
REFERENCE_EVERY = 3
REFERENCE_MAX_ORDER = 4


class CallOverBudget(Exception):
    pass


# ---------------------------------------------------------------- layouts


class Layout:
    def __init__(self, header, groups):
        self.header = header  # number of header entries; the last is the dimension
        self.groups = groups  # (header entry of the item count, series per item)

    def n_counts(self, shapes):
        return self.header + sum(components * shapes[entry] for entry, components in self.groups)


FIELD = Layout(4, [(0, 3), (1, 3), (2, 3)])  # sources, dl vectors, field points
SEGMENTS = Layout(3, [(0, 3), (0, 3), (0, 1), (1, 3)])  # starts, ends, currents, field points


def series_terms(rng, dimension, variables):
    """A constant plus unit-coefficient-ish linear terms in `variables`."""
    constant = complex(rng.uniform(-1, 1), rng.choice([0.0, 0.0, rng.uniform(-0.1, 0.1)]))
    terms = [((0,) * dimension, constant)]
    for v in sorted(variables, reverse=True):  # canonical order for exponents 0 and 1
        exponents = [0] * dimension
        exponents[v] = 1
        terms.append((tuple(exponents), complex(rng.uniform(-0.2, 0.2), 0.0)))
    return terms if rng.random() > 0.1 else []  # now and then the zero series


def random_batch(rng, layout):
    """A valid batch: few items, dimension 0 to 2, field points linear in at
    most two variables, everything else constant or linear in x0."""
    dimension = rng.randrange(3)
    counts = [rng.randrange(4) for _ in range(layout.header - 1)] + [dimension]
    if layout is FIELD:
        counts[1] = counts[0] + rng.randrange(2)
    shapes, exponents, coeffs = list(counts), [], []
    field_group = len(layout.groups) - 1
    for g, (entry, components) in enumerate(layout.groups):
        for _ in range(components * counts[entry]):
            if dimension == 0:
                variables = []
            elif g == field_group:
                variables = rng.sample(range(dimension), rng.randrange(1, dimension + 1) if rng.random() < 0.3 else 1)
            else:
                variables = [0] if rng.random() < 0.2 else []
            terms = series_terms(rng, dimension, variables)
            shapes.append(len(terms))
            for term_exponents, coeff in terms:
                exponents.extend(term_exponents)
                coeffs.append(coeff)
    return {"exponents": exponents, "coeffs": coeffs, "shapes": shapes, "order": rng.randrange(5)}


def flat_case(header, all_series, order):
    """A batch from its header and its series, each a list of (exponents, coeff)."""
    shapes, exponents, coeffs = list(header), [], []
    for terms in all_series:
        shapes.append(len(terms))
        for term_exponents, coeff in terms:
            exponents.extend(term_exponents)
            coeffs.append(coeff)
    return {"exponents": exponents, "coeffs": coeffs, "shapes": shapes, "order": order}


def moved_vector(values, dimension, first_variable=None):
    """Three series: values[c], plus x_(first_variable + c) when given."""
    vector = []
    for c, value in enumerate(values):
        terms = [((0,) * dimension, complex(value))] if value else []
        if first_variable is not None:
            terms.append((tuple(int(v == first_variable + c) for v in range(dimension)), 1.0))
        vector.append(terms)
    return vector


def costly_element(dimension, order):
    """One element and a field point moving in x0, x1, x2."""
    vectors = [moved_vector((1.0, 0, 0), dimension), moved_vector((0, 1.0, 0), dimension),
               moved_vector((0.2, 0.1, 0.3), dimension, 0)]
    return flat_case([1, 1, 1, dimension], [s for vector in vectors for s in vector], order)


def costly_segments(n_segments, dimension, order):
    """Segments around a circle, moved by x3, x4, x5 when there are six
    variables, and a field point moving in x0, x1, x2."""
    moved = 3 if dimension == 6 else None
    phi = 2 * np.pi * np.arange(n_segments + 1) / n_segments
    corners = [(np.cos(p), np.sin(p), 0.0) for p in phi]
    series = [s for corner in corners[:-1] for s in moved_vector(corner, dimension, moved)]
    series += [s for corner in corners[1:] for s in moved_vector(corner, dimension, moved)]
    series += [[((0,) * dimension, 1.0)]] * n_segments
    series += moved_vector((0.2, 0.1, 0.3), dimension, 0)
    return flat_case([n_segments, 1, dimension], series, order)


# Valid batches the truncated engine takes seconds to minutes over: one pair
# of order 90, a basis of 57 million monomials, one of 30 million in ten
# variables, pairs of segments in six variables.
COSTLY = [("segments", lambda: costly_segments(1, 3, 90)), ("taylor", lambda: costly_element(3, 700)),
          ("taylor", lambda: costly_element(10, 20)), ("segments", lambda: costly_segments(256, 6, 9))]


# -------------------------------------------------------------- mutations

INTERESTING_INTS = [-1, 0, 1, 2, 3, 7, 255, 256, 65536, 2**30, 715827882, 715827883,
                    INT32_MAX, INT32_MIN, 2**31, 2**32 + 1, -(2**63), 2**64]
INTERESTING_FLOATS = [0.5, 1.0, 1.9, -0.0, math.nan, math.inf, -math.inf, 1e300]
INTERESTING_COEFFS = [math.nan, math.inf, -math.inf, 1e308, -1e308, 5e-324, 0.0, 1e-30,
                      complex(math.nan, 1.0), complex(1e308, 1e308), complex(0.0, math.inf)]
INTERESTING_ORDERS = [-1, 0, 1, 6, 12, 64, 2**31, 2**70, 1.5, "2", None, True, np.int64(3), np.uint8(2)]
# No list among them: the mutations below change lists only.
WRONG_TYPES = [None, "text", {"a": 1}, ([1, 2], [3]), 3, np.zeros((2, 0)), b"\x01\x02"]


# Each takes the values as a list; an argument a mutation replaced by
# something else is left alone.
def set_entry(rng, values, choices):
    if isinstance(values, list) and values:
        values[rng.randrange(len(values))] = rng.choice(choices)


def nudge_entry(rng, values, header):
    if isinstance(values, list) and values:
        k = rng.randrange(min(len(values), header)) if rng.random() < 0.5 else rng.randrange(len(values))
        values[k] += rng.choice([-1, 1])


def change_length(rng, values, filler):
    if not isinstance(values, list):
        return
    if values and rng.random() < 0.5:
        del values[rng.randrange(len(values)):]
    else:
        values.extend(filler() for _ in range(rng.randrange(1, 6)))


def mutate(rng, case, layout):
    """One fault a caller could make; returns its name."""
    exps, coeffs, shapes = case["exponents"], case["coeffs"], case["shapes"]
    mutation = rng.choice([
        "shapes_entry", "shapes_nudge", "shapes_length", "exponent_entry", "exponent_huge",
        "exponent_float", "exponents_length", "coeff_entry", "coeffs_length", "scale", "order", "wrong_type",
    ])
    if mutation == "shapes_entry":
        set_entry(rng, shapes, INTERESTING_INTS)
    elif mutation == "shapes_nudge":
        nudge_entry(rng, shapes, layout.header)
    elif mutation == "shapes_length":
        change_length(rng, shapes, lambda: rng.randrange(3))
    elif mutation == "exponent_entry":
        set_entry(rng, exps, INTERESTING_INTS)
    elif mutation == "exponent_huge":
        set_entry(rng, exps, [rng.randrange(2**20, INT32_MAX), -rng.randrange(1, 2**31), rng.randrange(2, 40)])
    elif mutation == "exponent_float":
        set_entry(rng, exps, INTERESTING_FLOATS)
    elif mutation == "exponents_length":
        change_length(rng, exps, lambda: rng.randrange(3))
    elif mutation == "coeff_entry":
        set_entry(rng, coeffs, INTERESTING_COEFFS)
    elif mutation == "coeffs_length":
        change_length(rng, coeffs, lambda: complex(rng.uniform(-1, 1), 0))
    elif mutation == "scale":  # every coefficient: lengths, dl and currents alike
        factor = 10.0 ** rng.randint(-15, 15)
        if isinstance(coeffs, list):
            coeffs[:] = [c * factor for c in coeffs]
    elif mutation == "order":
        case["order"] = rng.choice(INTERESTING_ORDERS)
    else:
        case[rng.choice(["exponents", "coeffs", "shapes"])] = rng.choice(WRONG_TYPES)
    return mutation


def as_array(values, dtype):
    """values in this dtype, or as the list itself when NumPy refuses."""
    try:
        with np.errstate(over="ignore", invalid="ignore"):  # 1e308 as complex64 is inf: a fine input
            return np.array(values, dtype=dtype)
    except (ValueError, TypeError, OverflowError):
        return values


def with_dtype(rng, values, dtypes):
    if not isinstance(values, list):
        return values
    dtype = rng.choice(dtypes)
    if dtype == "list":
        return values
    if dtype == "two_axis":
        padded = values + [0] * (len(values) % 2)
        return as_array([padded[k : k + 2] for k in range(0, len(padded), 2)], np.int64)
    if np.dtype(dtype).kind == "f":
        values = [v.real if isinstance(v, complex) else v for v in values]
    return as_array(values, dtype)


def arguments(rng, case):
    exps = with_dtype(rng, case["exponents"],
                      [np.int32] * 4 + [np.int64, np.float64, np.uint64, np.int8, bool, "list"])
    coeffs = with_dtype(rng, case["coeffs"],
                        [np.complex128] * 4 + [np.complex64, np.float64, np.float32, object, "list"])
    shapes = with_dtype(rng, case["shapes"], [np.int32] * 4 + [np.int64, np.float64, np.uint16, "two_axis", "list"])
    return exps, coeffs, shapes


# ------------------------------------------------------- cost and checks


def int_values(argument):
    """The argument's values as ints when int32 holds them all exactly
    (what the modules accept), else None."""
    try:
        items = np.asarray(argument, dtype=object).ravel().tolist()
        values = [complex(item) for item in items]
    except (ValueError, TypeError, OverflowError):
        return None
    if not all(v.imag == 0 and math.isfinite(v.real) and v.real == int(v.real) for v in values):
        return None
    ints = [int(v.real) for v in values]
    return ints if all(INT32_MIN <= v <= INT32_MAX for v in ints) else None


def n_values(argument):
    try:
        return np.asarray(argument).size
    except (ValueError, TypeError):
        return None


def read_batch(layout, exps, n_coeffs, shapes):
    """Header, term exponent rows and item counts of a batch the modules
    would accept, or None."""
    if exps is None or n_coeffs is None or shapes is None:
        return None
    if len(shapes) < layout.header or min(shapes[: layout.header]) < 0:
        return None
    n_counts = layout.n_counts(shapes)
    if len(shapes) < n_counts or min(shapes[layout.header : n_counts], default=0) < 0:
        return None
    dimension, n_terms = shapes[layout.header - 1], sum(shapes[layout.header : n_counts])
    if len(exps) < n_terms * dimension or n_coeffs < n_terms:
        return None
    rows = {tuple(exps[t * dimension : (t + 1) * dimension]) for t in range(n_terms)} if dimension else set()
    return {"dimension": dimension, "rows": rows, "items": shapes[: layout.header - 1], "n_terms": n_terms,
            "shapes": shapes[:n_counts]}


def coefficient_values(argument, n_terms):
    """The first n_terms coefficients as the modules read them (complex128), or None."""
    try:
        with np.errstate(over="ignore", invalid="ignore"):
            values = np.asarray(argument).astype(np.complex128).reshape(-1)
    except (ValueError, TypeError, OverflowError):
        return None
    return values[:n_terms] if values.size >= n_terms else None


def estimated_work(entry_point, batch, order):
    """Within the budget: True; beyond: False."""
    if batch is None:
        return True  # refused before any work
    dimension, items = batch["dimension"], batch["items"]
    if entry_point == "c_backend":
        n_sources, _, n_points = items
        # |r|^-3 times dl x r has degree 92 in the distinct non-constant monomials.
        m = sum(1 for row in batch["rows"] if any(row))
        return n_sources * n_points * math.comb(92 + m, m) <= MAX_UNTRUNCATED_TERMS
    if not isinstance(order, (int, np.integer)) or isinstance(order, bool) or not 0 <= order <= INT32_MAX:
        return True  # the order is refused
    basis = math.comb(int(order) + dimension, dimension)
    if basis > 2**32:
        return True  # refused: the basis does not fit 32-bit indices
    pairs = items[0] * items[-1]
    return basis <= MAX_TAYLOR_BASIS and basis * max(pairs, 1) <= MAX_TAYLOR_WORK


def output_faults(result, n_field_points, dimension):
    """What is wrong with a result's layout, or None."""
    if sorted(result) != ["coeffs", "exponents", "shapes"]:
        return f"keys {sorted(result)}"
    shapes, coeffs, exps = result["shapes"], result["coeffs"], result["exponents"]
    if shapes.dtype != np.int32 or exps.dtype != np.int32 or coeffs.dtype != np.complex128:
        return f"dtypes {shapes.dtype}, {exps.dtype}, {coeffs.dtype}"
    if shapes.shape != (3 * n_field_points + 1,) or shapes[0] != n_field_points:
        return f"shapes {shapes.shape} starting {shapes[:1]} for {n_field_points} field points"
    n_terms = int(shapes[1:].astype(np.int64).sum())
    if shapes[1:].min(initial=0) < 0 or coeffs.shape != (n_terms,) or exps.shape != (n_terms, dimension):
        return f"{n_terms} terms, coeffs {coeffs.shape}, exponents {exps.shape}"
    return None


# ------------------------------------------------------------ the loop


def entry_points():
    import zyn_c_backend
    from zyn_tools import _taylor

    return {
        "c_backend": (FIELD, lambda e, c, s, order: zyn_c_backend.biot_savart_c_from_flat_numpy(e, c, s)),
        "taylor": (FIELD, _taylor.biot_savart_taylor),
        "segments": (SEGMENTS, _taylor.biot_savart_segments_taylor),
    }


def result_bytes(result):
    return [result[key].tobytes() for key in ("exponents", "coeffs", "shapes")]


class AlarmAnswered(Exception):
    """The call stopped for its alarm, `latency` CPU seconds after it rang."""

    def __init__(self, latency):
        super().__init__(f"answered its alarm after {latency:.2f} s")
        self.latency = latency


def call_within_budget(function, args, seconds):
    rings = time.process_time() + seconds
    signal.setitimer(signal.ITIMER_PROF, seconds)
    try:
        return function(*args)
    except CallOverBudget:
        raise AlarmAnswered(time.process_time() - rings) from None
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)


def reference_faults(name, args, result, batch):
    """How the truncated engine's result differs from the reference's, or None."""
    exps, coeffs, _, order = args
    reference = (taylor_reference.biot_savart_taylor if name == "taylor"
                 else taylor_reference.biot_savart_segments_taylor)
    expected = reference(int_values(exps), coefficient_values(coeffs, batch["n_terms"]), batch["shapes"], order)
    try:
        assert_fields_match(read_engine_output(result, batch["items"][-1], batch["dimension"]), expected, order,
                            "differs from the reference")
    except AssertionError as difference:
        return str(difference)[:400]
    return None


def checks_reference(name, args, result, batch):
    """Whether the reference is quick and meaningful for this call: small
    order, some variables, inputs and output well inside the double range."""
    values = coefficient_values(args[1], batch["n_terms"])
    return (name != "c_backend" and batch["dimension"] > 0 and isinstance(args[3], (int, np.integer))
            and 0 <= args[3] <= REFERENCE_MAX_ORDER and values is not None and np.all(np.abs(values) < 1e100)
            and np.all(np.isfinite(result["coeffs"])))


def limit_address_space(extra_bytes):
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + extra_bytes, resource.getrlimit(resource.RLIMIT_AS)[1]))


def over_budget(number, frame):
    raise CallOverBudget()


def next_call(rng, points):
    """The entry point and arguments of the next call, what was done to
    them, and its time budget: a mutated batch, or now and then a costly
    valid one of the truncated engine."""
    if rng.randrange(COSTLY_EVERY) == 0:
        name, make = rng.choice(COSTLY)
        case, mutations, seconds = make(), ["costly"], COSTLY_SECONDS
    else:
        name = rng.choice(list(points))
        case = random_batch(rng, points[name][0])
        mutations = [mutate(rng, case, points[name][0]) for _ in range(rng.choice([1, 1, 2, 3]))]
        seconds = CALL_SECONDS
    return name, (*arguments(rng, case), case["order"]), mutations, seconds


def call_faults(name, args, batch, result):
    """What is wrong with a successful call's result, or None."""
    if batch is None:
        return "accepted a batch that is not valid"
    values = coefficient_values(args[1], batch["n_terms"])
    if name != "c_backend" and values is not None and not np.all(np.isfinite(values)):
        return "took a coefficient that is not finite"
    return output_faults(result, batch["items"][-1], batch["dimension"])


def fuzz(seed, calls):
    """Makes `calls` calls, drawn from `seed` alone."""
    rng = random.Random(seed)
    points = entry_points()
    references = {}
    for name, (layout, function) in points.items():
        reference = random_batch(rng, layout)
        args = (np.array(reference["exponents"], np.int32), np.array(reference["coeffs"]),
                np.array(reference["shapes"], np.int32), 3)
        references[name] = (args, result_bytes(function(*args)))
    signal.signal(signal.SIGPROF, over_budget)
    warnings.simplefilter("ignore", RuntimeWarning)  # coefficients beyond the double range: a fine outcome
    limit_address_space(3 * 2**30)

    counts = {"calls": 0, "succeeded": 0, "ValueError": 0, "TypeError": 0, "MemoryError": 0,
              "skipped_costly": 0, "over_budget": 0, "costly": 0, "checked_against_reference": 0}
    failures = []
    checkable = 0
    start = time.monotonic()
    for call in range(calls):
        if len(failures) >= 10:
            break
        name, args, mutations, seconds = next_call(rng, points)
        layout, function = points[name]
        batch = read_batch(layout, int_values(args[0]), n_values(args[1]), int_values(args[2]))
        counts["costly"] += mutations == ["costly"]
        if not estimated_work(name, batch, args[3]):
            if name == "c_backend":  # its pairs are not interrupted midway
                counts["skipped_costly"] += 1
                continue
            seconds = COSTLY_SECONDS
        context = f"seed {seed}, call {call}: {name}, {mutations}"
        counts["calls"] += 1
        if os.environ.get("ZYN_FUZZ_TRACE"):
            print(context, repr(args), file=sys.stderr, flush=True)
        try:
            result = call_within_budget(function, args, seconds)
            fault = call_faults(name, args, batch, result)
            if fault is None and checks_reference(name, args, result, batch):
                checkable += 1
                if checkable % REFERENCE_EVERY == 0:
                    counts["checked_against_reference"] += 1
                    fault = reference_faults(name, args, result, batch)
            if fault:
                failures.append(f"{context}: {fault}")
            counts["succeeded"] += 1
            del result
        except (ValueError, TypeError, MemoryError) as error:
            counts[type(error).__name__] += 1
        except AlarmAnswered as alarm:
            counts["over_budget"] += 1
            if name != "c_backend" and alarm.latency > MAX_ALARM_LATENCY * per_wall_second():
                failures.append(f"{context}: {alarm}")
        except BaseException as error:  # anything else is a fault of the module
            failures.append(f"{context}: {type(error).__name__}: {error}")
        args, expected = references[name]
        if result_bytes(function(*args)) != expected:
            failures.append(f"{context}: the next valid call differs")
    return {"seed": seed, "seconds": round(time.monotonic() - start, 1), **counts, "failures": failures}


@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.slow
def test_mutated_batches_fail_cleanly_and_leave_the_module_sound_randomized(tmp_path, seed):
    code = f"import json, test_fuzz_flat; print(json.dumps(test_fuzz_flat.fuzz({seed}, {CALLS})))"
    child = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=child_env(), capture_output=True,
                           text=True, timeout=600 + CALLS)
    assert child.returncode == 0, f"seed {seed}: the fuzzing process ended with {child.returncode}\n{child.stderr}"
    report = json.loads(child.stdout)
    print(json.dumps({key: value for key, value in report.items() if key != "failures"}))
    assert report["failures"] == [], report
    # The mutations reach every outcome, so the run tested something.
    assert report["succeeded"] > 10 and report["ValueError"] > 10 and report["TypeError"] > 0, report
    assert report["costly"] > 0 and report["checked_against_reference"] > 0, report
