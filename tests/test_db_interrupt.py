"""Honest interrupts: a Ctrl-C that reaches a writing call before its commit rolls the call
back, in the file and in memory, and raises KeyboardInterrupt out of it."""

import signal

import numpy as np
import pytest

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
