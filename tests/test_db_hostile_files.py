"""Files made to mislead the database: a table's name holding something the database never
writes (storage in other files, links, datasets declaring more than they store, odd
dataspaces), nesting deep enough to exhaust a recursive walk, a unit record built to exhaust
the JSON parser, names that are not UTF-8. Every operation raises a ValueError naming what is
wrong and where, or answers from the file's own tables; none crashes, hangs, reads outside
the file or allocates what the file only declares."""

import json
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest
from conftest import use_configured_path, use_direct_path

import zizozova
from zizozova import DB

A = {"a": np.array([[1.0, 0.0], [0.0, 2.0]])}  # sample 0 in table_a_0, 1 in table_a_1
QUERY = {"a": np.array([[1.0, 0.0]])}  # looks up table_a_0


def make_outside(tmp_path):
    """A database and a plain file beside the hostile one, which it must never read."""
    secret = tmp_path / "secret.txt"
    secret.write_bytes(bytes([0, 2, 0, 0, 0, 0x69, 0x7A, 0x80, 0x3F]))  # sample 31337, value 1.0
    other = str(tmp_path / "other.h5")
    with DB(other) as db:
        db.add({"a": np.array([[1.0, 0.0]])}, 31337)
    return str(secret), other


def put_table(f, tmp_path, kind):
    """Makes `kind` of hostile object under table_a_0 (or beside it) in the open file f."""
    secret, other = make_outside(tmp_path)
    if kind in TABLE_KINDS or kind == "group":
        del f["table_a_0"]
    if kind == "external storage":
        f.create_dataset("table_a_0", shape=(9,), dtype=np.uint8, external=[(secret, 0, 9)])
    elif kind == "external link":
        f["table_a_0"] = h5py.ExternalLink(other, "/table_a_0")
    elif kind == "virtual dataset":
        layout = h5py.VirtualLayout(shape=(9,), dtype=np.uint8)
        layout[:] = h5py.VirtualSource(other, "table_a_0", shape=(9,))
        f.create_virtual_dataset("table_a_0", layout)
    elif kind == "soft link":
        f["table_a_0"] = h5py.SoftLink("/table_a_1")
    elif kind == "dangling soft link":
        f["table_a_0"] = h5py.SoftLink("/nowhere")
    elif kind == "soft link to itself":
        f["table_a_0"] = h5py.SoftLink("/table_a_0")
    elif kind == "2**30 unwritten chunks":
        f.create_dataset("table_a_0", shape=(2**30,), dtype=np.uint8, chunks=(2**20,))
    elif kind == "2**40 unwritten chunks":
        f.create_dataset("table_a_0", shape=(2**40,), dtype=np.uint8, chunks=(2**20,))
    elif kind == "compressed":
        f.create_dataset("table_a_0", data=np.zeros(2**16, np.uint8), compression="gzip")
    elif kind == "null dataspace":
        f.create_dataset("table_a_0", data=h5py.Empty(np.uint8))
    elif kind == "scalar dataspace":
        f["table_a_0"] = np.uint8(5)
    elif kind == "named datatype":
        f["table_a_0"] = np.dtype(np.uint8)
    elif kind == "group":
        f.create_group("table_a_0").create_dataset("x", data=np.zeros(5, np.uint8))
    elif kind == "deep chain of groups":
        g = f.create_group("deep")
        for _ in range(10_000):
            g = g.create_group("g")
    elif kind == "deep chain of datasets":
        g = f.create_group("deep")
        for _ in range(3_000):
            g.create_dataset("t", data=np.zeros(5, np.uint8))
            g = g.create_group("g")
    elif kind == "group linked into itself":
        g = f.create_group("loop")
        g["again"] = g
        g["twice"] = g
    elif kind == "nested units":
        f.attrs["units"] = "[" * 100_000 + "]" * 100_000
    elif kind == "oversized units":
        f.attrs["units"] = json.dumps({"a": [2], "pad": ["x" * 1000] * 2000})
    elif kind == "name not UTF-8":
        f.id.links.create_hard(b"table_\xff_0", f.id, b"table_a_1")


# Kinds that put something other than a table under table_a_0, and what the refusal says.
TABLE_KINDS = {
    "external storage": "external storage",
    "external link": "through an external link",
    "virtual dataset": "a virtual dataset",
    "soft link": "through a soft link",
    "dangling soft link": "through a soft link",
    "soft link to itself": "through a soft link",
    "2**30 unwritten chunks": "declares 1073741824 bytes, but the file stores 0 bytes",
    "2**40 unwritten chunks": "declares 1099511627776 bytes, but the file stores 0 bytes",
    "compressed": "compressed or filtered",
    "null dataspace": "a null dataspace",
    "scalar dataspace": "a scalar dataspace",
    "named datatype": "not a dataset",
}
# Kinds beside the tables: the operations that refuse, and what they say.
BESIDE_KINDS = {
    "deep chain of groups": (set(), ""),
    "group linked into itself": (set(), ""),
    # Paths that grow with the square of the depth outgrow the file: listing refuses.
    "deep chain of datasets": (
        {"layers", "indices", "remove", "merge", "knn_query r"},
        "nests groups too deeply",
    ),
    "nested units": ({"add", "knn_query r", "knn_query a", "remove", "merge"}, "'units' of .* nests JSON"),
    "oversized units": ({"add", "knn_query r", "knn_query a", "remove", "merge"}, "'units' of .* holds"),
    "name not UTF-8": ({"layers", "indices", "remove"}, r"holds the name 'table_\\xff_0'"),
}
OPS = ["layers", "indices", "remove", "merge", "add", "knn_query r", "knn_query a"]


def make_db(path):
    with DB(path) as db:
        db.add(A, [0, 1])


@pytest.fixture
def hostile(tmp_path, request):
    path = str(tmp_path / "hostile.h5")
    make_db(path)
    with h5py.File(path, "a") as f:
        put_table(f, tmp_path, request.param)
    return path


def run(op, path):
    """What `op` answers on the database at `path`."""
    if op == "merge":
        merged = path + ".merged"
        zizozova.merge(merged, [path])
        with h5py.File(merged, "r") as f:
            return sorted(name.decode(errors="replace") for name in f.id)
    mode = "r" if op in ("layers", "indices", "knn_query r") else "a"
    with DB(path, mode) as db:
        if op == "layers":
            return db.layers()
        if op == "indices":
            return db.indices().tolist()
        if op == "remove":
            return db.remove([1])
        if op == "add":
            db.add(QUERY, 7)
            return db._get_table("table_a_0", create=False).idxs.tolist()
        return [a.tolist() for a in db.knn_query(QUERY, k=2)]


@pytest.fixture(params=[True, False], ids=["direct", "h5py"])
def path_taken(request):
    """Both ways into HDF5: direct calls, and h5py's where those cannot be made."""
    use_direct_path(request.param)
    yield
    use_configured_path()


@pytest.mark.parametrize("op", [op for op in OPS if op != "layers"])
@pytest.mark.parametrize("hostile", list(TABLE_KINDS), indirect=True)
def test_a_table_name_holding_anything_else_is_refused(hostile, op, path_taken, request):
    why = TABLE_KINDS[request.node.callspec.params["hostile"]]
    with pytest.raises(ValueError, match="Table 'table_a_0' of '.*hostile\\.h5' .*" + why):
        run(op, hostile)


@pytest.mark.parametrize("hostile", list(TABLE_KINDS), indirect=True)
def test_listing_names_follows_no_link(hostile, path_taken):
    assert run("layers", hostile) == {"a": 2}


@pytest.mark.parametrize("hostile", ["group"], indirect=True)
def test_a_group_under_a_table_name_is_refused(hostile, path_taken):
    with DB(hostile) as db:
        with pytest.raises(ValueError, match="'table_a_0' names a group that holds table 'table_a_0/x'"):
            db.add(QUERY, 7)
        with pytest.raises(ValueError, match=r"Table 'table_a_0' of '.*hostile\.h5' .*not a dataset"):
            db._get_table("table_a_0")


def test_a_path_through_an_external_group_is_refused(tmp_path, path_taken):
    """A layer whose tables sit in a group: the group an external link into another file."""
    path = str(tmp_path / "hostile.h5")
    _, other = make_outside(tmp_path)
    with DB(other) as db:
        db.add({"g/x": np.array([[1.0, 0.0]])}, 31337)
    make_db(path)
    with h5py.File(path, "a") as f:
        f["table_g"] = h5py.ExternalLink(other, "/table_g")
    with DB(path) as db:
        with pytest.raises(ValueError, match=r"'table_g/x_0' of .* external link \('table_g'\)"):
            db.add({"g/x": np.array([[1.0, 0.0]])}, 5)
        assert db.indices().tolist() == [0, 1]
    with pytest.raises(ValueError, match=r"'table_g' of .* external link \('table_g'\)"):
        zizozova.merge(path + ".merged", [path])  # copies every dataset: a link is refused


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("hostile", list(BESIDE_KINDS), indirect=True)
def test_odd_things_beside_the_tables(hostile, tmp_path, op, request):
    refusing, why = BESIDE_KINDS[request.node.callspec.params["hostile"]]
    if op in refusing:
        with pytest.raises(ValueError, match=why) as e:
            run(op, hostile)
        assert "hostile.h5" in str(e.value)
        return
    clean = str(tmp_path / "clean.h5")
    make_db(clean)
    got, want = run(op, hostile), run(op, clean)
    if op == "merge":  # the merge copies every dataset, the odd name's too
        assert set(want) <= set(got)
    else:
        assert got == want


@pytest.fixture
def through_h5py():
    before = zizozova._direct_hdf5()
    zizozova._direct_hdf5(False)
    yield
    zizozova._direct_hdf5(before)


@pytest.mark.parametrize("hostile", ["deep chain of groups", "group linked into itself"], indirect=True)
def test_deep_or_cyclic_nesting_answers_through_h5py_too(hostile, through_h5py):
    assert run("indices", hostile) == [0, 1]
    assert run("add", hostile) == [0, 7]
    assert run("remove", hostile) == 1
    assert "table_a_0" in run("merge", hostile)


@pytest.mark.parametrize("hostile", ["deep chain of datasets"], indirect=True)
def test_names_outgrowing_the_file_are_refused_through_h5py_too(hostile, through_h5py):
    with pytest.raises(ValueError, match=r"hostile\.h5' nests groups too deeply"):
        run("indices", hostile)


RSS = """
    import os, resource, sys
    import numpy as np
    import zizozova
    from zizozova import DB
    path, op = sys.argv[1], sys.argv[2]
    zizozova._direct_hdf5(sys.argv[3] == "direct")
    if os.environ.get("ZIZOZOVA_TEST_FILE_OBJECT_DRIVER"):
        zizozova._hdf5_file_driver(False)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        if op == "merge":
            zizozova.merge(path + ".merged", [path])
        else:
            with DB(path, "r" if op != "add" else "a") as db:
                if op == "indices":
                    db.indices()
                elif op == "knn_query":
                    db.knn_query({"a": np.array([[1.0, 0.0]])}, k=2)
                else:
                    db.add({"a": np.array([[1.0, 0.0]])}, 7)
    except ValueError:
        pass
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


@pytest.mark.parametrize("direct", ["direct", "h5py"])
@pytest.mark.parametrize("op", ["indices", "knn_query", "add", "merge"])
@pytest.mark.parametrize("hostile", ["2**30 unwritten chunks"], indirect=True)
def test_declared_sizes_are_not_allocated(hostile, op, direct):
    r = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(RSS), hostile, op, direct],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert r.returncode == 0, r.stderr
    assert int(r.stdout.split()[-1]) < 64, r.stdout  # MiB over what opening took
