"""One handle, one state: a handle dropped unclosed lets go of the file and its lock, a
read-only handle never writes (also over a file this process holds writable), and every
public method takes the handle's lock."""

import gc
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from zizozova import DB, merge

ONE = np.array([[1.0]], np.float32)

WRITE_ELSEWHERE = """
    import sys
    import numpy as np
    from zizozova import DB
    with DB(sys.argv[1]) as db:
        db.add({"a": np.array([[1.0]], np.float32)}, 99)
    print("ok")
"""


def write_from_another_process(path):
    r = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(WRITE_ELSEWHERE), path],
        capture_output=True,
        text=True,
        timeout=120,
    )
    return r.stdout.strip() or r.stderr.strip().splitlines()[-1]


def test_cell_run_twice_leaves_no_lock_after_close(db_path, tmp_path):
    db = DB(db_path)
    db.add({"a": ONE}, 0)
    db = DB(db_path)  # the first handle is dropped unclosed; the second shares the file
    db.close()
    assert write_from_another_process(db_path) == "ok"
    with DB(str(tmp_path / "s.h5")) as shard:
        shard.add({"a": ONE}, 5)
    merge(db_path, [str(tmp_path / "s.h5")], fold_in=True)  # not refused as held open
    with DB(db_path, "r") as check:
        assert check.indices().tolist() == [0, 5, 99]


def test_dropped_handle_writes_nothing_of_its_cache(db_path):
    db = DB(db_path)
    db.add({"a": ONE}, 0)
    db._get_table("table_a_0").add(7, 1.0)  # pending in the cache only
    del db
    gc.collect()
    assert write_from_another_process(db_path) == "ok"
    with DB(db_path, "r") as check:
        assert check.indices().tolist() == [0, 99]


WRITES = [
    ("add", ValueError, lambda db: db.add({"a": ONE}, 1)),
    ("remove", ValueError, lambda db: db.remove([0])),
    ("preprocessor", OSError, lambda db: setattr(db, "preprocessor", "image")),
]


@pytest.mark.parametrize("shared", [False, True], ids=["alone", "beside a writer"])
@pytest.mark.parametrize("name, exc, write", WRITES, ids=[w[0] for w in WRITES])
def test_read_only_handle_never_writes(db_path, shared, name, exc, write):
    with DB(db_path) as w:
        w.add({"a": ONE}, 0)
    writer = DB(db_path) if shared else None
    with DB(db_path, "r") as r:
        with pytest.raises(exc) as e:
            write(r)
        assert str(e.value) == (
            f"DB.{name}: the database was opened read-only (mode 'r'); open it with mode 'a' to write to it."
        )
        assert r.search({"a": ONE}) == [{0: 1.0}] and repr(r).endswith("mode='r' preprocessor=None tables=1>")
        if writer is not None:
            writer.add({"a": ONE}, 1)  # the writer still writes
    if writer is not None:
        writer.close()
    with DB(db_path, "r") as check:
        assert check.indices().tolist() == ([0, 1] if shared else [0]) and check.preprocessor is None


@pytest.mark.parametrize(
    "call",
    [
        repr,
        lambda db: db.preprocessor,
        lambda db: db.layers(),
        lambda db: db.indices(),
        lambda db: db.close(),
    ],
    ids=["repr", "preprocessor", "layers", "indices", "close"],
)
def test_every_public_method_waits_for_the_lock(db_path, call):
    db = DB(db_path)
    held, release, done = threading.Event(), threading.Event(), threading.Event()

    def holder():
        with db._lock:
            held.set()
            release.wait(10)

    def caller():
        call(db)
        done.set()

    threads = [threading.Thread(target=holder), threading.Thread(target=caller)]
    threads[0].start()
    held.wait(10)
    threads[1].start()
    assert not done.wait(0.3)  # waits while another thread holds the lock
    release.set()
    for t in threads:
        t.join(10)
    assert done.is_set()
    db.close()
