"""A writer killed with SIGKILL in the middle of an add loop leaves a file that opens read-only
and for writing, holds every batch whose add had returned once, and the one in flight whole or
not at all."""

import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from conftest import datasets, run_under_strace, tables

from zizozova import DB

WRITER = textwrap.dedent("""
    import os, sys
    import numpy as np
    from zizozova import DB, Table
    path, log = sys.argv[1], sys.argv[2]
    rng = np.random.default_rng(int(sys.argv[3]))
    batch = 50
    with open(log, "a") as out:
        db = DB(path, preprocessor="image")
        for i in range(100000):
            acts = {"conv": rng.random((batch, 4, 4, 4)).astype(np.float32),
                    "fc": rng.random((batch, 32)).astype(np.float32)}
            db.add(acts, i * batch)
            out.write(f"{i}\\n"); out.flush(); os.fsync(out.fileno())
""")


def logged(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [int(x) for x in f.read().split()]


def layer_indices(path):
    """Every layer's stored sample indices, reading each table in full; the file must open
    read-only first (recovering it from its journal), through h5py alone afterwards."""
    layers = {}
    with DB(path, "r") as db:
        read = tables(db.file)  # a torn record raises here
    for key, t in read.items():
        assert len(t.idxs) == len(t.vals)
        layers.setdefault(key.rsplit("_", 1)[0], []).extend(t.idxs.tolist())
    assert sorted(datasets(path)) == sorted(read)
    return layers


@pytest.mark.parametrize("trial", range(3))
def test_sigkill_during_add_loop(tmp_path, trial):
    path, log = str(tmp_path / "db.h5"), str(tmp_path / "log")
    child = subprocess.Popen([sys.executable, "-c", WRITER, path, log, str(trial)])
    deadline = time.time() + 60
    while time.time() < deadline:  # let a few batches land first
        if len(logged(log)) >= 3:
            break
        time.sleep(0.05)
    time.sleep(random.Random(trial).uniform(0.0, 0.5))
    child.send_signal(signal.SIGKILL)
    child.wait()
    done = logged(log)
    assert len(done) >= 3
    layers = layer_indices(path)
    for layer in ("table_conv", "table_fc"):
        got = layers[layer]
        assert len(got) == len(set(got))  # no batch filed twice
        filed = set(got)
        for i in done:
            assert set(range(i * 50, (i + 1) * 50)) <= filed
        # Beyond the logged batches, at most the one in flight may have landed.
        assert len(filed) in (len(done) * 50, (len(done) + 1) * 50)
    # And it opens for writing and takes another add.
    with DB(path) as db:
        db.add({"conv": np.ones((2, 4, 4, 4), np.float32), "fc": np.ones((2, 32), np.float32)}, 10**9)
    assert 10**9 in layer_indices(path)["table_fc"]


ONE_ADD = textwrap.dedent("""
    import sys
    import numpy as np
    from zizozova import DB
    with DB(sys.argv[1]) as db:
        db.add({"conv": np.ones((50, 4, 4, 4), np.float32), "fc": np.ones((50, 32), np.float32)}, 50)
""")


# The add's writes: the whole journal (1), its seal (2), then the file's pages (3, 4, ...).
@pytest.mark.parametrize("when", [1, 2, 4])
def test_sigkill_at_a_write_of_the_commit(tmp_path, when):
    path = str(tmp_path / "db.h5")
    rng = np.random.default_rng(when)
    with DB(path, preprocessor="image") as db:
        db.add({"conv": rng.random((50, 4, 4, 4), np.float32), "fc": rng.random((50, 32), np.float32)}, 0)
    r = run_under_strace(ONE_ADD, path, trace="pwrite64", inject=f"pwrite64:signal=SIGKILL:when={when}")
    assert r.returncode != 0
    assert os.path.exists(path + "-journal")
    layers = layer_indices(path)  # recovers: the add in flight is rolled back
    assert not os.path.exists(path + "-journal")
    assert sorted(layers["table_fc"]) == list(range(50))
    with DB(path) as db:
        db.add({"conv": np.ones((2, 4, 4, 4), np.float32), "fc": np.ones((2, 32), np.float32)}, 100)
    assert sorted(layer_indices(path)["table_fc"]) == [*range(50), 100, 101]
