"""The table record: tobytes / frombytes."""

import numpy as np
import pytest

from zizozova import Table


def table(idxs, vals, dtype="uint16"):
    return Table(np.array(idxs, dtype=dtype), np.array(vals, dtype=np.float32))


def roundtrip(t):
    return Table.frombytes(bytearray(t.tobytes()))


@pytest.mark.parametrize(
    "t, record",
    [
        (Table(), "00 00 00 00 00"),
        (table([7, 3], [0.1, 0.5]), "00 04 00 00 00 07 00 03 00 CC 3D 00 3F"),
        (table([70000, 5], [-2.0, 1.0], "uint32"), "01 08 00 00 00 70 11 01 00 05 00 00 00 00 C0 80 3F"),
        (table([2**64 - 1], [1.0], "uint64"), "02 08 00 00 00 FF FF FF FF FF FF FF FF 80 3F"),
    ],
)
def test_tobytes_layout(t, record):
    out = t.tobytes()
    assert type(out) is bytes and out == bytes.fromhex(record)
    assert len(out) == 5 + len(t.idxs) * t.idxs.itemsize + 2 * len(t.vals)


def test_record_examples_read_back():
    t = Table.frombytes(bytearray.fromhex("00 04 00 00 00 07 00 03 00 CC 3D 00 3F"))
    assert type(t) is Table
    assert t.idxs.dtype == np.uint16 and t.idxs.tolist() == [7, 3]
    assert t.vals.dtype == np.float32 and t.vals.tolist() == [0.099609375, 0.5]
    assert t._flushed is True and t._idxs_buffer == [] and t._vals_buffer == []
    assert t._search_fn == t._search_uint16
    t = Table.frombytes(bytearray.fromhex("01 08 00 00 00 70 11 01 00 05 00 00 00 00 C0 80 3F"))
    assert t.idxs.dtype == np.uint32 and t.idxs.tolist() == [70000, 5]
    assert t.vals.tolist() == [-2.0, 1.0] and t._search_fn == t._search_uint32


@pytest.mark.parametrize(
    "buf", [bytearray(), bytearray(b"\x00\x00\x00\x00\x00"), np.zeros(0, np.uint8), np.zeros(5, np.uint8)]
)
def test_empty_records_read_as_empty_uint16_table(buf):
    t = Table.frombytes(buf)
    assert t.idxs.dtype == np.uint16 and t.idxs.shape == (0,)
    assert t.vals.dtype == np.float32 and t.vals.shape == (0,)
    assert t.nbytes == 5 and t.tobytes() == bytes(5)


@pytest.mark.parametrize(
    "value, restored",
    [
        (0.5, 0.5),
        (-1.25, -1.25),
        (-2.0, -2.0),
        (1.0, 1.0),
        (0.1, 0.099609375),
        (3.14159, 3.140625),
        (0.001, 0.00099945068359375),
        (0.0, 0.0),
        (np.inf, np.inf),
        (-np.inf, -np.inf),
        (1e-45, 0.0),  # a subnormal without upper fraction bits
        (-1e-45, -0.0),
    ],
)
def test_values_are_truncated_to_upper_half(value, restored):
    t = roundtrip(table([1], [value]))
    got = float(t.vals[0])
    assert got == restored and np.signbit(got) == np.signbit(restored)


def test_nan_payloads():
    bits = np.array([0x7FC00000, 0x7F800001, 0xFF800001, 0x7F810000], dtype=np.uint32)
    t = roundtrip(Table(np.arange(4, dtype=np.uint16), bits.view(np.float32)))
    assert t.vals.view(np.uint32).tolist() == [0x7FC00000, 0x7F800000, 0xFF800000, 0x7F810000]


def test_tobytes_flushes_pending_pairs():
    t = Table()
    t.add(1, 2.0)
    t.add(2, 1.0)
    t.add(3, 3.0)
    out = t.tobytes()
    assert t._flushed is True and t._idxs_buffer == []
    assert out == bytes.fromhex("00 06 00 00 00 02 00 01 00 03 00 80 3F 00 40 40 40")


def test_roundtrip_is_idempotent(rng):
    t = Table()
    for v in rng.normal(size=500).tolist():
        t.add(int(rng.integers(0, 2**40)), v)
    once = t.tobytes()
    back = Table.frombytes(bytearray(once))
    assert back.idxs.dtype == np.uint64
    assert back.idxs.tolist() == t.idxs.tolist()
    assert np.all(np.diff(back.vals) >= 0)  # truncation keeps the order
    assert back.tobytes() == once
    assert Table.frombytes(bytearray(back.tobytes())).tobytes() == once


def test_tobytes_does_not_change_a_flushed_table():
    t = table([1, 2], [0.1, 0.2])
    idxs, vals = t.idxs, t.vals
    t.tobytes()
    assert t.idxs is idxs and t.vals is vals and t.vals.tolist() == [np.float32(0.1), np.float32(0.2)]


def test_frombytes_index_array_is_a_view_of_the_buffer():
    record = np.frombuffer(bytes.fromhex("00 04 00 00 00 07 00 03 00 CC 3D 00 3F"), np.uint8).copy()
    t = Table.frombytes(record)
    assert np.shares_memory(t.idxs, record) and not np.shares_memory(t.vals, record)
    record[5] = 9
    assert t.idxs.tolist() == [9, 3]
    ba = bytearray(record.tobytes())
    t = Table.frombytes(byts=ba)
    ba[7] = 1
    assert t.idxs.tolist() == [9, 1]


@pytest.mark.parametrize(
    "make",
    [
        lambda b: bytearray(b),
        lambda b: memoryview(bytearray(b)),
        lambda b: np.frombuffer(b, np.uint8).copy(),
        lambda b: np.frombuffer(b, np.int8).copy(),
        lambda b: memoryview(bytearray(b"xx" + b))[2:],
    ],
)
def test_frombytes_accepts_writable_byte_buffers(make):
    rec = table([7, 3], [0.1, 0.5]).tobytes()
    t = Table.frombytes(make(rec))
    assert t.idxs.tolist() == [7, 3] and t.vals.tolist() == [0.099609375, 0.5]


def test_frombytes_unaligned_index_part():
    rec = table([2**40, 5, 2**63], [1.0, 2.0, 3.0], "uint64").tobytes()
    buf = np.frombuffer(b"\x00" + rec, np.uint8).copy()[1:]  # index part at an odd address
    t = Table.frombytes(buf)
    assert t.idxs.tolist() == [2**40, 5, 2**63]
    assert t.tobytes() == rec
    assert {int(i) for i in t.search(2.0, 1)[0]} == {5}


@pytest.mark.parametrize(
    "byts, exc",
    [
        (bytes.fromhex("00 00 00 00 00"), BufferError),
        (memoryview(bytes(5)), BufferError),
        (np.zeros(5, np.uint8).view(np.uint8), None),  # control: writable
        (np.zeros((1, 5), np.uint8), ValueError),  # two dimensions
        (np.zeros(5, np.uint16), ValueError),  # wide elements
        (np.zeros(10, np.uint8)[::2], ValueError),  # not contiguous
        ([0, 0, 0, 0, 0], TypeError),
        (None, TypeError),
        ("00000", TypeError),
    ],
)
def test_frombytes_buffer_requirements(byts, exc):
    if exc is None:
        assert len(Table.frombytes(byts).idxs) == 0
    else:
        with pytest.raises(exc):
            Table.frombytes(byts)


def test_frombytes_read_only_numpy_array_raises_numpy_value_error():
    a = np.zeros(5, np.uint8)
    a.flags.writeable = False
    with pytest.raises(ValueError):
        Table.frombytes(a)


def test_frombytes_of_tobytes_needs_a_writable_copy():
    rec = table([7], [0.5]).tobytes()
    with pytest.raises(BufferError):
        Table.frombytes(rec)
    assert Table.frombytes(bytearray(rec)).idxs.tolist() == [7]


@pytest.mark.parametrize(
    "record, exc",
    [
        ("03 00 00 00 00", IndexError),  # code past the ladder
        ("FF 00 00 00 00 00 00", IndexError),
        ("03", IndexError),
        ("00 03 00 00 00 00 00 00 00 00", ValueError),  # N = 3 for uint16
        ("01 02 00 00 00 00 00 00 00", ValueError),  # N = 2 for uint32
        ("00 02 00 00 00 00 00 00", ValueError),  # odd value part (1 byte)
        ("00 02 00 00 00 00 00 00 00 00", ValueError),  # odd value part (3 bytes)
        ("00", ValueError),  # truncated header
        ("00 02 00", ValueError),
        ("00 02 00 00 00 07", ValueError),  # truncated index part
        ("00 02 00 00 00 07 00", ValueError),  # no value part
        ("00 02 00 00 00 07 00 00 3F 00 40", ValueError),  # trailing value: 1 index, 2 values
        ("00 04 00 00 00 07 00 03 00 00 3F", ValueError),  # 2 indices, 1 value
        ("00 00 00 00 00 00 3F", ValueError),  # 0 indices, 1 value
        ("00 FF FF FF FF 00 00", ValueError),  # count far past the end
        ("02 08 00 00 00 01 00 00 00 00 00 00 00 80 3F 00", ValueError),
    ],
)
def test_frombytes_rejects_malformed_records(record, exc):
    buf = bytearray.fromhex(record)
    with pytest.raises(exc):
        Table.frombytes(buf)
    assert buf == bytearray.fromhex(record)  # untouched
    buf += b"x"  # and no export is left behind
    assert len(buf) == len(bytearray.fromhex(record)) + 1


@pytest.mark.parametrize(
    "idxs, vals, exc",
    [
        (np.array([1], np.int64), np.array([1.0], np.float32), KeyError),
        (np.array([1], np.uint8), np.array([1.0], np.float32), KeyError),
        (np.array([1], np.uint16), np.array([1.0], np.float64), ValueError),
        (np.array([1], np.uint16), np.array([[1.0]], np.float32), ValueError),
        (np.array([1], np.uint16), [1.0], TypeError),
        (np.array([[1]], np.uint16), np.array([1.0], np.float32), ValueError),
        (np.array([1], ">u2"), np.array([1.0], np.float32), ValueError),
        (np.array([1, 2], np.uint16), np.array([1.0], np.float32), ValueError),
    ],
)
def test_tobytes_refuses_bad_arrays(idxs, vals, exc):
    t = Table()
    t.idxs, t.vals = idxs, vals
    with pytest.raises(exc) as e:
        t.tobytes()
    if exc is KeyError:
        assert e.value.args[0] == idxs.dtype.name


def test_tobytes_of_strided_arrays():
    i = np.array([1, 0, 2, 0], np.uint16)[::2]
    v = np.array([0.5, 9, 1.0, 9], np.float32)[::2]
    assert Table(i, v).tobytes() == table([1, 2], [0.5, 1.0]).tobytes()


def test_frombytes_through_subclass_builds_subclass():
    seen = []

    class Sub(Table):
        def __init__(self, idxs=None, vals=None):
            seen.append((idxs, vals))
            super().__init__(idxs, vals)

    rec = bytearray(table([7, 3], [0.1, 0.5]).tobytes())
    t = Sub.frombytes(rec)
    assert type(t) is Sub and t.idxs.tolist() == [7, 3]
    assert len(seen) == 1 and seen[0][0] is t.idxs and seen[0][1] is t.vals
    assert type(Table.frombytes(rec)) is Table
    assert type(t.frombytes(rec)) is Sub  # through an instance too
