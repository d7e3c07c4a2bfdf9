"""Load and leak run for the installed zizozova module.

    python scripts/soak.py                    # 200,000 samples, then the leak checks
    python scripts/soak.py --samples 20000    # a shorter long run
    python scripts/soak.py --skip-long        # leak checks only

Long run: six layers shaped like the benchmark's, batches of 100, preprocessor "image", the
database reopened every 100 batches; the resident size is read after 10% of the batches, at
half and at the end, with the file open and again with it closed (C heap in use, resident size
after malloc_trim). Leak checks: every public operation is repeated, after a warm-up, and the run compares
before and after: memory traced by tracemalloc, bytes in use on the C heap (glibc mallinfo2),
(HDF5's free lists emptied first), the number of gc-tracked objects, the interpreter's reference
counts of the arguments passed in, open file descriptors and the resident size. Exits 1 when a check fails.
"""

import argparse
import ctypes
import gc
import os
import resource
import sys
import tempfile
import time
import tracemalloc
import weakref

import h5py
import numpy as np
import torch
from torch import nn

import zizozova
from zizozova import (
    DB,
    Table,
    get_dtype,
    get_embedding_model,
    get_layer,
    get_layer_names,
    get_layers_sorted_by_depth,
)

SHAPES = {"l1": (16, 8, 8), "l2": (32, 4, 4), "l3": (64, 2, 2), "fc1": (256,), "fc2": (128,), ".pred": (10,)}
BATCH = 100


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


class _Mallinfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _Mallinfo2


def malloc_in_use_kib():
    """Bytes that the C heap has handed out and not got back (glibc: small and mmapped blocks).
    Unlike the resident size this does not count memory that free() kept for reuse."""
    m = _libc.mallinfo2()
    return (m.uordblks + m.hblkhd) // 1024


def _loaded_hdf5():
    """The HDF5 library that h5py loaded (found in this process's memory map), or None."""
    with open("/proc/self/maps") as f:
        for line in f:
            path = line.split()[-1] if len(line.split()) >= 6 else ""
            name = os.path.basename(path)
            if name.startswith("libhdf5") and not name.startswith("libhdf5_hl"):
                return ctypes.CDLL(path)
    return None


def hdf5_free_lists_released():
    """Empties HDF5's internal free lists (H5garbage_collect): blocks the library keeps for
    reuse, up to its own limits, which otherwise make the C heap figure wobble by a MiB."""
    if _hdf5 is not None:
        _hdf5.H5garbage_collect()
    return _hdf5 is not None


def trimmed_rss_kib():
    _libc.malloc_trim(0)
    return rss_kib()


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def batches(seed, n):
    """Uniform activations with a fixed per-unit offset, so units win unevenly, as real ones do."""
    rng = np.random.default_rng(seed)
    offsets = {k: 0.1 * np.random.default_rng(1).random(s).astype(np.float32) for k, s in SHAPES.items()}
    for _ in range(n // BATCH):
        yield {k: rng.random((BATCH, *s), dtype=np.float32) + offsets[k] for k, s in SHAPES.items()}


def long_run(samples, tmp):
    path = os.path.join(tmp, "soak.h5")
    n_batches = samples // BATCH
    marks = {max(1, n_batches // 10): "10%", n_batches // 2: "50%", n_batches: "end"}
    rows = []
    db = DB(path, preprocessor="image")
    t0 = time.perf_counter()
    for i, acts in enumerate(batches(0, samples)):
        if i and i % 100 == 0:
            db.close()
            db = DB(path)
        db.add(acts, i * BATCH)
        if i + 1 in marks:
            del acts
            gc.collect()
            at = time.perf_counter() - t0
            rss, objs = rss_kib(), len(gc.get_objects())
            # The same figures with the file closed: what HDF5 holds for an open file (its
            # metadata cache, free-space manager) goes with it.
            db.close()
            gc.collect()
            hdf5_free_lists_released()
            rows.append(
                (marks[i + 1], (i + 1) * BATCH, at, rss, objs, trimmed_rss_kib(), malloc_in_use_kib())
            )
            db = DB(path)
    db.close()
    elapsed = time.perf_counter() - t0
    with DB(path, "r") as db:
        tables = len(db.file)
        stored = sum(len(db._get_table(k, create=False).idxs) for k in db.file)
    size = os.path.getsize(path)
    print(
        f"long run: {samples} samples x {len(SHAPES)} layers in {n_batches} adds of {BATCH}, "
        f"{elapsed:.1f} s ({n_batches / elapsed:.1f} adds/s); {tables} tables, "
        f"{stored} stored pairs, file {size / 2**20:.1f} MiB"
    )
    print(f"  {'':>24} {'file open':>21}   {'file closed':>20}")
    print(
        f"  {'point':>5} {'samples':>8} {'time s':>8} {'RSS MiB':>10} {'gc objects':>10}   "
        f"{'trimmed RSS':>11} {'C heap MiB':>10}"
    )
    for name, n, t, r, o, tr, m in rows:
        print(
            f"  {name:>5} {n:>8} {t:>8.1f} {r / 1024:>10.1f} {o:>10}   {tr / 1024:>11.1f} {m / 1024:>10.1f}"
        )
    first, last = rows[0], rows[-1]
    growth, heap = last[3] - first[3], last[6] - first[6]
    print(
        f"  from 10% to the end: RSS {growth / 1024:+.1f} MiB ({100 * growth / first[3]:+.1f}%), "
        f"gc objects {last[4] - first[4]:+d}; closed: trimmed RSS {(last[5] - first[5]) / 1024:+.1f} "
        f"MiB, C heap in use {heap / 1024:+.1f} MiB; peak RSS "
        f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.1f} MiB"
    )
    ok = stored == samples * len(SHAPES)
    if not ok:
        print(f"  FAIL: expected {samples * len(SHAPES)} stored pairs")
    # Flat: within 10% of the resident size at the 10% mark (or 32 MiB), and with the file
    # closed within 8 MiB of C heap. Anything kept per filed pair (1.08 million of them
    # after the mark) would be far above either.
    flat = growth <= max(0.1 * first[3], 32 * 1024) and heap <= 8 * 1024 and last[4] <= first[4] + 100
    if not flat:
        print("  FAIL: memory grew")
    return ok and flat


_hdf5 = _loaded_hdf5()


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(1, 4, 3)
        self.block = nn.Sequential(nn.Linear(4 * 6 * 6, 16), nn.ReLU(), nn.Linear(16, 10))

    def forward(self, x):
        return self.block(torch.relu(self.conv(x)).flatten(1))


class Checker:
    def __init__(self):
        self.failures = []
        print(
            f"  {'operation':<44} {'iters':>6} {'traced B/it':>11} {'C heap B/it':>11} "
            f"{'gc objs':>8} {'refs':>5} {'fds':>4} {'RSS KiB':>8}"
        )

    def check(self, name, fn, n, inputs=(), warm=None, rss_limit_kib=2048, around=None):
        """Runs fn n times after a warm-up; fails on growth in any of the measures. With
        around=(enter, leave), enter() runs before and leave() after the whole measured span
        (and the warm-up), so a span that opens and closes a file is measured closed."""
        enter, leave = around or (lambda: None, lambda: None)
        enter()
        for _ in range(warm if warm is not None else max(10, n // 10)):
            fn()
        leave()
        gc.collect()
        hdf5_free_lists_released()
        refs0 = [sys.getrefcount(x) for x in inputs]
        objs0 = len(gc.get_objects())
        fds0 = open_fds()
        traced0 = tracemalloc.get_traced_memory()[0]
        heap0 = malloc_in_use_kib()
        rss0 = rss_kib()
        enter()
        for _ in range(n):
            fn()
        leave()
        gc.collect()
        hdf5_free_lists_released()
        traced = tracemalloc.get_traced_memory()[0] - traced0
        heap = (malloc_in_use_kib() - heap0) * 1024
        objs = len(gc.get_objects()) - objs0
        refs = [sys.getrefcount(x) for x in inputs]
        fds = open_fds() - fds0
        rss = rss_kib() - rss0
        dref = sum(abs(a - b) for a, b in zip(refs, refs0))
        print(
            f"  {name:<44} {n:>6} {traced / n:>11.2f} {heap / n:>11.1f} {objs:>+8} {dref:>5} "
            f"{fds:>+4} {rss:>+8}"
        )
        # One leaked object per call is at least 16 bytes and n objects; allow some slack for
        # free lists and dict resizing inside the interpreter, and for the C heap (which
        # tracemalloc does not see: the extension's own and HDF5's allocations) a little more.
        bad = []
        if traced > 4 * n + 16384:
            bad.append(f"traced memory +{traced} B")
        if heap > 16 * n + 65536:
            bad.append(f"C heap +{heap} B")
        if objs > n // 20 + 8:
            bad.append(f"gc objects +{objs}")
        if dref:
            bad.append(f"argument refcounts {refs0} -> {refs}")
        if fds > 0:
            bad.append(f"file descriptors +{fds}")
        if rss > rss_limit_kib:
            bad.append(f"RSS +{rss} KiB")
        if bad:
            self.failures.append(f"{name}: " + ", ".join(bad))

    def freed(self, name, make, needs_gc=False):
        """The object that make() returns dies with its last reference (without the cyclic
        collector, unless needs_gc)."""
        gc.collect()
        gc.disable()
        try:
            ref = weakref.ref(make())
            alive = ref() is not None
            if needs_gc:
                gc.collect()
                alive = ref() is not None
        finally:
            gc.enable()
        print(f"  {name:<44} freed {'after gc' if needs_gc else 'at once'}: {not alive}")
        if alive:
            self.failures.append(f"{name}: still alive")


def raises(fn, exc):
    def run():
        try:
            fn()
        except exc:
            return
        raise AssertionError(f"{fn} did not raise {exc.__name__}")

    return run


def leak_checks(tmp, scale):
    c = Checker()
    n = lambda k: max(10, int(k * scale))  # noqa: E731
    rng = np.random.default_rng(0)

    # get_dtype and the ladder
    big, small = 2**40 + 12345, 70000
    c.check("get_dtype(int)", lambda: (get_dtype(small), get_dtype(big)), n(20000), (big, small))
    c.check("get_dtype(2**64) IndexError", raises(lambda: get_dtype(2**64), IndexError), n(20000))

    # Table
    vals = np.sort(rng.random(1000).astype(np.float32))
    idxs = rng.integers(0, 60000, 1000).astype(np.uint16)
    c.freed("Table()", lambda: Table())
    c.freed("Table(idxs, vals)", lambda: Table(idxs, vals))
    c.check("Table() / Table(idxs, vals)", lambda: (Table(), Table(idxs, vals)), n(20000), (idxs, vals))
    t = Table(idxs.astype(np.uint16), vals.copy())
    q, k = 0.123456, 25
    c.check("Table.search(flushed)", lambda: t.search(q, k), n(20000), (t, q, k))
    c.check("Table._search_uint16", lambda: t._search_uint16(q, k), n(20000), (t, q, k))
    t32 = Table(idxs.astype(np.uint32), vals.copy())
    t64 = Table(idxs.astype(np.uint64), vals.copy())
    c.check(
        "Table._search_uint32 / _search_uint64",
        lambda: (t32._search_uint32(q, k), t64._search_uint64(q, k)),
        n(20000),
        (t32, t64, q, k),
    )
    c.check("Table.search(np scalar, np.int64)", lambda: t.search(np.float32(0.5), np.int64(5)), n(20000))
    c.check("Table.search('x') TypeError", raises(lambda: t.search("x", 1), TypeError), n(20000), (t,))
    c.check(
        "Table.search(k=2**31) OverflowError",
        raises(lambda: t.search(0.5, 2**31), OverflowError),
        n(20000),
        (t,),
    )
    c.check(
        "Table._search_uint32 on uint16 ValueError",
        raises(lambda: t._search_uint32(0.5, 1), ValueError),
        n(20000),
        (t,),
    )

    def add_search():
        tt = Table()
        for i in range(20):
            tt.add(i * 4000, 0.05 * i)
        tt.add(70000, 1.5)  # widens to uint32 at the flush
        return tt.search(0.5, 3)

    c.check("Table.add x21 + search (flush, widen)", add_search, n(3000))

    def add_flush():
        tt = Table()
        for i in range(20):
            tt.add(i, float(i))
        tt._flush()
        return tt.nbytes

    c.check("Table.add x20 + _flush + nbytes", add_flush, n(3000))
    c.check("Table.add('x') TypeError", raises(lambda: Table().add(1, "x"), TypeError), n(10000))

    def flush_overflow():
        tt = Table()
        tt.add(2**64, 1.0)
        try:
            tt._flush()
        except IndexError:
            return
        raise AssertionError("no IndexError")

    c.check("Table._flush index 2**64 IndexError", flush_overflow, n(10000))
    c.check("Table.nbytes", lambda: t.nbytes, n(20000), (t,))
    rec = t.tobytes()
    c.check("Table.tobytes", lambda: t.tobytes(), n(20000), (t,))
    buf = bytearray(rec)
    arr = np.frombuffer(bytearray(rec), dtype=np.uint8)
    c.check(
        "Table.frombytes(bytearray / uint8 array)",
        lambda: (Table.frombytes(buf), Table.frombytes(arr)),
        n(20000),
        (buf, arr),
    )
    c.check(
        "Table.frombytes(bytes) BufferError",
        raises(lambda: Table.frombytes(rec), BufferError),
        n(20000),
        (rec,),
    )
    bad = bytearray(b"\x00\x03\x00\x00\x00" + bytes(5))
    c.check(
        "Table.frombytes(malformed) ValueError",
        raises(lambda: Table.frombytes(bad), ValueError),
        n(20000),
        (bad,),
    )
    c.check(
        "Table.frombytes(code 3) IndexError",
        raises(lambda: Table.frombytes(bytearray(b"\x03" + bytes(4))), IndexError),
        n(20000),
    )

    def roundtrip():
        tt = Table.frombytes(bytearray(rec))
        tt.add(5, 0.25)
        return Table.frombytes(bytearray(tt.tobytes()))

    c.check("frombytes + add + tobytes round trip", roundtrip, n(5000), (rec,))

    # DB
    path = os.path.join(tmp, "leaks.h5")
    acts = {k: rng.random((20, *s), dtype=np.float32) for k, s in SHAPES.items()}
    ids = list(range(1000, 1020))
    with DB(path, preprocessor="image") as db:
        db.add(acts, 0)

    def open_close():
        d = DB(path)
        d.close()

    c.freed("DB(path) closed", lambda: (lambda d: (d.close(), d)[1])(DB(path)))
    c.check("DB(path) + close", open_close, n(1000), (path,))

    def with_block():
        with DB(path, "r") as d:
            return d.path

    c.check("with DB(path, 'r') + path", with_block, n(1000), (path,))
    c.check(
        "DB(path, 'r') on non-database Exception",
        raises(lambda: DB(os.path.join(tmp, "plain.h5"), "r"), Exception),
        n(300),
        warm=5,
        rss_limit_kib=4096,
    )

    # Every add makes the file bigger, and HDF5 keeps more of it in memory while it is open
    # (its metadata cache grows up to its limit): adds are measured from closed to closed,
    # after a warm-up long enough for HDF5's own caches to settle (some 500 adds).
    def add_open_close():
        with DB(path) as d:
            d.add(acts, 5000)

    c.check(
        "DB(path) + add(acts, int) + close", add_open_close, n(600), (path, acts, *acts.values()), warm=600
    )
    held = {}

    def reopen():
        held["db"] = DB(path)

    def close():
        held.pop("db").close()

    c.check(
        "DB.add(acts, list) x n on one open DB",
        lambda: held["db"].add(acts, ids),
        n(600),
        (acts, ids, *acts.values()),
        around=(reopen, close),
        warm=600,
    )
    db = DB(path)
    c.check(
        "DB.add mismatched indices ValueError",
        raises(lambda: db.add(acts, [1, 2]), ValueError),
        n(3000),
        (db, acts),
    )
    c.check(
        "DB.add tensor TypeError",
        raises(lambda: db.add({"x": torch.zeros(3, 2)}, 0), TypeError),
        n(3000),
        (db,),
    )
    # The file grows with every add: measure search on a database that no longer changes.
    db.close()
    db = DB(path)
    c.check("DB.search(acts)", lambda: db.search(acts), n(300), (db, acts, *acts.values()))
    c.check(
        "DB.search(acts, 3, _postprocess=False)",
        lambda: db.search(acts, 3, _postprocess=False),
        n(300),
        (db, acts),
    )
    ragged = {"a": np.zeros((3, 2), np.float32), "b": np.zeros((2, 2), np.float32)}
    c.check("DB.search ragged -> None", lambda: db.search(ragged), n(3000), (db, ragged))
    nopre = DB(os.path.join(tmp, "nopre.h5"))
    cube = {"x": np.zeros((2, 2, 2))}
    c.check(
        "DB.search 3-D without preprocessor ValueError",
        raises(lambda: nopre.search(cube), ValueError),
        n(3000),
        (nopre, cube),
    )
    nopre.close()
    key = next(iter(db.file))
    c.check(
        "DB._get_table(stored) + _flush_cache",
        lambda: (db._get_table(key), db._flush_cache(), db._clear_cache()),
        n(3000),
        (db, key),
    )
    c.check(
        "DB._get_table(missing, create=False)",
        lambda: db._get_table("table_missing_0", create=False),
        n(3000),
        (db,),
    )
    c.check("DB._get_table(1) TypeError", raises(lambda: db._get_table(1), TypeError), n(3000), (db,))
    c.check("DB.preprocessor", lambda: db.preprocessor, n(3000), (db,))
    db.close()

    # torch functions
    torch.manual_seed(0)
    model = Net()
    x = torch.randn(8, 1, 8, 8)
    c.check("get_layer_names", lambda: get_layer_names(model), n(3000), (model,))
    c.check("get_layer", lambda: get_layer(model, "Net.block.2"), n(3000), (model,))
    c.check("get_layer missing", raises(lambda: get_layer(model, "Net.nope"), Exception), n(3000), (model,))
    # torch's own caches take a thousand or so forward passes to settle.
    c.check(
        "get_layers_sorted_by_depth",
        lambda: get_layers_sorted_by_depth(model, x),
        n(2000),
        (model, x),
        warm=1000,
    )
    c.freed("get_embedding_model(model)", lambda: get_embedding_model(model), needs_gc=True)
    c.check("get_embedding_model", lambda: get_embedding_model(model), n(1000), (model,), warm=300)
    emb = get_embedding_model(model)
    with torch.no_grad():
        c.check("embedding model call", lambda: emb(x), n(2000), (emb, x))
        c.check(
            "embedding -> DB.add/search", lambda: feed(emb, x, path), n(100), (emb, x), rss_limit_kib=4096
        )
    return c.failures


def feed(emb, x, path):
    out = {k: v.numpy() for k, v in emb(x).items()}
    with DB(path) as db:
        db.add(out, 0)
        return db.search(out, 5)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=200_000)
    ap.add_argument("--skip-long", action="store_true")
    ap.add_argument("--skip-leaks", action="store_true")
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies the leak-check iterations")
    args = ap.parse_args()
    print(
        f"zizozova {zizozova.__file__}, numpy {np.__version__}, torch {torch.__version__}, "
        f"HDF5 free lists emptied before C heap readings: {_hdf5 is not None}"
    )
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        with h5py.File(os.path.join(tmp, "plain.h5"), "w"):
            pass
        if not args.skip_long:
            ok = long_run(args.samples, tmp)
        failures = []
        if not args.skip_leaks:
            print("leak checks (growth over the measured iterations, after a warm-up):")
            t0 = time.perf_counter()
            tracemalloc.start()
            failures = leak_checks(tmp, args.scale)
            tracemalloc.stop()
            print(f"leak checks: {time.perf_counter() - t0:.1f} s")
    for f in failures:
        print(f"FAIL {f}")
    ok = ok and not failures
    print("soak: ok" if ok else "soak: FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
