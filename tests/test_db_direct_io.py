"""Table I/O straight into h5py's HDF5 and through h5py itself: the same files, the same
answers, the same errors, and nothing printed from the library's error stack."""

import gc

import h5py
import numpy as np
import pytest
from conftest import datasets, run_under_strace, use_configured_path, use_direct_path
from test_db_corrupt import HOW, damage

import zizozova
from zizozova import DB


@pytest.fixture
def io_path(request):
    """Switches table I/O to the path named by the parameter for one test."""
    use_direct_path(request.param == "direct")
    yield request.param
    use_configured_path()


def test_direct_path_is_resolved_here():
    # h5py's wheels on this platform carry a library the direct path supports; a silent
    # failure to resolve it would only show as lost speed.
    before = zizozova._direct_hdf5()
    assert zizozova._direct_hdf5(True) is True
    zizozova._direct_hdf5(before)


def file_records(path):
    with h5py.File(path, "r") as f:
        out = {k: (a.dtype, a.shape, a.tobytes()) for k, a in datasets(f).items()}
        return out, dict(f.attrs)


def fill(path, rng):
    with DB(path, preprocessor="image") as db:
        for i in range(4):
            acts = {"conv": rng.random((50, 4, 3, 3), dtype=np.float32), "fc": rng.random((50, 6))}
            db.add(acts, i * 50)
        db.add({"deep/er": rng.random((5, 3))}, 1000)  # a name with a group in it
        db._create_table("table_empty")  # a five-byte record of no pairs


@pytest.mark.parametrize("io_path", ["direct", "h5py"], indirect=True)
def test_both_paths_write_the_same_file_content(tmp_path, io_path):
    fill(str(tmp_path / "a.h5"), np.random.default_rng(0))
    use_direct_path(io_path == "h5py")  # the other path
    fill(str(tmp_path / "b.h5"), np.random.default_rng(0))
    a, b = file_records(str(tmp_path / "a.h5")), file_records(str(tmp_path / "b.h5"))
    assert a == b
    assert len(a[0]) > 20 and all(dt == np.uint8 and len(shape) == 1 for dt, shape, _ in a[0].values())


@pytest.mark.parametrize(
    "calls, driver, want",
    [(True, True, "unknown"), (True, False, "fileobj"), (False, False, "fileobj"), (False, True, "unknown")],
)
def test_dataset_calls_and_file_driver_switch_apart(db_path, calls, driver, want):
    zizozova._direct_hdf5(calls)
    assert zizozova._hdf5_file_driver(driver) is driver
    assert zizozova._direct_hdf5() is calls
    with DB(db_path) as db:
        db.add({"a": np.eye(3)}, 0)
        assert db.file.driver == want  # h5py names no driver registered from outside it
    with DB(db_path, "r") as db:
        assert db.search({"a": np.eye(3)}, k=1) == [{0: 1.0}, {1: 1.0}, {2: 1.0}]


def test_switching_both_switches_the_driver_too():
    zizozova._direct_hdf5(False)
    assert zizozova._hdf5_file_driver() is False
    zizozova._direct_hdf5(True)
    assert zizozova._hdf5_file_driver() is True


def header_of(dataset):
    plist = dataset.id.get_create_plist()
    return h5py.h5o.get_info(dataset.id).hdr.version, plist.get_layout(), plist.get_obj_track_times()


@pytest.mark.parametrize("io_path", ["direct", "h5py"], indirect=True)
@pytest.mark.parametrize("rows", [3, 20000])
def test_tables_get_small_headers(db_path, io_path, rows):
    # One plain record per table still, as h5py reads it, behind a smaller header.
    with DB(db_path) as db:
        db.add({"a": np.ones((rows, 1), dtype=np.float32)}, 0)
    with h5py.File(db_path, "r") as f:
        ds = f["table_a_0"]
        assert (ds.dtype, ds.ndim, ds.chunks, ds.compression) == (np.uint8, 1, None, None)
        assert ds.shape == (5 + 4 * rows,)
        assert header_of(ds) == (2, h5py.h5d.CONTIGUOUS, False)
        assert f.id.get_create_plist().get_version()[0] == 2  # superblock: no open-for-write flag


def test_tables_of_an_older_file_are_read_and_grown(db_path):
    # A file as an older release wrote it: h5py's default headers, superblock 0; sample 0
    # filed under unit 0 with 1.0.
    with h5py.File(db_path, "w") as f:
        f.attrs["version"] = "0.0.1"
        f["table_a_0"] = np.frombuffer(bytes.fromhex("0002000000") + bytes(2) + b"\x80\x3f", np.uint8)
        assert header_of(f["table_a_0"])[0] == 1
    with DB(db_path) as db:
        db.add({"a": np.array([[3.0, 0.0], [0.0, 4.0]])}, 1)
        assert db.search({"a": np.array([[2.5, 0.0], [0.0, 4.0]])}, k=1) == [
            {1: pytest.approx(11 / 12)},
            {2: 1.0},
        ]
    with h5py.File(db_path, "r") as f:
        assert f.id.get_create_plist().get_version()[0] == 0
        assert sorted(f) == ["table_a_0", "table_a_1"]
        assert header_of(f["table_a_0"])[0] == header_of(f["table_a_1"])[0] == 2  # rewritten


def search_both(path, queries):
    out = []
    for direct in (True, False):
        use_direct_path(direct)
        for mode in ("a", "r"):
            with DB(path, mode) as db:
                out.append(db.search(queries, k=7))
    return out


@pytest.mark.parametrize("io_path", ["direct"], indirect=True)
def test_both_paths_read_the_same_answers(tmp_path, io_path):
    path = str(tmp_path / "a.h5")
    fill(path, np.random.default_rng(0))
    rng = np.random.default_rng(1)
    queries = {"conv": rng.random((8, 4, 3, 3), dtype=np.float32), "fc": rng.random((8, 6))}
    first, *rest = search_both(path, queries)
    assert all(r == first for r in rest)
    assert all(len(hits) == 7 for hits in first)


def failure_of(fn):
    try:
        fn()
    except Exception as e:
        return type(e), str(e)
    return None


@pytest.mark.parametrize("how", HOW)
def test_damaged_tables_fail_alike_on_both_paths(db_path, how, capfd):
    a = {"a": np.array([[1.0, 0.0], [0.0, 2.0]])}
    with DB(db_path) as db:
        db.add(a, 0)
        damage(db.file, how)
    seen = []
    try:
        for direct in (True, False):
            use_direct_path(direct)
            with DB(db_path) as db:
                seen.append(
                    (failure_of(lambda: db._get_table("table_a_0")), failure_of(lambda: db.add(a, 9)))
                )
    finally:
        use_configured_path()
    assert seen[0] == seen[1]
    assert seen[0][0] is not None and "table_a_0" in seen[0][0][1]
    assert capfd.readouterr().err == ""  # HDF5's error stack is never printed


def test_read_only_writes_fail_alike_on_both_paths(db_path, capfd):
    with DB(db_path) as db:
        db.add({"a": np.eye(3)}, 0)
    seen = []
    try:
        for direct in (True, False):
            use_direct_path(direct)
            with DB(db_path, "r") as db:
                seen.append(failure_of(lambda: db.add({"a": np.eye(3)}, 10)))
                seen.append(failure_of(lambda: db.add({"b": np.eye(3)}, 10)))
                seen.append(failure_of(lambda: db._tomemory("table_missing")))
    finally:
        use_configured_path()
    assert seen[:3] == seen[3:]
    assert all(s is not None for s in seen)
    assert seen[2][0] is KeyError
    assert capfd.readouterr().err == ""


def test_file_kept_past_its_database_is_let_go(db_path):
    db = DB(db_path)
    db.add({"a": np.eye(4)}, 0)
    f, ds = db.file, db.file["table_a_2"]
    del db
    gc.collect()
    assert not f  # a dropped database lets go of its file, driver or not
    with pytest.raises((ValueError, OSError, RuntimeError, KeyError)):
        ds[()]
    with DB(db_path, "r") as db:
        assert zizozova.Table.frombytes(db.file["table_a_2"][()]).idxs.tolist() == [2]


def test_file_kept_past_its_store_fails_cleanly(db_path):
    db = DB(db_path)
    db.add({"a": np.eye(4)}, 0)
    ds = db.file["table_a_1"]
    store = db._store
    db.close()  # closes the file: HDF5 refuses the dataset, nothing is read through freed memory
    with pytest.raises((ValueError, OSError, RuntimeError)):
        ds[()]
    assert store.name == db_path


def test_driver_name_alone_opens_nothing(db_path):
    with DB(db_path) as db:
        db.add({"a": np.eye(2)}, 0)
    if "zizozova_journal" not in h5py.registered_drivers():
        pytest.skip("h5py without custom drivers: the file-object driver serves")
    with pytest.raises(ValueError, match=r"opens database files for zizozova\.DB only"):
        h5py.File(db_path, "r", driver="zizozova_journal")


READ_FAILING = """
    import os, sys
    import numpy as np
    import zizozova
    from zizozova import DB
    zizozova._hdf5_file_driver(sys.argv[2] == "driver")
    try:
        db = DB(sys.argv[1])
        db.add({"a": np.eye(30), "b/c": np.eye(40)[:30]}, 5000)
        print("added")
    except Exception as e:
        print(type(e).__name__, getattr(e, "errno", None), e, flush=True)
    os._exit(0)  # the close's own failures are h5py's, not this call's
"""


@pytest.mark.parametrize("driver", ["driver", "fileobj"])
@pytest.mark.parametrize("first_failing", [1, 5, 8, 12])
def test_a_failed_read_is_the_same_oserror_over_either_driver(db_path, driver, first_failing):
    # From the n-th read of the file on, every read fails with EIO: at the open, the
    # attributes, the key checks, the records. The C++ driver reports what the pager met,
    # as the file-object driver does, never HDF5's own error.
    rng = np.random.default_rng(0)
    with DB(db_path) as db:
        for i in range(5):
            db.add({"a": rng.random((200, 30)), "b/c": rng.random((200, 40))}, i * 200)
    r = run_under_strace(
        READ_FAILING,
        db_path,
        driver,
        trace="pread64",
        inject=f"pread64:error=EIO:when={first_failing}+",
        paths=[db_path],
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().strip() == (
        f"OSError 5 [Errno 5] Could not read the database file (Input/output error): '{db_path}'"
    )
