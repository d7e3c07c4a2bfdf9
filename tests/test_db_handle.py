"""One handle, many mistakes: threads sharing a database, failed adds and their retries,
layer names that would collide in the file, and the errors that explain plausible misuse."""

import collections
import subprocess
import sys
import threading

import numpy as np
import pytest
import torch
from conftest import stored_indices

from zizozova import DB

ONE = np.array([[1.0]], dtype=np.float32)  # one sample, filed under unit 0


def all_indices(path):
    return sorted(i for idxs in stored_indices(path).values() for i in idxs)


def run_switching(threads):
    """Runs the threads to their end, switching between them as often as possible."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    finally:
        sys.setswitchinterval(old)


def test_threads_sharing_one_database_lose_nothing(db_path):
    rng = np.random.default_rng(0)
    batches = {t: [rng.random((4, 6), dtype=np.float32) for _ in range(25)] for t in range(3)}
    returned, errors = [], []

    def adder(t):
        try:
            for i, acts in enumerate(batches[t]):
                start = (t * 25 + i) * 4
                db.add({"a": acts}, start)
                returned.extend(range(start, start + 4))
        except Exception as e:
            errors.append(e)

    def searcher():
        try:
            for _ in range(25):
                db.search({"a": rng.random((2, 6), dtype=np.float32)})
        except Exception as e:
            errors.append(e)

    with DB(db_path) as db:
        threads = [threading.Thread(target=adder, args=(t,)) for t in range(3)]
        threads.append(threading.Thread(target=searcher))
        run_switching(threads)
    assert errors == []
    assert all_indices(db_path) == sorted(returned) == list(range(300))


def test_failed_write_on_a_read_only_handle_leaves_nothing_behind(db_path):
    with DB(db_path) as db:
        db.add({"a": ONE}, 0)
    db = DB(db_path, "r")
    with pytest.raises(Exception):  # noqa: B017 - h5py's refusal to write, whatever its class
        db.add({"a": ONE}, 1)
    assert db.cache == {}
    assert db.search({"a": ONE})[0] == {0: 1.0}
    db.close()
    with DB(db_path) as db:  # the file is not left open read-only
        db.add({"a": ONE}, 2)
    assert stored_indices(db_path) == {"table_a_0": [0, 2]}


def test_refused_key_files_nothing_and_a_retry_files_once(db_path):
    with DB(db_path) as db:
        db.add({"a": ONE}, 0)
        with pytest.raises(ValueError) as e:
            db.add({"b": ONE, "a_0/x": ONE}, 1)
        assert "'table_a_0/x_0'" in str(e.value) and "'table_a_0'" in str(e.value)
        assert db.cache == {}
        for _ in range(3):
            db.add({"b": ONE}, 2)
    assert stored_indices(db_path) == {"table_a_0": [0], "table_b_0": [2, 2, 2]}


class FailsOnSecondRead:
    """An index that passes the up-front check and raises when the table reads it."""

    def __init__(self, value):
        self.value, self.reads = value, 0

    def __index__(self):
        self.reads += 1
        if self.reads > 1:
            raise RuntimeError("second read")
        return self.value


def test_index_failing_late_leaves_no_buffered_samples(db_path):
    acts = {"a": np.array([[1.0, 0.0], [0.0, 1.0]], dtype=np.float32)}
    with DB(db_path) as db:
        with pytest.raises(RuntimeError, match="second read"):
            db.add(acts, [5, FailsOnSecondRead(6)])
        assert db.cache == {}
        db.add({"z": ONE}, 9)
    assert stored_indices(db_path) == {"table_z_0": [9]}


def test_failed_add_restores_a_table_cached_before_it(db_path):
    with DB(db_path) as db:
        db.add({"a": ONE}, 0)
        table = db._get_table("table_a_0")
        table.add(1, 1.0)  # the caller's own pending pair
        buffer = table._idxs_buffer
        with pytest.raises(RuntimeError):
            db.add({"a": ONE, "b": np.array([[0.0, 1.0]])}, [FailsOnSecondRead(7)])
        assert db.cache == {"table_a_0": table}
        assert table._idxs_buffer is buffer and buffer == [1]
        assert table._flushed is False
    assert stored_indices(db_path) == {"table_a_0": [0, 1]}


@pytest.mark.parametrize(
    "first, second, message",
    [
        # a later layer needs a group where a table of an earlier one is stored
        ({"dense": np.array([[0.0, 1.0]])}, {"dense_1/Relu": ONE}, "'table_dense_1'"),
        # a later layer's table would replace a group holding an earlier one's tables
        ({"dense_1/Relu": ONE}, {"dense": np.array([[0.0, 1.0]])}, "'table_dense_1/Relu_0'"),
        # both in one call
        (None, {"dense": np.array([[0.0, 1.0]]), "dense_1/Relu": ONE}, "'table_dense_1'"),
    ],
)
def test_keys_whose_groups_collide_are_refused_whole(db_path, first, second, message):
    if first:
        with DB(db_path) as db:
            db.add(first, 0)
    before = stored_indices(db_path) if first else {}
    with DB(db_path) as db:
        with pytest.raises(ValueError, match=message) as e:
            db.add({"other": ONE, **second}, 1)
        assert str(e.value).count("table_") >= 2  # names both keys
        assert db.cache == {}
    assert stored_indices(db_path) == before


@pytest.mark.parametrize("op", ["add", "search"])
def test_layer_name_with_nul_is_refused(db_path, op):
    with DB(db_path) as db:
        db.add({"x": ONE}, 0)
        with pytest.raises(ValueError, match="NUL") as e:
            db.add({"x\0a": ONE}, 1) if op == "add" else db.search({"x\0a": ONE})
        assert "'x\\x00a'" in str(e.value)
    assert stored_indices(db_path) == {"table_x_0": [0]}


def test_repeated_slashes_share_tables(db_path):
    with DB(db_path) as db:
        db.add({"x/y": ONE}, 0)
        db.add({"x//y": ONE}, 1)
        assert db.search({"x/y": ONE})[0] == {0: 1.0, 1: 1.0}
    assert stored_indices(db_path) == {"table_x/y_0": [0, 1]}


@pytest.mark.parametrize(
    "idx, name", [(np.int64(3), "numpy.int64"), (torch.tensor(3), "torch.Tensor"), (3.0, "float")]
)
def test_start_index_of_another_type_is_explained(db_path, idx, name):
    with DB(db_path) as db:
        with pytest.raises(TypeError) as e:
            db.add({"a": ONE}, idx)
    assert str(e.value) == (
        f"idx must be a Python int (the first sample's index) or a sequence of sample indices, got {name}."
    )


def test_an_iteration_error_of_the_indices_stays_their_own(db_path):
    def indices():
        yield 0
        raise TypeError("from the generator")

    with DB(db_path) as db:
        with pytest.raises(TypeError, match="from the generator"):
            db.add({"a": np.ones((2, 1))}, indices())


@pytest.mark.parametrize("op", ["add", "search"])
def test_empty_mapping_is_explained(db_path, op):
    with DB(db_path) as db:
        with pytest.raises(ValueError) as e:
            db.add({}, 0) if op == "add" else db.search({})
    assert str(e.value) == "acts holds no activations: pass a mapping from layer name to numpy array."


@pytest.mark.parametrize("shape", [(3, 0), (0,)])
def test_layer_without_units_is_named(db_path, shape):
    with DB(db_path) as db:
        acts = (
            {"a": np.ones((3, 2)), "empty": np.zeros(shape)}
            if len(shape) == 2
            else {"empty": np.zeros(shape)}
        )
        with pytest.raises(ValueError) as e:
            db.add(acts, [0, 1, 2] if len(shape) == 2 else [])
        assert str(e.value) == f"Activations of layer 'empty' have no units: shape {shape}."
        assert db.cache == {}


class ClosesOnIndex:
    def __init__(self, db):
        self.db = db

    def __index__(self):
        self.db.close()
        return 0


def test_callback_that_closes_the_database_raises_not_deadlocks(db_path):
    db = DB(db_path)
    with pytest.raises(Exception):  # noqa: B017 - the file is closed under the call
        db.add({"a": ONE}, [ClosesOnIndex(db)])
    db.close()


FULL_DISK_RETRY = """
import os, resource, signal, sys
import numpy as np
from zizozova import DB
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # writes past the limit fail with EFBIG
path = sys.argv[1]
big = {"a": np.random.default_rng(0).random((2000, 300), dtype=np.float32)}
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
with DB(path) as db:
    db.add({"a": np.ones((1, 300), np.float32)}, 0)
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path) + 4096, hard))
    try:
        db.add(big, 1)
        sys.exit("the add did not fail")
    except OSError:
        pass
    assert db.cache == {}, db.cache
    resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
    db.add(big, 1)
"""


def test_add_that_fills_the_disk_is_retried_exactly_once(db_path):
    done = subprocess.run([sys.executable, "-c", FULL_DISK_RETRY, db_path], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    counts = collections.Counter(i for idxs in stored_indices(db_path).values() for i in idxs)
    assert counts == collections.Counter(range(2001)), "samples lost or filed twice"


def test_threads_on_two_handles_of_one_file_lose_nothing(db_path):
    rng = np.random.default_rng(1)
    batches = [rng.random((4, 6), dtype=np.float32) for _ in range(40)]
    errors = []
    with DB(db_path) as first, DB(db_path) as second:  # one store, shared in this process
        assert first._lock is second._lock

        def adder(db, offset):
            try:
                for i in range(offset, 40, 2):
                    db.add({"a": batches[i]}, i * 4)
            except Exception as e:
                errors.append(e)

        threads = [threading.Thread(target=adder, args=(db, o)) for o, db in enumerate((first, second))]
        run_switching(threads)
    assert errors == []
    assert all_indices(db_path) == list(range(160))
