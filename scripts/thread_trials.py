"""Threads sharing one database: every add that returned must be in the file exactly once.

Each run has two threads adding batches to one DB (a third searching, with --search), at
the default thread switch interval or a shorter one, then counts every sample index in the
file. Prints the number of runs in which the file held exactly the returned adds.

    python scripts/thread_trials.py [--runs 100] [--adds 40] [--search]
"""

import argparse
import collections
import os
import sys
import tempfile
import threading

import h5py
import numpy as np

from zizozova import DB, Table


def counts(path):
    c = collections.Counter()
    with h5py.File(path, "r") as f:

        def visit(name, obj):
            if isinstance(obj, h5py.Dataset):
                c.update(Table.frombytes(obj[()]).idxs.tolist())

        f.visititems(visit)
    return c


def run(path, adds, search, rng):
    batch = 8
    returned, errors = [], []
    data = {t: [rng.random((batch, 16), dtype=np.float32) for _ in range(adds)] for t in range(2)}

    def adder(t):
        try:
            for i, acts in enumerate(data[t]):
                start = (t * adds + i) * batch
                db.add({"a": acts, "b": acts[:, :4]}, start)
                returned.extend(range(start, start + batch))
        except Exception as e:  # reported below
            errors.append(e)

    def searcher():
        try:
            for _ in range(adds):
                db.search({"a": rng.random((2, 16), dtype=np.float32)})
        except Exception as e:
            errors.append(e)

    with DB(path) as db:
        threads = [threading.Thread(target=adder, args=(t,)) for t in range(2)]
        if search:
            threads.append(threading.Thread(target=searcher))
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    expected = collections.Counter(dict.fromkeys(returned, 2))  # two layers per sample
    return not errors and counts(path) == expected, errors


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=100)
    ap.add_argument("--adds", type=int, default=40, help="adds per thread and run")
    ap.add_argument("--search", action="store_true", help="a third thread searches meanwhile")
    ap.add_argument("--switch", type=float, default=None, help="sys.setswitchinterval value")
    args = ap.parse_args()
    if args.switch:
        sys.setswitchinterval(args.switch)
    rng = np.random.default_rng(0)
    ok = 0
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(args.runs):
            path = os.path.join(tmp, f"run{r}.h5")
            good, errors = run(path, args.adds, args.search, rng)
            ok += good
            if errors:
                print(f"run {r}: {errors[0]!r}")
            os.remove(path)
    print(f"{ok} of {args.runs} runs held every returned add exactly once")
    sys.exit(0 if ok == args.runs else 1)


if __name__ == "__main__":
    main()
