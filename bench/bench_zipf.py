"""Zipf workload: filing the same 10,000 samples as many small adds, as a few large ones and
(where DB has it) as small adds grouped in transactions.

    python bench/bench_zipf.py                  # 20 batches of 500, 7 rounds (~15 s)
    python bench/bench_zipf.py --rounds 1       # smoke run

Four synthetic layers of 64, 128, 256 and 512 units (--units) whose strongest units follow a
Zipf law, as trained networks' do: each sample's strongest unit is drawn with probability
proportional to 1 / rank**--exponent (ranks assigned to units by a fixed permutation); its
value is drawn from [1, 2), every other unit's from [0, 1). Contenders, each filing all
--batches batches of --batch samples into a new database file (only the adds, and a
transaction's entry and exit, are timed):
- plain: one add per batch;
- halves: two adds of half the samples each;
- whole: one add of all samples;
- transactions, when DB has a transaction method: the batches' adds in two transactions,
  one per half.
Rounds alternate the contenders' order; each keeps its best round. The exit status is
non-zero when a target is missed.
"""

import argparse
import contextlib
import os
import sys
import tempfile
import time

import numpy as np

import zizozova

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from filing_rounds import Targets, best_of, new_db


def make_batches(sizes, n_batches, batch, exponent, seed=0):
    """n_batches dicts of (batch, units) float32 arrays, one layer "zipf<units>" per size."""
    rng = np.random.default_rng(seed)
    n = n_batches * batch
    layers = {}
    for units in sizes:
        p = 1.0 / np.arange(1, units + 1) ** exponent
        strongest = rng.permutation(units)[rng.choice(units, n, p=p / p.sum())]
        v = rng.random((n, units), dtype=np.float32)
        v[np.arange(n), strongest] += 1.0
        layers[f"zipf{units}"] = v
    return [{k: v[i * batch : (i + 1) * batch] for k, v in layers.items()} for i in range(n_batches)]


def join(batches):
    return {k: np.concatenate([b[k] for b in batches]) for k in batches[0]}


def file_groups(path, groups, transaction):
    """Seconds to file groups (lists of (start, acts)) into a new database, and its table
    count: each group's adds inside one transaction when transaction is true, else plain."""
    spent = 0.0
    with new_db(path) as db:
        for group in groups:
            t = time.perf_counter()
            with db.transaction() if transaction else contextlib.nullcontext():
                for start, acts in group:
                    db.add(acts, start)
            spent += time.perf_counter() - t
        return spent, len(db.file)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--batches", type=int, default=20, help="an even number")
    ap.add_argument("--batch", type=int, default=500)
    ap.add_argument("--exponent", type=float, default=1.0, help="the Zipf law's exponent")
    ap.add_argument("--units", default="64,128,256,512", help="the layers' unit counts")
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    try:
        sizes = [int(u) for u in args.units.split(",")]
    except ValueError:
        ap.error("--units takes whole numbers separated by commas")
    if args.batches < 2 or args.batches % 2 or min(args.batch, args.rounds, *sizes) < 1:
        ap.error("--batches must be even and at least 2; --batch, --rounds and --units positive")

    batches = make_batches(sizes, args.batches, args.batch, args.exponent)
    n, half = args.batches * args.batch, args.batches // 2
    starts = [i * args.batch for i in range(args.batches)]
    small = list(zip(starts, batches))
    halves = [(0, join(batches[:half])), (half * args.batch, join(batches[half:]))]
    has_tx = hasattr(zizozova.DB, "transaction")
    print(f"zizozova {zizozova.__file__}")
    print(
        f"workload: {len(sizes)} layers of {', '.join(map(str, sizes))} units, strongest unit "
        f"Zipf-distributed (exponent {args.exponent}); {args.batches} batches of {args.batch:,} "
        f"= {n:,} samples"
    )
    if not has_tx:
        print("DB.transaction: absent in this build, transactions not measured")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "zipf.h5")
        # Per contender: groups of (start, acts) adds, each group one transaction or plain adds.
        plain, halves_, whole, tx = (
            f"plain ({args.batches} adds of {args.batch:,})",
            f"halves (2 adds of {half * args.batch:,})",
            f"whole (1 add of {n:,})",
            f"transactions (2 of {half} adds of {args.batch:,})",
        )
        passes = {
            plain: lambda: file_groups(path, [small], False),
            halves_: lambda: file_groups(path, [halves], False),
            whole: lambda: file_groups(path, [[(0, join(batches))]], False),
        }
        if has_tx:
            passes[tx] = lambda: file_groups(path, [small[:half], small[half:]], True)
        best, tables = best_of(args.rounds, passes, n)

    rate = {name: n / t for name, t in best.items()}
    print(f"best of {args.rounds} rounds:")
    for name in passes:
        print(f"  {name:<36} {rate[name]:9,.0f} samples/s, {tables[name]:,} tables")
    print("ratios:")
    print(f"  halves / plain: {rate[halves_] / rate[plain]:.2f}x")
    print(f"  whole / plain: {rate[whole] / rate[plain]:.2f}x")
    if has_tx:
        targets = Targets()
        targets.report("transactions / halves", rate[tx] / rate[halves_], 0.9)
        targets.report("transactions / plain", rate[tx] / rate[plain], 2.5)
        print(f"  transactions / whole: {rate[tx] / rate[whole]:.2f}x")
        return 1 if targets.missed else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
