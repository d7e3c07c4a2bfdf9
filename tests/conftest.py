import os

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
