"""The journaled store: transactions and their rollback, the journal beside the file and its
recovery, file locks between processes, sharing within one, keywords, disk full, Ctrl-C."""

import ctypes
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import h5py
import numpy as np
import pytest
from conftest import read_bytes, stored_indices

from zizozova import DB, Table

A = {"a": np.array([[1.0, 0.0], [0.0, 2.0]], np.float32)}  # sample 0 -> table_a_0, 1 -> table_a_1


def run(code, *args, check=True, **kw):
    r = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=120,
        **kw,
    )
    if check:
        assert r.returncode == 0, r.stderr
    return r


def test_plain_hdf5_file_and_no_journal_left(db_path):
    with DB(db_path, preprocessor="image") as db:
        db.add(A, 0)
        assert not os.path.exists(db_path + "-journal")
        db.add(A, [5, 6])
    assert sorted(os.listdir(os.path.dirname(db_path))) == ["acts.h5"]
    assert stored_indices(db_path) == {"table_a_0": [0, 5], "table_a_1": [1, 6]}
    with h5py.File(db_path, "r") as f:
        assert dict(f.attrs) == {"version": "0.0.1", "preprocessor": "image", "units": '{"a": [2]}'}


def test_path_and_filename_report_the_given_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with DB("rel.h5") as db:
        assert db.path == "rel.h5"
        assert db.file.filename == "rel.h5"
        os.chdir("/")  # the journal stays beside the file
        db.add(A, 0)
    assert stored_indices(str(tmp_path / "rel.h5"))["table_a_0"] == [0]


def test_caller_driver_means_no_journal(db_path):
    with DB(db_path, driver="sec2") as db:
        assert db._store is None and db.file.driver == "sec2"
        db.add(A, 0)
    assert stored_indices(db_path)["table_a_0"] == [0]


@pytest.mark.parametrize(
    "kw, exc, text",
    [
        ({"backing_store": False}, TypeError, "'backing_store' is an invalid keyword argument"),
        ({"fs_strategy": "page"}, ValueError, "Unable to set file space strategy of an existing"),
        ({"libver": "nonsense"}, KeyError, ""),
    ],
)
def test_keywords_are_h5pys(db_path, kw, exc, text):
    DB(db_path).close()
    with pytest.raises(exc) as e:
        DB(db_path, **kw)
    assert text in str(e.value)
    with DB(db_path, libver="latest", rdcc_nbytes=1 << 20) as db:  # accepted ones pass through
        db.add(A, 0)


def test_mode_w_truncates_only_on_commit(db_path):
    with DB(db_path) as db:
        db.add(A, 0)
    with DB(db_path, "w") as db:
        assert list(db.file) == []
    assert stored_indices(db_path) == {}
    with pytest.raises(FileExistsError):
        DB(db_path, "w-")


def test_staging_copies_of_an_older_version_are_removed(db_path):
    with DB(db_path) as db:
        db.add(A, 0)
    with h5py.File(db_path, "a") as f:  # what a writer killed mid-add left before the journal
        f["table_a_0~pending"] = f["table_a_0"][()]
    with DB(db_path) as db:
        db.add(A, 10)
    assert stored_indices(db_path) == {"table_a_0": [0, 10], "table_a_1": [1, 11]}


def test_every_staging_copy_goes_at_the_first_write(db_path):
    import zizozova

    with DB(db_path) as db:
        db.add({**A, "deep/er": np.eye(2)}, 0)
    with h5py.File(db_path, "a") as f:
        for name in ("table_a_1~pending", "table_deep/er_1~pending"):
            f[name] = np.zeros(5, np.uint8)
    with DB(db_path) as db:
        db.add({"a": np.array([[1.0, 0.0]])}, 10)  # touches table_a_0 alone
    with h5py.File(db_path, "r") as f:
        left = []
        f.visit(left.append)
        # One walk of the file's names removes them all (through h5py alone: table by table).
        kept = sorted(Table.frombytes(f["table_a_0"][()]).idxs.tolist())
    assert not [n for n in left if n.endswith("~pending")] or not zizozova._direct_hdf5()
    assert kept == [0, 10]


# ---- sharing within one process ---------------------------------------------------------


def test_second_handle_in_process_shares_the_file(db_path):
    first = DB(db_path)
    first.add(A, 0)
    second = DB(db_path)  # a notebook cell run twice
    assert second.file is first.file
    second.add(A, 10)
    first.close()
    second.add(A, 20)  # still open
    reader = DB(db_path, "r")  # joins the writer's store
    assert reader._get_table("table_a_0", create=False).idxs.tolist() == [0, 10, 20]
    reader.close()
    second.close()
    second.close()
    assert stored_indices(db_path)["table_a_0"] == [0, 10, 20]
    with DB(db_path) as again:  # and a fresh store after the last close
        again.add(A, 30)


@pytest.mark.parametrize(
    "first, second, exc, text",
    [
        ("r", "a", OSError, "already open read-only in this process"),
        ("a", "w", OSError, "open in this process; close it before opening it with mode 'w'"),
    ],
)
def test_incompatible_second_open_in_process(db_path, first, second, exc, text):
    DB(db_path).close()
    db = DB(db_path, first)
    with pytest.raises(exc, match=text):
        DB(db_path, second)
    db.close()
    DB(db_path, second).close()  # fine once the first is closed


# ---- locks between processes ----------------------------------------------------------

HOLD = """
    import sys, time
    from zizozova import DB
    db = DB(sys.argv[1], sys.argv[2])
    print("open", flush=True)
    time.sleep(60)
"""

TRY = """
    import sys
    from zizozova import DB
    for mode in sys.argv[2:]:
        try:
            DB(sys.argv[1], mode).close()
            print("opened")
        except OSError as e:
            print(type(e).__name__, e.errno, str(e))
"""
LOCKED = "BlockingIOError 11 [Errno 11] Unable to lock the database file"


@pytest.mark.parametrize("held, refused", [("a", {"a", "r"}), ("r", {"a"})])
def test_other_process_is_locked_out(db_path, held, refused):
    with DB(db_path) as db:
        db.add(A, 0)
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(HOLD), db_path, held], stdout=subprocess.PIPE, text=True
    )
    try:
        assert holder.stdout.readline().strip() == "open"
        out = run(TRY, db_path, "a", "r").stdout.splitlines()
        for mode, line in zip(["a", "r"], out):
            assert line.startswith(LOCKED) if mode in refused else line == "opened"
        if held == "a":  # h5py's own opens are refused as well
            with pytest.raises(OSError):
                h5py.File(db_path, "r")
    finally:
        holder.kill()
        holder.communicate()
    with DB(db_path) as db:  # the lock went with the holder
        db.add(A, 5)


def test_failed_constructor_releases_the_lock(db_path):
    with pytest.raises(ValueError):
        DB(db_path, preprocessor="bogus")
    assert h5py.File(db_path, "r").attrs["version"] == "0.0.1"  # created, as before
    assert run(TRY, db_path, "a").stdout.strip() == "opened"


# ---- failed writes ----------------------------------------------------------------------


def test_failed_pass_rolls_back_and_database_stays_usable(db_path):
    with DB(db_path) as db:
        db.add(A, 0)
    before = stored_indices(db_path)
    db = DB(db_path)
    db._get_table("table_a_0").add(7, 1.0)
    db._create_table("")  # HDF5 refuses an empty name, after table_a_0 was written
    with pytest.raises(ValueError):
        db._flush_cache()
    assert stored_indices(db.file) == before
    assert db._unwritten >= {"table_a_0", ""}  # nothing marked written that the file lacks
    del db.cache[""]
    db._clear_cache()
    db.close()
    assert stored_indices(db_path)["table_a_0"] == [0, 7]


DISK_FULL = """
    import resource, signal, sys
    import numpy as np
    from zizozova import DB, Table
    path = sys.argv[1]
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    rng = np.random.default_rng(0)
    db = DB(path)
    db.add({"a": rng.random((10, 64), dtype=np.float32)}, 0)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (db.file.id.get_filesize() + 30000, hard))
    done, i = [0], 1
    try:
        for i in range(1, 1000):
            db.add({"a": rng.random((1000, 64), dtype=np.float32)}, i * 1000)
            done.append(i)
    except OSError as e:
        print("failed", e.errno, str(e), flush=True)
    print("done", done, flush=True)
    print("file", sorted(int(i) for k in db.file for i in Table.frombytes(db.file[k][()]).idxs))
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    db.add({"a": rng.random((10, 64), dtype=np.float32)}, 10**6)  # space is back
    db.close()
"""


def test_disk_full_raises_and_rolls_back(db_path):
    out = run(DISK_FULL, db_path).stdout.splitlines()
    assert out[0].startswith("failed 27 [Errno 27] Could not write the database file, which was rolled back")
    done = eval(out[1].removeprefix("done "))
    committed = list(range(10)) + [i * 1000 + j for i in done[1:] for j in range(1000)]
    assert eval(out[2].removeprefix("file ")) == committed  # rolled back: the failed add absent
    # A failed add leaves nothing in memory either: the next add files only its own pairs.
    got = sorted(i for idxs in stored_indices(db_path).values() for i in idxs)
    assert got == sorted(committed + list(range(10**6, 10**6 + 10)))
    assert not os.path.exists(db_path + "-journal")


# ---- recovery ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def hot_files(tmp_path_factory, kill_at_journal_removal):
    """A file and the sealed journal of its next add, as a writer killed mid-commit leaves
    them: the add's pages all written, the journal not yet removed."""
    path = str(tmp_path_factory.mktemp("hot") / "acts.h5")
    with DB(path) as db:
        db.add(A, 0)
    before = stored_indices(path)
    kill_at_journal_removal(path)
    return path, before


def hot_copy(hot_files, db_path):
    path, before = hot_files
    shutil.copy(path, db_path)
    shutil.copy(path + "-journal", db_path + "-journal")
    return before


@pytest.mark.parametrize("mode", ["r", "a"])
def test_open_recovers_from_a_hot_journal(hot_files, db_path, mode):
    before = hot_copy(hot_files, db_path)
    with DB(db_path, mode) as db:
        assert stored_indices(db.file) == before
    assert not os.path.exists(db_path + "-journal")
    with DB(db_path) as db:
        db.add(A, 60)
    assert stored_indices(db_path)["table_a_0"] == [0, 60]


def test_damaged_journal_is_refused(hot_files, db_path):
    hot_copy(hot_files, db_path)
    jpath = db_path + "-journal"
    with open(jpath, "r+b") as f:
        f.seek(200)
        b = f.read(1)
        f.seek(200)
        f.write(bytes([b[0] ^ 1]))
    saved = read_bytes(db_path), read_bytes(jpath)
    with pytest.raises(OSError, match="rollback journal beside the database file is damaged") as e:
        DB(db_path, "r")
    assert e.value.filename == jpath
    assert (read_bytes(db_path), read_bytes(jpath)) == saved


# ---- Ctrl-C -----------------------------------------------------------------------------

LOOP = """
    import signal
    import sys
    import numpy as np
    from zizozova import DB
    # A launcher that runs the suite in the background without job control leaves SIGINT
    # ignored, and children inherit that: handle it as an interactive interpreter does.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = np.random.default_rng(0)
    db = DB(sys.argv[1], preprocessor="image")
    i = 0
    try:
        while True:
            db.add({"c": rng.random((100, 8, 4, 4), dtype=np.float32),
                    "f": rng.random((100, 64), dtype=np.float32)}, i * 100)
            i += 1
            print(i, flush=True)
    except KeyboardInterrupt:
        print("interrupted", i, flush=True)
        db.close()
"""


class InterruptingLock:
    """A call lock whose acquire leaves a Ctrl-C pending without running any Python code, as
    a SIGINT that lands while C code runs just before an add does."""

    acquire = staticmethod(ctypes.pythonapi.PyErr_SetInterrupt)
    release = staticmethod(lambda: True)


@pytest.fixture
def sigint_raises():
    """SIGINT handled as an interactive interpreter does, whatever the launcher left."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_ctrl_c_pending_as_an_add_starts_is_raised(db_path, sigint_raises):
    db = DB(db_path)
    lock, db._lock = db._lock, InterruptingLock()
    with pytest.raises(KeyboardInterrupt):
        db.add({"a": np.ones((2, 3), dtype=np.float32)}, 0)
    db._lock = lock
    assert db.layers() == {}
    db.close()


def test_first_ctrl_c_stops_an_add(db_path):
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(LOOP), db_path], stdout=subprocess.PIPE, text=True
    )
    assert child.stdout.readline().strip() == "1"
    time.sleep(0.5)
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=60)
    last = out.split()
    assert last[-2] == "interrupted"
    n = int(last[-1])
    layers = {}
    for k, idxs in stored_indices(db_path).items():
        layers.setdefault(k.rsplit("_", 1)[0], []).extend(idxs)
    for idxs in layers.values():
        # Every add that returned, and the interrupted one whole or not at all.
        assert sorted(idxs) in (list(range(n * 100)), list(range((n + 1) * 100)))
