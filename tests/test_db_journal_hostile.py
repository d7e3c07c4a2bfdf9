"""The journal against a careless user and a hostile neighbour: a journal applied only to the
file it was written for, a sidecar that is never followed or blocked on and never more readable
than the database."""

import errno
import os
import pickle
import shutil
import subprocess
import sys
import textwrap
import time

import h5py
import numpy as np
import pytest
from conftest import read_bytes, stored_indices

from zizozova import DB, merge

A = {"a": np.array([[1.0, 0.0], [0.0, 2.0]], np.float32)}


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
    assert stored_indices(db_path) == {"table_a_0": [9], "table_a_1": [10]}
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
    assert stored_indices(db_path) == {"table_a_0": [0, 20], "table_a_1": [1, 21]}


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


# ---- one name per file -------------------------------------------------------------------


def test_database_reached_through_a_symlink_keeps_one_journal(db_path, tmp_path, kill_at_journal_removal):
    other = tmp_path / "elsewhere"
    other.mkdir()
    link = str(other / "link.h5")
    os.symlink(os.path.relpath(db_path, other), link)
    with DB(link) as db:
        db.add(A, 0)
        with DB(db_path) as same:  # one store in this process, whichever name
            assert same.file is db.file
    kill_at_journal_removal(link)
    assert os.path.exists(db_path + "-journal") and not os.path.exists(link + "-journal")
    with DB(db_path, "r") as db:  # the real name sees and recovers the link's write
        assert db._get_table("table_a_0", create=False).idxs.tolist() == [0]


def test_database_created_through_a_dangling_symlink(tmp_path):
    target = str(tmp_path / "target.h5")
    link = str(tmp_path / "link.h5")
    os.symlink("target.h5", link)
    with DB(link) as db:
        db.add(A, 0)
    assert os.path.islink(link) and stored_indices(target) == {"table_a_0": [0], "table_a_1": [1]}


# ---- fork --------------------------------------------------------------------------------


def in_child(fn):
    """Runs fn() in a child made by fork; returns what it printed (its exception's text)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        os.close(r)
        try:
            out = repr(fn())
        except BaseException as e:
            out = f"{type(e).__name__}: {e}"
        os.write(w, out.encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        out = f.read()
    os.waitpid(pid, 0)
    return out


@pytest.mark.parametrize("mode", ["a", "r"])
def test_handle_inherited_through_fork_is_refused(db_path, mode):
    with DB(db_path) as db:
        db.add(A, 0)
    db = DB(db_path, mode)
    before = read_bytes(db_path)
    calls = [lambda: db.layers(), lambda: db.close()]
    if mode == "a":
        calls.insert(0, lambda: db.add(A, 10))
    for call in calls:
        out = in_child(call)
        assert out.startswith("OSError: ") and "cannot be used in process" in out, out
        assert f"opened in process {os.getpid()}" in out
    assert read_bytes(db_path) == before  # the children wrote nothing
    # A new handle in the child is a second process: refused while the parent holds the file.
    out = in_child(lambda: DB(db_path, "a"))
    assert out.startswith("BlockingIOError"), out
    if mode == "a":
        db.add(A, 20)  # the parent's handle goes on
    db.close()
    want = (
        {"table_a_0": [0, 20], "table_a_1": [1, 21]} if mode == "a" else {"table_a_0": [0], "table_a_1": [1]}
    )
    assert stored_indices(db_path) == want


# ---- messages ----------------------------------------------------------------------------


@pytest.mark.parametrize("n, ok", [(247, True), (248, False), (255, False)])
def test_name_too_long_for_the_journal_is_refused_at_open(tmp_path, n, ok):
    path = str(tmp_path / ("d" * (n - 3) + ".h5"))
    if ok:
        with DB(path) as db:
            db.add(A, 0)
        return
    with pytest.raises(OSError, match="too long for its rollback journal") as e:
        DB(path)
    assert e.value.errno == errno.ENAMETOOLONG and os.listdir(tmp_path) == []


def test_pickling_a_database_says_why_not(db_path):
    with DB(db_path) as db:
        with pytest.raises(TypeError, match="cannot pickle 'DB' object: it holds an open database file"):
            pickle.dumps(db)


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write any file")
def test_reader_without_write_access_is_told_recovery_needs_it(db_path, hot):
    os.chmod(db_path, 0o444)
    with pytest.raises(PermissionError, match="recovering it needs write access"):
        DB(db_path, "r")


OPEN_AS_NOBODY = """
    import os, sys
    from zizozova import DB
    if os.geteuid() == 0:  # imported first: root's site-packages stay out of reach after
        os.setgid(65534)
        os.setuid(65534)
    try:
        DB(sys.argv[1], "r")
    except OSError as e:
        print(e.errno, e)
"""


def test_reader_who_may_write_the_file_but_not_its_directory_is_told_what_recovery_needs(db_path, hot):
    """The file can be restored, but the journal cannot be taken away: the reader is told which
    access recovery needs, and the journal stays for one who has it."""
    import tempfile

    shared = tempfile.mkdtemp()
    try:
        path = os.path.join(shared, "db.h5")
        shutil.copy(db_path, path)
        shutil.copy(db_path + "-journal", path + "-journal")
        os.chmod(path, 0o666)
        os.chmod(path + "-journal", 0o644)
        os.chmod(shared, 0o755 if os.geteuid() == 0 else 0o555)
        r = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(OPEN_AS_NOBODY), path],
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith(f"{errno.EACCES} "), r.stdout
        assert "recovering it needs write access to the file and its directory" in r.stdout
        assert os.path.exists(path + "-journal")
        os.chmod(shared, 0o755)
        DB(path).close()  # a writer recovers it and takes the journal away
        assert not os.path.exists(path + "-journal")
        assert stored_indices(path) == {"table_a_0": [0, 10], "table_a_1": [1, 11]}
    finally:
        os.chmod(shared, 0o755)
        shutil.rmtree(shared)


# ---- races -------------------------------------------------------------------------------

TOGETHER = """
    import os, sys, time
    import numpy as np
    from zizozova import DB
    path, go, me, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    while not os.path.exists(go):
        time.sleep(0.0005)
    try:
        if mode == "r":
            with DB(path, "r") as db:
                print("read", db._get_table("table_a_0", create=False).idxs.tolist())
        else:
            with DB(path, preprocessor="image") as db:
                db.add({"a": np.array([[1.0, 0.0]], np.float32)}, me)
            print("filed")
    except BaseException as e:
        print(type(e).__name__, e)
"""


def together(path, mode, n):
    """Starts n children that open `path` at the same moment; returns their outputs."""
    go = path + ".go"
    children = [
        subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(TOGETHER), path, go, str(i), mode],
            stdout=subprocess.PIPE,
            text=True,
        )
        for i in range(n)
    ]
    time.sleep(3)  # every child has imported the module and waits
    open(go, "w").close()
    return [c.communicate(timeout=120)[0].strip() for c in children]


def test_concurrent_creators_open_what_one_made(db_path):
    outs = together(db_path, "a", 8)
    assert all(o == "filed" or o.startswith("BlockingIOError") for o in outs), outs
    filed = sum(o == "filed" for o in outs)
    assert filed >= 1 and len(stored_indices(db_path)["table_a_0"]) == filed


def test_concurrent_readers_wait_for_one_recovery(db_path, hot):
    outs = together(db_path, "r", 8)
    assert outs == ["read [0, 10]"] * 8, outs
    assert not os.path.exists(db_path + "-journal")


# ---- merge through the store ------------------------------------------------------------

MERGE_DISK_FULL = """
    import os, resource, signal, sys
    import numpy as np
    from zizozova import DB, merge
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # writes past the limit fail with EFBIG
    dest, a, b = sys.argv[1:4]
    rng = np.random.default_rng(0)
    for n, p in enumerate((dest, a, b)):
        with DB(p) as db:
            for i in range(5):
                db.add({"fc": rng.random((4000, 8), dtype=np.float32)}, (n * 5 + i) * 4000)
    before = open(dest, "rb").read()
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(dest) + 8192, hard))
    try:
        merge(dest, [a, b], fold_in=True)
        sys.exit("the merge did not fail")
    except OSError as e:
        print("failed", e.errno, e)
    resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
    assert open(dest, "rb").read() == before, "the destination changed"
    merge(dest, [a, b], fold_in=True)  # space is back
    with DB(dest, "r") as db:
        print("samples", sum(len(db._get_table(k, create=False).idxs) for k in db.file))
"""


def test_merge_on_a_full_disk_raises_and_leaves_the_destination(tmp_path):
    paths = [str(tmp_path / n) for n in ("dest.h5", "a.h5", "b.h5")]
    r = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(MERGE_DISK_FULL), *paths],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert r.returncode == 0, r.stderr[-2000:]
    lines = r.stdout.splitlines()
    assert lines[0].startswith("failed 27 ") and "the destination was left as it was" in lines[0], lines
    assert lines[1] == "samples 60000"
    assert sorted(os.listdir(tmp_path)) == ["a.h5", "b.h5", "dest.h5"]


def test_callback_that_closes_the_database_is_explained(db_path):
    class ClosesOnIndex:
        def __index__(self):
            db.close()
            return 0

    db = DB(db_path)
    with pytest.raises(ValueError, match="The database was closed during this call"):
        db.add({"a": np.ones((1, 3), np.float32)}, [ClosesOnIndex()])
    db.close()
