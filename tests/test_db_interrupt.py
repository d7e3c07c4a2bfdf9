"""Honest interrupts: a Ctrl-C that reaches a writing call before its commit rolls the call
back, in the file and in memory, and raises KeyboardInterrupt out of it."""

import os
import signal

import numpy as np
import pytest
from conftest import run_under_strace

from zizozova import DB

ONE = np.array([[1.0]], np.float32)


class CtrlCAtCommit(DB):
    """Presses Ctrl-C when the commit reads the sync setting, just before the journal is
    written: the last moment a call can still be taken back."""

    armed = False

    @property
    def synchronous(self):
        if self.armed:
            self.armed = False
            signal.raise_signal(signal.SIGINT)
        return True


@pytest.fixture(autouse=True)
def default_sigint():
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, old)


CALLS = {
    "add": lambda db: db.add({"a": ONE, "b": ONE}, 5),
    "remove": lambda db: db.remove([0]),
    "close": lambda db: (db._get_table("table_a_0").add(7, 1.0), db.close()),
}


@pytest.mark.parametrize("name", list(CALLS))
def test_ctrl_c_before_the_commit_takes_the_call_back(db_path, name):
    with DB(db_path) as db:
        db.add({"a": ONE}, 0)
    db = CtrlCAtCommit(db_path)
    db.armed = True
    with pytest.raises(KeyboardInterrupt):
        CALLS[name](db)
    # A failed clear keeps its tables cached, to be written by a later one; drop them here
    # to see the file alone.
    assert list(db.cache) == (["table_a_0"] if name == "close" else [])
    db.cache.clear()
    assert db.indices().tolist() == [0] and db.layers() == {"a": 1}
    db.add({"a": ONE}, 9)  # usable afterwards; a retry files once
    db.close()
    with DB(db_path, "r") as check:
        assert check.indices().tolist() == [0, 9]


# ---- a Ctrl-C once the commit is final, or nearly -----------------------------------------

TRACED = """
    import os, signal, sys
    import numpy as np
    from zizozova import DB, merge
    signal.signal(signal.SIGINT, signal.default_int_handler)
    path, op = sys.argv[1], sys.argv[2]
    one = {"a": np.array([[1.0, 0.0]], np.float32)}
    try:
        if op == "merge":
            merge(path + ".merged", [path])
        else:
            db = DB(path)
            if op == "add":
                db.add(one, 1)
            else:
                with db.transaction():
                    db.add(one, 1)
                    db.add(one, 2)
        print("returned")
    except KeyboardInterrupt as e:
        print("interrupted, committed:", getattr(e, "committed", False))
"""
# SIGINT as the commit removes its journal (the first unlink of the child); the journal's
# re-creation refused: the third open of its name (the open's look for one, the commit's, the
# one that would undo the commit).
AT_REMOVAL = {"inject": ["unlink:signal=SIGINT:when=1"]}
REFUSED = {"inject": ["unlink:signal=SIGINT:when=1", "openat:error=ENOSPC:when=3"], "journal": True}


@pytest.mark.parametrize(
    "op, tampering, said, stored",
    [
        # A Ctrl-C during the journal's removal is taken back: the journal is written again.
        ("add", AT_REMOVAL, "interrupted, committed: False", [0]),
        ("block", AT_REMOVAL, "interrupted, committed: False", [0]),
        # Where it cannot be written again the call stands, and its KeyboardInterrupt says so.
        ("add", REFUSED, "interrupted, committed: True", [0, 1]),
        ("block", REFUSED, "interrupted, committed: True", [0, 1, 2]),
    ],
)
def test_ctrl_c_as_the_journal_goes(db_path, op, tampering, said, stored):
    with DB(db_path) as db:
        db.add({"a": np.array([[1.0, 0.0]], np.float32)}, 0)
    journal = os.path.realpath(db_path) + "-journal"
    r = run_under_strace(
        TRACED,
        db_path,
        op,
        trace="unlink,openat",
        inject=tampering["inject"],
        paths=[journal] if tampering.get("journal") else (),
    )
    assert r.stdout.decode().strip() == said, r.stderr
    assert not os.path.exists(journal)
    with DB(db_path, "r") as check:
        assert check.indices().tolist() == stored


@pytest.mark.parametrize(
    "syscall, said, merged",
    [
        # While the merged file is synced: nothing merged, nothing left beside the destination.
        ("fsync", "interrupted, committed: False", False),
        # At the rename: the destination is the merge, and the KeyboardInterrupt says so.
        ("renameat", "interrupted, committed: True", True),
    ],
)
def test_ctrl_c_as_a_merge_ends(db_path, syscall, said, merged):
    with DB(db_path) as db:
        db.add({"a": np.array([[1.0, 0.0]], np.float32)}, 0)
    r = run_under_strace(TRACED, db_path, "merge", trace=syscall, inject=f"{syscall}:signal=SIGINT:when=1")
    assert r.stdout.decode().strip() == said, r.stderr
    dest = db_path + ".merged"
    assert os.path.exists(dest) == merged
    assert [f for f in os.listdir(os.path.dirname(db_path)) if f.endswith(".tmp")] == []
    if merged:
        with DB(dest, "r") as check:
            assert check.indices().tolist() == [0]


# ---- a SIGINT handler of the caller's own --------------------------------------------------


@pytest.mark.parametrize("raises", [False, True])
def test_own_sigint_handler_runs_once_the_call_is_whole(db_path, raises):
    """A handler that only notes the Ctrl-C (a loop that stops after its batch) lets the add
    finish; one that raises raises once the add is in the file, saying so."""
    seen = []

    def handler(signum, frame):
        seen.append(signum)
        if raises:
            raise SystemExit(3)

    signal.signal(signal.SIGINT, handler)
    db = CtrlCAtCommit(db_path)
    db.armed = True
    if raises:
        with pytest.raises(SystemExit) as e:
            db.add({"a": ONE}, 5)
        assert e.value.committed is True
    else:
        db.add({"a": ONE}, 5)
    assert seen == [signal.SIGINT]
    assert db.indices().tolist() == [5]
    db.close()


def test_ctrl_c_while_a_database_is_created_comes_after_it(db_path, capfd):
    """Opening is not taken back: the file is made, the handle let go, then the interrupt."""

    class Armed(CtrlCAtCommit):
        armed = True  # the creation's commit reads the setting

    with pytest.raises(KeyboardInterrupt) as e:
        Armed(db_path)
    assert e.value.committed is True
    with DB(db_path) as db:  # no lock left behind, the file a database
        db.add({"a": ONE}, 1)
        assert db.indices().tolist() == [1]
    assert "Exception ignored" not in capfd.readouterr().err
