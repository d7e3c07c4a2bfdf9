"""Writes the seed corpora under fuzz/corpus/: the record format's own byte examples (well-formed
records, and the malformed ones each reader error is about), for the merge target inputs that
spell out the table flush and layer-merge examples, for the argmax and top_units targets small
activation rows of several element kinds, and for the journal target whole, cut and still-unsealed
rollback journals and described crash cases.

    python fuzz/make_seeds.py
"""

import pathlib
import struct
import zlib

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
CODES = {"uint16": 0, "uint32": 1, "uint64": 2}


def record(idxs, vals, dtype):
    idx = np.asarray(idxs, dtype=dtype).tobytes()
    val = np.asarray(vals, dtype=np.float32).view(np.uint8).reshape(-1, 4)[:, 2:].tobytes()
    return bytes([CODES[dtype]]) + struct.pack("<I", len(idx)) + idx + val


def floats(*bits):
    return np.array(bits, dtype=np.uint32).view(np.float32)


RECORDS = {
    "empty_buffer": b"",
    "empty_table": bytes.fromhex("0000000000"),
    "two_uint16": bytes.fromhex("000400000007000300CC3D003F"),
    "two_uint32": bytes.fromhex("0108000000701101000500000000C0803F"),
    "values_uint16": record(
        [4, 2, 3, 7, 0, 5, 6], sorted([0.5, -1.25, -2.0, 1.0, 0.1, 3.14159, 0.001]), "uint16"
    ),
    "values_uint64": record([2**64 - 1, 0, 2**40, 9], [-2.0, 0.001, 0.1, 3.14159], "uint64"),
    "search_table": record([10, 11, 12, 13], [0.5, 1.0, 2.0, 4.0], "uint16"),
    "ties": record([1, 2], [1.0, 3.0], "uint32"),
    "stored_zero": record([0, 1], [0.0, 0.5], "uint16"),
    # -inf, -0, +0, a subnormal that survives, +inf, a NaN that survives, a NaN that turns inf
    "special_values": record(
        list(range(7)),
        floats(0xFF800000, 0x80000000, 0, 0x00400000, 0x7F800000, 0x7FC00000, 0x7F800001),
        "uint16",
    ),
    "unknown_code": bytes.fromhex("0300000000"),
    "index_part_not_whole": bytes.fromhex("0003000000") + bytes(5),
    "value_part_odd": bytes.fromhex("00020000000700") + bytes(3),
    "count_mismatch": bytes.fromhex("0002000000") + bytes(6),
    "index_part_too_long": bytes.fromhex("00ffffffff") + bytes(6),
    "truncated_header": bytes.fromhex("000400"),
}


class Writer:
    """Mirrors fuzz/bytes.hpp: upto(bound) takes 1, 2, 4 or 8 bytes by the bound's size."""

    def __init__(self):
        self.out = bytearray()

    def upto(self, bound, v):
        assert 0 <= v <= bound
        fmt = "<B" if bound <= 0xFF else "<H" if bound <= 0xFFFF else "<I" if bound <= 0xFFFFFFFF else "<Q"
        self.out += struct.pack(fmt, v)

    def flag(self, b):
        self.out += bytes([int(b)])

    def f32(self, v):
        self.out += struct.pack("<f", v)

    def i16(self, v):
        self.out += struct.pack("<h", v)


MAXES = [0xFFFF, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF]


def flush_seed(cur, table, presorted, pending_type, pending):
    w = Writer()
    w.flag(True)
    w.upto(2, cur)
    w.upto(200, len(table))
    w.upto(200, len(pending))
    w.flag(presorted)
    for _, v in table:
        w.f32(v)
    for i, _ in table:
        w.upto(MAXES[cur], i)
    w.upto(2, pending_type)
    for i, v in pending:
        w.upto(MAXES[pending_type], i)
        w.f32(v)
    return bytes(w.out)


def merger_seed(rounds):
    w = Writer()
    w.flag(False)
    for adds, k in rounds:
        w.upto(300, len(adds))
        w.upto(0xFF, 0xFF)
        for i, s in adds:
            w.upto(0xFF, i)
            w.f32(s)
        w.i16(k)
    return bytes(w.out)


MERGE = {
    "flush_two": flush_seed(0, [], True, 0, [(3, 0.5), (1, 0.25)]),
    "flush_keeps_uint16": flush_seed(0, [(2, 0.5)], True, 0, [(65535, 1.0)]),
    "flush_to_uint32": flush_seed(0, [(2, 0.5)], True, 1, [(65536, 1.0)]),
    "flush_to_uint64": flush_seed(0, [(2, 0.5)], True, 2, [(4294967296, 1.0)]),
    "flush_order": flush_seed(1, [(70000, 0.0)], True, 0, [(1, 2.0), (2, -1.0), (3, 0.5)]),
    "flush_unsorted": flush_seed(
        0, [(1, 4.0), (2, -3.0), (3, float("nan"))], False, 0, [(4, 1.0), (5, float("-inf"))]
    ),
    # Layers a (weight 1): 5 -> 0.75, 7 -> 0.5; b (weight 4): 7 -> 0.75, 9 -> 0.5; keep 2, then 3.
    "merge_worked_example": merger_seed(
        [([(5, 0.75), (7, 0.5), (7, 3.0), (9, 2.0)], 2), ([(5, 0.75), (7, 0.5), (7, 3.0), (9, 2.0)], 3)]
    ),
    "merge_nan_and_k0": merger_seed(
        [([(1, float("nan")), (2, 1.0), (3, 0.5)], 1), ([(1, 1.0), (2, 2.0)], 0)]
    ),
}


KINDS = [
    "int8",
    "uint8",
    "int16",
    "uint16",
    "int32",
    "uint32",
    "int64",
    "uint64",
    "float16",
    "float32",
    "float64",
    "bool",
]


def argmax_seed(matrix, dtype, reverse_rows=False, nan_at=None):
    """A (rows, cols) array laid out C-contiguous (rows reversed: a negative row stride)."""
    a = np.asarray(matrix, dtype=dtype)
    rows, cols = a.shape
    w = Writer()
    w.upto(11, KINDS.index(np.dtype(dtype).name))
    w.upto(16, rows)
    w.upto(31, cols - 1)
    w.upto(64, 32 + (-cols if reverse_rows else cols))
    w.upto(8, 4 + 1)
    w.out += (a[::-1] if reverse_rows else a).tobytes()
    w.flag(nan_at is not None)
    if nan_at is not None:
        w.upto(a.size - 1, nan_at)
    return bytes(w.out)


ARGMAX = {
    "ties_take_first": argmax_seed([[1, 5, 5]], np.float32),  # unit 1, value 5.0
    "rows_float32": argmax_seed([[0.5, 0.25, 2.0], [-1.0, -3.0, -2.0]], np.float32),
    "nan_first_wins": argmax_seed([[1.0, 9.0, 2.0, 3.0]], np.float64, nan_at=2),
    "float16_reversed": argmax_seed([[1, 2, 3], [6, 5, 4]], np.float16, reverse_rows=True),
    "int64_extremes": argmax_seed([[-(2**63), 2**63 - 1, 2**63 - 2]], np.int64),
    "uint64_above_2_53": argmax_seed([[2**53 + 1, 2**53, 2**64 - 1]], np.uint64),
    "bool_rows": argmax_seed([[False, True, True], [False, False, False]], np.bool_),
}

# The same layouts, then m - 1: the count of strongest units the top_units target asks for.
TOP_UNITS = {
    "ties_in_unit_order": argmax_seed([[1, 5, 5, 5, 2]], np.float32) + bytes([2]),  # 1, 2, 3
    "nans_first_in_order": argmax_seed([[1.0, 9.0, 2.0, 3.0]], np.float64, nan_at=2) + bytes([3]),
    "all_units": argmax_seed([[0.5, 0.25, 2.0], [-1.0, -3.0, -2.0]], np.float32) + bytes([2]),
    "float16_reversed": argmax_seed([[1, 2, 3], [6, 5, 4]], np.float16, reverse_rows=True) + bytes([1]),
    "int64_extremes": argmax_seed([[-(2**63), 2**63 - 1, 2**63 - 2]], np.int64) + bytes([1]),
    "uint64_above_2_53": argmax_seed([[2**53 + 1, 2**53, 2**64 - 1]], np.uint64) + bytes([1]),
    "bool_rows": argmax_seed([[False, True, True], [False, False, False]], np.bool_) + bytes([1]),
}


def journal(nonce, original_length, pages, page_size=512, sealed=True):
    """A rollback journal as the store writes it: header, then one record per saved page."""
    body, heads = b"", b""
    for offset, data in pages:
        head = struct.pack("<IIQ", 0x52474150, len(data), offset)
        crc = zlib.crc32(struct.pack("<Q", nonce) + head + data)
        head += struct.pack("<II", crc, 0)
        heads += head
        body += head + data
    header = b"ZZVJRNL1" + struct.pack(
        "<IIQQQQI",
        page_size,
        int(sealed),
        nonce,
        original_length,
        len(pages),
        56 + len(body),
        zlib.crc32(heads),
    )
    return header + struct.pack("<I", zlib.crc32(header)) + body


FILE = bytes(range(256)) * 5  # 1280 bytes: pages at 0, 512, 1024 (the last one short)
RAW = {  # first byte odd: the rest is read as a journal
    "sealed_two_pages": journal(7, len(FILE), [(0, FILE[:512]), (1024, FILE[1024:])]),
    "still_writing": journal(7, len(FILE), [(512, FILE[512:1024])], sealed=False),
    "sealed_no_records": journal(1, 10, []),
    "page_4096": journal(3, 5000, [(4096, bytes(904))], page_size=4096),
}
JOURNAL = {f"raw_{k}": b"\x01" + v for k, v in RAW.items()}
JOURNAL["raw_cut"] = b"\x01" + RAW["sealed_two_pages"][:300]
rng = np.random.default_rng(5)
for i in range(6):  # first byte even: a described file, transaction and damage
    JOURNAL[f"case_{i}"] = b"\x00" + rng.integers(0, 256, 300 + 200 * i, dtype=np.uint8).tobytes()


def write(target, seeds):
    d = HERE / "corpus" / target
    d.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (d / name).write_bytes(data)


if __name__ == "__main__":
    # The encoder above must agree with the format's own examples.
    assert record([7, 3], [0.1, 0.5], "uint16") == RECORDS["two_uint16"]
    assert record([70000, 5], [-2.0, 1.0], "uint32") == RECORDS["two_uint32"]
    assert record([], [], "uint16") == RECORDS["empty_table"]
    write("record_decode", RECORDS)
    write("record_roundtrip", RECORDS)
    write("merge", MERGE)
    write("argmax", ARGMAX)
    write("top_units", TOP_UNITS)
    write("journal_recover", JOURNAL)
