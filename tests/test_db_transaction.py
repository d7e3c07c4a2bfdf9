"""DB.transaction(): adds grouped into one commit. The same adds with and without it give the
same file and the same answers; an exception, a Ctrl-C or a kill inside it leaves the file as
it was before the block."""

import contextlib
import gc
import io
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import h5py
import numpy as np
import pytest
from conftest import read_bytes, records, stored_indices

from zizozova import DB, Table


def batches(seed, n=8, size=60):
    rng = np.random.default_rng(seed)
    return [
        {"conv": rng.random((size, 3, 4, 4), dtype=np.float32), "fc": rng.random((size, 12))}
        for _ in range(n)
    ]


def filed_samples(path):
    """Every sample index the file's tables hold, as a set."""
    return {i for idxs in stored_indices(path).values() for i in idxs}


@pytest.fixture
def base(db_path):
    """A database holding one plain add, so that the block meets stored tables too."""
    with DB(db_path, preprocessor="image") as db:
        db.add(batches(99, n=1)[0], 10_000)
    return db_path


# Values that fall into the same bfloat16 step are ordered by when they were cut: a block that
# merged its adds' pairs in one go, rather than add by add, writes other bytes. Searching
# between adds settles the tables at each step; without searches they settle at the end, and
# with large adds also in between, when the pairs waiting pass a limit.
@pytest.mark.parametrize("search_between, size", [(True, 60), (False, 60), (False, 5_000)])
def test_same_adds_same_file_and_answers(tmp_path, base, search_between, size):
    plain = shutil.copyfile(base, str(tmp_path / "plain.h5"))
    data, queries = batches(0, size=size), batches(1, n=1, size=9)[0]

    def file_all(db):
        seen = []
        for i, acts in enumerate(data):
            db.add(acts, i * size)
            if search_between:  # searches inside see the block's adds
                seen.append((db.search(queries, k=7), db.knn_query(queries, k=7)[0].tolist()))
        return seen, db.search(queries, k=7)

    with DB(plain) as db:
        expected = file_all(db)
    with DB(base) as db, db.transaction():
        assert file_all(db) == expected
    assert records(base) == records(plain)  # byte for byte, pairs in the same order


@pytest.mark.parametrize("between", [None, "plain add", "other handle", "failed block", "preprocessor"])
def test_consecutive_blocks_give_the_plain_file(tmp_path, base, between):
    # A block starts from the records the block before it committed, unless anything else
    # committed on the file in between: then the file's own tables are read.
    plain = shutil.copyfile(base, str(tmp_path / "plain.h5"))
    data = batches(3, n=6)

    def file_all(db, grouped):
        for part, starts in enumerate(([0, 1, 2], [3, 4], [5])):
            with db.transaction() if grouped else contextlib.nullcontext():
                for i in starts:
                    db.add(data[i], i * 60)
            if part == 0 and between == "plain add":
                db.add(data[0], 1_000)
            if part == 0 and between == "other handle":
                with DB(db.path) as other:
                    other.add(data[1], 2_000)
            if part == 0 and between == "failed block" and grouped:
                with pytest.raises(KeyError), db.transaction():
                    db.add(data[2], 3_000)
                    raise KeyError("stop")
            if part == 0 and between == "preprocessor":
                db.preprocessor = "image"
        return db.search(batches(4, n=1, size=5)[0], k=9)

    with DB(plain) as db:
        expected = file_all(db, False)
    with DB(base) as db:
        assert file_all(db, True) == expected
    assert records(base) == records(plain)


def strongest_at(units, value=1.0, width=600):
    """One row per unit, whose strongest unit it is."""
    acts = np.zeros((len(units), width), np.float32)
    acts[np.arange(len(units)), units] = value + np.arange(len(units)) / 1000
    return {"wide": acts}


def record_of(*indices):
    t = Table()
    for i in indices:
        t.add(i, 1.0)
    return np.frombuffer(t.tobytes(), np.uint8)


@pytest.mark.parametrize("grouped", [False, True])
@pytest.mark.parametrize("reopened", [False, True])
def test_kept_records_give_way_to_writes_through_the_file(db_path, grouped, reopened):
    # Adds and blocks start from the records the last one committed; a table deleted or
    # replaced through db.file since must be read from the file instead. Reopening the handle
    # between steps (which keeps nothing) gives the expected file.
    acts = strongest_at([7])
    key = "table_wide_7"
    db = DB(db_path)

    def step(i):
        nonlocal db
        if reopened:
            db.close()
            db = DB(db_path)
        with db.transaction() if grouped else contextlib.nullcontext():
            db.add(acts, i)
        return sorted(Table.frombytes(db.file[key][()]).idxs.tolist())

    step(1)
    assert step(2) == [1, 2]
    del db.file[key]
    assert step(3) == [3]
    del db.file[key]
    db.file.create_dataset(key, data=record_of(42))
    assert step(3) == [3, 42]
    db.file[key][...] = record_of(5, 9)  # rewritten in place, same length
    assert step(6) == [5, 6, 9]
    db.close()


@pytest.mark.parametrize("written_beside", [False, True])
def test_blocks_meeting_many_new_tables_still_read_the_stored_ones(tmp_path, written_beside):
    # Hundreds of keys the file lacks make a block list the file's names once, and take any
    # key not listed as new: stored tables must still be read and merged, also one that the
    # caller writes through h5py during the block.
    base = str(tmp_path / "base.h5")
    with DB(base) as db:
        db.add(strongest_at(range(100)), 10_000)
    plain = shutil.copyfile(base, str(tmp_path / "plain.h5"))
    record = np.frombuffer(
        Table(np.array([9_999], np.uint16), np.array([3.0], np.float32)).tobytes(), np.uint8
    )

    def file_all(db):
        db.add(strongest_at(range(100, 400)), 0)  # new tables only
        if written_beside:
            db.file.create_dataset("table_wide_500", data=record)
        db.add(strongest_at([*range(0, 100, 3), *range(400, 450), 500], 2.0), 300)
        db.add(strongest_at(range(50, 150)), 500)

    with DB(plain) as db:
        file_all(db)
    with DB(base) as db, db.transaction():
        file_all(db)
    assert records(base) == records(plain)
    assert (9_999 in filed_samples(base)) == written_beside


def test_add_failing_after_filing_leaves_the_group(tmp_path, base, monkeypatch):
    """The failure comes once the add's pairs are in the block's tables (writing the record of
    a new layer's width): they come out again, and the block goes on as if it never ran."""
    data = batches(0, n=4)
    plain = shutil.copyfile(base, str(tmp_path / "plain.h5"))
    with DB(plain) as db:
        for i in (0, 1, 3):
            db.add(data[i], i * 60)

    def refuse(self, name, value):
        raise OSError("no space left")

    with DB(base) as db, db.transaction():
        db.add(data[0], 0)
        db.add(data[1], 60)
        with monkeypatch.context() as m:
            m.setattr(h5py.AttributeManager, "__setitem__", refuse)
            with pytest.raises(OSError, match="no space left"):
                db.add({**data[2], "new": np.ones((60, 5))}, 120)
        db.add(data[3], 180)
    assert records(base) == records(plain)


@pytest.mark.parametrize("exc", [KeyError, KeyboardInterrupt])
def test_exception_out_of_the_block_files_nothing(base, exc):
    before = read_bytes(base)
    with DB(base) as db:
        with pytest.raises(exc), db.transaction():
            for i, acts in enumerate(batches(0, n=3)):
                db.add(acts, i * 60)
            assert db.transaction_nbytes > 0
            raise exc("stop")
        assert db.cache == {} and db.transaction_nbytes == 0
        assert read_bytes(base) == before
        db.add(batches(2, n=1)[0], 500)  # the handle goes on
    assert filed_samples(base) == set(range(10_000, 10_060)) | set(range(500, 560))


def test_nothing_reaches_the_file_before_the_block_ends(base):
    before = read_bytes(base)
    with DB(base) as db:
        with db.transaction():
            for i, acts in enumerate(batches(0, n=3)):
                db.add(acts, i * 60)
            assert read_bytes(base) == before and not os.path.exists(base + "-journal")
        assert read_bytes(base) != before


def test_failed_add_inside_leaves_the_group_and_the_block_goes_on(base):
    data = batches(0, n=3)
    with DB(base) as db:
        with db.transaction():
            db.add(data[0], 0)
            with pytest.raises(ValueError, match="Sample index"):
                db.add(data[1], [1] * 59 + [-1])
            db.add(data[2], 120)
        [hits] = db.search({"fc": data[1]["fc"][:1]}, k=500)
    indices = set(hits)
    assert indices & set(range(60)) and indices & set(range(120, 180))
    assert not indices & set(range(60, 120))  # the failed add left nothing


@pytest.mark.parametrize(
    "misuse, exc, text",
    [
        (lambda db: db.close(), RuntimeError, "DB.close: not allowed inside a transaction"),
        (lambda db: db._flush_cache(), RuntimeError, "DB._flush_cache: not allowed"),
        (lambda db: db._clear_cache(), RuntimeError, "DB._clear_cache: not allowed"),
        (lambda db: db._todisk("table_fc_0"), RuntimeError, "DB._todisk: not allowed"),
        (lambda db: db.remove([0]), RuntimeError, "DB.remove: not allowed"),
        (lambda db: db.transaction().__enter__(), RuntimeError, "do not nest"),
    ],
)
def test_refused_inside_a_block(base, misuse, exc, text):
    with DB(base) as db:
        with db.transaction():
            db.add(batches(0, n=1)[0], 0)
            with pytest.raises(exc, match=text):
                misuse(db)
            db.add(batches(1, n=1)[0], 60)  # the block is intact
    assert filed_samples(base) == set(range(10_000, 10_060)) | set(range(120))


@pytest.mark.parametrize(
    "write",
    [
        lambda other: other.add(batches(2, n=1)[0], 500),
        lambda other: other.transaction().__enter__(),
        lambda other: other._flush_cache(),
        lambda other: other.remove([10_000]),
        lambda other: setattr(other, "preprocessor", "text"),
    ],
)
def test_other_handles_on_the_file_cannot_write_during_a_block(base, write):
    # The block's commit writes its cached tables over whatever another handle wrote meanwhile.
    with DB(base) as db, DB(base) as other:
        with db.transaction():
            db.add(batches(0, n=1)[0], 0)
            with pytest.raises(RuntimeError, match="open on this file through another DB handle"):
                write(other)
            assert other.search(batches(0, n=1)[0], k=1) is not None  # reading goes on
        other.add(batches(1, n=1)[0], 60)
    assert filed_samples(base) == set(range(10_000, 10_060)) | set(range(120))


@pytest.mark.parametrize("raised", [TimeoutError, KeyboardInterrupt, SystemExit])
def test_a_signal_taken_as_the_block_ends_drops_it(base, raised):
    # A handler's exception for a signal that arrived during C code that takes no signals
    # (a matrix product), the block's last statement, is raised as __exit__ starts.
    def handler(*_):
        raise raised("at the end")

    x = np.ones((1200, 1200))
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        with DB(base) as db:
            before = {k: db.file[k][()].tobytes() for k in db.file}
            with pytest.raises(raised) as e, db.transaction():
                db.add(batches(0, n=1)[0], 0)
                signal.setitimer(signal.ITIMER_REAL, 0.002)
                x @ x
            assert not getattr(e.value, "committed", False)
            assert db.cache == {} and {k: db.file[k][()].tobytes() for k in db.file} == before
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert filed_samples(base) == set(range(10_000, 10_060))  # close() wrote nothing of it


ABANDON = textwrap.dedent("""
    import gc, sys
    import numpy as np
    from zizozova import DB
    db = DB(sys.argv[1])
    db.transaction().__enter__()  # entered, never exited
    db.add({"fc": np.ones((3, 12))}, 0)
    del db
    gc.collect()
    DB(sys.argv[1]).add({"fc": np.ones((2, 12))}, 100)  # the file is free again
    print("ok")
""")


def test_a_block_never_exited_goes_with_its_handle(base):
    # In another process first: the lock must be let go there, and nothing reported leaked.
    r = subprocess.run([sys.executable, "-c", ABANDON, base], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and r.stdout == "ok\n" and "leak" not in r.stderr, r.stderr
    assert filed_samples(base) == set(range(10_000, 10_060)) | {100, 101}
    # Here, beside another handle on the file: that handle's writes, from any thread, go on.
    other = DB(base)
    db = DB(base)
    db.transaction().__enter__()
    db.add(batches(0, n=1)[0], 0)
    del db
    gc.collect()
    worker = threading.Thread(target=lambda: other.add(batches(1, n=1)[0], 500))
    worker.start()
    worker.join(30)
    assert not worker.is_alive()
    other.close()
    assert filed_samples(base) == set(range(10_000, 10_060)) | {100, 101} | set(range(500, 560))


def test_read_only_and_reused_transactions_are_refused(base):
    with DB(base, "r") as db:
        with pytest.raises(io.UnsupportedOperation, match="opened read-only"):
            db.transaction().__enter__()
        assert db.search(batches(0, n=1)[0], k=1) is not None  # the lock was released
    with DB(base) as db:
        t = db.transaction()
        with t:
            pass
        with pytest.raises(RuntimeError, match="already been used"):
            t.__enter__()


def test_other_threads_wait_for_the_block(base):
    order = []
    with DB(base) as db:
        with db.transaction():
            db.add(batches(0, n=1)[0], 0)
            other = threading.Thread(target=lambda: (db.add(batches(1, n=1)[0], 60), order.append("other")))
            other.start()
            other.join(0.3)
            assert other.is_alive()  # waiting on the handle's lock
            order.append("block")
        other.join()
    assert order == ["block", "other"]


KILLED = textwrap.dedent("""
    import os, sys
    import numpy as np
    from zizozova import DB
    path, log = sys.argv[1], sys.argv[2]
    rng = np.random.default_rng(int(sys.argv[3]))
    db = DB(path)
    with open(log, "a") as out:
        for t in range(1000):
            with db.transaction():
                for j in range(4):
                    db.add({"fc": rng.random((40, 16), dtype=np.float32)}, (t * 4 + j) * 40)
            out.write(f"{t}\\n"); out.flush(); os.fsync(out.fileno())
""")


def logged(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [int(x) for x in f.read().split()]


@pytest.mark.parametrize("trial", range(3))
def test_sigkill_inside_transactions(tmp_path, trial):
    path, log = str(tmp_path / "db.h5"), str(tmp_path / "log")
    child = subprocess.Popen([sys.executable, "-c", KILLED, path, log, str(trial)])
    deadline = time.time() + 60
    while time.time() < deadline and len(logged(log)) < 2:
        time.sleep(0.02)
    time.sleep(random.Random(trial).uniform(0.0, 0.3))
    child.send_signal(signal.SIGKILL)
    child.wait()
    done = logged(log)
    with DB(path, "r") as db:
        got = sorted(int(i) for k in db.file for i in Table.frombytes(db.file[k][()]).idxs)
    whole = [set(range(t * 160, (t + 1) * 160)) for t in range(len(done) + 1)]
    filed = set(got)
    assert len(got) == len(filed)
    assert all(w <= filed for w in whole[:-1])
    assert filed in (set().union(*whole[:-1]), set().union(*whole))  # the one in flight: all or none
    with DB(path) as db:
        db.add({"fc": np.ones((2, 16), np.float32)}, 10**9)
