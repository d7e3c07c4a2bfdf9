"""The index type ladder constants and get_dtype."""

import numpy as np
import pytest

import zizozova
from zizozova import get_dtype


def test_ladder_constants():
    assert zizozova._idx_dtypes == ["uint16", "uint32", "uint64"]
    assert type(zizozova._idx_dtypes) is list
    assert zizozova._idx_dtypes_map == {"uint16": 0, "uint32": 1, "uint64": 2}
    maxes = zizozova._idx_dtype_maxes
    assert isinstance(maxes, np.ndarray) and maxes.dtype == np.uint64 and maxes.shape == (3,)
    assert maxes.tolist() == [65535, 4294967295, 18446744073709551615]
    assert maxes.tolist() == [np.iinfo(n).max for n in zizozova._idx_dtypes]


@pytest.mark.parametrize(
    "val, name",
    [
        (0, "uint16"),
        (-1, "uint16"),
        (-(2**80), "uint16"),
        (65535, "uint16"),
        (65536, "uint32"),
        (4294967295, "uint32"),
        (4294967296, "uint64"),
        (2**63, "uint64"),
        (18446744073709551615, "uint64"),
        # Boundaries are exact for floats and NumPy scalars too.
        (65535.0, "uint16"),
        (65535.5, "uint32"),
        (4294967295.0, "uint32"),
        (4294967295.5, "uint64"),
        (-float("inf"), "uint16"),
        (True, "uint16"),
        (np.uint16(65535), "uint16"),
        (np.int64(65536), "uint32"),
        (np.uint64(18446744073709551615), "uint64"),
        (np.float32(70000.0), "uint32"),
    ],
)
def test_get_dtype_picks_narrowest_type(val, name):
    result = get_dtype(val)
    assert type(result) is str and result == name
    # The answer is the one a binary search of the maxima gives.
    if not isinstance(val, bool) and abs(float(val)) < 2**64:
        p = int(np.searchsorted(zizozova._idx_dtype_maxes, val))
        assert zizozova._idx_dtypes[p] == name


@pytest.mark.parametrize(
    "val",
    [
        18446744073709551616,
        2**200,
        18446744073709551616.0,  # the float nearest 2**64-1 is 2**64
        float("inf"),
        float("nan"),
    ],
)
def test_get_dtype_beyond_uint64_raises_index_error(val):
    with pytest.raises(IndexError):
        get_dtype(val)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {"val": 5}),
        ((), {}),
        ((1, 2), {}),
        ((1,), {"val": 5}),
    ],
)
def test_get_dtype_takes_exactly_one_positional_argument(args, kwargs):
    with pytest.raises(TypeError):
        get_dtype(*args, **kwargs)


@pytest.mark.parametrize("val", ["5", None, [1, 2], 1j])
def test_get_dtype_refuses_non_numbers(val):
    with pytest.raises(TypeError):
        get_dtype(val)
