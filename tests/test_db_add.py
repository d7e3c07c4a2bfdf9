"""Filing batches: unit selection, keys, index rules, all-or-nothing failures."""

import numpy as np
import pytest
from conftest import tables

from zizozova import DB, Table


def truncated(v):
    """A value as a record keeps it: the upper 16 bits of its float32."""
    bits = np.array([v], dtype=np.float32).view(np.uint32) & np.uint32(0xFFFF0000)
    return float(bits.view(np.float32)[0])


def stored(where):
    """{key: sorted [(index, value)]} of every table in the file (a path or an open file)."""
    return {k: sorted(zip(t.idxs.tolist(), t.vals.tolist())) for k, t in tables(where).items()}


X = np.array(
    [[0.5, 3.0, 1.0, 0.0, 2.0], [4.0, 1.0, 1.0, 0.5, 0.25], [1.0, 1.0, 1.0, 1.0, 7.5]], dtype=np.float32
)


def test_integer_index_files_consecutive_samples(db_path):
    with DB(db_path) as db:
        db.add({"a": X}, 100)
        assert db.cache == {}
    assert stored(db_path) == {
        "table_a_1": [(100, 3.0)],
        "table_a_0": [(101, 4.0)],
        "table_a_4": [(102, 7.5)],
    }


def test_index_list_and_repeat_adds(db_path):
    with DB(db_path) as db:
        db.add(acts={"a": X}, idx=[7, 3, 9])
        db.add({"a": X}, np.array([7, 3, 9]))
    assert stored(db_path) == {
        "table_a_1": [(7, 3.0)] * 2,
        "table_a_0": [(3, 4.0)] * 2,
        "table_a_4": [(9, 7.5)] * 2,
    }


def test_length_mismatch_files_nothing(db_path):
    with DB(db_path) as db:
        with pytest.raises(ValueError) as e:
            db.add({"a": X}, [7, 3])
        assert str(e.value) == "Batch size of activations (3) != length of indices (2)."
        assert db.cache == {}
    assert stored(db_path) == {}


def test_shorter_entries_are_skipped(db_path):
    with DB(db_path) as db:
        db.add({"long": np.eye(4), "short": np.eye(2)}, 10)
    assert stored(db_path) == {f"table_long_{i}": [(10 + i, 1.0)] for i in range(4)}


def test_ties_nan_and_one_dimensional_entries(db_path):
    with DB(db_path) as db:
        db.add(
            {
                "tie": np.array([[1, 5, 5]]),
                "nan": np.array([[1.0, np.nan, 9.0, np.nan]]),
                "vec": np.array([2.0]),
            },
            0,
        )
        db.add({"m": X, "v": np.array([1.0, 9.0, 2.0])}, [4, 5, 6])
    s = stored(db_path)
    assert s["table_tie_1"] == [(0, 5.0)]
    assert list(s) and np.isnan(s["table_nan_1"][0][1])
    assert s["table_vec_0"] == [(0, 2.0)]
    assert s["table_v_1"] == [(4, 9.0)]  # one row: only the first index of the batch


@pytest.mark.parametrize(
    "dtype",
    [
        np.int8,
        np.uint8,
        np.int16,
        np.uint16,
        np.int32,
        np.uint32,
        np.int64,
        np.uint64,
        np.float16,
        np.float32,
        np.float64,
        bool,
    ],
)
def test_element_types_match_numpy(db_path, rng, dtype):
    arr = (rng.random((6, 7)) * 100).astype(dtype)
    with DB(db_path) as db:
        db.add({"x": arr}, 0)
    expected = {}
    for r, u in enumerate(arr.argmax(axis=-1)):
        expected.setdefault(f"table_x_{u}", []).append((r, truncated(float(arr[r, u]))))
    assert {k: sorted(v) for k, v in expected.items()} == stored(db_path)


def test_non_contiguous_and_other_element_types(db_path, rng):
    base = rng.random((5, 8))
    with DB(db_path) as db:
        db.add({"strided": base[:, ::2], "fortran": np.asfortranarray(base), "big": base.astype(">f8")}, 0)
    s = stored(db_path)
    for layer, arr in [("strided", base[:, ::2]), ("fortran", base), ("big", base)]:
        for r, u in enumerate(arr.argmax(axis=-1)):
            assert r in [i for i, _ in s[f"table_{layer}_{u}"]]


@pytest.mark.parametrize(
    "layout",
    ["image float32", "strided float32", "float64", "int32"],
)
def test_large_batches_match_numpy(db_path, rng, layout):
    # Large enough that the rows are picked on several threads where the cores allow; NaN
    # rows and equal maxima sit on both sides of every row split.
    base = (rng.random((48, 16, 64, 64)) * 1000).astype(np.float32)
    base[::5, 3, 5, 5] = np.nan
    base[1::3, 0, 0, 1] = base[1::3, 0, 0, 3] = 2000.0
    arr = {
        "image float32": base,
        "strided float32": base.reshape(48, -1)[:, ::2],
        "float64": base.reshape(48, -1).astype(np.float64),
        "int32": np.nan_to_num(base).reshape(48, -1).astype(np.int32),
    }[layout]
    with DB(db_path, preprocessor="image") as db:
        db.add({"x": arr}, 0)
    flat = arr.reshape(len(arr), -1)
    expected = {}
    for r, u in enumerate(flat.argmax(axis=-1)):
        expected.setdefault(f"table_x_{u}", []).append((r, truncated(float(flat[r, u]))))
    got = stored(db_path)
    assert sorted(got) == sorted(expected)
    for key, pairs in expected.items():
        assert [i for i, _ in got[key]] == [i for i, _ in sorted(pairs)]
        assert np.allclose([v for _, v in got[key]], [v for _, v in sorted(pairs)], equal_nan=True)


def test_key_of_non_text_layer_names(db_path):
    with DB(db_path) as db:
        db.add({3: np.array([[0.0, 1.0]]), ".pred": np.array([[2.0, 0.0]])}, 0)
    assert set(stored(db_path)) == {"table_3_1", "table_.pred_0"}


@pytest.mark.parametrize(
    "idx, exc, text",
    [
        ([0, -1, 2], ValueError, "Sample index must be between 0 and 18446744073709551615, got -1."),
        (
            [0, 2**64, 2],
            ValueError,
            "Sample index must be between 0 and 18446744073709551615, got 18446744073709551616.",
        ),
        (
            2**64 - 2,
            ValueError,
            "Sample index must be between 0 and 18446744073709551615, got 18446744073709551616.",
        ),
        ([0, 1.0, 2], TypeError, "Sample index must be an integer, got float."),
        (["0", 1, 2], TypeError, "Sample index must be an integer, got str."),
    ],
)
def test_bad_indices_file_nothing(db_path, idx, exc, text):
    with DB(db_path) as db:
        with pytest.raises(exc) as e:
            db.add({"a": X}, idx)
        assert str(e.value) == text
        assert db.cache == {}
        db.add({"a": X}, [np.int64(5), True, 2**64 - 1])  # __index__ objects and bools pass
    assert stored(db_path)["table_a_0"] == [(1, 4.0)]
    assert stored(db_path)["table_a_4"] == [(2**64 - 1, 7.5)]


def test_index_that_is_not_iterable(db_path):
    with DB(db_path) as db:
        with pytest.raises(TypeError):
            db.add({"a": X}, np.int64(3))
        assert db.cache == {}


@pytest.mark.parametrize(
    "acts, exc, text",
    [
        ({"a": X, "b": X.tolist()}, TypeError, None),
        (
            {"a": X, "b": np.zeros((3, 2, 2))},
            ValueError,
            "Preprocessor not specified for activations with ndim > 2.",
        ),
    ],
)
def test_bad_entry_files_nothing(db_path, acts, exc, text):
    with DB(db_path) as db:
        with pytest.raises(exc) as e:
            db.add(acts, 0)
        if text:
            assert str(e.value) == text
        else:
            assert "numpy.ndarray" in str(e.value) and "list" in str(e.value)
        assert db.cache == {}
    assert stored(db_path) == {}


@pytest.mark.parametrize("stored_first", [False, True])
def test_add_whose_later_record_cannot_be_built_files_nothing(db_path, stored_first):
    """An add is all or nothing also when writing fails between its records: the first table's
    record is built, the second's cannot be (a cached table no record can hold)."""
    eye = np.eye(2, dtype=np.float32)  # row 0 -> unit 0, row 1 -> unit 1
    with DB(db_path) as db:
        if stored_first:
            db.add({"a": eye[:1]}, 50)
        db._get_table("table_a_0")  # cached first, so written first
        broken = Table()
        broken.idxs = np.zeros(0, np.int8)
        db.cache["table_a_1"] = broken
        before = stored(db.file)
        with pytest.raises(ValueError, match="idxs must be"):
            db.add({"a": eye}, 0)
        assert stored(db.file) == before  # the file was not touched: not even table_a_0
        assert "units" not in db.file.attrs or stored_first  # nor the layer's unit count
        assert list(db.cache) == ["table_a_0", "table_a_1"]  # memory as before the call
        del db.cache["table_a_1"]
        db.add({"a": eye}, 0)  # a retry files each sample once
    assert stored(db_path) == {
        "table_a_0": [(0, 1.0), *([(50, 1.0)] if stored_first else [])],
        "table_a_1": [(1, 1.0)],
    }


def test_empty_and_unsized_mappings(db_path):
    with DB(db_path) as db:
        with pytest.raises(ValueError):
            db.add({}, 0)
        with pytest.raises(TypeError):
            db.add({"a": 3}, 0)


def test_stored_preprocessor_must_be_text(db_path):
    with DB(db_path) as db:
        db.file.attrs["preprocessor"] = np.bytes_(b"image")
        with pytest.raises(TypeError, match="str"):
            db.add({"a": X}, 0)
        assert db.cache == {}


@pytest.mark.parametrize(
    "preproc, shape, units",
    [
        ("image", (2, 3, 4, 5), 60),
        ("text", (2, 3, 4, 5), 5),
        ("text", (2, 7, 6), 6),
    ],
)
def test_preprocessor_reduction(db_path, rng, preproc, shape, units):
    arr = rng.random(shape).astype(np.float32)
    if preproc == "image":
        reduced = arr.reshape(shape[0], -1)
    else:
        reduced = arr.max(axis=tuple(range(1, arr.ndim - 1)))
    assert reduced.shape == (shape[0], units)
    with DB(db_path, preprocessor=preproc) as db:
        db.add({"l": arr}, 0)
    expected = {}
    for r, u in enumerate(reduced.argmax(axis=-1)):
        expected.setdefault(f"table_l_{u}", []).append((r, truncated(reduced[r, u])))
    assert stored(db_path) == {k: sorted(v) for k, v in expected.items()}


@pytest.mark.parametrize(
    "layout",
    [
        lambda a: a,  # C-contiguous: rows read straight from the array
        lambda a: np.asfortranarray(a),
        lambda a: a[:, :, ::2],  # strided
        lambda a: a.astype(np.float16),
        lambda a: np.where(a > 0.9, np.nan, a).astype(np.float32),
    ],
)
def test_image_layouts_file_as_their_reshaped_copy(tmp_path, rng, layout):
    arr = layout(rng.random((6, 3, 4, 5)).astype(np.float32))
    copy = np.ascontiguousarray(arr).reshape(len(arr), -1).copy()
    for name, a in [("given", arr), ("copy", copy)]:
        with DB(str(tmp_path / f"{name}.h5"), preprocessor="image") as db:
            db.add({"l": a}, 0)
    # repr, so that NaN values compare equal
    assert repr(stored(str(tmp_path / "given.h5"))) == repr(stored(str(tmp_path / "copy.h5")))


def test_foreign_preprocessor_name_is_not_normalised(db_path):
    with DB(db_path) as db:
        db.file.attrs["preprocessor"] = "Image"
        with pytest.raises(ValueError) as e:
            db.add({"a": np.zeros((1, 2, 2))}, 0)
        assert str(e.value) == "Invalid preprocessor Image"
        db.add({"a": np.zeros((1, 2))}, 0)  # two axes need no preprocessor


def test_widening_through_the_database(db_path):
    with DB(db_path) as db:
        db.add({"a": np.array([[1.0]])}, 70000)
        db.add({"a": np.array([[2.0]])}, 5)
    with DB(db_path) as db:
        t = db._get_table("table_a_0")
        assert t.idxs.dtype == np.uint32 and sorted(t.idxs.tolist()) == [5, 70000]
