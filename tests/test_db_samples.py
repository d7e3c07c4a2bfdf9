"""What a database says it holds: the stored sample indices per layer and in all, read without
tables, kept by a read-only database; and removing samples, which leaves what a database that
never had them would hold."""

import os

import h5py
import numpy as np
import pytest
from conftest import records
from serving_data import acts, build

from zizozova import DB, Table


def reference_indices(path, layer=None):
    """The sorted unique indices of the tables, through Table.frombytes."""
    seen = set()
    for key, record in records(path).items():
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


# ---- removal ----------------------------------------------------------------------------


def contents(path):
    """Per table key: (index dtype, sorted (value, index) pairs)."""
    out = {}
    for key, record in records(path).items():
        t = Table.frombytes(bytearray(record))
        out[key] = (t.idxs.dtype, sorted(zip(t.vals.tolist(), t.idxs.tolist())))
    return out


def batches(seed, n=300, batch=60):
    rng = np.random.default_rng(seed)
    out = []
    for start in range(0, n, batch):
        a = acts(rng, batch)
        a["conv"] *= np.linspace(1, 3, 4, dtype=np.float32)[:, None, None]  # spread the units
        out.append((a, list(range(start, start + batch))))
    out.append((acts(rng, 2), [70_000, 5]))  # a wide index, and a sample filed twice
    return out


def build_without(path, adds, gone=()):
    """The database of `adds` with the samples `gone` never filed."""
    gone = set(gone)
    with DB(path, preprocessor="image") as db:
        for a, idx in adds:
            keep = [i for i, s in enumerate(idx) if s not in gone]
            if keep:
                db.add({k: v[keep] for k, v in a.items()}, [idx[i] for i in keep])
    return path


REMOVALS = {
    "a few": [3, 5, 250],
    "a wide one": [70_000],
    "as an array": np.arange(0, 300, 7),
    "every other": list(range(0, 302, 2)),
    "with unknown and repeated": [5, 5, 10**12, 41],
}


@pytest.mark.parametrize("gone", list(REMOVALS.values()), ids=list(REMOVALS))
def test_removal_equals_never_having_filed(tmp_path, gone):
    adds = batches(1)
    path = build_without(str(tmp_path / "db.h5"), adds)
    want_path = build_without(str(tmp_path / "want.h5"), adds, [int(g) for g in gone])
    before = contents(path)
    want = contents(want_path)
    pairs = sum(len(p) for _, p in before.values()) - sum(len(p) for _, p in want.values())
    with DB(path) as db:
        assert db.remove(gone) == pairs
        assert db.cache == {} and db._unwritten == set()
        assert db.indices().tolist() == sorted((set(range(300)) | {70_000}) - {int(g) for g in gone})
    assert contents(path) == want  # the same tables, index types and pairs
    assert not os.path.exists(path + "-journal")
    q = acts(np.random.default_rng(5), 20)
    with DB(path, "r") as got, DB(want_path, "r") as ref:
        for g, w in zip(got.search(q, 9), ref.search(q, 9)):
            assert sorted(g.items()) == sorted(w.items())
        assert got.layers() == ref.layers()


def test_tables_left_empty_go_with_their_groups(db_path):
    one = np.array([[1.0, 0.0]], np.float32)
    other = np.array([[0.0, 1.0]], np.float32)
    with DB(db_path) as db:
        db.add({"deep/er/fc": one, "flat": one}, 1)
        db.add({"deep/er/fc": other, "flat": one}, 2)
        assert db.remove([1, 1]) == 2
        assert db.remove(np.int64(2)) == 2
        assert db.remove(2) == 0  # gone already
        assert db.layers() == {} and db.indices().tolist() == []
    with h5py.File(db_path, "r") as f:
        assert list(f) == [] and set(f.attrs) == {"version"}


def test_removal_reaches_cached_tables(db_path):
    with DB(db_path) as db:
        db.add({"a": np.array([[1.0], [2.0]])}, [0, 1])
        cached = db._get_table("table_a_0")
        cached.add(2, 3.0)  # pending: the cached table is the live copy
        assert db.remove([1]) == 1
        assert db.indices().tolist() == [0, 2]
        assert db.cache["table_a_0"] is not cached
        assert db.remove([0, 2]) == 2
        assert db.cache == {}
    with h5py.File(db_path, "r") as f:
        assert list(f) == []


@pytest.mark.parametrize(
    "gone, exc, text",
    [
        ([1, -1], ValueError, "Sample index must be between 0 and 18446744073709551615, got -1."),
        ([1, 2**64], ValueError, "Sample index must be between 0 and 18446744073709551615, got"),
        ([1, 2.0], TypeError, "Sample index must be an integer, got float."),
        (np.array([[1, 2]]), TypeError, "Sample index must be an integer, got list."),
        (None, TypeError, "indices must be a Python int or an iterable of sample indices, got NoneType."),
        (1.5, TypeError, "indices must be a Python int or an iterable of sample indices, got float."),
    ],
)
def test_refused_indices_remove_nothing(served, gone, exc, text):
    before = contents(served)
    with DB(served) as db:
        with pytest.raises(exc) as e:
            db.remove(gone)
        assert e.value.args[0].startswith(text)
    assert contents(served) == before


REMOVE_UNDER_LIMIT = """
    import resource, signal, sys
    import numpy as np
    from zizozova import DB
    path = sys.argv[1]
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    db = DB(path)
    db._get_table("table_conv_0").add(9999, 0.5)  # a cached table with a pending pair
    resource.setrlimit(resource.RLIMIT_FSIZE, (64, resource.RLIM_INFINITY))  # no journal fits
    try:
        db.remove(range(0, 400, 3))
    except OSError as e:
        print("failed", e.errno)
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(db._get_table("table_conv_0")._idxs_buffer, len(db.indices()))
    print(db.remove(range(0, 400, 3)) > 0)
    db.close()
"""


def test_failed_removal_removes_nothing(served):
    import subprocess
    import sys
    import textwrap

    before = contents(served)
    r = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(REMOVE_UNDER_LIMIT), served],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert r.returncode == 0, r.stderr
    failed, buffered, done = r.stdout.splitlines()
    assert failed == "failed 27"
    assert buffered == "[9999] 401"  # memory as before the call, the file rolled back
    assert done == "True"
    after = contents(served)
    assert {i for _, p in after.values() for _, i in p} == set(range(400)) - set(range(0, 400, 3)) | {9999}
    assert set(after) <= set(before)


def test_inside_a_transaction(db_path):
    with DB(db_path) as db:
        db.add({"a": np.array([[1.0, 0.0]])}, 0)
        with db.transaction():
            db.add({"a": np.array([[0.0, 2.0]]), "new": np.array([[1.0]])}, 5)
            assert db.indices().tolist() == [0, 5] and db.indices("new").tolist() == [5]
            # knn_query sees the block's tables, layers first filed in it included
            assert db.knn_query({"new": np.array([[1.0]])}, 1)[0].tolist() == [[5]]
            with pytest.raises(RuntimeError, match="remove"):
                db.remove([0])
        assert db.remove([5]) == 2 and db.indices().tolist() == [0]
