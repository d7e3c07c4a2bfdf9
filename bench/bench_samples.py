"""DB.indices() on a database file against reading every table once through h5py, in one run.

The baseline is the least any listing of the stored samples must do: read each table's
dataset whole with h5py (no decoding). `indices()` is timed cold (a new read-only handle per
round, so nothing is kept) and warm (the same read-only handle again, which answers from its
memo). Targets: cold at most 2x the baseline's time, warm at most 0.1x. Each contender keeps
its fastest round.

    python bench/bench_samples.py DB_FILE [--rounds N]
    # a Fashion-MNIST database: python examples/fashion_mnist.py --db fashion.h5
"""

import argparse
import sys
import time

import h5py

from zizozova import DB


def read_every_table(path):
    with h5py.File(path, "r") as f:
        names = []
        f.visititems(lambda name, obj: names.append(name) if isinstance(obj, h5py.Dataset) else None)
        t = time.perf_counter()
        for name in names:
            f[name][()]
        return time.perf_counter() - t, len(names)


def cold(path):
    with DB(path, "r") as db:
        t = time.perf_counter()
        n = len(db.indices())
        return time.perf_counter() - t, n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("path")
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    base, ours_cold, ours_warm = [], [], []
    for r in range(args.rounds):
        order = [0, 1] if r % 2 else [1, 0]
        for which in order:
            if which == 0:
                t, tables = read_every_table(args.path)
                base.append(t)
            else:
                t, samples = cold(args.path)
                ours_cold.append(t)
    with DB(args.path, "r") as db:
        db.indices()
        for _ in range(args.rounds):
            t = time.perf_counter()
            db.indices()
            ours_warm.append(time.perf_counter() - t)
    b, c, w = min(base), min(ours_cold), min(ours_warm)
    print(f"{args.path}: {tables:,} tables, {samples:,} samples")
    print(f"h5py, every table read once  {b * 1e3:9.2f} ms")
    print(f"DB.indices(), cold            {c * 1e3:9.2f} ms  {c / b:5.2f}x  (target <= 2x)")
    print(f"DB.indices(), warm read-only  {w * 1e3:9.2f} ms  {w / b:5.3f}x  (target <= 0.1x)")
    sys.exit(0 if c / b <= 2 and w / b <= 0.1 else 1)


if __name__ == "__main__":
    main()
