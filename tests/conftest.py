import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zizozova

# CI runs the suite a second time with table I/O through h5py only, the path taken where
# h5py's HDF5 cannot be reached directly.
if os.environ.get("ZIZOZOVA_TEST_H5PY_ONLY"):
    zizozova._direct_hdf5(False)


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
    if shutil.which("strace") is None:
        pytest.skip("strace not installed")
    code = """
        import sys
        import numpy as np
        from zizozova import DB
        DB(sys.argv[1]).add({"a": np.array([[1.0, 0.0], [0.0, 2.0]], np.float32)}, int(sys.argv[2]))
    """
    # Under the sanitizer run the preloaded runtime is for the traced interpreter, not strace.
    env = dict(os.environ)
    preload = ["-E", "LD_PRELOAD=" + env.pop("LD_PRELOAD")] if "LD_PRELOAD" in env else []
    r = subprocess.run(
        [
            *("strace", *preload, "-f", "-qq", "-o", "/dev/null", "-e", "trace=unlink"),
            *("-e", "inject=unlink:signal=SIGKILL:when=1"),
            *(sys.executable, "-c", textwrap.dedent(code), path, str(start)),
        ],
        capture_output=True,
        timeout=120,
        env=env,
    )
    assert r.returncode != 0 and os.path.exists(os.path.realpath(path) + "-journal"), r.stderr
