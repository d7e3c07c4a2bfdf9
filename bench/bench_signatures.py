"""The per-call cost of the module's argument binding: calls that do almost nothing, timed
against the same work written as a plain Python method, in one run.

The functions and methods carry text signatures (inspect.signature, help()); this measures
what a call costs around the work, so a binding that slowed calls down would show as a lower
ratio. Ratios are Python time / zizozova time: above 1 means the call is cheaper than a
Python method doing the same. Every contender keeps its fastest of the rounds.

    python bench/bench_signatures.py [--rounds N] [--calls N]
"""

import argparse
import os
import platform
import tempfile
import threading
import time

import zizozova


class PyDB:
    """The same work in Python: the handle's lock, the open check, a cache lookup."""

    def __init__(self, db):
        self.cache, self._lock, self.file = db.cache, threading.RLock(), db.file

    def _get_table(self, k, create=True):
        with self._lock:
            if not self.file:
                raise ValueError("closed")
            return self.cache[k]


def py_get_dtype(val, /):
    return "uint16" if val <= 65535 else "uint32"


def best(fn, calls, rounds):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn(calls)
        times.append(time.perf_counter() - t)
    return min(times) / calls * 1e9  # ns per call


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--calls", type=int, default=20_000)
    args = ap.parse_args()
    path = os.path.join(tempfile.mkdtemp(), "sig.h5")
    db = zizozova.DB(path)
    db._create_table("table_a_0")
    py = PyDB(db)
    table = zizozova.Table

    def ours_get(n):
        g = db._get_table
        for _ in range(n):
            g("table_a_0")

    def ours_get_kw(n):
        g = db._get_table
        for _ in range(n):
            g("table_a_0", create=False)

    def py_get(n):
        g = py._get_table
        for _ in range(n):
            g("table_a_0")

    def py_get_kw(n):
        g = py._get_table
        for _ in range(n):
            g("table_a_0", create=False)

    def ours_dtype(n):
        f = zizozova.get_dtype
        for _ in range(n):
            f(70000)

    def py_dtype(n):
        f = py_get_dtype
        for _ in range(n):
            f(70000)

    def ours_table(n):
        for _ in range(n):
            table()

    cases = [
        ("DB._get_table(k), cached", ours_get, py_get),
        ("DB._get_table(k, create=False)", ours_get_kw, py_get_kw),
        ("get_dtype(70000)", ours_dtype, py_dtype),
    ]
    print(f"zizozova from {zizozova.__file__}")
    print(f"Python {platform.python_version()}, {args.rounds} rounds of {args.calls} calls")
    print(f"{'call':34} {'zizozova ns':>12} {'Python ns':>10} {'ratio':>6}")
    for name, ours, base in cases:
        o, b = [], []
        for r in range(args.rounds):  # alternate the order between rounds
            pair = [(ours, o), (base, b)] if r % 2 else [(base, b), (ours, o)]
            for fn, out in pair:
                out.append(best(fn, args.calls, 1))
        print(f"{name:34} {min(o):12.1f} {min(b):10.1f} {min(b) / min(o):6.2f}")
    print(f"{'Table() (construction)':34} {best(ours_table, args.calls, args.rounds):12.1f}")
    db.close()


if __name__ == "__main__":
    main()
