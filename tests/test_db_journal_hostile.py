"""The journal against a careless user and a hostile neighbour: a journal applied only to the
file it was written for, a sidecar that is never followed or blocked on and never more readable
than the database."""

import os
import shutil
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

from zizozova import DB, Table, merge

A = {"a": np.array([[1.0, 0.0], [0.0, 2.0]], np.float32)}


def stored(path):
    with h5py.File(path, "r") as f:
        return {k: sorted(Table.frombytes(f[k][()]).idxs.tolist()) for k in f}


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.fixture
def hot(db_path, kill_at_journal_removal):
    """A database killed mid-commit of its third add; returns a backup of it after its first."""
    with DB(db_path) as db:
        db.add(A, 0)
        backup = read_bytes(db_path)
        db.add(A, 10)
    kill_at_journal_removal(db_path)
    return backup


def replace_by_h5py(path, before):
    os.remove(path)
    with h5py.File(path, "w") as f:
        f["x"] = np.arange(1000)


def restore_backup_in_place(path, before):
    with open(path, "r+b") as f:  # what cp does over an existing file: same inode
        f.truncate(0)
        f.write(before)


def replace_by_another_database(path, before):
    other = path + ".other"
    with DB(other) as db:
        db.add(A, 500)
    os.replace(other, path)


@pytest.mark.parametrize("replace", [replace_by_h5py, restore_backup_in_place, replace_by_another_database])
@pytest.mark.parametrize("mode", ["r", "a"])
def test_journal_of_a_replaced_file_is_refused(db_path, hot, replace, mode):
    replace(db_path, hot)
    jpath = db_path + "-journal"
    saved = read_bytes(db_path), read_bytes(jpath)
    with pytest.raises(OSError, match="was not written for the database file as it is now") as e:
        DB(db_path, mode)
    assert e.value.filename == db_path and repr(jpath) in str(e.value)
    assert (read_bytes(db_path), read_bytes(jpath)) == saved


def test_new_file_at_the_path_of_a_stale_journal(db_path, hot, tmp_path, kill_at_journal_removal):
    os.remove(db_path)
    with DB(db_path) as db:
        assert not os.path.exists(db_path + "-journal")
    with DB(db_path, "r") as db:
        assert db.layers() == {}
    # Mode 'w' over a file whose journal is not its own replaces both.
    with DB(db_path) as db:
        db.add(A, 0)
        db.add(A, 10)
    kill_at_journal_removal(db_path, 70)
    restore_backup_in_place(db_path, hot)
    with DB(db_path, "w") as db:
        db.add(A, 9)
    assert stored(db_path) == {"table_a_0": [9], "table_a_1": [10]}
    # merge over a destination beside a stale journal.
    src = str(tmp_path / "src.h5")
    with DB(src) as db:
        db.add(A, 100)
    os.remove(db_path)
    shutil.copy(src, db_path + "-journal")
    merge(db_path, [src])
    assert not os.path.exists(db_path + "-journal")
    with DB(db_path, "r") as db:
        assert db._get_table("table_a_0", create=False).idxs.tolist() == [100]


# ---- the sidecar -------------------------------------------------------------------------


@pytest.mark.parametrize("target_exists", [True, False])
def test_symlink_at_the_journal_is_never_followed(db_path, tmp_path, target_exists):
    victim = str(tmp_path / "victim")
    if target_exists:
        with open(victim, "wb") as f:
            f.write(b"precious")
    db = DB(db_path)
    db.add(A, 0)
    os.symlink(victim, db_path + "-journal")  # planted between two adds
    with pytest.raises(OSError, match="holds a symbolic link, FIFO or other thing") as e:
        db.add(A, 10)
    assert e.value.filename == db_path
    assert read_bytes(victim) == b"precious" if target_exists else not os.path.exists(victim)
    os.remove(db_path + "-journal")
    db.add(A, 20)  # rolled back and usable
    db.close()
    assert stored(db_path) == {"table_a_0": [0, 20], "table_a_1": [1, 21]}


@pytest.mark.parametrize("mode", ["r", "a"])
def test_fifo_at_the_journal_does_not_block_an_open(db_path, mode):
    DB(db_path).close()
    os.mkfifo(db_path + "-journal")
    code = """
        import sys
        from zizozova import DB
        try:
            DB(sys.argv[1], sys.argv[2])
        except OSError as e:
            print(e)
    """
    r = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), db_path, mode],
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert "holds a symbolic link, FIFO or other thing" in r.stdout, r.stderr


@pytest.mark.parametrize("bits", [0o600, 0o640])
def test_journal_is_no_more_readable_than_the_database(db_path, bits, kill_at_journal_removal):
    with DB(db_path) as db:
        db.add(A, 0)
    os.chmod(db_path, bits)
    old = os.umask(0o022)
    try:
        kill_at_journal_removal(db_path)
    finally:
        os.umask(old)
    st = os.stat(db_path + "-journal")
    assert st.st_mode & 0o7777 == bits
    assert (st.st_uid, st.st_gid) == (os.stat(db_path).st_uid, os.stat(db_path).st_gid)
