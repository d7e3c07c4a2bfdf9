"""knn_query: the merged search as (indices, scores) arrays, best first, padded."""

import json

import h5py
import numpy as np
import pytest
from serving_data import acts, build

from zizozova import DB, merge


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


def test_queries_without_tables_are_all_padding(db_path):
    with DB(db_path) as d:
        d.add({"a": np.array([[1.0, 0.0]])}, 0)  # unit 1 has no table
        indices, scores = d.knn_query({"a": np.array([[0.0, 1.0]] * 3)}, 2)
    assert indices.tolist() == [[-1, -1]] * 3 and np.isneginf(scores).all()


@pytest.mark.parametrize("mode", ["a", "r"])
def test_layers_and_units_the_database_cannot_answer(db_path, rng, mode):
    build(db_path, rng)
    good = acts(rng, 3)
    cases = [
        (
            {**good, "fc.x": good["fc/x"]},
            "The database holds no tables of layer 'fc.x'; the layers it holds are",
        ),
        (
            {**good, "conv": good["conv"][:, :2]},
            "Layer 'conv' was filed with 36 units; the query's activations of it have 18.",
        ),
        (
            {**good, "fc/x": np.ones((3, 13))},
            "Layer 'fc/x' was filed with 12 units; the query's activations of it have 13.",
        ),
    ]
    with DB(db_path, mode) as d:
        stored = list(d.layers())
        for _ in range(2):  # the second time from what a read-only database keeps
            for q, text in cases:
                with pytest.raises(ValueError) as e:
                    d.knn_query(q, 3)
                assert e.value.args[0].startswith(text) and d.cache == {}
            with pytest.raises(ValueError) as e:
                d.knn_query(cases[0][0], 3)
            assert e.value.args[0].endswith(f"are {stored}.")
            assert d.knn_query(good, 3)[0].shape == (3, 3)
        # search keeps its answers: the unknown layer adds no candidates
        merged = d.search(cases[0][0], 3)
        assert len(merged) == 3 and all(len(m) == 3 for m in merged)


def test_files_without_the_unit_record_still_check_what_their_tables_tell(db_path):
    with DB(db_path) as d:
        d.add({"a": np.eye(5)[[1, 4]]}, 0)  # tables of units 1 and 4: at least 5 units
        assert d.file.attrs["units"] == '{"a": [5]}'
        del d.file.attrs["units"]  # as a file written before the record existed
        d._clear_cache()
    with h5py.File(db_path, "r") as f:
        assert "units" not in f.attrs
    for mode in ["a", "r"]:
        with DB(db_path, mode) as d:
            with pytest.raises(ValueError) as e:
                d.knn_query({"a": np.ones((1, 4))}, 1)
            assert e.value.args[0] == (
                "Layer 'a' holds a table of unit 4, more than the query's activations of it have (4 units)."
            )
            assert d.knn_query({"a": np.eye(7)[[4]]}, 1)[0].tolist() == [[1]]  # 7 may be right
            with pytest.raises(ValueError, match="no tables of layer 'b'"):
                d.knn_query({"b": np.ones((1, 4))}, 1)


def test_the_record_follows_adds_merges_and_removals(tmp_path):
    a, b = str(tmp_path / "a.h5"), str(tmp_path / "b.h5")
    with DB(a) as d:
        d.add({"x": np.eye(3), "y": np.ones((3, 2))}, 0)
        d.add({"x": np.eye(4)[:3]}, 3)  # a layer filed with two widths holds both
        with pytest.raises(ValueError, match="filed with 3 or 4 units"):
            d.knn_query({"x": np.ones((1, 5))}, 1)
    with DB(b) as d:
        d.add({"z": np.ones((2, 6))}, 10)
    merge(str(tmp_path / "m.h5"), [a, b])
    with DB(str(tmp_path / "m.h5")) as d:
        assert json.loads(d.file.attrs["units"]) == {"x": [3, 4], "y": [2], "z": [6]}
        d.remove(range(3))  # y loses every table: the record forgets it
        assert json.loads(d.file.attrs["units"]) == {"x": [3, 4], "z": [6]}
        with pytest.raises(ValueError, match="no tables of layer 'y'"):
            d.knn_query({"y": np.ones((1, 2))}, 1)
        d.remove(range(20))
        assert "units" not in d.file.attrs and d.layers() == {}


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
