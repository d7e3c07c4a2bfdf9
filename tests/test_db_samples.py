"""What a database says it holds: the stored sample indices per layer and in all, read without
tables, kept by a read-only database; and removing samples, which leaves what a database that
never had them would hold."""

import os

import h5py
import numpy as np
import pytest
from serving_data import acts, build

from zizozova import DB, Table


def stored_pairs(path):
    """{key: record bytes} of every table dataset in the file."""
    out = {}

    def visit(name, obj):
        if isinstance(obj, h5py.Dataset):
            out[name] = obj[()].tobytes()

    with h5py.File(path, "r") as f:
        f.visititems(visit)
    return out


def reference_indices(path, layer=None):
    """The sorted unique indices of the tables, through Table.frombytes."""
    seen = set()
    for key, record in stored_pairs(path).items():
        if layer is None or key.rpartition("_")[0] == "table_" + layer:
            seen.update(Table.frombytes(bytearray(record)).idxs.tolist())
    return sorted(seen)


@pytest.fixture
def served(db_path, rng):
    return build(db_path, rng)


@pytest.mark.parametrize("mode", ["a", "r"])
@pytest.mark.parametrize("layer", [None, "conv", "fc/x", ".pred"])
def test_indices_equal_the_records(served, mode, layer):
    want = reference_indices(served, layer)
    assert want == list(range(400))
    with DB(served, mode) as db:
        for _ in range(2):  # the second one from the memo when read-only
            got = db.indices(layer)
            assert got.dtype == np.int64 and got.ndim == 1
            assert got.tolist() == want
        assert db.cache == {}


def test_indices_of_repeats_wide_and_sparse_samples(db_path):
    one = np.array([[1.0, 0.0]], np.float32)
    with DB(db_path) as db:
        assert db.indices().tolist() == []
        db.add({"a": np.eye(3, dtype=np.float32)}, [2**40, 7, 7])
        db.add({"a": one, "b": one}, 7)  # filed again: still one sample
        assert db.indices().tolist() == [7, 2**40]
        assert db.indices("b").tolist() == [7]


def test_cached_tables_count_as_they_stand(db_path):
    with DB(db_path) as db:
        db.add({"a": np.array([[1.0]])}, 0)
        db._get_table("table_a_0").add(5, 1.0)  # pending, not written
        db._create_table("table_new_3").add(9, 2.0)
        assert db.indices().tolist() == [0, 5, 9]
        assert db.indices("new").tolist() == [9]
        assert db.cache["table_a_0"]._flushed is False  # listing neither flushes nor writes
    assert reference_indices(db_path) == [0, 5, 9]  # written at close as before


@pytest.mark.parametrize("mode", ["a", "r"])
def test_unknown_layer_is_named(served, mode):
    with DB(served, mode) as db:
        with pytest.raises(KeyError) as e:
            db.indices("fc.x")
        assert e.value.args[0] == (
            f"The database holds no tables of layer 'fc.x'; the layers it holds are {list(db.layers())}."
        )
        assert sorted(db.layers()) == [".pred", "conv", "fc/x"]
        with pytest.raises(TypeError, match="layer must be str or None, got int"):
            db.indices(3)


def test_warm_read_only_listing_reads_nothing(served):
    with DB(served, "r") as db:
        want = db.indices().tolist()
        conv = db.indices("conv").tolist()
        # Only these answers are kept: with the file cut to nothing, what was asked before
        # still answers, what was not fails in the file.
        os.truncate(served, 0)
        assert db.indices().tolist() == want and db.indices("conv").tolist() == conv
        with pytest.raises(Exception):  # noqa: B017 - whatever HDF5 says of a cut file
            db.indices(".pred")


def test_kept_listings_respect_the_read_cache_limit(served):
    with DB(served, "r") as db:
        db.read_cache_limit = 0
        assert db.indices().tolist() == list(range(400))
        assert db.read_cache_nbytes == 0
        db.read_cache_limit = 1 << 20
        db.indices()
        assert db.read_cache_nbytes >= 400 * 8


def test_damaged_record_is_named(db_path):
    with DB(db_path) as db:
        db.add({"a": np.array([[1.0]])}, 0)
        del db.file["table_a_0"]
        db.file.create_dataset("table_a_0", data=np.array([0, 9, 0, 0, 0, 1], np.uint8))
        with pytest.raises(ValueError, match="Table 'table_a_0' holds a damaged record"):
            db.indices()
