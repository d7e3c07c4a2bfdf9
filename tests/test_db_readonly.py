"""A database opened read-only keeps decoded tables between calls: same results, bounded memory."""

import numpy as np
import pytest
from serving_data import acts, build

from zizozova import DB


@pytest.fixture
def stored(db_path, rng):
    build(db_path, rng)
    return db_path


@pytest.fixture
def queries(rng):
    return acts(np.random.default_rng(1), 30)


def reference(path, queries, **kw):
    with DB(path, "a") as db:
        return db.search(queries, **kw)


@pytest.mark.parametrize("kw", [{"k": 5}, {"k": 1}, {"k": 0}, {"k": 3, "_postprocess": False}])
def test_repeated_searches_match_a_writable_database(stored, queries, kw):
    want = reference(stored, queries, **kw)
    with DB(stored, "r") as db:
        for _ in range(3):  # cold, then warm
            got = db.search(queries, **kw)
            assert db.cache == {}
            if kw.get("_postprocess", True):
                assert got == want and [list(d) for d in got] == [list(d) for d in want]
            else:
                assert list(got) == list(want)
                for a, b in zip(got.values(), want.values()):
                    for (ia, sa), (ib, sb) in zip(a, b):
                        assert ia.dtype == ib.dtype and ia.tolist() == ib.tolist()
                        assert sa.tolist() == sb.tolist()
        assert 0 < db.read_cache_nbytes <= db.read_cache_limit


@pytest.mark.parametrize("limit", [0, 3000, 20_000])
def test_bounded_memo_keeps_results(stored, queries, limit):
    want = reference(stored, queries, k=4)
    with DB(stored, "r") as db:
        db.read_cache_limit = limit
        for _ in range(2):
            assert db.search(queries, k=4) == want
            assert db.read_cache_nbytes <= limit
        assert db.read_cache_limit == limit


def cost_of(db, key):
    """Bytes the memo counts for one table: what it holds after reading only that table."""
    limit = db.read_cache_limit
    db.read_cache_limit = 0
    db.read_cache_limit = limit
    db._get_table(key, create=False)
    db.cache.clear()
    return db.read_cache_nbytes


def test_least_recently_used_table_goes_first(stored):
    with DB(stored, "r") as db:
        by_size = {db.file["table_fc"][k].size: f"table_fc/{k}" for k in db.file["table_fc"]}
        a, b, c = (by_size[n] for n in sorted(by_size)[-3:])
        ca, cb, cc = (cost_of(db, k) for k in (a, b, c))
        assert ca != cb  # so that the survivors tell which was dropped
        db.read_cache_limit = 0
        db.read_cache_limit = ca + cb + cc - 1
        for key in (a, b, a, c):  # b is the least recently used when c comes in
            db._get_table(key, create=False)
            db.cache.clear()
        assert db.read_cache_nbytes == ca + cc


def test_kept_tables_are_not_shared_with_callers(stored, queries):
    want = reference(stored, queries, k=5)
    with DB(stored, "r") as db:
        db.search(queries, k=5)
        for key in db.file["table_fc"]:
            t = db._get_table(f"table_fc/{key}")
            t.vals[:] = 0  # in place: must not reach the kept copy
            t.add(0, 1.0)
        db.cache.clear()
        assert db.search(queries, k=5) == want


def test_cached_table_still_takes_precedence(stored, queries):
    """A table the caller put in the cache answers instead of the stored one, as specified."""
    results = []
    for mode in ("a", "r"):
        with DB(stored, mode) as db:
            db.search(queries, k=5)
            key = next(iter(db.file["table_fc"]))
            t = db._get_table(f"table_fc/{key}")
            t.vals = np.sort(t.vals * 0.5)
            results.append((db.search(queries, k=5), db.knn_query(queries, k=5)))
            assert db.cache == {}
            db.search(queries, k=5)  # the cache is empty again: the file answers
    (s1, (i1, c1)), (s2, (i2, c2)) = results
    assert s1 == s2 and np.array_equal(i1, i2) and np.array_equal(c1, c2)


@pytest.mark.parametrize("kw", [{}, {"locking": False}, {"swmr": True}])
def test_memo_only_where_no_writer_can_change_the_file(stored, kw):
    with DB(stored, "r", **kw) as db:
        assert (db.read_cache_limit > 0) == (kw == {})
    with DB(stored, "a") as db:
        # Its own memo (tables kept while the file is unchanged) is no read cache to bound.
        assert db.read_cache_limit == 0 and db.read_cache_nbytes == 0
        with pytest.raises(ValueError) as e:
            db.read_cache_limit = 10
        assert e.value.args[0] == "read_cache_limit can only be set on a database opened with mode 'r'."


@pytest.mark.parametrize(
    "value, exc, text",
    [
        ("1", TypeError, "read_cache_limit must be an integer, got str."),
        (1.5, TypeError, "read_cache_limit must be an integer, got float."),
        (True, TypeError, "read_cache_limit must be an integer, got bool."),
        (-1, ValueError, "read_cache_limit must be between 0 and 18446744073709551615, got -1."),
        (2**64, ValueError, f"read_cache_limit must be between 0 and 18446744073709551615, got {2**64}."),
    ],
)
def test_limit_must_be_a_byte_count(stored, value, exc, text):
    with DB(stored, "r") as db:
        with pytest.raises(exc) as e:
            db.read_cache_limit = value
        assert e.value.args[0] == text and db.read_cache_limit == 256 << 20


def test_missing_tables_are_remembered_as_missing(stored):
    with DB(stored, "r") as db:
        for _ in range(2):
            assert db._get_table("table_nothing_0", create=False) is None
            with pytest.raises(KeyError):
                db._tomemory("table_nothing_0")
        assert db.cache == {}
        assert db.search({"nothing": np.ones((2, 3))}) == [{}, {}]
