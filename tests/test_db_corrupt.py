"""Damaged files: every operation that meets a damaged table names it and raises; the other
tables stay readable and writable."""

import numpy as np
import pytest

from zizozova import DB

A = {"a": np.array([[1.0, 0.0], [0.0, 2.0]])}  # files sample 0 in table_a_0, 1 in table_a_1


def damage(f, how):
    good = f["table_a_0"][()]
    del f["table_a_0"]
    if how == "random bytes":
        f["table_a_0"] = np.random.default_rng(0).integers(0, 256, 40, dtype=np.uint8)
    elif how == "truncated":
        f["table_a_0"] = good[:-1]
    elif how == "trailing bytes":
        f["table_a_0"] = np.concatenate([good, good[:3]])
    elif how == "empty header":
        f["table_a_0"] = good[:3]
    elif how == "bad type code":
        f["table_a_0"] = np.concatenate([[7], good[1:]]).astype(np.uint8)
    elif how == "float dataset":
        f["table_a_0"] = good.astype(np.float32)
    elif how == "2-D dataset":
        f["table_a_0"] = np.zeros((2, len(good)), np.uint8)
    elif how == "group":
        f.create_group("table_a_0")
    elif how == "scalar":
        f["table_a_0"] = np.uint8(3)


HOW = [
    "random bytes",
    "truncated",
    "trailing bytes",
    "empty header",
    "bad type code",
    "float dataset",
    "2-D dataset",
    "group",
    "scalar",
]


@pytest.fixture
def damaged(db_path, request):
    with DB(db_path) as db:
        db.add(A, 0)
        damage(db.file, request.param)
    return db_path


@pytest.mark.parametrize("damaged", HOW, indirect=True)
def test_damaged_table_is_named(damaged):
    with DB(damaged) as db:
        with pytest.raises((ValueError, IndexError), match="table_a_0"):
            db._get_table("table_a_0")
        with pytest.raises((ValueError, IndexError), match="table_a_0"):
            db.add(A, 10)
        with pytest.raises((ValueError, IndexError), match="table_a_0"):
            db.search(A)
        # The other table still works, through the same handle.
        db.add({"a": np.array([[0.0, 5.0]])}, 20)
        [hits] = db.search({"a": np.array([[0.0, 5.0]])}, k=5)
        assert set(hits) == {1, 20}
    with DB(damaged, "r") as db:  # close wrote the good table and nothing else
        assert sorted(db._get_table("table_a_1").idxs.tolist()) == [1, 20]


def test_damaged_record_does_not_reach_other_tables(db_path):
    with DB(db_path) as db:
        db.add(A, 0)
        raw = db.file["table_a_1"][()]
        raw[5:] = 0xFF  # indices and values garbage, lengths intact
        del db.file["table_a_1"]
        db.file["table_a_1"] = raw
    with DB(db_path) as db:
        t = db._get_table("table_a_1")
        assert len(t.idxs) == len(t.vals) == 1
        db.search({"a": np.array([[0.0, 2.0]])})  # NaN values: answers, no crash


def test_foreign_root_attributes(db_path):
    with DB(db_path) as db:
        db.add(A, 0)
        db.file.attrs["version"] = 3
        db.file.attrs["preprocessor"] = np.arange(3)
    with DB(db_path) as db:  # the version's value is not inspected
        with pytest.raises(TypeError, match="preprocessor"):
            db.add(A, 5)
        with pytest.raises(TypeError, match="preprocessor"):
            db.search(A)
        db.preprocessor = "image"
        db.add(A, 5)
