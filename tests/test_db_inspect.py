"""Seeing what is stored: repr, the layers and their table counts, the closed database, the version."""

import importlib.metadata
import pathlib
import tomllib

import numpy as np
import pytest
from serving_data import build

import zizozova
from zizozova import DB


def test_repr(db_path, rng):
    with DB(db_path) as db:
        assert repr(db) == f"<zizozova.DB {db_path!r} mode='r+' preprocessor=None tables=0>"
    build(db_path, rng)
    with DB(db_path, "r") as db:
        n = sum(db.layers().values())
        assert repr(db) == f"<zizozova.DB {db_path!r} mode='r' preprocessor='image' tables={n}>"
    assert repr(db) == "<closed zizozova.DB>"


def test_layers_count_tables_by_name(db_path):
    a = np.zeros((4, 6))
    a[np.arange(4), [0, 3, 3, 5]] = 1  # units 0, 3, 5
    with DB(db_path) as db:
        db.add({"net.fc": a, "net/deep/conv": a[:, 2:4], ".pred": a[:, :1]}, 0)
        # Not tables: foreign datasets, a unit with a leading zero, a staging name, a group.
        for name in ["other", "table_x_01", "table_x_1~pending", "table_", "tablex_1"]:
            db.file.create_dataset(name, data=np.zeros(1, np.uint8))
        db.file.create_group("table_y_2")
        layers = db.layers()
        assert layers == {"net.fc": 3, "net/deep/conv": 2, ".pred": 1}
        assert repr(db).endswith("tables=6>")
        assert db.cache == {}


def test_layers_of_an_empty_database(db_path):
    with DB(db_path) as db:
        assert db.layers() == {}


CALLS = [
    ("add", lambda db: db.add({"a": np.ones((1, 2))}, 0)),
    ("search", lambda db: db.search({"a": np.ones((1, 2))})),
    ("knn_query", lambda db: db.knn_query({"a": np.ones((1, 2))})),
    ("layers", lambda db: db.layers()),
    ("preprocessor", lambda db: db.preprocessor),
    ("preprocessor", lambda db: setattr(db, "preprocessor", "image")),
    ("path", lambda db: db.path),
    ("read_cache_limit", lambda db: db.read_cache_limit),
    ("read_cache_nbytes", lambda db: db.read_cache_nbytes),
    ("_get_table", lambda db: db._get_table("table_a_0")),
    ("_tomemory", lambda db: db._tomemory("table_a_0")),
    ("_create_table", lambda db: db._create_table("table_a_0")),
    ("_todisk", lambda db: db._todisk("table_a_0")),
    ("_flush_cache", lambda db: db._flush_cache()),
    ("_clear_cache", lambda db: db._clear_cache()),
    ("__enter__", lambda db: db.__enter__()),
]


@pytest.mark.parametrize("mode", ["a", "r"])
@pytest.mark.parametrize("name, call", CALLS, ids=[f"{n}-{i}" for i, (n, _) in enumerate(CALLS)])
def test_closed_database_refuses_every_method(db_path, mode, name, call):
    DB(db_path).close()
    db = DB(db_path, mode)
    db.close()
    with pytest.raises(ValueError) as e:
        call(db)
    assert e.value.args[0] == f"DB.{name}: the database is closed."
    db.close()  # closing again stays harmless, as does leaving a with block
    db.__exit__(None, None, None)
    assert db.cache == {}


def test_version_is_the_package_version():
    pyproject = pathlib.Path(__file__).parents[1] / "pyproject.toml"
    want = tomllib.loads(pyproject.read_text())["project"]["version"]
    assert zizozova.__version__ == want == importlib.metadata.version("zizozova")
