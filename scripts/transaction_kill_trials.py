"""SIGKILL trials inside transactions: a child files groups of adds, each group one
DB.transaction() block, and logs each group after its block returns; it is killed at a random
moment, then the parent checks that the file opens read-only and for writing, holds every
logged group exactly once and the group in flight whole or not at all, and takes another add.

    python scripts/transaction_kill_trials.py --trials 120 [--jobs 2]
"""

import argparse
import concurrent.futures
import os
import random
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

BATCH, PER_GROUP = 40, 4
CHILD = textwrap.dedent(f"""
    import os, sys
    import numpy as np
    from zizozova import DB
    path, log = sys.argv[1], sys.argv[2]
    rng = np.random.default_rng(int(sys.argv[3]))
    db = DB(path, preprocessor="image")
    with open(log, "a") as out:
        for g in range(100000):
            with db.transaction():
                for j in range({PER_GROUP}):
                    acts = {{"conv": rng.random(({BATCH}, 4, 4, 4), dtype=np.float32),
                            "fc": rng.random(({BATCH}, 32), dtype=np.float32)}}
                    db.add(acts, (g * {PER_GROUP} + j) * {BATCH})
            out.write(f"{{g}}\\n"); out.flush(); os.fsync(out.fileno())
""")


def logged(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [int(x) for x in f.read().split()]


def check(path, done):
    import numpy as np

    from zizozova import DB, Table

    group = BATCH * PER_GROUP
    with DB(path, "r") as db:
        per_layer = {}
        for key in db.file:
            t = Table.frombytes(db.file[key][()])
            per_layer.setdefault(key.rsplit("_", 1)[0], []).extend(int(i) for i in t.idxs)
    for got in per_layer.values():
        filed = set(got)
        if len(got) != len(filed):
            return "a sample filed twice"
        whole = set(range(len(done) * group))
        if filed not in (whole, whole | set(range(len(done) * group, (len(done) + 1) * group))):
            return f"{len(filed)} samples filed, {len(done)} groups logged: a group torn or lost"
    with DB(path) as db:
        db.add({"conv": np.ones((2, 4, 4, 4), np.float32), "fc": np.ones((2, 32), np.float32)}, 10**9)
    return None


def trial(seed):
    rnd = random.Random(seed)
    with tempfile.TemporaryDirectory() as tmp:
        path, log = os.path.join(tmp, "db.h5"), os.path.join(tmp, "log")
        child = subprocess.Popen([sys.executable, "-c", CHILD, path, log, str(seed)])
        deadline = time.time() + 120
        while time.time() < deadline and len(logged(log)) < 1 and child.poll() is None:
            time.sleep(0.01)
        time.sleep(rnd.uniform(0.0, 0.4))
        child.send_signal(signal.SIGKILL)
        child.wait()
        done = logged(log)
        return seed, len(done), check(path, done)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trials", type=int, default=120)
    ap.add_argument("--jobs", type=int, default=2)
    args = ap.parse_args()
    failures, logged_groups = 0, []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for seed, groups, problem in pool.map(trial, range(args.trials)):
            logged_groups.append(groups)
            if problem:
                failures += 1
                print(f"trial {seed}: {problem}")
    ok = args.trials - failures
    print(f"groups committed before the kill: {min(logged_groups)} to {max(logged_groups)}")
    print(f"{ok} of {args.trials} trials exact ({100 * ok / args.trials:.0f} %)")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
