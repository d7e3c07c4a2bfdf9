"""What the filing benchmarks (bench_resnet.py, bench_zipf.py) share: a new database per
pass, rounds that alternate the passes, and the target lines."""

import contextlib
import os

import zizozova


@contextlib.contextmanager
def new_db(path, **kwargs):
    """A new database at path, closed and deleted afterwards, so that passes share no file."""
    db = zizozova.DB(path, **kwargs)
    try:
        yield db
    finally:
        db.close()
        os.remove(path)


def best_of(rounds, passes, samples):
    """Runs every pass once per round, the order reversed every other round, and prints each
    run's rate. A pass returns (seconds, tables or None). Returns each pass's best seconds and
    its last table count."""
    best = {name: float("inf") for name in passes}
    tables = {}
    names = list(passes)
    width = max(map(len, names))
    for r in range(rounds):
        for name in names if r % 2 == 0 else names[::-1]:
            spent, tables[name] = passes[name]()
            print(f"  round {r + 1}: {name:<{width}} {samples / spent:9,.0f} samples/s ({spent:.2f} s)")
            best[name] = min(best[name], spent)
    return best, tables


class Targets:
    """Prints ratio lines against their targets and remembers the missed ones."""

    def __init__(self):
        self.missed = []

    def report(self, label, value, target):
        ok = value >= target
        if not ok:
            self.missed.append(label)
        print(f"  {label}: {value:.2f}x (target >= {target}x{'' if ok else ': missed'})")
