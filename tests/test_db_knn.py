"""knn_query: the merged search as (indices, scores) arrays, best first, padded."""

import numpy as np
import pytest
from serving_data import acts, build

from zizozova import DB


@pytest.fixture(params=["a", "r"])
def db(request, db_path, rng):
    build(db_path, rng)
    with DB(db_path, request.param) as d:
        yield d


def check_rows(indices, scores, merged, k):
    """Each row holds its merged dict's entries sorted by score, then the padding."""
    assert indices.shape == scores.shape == (len(merged), k)
    assert indices.dtype == np.int64 and scores.dtype == np.float32
    for row_i, row_s, want in zip(indices, scores, merged):
        n = len(want)
        assert row_i[n:].tolist() == [-1] * (k - n) and row_s[n:].tolist() == [-np.inf] * (k - n)
        assert row_s[:n].tolist() == sorted(want.values(), reverse=True)
        assert {int(i): float(s) for i, s in zip(row_i[:n], row_s[:n])} == want  # ties in any order


@pytest.mark.parametrize("k", [1, 5, 10, 400])
def test_rows_are_the_sorted_merged_dicts(db, k):
    q = acts(np.random.default_rng(2), 25)
    merged = db.search(q, k)
    for _ in range(2):  # the second one warm on a read-only database
        indices, scores = db.knn_query(q, k=k)
        check_rows(indices, scores, merged, k)
        assert db.cache == {}
    assert any(len(m) < 400 for m in merged)  # k = 400 pads


def test_queries_without_tables_are_all_padding(db):
    indices, scores = db.knn_query({"nothing": np.ones((3, 2))}, 2)
    assert indices.tolist() == [[-1, -1]] * 3 and np.isneginf(scores).all()


def test_zero_k_and_one_dimensional_first_entry(db):
    rng = np.random.default_rng(3)
    indices, scores = db.knn_query(acts(rng, 4), 0)
    assert indices.shape == scores.shape == (4, 0)
    # A 1-D first entry of batch length is one row: one query, as search gives.
    q = {"fc/x": rng.random(12, dtype=np.float32), ".pred": rng.random((12, 5), dtype=np.float32)}
    merged = db.search(q, 3)
    check_rows(*db.knn_query(q, 3), merged, 3)
    assert len(merged) == 1


def test_ties_keep_first_appearance(db_path):
    with DB(db_path) as d:
        for i in (4, 2, 9):
            d.add({"a": np.array([[1.0]])}, i)
        indices, _ = d.knn_query({"a": np.array([[1.0]])}, 4)
        assert indices.tolist() == [[*d.search({"a": np.array([[1.0]])}, 4)[0], -1]]


@pytest.mark.parametrize(
    "q, k, exc, text",
    [
        ({"a": np.ones((4, 2)), "b": np.ones((2, 2))}, 3, ValueError,
         "Activation arrays differ in batch length: 'b' has 2, the batch 4."),
        ({"a": np.ones((2, 2))}, -1, ValueError, "k must be non-negative, got -1."),
        ({"a": np.ones((2, 2))}, 2.0, TypeError, "k must be an integer, got float."),
        ({"a": np.ones((2, 2))}, True, TypeError, "k must be an integer, got bool."),
        ({"a": np.ones((2, 2))}, 2**31, OverflowError, "value too large to convert to int"),
        ({"a": np.ones((2, 2)), "b": np.ones((2, 2))}, 2**30, OverflowError,
         "value too large to convert to int"),
    ],
)  # fmt: skip
def test_errors(db, q, k, exc, text):
    with pytest.raises(exc) as e:
        db.knn_query(q, k)
    assert e.value.args[0] == text and db.cache == {}


def test_empty_mapping_fails_like_search(db):
    with pytest.raises(ValueError):
        db.knn_query({})


def test_index_beyond_int64_is_refused(db_path):
    with DB(db_path) as d:
        d.add({"a": np.array([[1.0]])}, [2**63])
        with pytest.raises(OverflowError) as e:
            d.knn_query({"a": np.array([[1.0]])}, 1)
        assert "int64" in e.value.args[0]
        assert d.search({"a": np.array([[1.0]])}, 1) == [{2**63: 1.0}]
