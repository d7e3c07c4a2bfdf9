"""Merge benchmark: zizozova.merge of shards of the synthetic database workload, against the
h5py I/O floor of the same merge (read every source table once, write every destination
table once, with h5py's low-level API and no merging of the records' contents).

    python bench/bench_merge.py               # 4 shards of 10,000 samples, 5 interleaved repeats
    python bench/bench_merge.py --shards 8 --samples 5000
"""

import argparse
import os
import sys
import tempfile
import time

import h5py
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_db import BATCH, NEW_FILE, batches

from zizozova import DB, merge


def build_shards(tmp, shards, samples):
    paths = []
    for s in range(shards):
        path = os.path.join(tmp, f"shard{s}.h5")
        with DB(path, preprocessor="image") as db:
            for i, acts in enumerate(batches(100 + s, samples)):
                db.add(acts, s * samples + i * BATCH)
        paths.append(path)
    return paths


def run_ours(dest, paths):
    t = time.perf_counter()
    merge(dest, paths)
    return time.perf_counter() - t


def run_floor(dest, paths):
    """Reads every table of every source and writes each key's records, concatenated, as
    one dataset of the destination: the I/O a merge cannot avoid."""
    t = time.perf_counter()
    srcs = [h5py.File(p, "r") for p in paths]
    keys = {}
    for i, f in enumerate(srcs):
        for k in f:
            keys.setdefault(k, []).append(i)
    out = h5py.File(dest, "w", **NEW_FILE)
    out.attrs["version"] = "0.0.1"
    for k, holders in keys.items():
        name = k.encode()
        parts = []
        for i in holders:
            ds = h5py.h5d.open(srcs[i].id, name)
            arr = np.empty(ds.shape, np.uint8)
            ds.read(h5py.h5s.ALL, h5py.h5s.ALL, arr)
            parts.append(arr)
        rec = parts[0] if len(parts) == 1 else np.concatenate(parts)
        ds = h5py.h5d.create(out.id, name, h5py.h5t.NATIVE_UINT8, h5py.h5s.create_simple(rec.shape))
        ds.write(h5py.h5s.ALL, h5py.h5s.ALL, rec)
    out.close()
    for f in srcs:
        f.close()
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shards", type=int, default=4)
    ap.add_argument("--samples", type=int, default=10_000, help="samples per shard")
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        t = time.perf_counter()
        paths = build_shards(tmp, args.shards, args.samples)
        built = time.perf_counter() - t
        with h5py.File(paths[0], "r") as f:
            per_shard = len(f)
        records = sum(os.path.getsize(p) for p in paths)
        best = {}
        for r in range(args.repeats):  # interleaved, alternating order; minima kept
            order = [("ours", run_ours), ("floor", run_floor)]
            for name, fn in order if r % 2 == 0 else order[::-1]:
                dest = os.path.join(tmp, f"{name}.h5")
                if os.path.exists(dest):
                    os.remove(dest)
                best[name] = min(best.get(name, 1e9), fn(dest, paths))
        with h5py.File(os.path.join(tmp, "ours.h5"), "r") as f:
            tables = len(f)
            entries = sum((f[k].size - 5) for k in f)
        ratio = best["floor"] / best["ours"]
        print(
            f"{args.shards} shards of {args.samples:,} samples ({per_shard} tables in the first, "
            f"{records / 2**20:.1f} MiB of files; built in {built:.0f} s) -> {tables} tables"
        )
        print(
            f"merge: ours {best['ours'] * 1e3:.0f} ms, h5py I/O floor {best['floor'] * 1e3:.0f} ms: "
            f"throughput {ratio:.2f}x the floor (target >= 0.8x); "
            f"{tables / best['ours']:,.0f} tables/s, {entries / 2**20 / best['ours']:.0f} MiB of records/s"
        )
        return 0 if ratio >= 0.8 else 1


if __name__ == "__main__":
    sys.exit(main())
