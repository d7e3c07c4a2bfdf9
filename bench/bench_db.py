"""Database benchmark: filing 10,000 samples and answering 1,000 queries, against the NumPy +
h5py formulation of the same steps and against the bare h5py I/O those steps need.

    python bench/bench_db.py            # add/search throughput, file size, growth, memory
    python bench/bench_db.py --scale    # table create/replace/lookup at 1,000 vs 1,000,000 tables
"""

import argparse
import os
import resource
import sys
import tempfile
import time

import h5py
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from numpy_baseline import PyDB

from zizozova import DB

SHAPES = {"l1": (16, 8, 8), "l2": (32, 4, 4), "l3": (64, 2, 2), "fc1": (256,), "fc2": (128,), ".pred": (10,)}
SAMPLES, BATCH, QUERIES, K = 10_000, 100, 1_000, 10
NEW_FILE = {"track_order": True, "fs_strategy": "fsm", "fs_persist": True}


def batches(seed, n):
    rng = np.random.default_rng(seed)
    offsets = {k: 0.1 * np.random.default_rng(1).random(s).astype(np.float32) for k, s in SHAPES.items()}
    for _ in range(n // BATCH):
        yield {k: (rng.random((BATCH, *s), dtype=np.float32) + offsets[k]) for k, s in SHAPES.items()}


def keys_of(acts):
    """The table keys a batch touches, in filing order (what the database computes)."""
    out = []
    for name, v in acts.items():
        v = v.reshape(len(v), -1)
        for u in v.argmax(axis=-1):
            key = f"table_{name}_{int(u)}"
            if key not in out:
                out.append(key)
    return out


def run_ours(path, data):
    times = []
    db = DB(path, preprocessor="image")
    for i, acts in enumerate(data):
        if i and i % 10 == 0:  # closed and reopened 10 times along the way
            db.close()
            db = DB(path)
        t = time.perf_counter()
        db.add(acts, i * BATCH)
        times.append(time.perf_counter() - t)
    db.close()
    return times


def run_baseline(path, data):
    t = time.perf_counter()
    db = PyDB(path, **NEW_FILE)
    for i, acts in enumerate(data):
        if i and i % 10 == 0:
            db.close()
            db = PyDB(path)
        db.add(acts, i * BATCH)
    db.close()
    return time.perf_counter() - t


def record_sequence(path, data):
    """Per batch, the records the database wrote: replayed by the I/O floor."""
    seq = []
    with DB(path, preprocessor="image") as db:
        for i, acts in enumerate(data):
            db.add(acts, i * BATCH)
            seq.append([(k, db.file[k][()]) for k in keys_of(acts)])
    return seq


def run_add_floor(path, seq):
    t = time.perf_counter()
    f = h5py.File(path, "w", **NEW_FILE)
    for i, batch in enumerate(seq):
        if i and i % 10 == 0:
            f.close()
            f = h5py.File(path, "a")
        for key, rec in batch:
            if key in f:
                del f[key]
            f.create_dataset(key, data=rec)
    f.close()
    return time.perf_counter() - t


def run_search(db_cls, path, queries, **kw):
    t = time.perf_counter()
    db = db_cls(path, **kw)
    out = [db.search(q, K) for q in queries]
    db.close()
    return time.perf_counter() - t, out


def run_search_floor(path, queries):
    t = time.perf_counter()
    with h5py.File(path, "r") as f:
        for q in queries:
            for key in keys_of(q):
                if key in f:
                    f[key][()]
    return time.perf_counter() - t


def compact_size(path, out):
    with h5py.File(path, "r") as src, h5py.File(out, "w") as dst:
        for k in src:
            dst.create_dataset(k, data=src[k][()])
    return os.path.getsize(out)


def main_throughput(tmp, repeats):
    data = list(batches(0, SAMPLES))
    queries = list(batches(7, QUERIES))
    seq = record_sequence(os.path.join(tmp, "seq.h5"), data)
    rss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    best = {}
    for r in range(repeats):  # interleaved: every variant once per round, minima kept
        for name, fn in [
            ("ours", lambda p: sum(run_ours(p, data))),
            ("baseline", lambda p: run_baseline(p, data)),
            ("floor", lambda p: run_add_floor(p, seq)),
        ]:
            p = os.path.join(tmp, f"{name}{r}.h5")
            dt = fn(p)
            best[name] = min(best.get(name, 1e9), dt)
    ours_path = os.path.join(tmp, f"ours{repeats - 1}.h5")
    times = run_ours(os.path.join(tmp, "growth.h5"), data)
    rss1 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(
        f"add: ours {SAMPLES / best['ours']:,.0f} samples/s, numpy+h5py "
        f"{SAMPLES / best['baseline']:,.0f}, h5py I/O floor {SAMPLES / best['floor']:,.0f}"
    )
    print(
        f"     ours / floor time = {best['ours'] / best['floor']:.2f}x, "
        f"numpy+h5py / ours = {best['baseline'] / best['ours']:.1f}x"
    )
    first, last = np.mean(times[1:11]), np.mean(times[-10:])
    print(
        f"add growth: batches 2-11 {first * 1e3:.1f} ms, last 10 {last * 1e3:.1f} ms "
        f"({last / first:.2f}x) with {len(h5py.File(ours_path, 'r'))} tables at the end"
    )
    size = os.path.getsize(ours_path)
    compact = compact_size(ours_path, os.path.join(tmp, "compact.h5"))
    with h5py.File(ours_path, "r") as f:
        raw = sum(f[k].size for k in f)
        ntab = len(f)
    print(
        f"file: {size:,} bytes after 10 reopen cycles, compact copy {compact:,} "
        f"({size / compact:.2f}x); records alone {raw:,} bytes in {ntab} tables"
    )
    sbest = {}
    for _ in range(repeats):
        sbest["ours"] = min(sbest.get("ours", 1e9), run_search(DB, ours_path, queries, mode="r")[0])
        sbest["baseline"] = min(sbest.get("baseline", 1e9), run_search(PyDB, ours_path, queries, mode="r")[0])
        sbest["floor"] = min(sbest.get("floor", 1e9), run_search_floor(ours_path, queries))
    print(
        f"search: ours {QUERIES / sbest['ours']:,.0f} queries/s, numpy+h5py "
        f"{QUERIES / sbest['baseline']:,.0f}, h5py read floor {QUERIES / sbest['floor']:,.0f}"
    )
    print(
        f"     ours / floor time = {sbest['ours'] / sbest['floor']:.2f}x, "
        f"numpy+h5py / ours = {sbest['baseline'] / sbest['ours']:.1f}x"
    )
    print(
        f"peak RSS grew by {(rss1 - rss0) / 1024:.1f} MiB over all add runs "
        f"(batch {sum(a.nbytes for a in data[0].values()) / 2**20:.1f} MiB)"
    )


def time_ops(path, tag, n=1000):
    """Creating, replacing and looking up n tables through the database."""
    with DB(path) as db:
        t = time.perf_counter()
        for i in range(n):
            db._get_table(f"new_{tag}_{i}").add(i, 1.0)
        db._clear_cache()
        create = time.perf_counter() - t
        t = time.perf_counter()
        for i in range(n):
            db._get_table(f"t_{i * 7 % 1000}").add(i, 2.0)
        db._clear_cache()
        replace = time.perf_counter() - t
        t = time.perf_counter()
        for i in range(n):
            db._get_table(f"t_{i * 13 % 1000}", create=False)
        db.cache.clear()
        lookup = time.perf_counter() - t
    return create, replace, lookup


def fill(path, n, **kw):
    f = h5py.File(path, "w", **kw)
    f.attrs["version"] = "0.0.1"
    space = h5py.h5s.create_simple((5,))
    rec = np.zeros(5, np.uint8)
    for i in range(n):
        ds = h5py.h5d.create(f.id, f"t_{i}".encode(), h5py.h5t.NATIVE_UINT8, space)
        ds.write(h5py.h5s.ALL, h5py.h5s.ALL, rec)
    f.close()


def main_scale(tmp, big):
    for label, kw in [("database defaults", NEW_FILE), ("h5py defaults", {})]:
        res = {}
        for n in (1000, big):
            p = os.path.join(tmp, f"scale_{n}_{bool(kw)}.h5")
            t = time.perf_counter()
            fill(p, n, **kw)
            built = time.perf_counter() - t
            res[n] = time_ops(p, "a")
            print(
                f"{label}: {n:>9,} tables (built in {built:.1f} s): per table create "
                f"{res[n][0] * 1e3:.0f} us, replace {res[n][1] * 1e3:.0f} us, lookup "
                f"{res[n][2] * 1e3:.0f} us"
            )
            os.remove(p)
        print(
            f"{label}: cost at {big:,} / at 1,000 tables: create "
            f"{res[big][0] / res[1000][0]:.2f}x, replace {res[big][1] / res[1000][1]:.2f}x, "
            f"lookup {res[big][2] / res[1000][2]:.2f}x"
        )


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", action="store_true")
    ap.add_argument("--tables", type=int, default=1_000_000)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        if args.scale:
            main_scale(tmp, args.tables)
        else:
            main_throughput(tmp, args.repeats)
