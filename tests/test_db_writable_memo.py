"""A writable database keeps decoded tables between queries too: every answer is the one a fresh
handle reads, whatever changed the file in between."""

import numpy as np
import pytest
from serving_data import acts, build

from zizozova import DB


@pytest.fixture
def stored(db_path, rng):
    return build(db_path, rng)


@pytest.fixture
def queries():
    return acts(np.random.default_rng(1), 30)


def answers(db, queries, **kw):
    """The answers of both searches, or the error a query raised (a stored preprocessor the
    queries cannot be reduced by)."""
    try:
        idx, scores = db.knn_query(queries, k=5, **kw)
        return idx.tolist(), scores.tolist(), db.search(queries, k=5)
    except ValueError as e:
        return str(e)


def fresh(path, queries):
    """What a handle that has read nothing yet answers (a second handle of this process)."""
    with DB(path, "a") as other:
        return answers(other, queries)


def swap_record(db):
    # A table replaced through h5py: the record of another unit under this one's key.
    f = db.file
    names = sorted(k for k in f if k.startswith("table_conv_"))
    record = f[names[0]][()]
    for name in names[1:]:
        del f[name]
        f.create_dataset(name, data=record)


def set_preprocessor(db):
    db.file.attrs["preprocessor"] = "text"  # the same queries reduce otherwise


def add(db):
    db.add(acts(np.random.default_rng(2), 200), 400)


def remove(db):
    db.remove(list(range(0, 400, 2)))


def block(db):
    with db.transaction():
        db.add(acts(np.random.default_rng(3), 200), 400)


def other_handle(db):
    with DB(db.path, "a") as other:
        other.add(acts(np.random.default_rng(4), 200), 400)


@pytest.mark.parametrize("change", [swap_record, set_preprocessor, add, remove, block, other_handle])
def test_warm_answers_are_a_fresh_reads_after_a_change(stored, queries, change):
    with DB(stored, "a") as db:
        before = answers(db, queries)
        assert answers(db, queries) == before == fresh(stored, queries)  # cold, warm
        change(db)
        after = fresh(stored, queries)
        assert after != before  # the change shows in the answers
        assert answers(db, queries) == after
        assert answers(db, queries) == after


def test_block_sees_its_own_adds_and_then_the_commit(stored, queries):
    with DB(stored, "a") as db:
        before = answers(db, queries)
        with db.transaction():
            assert answers(db, queries) == before
            db.add(acts(np.random.default_rng(5), 200), 400)
            inside = answers(db, queries)
            assert inside != before
        assert answers(db, queries) == inside == fresh(stored, queries)


def test_a_query_that_writes_through_the_file_midway_sees_the_write(stored, queries):
    # The caller's weights run Python code after the preprocessor is known: the stored one
    # changes meanwhile, and the query reduces by what is stored when it reads the tables.
    plain = dict.fromkeys(queries, 1.0)

    class Writing(dict):
        def __getitem__(self, name):
            if db.file.attrs["preprocessor"] != "text":
                set_preprocessor(db)
            return super().__getitem__(name)

    with DB(stored, "a") as db:
        before = answers(db, queries, weights=plain)
        got = answers(db, queries, weights=Writing(plain))
    with DB(stored, "a") as other:
        want = answers(other, queries, weights=plain)
    assert before != want and "filed with 36 units" in want
    assert got == want
