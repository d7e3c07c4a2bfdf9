import os
import shutil
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

import zizozova
from zizozova import Table

# CI runs the suite again with table I/O through h5py only, the path taken where h5py's HDF5
# cannot be reached directly, and with the direct dataset calls over h5py's file-object
# driver, the path of HDF5 1.10-1.13, whose driver structure the C++ driver does not know.
H5PY_ONLY = bool(os.environ.get("ZIZOZOVA_TEST_H5PY_ONLY"))
FILE_OBJECT_DRIVER = bool(os.environ.get("ZIZOZOVA_TEST_FILE_OBJECT_DRIVER"))


def use_direct_path(direct):
    """Table I/O through direct calls (over the C++ file driver, or over h5py's file-object
    driver when the suite runs that way) or through h5py alone."""
    zizozova._direct_hdf5(direct)
    if direct and FILE_OBJECT_DRIVER:
        zizozova._hdf5_file_driver(False)


def use_configured_path():
    use_direct_path(not H5PY_ONLY)


use_configured_path()


@pytest.fixture(autouse=True)
def _configured_io_path():
    # A test that switches the path leaves the next one on the suite's own.
    yield
    use_configured_path()


@pytest.fixture
def rng():
    return np.random.default_rng(0)


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "acts.h5")


@pytest.fixture(scope="session")
def kill_at_journal_removal():
    return _kill_at_journal_removal


def _kill_at_journal_removal(path, start=50):
    """Adds to the database at `path` in a child killed (SIGKILL) at its first unlink, the
    journal's removal at the end of the add's commit: the add's pages all written, the sealed
    journal still beside the file, as a writer killed mid-commit leaves them."""
    code = """
        import sys
        import numpy as np
        from zizozova import DB
        DB(sys.argv[1]).add({"a": np.array([[1.0, 0.0], [0.0, 2.0]], np.float32)}, int(sys.argv[2]))
    """
    r = run_under_strace(code, path, start, trace="unlink", inject="unlink:signal=SIGKILL:when=1")
    assert r.returncode != 0 and os.path.exists(os.path.realpath(path) + "-journal"), r.stderr


# ---- reading a database file through h5py alone ------------------------------------------
# The tests compare what the module wrote with what plain h5py reads: these helpers never go
# through DB, so they see the file as any HDF5 reader does.


def datasets(where):
    """{name: contents as a NumPy array} of every dataset in an HDF5 file, groups walked (a
    layer name with a slash makes groups), read through h5py alone. `where` is a path or an
    open h5py File or Group."""
    if isinstance(where, (str, os.PathLike)):
        with h5py.File(where, "r") as f:
            return datasets(f)
    out = {}

    def note(name, obj):
        if isinstance(obj, h5py.Dataset):
            out[name] = obj[()]

    where.visititems(note)
    return out


def records(where):
    """{name: bytes} of every dataset: the stored table records."""
    return {k: a.tobytes() for k, a in datasets(where).items()}


def tables(where):
    """{name: Table} of every dataset, each read from its record."""
    return {k: Table.frombytes(a) for k, a in datasets(where).items()}


def stored_indices(where):
    """{name: sorted sample indices} of every table in the file."""
    return {k: sorted(t.idxs.tolist()) for k, t in tables(where).items()}


def read_bytes(path):
    """The whole file's bytes."""
    with open(path, "rb") as f:
        return f.read()


# ---- a child interpreter under strace ------------------------------------------------------


def run_under_strace(code, *args, trace, inject=None, paths=(), timeout=120):
    """Runs `code` (dedented) in a child interpreter with `args` as its argv, under strace
    tracing the `trace` system calls and, when given, applying strace's `inject` rule (such as
    "unlink:signal=SIGKILL:when=1": killed at the first unlink), or each of a list of rules.
    `paths`: only calls on these paths are traced (and counted by `when`). Skips the test where
    strace is not installed. Returns the finished process, output captured."""
    if shutil.which("strace") is None:
        pytest.skip("strace not installed")
    # Under the sanitizer run the preloaded runtime is for the traced interpreter, not strace.
    env = dict(os.environ)
    preload = ["-E", "LD_PRELOAD=" + env.pop("LD_PRELOAD")] if "LD_PRELOAD" in env else []
    cmd = ["strace", *preload, "-f", "-qq", "-o", "/dev/null", "-e", f"trace={trace}"]
    for rule in [inject] if isinstance(inject, str) else inject or ():
        cmd += ["-e", f"inject={rule}"]
    for path in paths:
        cmd += ["-P", path]
    cmd += [sys.executable, "-c", textwrap.dedent(code), *map(str, args)]
    return subprocess.run(cmd, capture_output=True, timeout=timeout, env=env)
