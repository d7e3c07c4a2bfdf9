"""Nearest-value search and the typed search methods."""

import math
import warnings
from decimal import Decimal

import numpy as np
import pytest

from zizozova import Table


def make(vals, idxs=None, dtype="uint16"):
    vals = np.array(vals, dtype=np.float32)
    idxs = np.arange(10, 10 + len(vals)) if idxs is None else idxs
    return Table(np.array(idxs, dtype=dtype), vals)


def as_set(result):
    ids, scores = result
    return {(int(i), float(s)) for i, s in zip(ids, scores)}


@pytest.fixture
def four():
    # values 0.5, 1.0, 2.0, 4.0 under sample indices 10..13
    return make([0.5, 1.0, 2.0, 4.0])


def check_answer(result, dtype="uint16"):
    ids, scores = result
    assert type(result) is tuple and len(result) == 2
    assert isinstance(ids, np.ndarray) and ids.dtype == np.dtype(dtype) and ids.ndim == 1
    assert isinstance(scores, np.ndarray) and scores.dtype == np.float32 and scores.ndim == 1
    assert len(ids) == len(scores)
    return as_set(result)


@pytest.mark.parametrize(
    "val, k, expect",
    [
        (2.0, 2, {(12, 1.0), (11, 0.5)}),
        (2.0, 4, {(10, 0.0), (11, 0.5), (12, 1.0), (13, 0.75)}),
        (2.0, 10, {(10, 0.0), (11, 0.5), (12, 1.0), (13, 0.75)}),
        (2.0, 0, set()),
        (2.0, -3, set()),
        (2.0, -(2**31), set()),
        (100.0, 1, {(13, 0.0)}),  # above every value; distance 96 exceeds 8
        (-5.0, 1, {(10, 0.0)}),  # below every value
        (0.5, 1, {(10, 1.0)}),
        (4.0, 2, {(13, 1.0), (12, 0.5)}),
        (2.0, 2.9, {(12, 1.0), (11, 0.5)}),  # k truncates toward zero
    ],
)
def test_search_examples(four, val, k, expect):
    assert check_answer(four.search(val, k)) == expect


def test_search_query_rounds_to_float32(four):
    got = check_answer(four.search(1.1, 2))
    q = np.float32(1.1)
    assert {i for i, _ in got} == {11, 10}
    score = dict(got)
    assert score[11] == float(np.float32(1) - (q - np.float32(1)) / np.float32(2))
    assert score[11] == pytest.approx(0.95, abs=1e-6)
    assert score[10] == pytest.approx(0.4, abs=1e-6)
    t = make([0.1])
    assert check_answer(t.search(0.1, 1)) == {(10, 1.0)}


def test_search_by_keyword(four):
    assert as_set(four.search(val=2.0, k=1)) == {(12, 1.0)}
    assert as_set(four.search(2.0, k=1)) == {(12, 1.0)}
    assert as_set(four._search_uint16(k=1, val=2.0)) == {(12, 1.0)}


@pytest.mark.parametrize("method", ["search", "_search_uint16"])
@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1.0,), {}),
        ((1.0, 1, 2), {}),
        ((), {"val": 1.0}),
        ((1.0, 1), {"kk": 1}),
        ((1.0,), {"val": 1.0, "k": 1}),
    ],
)
def test_search_argument_errors(four, method, args, kwargs):
    with pytest.raises(TypeError):
        getattr(four, method)(*args, **kwargs)


def test_empty_table_returns_empty_typed_arrays():
    t = Table()
    for k in (0, 1, 5, -1):
        assert check_answer(t.search(1.0, k)) == set()
    t = make([], dtype="uint64")
    assert check_answer(t.search(1.0, 3), "uint64") == set()


def test_ties_select_either_entry():
    t = make([1.0, 3.0])
    got = check_answer(t.search(2.0, 1))
    assert got in ({(10, 0.5)}, {(11, float(np.float32(1) - np.float32(1) / np.float32(6)))})


def test_search_flushes_pending_pairs_first(four):
    four.add(99, 2.5)
    four.add(98, 2.5)
    got = check_answer(four.search(2.5, 2))
    assert got == {(99, 1.0), (98, 1.0)}
    assert four._flushed is True and four._idxs_buffer == []


def test_search_flushes_even_when_k_is_bad(four):
    four.add(99, 2.5)
    with pytest.raises(OverflowError) as e:
        four.search(2.0, 2147483648)
    assert str(e.value) == "value too large to convert to int"
    assert four._flushed is True and 99 in four.idxs.tolist()


@pytest.mark.parametrize(
    "k, exc, text",
    [
        (2147483648, OverflowError, "value too large to convert to int"),
        (-2147483649, OverflowError, "value too large to convert to int"),
        (2**63 - 1, OverflowError, "value too large to convert to int"),
        (-(2**63), OverflowError, "value too large to convert to int"),
        (2**63, OverflowError, None),
        (2**64, OverflowError, None),
        (1e10, OverflowError, "value too large to convert to int"),
        ("2", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        ([2], TypeError, "an integer is required"),
        (1j, TypeError, "an integer is required"),
    ],
)
@pytest.mark.parametrize("method", ["search", "_search_uint16"])
def test_k_conversion_errors(four, method, k, exc, text):
    with pytest.raises(exc) as e:
        getattr(four, method)(2.0, k)
    if text is not None:
        assert str(e.value) == text


@pytest.mark.parametrize(
    "k, m",
    [
        (True, 1),
        (np.int64(3), 3),
        (np.uint8(2), 2),
        (np.float64(2.9), 2),
        (-0.5, 0),
        (Decimal("3.7"), 3),
        (2147483647, 4),
    ],
)
@pytest.mark.parametrize("method", ["search", "_search_uint16"])
def test_k_conversion_accepts_numbers(four, method, k, m):
    ids, scores = getattr(four, method)(2.0, k)
    assert len(ids) == len(scores) == m


@pytest.mark.parametrize(
    "val",
    [
        2,
        np.float32(2.0),
        np.float64(2.0),
        np.int16(2),
        Decimal("2"),
        np.array([2.0]),
        np.array([[2.0]], dtype=np.float32),
        np.array(2.0),
    ],
)
def test_query_takes_any_real_number_and_one_element_arrays(four, val):
    assert as_set(four.search(val, 1)) == {(12, 1.0)}


@pytest.mark.parametrize("val", ["2.0", None, 1j, np.array([1.0, 2.0]), np.array([])])
def test_bad_query_raises_type_error_before_flushing(four, val):
    four.add(99, 2.5)
    with pytest.raises(TypeError):
        four.search(val, 1)
    assert four._flushed is False and four._idxs_buffer == [99]


def test_flush_failure_propagates_before_k_is_looked_at(four):
    four.add(2**64, 1.0)
    with pytest.raises(IndexError):
        four.search(1.0, "not an int")
    assert four._flushed is False


def test_typed_methods_do_not_flush(four):
    four.add(99, 2.0)
    got = as_set(four._search_uint16(2.0, 1))
    assert got == {(12, 1.0)}
    assert four._flushed is False and four._idxs_buffer == [99]


@pytest.mark.parametrize("dtype", ["uint16", "uint32", "uint64"])
def test_typed_method_matches_index_type(dtype):
    big = {"uint16": 65535, "uint32": 4294967295, "uint64": 2**64 - 1}[dtype]
    t = make([1.0, 2.0], [big, 3], dtype)
    got = check_answer(getattr(t, "_search_" + dtype)(1.0, 1), dtype)
    assert got == {(big, 1.0)}
    assert check_answer(t.search(1.0, 1), dtype) == {(big, 1.0)}
    for other in {"uint16", "uint32", "uint64"} - {dtype}:
        with pytest.raises(ValueError):
            getattr(t, "_search_" + other)(1.0, 1)


def test_widened_table_searches_with_wider_type():
    t = Table()
    t.add(1, 1.0)
    t.add(70000, 2.0)
    ids, _ = t.search(2.0, 1)
    assert ids.dtype == np.uint32 and ids.tolist() == [70000]


@pytest.mark.parametrize(
    "attr, value, exc",
    [
        ("idxs", [10, 11, 12, 13], TypeError),
        ("vals", [0.5, 1.0, 2.0, 4.0], TypeError),
        ("idxs", None, TypeError),
        ("idxs", np.arange(4, dtype=np.int64), ValueError),
        ("idxs", np.arange(4, dtype=np.uint16).reshape(2, 2), ValueError),
        ("idxs", np.arange(4, dtype=">u2"), ValueError),
        ("vals", np.array([0.5, 1.0, 2.0, 4.0]), ValueError),
        ("vals", np.array([0.5, 1.0, 2.0, 4.0], dtype=">f4"), ValueError),
        ("vals", np.array([[0.5, 1.0], [2.0, 4.0]], dtype=np.float32), ValueError),
        ("vals", np.array(0.5, dtype=np.float32), ValueError),
    ],
)
def test_typed_method_checks_arrays(four, attr, value, exc):
    setattr(four, attr, value)
    with pytest.raises(exc):
        four._search_uint16(1.0, 1)


@pytest.mark.parametrize("n_idxs, n_vals", [(3, 4), (4, 3), (0, 4), (4, 0)])
@pytest.mark.parametrize("call", ["search", "_search_uint16", "tobytes"])
def test_arrays_of_different_length_raise_value_error(n_idxs, n_vals, call):
    t = make([0.5, 1.0, 2.0, 4.0])
    t.idxs = t.idxs[:n_idxs].copy()
    t.vals = t.vals[:n_vals].copy()
    with pytest.raises(ValueError):
        if call == "tobytes":
            t.tobytes()
        else:
            getattr(t, call)(4.0, 4)


def test_search_reads_strided_arrays():
    idxs = np.array([10, 0, 11, 0, 12, 0], dtype=np.uint16)[::2]
    vals = np.array([0.5, 9, 1.0, 9, 2.0, 9], dtype=np.float32)[::2]
    t = Table(idxs, vals)
    assert as_set(t.search(1.0, 2)) == {(11, 1.0), (10, 0.5)}
    assert as_set(t.search(2.0, 1)) == {(12, 1.0)}


# --- scores --------------------------------------------------------------------------


def reference(vals, idxs, v, k):
    """The NumPy formulation of the selection and scoring."""
    v = np.float32(v)
    n = len(idxs)
    i = np.searchsorted(vals, v)
    k = max(min(k, n), 0)
    lo, hi = max(i - k, 0), min(i + k, n)
    d = np.abs(np.subtract(vals[lo:hi], v))
    if k == 0:
        return idxs[:0], vals[:0]
    sel = np.argpartition(d, min(k, hi - lo - 1))[:k]
    s = vals[lo + sel]
    with np.errstate(all="ignore"):
        scores = np.maximum(0.0, 1.0 - d[sel] / (2 * np.abs(s)))
    return idxs[lo + sel], scores


@pytest.mark.parametrize("n, k", [(1, 1), (50, 5), (1000, 10), (1000, 1000), (999, 400)])
def test_search_matches_numpy_formulation(rng, n, k):
    vals = np.sort(rng.normal(size=n).astype(np.float32))
    idxs = rng.permutation(n).astype(np.uint16)
    t = Table(idxs, vals)
    for q in [*rng.normal(size=20).tolist(), vals[0], vals[-1], -10.0, 10.0]:
        got_ids, got_scores = t.search(q, k)
        ref_ids, ref_scores = reference(vals, idxs, q, k)
        # Distinct random values: the selection is unique, so compare as sets.
        assert set(got_ids.tolist()) == set(ref_ids.tolist())
        got = dict(zip(got_ids.tolist(), got_scores.tolist()))
        ref = dict(zip(ref_ids.tolist(), ref_scores.tolist()))
        assert got == ref  # same float32 arithmetic, bit for bit


@pytest.mark.parametrize("k", [1, 2, 3, 7, 20])
def test_search_with_duplicates_selects_k_smallest_distances(rng, k):
    vals = np.sort(rng.choice(np.array([-1.0, 0.25, 0.5, 0.5, 1.0, 2.0], np.float32), 40))
    idxs = np.arange(40, dtype=np.uint32)
    t = Table(idxs, vals)
    for q in (0.5, 0.3, 0.75, 1.5, -3.0, 5.0):
        ids, scores = t.search(q, k)
        assert len(set(ids.tolist())) == len(ids) == min(k, 40)
        q32 = np.float32(q)
        d_got = sorted(abs(vals[ids] - q32).tolist())
        d_all = sorted(abs(vals - q32).tolist())[:k]
        assert d_got == d_all
        with np.errstate(all="ignore"):
            s = vals[ids]
            expect = np.maximum(0.0, 1.0 - np.abs(s - q32) / (2 * np.abs(s)))
        assert scores.tolist() == expect.tolist()


def test_score_of_stored_zero_is_one_on_exact_match_else_zero():
    t = make([-1.0, -0.0, 0.0, 1e-30])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert as_set(t.search(0.0, 3)) == {(11, 1.0), (12, 1.0), (13, 0.5)}
        assert as_set(t.search(-0.0, 2)) == {(11, 1.0), (12, 1.0)}
        got = dict(as_set(t.search(1e-6, 4)))
        assert got[11] == 0.0 and got[12] == 0.0 and got[13] == 0.0
        assert got[10] == float(np.float32(1) - (np.float32(1e-6) + np.float32(1)) / np.float32(2))
        got = dict(as_set(t._search_uint16(-1e-6, 3)))
        assert got[11] == 0.0 and got[12] == 0.0


def test_scores_are_relative_to_stored_value():
    t = make([-4.0, 2.0, 100.0])
    got = dict(as_set(t.search(3.0, 3)))
    assert got[11] == 0.75  # 1 - 1/4
    assert got[10] == 0.125  # 1 - 7/8
    assert got[12] == float(np.float32(1) - np.float32(97) / np.float32(200))


def test_scores_with_infinities_and_nan():
    t = make([-math.inf, 1.0, math.inf, math.nan])
    # |inf - inf| is NaN, so the exact match is the farthest candidate, but it scores 1.0.
    assert dict(as_set(make([1.0, math.inf]).search(math.inf, 1))) == {10: 0.0}
    assert dict(as_set(make([1.0, math.inf]).search(math.inf, 2))) == {10: 0.0, 11: 1.0}
    got = dict(as_set(t.search(1.0, 4)))
    assert got[11] == 1.0
    assert math.isnan(got[10]) and math.isnan(got[12]) and math.isnan(got[13])
    got = dict(as_set(t.search(0.5, 2)))  # NaN entries are the farthest
    assert set(got) == {11, 10} or set(got) == {11, 12}
    ids, scores = t.search(math.nan, 2)
    assert len(ids) == 2 and np.isnan(scores).all()


def test_results_are_new_arrays_each_call(four):
    a, _ = four.search(2.0, 2)
    b, _ = four.search(2.0, 2)
    assert a is not b and not np.shares_memory(a, four.idxs)
    a[:] = 0
    assert four.idxs.tolist() == [10, 11, 12, 13]
