"""Table: constructor, append buffers, flush, widening, nbytes."""

import math

import numpy as np
import pytest

from zizozova import Table


def assert_sorted_nan_last(vals):
    vals = np.asarray(vals)
    nan = np.isnan(vals)
    k = int((~nan).sum())
    assert not nan[:k].any(), "NaN before a number"
    assert np.all(vals[: k - 1] <= vals[1:k]) if k > 1 else True


# --- construction -----------------------------------------------------------------------


def test_new_table_is_empty_uint16_and_flushed():
    t = Table()
    assert isinstance(t.idxs, np.ndarray) and t.idxs.dtype == np.uint16 and t.idxs.shape == (0,)
    assert isinstance(t.vals, np.ndarray) and t.vals.dtype == np.float32 and t.vals.shape == (0,)
    assert t._idxs_buffer == [] and type(t._idxs_buffer) is list
    assert t._vals_buffer == [] and type(t._vals_buffer) is list
    assert t._flushed is True
    assert t._search_fn == t._search_uint16
    assert t.nbytes == 5


def test_class_shape():
    assert Table.__bases__ == (object,)
    assert type(Table) is type
    for name in (
        "add",
        "search",
        "_search_uint16",
        "_search_uint32",
        "_search_uint64",
        "_flush",
        "tobytes",
        "frombytes",
    ):
        assert callable(getattr(Table, name))
    assert isinstance(Table.__dict__["nbytes"], property)
    with pytest.raises(AttributeError):
        Table().nbytes = 3  # read-only
    assert isinstance(Table.__dict__["frombytes"], classmethod)


def test_new_tables_do_not_share_state():
    a, b = Table(), Table()
    a.add(1, 1.0)
    assert b._idxs_buffer == [] and b._flushed is True
    assert a.idxs is not b.idxs and a._idxs_buffer is not b._idxs_buffer


@pytest.mark.parametrize("dtype", ["uint16", "uint32", "uint64"])
def test_constructor_adopts_given_arrays(dtype):
    idxs = np.array([5, 2, 9], dtype=dtype)
    vals = np.array([0.1, 0.2, 0.3], dtype=np.float32)
    t = Table(idxs, vals)
    assert t.idxs is idxs and t.vals is vals
    assert t._search_fn == getattr(t, "_search_" + dtype)
    assert t._flushed is True and t._idxs_buffer == [] and t._vals_buffer == []


def test_constructor_by_keyword_and_partial():
    idxs = np.array([1], dtype=np.uint32)
    t = Table(idxs=idxs)
    assert t.idxs is idxs and t.vals.dtype == np.float32 and len(t.vals) == 0
    assert t._search_fn == t._search_uint32
    vals = np.array([1.0], dtype=np.float32)
    t = Table(vals=vals)
    assert t.vals is vals and t.idxs.dtype == np.uint16
    t = Table(None, None)
    assert t.idxs.dtype == np.uint16


@pytest.mark.parametrize(
    "idxs",
    [
        np.array([1], dtype=np.int64),
        np.array([1], dtype=np.uint8),
        np.array([1.0], dtype=np.float32),
        [1, 2],
        "uint16",
    ],
)
def test_constructor_refuses_index_arrays_off_the_ladder(idxs):
    with pytest.raises(AttributeError):
        Table(idxs, np.array([1.0], dtype=np.float32))


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((None, None, None), {}),
        ((), {"foo": 1}),
        ((None,), {"idxs": None}),
    ],
)
def test_constructor_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        Table(*args, **kwargs)


# --- add ---------------------------------------------------------------------------------


def test_add_buffers_pairs_and_flush_merges_them():
    t = Table()
    assert t.add(3, 0.5) is None
    t.add(1, 0.25)
    assert t._flushed is False
    assert t._idxs_buffer == [3, 1] and t._vals_buffer == [0.5, 0.25]
    assert len(t.idxs) == 0 and len(t.vals) == 0
    assert t.nbytes == 5 + 0 + 0 + 2 * 2 + 4 * 2
    ibuf, vbuf = t._idxs_buffer, t._vals_buffer
    assert t._flush() is None
    assert t.vals.dtype == np.float32 and t.vals.tolist() == [0.25, 0.5]
    assert t.idxs.dtype == np.uint16 and t.idxs.tolist() == [1, 3]
    assert t._idxs_buffer == [] and t._vals_buffer == []
    # The same list objects are emptied, not replaced.
    assert t._idxs_buffer is ibuf and t._vals_buffer is vbuf
    assert t._flushed is True
    assert t.nbytes == 5 + 4 + 8


def test_add_keeps_index_as_given_and_converts_value_to_float():
    t = Table()
    idx = np.uint32(7)
    t.add(idx, np.float32(0.5))
    t.add(2, 3)
    t.add(True, np.float64(1.5))
    assert t._idxs_buffer[0] is idx
    assert t._idxs_buffer[1:] == [2, True] and t._idxs_buffer[2] is True
    assert [type(v) for v in t._vals_buffer] == [float, float, float]
    assert t._vals_buffer == [0.5, 3.0, 1.5]


def test_add_by_keyword():
    t = Table()
    t.add(idx=4, val=1.0)
    t.add(5, val=2.0)
    t.add(val=3.0, idx=6)
    assert t._idxs_buffer == [4, 5, 6] and t._vals_buffer == [1.0, 2.0, 3.0]


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((1,), {}),
        ((1, 2.0, 3), {}),
        ((1, 2.0), {"idx": 1}),
        ((1,), {"value": 2.0}),
        ((), {"idx": 1, "val": 2.0, "extra": 0}),
    ],
)
def test_add_argument_errors_append_nothing(args, kwargs):
    t = Table()
    with pytest.raises(TypeError):
        t.add(*args, **kwargs)
    assert t._idxs_buffer == [] and t._vals_buffer == [] and t._flushed is True


@pytest.mark.parametrize("val", ["0.5", None, [1.0], 1j, np.array([1.0, 2.0])])
def test_add_non_real_value_raises_type_error_and_appends_nothing(val):
    t = Table()
    t.add(1, 1.0)
    t._flush()
    with pytest.raises(TypeError):
        t.add(2, val)
    assert t._idxs_buffer == [] and t._vals_buffer == [] and t._flushed is True


@pytest.mark.parametrize("idx", [-1, -(2**70), np.int64(-3), np.int8(-1)])
def test_add_negative_index_raises_value_error_and_appends_nothing(idx):
    t = Table()
    t.add(0, 0.0)
    with pytest.raises(ValueError):
        t.add(idx, 1.0)
    assert t._idxs_buffer == [0] and t._vals_buffer == [0.0]
    t._flush()
    with pytest.raises(ValueError):
        t.add(idx, 1.0)
    assert t._flushed is True and t._idxs_buffer == []


@pytest.mark.parametrize("prefill", [0, 1, 15, 16, 17, 1000])
def test_add_grows_buffers_that_stay_ordinary_lists(prefill):
    # Buffers the caller filled to any length (full or with room) take many adds, and
    # remain lists every list operation works on.
    t = Table()
    t._idxs_buffer.extend(range(prefill))
    t._vals_buffer.extend([0.5] * prefill)
    for i in range(prefill, prefill + 5000):
        t.add(i, i / 8)
    ib, vb = t._idxs_buffer, t._vals_buffer
    assert ib == list(range(prefill + 5000))
    assert vb == [0.5] * prefill + [i / 8 for i in range(prefill, prefill + 5000)]
    assert ib.pop() == prefill + 4999 and len(ib) == prefill + 4999
    del vb[1:]
    vb.append(2.0)
    assert vb == [vb[0], 2.0]
    ib.clear()
    t.add(7, 1.0)
    assert ib == [7]


def test_add_into_one_list_serving_as_both_buffers():
    # Two appends to the same list, index then value, as the two-list rule would make them.
    t = Table()
    both = []
    t._idxs_buffer = t._vals_buffer = both
    for i in range(40):
        t.add(i, 0.25)
    assert both == [x for i in range(40) for x in (i, 0.25)]


@pytest.mark.parametrize("idx", [0, 2**64 - 1, 2**70, True, np.int64(3)])
@pytest.mark.parametrize("val", [0.5, 2, np.float32(0.25)])
def test_add_appends_the_index_object_and_a_float(idx, val):
    t = Table()
    t.add(1, 0.0)  # the flag already false: the next add keeps it so
    t.add(idx, val)
    assert t._idxs_buffer[1] is idx and type(t._vals_buffer[1]) is float
    assert t._vals_buffer[1] == float(val) and t._flushed is False


def test_add_same_index_twice_gives_two_entries():
    t = Table()
    t.add(4, 1.0)
    t.add(4, 1.0)
    t._flush()
    assert t.idxs.tolist() == [4, 4] and t.vals.tolist() == [1.0, 1.0]


def test_flush_rounds_values_to_float32():
    t = Table()
    t.add(0, 0.1)
    t.add(1, 2)
    t.add(2, 1e300)
    t.add(3, -1e-300)
    t._flush()
    assert t._vals_buffer == []
    got = dict(zip(t.idxs.tolist(), t.vals.tolist()))
    assert got[0] == float(np.float32(0.1)) and got[1] == 2.0
    assert got[2] == math.inf and got[3] == 0.0 and math.copysign(1, got[3]) == -1


# --- widening ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "start, idx, dtype",
    [
        ("uint16", 65535, "uint16"),
        ("uint16", 65536, "uint32"),
        ("uint16", 4294967295, "uint32"),
        ("uint16", 4294967296, "uint64"),
        ("uint16", 18446744073709551615, "uint64"),
        ("uint32", 3, "uint32"),
        ("uint32", 4294967296, "uint64"),
        ("uint64", 0, "uint64"),
    ],
)
def test_flush_widens_index_type_only_when_needed(start, idx, dtype):
    t = Table(np.array([1, 2], dtype=start), np.array([0.0, 2.0], dtype=np.float32))
    t.add(idx, 1.0)
    t._flush()
    assert t.idxs.dtype == np.dtype(dtype)
    assert t.idxs.tolist() == [1, idx, 2] and t.vals.tolist() == [0.0, 1.0, 2.0]
    assert t._search_fn == getattr(t, "_search_" + dtype)


def test_index_type_never_narrows():
    t = Table()
    t.add(70000, 1.0)
    t._flush()
    assert t.idxs.dtype == np.uint32
    t.add(1, 0.5)
    t._flush()
    assert t.idxs.dtype == np.uint32 and t.idxs.tolist() == [1, 70000]


def test_nbytes_counts_buffered_pairs_at_current_width():
    t = Table(np.array([1, 2], dtype=np.uint32), np.array([0.0, 1.0], dtype=np.float32))
    t.add(3, 1.0)
    t.add(2**40, 2.0)
    assert t.nbytes == 5 + 8 + 8 + 4 * 2 + 4 * 2
    t._flush()
    assert t.nbytes == 5 + 8 * 4 + 4 * 4


@pytest.mark.parametrize("big", [18446744073709551616, 2**100])
def test_flush_index_above_uint64_fails_and_keeps_pending_pairs(big):
    t = Table()
    t.add(1, 1.0)
    t._flush()
    idxs, vals = t.idxs, t.vals
    t.add(2, 2.0)
    t.add(big, 3.0)  # accepted by add
    for _ in range(2):  # the next flush retries and fails the same way
        with pytest.raises(IndexError):
            t._flush()
        assert t._idxs_buffer == [2, big] and t._vals_buffer == [2.0, 3.0]
        assert t._flushed is False
        assert t.idxs is idxs and t.vals is vals
    for call in (lambda: t.search(1.0, 1), t.tobytes):
        with pytest.raises(IndexError):
            call()
        assert t._flushed is False and len(t._idxs_buffer) == 2


@pytest.mark.parametrize("bad", ["7", 1.5, None])
def test_flush_with_non_integer_buffered_index_fails_and_keeps_pending_pairs(bad):
    t = Table()
    t.add(1, 1.0)
    t.add(bad, 2.0)
    with pytest.raises(TypeError):
        t._flush()
    assert t._idxs_buffer == [1, bad] and t._flushed is False and len(t.idxs) == 0


# --- flush ordering ------------------------------------------------------------------------


def test_flush_sorts_values_and_carries_indices():
    t = Table()
    for i, v in [(0, 2.0), (1, -1.0), (2, 0.5)]:
        t.add(i, v)
    t._flush()
    assert t.vals.tolist() == [-1.0, 0.5, 2.0] and t.idxs.tolist() == [1, 2, 0]


def test_flush_puts_nan_after_all_numbers():
    t = Table()
    for i, v in enumerate([math.nan, 1.0, -math.inf, math.nan, math.inf, -2.0, 0.0]):
        t.add(i, v)
    t._flush()
    v = t.vals.tolist()
    assert v[:5] == [-math.inf, -2.0, 0.0, 1.0, math.inf]
    assert all(math.isnan(x) for x in v[5:])
    assert t.idxs.tolist()[:5] == [2, 5, 6, 1, 4] and sorted(t.idxs.tolist()[5:]) == [0, 3]
    # A second flush merges around the NaN tail.
    t.add(7, 5.0)
    t.add(8, math.nan)
    t.add(9, -5.0)
    t._flush()
    assert t.vals.tolist()[:7] == [-math.inf, -5.0, -2.0, 0.0, 1.0, 5.0, math.inf]
    assert np.isnan(t.vals[7:]).all() and sorted(t.idxs[7:].tolist()) == [0, 3, 8]


def test_flush_with_empty_buffers_only_sets_flag():
    idxs = np.array([3, 1], dtype=np.uint16)
    vals = np.array([2.0, 1.0], dtype=np.float32)  # deliberately unsorted: left alone
    t = Table(idxs, vals)
    t._flushed = False
    t._flush()
    assert t._flushed is True and t.idxs is idxs and t.vals is vals
    # The buffers' contents decide, not the flag.
    t._vals_buffer.append(9.0)
    t._flush()
    assert t.vals is vals and t._vals_buffer == [9.0]


@pytest.mark.parametrize("n, m", [(0, 1), (1, 0), (5, 3), (200, 1000), (3000, 17)])
def test_flush_merges_like_a_full_sort(rng, n, m):
    base = np.sort(
        rng.choice(np.array([-1.0, 0.0, 0.5, 2.0, np.nan], dtype=np.float32), n)
        if n % 2
        else rng.normal(size=n).astype(np.float32)
    )
    ids = rng.integers(0, 60000, n).astype(np.uint16)
    t = Table(ids.copy(), base.copy())
    new = [
        (int(i), float(v))
        for i, v in zip(
            rng.integers(0, 60000, m),
            rng.choice([-1.0, 0.5, np.nan, 3.0], m) if m % 2 else rng.normal(size=m),
        )
    ]
    for i, v in new:
        t.add(i, v)
    t._flush()
    assert t.idxs.dtype == np.uint16 and len(t.idxs) == len(t.vals) == n + m
    assert_sorted_nan_last(t.vals)
    expect = list(zip(base.tolist(), ids.tolist())) + [(float(np.float32(v)), i) for i, v in new]

    def key(p):
        return (math.isnan(p[0]), 0.0 if math.isnan(p[0]) else p[0], p[1])  # NaN != NaN

    got = zip(t.vals.tolist(), t.idxs.tolist())
    assert sorted(map(key, got)) == sorted(map(key, expect))


@pytest.mark.parametrize(
    "vals",
    [
        [3.0, 1.0, 2.0],
        [np.nan, 1.0, 0.5],
        [1.0, 2.0, 1.5, 3.0],
    ],
)
def test_flush_of_table_built_from_unsorted_arrays_still_sorts(vals):
    idxs = np.arange(len(vals), dtype=np.uint16)
    t = Table(idxs, np.array(vals, dtype=np.float32))
    t.add(100, 2.5)
    t._flush()
    assert_sorted_nan_last(t.vals)
    got = {i: v for i, v in zip(t.idxs.tolist(), t.vals.tolist()) if not math.isnan(v)}
    expect = {i: v for i, v in enumerate(vals) if not math.isnan(v)}
    expect[100] = 2.5
    assert got == expect


def test_flush_reads_strided_arrays():
    # A strided view is read correctly; the new arrays are contiguous.
    base_i = np.array([1, 99, 2, 99, 3, 99], dtype=np.uint32)
    base_v = np.array([0.5, 9, 1.5, 9, 2.5, 9], dtype=np.float32)
    t = Table(base_i[::2], base_v[::2])
    t.add(4, 1.0)
    t._flush()
    assert t.idxs.tolist() == [1, 4, 2, 3] and t.vals.tolist() == [0.5, 1.0, 1.5, 2.5]
    assert t.idxs.flags.c_contiguous and t.vals.flags.c_contiguous


def test_flush_replaces_arrays_with_new_ones():
    idxs = np.array([1], dtype=np.uint16)
    vals = np.array([1.0], dtype=np.float32)
    t = Table(idxs, vals)
    t.add(2, 2.0)
    t._flush()
    assert t.idxs is not idxs and t.vals is not vals
    assert idxs.tolist() == [1] and vals.tolist() == [1.0]
    assert not np.shares_memory(t.idxs, idxs)


@pytest.mark.parametrize(
    "idxs, vals",
    [
        (np.array([1, 2], dtype=np.uint16), np.array([1.0], dtype=np.float32)),
        (np.array([1], dtype=np.uint16), np.array([1.0], dtype=np.float64)),
        (np.array([[1]], dtype=np.uint16), np.array([1.0], dtype=np.float32)),
    ],
)
def test_flush_refuses_inconsistent_arrays_and_keeps_pending(idxs, vals):
    t = Table(np.array([], dtype=np.uint16))
    t.idxs, t.vals = idxs, vals
    t.add(5, 0.5)
    with pytest.raises(ValueError):
        t._flush()
    assert t._idxs_buffer == [5] and t._flushed is False and t.idxs is idxs


# --- attributes as plain state ------------------------------------------------------------


def test_attributes_are_ordinary_and_replaceable():
    t = Table()
    t._idxs_buffer = [4, 2]
    t._vals_buffer = [4.0, 2.0]
    t._flushed = False
    t._flush()
    assert t.idxs.tolist() == [2, 4] and t._idxs_buffer == []
    t.extra = 1  # instances take arbitrary attributes
    assert t.extra == 1
    # _search_fn reads back as the bound typed method and can be replaced.
    t._search_fn = t._search_uint64
    assert t._search_fn == t._search_uint64
    t.idxs = np.array([], dtype=np.uint64)
    t.vals = np.array([], dtype=np.float32)
    r = t.search(1.0, 3)
    assert r[0].dtype == np.uint64


def test_buffers_may_be_any_sequence_with_append_and_clear():
    class Log(list):
        pass

    t = Table()
    t._idxs_buffer, t._vals_buffer = Log(), Log()
    t.add(3, 1.0)
    t.add(1, 0.0)
    assert list(t._idxs_buffer) == [3, 1]
    t._flush()
    assert t.idxs.tolist() == [1, 3] and len(t._idxs_buffer) == 0 and type(t._idxs_buffer) is Log


def test_subclass_instances_behave_like_tables():
    class Sub(Table):
        pass

    t = Sub()
    t.add(2, 1.0)
    t.add(1, 0.5)
    assert t._flushed is False
    ids, scores = t.search(0.5, 1)
    assert ids.tolist() == [1] and scores.tolist() == [1.0]
    assert t._flushed is True


def test_table_frees_without_cycles():
    import gc
    import weakref

    gc.disable()
    try:
        t = Table()
        t.add(1, 1.0)
        t.search(1.0, 1)
        r = weakref.ref(t)
        del t
        assert r() is None  # freed by reference counting alone
    finally:
        gc.enable()


def test_search_and_tobytes_go_through_overridden_methods():
    calls = []

    class Sub(Table):
        def _flush(self):
            calls.append("flush")
            super()._flush()

        def _search_uint16(self, val, k):
            calls.append(("search", val, k))
            return super()._search_uint16(val, k)

    t = Sub()
    t.add(1, 1.0)
    t.search(1.0, 2.5)
    assert calls == ["flush", ("search", 1.0, 2)]
    t.add(2, 2.0)
    t.tobytes()
    assert calls[-1] == "flush" and t._flushed is True


@pytest.mark.parametrize("how", ["copy", "deepcopy", "pickle"])
def test_tables_copy_and_pickle_like_plain_objects(how):
    import copy
    import pickle

    t = Table(np.array([5, 70000], np.uint32), np.array([0.5, 1.5], np.float32))
    t.add(2, 1.0)
    t.note = "kept"
    c = {"copy": copy.copy, "deepcopy": copy.deepcopy, "pickle": lambda x: pickle.loads(pickle.dumps(x))}[
        how
    ](t)
    assert type(c) is Table and c.note == "kept"
    assert c._idxs_buffer == [2] and c._vals_buffer == [1.0] and c._flushed is False
    assert c._search_fn == c._search_uint32
    ids, scores = c.search(1.0, 1)
    assert ids.dtype == np.uint32 and ids.tolist() == [2] and scores.tolist() == [1.0]
    if how == "copy":  # shallow: the lists are shared
        assert t._idxs_buffer is c._idxs_buffer
    else:
        assert t._idxs_buffer == [2] and t._flushed is False
