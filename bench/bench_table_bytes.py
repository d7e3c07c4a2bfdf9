"""Bytes per table of a new database file, against the same records written as h5py's default
datasets (what files got before tables had small headers) in a file of the same settings.

    python bench/bench_table_bytes.py [--tables 10000] [--pairs 12]

Each table holds --pairs samples; the last line is one JSON object: bytes_per_table (file size
over tables), overhead_per_table (the same less the records' own bytes), the baseline's, and
their ratio.
"""

import argparse
import json
import os
import sys
import tempfile

import h5py
import numpy as np

from zizozova import DB

NEW_FILE = {"track_order": True, "fs_strategy": "fsm", "fs_persist": True}


def fill(path, tables, pairs):
    """Files tables * pairs samples, each row's strongest unit chosen so that every unit gets
    `pairs` of them."""
    rng = np.random.default_rng(0)
    total, step = tables * pairs, max(1, 4_000_000 // tables)
    with DB(path) as db, db.transaction():
        for start in range(0, total, step):
            n = min(step, total - start)
            a = rng.random((n, tables), dtype=np.float32)
            a[np.arange(n), np.arange(start, start + n) % tables] = 2.0
            db.add({"a": a}, start)


def records_of(path):
    with h5py.File(path, "r") as f:
        return {k: f[k][()] for k in f}


def baseline(path, records):
    with h5py.File(path, "w", **NEW_FILE) as f:
        f.attrs["version"] = "0.0.1"
        for k, v in records.items():
            f.create_dataset(k, data=v)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tables", type=int, default=10_000)
    ap.add_argument("--pairs", type=int, default=12)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        ours, base = os.path.join(d, "db.h5"), os.path.join(d, "baseline.h5")
        fill(ours, args.tables, args.pairs)
        records = records_of(ours)
        baseline(base, records)
        n = len(records)
        payload = sum(v.nbytes for v in records.values())
        size, base_size = os.path.getsize(ours), os.path.getsize(base)
    out = {
        "tables": n,
        "record_bytes_per_table": round(payload / n, 1),
        "bytes_per_table": round(size / n, 1),
        "overhead_per_table": round((size - payload) / n, 1),
        "baseline_bytes_per_table": round(base_size / n, 1),
        "baseline_overhead_per_table": round((base_size - payload) / n, 1),
        "overhead_ratio": round((size - payload) / (base_size - payload), 3),
        "h5py": h5py.version.version,
        "hdf5": h5py.version.hdf5_version,
    }
    print(
        f"{n} tables of {payload / n:.0f} B: {size / n:.1f} B per table in the file "
        f"({(size - payload) / n:.1f} B of HDF5), h5py's defaults {base_size / n:.1f} "
        f"({(base_size - payload) / n:.1f})",
        file=sys.stderr,
    )
    print(json.dumps(out))


if __name__ == "__main__":
    main()
