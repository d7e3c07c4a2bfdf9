"""Searching: per-layer answers, the weighted merge and the k-best cut."""

import numpy as np
import pytest

from zizozova import DB


def put(db, key, pairs):
    """Store a table of (index, value) pairs under key."""
    t = db._create_table(key)
    for i, v in pairs:
        t.add(i, v)
    db._clear_cache()


@pytest.fixture
def example(db_path):
    """Two one-unit layers: a answers 5 -> 0.75, 7 -> 0.5 and b answers 7 -> 0.75, 9 -> 0.5
    for the query value 1.0."""
    db = DB(db_path)
    put(db, "table_a_0", [(5, 2.0), (7, 0.5)])
    put(db, "table_b_0", [(7, 2.0), (9, 0.5)])
    yield db
    db.close()


Q = {"a": np.array([[1.0]]), "b": np.array([[1.0]])}


def test_worked_example(example):
    [merged] = example.search(Q, k=2)
    assert list(merged.items()) == [(7, 3.5), (9, 2.0)]
    [merged] = example.search(Q, k=3)
    assert merged == {5: 0.75, 7: 3.5, 9: 2.0} and list(merged)[-1] == 9
    [merged] = example.search(Q, 1)
    assert list(merged.items()) == [(7, 3.5)]
    assert example.cache == {}


def test_layer_order_sets_weights(example):
    [merged] = example.search({"b": Q["b"], "a": Q["a"]}, k=3)
    assert merged == {7: 0.75 + 4 * 0.5, 9: 0.5, 5: 3.0} and list(merged)[-1] == 5
    [merged] = example.search({"b": Q["b"], "a": Q["a"]}, k=2)
    assert merged == {7: 2.75, 5: 3.0}


@pytest.mark.parametrize("k", [0, -2])
def test_non_positive_k_gives_empty_dicts(example, k):
    assert example.search(Q, k=k) == [{}]


def test_raw_answers(example):
    raw = example.search(Q, k=1, _postprocess=False)
    assert list(raw) == ["a", "b"]
    [(idx_a, sc_a)] = raw["a"]
    assert idx_a.tolist() == [7] and sc_a.tolist() == [0.5]  # 0.5 lies nearer to 1.0 than 2.0
    assert idx_a.dtype == np.uint16 and sc_a.dtype == np.float32


def test_missing_tables_answer_empty(example):
    raw = example.search({"a": np.array([[0.0, 1.0]])}, _postprocess=False)
    [(i, s)] = raw["a"]
    assert i.dtype == np.uint16 and s.dtype == np.float32 and len(i) == len(s) == 0
    assert example.search({"zz": np.array([[1.0], [2.0]])}) == [{}, {}]


def test_merge_matches_raw_answers(db_path, rng):
    acts = {"l1": rng.random((40, 6)), "l2": rng.random((40, 3)), "l3": rng.random((40, 4))}
    with DB(db_path) as db:
        for start in range(0, 200, 40):
            db.add({k: rng.random(v.shape) for k, v in acts.items()}, start)
        queries = {k: v[:8] for k, v in acts.items()}
        raw = db.search(queries, k=5 * len(queries), _postprocess=False)
        merged = db.search(queries, k=5)
    for i, got in enumerate(merged):
        total = {}
        for pos, answers in enumerate(raw.values(), start=1):
            idxs, scores = answers[i]
            for d, s in zip(idxs.tolist(), scores.tolist()):
                total[d] = np.float32(total.get(d, 0.0)) + np.float32(pos * pos) * np.float32(s)
        assert len(got) == min(5, len(total))
        best = sorted(total.values(), reverse=True)
        cut = best[len(got) - 1]
        assert all(total[d] >= cut for d in got)
        assert got == pytest.approx({d: float(total[d]) for d in got})
        assert list(got) == [d for d in total if d in got]  # first-appearance order


def test_lengths_differ_returns_none(example):
    assert example.search({"a": np.ones((4, 2)), "b": np.ones((2, 2))}) is None
    assert example.cache == {}


def test_short_layer_contributes_where_it_answers(example):
    acts = {"a": np.array([[1.0], [1.0]]), "b": np.array([1.0, 0.5])}
    first, second = example.search(acts, k=3)
    assert first == {5: 0.75, 7: 3.5, 9: 2.0}
    assert second == {5: 0.75, 7: 0.5}
    [only] = example.search({"b": np.array([1.0, 0.5]), "a": np.array([[1.0], [1.0]])}, k=3)
    assert only == {7: 0.75 + 4 * 0.5, 9: 0.5, 5: 3.0}


def test_search_creates_nothing_and_rewrites_nothing(example):
    before = sorted(example.file.keys())
    example.search({"a": np.array([[1.0, 2.0]])})
    assert sorted(example.file.keys()) == before


@pytest.mark.parametrize(
    "k, exc, text",
    [
        ("x", TypeError, "k must be an integer, got str."),
        (None, TypeError, "k must be an integer, got NoneType."),
        (2**31, OverflowError, "value too large to convert to int"),
    ],
)
def test_bad_k(example, k, exc, text):
    with pytest.raises(exc) as e:
        example.search(Q, k=k)
    assert str(e.value) == text


class CountedInt:
    """An integer-like count that records how often it is converted."""

    def __init__(self, value, log):
        self.value, self.log = value, log

    def __mul__(self, other):
        return CountedInt(self.value * other, self.log)

    def __int__(self):
        self.log.append(self.value)
        return self.value


@pytest.mark.parametrize("postprocess, per_table", [(True, 4), (False, 2)])
def test_count_is_converted_once_per_search(example, postprocess, per_table):
    """Every table of a search is asked for the same count: it is converted once, not once
    per table; the merge converts k itself once more for its cut."""
    log = []
    batch = {"a": np.array([[1.0], [2.0], [0.5]]), "b": np.array([[1.0], [2.0], [0.5]])}
    example.search(batch, k=CountedInt(2, log), _postprocess=postprocess)
    assert log == ([per_table, 2] if postprocess else [per_table])


def test_exact_zero_match_scores_one(db_path):
    with DB(db_path) as db:
        put(db, "table_z_0", [(1, 0.0), (2, 0.5)])
        assert db.search({"z": np.array([[0.0]])}, k=2) == [{1: 1.0, 2: 0.5}]
        assert db.search({"z": np.array([[0.25]])}, k=2) == [{1: 0.0, 2: 0.75}]


def test_bad_entries(example):
    with pytest.raises(TypeError, match=r"numpy\.ndarray"):
        example.search({"a": [[1.0]]})
    with pytest.raises(ValueError, match="Preprocessor not specified"):
        example.search({"a": np.ones((1, 2, 2))})
    with pytest.raises(ValueError):
        example.search({})


def test_search_after_reopen_uses_stored_preprocessor(db_path, rng):
    imgs = rng.random((20, 3, 4, 4)).astype(np.float32)
    with DB(db_path, preprocessor="image") as db:
        db.add({"conv": imgs}, 0)
    with DB(db_path, "r") as db:
        merged = db.search({"conv": imgs[:5]}, k=1)
    assert [list(m) for m in merged] == [[0], [1], [2], [3], [4]]
