"""Callers that change the database from inside a call: any exception will do, a crash or a
corrupted file will not."""

import threading

import numpy as np
import pytest

from zizozova import DB, Table


class Mutating(dict):
    """A mapping whose items()/values() run `action` first."""

    def __init__(self, data, action, on="items"):
        super().__init__(data)
        self.action, self.on = action, on

    def items(self):
        if self.on == "items":
            self.action()
        return super().items()

    def values(self):
        if self.on == "values":
            self.action()
        return super().values()


def readable(path):
    with DB(path, "r") as db:
        for key in db.file:
            db._get_table(key, create=False)
        return sorted(db.file)


ACTS = {"a": np.array([[1.0, 0.0], [0.0, 2.0]])}


@pytest.mark.parametrize("on", ["items", "values"])
@pytest.mark.parametrize("action", ["close", "add", "clear cache", "drop file"])
@pytest.mark.parametrize("op", ["add", "search"])
def test_mapping_that_changes_the_database(db_path, on, action, op):
    db = DB(db_path)
    db.add(ACTS, 100)

    def act():
        if action == "close":
            db.close()
        elif action == "add":
            db.add(dict(ACTS), 200)
        elif action == "clear cache":
            db._get_table("table_a_0").add(7, 1.0)
            db.cache.clear()
        else:
            db.file.close()

    acts = Mutating(ACTS, act, on)
    try:
        getattr(db, op)(acts, 0) if op == "add" else db.search(acts)
    except Exception:
        pass
    try:
        db.close()
    except Exception:
        db.file.close()
    assert "table_a_0" in readable(db_path)


class Index:
    """A sample index whose __index__ runs `action`."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __index__(self):
        self.action()
        return self.value


def test_index_objects_that_close_the_database(db_path):
    db = DB(db_path)
    with pytest.raises(Exception):  # noqa: B017 - the file is closed under the call
        db.add(ACTS, [Index(0, db.close), 1])
    db.file.close()
    readable(db_path)


def test_index_objects_that_empty_the_cache(db_path):
    with DB(db_path) as db:
        db.add(ACTS, [Index(0, db.cache.clear), Index(1, db.cache.clear)])
    readable(db_path)


def test_table_that_drops_the_block_during_an_add(db_path):
    """A cached Table subclass whose buffer property ends the transaction's life mid-add (the
    block's only reference is the handle's)."""
    db = DB(db_path)
    db.add(ACTS, 100)

    class Dropping(Table):
        @property
        def _idxs_buffer(self):
            db._transaction = None
            return self.__dict__["buf"]

        @_idxs_buffer.setter
        def _idxs_buffer(self, v):
            self.__dict__["buf"] = v

    db.transaction().__enter__()
    db.cache["table_a_0"] = Dropping()
    db.add(ACTS, 0)
    db.close()
    assert readable(db_path) == ["table_a_0", "table_a_1"]


class Value(np.ndarray):
    """An activation array whose __len__ changes the database."""

    def __len__(self):
        self.db._create_table("table_a_0")  # replace a stored table by an empty one
        return super().__len__()


def test_array_whose_len_changes_the_cache(db_path):
    with DB(db_path) as db:
        db.add(ACTS, 0)
        v = ACTS["a"].view(Value)
        v.db = db
        db.add({"a": v}, 10)
    readable(db_path)


def test_two_databases_from_two_threads(tmp_path):
    paths = [str(tmp_path / f"t{i}.h5") for i in range(2)]
    errors = []

    def work(path, seed):
        try:
            rng = np.random.default_rng(seed)
            with DB(path) as db:
                for i in range(30):
                    db.add({"a": rng.random((20, 8)), "b": rng.random((20, 3))}, i * 20)
                    db.search({"a": rng.random((5, 8)), "b": rng.random((5, 3))})
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=work, args=(p, i)) for i, p in enumerate(paths)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for p in paths:
        with DB(p, "r") as db:
            total = sum(len(db._get_table(k).idxs) for k in db.file if k.startswith("table_a"))
            assert total == 600


@pytest.mark.parametrize("key", [None, 3, b"table_a_0"])
def test_cached_table_under_a_key_that_is_not_text(db_path, key):
    with DB(db_path) as db:
        db._create_table(key).add(1, 1.0)
        with pytest.raises(TypeError, match="str"):
            db._flush_cache()
        db.cache.clear()
        with pytest.raises(TypeError):
            db._get_table(key)
