"""SIGKILL trials: a child files batches in a loop and logs each batch after its add returns;
the parent kills it at a random moment, then checks that the file opens read-only, that
every logged batch is stored, and that every table reads back whole.

    python scripts/crash_trials.py --trials 20
"""

import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

WRITER = textwrap.dedent("""
    import os, sys
    import numpy as np
    from zizozova import DB
    path, log = sys.argv[1], sys.argv[2]
    rng = np.random.default_rng(int(sys.argv[3]))
    shapes = {"l1": (16, 8, 8), "l2": (32, 4, 4), "fc1": (256,), ".pred": (10,)}
    batch = 100
    with open(log, "a") as out:
        out.write("ready\\n"); out.flush()
        for i in range(100000):
            if i % 10 == 0:
                db = DB(path, preprocessor="image")
            acts = {k: rng.random((batch,) + s, dtype=np.float32) for k, s in shapes.items()}
            db.add(acts, i * batch)
            out.write(f"{i}\\n"); out.flush(); os.fsync(out.fileno())
            if i % 10 == 9:
                db.close()
""")


def check(path, done, batch=100):
    """None when the file passes, else what failed."""
    import h5py

    from zizozova import DB

    try:
        with h5py.File(path, "r"):
            pass
    except Exception as e:
        return f"file does not open: {e}"
    layers = {}
    try:
        keys = list(h5py.File(path, "r"))
    except Exception as e:
        return f"tables cannot be listed: {e}"
    with DB(path, "r") as db:
        for key in keys:
            if key.endswith("~pending"):
                continue
            try:
                t = db._get_table(key, create=False)
            except Exception as e:
                return f"table {key} unreadable: {e}"
            if len(t.idxs) != len(t.vals):
                return f"table {key} half-written"
            layers.setdefault(key.rsplit("_", 1)[0], []).extend(t.idxs.tolist())
    want = set()
    for i in done:
        want.update(range(i * batch, (i + 1) * batch))
    for layer, got in layers.items():
        if len(got) != len(set(got)):
            return f"{layer}: a sample filed twice"
        if not want <= set(got):
            return f"{layer}: {len(want - set(got))} logged samples missing"
        if len(set(got)) not in (len(want), len(want) + batch):
            return f"{layer}: more than the batch in flight landed"
    if done and len(layers) != 4:
        return f"layers missing: {sorted(layers)}"
    return None


def trial(tmp, seed, lo, hi):
    path, log = os.path.join(tmp, f"db{seed}.h5"), os.path.join(tmp, f"log{seed}")
    child = subprocess.Popen([sys.executable, "-c", WRITER, path, log, str(seed)])
    while not (os.path.exists(log) and open(log).read().startswith("ready")):
        time.sleep(0.01)
        if child.poll() is not None:
            raise RuntimeError("writer failed to start")
    time.sleep(random.Random(seed).uniform(lo, hi))
    child.send_signal(signal.SIGKILL)
    child.wait()
    with open(log) as f:
        done = [int(x) for x in f.read().split()[1:]]
    return len(done), check(path, done)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trials", type=int, default=20)
    ap.add_argument("--min", type=float, default=0.2, help="earliest kill, s after start-up")
    ap.add_argument("--max", type=float, default=6.0, help="latest kill")
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args()
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for t in range(args.trials):
            batches, problem = trial(tmp, args.seed + t, args.min, args.max)
            failures += problem is not None
            print(f"trial {t:3d}: {batches:4d} batches logged: {problem or 'ok'}", flush=True)
    print(f"{args.trials - failures} of {args.trials} trials survived")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
