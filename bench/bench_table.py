"""Table benchmarks: each step against its NumPy (or plain Python) formulation, in one run.

Every contender of a case runs once per round, in an order that alternates between rounds,
and each keeps its fastest round (the machine is shared and noisy; minima are the most
repeatable statistic). Ratios are baseline time / zizozova time: above 1 means faster.

    python bench/bench_table.py [--rounds N] [--quick]
"""

import argparse
import gc
import platform
import sys
import time

import numpy as np

import zizozova
from zizozova import Table

N = 1_000_000  # entries in the big table
PENDING = 10_000  # buffered pairs at the flush
QUERIES = 2_000  # searches per round
K = 10


# --- NumPy formulations of the same steps ---------------------------------------------


def np_flush(idxs, vals, ibuf, vbuf):
    """The flush as whole-array NumPy: widen, concatenate, argsort, permute."""
    dtype = idxs.dtype
    mx = max(ibuf)
    if mx > np.iinfo(dtype).max:
        dtype = np.dtype(zizozova.get_dtype(mx))
    new_idxs = np.zeros(len(idxs) + len(ibuf), dtype)
    new_vals = np.zeros(len(vals) + len(vbuf), vals.dtype)
    new_idxs[: len(idxs)] = idxs
    new_idxs[len(idxs) :] = ibuf
    new_vals[: len(vals)] = vals
    new_vals[len(vals) :] = vbuf
    ibuf.clear()
    vbuf.clear()
    order = np.argsort(new_vals)
    return new_idxs[order], new_vals[order]


def np_search(idxs, vals, val, k):
    """searchsorted, a window of 2k, argpartition, scoring."""
    v = np.float32(val)
    n = len(idxs)
    i = int(np.searchsorted(vals, v))
    k = max(min(k, n), 0)
    lo, hi = max(i - k, 0), min(i + k, n)
    d = np.abs(np.subtract(vals[lo:hi], v))
    sel = np.argpartition(d, min(k, hi - lo - 1))[:k]
    d_sel = d[sel]
    sel += lo
    s_sel = vals[sel]
    scores = np.maximum(0.0, 1.0 - d_sel / (2 * np.abs(s_sel)))
    return idxs[sel], scores


def np_tobytes(idxs, vals):
    """Raw index bytes, then bytes 2 and 3 of every float32 by a strided selection."""
    ib = idxs.tobytes()
    vb = vals.view(np.uint8).reshape(-1, 4)[:, 2:].tobytes()
    return bytes([zizozova._idx_dtypes_map[idxs.dtype.name]]) + len(ib).to_bytes(4, "little") + ib + vb


def np_frombytes(byts):
    """Index part viewed in place; value part placed into columns 2, 3 of a zeroed array."""
    dtype = np.dtype(zizozova._idx_dtypes[byts[0]])
    nb = int.from_bytes(byts[1:5], "little")
    idxs = np.frombuffer(byts, dtype, nb // dtype.itemsize, 5)
    part = np.frombuffer(byts, np.uint8, offset=5 + nb)
    out = np.zeros((len(part) // 2, 4), np.uint8)
    out[:, 2:] = part.reshape(-1, 2)
    return Table(idxs, out.view(np.float32).reshape(-1))


class PyTable:
    """The Python method that Table.add replaces."""

    def __init__(self):
        self._idxs_buffer = []
        self._vals_buffer = []
        self._flushed = True

    def add(self, idx, val):
        self._idxs_buffer.append(idx)
        self._vals_buffer.append(float(val))


class PyTableFlag(PyTable):
    def add(self, idx, val):
        self._idxs_buffer.append(idx)
        self._vals_buffer.append(float(val))
        self._flushed = False


# --- measurement ---------------------------------------------------------------------------


def timed(setup, run, inner=1):
    """Seconds per call of run(state) over `inner` calls; setup is not timed."""
    state = setup()
    gc.disable()
    try:
        t0 = time.perf_counter()
        result = run(state)
        dt = time.perf_counter() - t0
    finally:
        gc.enable()
    del result, state
    return dt / inner


def race(contenders, rounds):
    """{name: fastest seconds per call}, contenders interleaved and alternated."""
    best = {name: float("inf") for name in contenders}
    names = list(contenders)
    for r in range(rounds):
        for name in names if r % 2 == 0 else names[::-1]:
            setup, run, inner = contenders[name]
            best[name] = min(best[name], timed(setup, run, inner))
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--quick", action="store_true", help="3 rounds, for a smoke run")
    args = ap.parse_args()
    rounds = 3 if args.quick else args.rounds

    rng = np.random.default_rng(0)
    vals = np.sort(rng.normal(size=N).astype(np.float32))
    idxs = rng.permutation(N).astype(np.uint32)
    pend_i = [int(i) for i in rng.integers(0, N, PENDING)]
    pend_v = rng.normal(size=PENDING).tolist()
    queries = rng.normal(size=QUERIES).tolist()
    big = Table(idxs, vals)
    record = big.tobytes()
    assert record == np_tobytes(idxs, vals)
    plain = bytearray(len(record))
    rows = []

    def report(case, best, ours, base, target, note=""):
        ratio = best[base] / best[ours]
        rows.append((case, base, best[ours], best[base], ratio, target, note))

    # flush: 1M sorted entries + 10k pending pairs
    def pending_table():
        t = Table(idxs, vals)
        t._idxs_buffer.extend(pend_i)
        t._vals_buffer.extend(pend_v)
        t._flushed = False
        return t

    best = race(
        {
            "zizozova": (pending_table, lambda t: t._flush(), 1),
            "numpy": (lambda: (list(pend_i), list(pend_v)), lambda s: np_flush(idxs, vals, s[0], s[1]), 1),
            "argsort only": (
                lambda: np.concatenate([vals, np.array(pend_v, np.float32)]),
                lambda a: np.argsort(a),
                1,
            ),
        },
        rounds,
    )
    report("_flush 1M + 10k", best, "zizozova", "numpy", 10)
    report("_flush 1M + 10k", best, "zizozova", "argsort only", None, "argsort alone")

    # search(v, 10) on 1M entries, per call
    def loop_search(t):
        s = t.search
        for q in queries:
            s(q, K)

    def loop_np_search(_):
        for q in queries:
            np_search(idxs, vals, q, K)

    best = race(
        {
            "zizozova": (lambda: big, loop_search, QUERIES),
            "numpy": (lambda: None, loop_np_search, QUERIES),
        },
        rounds,
    )
    report("search(v, 10) on 1M", best, "zizozova", "numpy", 20)

    # tobytes / frombytes of 1M entries
    best = race(
        {
            "zizozova": (lambda: big, lambda t: t.tobytes(), 1),
            "numpy": (lambda: None, lambda _: np_tobytes(idxs, vals), 1),
            "strided copy": (lambda: vals.view(np.uint8).reshape(-1, 4)[:, 2:], lambda v: v.tobytes(), 1),
            "memcpy": (lambda: plain, lambda b: bytes(b), 1),
        },
        rounds,
    )
    report("tobytes 1M", best, "zizozova", "numpy", 1)
    report("tobytes 1M", best, "zizozova", "strided copy", None, "value part only")
    report("tobytes 1M", best, "zizozova", "memcpy", 0.5, "bytes(bytearray) of the record size")

    src = bytearray(record)
    best = race(
        {
            "zizozova": (lambda: src, lambda b: Table.frombytes(b), 1),
            "numpy": (lambda: src, np_frombytes, 1),
            "memcpy": (lambda: plain, lambda b: bytes(b), 1),
        },
        rounds,
    )
    report("frombytes 1M", best, "zizozova", "numpy", 1)
    report("frombytes 1M", best, "zizozova", "memcpy", 0.5, "bytes(bytearray) of the record size")

    # Table.add, per call: fresh tables whose buffers stay small (as between the
    # database's flushes), and one table that grows to 200k pending pairs.
    for adds, tables, label in ((1000, 200, "1k pairs per table"), (200_000, 1, "200k pairs, one table")):
        ids = list(range(adds))
        vs = rng.normal(size=adds).tolist()

        def adder(make):
            def setup():
                return [make() for _ in range(tables)]

            def run(ts):
                for t in ts:
                    for i, v in zip(ids, vs):
                        t.add(i, v)
                return ts

            return setup, run, adds * tables

        def two_appends():
            # The floor the design sets for add: the two list appends alone, inline.
            def run(bufs):
                for a, b in bufs:
                    for i, v in zip(ids, vs):
                        a.append(i)
                        b.append(v)
                return bufs

            return (lambda: [([], []) for _ in range(tables)]), run, adds * tables

        def empty_loop():
            def run(ts):
                for t in ts:
                    for i, v in zip(ids, vs):
                        pass

            return (lambda: list(range(tables))), run, adds * tables

        best = race(
            {
                "zizozova": adder(Table),
                "python": adder(PyTable),
                "python+flag": adder(PyTableFlag),
                "two appends": two_appends(),
                "loop": empty_loop(),
            },
            rounds,
        )
        # The per-call cost is the loop's time less that of the same loop with an empty
        # body (iteration and unpacking, identical for both); the raw ratio is shown too.
        net = {k: v - best["loop"] for k, v in best.items()}
        report(f"add, {label}", net, "zizozova", "python", 2, "per call: net of the empty loop")
        report(f"add, {label}", best, "zizozova", "python", None, "raw, loop overhead included")
        report(f"add, {label}", net, "zizozova", "python+flag", None, "net; Python also sets _flushed")
        report(f"add, {label}", best, "zizozova", "two appends", 1, "raw: the loop's two appends inline")

    print(
        f"Python {platform.python_version()} | NumPy {np.__version__} | {platform.machine()}"
        f" | {rounds} rounds, minima"
    )
    print()
    print("| step | baseline | zizozova | baseline time | ratio | target | note |")
    print("|---|---|---|---|---|---|---|")

    def fmt(s):
        return f"{s * 1e3:.3f} ms" if s >= 1e-4 else f"{s * 1e9:.0f} ns"

    ok = True
    for case, base, ours, theirs, ratio, target, note in rows:
        mark = ""
        if target is not None:
            good = ratio >= target
            ok &= good
            mark = f">= {target}x " + ("ok" if good else "MISSED")
        print(f"| {case} | {base} | {fmt(ours)} | {fmt(theirs)} | {ratio:.1f}x | {mark} | {note} |")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
