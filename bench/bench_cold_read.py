"""Cold reads: the time per table to read every table of a database once, as a writable-mode
search does (every table read from the file) and as a read-only database's first pass does
(every table into the memo), beside the same reads made through h5py.

    python bench/bench_cold_read.py [--rounds 5]

Run it once per build to compare builds: each line's ratio is against h5py's reads measured
in the same run.
"""

import argparse
import os
import sys
import tempfile
import time

import h5py

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_db import BATCH, batches

from zizozova import DB


def build(path, n=5000):
    with DB(path, preprocessor="image") as db, db.transaction() if hasattr(db, "transaction") else _null():
        for i, acts in enumerate(batches(0, n)):
            db.add(acts, i * BATCH)
    with h5py.File(path, "r") as f:
        return sorted(f)


class _null:
    def __enter__(self):
        return None

    def __exit__(self, *a):
        return False


def time_h5py(path, keys):
    t = time.perf_counter()
    with h5py.File(path, "r") as f:
        for k in keys:
            f[k][()]
    return time.perf_counter() - t


def time_db(path, keys, mode):
    t = time.perf_counter()
    with DB(path, mode) as db:
        for k in keys:
            db._get_table(k, create=False)
            if mode != "r":
                db.cache.clear()  # each table read from the file, as a search would
    return time.perf_counter() - t


def time_memo_first_pass(path, queries):
    """A read-only database's first search pass less its second (warm) one: the reads."""
    with DB(path, "r") as db:
        spent = []
        for _ in range(2):
            t = time.perf_counter()
            for q in queries:
                db.search(q, k=10)
            spent.append(time.perf_counter() - t)
    return spent[0] - spent[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "db.h5")
        keys = build(path)
        queries = list(batches(0, 5000))  # the filed samples again: every table is met
        best = {"h5py": [], "a": [], "r": [], "memo": []}
        for _ in range(args.rounds):  # interleaved, best of the rounds
            best["h5py"].append(time_h5py(path, keys))
            best["a"].append(time_db(path, keys, "a"))
            best["r"].append(time_db(path, keys, "r"))
            best["memo"].append(time_memo_first_pass(path, queries))
        us = {k: 1e6 * min(v) / len(keys) for k, v in best.items()}
        print(f"{len(keys)} tables; time per table, best of {args.rounds} rounds:")
        print(f"  h5py File[k][()]                    {us['h5py']:7.1f} us")
        for name, label in (
            ("a", "writable DB, _get_table"),
            ("r", "read-only DB, first _get_table"),
            ("memo", "read-only DB, first search pass"),
        ):
            print(f"  {label:35s} {us[name]:7.1f} us   ({us[name] / us['h5py']:.2f}x h5py)")


if __name__ == "__main__":
    main()
